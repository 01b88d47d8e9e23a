// The dispatcher of the collector service: parses each channel request,
// checks the caller's token, routes the record by its method and returns the
// result that the channel sends back. It also holds the state that the BMC
// link, the Redfish server and the supervisor share through the collector
// service, each member under its own lock.
#pragma once

#include "lib/common/adapter/AdapterServices.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/channel/SocketModel.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelo {

class BaseLibAdapter {
public:
    static constexpr std::string_view FUNC_INVALID = "Request method is invalid.";
    static constexpr std::string_view REQUEST_INVALID = "Request data is invalid.";
    static constexpr std::string_view TOKEN_FAILED = TOKEN_REFUSED_TEXT;
    // The one folder the BMC log download may write into.
    static constexpr std::string_view TARN_LOG_DIR = "log/kelocli_collect/tarnlog";
    static constexpr int BMC_TOKEN_ATTEMPTS = 6;
    static constexpr std::chrono::seconds BMC_TOKEN_RETRY{10};

    // Installed once by the collector service before its channel starts.
    struct Services {
        std::shared_ptr<CollectorService> collectorService;
        std::shared_ptr<SubscribeService> subscribe;
        std::shared_ptr<BmcLink> bmcLink;
        // The channel's certificate-error flag; the process's server when unset.
        std::function<bool()> certificateError;
        Clock* clock = &Clock::real();
    };
    static void setServices(Services services);

    // --- Entry -------------------------------------------------------------
    // The result to send back for one request text: a reply object, the
    // refused-token pair [401, "Failed to verify token."], or the operation's
    // own result.
    static Value callFunction(ModelRegistry& registry, const std::string& requestText,
                              const KeloSocket::Peer& peer);

    // --- Routing steps -------------------------------------------------------
    static Value callLibAdapterFunction(ModelRegistry& registry, const SocketModel& record);
    static Value callSubscribeFunction(const SocketModel& record, const std::string& requestText);
    // The event receivers with the current subscription token.
    static bool checkSubscribeMethod(const SocketModel& record);
    // The methods that need no token, for root and the agent user only.
    static bool checkFuncWhiteList(const SocketModel& record, const KeloSocket::Peer& peer);

    // --- Shared agent state ----------------------------------------------------
    static void setKELOToken(const Value& token);
    static Value getKeloToken();
    static void setTARNSmsInfo(const Value& nameAndId);
    static Value getTarnSmsInfo(const Value& ignored = nullptr);
    static bool setEventReportConf(const Value& subscription);
    static Value getEventReportConf(const Value& ignored = nullptr);
    static int getTarnEventSubscribeSuccCount();
    static Value getKeloTimersCfg();
    static void setKeloTimersCfg(const Value& timers);
    static void setTARNRegInfo(const Value& regInfo);
    static void setRestartRedfishInfo(bool restart);
    static bool setKeloNicInfo(const Value& nicInfo);
    static Value getKeloNicInfo(const Value& ignored = nullptr);

    // {exceptionCnt, offline, registered, restartRedfish, certificateStatus};
    // a restart request is reported once.
    static Value socketHeartBeat(const Value& ignored = nullptr);
    // The kelo_debug entry of the shared-memory cache as text; null when it is
    // blank, "" when it cannot be read.
    static Value getLogCacheInfo();

    // A Redfish request to the BMC with a fresh BMC token: {status_code,
    // content} or false.
    static Value redfishToBmcGet(const Value& url, const Value& timeout = 10, const Value& method = "GET",
                                 const Value& payload = nullptr);
    // A POST whose body is saved under log/kelocli_collect/tarnlog/:
    // {status_code, content}, status_code 400 on every failure before the write.
    static Value redfishToBmcDownload(const Value& url, const Value& timeout = 10, const Value& savePath = "",
                                      const Value& payload = nullptr);

    // Forgets all shared state and services (tests only).
    static void resetForTest();
};

}  // namespace kelo
