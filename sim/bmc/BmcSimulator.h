// A stand-in for the BMC's end of the host-link IPMI channel.
//
// It listens on a Unix SOCK_SEQPACKET socket (one frame per message), which
// the agent's channel opens in place of the character device. It answers the
// agent's commands from a state of its own, can be scripted to fail, delay,
// stay silent or answer garbage, sends the BMC's own token request and checks
// the answer, and keeps a log of every frame it received: the log is what
// tests assert on.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::sim {

using Frame = std::vector<uint8_t>;
using VendorId = std::array<uint8_t, 3>;
using SteadyTime = std::chrono::steady_clock::time_point;

// A listening Unix SOCK_SEQPACKET socket at the path (non-blocking); a
// stale socket there is replaced, any other file refused.
int listenSeqpacket(const std::string& path);

// Waits on the lock held until a record (at or after index `from`) is
// accepted; that record, or none after the timeout.
template <class Record, class Accept>
std::optional<Record> waitForRecord(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                                    const std::vector<Record>& records, const Accept& accept,
                                    std::chrono::milliseconds timeout, size_t from) {
    std::optional<Record> found;
    changed.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < records.size(); ++i) {
            if (accept(records[i])) {
                found = records[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

// What a received frame asks for.
enum class Command {
    GetDeviceId,     // 06 01
    BmcVersion,      // 30 90 08 00 01 00 FF
    BoardQuery,      // 30 90 59 12 00 00: which board variant the host is
    TokenRequest,    // 30 94 <id> 39: the agent asks for the BMC's token
    TokenAnswer,     // 31 94: the agent answers the BMC's token request
    SmsId,           // 06 58 CA
    Register,        // 06 58 C4 (byte 10: 1 register, 0 unregister)
    Heartbeat,       // 06 58 C5
    HttpsV2,         // 30 93 <id> 36
    HttpsV3,         // 06 59 80 CD
    ModeQuery,       // 30 93 <id> 52
    ModeSet,         // 30 93 <id> 51
    MeshSlotId,      // 30 91 <id> 20 01
    MeshBladeNum,    // 30 93 <id> 60 08
    MeshLinkStatus,  // 30 93 <id> 60 07: the mesh link-status report
    UsbPartition,    // 30 92 <id> 25 (byte 9: 03 unload, 01 state query)
    GetLanConfig,    // 0C 02
    SetLanConfig,    // 0C 01
    PortMapping,     // 30 94 <id> 3A (byte 9: 1 add, 0 delete)
    // The front panel: the drive LEDs the BMC watches and the slot labels.
    LightStart,        // 30 93 <id> 35 .. byte 24 01: watch the drive LEDs
    LightStop,         // 30 93 <id> 35 .. byte 24 00
    LitLabel,          // 30 93 <id> 40 02 00: the label of the lit drive
    LitList,           // 30 93 <id> 40 02 04: the labels of every lit drive
    LabelByAddress,    // 30 93 <id> 40 02 03 n "<bdf>_<port>"
    LabelFilePrepare,  // 30 92 <id> 0A 00 2A 00
    LabelFileRead,     // 30 92 <id> 0A 00 2A 01, offset in 12-15, length in 16
    LabelFileFinish,   // 30 92 <id> 0A 00 2A 03
    Unknown,
};

const char* commandName(Command command);
std::optional<Command> commandByName(std::string_view name);

// Classifies a frame of the agent.
Command classify(const Frame& frame);

// How the simulator answers the next matching requests.
struct Behaviour {
    enum class Kind {
        Answer,   // from the state (the default)
        Fail,     // header and a non-zero completion code
        Garbage,  // the right header, then junk
        Silence,  // no answer at all
        Offline,  // heartbeat only: the agent's link is reported offline
        Raw,      // the given bytes; byte 3 becomes the request's sequence number
        Close,    // closes its end of the link instead of answering
    };
    Kind kind = Kind::Answer;
    uint8_t completionCode = 0xC1;
    std::chrono::milliseconds delay{0};
    Frame raw;
    int times = -1;  // requests it applies to; -1: until the script is cleared

    static Behaviour of(Kind kind) {
        Behaviour b;
        b.kind = kind;
        return b;
    }
    static Behaviour answer() { return {}; }
    static Behaviour fail(uint8_t code = 0xC1) {
        Behaviour b = of(Kind::Fail);
        b.completionCode = code;
        return b;
    }
    static Behaviour garbage() { return of(Kind::Garbage); }
    static Behaviour silence() { return of(Kind::Silence); }
    static Behaviour offline() { return of(Kind::Offline); }
    static Behaviour rawAnswer(Frame bytes) {
        Behaviour b = of(Kind::Raw);
        b.raw = std::move(bytes);
        return b;
    }
    static Behaviour close() { return of(Kind::Close); }
    Behaviour& after(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
    Behaviour& once() {
        times = 1;
        return *this;
    }
    Behaviour& count(int n) {
        times = n;
        return *this;
    }
};

// How the BMC's relay end (BmcRelayEnd.h) treats one BMC-side port.
struct RelayPort {
    enum class Answer {
        Accept,  // type 1 with a link id of the BMC's own
        Refuse,  // type 2
        Raw,     // rawAnswer, with the request's host link id put in
    };
    Answer answer = Answer::Accept;
    Frame rawAnswer;
    // The TCP service on 127.0.0.1 that accepted connections are carried
    // to; 0: none, the data is only recorded.
    uint16_t servicePort = 0;
    bool datagramSilence = false;  // else a host datagram is echoed back
};

// One drive LED as the host drives it; the BMC sees it lit or not when it
// looks. The host's three ways: the fake vendor library's LED state file
// (key "<controller id in hex>:<device id>", as the library writes it), the
// call log of the arcconf stand-in (key "<controller> <channel> <device>",
// lit after its last "identify ... start") and a SCSI host's em_message file
// (lit while it holds 524288).
struct LedSource {
    enum class Kind { None, StorelibState, ArcconfCalls, EmMessage };
    Kind kind = Kind::None;
    std::string path;
    std::string key;

    static LedSource storelib(std::string stateFile, std::string key) {
        return {Kind::StorelibState, std::move(stateFile), std::move(key)};
    }
    static LedSource arcconf(std::string callsFile, std::string key) {
        return {Kind::ArcconfCalls, std::move(callsFile), std::move(key)};
    }
    static LedSource emMessage(std::string file) { return {Kind::EmMessage, std::move(file), {}}; }
    bool lit() const;
};

// A drive slot of the front panel.
struct PanelSlot {
    std::string label;    // "HDDPlaneDisk3"
    std::string address;  // "<bdf>_<port>" the BMC knows the slot by; empty: none
    LedSource led;
};

struct FrontPanel {
    std::vector<PanelSlot> slots;
    // The completion code of a start request (0xCE: the BMC answers in list
    // mode); scripts may override it per request.
    uint8_t startCode = 0x00;
    bool lighting = false;  // between a start and a stop request
    // The label file: the prepare is refused unless it is ready, so that
    // local runs do not wait on it.
    bool labelFileReady = false;
    std::string labelFile;
    bool labelFileNeverLast = false;  // no chunk is marked last

    // Labels of the lit slots, in slot order.
    std::vector<std::string> litLabels() const;
};

// What the BMC knows and what it learned from the agent.
struct BmcState {
    VendorId vendorId{0xE9, 0x7D, 0x00};
    uint8_t deviceId = 0x20;
    uint8_t deviceRevision = 0x01;
    uint16_t productId = 0x0001;
    std::string version = "5.0.1.2";
    std::string smsId = "/Sms/1";
    std::string bmcToken = "bmc-session-token-0123456789abcd";
    uint8_t swId = 1;
    bool bmcIpv6 = false;
    std::array<uint8_t, 16> bmcAddress{169, 254, 0, 1};
    uint16_t bmcPort = 40443;
    uint8_t bmcState = 1;      // 0: just started (initial)
    uint8_t agentOffline = 0;  // 1: the agent's Redfish link counts as offline
    bool httpsSupported = true;
    bool cdevSupported = true;
    uint8_t networkMode = 0;  // 0 veth, 1 cdev
    uint8_t usbState = 1;     // 1 loaded, 0 unloaded
    // The board query's answer: the older board variant, or another board.
    bool ravolBoard = false;
    // LAN configuration parameters by (channel, parameter): 4 bytes each.
    std::map<std::pair<uint8_t, uint8_t>, std::array<uint8_t, 4>> lan{
        {{1, 3}, {192, 168, 1, 10}}, {{1, 6}, {255, 255, 255, 0}},
        {{9, 3}, {169, 254, 0, 1}},  {{9, 6}, {255, 255, 0, 0}}};
    // Mesh link detection: this blade's slot id, the blade count in fours
    // (the answer's last byte, which the agent multiplies by 4), and the
    // verdict byte of a link-status report (0: accepted).
    uint8_t meshSlotId = 1;
    uint8_t meshBladeFours = 1;
    uint8_t meshReportVerdict = 0;
    // Ports the relay end serves; a request for any other is refused.
    std::map<uint16_t, RelayPort> relayPorts;
    // Port mappings: each destination ("<address bytes as hex>:<port>") gets
    // a BMC-side port from mappingPortBase on, which the relay end carries
    // to the destination's port on 127.0.0.1 (the test's own server).
    uint16_t mappingPortBase = 42000;
    std::map<std::string, uint16_t> portMappings;
    FrontPanel frontPanel;

    // Learned from the agent.
    bool registered = false;
    uint8_t registerFlags = 0;
    std::array<uint8_t, 16> agentAddress{};
    uint16_t agentPort = 0;
    int registerCount = 0;
    int unregisterCount = 0;
    int heartbeatCount = 0;
    // Every mesh link-status report, as it arrived.
    std::vector<Frame> meshReports;
};

struct ReceivedFrame {
    Frame bytes;
    Command command = Command::Unknown;
    SteadyTime at;
    int connection = 0;  // 1 for the first connection, then counting up
};

// The agent's answer to one token request of the BMC.
struct TokenCheck {
    uint8_t seq = 0;
    bool valid = false;
    std::string problem;  // why it is not valid
    std::string token;    // the agent token as lower-case hexadecimal text
    Frame frame;
};

class BmcSimulator {
public:
    explicit BmcSimulator(std::string socketPath, BmcState state = {});
    ~BmcSimulator();
    BmcSimulator(const BmcSimulator&) = delete;
    BmcSimulator& operator=(const BmcSimulator&) = delete;

    // Creates the socket and serves until stop (which removes it again).
    void start();
    void stop();
    const std::string& socketPath() const { return socketPath_; }

    // Closes its end of the current connection, as a BMC restart does.
    void dropConnection();
    bool connected() const;
    int connectionCount() const;
    bool waitForConnections(int count, std::chrono::milliseconds timeout) const;

    BmcState state() const;
    void updateState(const std::function<void(BmcState&)>& change);

    // Behaviours apply in the order given, each to its next `times` requests.
    void script(Command command, Behaviour behaviour);
    void clearScript();
    // A script from JSON: [{"command": "Heartbeat", "action": "fail",
    // "code": 193, "delayMs": 0, "times": 3, "bytes": [..]}, ...].
    // Returns an error text, empty when the whole script was taken.
    std::string scriptFromJson(const Value& rules);

    // Sends a frame of the BMC's own, as it stands.
    void sendRaw(Frame frame);
    // Sends the BMC's token request (with the next sequence number of its
    // own, or the one given); returns its sequence number.
    uint8_t requestAgentToken(std::optional<uint8_t> seq = std::nullopt);
    std::optional<TokenCheck> waitForTokenAnswer(uint8_t seq, std::chrono::milliseconds timeout) const;

    std::vector<ReceivedFrame> received() const;
    std::vector<ReceivedFrame> received(Command command) const;
    void clearReceived();
    // Waits for a received frame (at or after index `from`) that the
    // predicate accepts.
    std::optional<ReceivedFrame> waitFor(const std::function<bool(const ReceivedFrame&)>& accept,
                                         std::chrono::milliseconds timeout, size_t from = 0) const;
    std::optional<ReceivedFrame> waitFor(Command command, std::chrono::milliseconds timeout, size_t from = 0) const;

    // Called on the simulator's thread for each received frame and for each
    // frame it sends (sent true), e.g. to print them.
    using Observer = std::function<void(const Frame& frame, bool sent)>;
    void setObserver(Observer observer);

    static std::string hex(const Frame& frame);

private:
    struct Outgoing {
        Frame frame;
        int connection;
    };

    void serve();
    void acceptConnection();
    void readConnection();
    void closeConnection();
    void handleFrame(Frame frame, std::vector<std::pair<Frame, bool>>& observed);
    std::optional<Frame> answerFor(const Frame& request, Command command, const Behaviour& behaviour);
    Frame answerFromState(const Frame& request, Command command);
    void schedule(Frame frame, std::chrono::milliseconds delay);
    void wake();

    const std::string socketPath_;
    int listenFd_ = -1;
    int connFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    bool stopping_ = false;
    bool dropRequested_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    BmcState state_;
    std::deque<std::pair<Command, Behaviour>> script_;
    std::vector<ReceivedFrame> received_;
    std::multimap<SteadyTime, Outgoing> outbox_;
    std::map<uint8_t, bool> pendingTokenRequests_;
    std::map<uint8_t, TokenCheck> tokenChecks_;
    uint8_t nextSeq_ = 0;
    int connections_ = 0;
    bool connected_ = false;
    Observer observer_;
};

}  // namespace kelo::sim
