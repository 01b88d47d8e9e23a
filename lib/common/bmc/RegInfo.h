// What the registration with the BMC has learned: the BMC's address, port,
// software id, session token and plug-in path, and the flag with which the
// agent tells the BMC that its Redfish event link is offline, all under one
// lock. It hands the registration and offline state and the restart request
// for the Redfish server to the dispatcher's shared state, serves the model
// RegInfo, and as a service of the collector service selects the network
// mode and, when a flag file asks for it, whether the agent's Redfish server
// speaks HTTPS.
#pragma once

#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kelo {

class RegInfo {
public:
    // The service name that the SMS-id request carries.
    static constexpr std::string_view SERVICE_NAME = "Kelo";
    static constexpr std::string_view DEFAULT_TARN_PORT = "40443";
    static constexpr std::string_view DEFAULT_SMS_ID = "/Sms/1";
    // Below the install root; put there from outside, only tested and deleted.
    static constexpr std::string_view FLAG_FILE = "log/auto_select_https";
    static constexpr std::chrono::seconds OFFLINE_CLEAR_DELAY{300};

    // The registration's heartbeat status (0 or 1) and whether it is registered.
    using RegistrationStatus = std::function<std::pair<int, bool>()>;

    struct Context {
        Clock* clock = nullptr;  // the real clock when null
        // Whether the BMC is of the third generation (IpmiMgmt by default).
        std::function<bool()> isBmcV3;
        // The manufacturer id of OEM frames (ProductInfo by default).
        std::function<ipmi::VendorId()> vendorId;
        // The network-mode initialisation of the registration.
        std::function<ResultPair()> initNetworkMode;
        RegistrationStatus registration;
        // The flag file; FLAG_FILE below the install root when empty.
        std::string flagFilePath;
    };

    RegInfo();
    explicit RegInfo(Context context);
    ~RegInfo();
    RegInfo(const RegInfo&) = delete;
    RegInfo& operator=(const RegInfo&) = delete;

    // The process's registration state, wired to the process's registration.
    static RegInfo& shared();

    // --- The registration state ---------------------------------------------
    void setBmcReginfo(std::string ip, std::string port, int swId);
    int getBmcSwID() const;
    int getRestfulState() const;
    void setBmcToken(std::string token);
    // Stores the text and hands the plug-in pair it names to the dispatcher.
    void setBmcSmsID(std::string smsId);
    std::string getBmcSmsID() const;
    // A copy: {TarnIpStr, TarnPortStr, TarnToken, TarnSmsID, restfulOffLine}.
    Value getRegInfo() const;

    // "/Sms/2" and "Sms/2" give ["Sms", "2"]; anything else ["Sms", "1"].
    static Value smsInfoPair(const std::string& smsId);

    // --- The dispatcher's shared state ---------------------------------------
    static void setTARNRegInfo(bool registered, bool offline);
    static void setRestartRedfishInfo(bool restart);

    // --- Model RegInfo --------------------------------------------------------
    // Function key "Offline": 1 marks the event link offline for 300 s (a new
    // offline period replaces a pending clear), 0 clears it.
    void getOfflineInfo(const Value& offLineState = 0);
    // The model's GET: heartStatus, registered, TarnIP, TarnPort, TarnID,
    // TarnSmsID and flagFilePath. The BMC's session token stays out of it.
    Value getAllInfo() const;
    // Cancels and forgets a pending clear of the offline flag.
    void cancelOfflineTimer();

    // --- HTTPS selection ------------------------------------------------------
    // true: HTTPS, false: not supported, nullopt: the BMC did not answer.
    std::optional<bool> isBMCV2HTTPSSupported();
    std::optional<bool> isBMCV3HTTPSSupported();
    std::optional<bool> isSupportHTTPS();
    ResultPair selectHTTPType(const std::string& flagFilePath);
    const std::string& flagFilePath() const { return flagFilePath_; }

    // The service start: the network mode, then the HTTPS selection.
    ResultPair startRequest(const Value& requestData = nullptr);

    // The probe frames (sequence number 0, replaced by the channel).
    static IpmiFrame v2HttpsProbe(const ipmi::VendorId& vendorId);
    static IpmiFrame v3HttpsProbe();

private:
    class DelayedCall;

    void clearOffline(uint64_t generation);
    Clock& clock() const { return *clock_; }

    Context context_;
    Clock* clock_;
    std::string flagFilePath_;

    // mutex: the registration state.
    mutable std::mutex mutex_;
    std::string TarnIpStr_;
    std::string TarnPortStr_{DEFAULT_TARN_PORT};
    std::string TarnToken_;
    int TarnSwID_ = 0;
    std::string TarnSmsID_{DEFAULT_SMS_ID};
    int restfulOffLine_ = 0;
    // The pending clear of the offline flag; its generation tells a clear
    // that was overtaken by a newer offline period.
    std::unique_ptr<DelayedCall> timer_;
    uint64_t timerGeneration_ = 0;
};

}  // namespace kelo
