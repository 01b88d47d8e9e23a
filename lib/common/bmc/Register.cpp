// The registration thread, its frames and the work around a registration.
// The network-mode operations live in RegisterNetwork.cpp.
#include "lib/common/bmc/Register.h"

#include "lib/common/bmc/CharDevice.h"
#include "lib/common/bmc/ClassREST.h"
#include "lib/common/bmc/ProductInfo.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/https/HttpsSupport.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/log/SourceLocation.h"
#include "lib/common/foundation/logsetup/LogSetup.h"

#include <algorithm>
#include <iterator>
#include <charconv>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

constexpr std::string_view SYSTEM_SECTION = "Kelo_System";
constexpr std::string_view KELO_INI = "config/Kelo.ini";

// The senders of the registration's frames go first in the channel's queue.
IpmiSendOptions highPriority(SourceLocation where = SourceLocation::current()) {
    IpmiSendOptions options(where);
    options.priority = IpmiPriority::High;
    return options;
}

// Empty parts are kept, which ip6strToList needs: "::" split at "::" gives two empty halves. The
// separator must not be empty, since start would then never advance.
std::vector<std::string> splitText(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, end - start));
        start = end + separator.size();
    }
}

// The search goes on behind the inserted text, so doubling a backslash ends although the
// replacement contains the text searched for.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The whole text has to parse; a sign, trailing characters or a value too large for unsigned give
// nullopt.
std::optional<unsigned> parseNumber(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One to four hex digits stay within 16 bits, so ip6strToList can dereference the parsed number
// and narrow it without losing bits.
bool isHexGroup(std::string_view group) {
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string hexGroup(uint8_t high, uint8_t low) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[high >> 4], digits[high & 0x0F], digits[low >> 4], digits[low & 0x0F]};
}

// The end is exclusive and clipped to the frame, so a short answer can be logged without reading
// past it.
Value byteList(const IpmiFrame& frame, size_t from, size_t to) {
    Value list = Value::array();
    for (size_t i = from; i < to && i < frame.size(); ++i) list.push_back(frame[i]);
    return list;
}

// The negative lookahead refuses a URL that has "/." or "/%2e" anywhere after the service name.
// The _SmsID part stands for the id that getWhiteURLList deals with.
const std::vector<std::string>& defaultWhiteList() {
    static const std::vector<std::string> patterns{
        R"(^/redfish/v1/_SmsID/UpdateService(?!(.*(/\.).*|.*(/%2e).*)).*$)",
        R"(^/redfish/v1/_SmsID/TaskService(?!(.*(/\.).*|.*(/%2e).*)).*$)",
    };
    return patterns;
}

}  // namespace

Register::Register() : Register(Context{}) {}

Register::Register(Context context) : context_(std::move(context)) {
    clock_ = context_.clock ? context_.clock : &Clock::real();
    regInfo_ = context_.regInfo ? context_.regInfo : &RegInfo::shared();
    if (!context_.channelRunning) {
        context_.channelRunning = [] {
            const auto channel = std::dynamic_pointer_cast<CharDevice>(ipmiTransport());
            // A missing transport or one of another type makes the cast null and counts as not
            // running, so startRequest refuses to register.
            return channel && channel->keepRunning();
        };
    }
    if (!context_.vendorId) context_.vendorId = [] { return ProductInfo::shared().currentVendorId(); };
}

// The threads capture this, so they are joined before the members are destroyed.
Register::~Register() { shutdown(); }

// Returned as a copy because initKeloConfig may replace the vector while the registration thread
// builds a frame.
std::vector<uint8_t> Register::Kelo_IP_ARRAY() const {
    std::lock_guard lock(configMutex_);
    return Kelo_IP_ARRAY_;
}

bool Register::usbMode() const { return NetworkType() == std::optional<std::string>(NetworkTypeUSB); }

// ================================================================ service

ResultPair Register::startRequest(const Value& requestData) {
    logger().debug("Starting char device, requestData:%s.", requestData);
    if (!context_.channelRunning()) {
        logger().error("Char device is not running, no need to register.");
        return {400, "Char device is not running, no need to register."};
    }
    // Read before the test for a running thread, so a repeated start still renews the address,
    // port and HTTPS setting that the next register command uses.
    if (!initKeloConfig()) {
        logger().error("Can not read IP/port from configuration file.");
        return {400, "Can not read IP/port from configuration file."};
    }
    {
        std::lock_guard lock(lifecycleMutex_);
        // A second start while the thread runs changes nothing.
        if (registerThread_.joinable() && keepRunning_.load()) return {200, "OK"};
    }
    // Collects threads left from an earlier run, because assigning to a std::thread that is still
    // joinable ends the process. It takes lifecycleMutex_ itself and so runs between the two
    // locked blocks.
    joinThreads();
    const bool releasePartition = hasPartitionHandling() && isKeloPartition();
    {
        std::lock_guard lock(lifecycleMutex_);
        // The signal is lowered and the flag raised before the thread exists; otherwise
        // cdevRegister could see the old stop and return at once.
        stop_.reset();
        keepRunning_.store(true);
        registerThread_ = std::thread([this] { cdevRegister(); });
        if (releasePartition) {
            partitionThread_ = std::thread([this] {
                try {
                    unloadKeloPartition();
                } catch (const std::exception& e) {
                    logger().error("Failed to check partition. %s", e.what());
                }
            });
        }
    }
    return {200, "OK"};
}

ResultPair Register::stopRequest(const Value& requestData) {
    // The exchange lets one caller do the unregister work; a second stop, or one without a start,
    // goes straight to the joins.
    if (keepRunning_.exchange(false)) {
        stop_.request();
        cancelActions();
        // The thread ends first, so no heartbeat or register command follows
        // the unregister below.
        std::thread registration;
        {
            std::lock_guard lock(lifecycleMutex_);
            // Moved out under the lock and joined without it: the registration thread takes
            // lifecycleMutex_ when it starts its follow-up actions, and would deadlock with a join
            // made under the lock.
            registration = std::move(registerThread_);
        }
        if (registration.joinable()) registration.join();
        logger().debug("Register send unregister command. requestData:%s.", requestData);
        // One attempt, unlike unregister(), so a silent BMC does not hold up the stop with
        // repeated tries.
        sendUnregisterOnce();
        setupService(std::nullopt, false, true, true, false);
    }
    joinThreads();
    regInfo().cancelOfflineTimer();
    logger().debug("Register stopped.");
    return {200, "OK"};
}

// Ends the threads without telling the BMC; the unregister command belongs to stopRequest.
void Register::shutdown() {
    keepRunning_.store(false);
    stop_.request();
    cancelActions();
    joinThreads();
}

void Register::cancelActions() {
    std::lock_guard lock(lifecycleMutex_);
    // The run after a registration pauses on this signal of its own, so raising stop_ alone would
    // not wake it.
    if (afterRegister_.cancel) afterRegister_.cancel->request();
}

// The handles are moved out under the lock and joined without it, since startAfterRegister,
// startAfterUnRegister and actionAfterRegister take the same lock on the threads being joined.
void Register::joinThreads() {
    std::vector<std::thread> threads;
    std::shared_ptr<StopSignal> cancel;
    {
        std::lock_guard lock(lifecycleMutex_);
        threads.push_back(std::move(registerThread_));
        threads.push_back(std::move(afterRegister_.thread));
        cancel = std::move(afterRegister_.cancel);
        threads.push_back(std::move(afterUnRegisterThread_));
        threads.push_back(std::move(subscribeTarnAlertThread_));
        threads.push_back(std::move(partitionThread_));
        // Forgets the state of the collected alert thread, so the next run may start one of its
        // own.
        alertThreadDone_.reset();
    }
    // Needed for callers that have not called cancelActions, such as startRequest; otherwise the
    // join could sit through the white list's remaining retries.
    if (cancel) cancel->request();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

// ================================================================ registration thread

void Register::cdevRegister() {
    // Until an SMS id is obtained; the stop ends the tries.
    while (keepRunning_.load()) {
        if (requestSmsId()) break;
        // A true result means the stop came, so the thread ends here without sending a register
        // command.
        if (pauseFor(SMS_ID_RETRY_INTERVAL)) return;
    }
    while (keepRunning_.load()) {
        bool silent = false;
        try {
            checkMappedRelays();
            if (!registered_.load()) {
                registerOnce();
            } else {
                heartbeatOnce(silent);
            }
        } catch (const std::exception& e) {
            // An exception costs one round: the loop pauses according to the current state and
            // goes on.
            logger().error("Register exit unexpected. %s", e.what());
        }
        // The silence is tested first because an offline answer has also cleared registered_,
        // which alone would choose the retry interval.
        const auto pause = silent ? Clock::Duration(OFFLINE_SILENCE)
                                  : registered_.load() ? Clock::Duration(HEARTBEAT_INTERVAL)
                                                       : Clock::Duration(REGISTER_RETRY_INTERVAL);
        if (pauseFor(pause)) return;
    }
}

bool Register::requestSmsId() {
    try {
        return checkSmsIdResp(sendSmsIdReq());
    } catch (const std::exception& e) {
        // An exception counts as a failed try, so cdevRegister pauses and asks again.
        logger().error("request SMS ID exit unexpected. %s", e.what());
        return false;
    }
}

void Register::registerOnce() {
    // Taken before the network is set up, as it is compared afterwards. The mode is optional, so
    // going from unknown to known counts as a change too.
    const auto wasVeth = isVethMode();
    if (isAutoMode()) {
        setupService(false, true, true, std::nullopt, true);
        handleIfcfgVethFile();
        if (isVethMode() != wasVeth) {
            // The restart is requested before the pause and the register command comes after it; a
            // stop during the pause leaves without registering.
            RegInfo::setRestartRedfishInfo(true);
            if (pauseFor(MODE_CHANGE_PAUSE)) return;
        }
    }
    const bool accepted = processRegReply(sendRegCmd(true));
    registered_.store(accepted);
    if (!accepted) return;
    log::processInitComplete();
    // The BMC's certificate is taken afresh at the first contact of each
    // registration, so a BMC that renewed it is followed from here on.
    ClassREST::forgetPinnedCertificates();
    RegInfo::setTARNRegInfo(true, false);
    // Comes last because the actions look at registered_ and give up when it is false.
    startAfterRegister();
}

void Register::heartbeatOnce(bool& silent) {
    const HeartbeatStatus status = checkHeartbeatResp(sendHeartbeat());
    silent = checkIdleState(status);
    // Reached with registered_ cleared when checkIdleState saw an offline or initial BMC. A missed
    // heartbeat leaves it set, and the next round sends another one.
    if (!registered_.load()) startAfterUnRegister();
}

// ================================================================ frames

IpmiFrame Register::registerCommand(bool isRegister, uint8_t flags, const std::vector<uint8_t>& address,
                                    uint16_t port) {
    // Byte 10 tells register from unregister, byte 11 holds the flags, bytes 12 to 27 the address
    // and bytes 28 and 29 the port, high byte first. An IPv4 address fills four of its 16 bytes
    // and the rest are zero; port 40443 goes out as 0x9D, 0xFB. Zeros pad the frame to 37 bytes,
    // and the second byte, 0x23, is the 35 that follow it.
    IpmiFrame frame{0x01, 0x23, 0x18, 0x00, 0x58, 0xC4, 0x01, 0x00, 0x00, 0x00};
    frame.push_back(isRegister ? 1 : 0);
    frame.push_back(flags);
    for (size_t i = 0; i < 16; ++i) frame.push_back(i < address.size() ? address[i] : 0);
    frame.push_back(static_cast<uint8_t>(port >> 8));
    frame.push_back(static_cast<uint8_t>(port & 0xFF));
    frame.resize(37, 0x00);
    return frame;
}

// Byte 6 returns the id from the BMC's register reply, and byte 10 carries the offline flag of
// RegInfo. The eleven head bytes are followed by 26 zeros.
IpmiFrame Register::heartbeatCommand(uint8_t swId, uint8_t restfulOffLine) {
    // Made at its full size and filled in: growing a list-made vector draws
    // a false -Warray-bounds from GCC 12 at -O3.
    const uint8_t head[] = {0x01, 0x23, 0x18, 0x00, 0x58, 0xC5, swId, 0x01, 0x00, 0x00, restfulOffLine};
    IpmiFrame frame(37, 0x00);
    std::copy(std::begin(head), std::end(head), frame.begin());
    return frame;
}

// This frame and the three below carry the vendor id in bytes 5 to 7. In the answers checked here
// it stands one place later, in bytes 6 to 8, because byte 5 is the result code.
IpmiFrame Register::modeQueryCommand(const ipmi::VendorId& id) {
    return {0x01, 0x07, 0xC0, 0x00, 0x93, id[0], id[1], id[2], 0x52};
}

IpmiFrame Register::modeSetCommand(const ipmi::VendorId& id, uint8_t mode) {
    return {0x01, 0x08, 0xC0, 0x00, 0x93, id[0], id[1], id[2], 0x51, mode};
}

IpmiFrame Register::usbUnloadCommand(const ipmi::VendorId& id) {
    return {0x01, 0x09, 0xC0, 0x00, 0x92, id[0], id[1], id[2], 0x25, 0x03, 0x00};
}

// Differs from the unload command in byte 9 alone, 0x01 instead of 0x03, so a mix-up would unload
// rather than ask.
IpmiFrame Register::usbStateQueryCommand(const ipmi::VendorId& id) {
    return {0x01, 0x09, 0xC0, 0x00, 0x92, id[0], id[1], id[2], 0x25, 0x01, 0x00};
}

IpmiFrame Register::sendTokenReq() { return sendIpmiCmd(ipmi::tokenRequest(vendorId(), usbMode()), highPriority()); }

bool Register::checkTokenResp(const IpmiFrame& answer) {
    // Tested first because the checks below index the answer; a silent BMC ends here as well.
    if (answer.size() < ipmi::TOKEN_ANSWER_LEN) {
        logger().error("Token response is invalid.");
        return false;
    }
    const ipmi::VendorId id = vendorId();
    if (answer[5] != 0 || answer[6] != id[0] || answer[7] != id[1] || answer[8] != id[2]) {
        logger().error("Token response is invalid, code:%s.", byteList(answer, 5, 9));
        return false;
    }
    // The text starts behind the result code and the three id bytes. It is stored for the
    // white-list post, which reads it back through getRegInfo.
    regInfo().setBmcToken(ipmi::answerText(answer, 9));
    return true;
}

bool Register::refreshToken() { return checkTokenResp(sendTokenReq()); }

IpmiFrame Register::sendSmsIdReq() { return sendIpmiCmd(ipmi::smsIdRequest(RegInfo::SERVICE_NAME, usbMode())); }

bool Register::checkSmsIdResp(const IpmiFrame& answer) {
    // Eight bytes are the least that leave one byte of text, which starts at index 7; this answer
    // has no vendor id to skip.
    if (answer.size() < 8) {
        logger().error("SMS ID response is invalid.");
        return false;
    }
    if (answer[5] != 0) {
        logger().error("SMS ID response is invalid, code:%s.", answer[5]);
        return false;
    }
    std::string smsId = ipmi::answerText(answer, 7);
    // An empty id is refused before it is stored, so RegInfo keeps its previous one and
    // cdevRegister asks again.
    if (smsId.empty()) {
        logger().error("SMS ID response is invalid.");
        return false;
    }
    logger().info("SMS ID is [%s]", smsId);
    regInfo().setBmcSmsID(std::move(smsId));
    return true;
}

IpmiFrame Register::sendRegCmd(bool isRegister) {
    logger().info("Register service name:%s", RegInfo::SERVICE_NAME);
    const std::vector<uint8_t> address = Kelo_IP_ARRAY();
    uint8_t flags = 0;
    // The address is either 4 or 16 bytes long here, so its length tells the family.
    if (address.size() > 4) flags |= FLAG_IPV6;
    if (getHttpsFlag()) flags |= FLAG_HTTPS;
    const auto veth = isVethMode();
    // An unknown mode is treated as not veth. In veth mode neither of the two link flags is set.
    if (!veth.value_or(false)) flags |= usbMode() ? FLAG_USB : FLAG_CDEV;
    logger().info("regCmd[11]: %s, veth mode: %s.", flags, veth ? Value(*veth) : Value());
    const IpmiFrame frame =
        registerCommand(isRegister, flags, address, static_cast<uint16_t>(Kelo_PORT_NUM_.load()));
    return sendIpmiCmd(frame, highPriority());
}

bool Register::processRegReply(const IpmiFrame& answer) {
    try {
        // Byte 25, the low half of the port, is the last one read, hence 26.
        if (answer.size() < 26) {
            logger().error("register reply is invalid :[%r].", answer);
            return false;
        }
        const bool veth = isVethMode().value_or(false);
        // The families have to match only in veth mode, where the BMC's own address is used. In
        // the other modes it is replaced by the loopback address below.
        if (veth) {
            const bool agentIsIpv6 = Kelo_IP_ARRAY().size() > 4;
            if (agentIsIpv6 && answer[7] == 0) {
                logger().error("Register failed, Kelo is IPv6, not match to Tarn IP reply:[%r].", answer);
                return false;
            }
            if (!agentIsIpv6 && answer[7] != 0) {
                logger().error("Register failed, Kelo is IPv4, not match to Tarn IP reply:[%r].", answer);
                return false;
            }
        } else {
            logger().debug("skip Tarn IP mode check.");
        }
        if (answer[5] != 0) return false;
        std::string address;
        if (answer[7] == 0) {
            address = kelo::format("%d.%d.%d.%d", answer[8], answer[9], answer[10], answer[11]);
        } else {
            // Eight groups of four digits are written out without shortening: bytes 0x20 and 0x01
            // give "2001", two zero bytes give "0000".
            for (size_t i = 8; i < 24; i += 2) {
                if (!address.empty()) address += ':';
                address += hexGroup(answer[i], answer[i + 1]);
            }
        }
        // High byte first: 0x9D and 0xFB give 40443.
        const int port = answer[24] << 8 | answer[25];
        BMCHttpPort_.store(port);
        logger().info(log::unLimitedLog, "Kelo register to Tarn successfully(%s/%s).", address, port);
        int reachedPort = port;
        // Outside veth mode the BMC is reached through a mapped port on this host, so RegInfo gets
        // that port, while BMCHttpPort_ keeps the one the BMC named.
        if (!veth) {
            address = "127.0.0.1";
            reachedPort = BMCHttpPortMapped_.load();
            logger().info(log::unLimitedLog, "Map Tarn to %s/%s", address, reachedPort);
        }
        // Byte 6 is the software id that the heartbeats send back.
        regInfo().setBmcReginfo(address, std::to_string(reachedPort), answer[6]);
        return true;
    } catch (const std::exception& e) {
        logger().error("parse reply failed. %s", e.what());
        return false;
    }
}

IpmiFrame Register::sendHeartbeat() {
    const IpmiFrame frame = heartbeatCommand(static_cast<uint8_t>(regInfo().getBmcSwID()),
                                             static_cast<uint8_t>(regInfo().getRestfulState()));
    return sendIpmiCmd(frame, highPriority());
}

Register::HeartbeatStatus Register::checkHeartbeatResp(const IpmiFrame& answer) {
    // Silence, a short answer and a nonzero result code all come out as a default status, which
    // checkIdleState judges by its valid member.
    if (answer.size() < 8 || answer[5] != 0) return {};
    return {true, answer[6], answer[7]};
}

// The result is true for an offline BMC alone and makes cdevRegister choose the long silence.
// Registration state and heart status are updated on the way.
bool Register::checkIdleState(const HeartbeatStatus& status) {
    if (!status.valid) {
        // The exchange reports the change from 1 to 0, so a run of missed heartbeats is logged
        // once.
        if (heartStatus_.exchange(0) == 1) logger().warning(log::unLimitedLog, "Heart beat is missed.");
        return false;
    }
    // Tested before the initial state, so an answer that shows both leads to the long silence and
    // not to an early new registration.
    if (status.offline == 1) {
        // Cleared before the unregister command goes out, so a white-list run in progress sees it
        // and gives up meanwhile.
        registered_.store(false);
        heartStatus_.store(0);
        RegInfo::setTARNRegInfo(false, true);
        logger().warning(log::unLimitedLog, "Tarn is in offline status, register after 5 minutes.");
        unregister();
        return true;
    }
    if (status.bmcState == 0) {
        if (usbMode()) {
            logger().info(log::unLimitedLog,
                          "Tarn is in initial status, and network is USB type, restart network service.");
            setupService(std::nullopt, false, true, true, false);
            setupService(false, true, true, false, true);
        }
        registered_.store(false);
        heartStatus_.store(0);
        RegInfo::setTARNRegInfo(false, false);
        logger().info(log::unLimitedLog, "Tarn is in initial status, register again.");
        unregister();
        return false;
    }
    // Also logged for the first good heartbeat after a new registration, as the offline and
    // initial branches set the status to 0.
    if (heartStatus_.exchange(1) == 0) logger().info(log::unLimitedLog, "Heart beat is recovered.");
    return false;
}

bool Register::sendUnregisterOnce() {
    const IpmiFrame answer = sendRegCmd(false);
    if (answer.size() > 5 && answer[5] == 0) {
        logger().info(log::unLimitedLog, "Kelo unregister to Tarn successfully.");
        return true;
    }
    if (answer.size() <= 5) logger().error("Kelo unregister to Tarn failed.");
    return false;
}

void Register::unregister() {
    // The tries follow one another without a pause and end at the first success; when all fail the
    // caller goes on regardless.
    for (int tries = 0; tries < UNREGISTER_TRIES; ++tries) {
        if (sendUnregisterOnce()) return;
    }
}

// ================================================================ the agent's address

std::vector<uint8_t> Register::ip4strToList(const std::string& address) {
    const auto parts = splitText(address, ".");
    std::vector<uint8_t> bytes;
    if (parts.size() == 4) {
        for (const auto& part : parts) {
            const auto value = CommonUtil::allDigits(part) ? parseNumber(part, 10) : std::nullopt;
            // A part such as 300 ends the loop with fewer than four bytes, so it meets the same
            // length check and error as a wrong number of parts.
            if (!value || *value > 255) break;
            bytes.push_back(static_cast<uint8_t>(*value));
        }
    }
    if (bytes.size() != 4) {
        logger().error("IPv4 address [%s] is invalid.", address);
        return {};
    }
    return bytes;
}

std::vector<uint8_t> Register::ip6strToList(const std::string& address) {
    auto invalid = [&address] {
        logger().error("IPv6 address [%s] is invalid.", address);
        return std::vector<uint8_t>{};
    };
    const auto halves = splitText(address, "::");
    // A second "::" makes three halves and is refused, since the zeros could not be divided
    // between the two gaps.
    if (halves.size() > 2) return invalid();
    // An empty side of "::" stands for one zero group in the count; the
    // rest of the eight are filled in between.
    auto groupsOf = [](const std::string& side, bool compressed) {
        if (compressed && side.empty()) return std::vector<std::string>{""};
        return splitText(side, ":");
    };
    const bool compressed = halves.size() == 2;
    const auto head = groupsOf(halves[0], compressed);
    const auto tail = compressed ? groupsOf(halves[1], true) : std::vector<std::string>{};
    const size_t count = head.size() + tail.size();
    // Without "::" exactly eight groups are needed. This check also keeps 8 - count below from
    // wrapping around, as both are unsigned.
    if (count > 8 || (!compressed && count != 8)) return invalid();

    std::vector<uint16_t> groups;
    auto take = [&groups](const std::vector<std::string>& side, bool compressedSide) {
        for (const auto& group : side) {
            // A lone empty piece is the open side of "::" and becomes one zero group. An empty
            // piece beside others, as in "1:", fails as a bad group.
            if (group.empty() && compressedSide && side.size() == 1) {
                groups.push_back(0);
                continue;
            }
            if (!isHexGroup(group)) return false;
            groups.push_back(static_cast<uint16_t>(*parseNumber(group, 16)));
        }
        return true;
    };
    if (!take(head, compressed)) return invalid();
    // Example "::1": the head is one empty piece and the tail "1", so count is 2; one zero from
    // the head, six from here and the 1 make eight groups.
    groups.insert(groups.end(), 8 - count, 0);
    if (compressed && !take(tail, true)) return invalid();

    std::vector<uint8_t> bytes;
    for (uint16_t group : groups) {
        bytes.push_back(static_cast<uint8_t>(group >> 8));
        bytes.push_back(static_cast<uint8_t>(group & 0xFF));
    }
    return bytes;
}

bool Register::initKeloConfig() {
    std::shared_ptr<ConfigParserAdv> parser;
    const std::string path = installPath(std::string(KELO_INI));
    try {
        parser = CommonMethods::readConfigValue(path);
    } catch (const std::exception& e) {
        logger().error("Failed to open file [%s]. %s", path, e.what());
        return false;
    }
    if (!parser) {
        logger().error("Failed to open file [%s].", path);
        return false;
    }
    const auto ip = CommonMethods::getOpt(*parser, SYSTEM_SECTION, "Kelo_http_server_ip");
    const auto portText = CommonMethods::getOpt(*parser, SYSTEM_SECTION, "Kelo_http_server_port");
    const auto https = CommonMethods::getOpt(*parser, SYSTEM_SECTION, HttpsSupport::KEY);
    // A missing option returns before anything is stored, so the earlier settings stay.
    if (!ip || !portText || !https) return false;

    const bool ipv6 = ip->find(':') != std::string::npos;
    std::vector<uint8_t> address = ipv6 ? ip6strToList(*ip) : ip4strToList(*ip);
    // A port outside 1..65535 would go out as its low 16 bits; it counts as
    // none instead.
    const auto parsed = CommonUtil::allDigits(*portText) ? parseNumber(*portText, 10) : std::nullopt;
    const int port = parsed && *parsed >= 1 && *parsed <= 65535 ? static_cast<int>(*parsed) : 0;
    {
        std::lock_guard lock(configMutex_);
        // Stored even when the text was invalid and the vector is empty; the false result below
        // then keeps startRequest from starting the thread.
        Kelo_IP_ARRAY_ = address;
    }
    Kelo_ISIPV4_.store(!ipv6);
    Kelo_PORT_NUM_.store(port);
    Kelo_ISHTTPS_.store(HttpsSupport::isHttps(*https));
    if (address.empty() || port == 0) {
        logger().error("Kelo IP or port is invalid (%s/%s).", quotedText(*ip), quotedText(*portText));
        return false;
    }
    return true;
}

// ================================================================ around a registration

void Register::startAfterRegister() {
    std::lock_guard lock(lifecycleMutex_);
    // Checked under the lock that joinThreads takes after the flag has been cleared, so no thread
    // can be added once the handles are collected.
    if (!keepRunning_.load()) return;
    // A new registration restarts the actions: the earlier run ends at its
    // next check and the new one waits for it.
    if (afterRegister_.cancel) afterRegister_.cancel->request();
    auto cancel = std::make_shared<StopSignal>();
    // The new thread takes over the old handle and joins it, so runs do not overlap and the
    // registration thread need not wait. The move also leaves the member empty, which the
    // assignment requires.
    afterRegister_.thread = std::thread([this, cancel, previous = std::move(afterRegister_.thread)]() mutable {
        if (previous.joinable()) previous.join();
        try {
            actionAfterRegister(*cancel);
        } catch (const std::exception& e) {
            logger().error("Action after register failed. %s", e.what());
        }
    });
    afterRegister_.cancel = std::move(cancel);
}

void Register::startAfterUnRegister() {
    std::lock_guard lock(lifecycleMutex_);
    if (!keepRunning_.load()) return;
    // Chained like the run after a registration but without a cancel signal: an earlier cleanup
    // finishes before this one starts.
    afterUnRegisterThread_ = std::thread([this, previous = std::move(afterUnRegisterThread_)]() mutable {
        if (previous.joinable()) previous.join();
        try {
            actionAfterUnRegister();
        } catch (const std::exception& e) {
            logger().error("Action after unregister failed. %s", e.what());
        }
    });
}

bool Register::runPause(StopSignal& cancel, Clock::Duration duration) {
    // The stop raises the run's signal as well.
    return cancel.waitFor(clock(), duration) || stop_.requested();
}

void Register::actionAfterRegister(StopSignal& cancel) {
    registerURLWhiteList(cancel);
    // Giving up on the white list after its last try does not end the run; the subscriptions
    // follow unless the registration is gone or the run was cancelled.
    if (!registered_.load() || !keepRunning_.load() || cancel.requested()) return;
    const auto subscriptions = bmcSubscriptions();
    if (!subscriptions) {
        logger().debug("No subscription service, subscriptions skipped.");
        return;
    }
    subscriptions->delHistorySubscription();
    subscriptions->postSubscribeRegister(false);
    if (!subscriptions->isNeedSubscribe()) return;
    std::lock_guard lock(lifecycleMutex_);
    if (!keepRunning_.load()) return;
    // An alert thread that is still trying is left to continue, so a new registration does not
    // start a second one beside it.
    if (alertThreadDone_ && !alertThreadDone_->load()) return;
    // Shared with the thread, which can still set its own flag after the member has been reset or
    // replaced.
    auto done = std::make_shared<std::atomic<bool>>(false);
    subscribeTarnAlertThread_ = std::thread([this, done, previous = std::move(subscribeTarnAlertThread_)]() mutable {
        if (previous.joinable()) previous.join();
        try {
            subscribeTarnAlert();
        } catch (const std::exception& e) {
            logger().error("Failed to subscribe Tarn event resources. %s", e.what());
        }
        // Set after a failure too; otherwise later registrations would take the thread for running
        // and never start another.
        done->store(true);
    });
    alertThreadDone_ = std::move(done);
}

void Register::registerURLWhiteList(StopSignal& cancel) {
    logger().info(log::unSyslog, "Register URL list ...");
    // Why the last try failed, once logged at info: the tries are 10 s apart
    // and each would say the same.
    std::string reported;
    for (int tries = 1;; ++tries) {
        if (!keepRunning_.load() || cancel.requested()) return;
        if (!registered_.load()) {
            logger().info("Register URL list canceled.");
            return;
        }
        std::optional<std::string> failure;
        try {
            // A failed token fetch is a try like a failed post, so a BMC that
            // never hands out a token does not keep this loop alive.
            if (refreshToken()) {
                // Looked at again because the BMC may have ended the registration while the token
                // was being fetched.
                if (!registered_.load()) {
                    logger().info("Register URL list canceled.");
                    return;
                }
                // The copy is taken after refreshToken, so the post carries the token just stored.
                failure = whiteListFailure(regInfo().getRegInfo());
                if (!failure) {
                    logger().info("Register URL list successfully.");
                    return;
                }
            } else {
                failure = "no BMC token";
            }
        } catch (const std::exception& e) {
            logger().error("Register URL list exception. %s", e.what());
            failure = "exception";
        }
        // The success and cancel paths have returned, so failure holds a text here. A different
        // reason is logged again, a repeated one is not.
        if (*failure != reported) {
            logger().info("Register URL list not taken (try %d of %d): %s.", tries, WHITE_LIST_TRIES, *failure);
            reported = *failure;
        }
        // Tested before the pause, so the last failure is reported at once.
        if (tries >= WHITE_LIST_TRIES) {
            logger().error("Register URL list failed.");
            return;
        }
        if (runPause(cancel, WHITE_LIST_RETRY_INTERVAL)) return;
    }
}

std::pair<std::string, std::string> Register::getWhiteURLList() {
    std::lock_guard lock(whiteListMutex_);
    // Once built, the pair is returned without looking at the file or the SMS id again.
    if (whiteURLInfo_) return *whiteURLInfo_;
    std::string destURL{DEFAULT_DEST_URL};
    std::vector<std::string> patterns = defaultWhiteList();
    try {
        const auto file = JsonFile::load(installPath(std::string(WHITE_URL_LIST_FILE)));
        if (file && file->is_object()) {
            const auto dest = file->find("destURL");
            const auto list = file->find("whiteList");
            // Both keys must be usable or neither is taken, so a file's URL is not combined with
            // the default patterns or the other way round.
            if (dest != file->end() && dest->is_string() && list != file->end() &&
                CommonMethods::isListOfStrings(*list)) {
                destURL = dest->get<std::string>();
                patterns = list->get<std::vector<std::string>>();
            }
        }
    } catch (const std::exception& e) {
        logger().warning("Failed to read %s, the default white list is used. %s", WHITE_URL_LIST_FILE, e.what());
    }
    const std::string smsId = regInfo().getBmcSmsID();
    replaceAll(destURL, SMS_ID_PLACEHOLDER, smsId);
    std::string text = "[";
    for (size_t i = 0; i < patterns.size(); ++i) {
        std::string pattern = patterns[i];
        // The list is sent as text in quotes, so backslashes are doubled: /\. goes out as /\\. in
        // the body.
        replaceAll(pattern, "\\", "\\\\");
        if (i > 0) text += ", ";
        text += "'" + pattern + "'";
    }
    text += "]";
    // Done after the doubling, so the SMS id goes in exactly as the BMC gave it.
    replaceAll(text, SMS_ID_PLACEHOLDER, smsId);
    whiteURLInfo_ = std::make_pair(std::move(destURL), std::move(text));
    return *whiteURLInfo_;
}

bool Register::postURLWhiteListReq(const Value& regInfoCopy) { return !whiteListFailure(regInfoCopy); }

// An empty result means success. Missing fields in the copy become empty texts, and having no
// client is reported like a BMC that did not respond.
std::optional<std::string> Register::whiteListFailure(const Value& regInfoCopy) {
    const auto [destURL, body] = getWhiteURLList();
    const auto client = bmcRestClient();
    std::optional<BmcRestResponse> response;
    if (client) {
        response = client->request("POST", regInfoCopy.value("TarnIpStr", ""), regInfoCopy.value("TarnPortStr", ""),
                                   destURL, body, regInfoCopy.value("TarnToken", ""), WHITE_LIST_TIMEOUT);
    }
    if (!response) {
        logger().debug("Tarn did not respond.");
        return "Tarn did not respond";
    }
    // Status 201 alone is success; another one, 200 included, becomes the reason and leads to a
    // further try.
    if (response->statusCode == 201) return std::nullopt;
    return kelo::format("Tarn answered status %d", static_cast<int64_t>(response->statusCode));
}

void Register::actionAfterUnRegister() {
    const auto subscriptions = bmcSubscriptions();
    if (subscriptions) subscriptions->setDoneGetBMCAlert(false);
    // Address, port and software id are emptied; the token and the SMS id stay in RegInfo.
    regInfo().setBmcReginfo("", "", 0);
    if (auto state = agentSharedState()) state->setEventReportConf(nullptr);
}

void Register::subscribeTarnAlert() {
    const auto subscriptions = bmcSubscriptions();
    if (!subscriptions) return;
    subscriptions->handleHealthEvent();
    subscriptions->setCheckReportAlertTime(clock().now() + subscriptions->checkDuration());
    subscriptions->setDoneGetBMCAlert(true);
    for (int tries = 1; tries <= ALERT_SUBSCRIBE_TRIES; ++tries) {
        if (!keepRunning_.load()) return;
        if (subscriptions->postSubscribeRegister(true)) {
            logger().info("Subscribe to Tarn event resources successfully.");
            return;
        }
        // There is no pause after the last try, so its failure is logged right away; a stop during
        // a pause leaves without the error.
        if (tries < ALERT_SUBSCRIBE_TRIES && pauseFor(ALERT_SUBSCRIBE_RETRY_INTERVAL)) return;
    }
    logger().error("Failed to subscribe Tarn event resources.");
}

// ================================================================ USB partition

void Register::sendUnloadCmd() {
    const ipmi::VendorId id = vendorId();
    const IpmiFrame unload = sendIpmiCmd(usbUnloadCommand(id));
    const bool unloaded = unload.size() >= 10 && unload[5] == 0 && unload[6] == id[0] && unload[7] == id[1] &&
                          unload[8] == id[2] && unload[9] == 0;
    // A refused unload does not end the work: the state query below decides whether the partition
    // is gone.
    if (!unloaded) logger().error("BMC response of unload command is failed: %r.", unload);
    if (pauseFor(UNLOAD_QUERY_DELAY)) return;
    const IpmiFrame state = sendIpmiCmd(usbStateQueryCommand(id));
    // Beyond the result code and the id, bytes 9 and 10 must both be zero; the length test in
    // front guards these reads.
    const bool gone = state.size() >= 11 && state[5] == 0 && state[6] == id[0] && state[7] == id[1] &&
                      state[8] == id[2] && state[9] == 0 && state[10] == 0;
    if (!gone) {
        logger().error("BMC response of query command is failed: %r.", state);
    } else {
        logger().info("Unload Kelo partition successfully.");
    }
}

}  // namespace kelo
