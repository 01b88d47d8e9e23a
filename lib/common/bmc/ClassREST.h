// The agent's HTTPS requests to the BMC's Redfish service: it knows how the
// BMC is addressed over the host-BMC link (an IPv6 link address takes the
// link interface as its zone), builds the URL and the headers, and runs one
// request through the Redfish client.
//
//   ClassREST rest;
//   rest.setToken(bmcToken);
//   auto answer = rest.request("GET", {address, port}, "/redfish/v1/Systems");
//
// Trust: the BMC presents a self-signed certificate, so nothing can verify
// it. Instead the certificate the BMC presents at the first successful
// contact after each registration is kept (per BMC address, in memory), and
// a different one is refused until the next registration, which is when a
// BMC that renewed its certificate is followed.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/rest/RedfishClient.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

class ClassREST {
public:
    using Headers = RedfishClient::Headers;
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10000};
    static constexpr int EVENT_TRIES = 3;
    static constexpr std::chrono::seconds EVENT_RETRY_PAUSE{2};
    static constexpr int NO_ANSWER_STATUS = 999;

    // The BMC's address on the link and its Redfish port; more elements are
    // ignored.
    struct BmcAddress {
        std::string address;
        std::string port;
    };

    // What the event push adds: the clock and stop of its pauses and the
    // failure counter it tells after each try (0 answered 200, 1 unanswered).
    struct EventPushHooks {
        Clock* clock = nullptr;
        StopSignal* stop = nullptr;
        std::function<void(int)> setfailNumCount;
    };

    ClassREST() = default;
    explicit ClassREST(EventPushHooks hooks) : hooks_(std::move(hooks)) {}

    // The token sent in X-Auth-Token; the event push writes it before each push.
    void setToken(std::string token);
    std::string token() const;

    // One request; none when no response came. Caller headers are sent as
    // given; otherwise X-Auth-Token, content-type and Host. An object body is
    // sent as JSON text, a text as it is.
    std::optional<RedfishResponse> request(const std::string& method, const BmcAddress& address,
                                           const std::string& path, const std::optional<Headers>& headers = {},
                                           const Value& body = nullptr,
                                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

    static Headers assembleHeader(const BmcAddress& address, const std::string& nicName, const std::string& nicIndex,
                                  const std::optional<Headers>& headers, const std::string& token);
    static std::string assembleUrl(const BmcAddress& address, const std::string& nicName, const std::string& nicIndex,
                                   const std::string& path);

    // Posts an event with up to three tries, two seconds apart:
    // {"status_code", "resource"} on 200, {"status_code", "message"} else
    // (999 and "HTTP request exception!!" when no answer came).
    Value PostEvent(const BmcAddress& address, const std::string& destination, const Value& body,
                    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Forgets the kept BMC certificates; each registration calls it.
    static void forgetPinnedCertificates();

private:
    EventPushHooks hooks_;
    mutable std::mutex tokenMutex_;
    std::string token_;
};

}  // namespace kelo
