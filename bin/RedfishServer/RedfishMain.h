// Start-up of the Redfish server: channel client, parameters, network mode,
// the host side of the BMC link, TLS context, the drop to the agent user,
// the template tree and the route groups, then the web application. When it
// cannot start it prints the start-result line its supervisor reads.
#pragma once

#include "bin/RedfishServer/RedfishURIs.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo {

class RedfishMain {
public:
    static constexpr std::string_view PROFILE = "ResourceDefV1";
    static constexpr std::string_view PROFILE_DIRECTORY = "bin/RedfishServer/MockupData/KeloServerV1";
    static constexpr std::string_view CERTIFICATE_FILE = "config/https_crt/https.crt";
    static constexpr int64_t DEFAULT_SOCKET_PORT = 8091;
    static constexpr int NETWORK_TYPE_TRIES = 10;
    static constexpr std::chrono::seconds NETWORK_TYPE_RETRY{2};
    static constexpr std::chrono::seconds VETH_SETTLE{3};

    using RunOperation = std::function<int(const RfServiceRoot&, const RfServiceVersions&, RfHttpServer&,
                                           const std::string&, int64_t)>;
    // Sets up the process's request channel: [0, text] or [1, reason].
    using ChannelSetup = std::function<ResultPair(int64_t port)>;
    // The in-process process resource: items [request word, argument]; a reply object.
    using PlatformProc = std::function<Value(const Value& items)>;

    // The exit status: 0 after the web application returned, else that of
    // the start-result table.
    static int main(const RunOperation& run);

    // 0, or 1 with the reason (logged) in reason.
    static int initHttpServerParam(std::string* reason = nullptr);
    static bool getNetworkType();
    static ResultPair setupNetwork();
    static ResultPair checkIPConfig(const std::optional<std::string>& hostIp, const std::optional<std::string>& bmcIp,
                                    const std::optional<std::string>& hostMask,
                                    const std::optional<std::string>& bmcMask);
    // The listener with its TLS context (also made in HTTP mode); null when
    // the context cannot be built.
    static std::unique_ptr<RfHttpServer> getTlsContext();
    static int rfStartServer(const std::string& address, int64_t port, std::string_view profile,
                             const RunOperation& run);
    static void registerBluePrint(const RfServiceRoot& root);

    // Seams: the channel set-up, the process resource and the clock of the waits.
    static void setChannelSetup(ChannelSetup setup);
    static void setPlatformProc(PlatformProc proc);
    static void setClockForTest(Clock* clock);
};

}  // namespace kelo
