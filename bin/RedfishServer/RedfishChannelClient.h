// The request channel of the Redfish server over the channel's TLS client:
// one connection per request, every request bounded by the call time-out.
#pragma once

#include "bin/RedfishServer/RedfishChannel.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/values/Result.h"

namespace kelo {

class RedfishChannelClient : public RedfishChannel {
public:
    explicit RedfishChannelClient(KeloSocket::Client& client = KeloSocket::Client::process(),
                                  KeloSocket::Timeout timeout = CALL_TIMEOUT);

    Value send(const ChannelRequest& request) override;

    // Sets up the process's channel client on the port, checking the
    // collector service's certificate (it waits up to 60 s for it), and
    // installs it as the process's channel: [0, text] or [1, reason].
    static ResultPair setupProcessChannel(int64_t port);

private:
    KeloSocket::Client& client_;
    KeloSocket::Timeout timeout_;
};

}  // namespace kelo
