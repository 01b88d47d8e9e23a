// The agent's registration with the BMC over the IPMI channel: the SMS id
// (the agent's plug-in path), the register command with the address, port
// and protocol of the agent's Redfish server, a heartbeat every 5 s and the
// reaction to the BMC's state in each answer (offline: unregister and stay
// silent for 5 minutes; just started: register again). After each
// registration it fetches the BMC's session token, posts the URL white list
// and sets up the subscriptions. It also decides the network mode (veth, or
// TCP carried over the character device in cdev and usb mode), tells the BMC
// which one to use and has the relay manager forward the BMC's Redfish port.
//
// One instance serves the process (shared()); tests make their own. The
// platform half adds the release of the BMC's USB partition.
#pragma once

#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/bmc/NetworkService.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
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
#include <vector>

namespace kelo {

class RegInfo;

// The collector base's view of the network service: the text of its
// [0, text] answer (the mapped port for a start, "OK" without a port), and
// none for any other answer or when there is no network service.
using NetworkSetup =
    std::function<std::optional<std::string>(bool isTcp, bool isStop, const Value& reqPort, const Value& switchToCdev)>;
// The relays that carry the local TCP port a start of the network service
// gave for reqPort; empty when they cannot be told.
using RelayLookup = std::function<MappedRelays(const Value& reqPort, const std::string& localPort)>;

class Register {
public:
    static constexpr std::chrono::seconds HEARTBEAT_INTERVAL{5};
    static constexpr std::chrono::seconds REGISTER_RETRY_INTERVAL{30};
    static constexpr std::chrono::seconds OFFLINE_SILENCE{300};
    static constexpr std::chrono::seconds SMS_ID_RETRY_INTERVAL{1};
    // Gives the Redfish server time to restart on the new link.
    static constexpr std::chrono::seconds MODE_CHANGE_PAUSE{5};
    static constexpr std::chrono::seconds WHITE_LIST_RETRY_INTERVAL{10};
    static constexpr std::chrono::seconds ALERT_SUBSCRIBE_RETRY_INTERVAL{60};
    // Between attempts to map the BMC's port again after its relay ended.
    static constexpr std::chrono::seconds RELAY_RETRY_INTERVAL{30};
    static constexpr std::chrono::milliseconds WHITE_LIST_TIMEOUT{10000};
    static constexpr int WHITE_LIST_TRIES = 11;
    static constexpr int UNREGISTER_TRIES = 3;
    static constexpr int ALERT_SUBSCRIBE_TRIES = 3;

    static constexpr std::string_view NetworkTypeVeth = "veth";
    static constexpr std::string_view NetworkTypeCdev = "cdev";
    static constexpr std::string_view NetworkTypeUSB = "usb";
    static constexpr std::string_view NetworkTypeAuto = "auto";
    static constexpr int DEFAULT_BMC_HTTP_PORT = 40443;

    static constexpr std::string_view IFCFG_VETH_FILE = "/etc/sysconfig/network-scripts/ifcfg-veth";
    static constexpr std::string_view WHITE_URL_LIST_FILE = "lib/common/config/WhiteURLList.ini";
    static constexpr std::string_view DEFAULT_DEST_URL = "/redfish/v1/_SmsID/URIWhiteList";
    static constexpr std::string_view SMS_ID_PLACEHOLDER = "/_SmsID";
    static constexpr std::string_view CDEV_DRIVER = "lnk_cdevnet";

    // Register flags (byte 11 of the register command).
    static constexpr uint8_t FLAG_IPV6 = 1;
    static constexpr uint8_t FLAG_HTTPS = 2;
    static constexpr uint8_t FLAG_CDEV = 4;
    static constexpr uint8_t FLAG_USB = 8;

    struct Context {
        Clock* clock = nullptr;      // the real clock when null
        RegInfo* regInfo = nullptr;  // RegInfo::shared() when null
        // The platform's network service when unset.
        NetworkSetup networkSetup;
        // The platform's network service when unset and networkSetup is;
        // none leaves the relays of the BMC's port unwatched.
        RelayLookup relayLookup;
        // The IPMI channel's threads run (the process's channel by default).
        std::function<bool()> channelRunning;
        // The manufacturer id of OEM frames (ProductInfo by default).
        std::function<ipmi::VendorId()> vendorId;
        std::string ifcfgVethFile{IFCFG_VETH_FILE};
    };

    // A heartbeat answer: missed is [false, 0, 0].
    struct HeartbeatStatus {
        bool valid = false;
        uint8_t bmcState = 0;
        uint8_t offline = 0;
        bool operator==(const HeartbeatStatus&) const = default;
    };

    // setNetworkMode: [true, switched] or [false, message].
    struct ModeResult {
        bool ok = false;
        bool switched = false;
        std::string message;
    };

    Register();
    explicit Register(Context context);
    virtual ~Register();
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    // The process's registration (the platform's class), made on first use.
    static Register& shared();

    // --- Service ----------------------------------------------------------------
    ResultPair startRequest(const Value& requestData = nullptr);
    ResultPair stopRequest(const Value& requestData = nullptr);

    // --- State -----------------------------------------------------------------
    bool registered() const { return registered_.load(); }
    int heartStatus() const { return heartStatus_.load(); }
    bool keepRunning() const { return keepRunning_.load(); }
    bool getHttpsFlag() const { return Kelo_ISHTTPS_.load(); }
    std::vector<uint8_t> Kelo_IP_ARRAY() const;
    int Kelo_PORT_NUM() const { return Kelo_PORT_NUM_.load(); }
    bool Kelo_ISIPV4() const { return Kelo_ISIPV4_.load(); }

    // --- Frames and their answers ----------------------------------------------------
    // Sends the token request, stores the BMC's token; false when either fails.
    bool refreshToken();
    IpmiFrame sendTokenReq();
    bool checkTokenResp(const IpmiFrame& answer);
    IpmiFrame sendSmsIdReq();
    bool checkSmsIdResp(const IpmiFrame& answer);
    IpmiFrame sendRegCmd(bool isRegister);
    bool processRegReply(const IpmiFrame& answer);
    IpmiFrame sendHeartbeat();
    static HeartbeatStatus checkHeartbeatResp(const IpmiFrame& answer);
    // Acts on the BMC's state; true when the thread is to stay silent.
    bool checkIdleState(const HeartbeatStatus& status);

    static IpmiFrame registerCommand(bool isRegister, uint8_t flags, const std::vector<uint8_t>& address,
                                     uint16_t port);
    static IpmiFrame heartbeatCommand(uint8_t swId, uint8_t restfulOffLine);
    static IpmiFrame modeQueryCommand(const ipmi::VendorId& vendorId);
    static IpmiFrame modeSetCommand(const ipmi::VendorId& vendorId, uint8_t mode);
    static IpmiFrame usbUnloadCommand(const ipmi::VendorId& vendorId);
    static IpmiFrame usbStateQueryCommand(const ipmi::VendorId& vendorId);

    // --- The agent's Redfish address ----------------------------------------------------
    // Four values, or empty for a text that is no dotted IPv4 address.
    static std::vector<uint8_t> ip4strToList(const std::string& address);
    // Sixteen values, or empty for a text that is no IPv6 address.
    static std::vector<uint8_t> ip6strToList(const std::string& address);
    // Reads Kelo_http_server_ip, Kelo_http_server_port and Kelo_support_https.
    bool initKeloConfig();

    // --- Network mode -------------------------------------------------------------------
    ResultPair initNetworkMode();
    // true in veth mode, false otherwise, nullopt while undecided.
    std::optional<bool> isVethMode() const;
    bool setVethMode(bool isVeth);
    bool isAutoMode() const { return autoSelectMode_.load(); }
    ModeResult setNetworkMode(bool isVethMode, bool autoSelectMode = false);
    // isVethMode: the current mode when none; isStop: stop in veth mode,
    // start otherwise when none.
    std::pair<bool, std::string> setupService(std::optional<bool> isVethMode = std::nullopt, bool checkMode = false,
                                              bool autoSelectMode = true, std::optional<bool> isStop = false,
                                              bool checkDriver = false);
    void handleIfcfgVethFile();
    std::optional<std::string> NetworkType() const;
    // Replaces the network service the mode operations call (the collector
    // service routes it through the collector base at its start).
    void setNetworkSetup(NetworkSetup networkSetup);
    void setRelayLookup(RelayLookup relayLookup);
    // In character-device mode: when a relay that carries the mapped port of
    // the BMC's Redfish service has ended, logs it once and maps the port
    // again. The registration thread calls it on each of its passes.
    void checkMappedRelays();
    int BMCHttpPort() const { return BMCHttpPort_.load(); }
    int BMCHttpPortMapped() const { return BMCHttpPortMapped_.load(); }

    // --- Around a registration ----------------------------------------------------------
    // [destURL, white-list text], built once per instance.
    std::pair<std::string, std::string> getWhiteURLList();
    bool postURLWhiteListReq(const Value& regInfo);

    // The USB partition's two IPMI commands: unload, wait 5 s, query.
    void sendUnloadCmd();
    static constexpr std::chrono::seconds UNLOAD_QUERY_DELAY{5};

protected:
    // The USB partition of the platform; none here.
    virtual bool hasPartitionHandling() const { return false; }
    virtual bool isKeloPartition() { return false; }
    virtual void unloadKeloPartition() {}

    // Stops every thread without telling the BMC; a platform class calls it
    // in its destructor, while its operations still exist.
    void shutdown();

    Clock& clock() const { return *clock_; }
    // Pauses on the service's clock; true when the service stops meanwhile.
    bool pauseFor(Clock::Duration duration) { return stop_.waitFor(*clock_, duration); }
    RegInfo& regInfo() const { return *regInfo_; }
    bool usbMode() const;
    ipmi::VendorId vendorId() const { return context_.vendorId(); }

    Context context_;

private:
    // One run of the after-registration actions; cancelled by the next
    // registration or the stop.
    struct ActionRun {
        std::thread thread;
        std::shared_ptr<StopSignal> cancel;
    };

    void cdevRegister();
    bool requestSmsId();
    void registerOnce();
    void heartbeatOnce(bool& silent);
    void unregister();
    bool sendUnregisterOnce();

    void startAfterRegister();
    void startAfterUnRegister();
    void actionAfterRegister(StopSignal& cancel);
    void registerURLWhiteList(StopSignal& cancel);
    // Why the BMC did not take the white list; none when it answered 201.
    std::optional<std::string> whiteListFailure(const Value& regInfo);
    void actionAfterUnRegister();
    void subscribeTarnAlert();
    // Waits on the run's own signal, which the stop also raises.
    bool runPause(StopSignal& cancel, Clock::Duration duration);

    std::optional<std::string> configuredNetworkType() const;
    // Keeps the relays that carry the local port a start gave (none: a
    // stop).
    void keepMappedRelays(const std::optional<std::string>& localPort);
    void setNetworkType(std::optional<std::string> type);
    void joinThreads();
    void cancelActions();

    Clock* clock_;
    RegInfo* regInfo_;
    StopSignal stop_;

    std::atomic<bool> keepRunning_{false};
    std::atomic<bool> registered_{false};
    std::atomic<int> heartStatus_{0};

    mutable std::mutex configMutex_;
    std::vector<uint8_t> Kelo_IP_ARRAY_;
    std::atomic<int> Kelo_PORT_NUM_{0};
    std::atomic<bool> Kelo_ISIPV4_{false};
    std::atomic<bool> Kelo_ISHTTPS_{false};

    mutable std::mutex networkSetupMutex_;
    mutable std::mutex networkTypeMutex_;
    std::optional<std::string> NetworkType_;
    std::atomic<bool> autoSelectMode_{false};
    std::atomic<int> BMCHttpPort_{DEFAULT_BMC_HTTP_PORT};
    std::atomic<int> BMCHttpPortMapped_{DEFAULT_BMC_HTTP_PORT};
    // The relays of BMCHttpPortMapped_ (guarded by networkSetupMutex_), and
    // whether the end of one of them was logged.
    MappedRelays bmcPortRelays_;
    bool relayEndLogged_ = false;
    // A failed new mapping is tried again from then on, not at every pass.
    std::optional<Clock::SteadyTime> nextRelayTry_;

    std::mutex whiteListMutex_;
    std::optional<std::pair<std::string, std::string>> whiteURLInfo_;

    // The threads; lifecycleMutex_ guards their handles.
    std::mutex lifecycleMutex_;
    std::thread registerThread_;
    ActionRun afterRegister_;
    std::thread afterUnRegisterThread_;
    std::thread subscribeTarnAlertThread_;
    std::shared_ptr<std::atomic<bool>> alertThreadDone_;
    // The platform's partition release, started by the service start.
    std::thread partitionThread_;
};

}  // namespace kelo
