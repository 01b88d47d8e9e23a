/*
 * Carries request records over the TLS client and parses the answers, throwing when the exchange
 * itself failed.
 */
#include "bin/RedfishServer/RedfishChannelClient.h"

#include "lib/common/foundation/values/Format.h"

namespace kelo {

RedfishChannelClient::RedfishChannelClient(KeloSocket::Client& client, KeloSocket::Timeout timeout)
    : client_(client), timeout_(timeout) {}

Value RedfishChannelClient::send(const ChannelRequest& request) {
    const ResultPair sent = client_.sendMsg(request.getSocketInfo(), timeout_);
    // Connect, certificate, runtime and time-out failures: no reply at all.
    if (sent.code != 0) throw ChannelFailure(kelo::format("%s (%d)", sent.message(), sent.code));
    // Data that is not a string is parsed as empty text, which gives a null reply.
    return KeloSocket::parseReplyText(sent.data.is_string() ? sent.data.get<std::string>() : std::string());
}

ResultPair RedfishChannelClient::setupProcessChannel(int64_t port) {
    ResultPair result = KeloSocket::Client::process().initClient(port, true);
    // On failure no channel is installed, and whatever the client's code was, the caller gets 1.
    if (!result.ok()) return {1, result.data};
    setRedfishChannel(std::make_shared<RedfishChannelClient>());
    return result;
}

}  // namespace kelo
