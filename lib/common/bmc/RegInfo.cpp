/*
 * Holds what the registration learned about the BMC and decides at service start whether HTTPS has
 * to be switched off. Setters and readers exchange copies under mutex_, and calls into the
 * dispatcher's shared state are made without that lock. Marking the event link offline starts a
 * timer thread that clears the flag later; a generation number and a join outside the lock keep an
 * overtaken timer from ending a newer period or blocking its replacement. The service start runs
 * the network mode first and probes the BMC only if that returned 200 and the flag file exists.
 */
#include "lib/common/bmc/RegInfo.h"

#include "lib/common/bmc/IpmiMgmt.h"
#include "lib/common/bmc/ProductInfo.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/log/Log.h"

#include <charconv>
#include <filesystem>
#include <system_error>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

constexpr std::string_view HTTPS_SECTION = "Kelo_System";
constexpr std::string_view HTTPS_KEY = "Kelo_support_https";

// Empty parts are kept: "/Sms/1" gives "", "Sms" and "1", and an empty text gives one empty part.
// smsInfoPair counts on this to tell its forms apart.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// 0 or 1 from the dispatcher's item: a number or a text of digits.
std::optional<int> offlineState(const Value& value) {
    if (value.is_number_integer()) return static_cast<int>(value.get<int64_t>());
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        int parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text has to be a number, so "1x" and an empty text give no state, and
        // getOfflineInfo then leaves the flag alone.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return parsed;
    }
    return std::nullopt;
}

}  // namespace

// A call made once after a delay on a thread of its own, unless cancelled
// first; the destructor cancels and joins.
class RegInfo::DelayedCall {
public:
    DelayedCall(Clock& clock, Clock::Duration delay, std::function<void()> call)
        : thread_([this, &clock, delay, call = std::move(call)] {
              // A true result means the wait was cancelled, so the call is skipped. Once the wait
              // has run out, a cancel no longer prevents the call.
              if (stop_.waitFor(clock, delay)) return;
              try {
                  // An exception that left the thread function would end the process, so it is
                  // caught and logged here.
                  call();
              } catch (const std::exception& e) {
                  logger().error("Failed to set offline status, message: %s", e.what());
              }
          }) {}
    // This blocks until a call already under way returns. It must not run while holding a lock
    // that the call takes, which for the offline timer is mutex_.
    ~DelayedCall() {
        stop_.request();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Declared before thread_ so that it is constructed before the thread starts waiting on it.
    StopSignal stop_;
    std::thread thread_;
};

RegInfo::RegInfo() : RegInfo(Context{}) {}

// Unset members get their defaults here, except initNetworkMode and registration: those may stay
// empty and are tested where they are used.
RegInfo::RegInfo(Context context) : context_(std::move(context)) {
    clock_ = context_.clock ? context_.clock : &Clock::real();
    flagFilePath_ = context_.flagFilePath.empty() ? installPath(std::string(FLAG_FILE)) : context_.flagFilePath;
    if (!context_.isBmcV3) context_.isBmcV3 = [] { return IpmiMgmt::shared().isBMCV3(); };
    if (!context_.vendorId) context_.vendorId = [] { return ProductInfo::shared().currentVendorId(); };
}

// The timer's callback holds this, so its thread is joined before the members go away.
RegInfo::~RegInfo() { cancelOfflineTimer(); }

RegInfo& RegInfo::shared() {
    static RegInfo instance([] {
        Context context;
        // Register::shared() is called when the callback runs, not while this static is being
        // built. A Register without its own regInfo calls RegInfo::shared() in its constructor,
        // and a call from here would re-enter this initialisation.
        context.initNetworkMode = [] { return Register::shared().initNetworkMode(); };
        context.registration = [] {
            const Register& registration = Register::shared();
            return std::make_pair(registration.heartStatus(), registration.registered());
        };
        return context;
    }());
    return instance;
}

void RegInfo::setBmcReginfo(std::string ip, std::string port, int swId) {
    std::lock_guard lock(mutex_);
    TarnIpStr_ = std::move(ip);
    TarnPortStr_ = std::move(port);
    TarnSwID_ = swId;
}

int RegInfo::getBmcSwID() const {
    std::lock_guard lock(mutex_);
    return TarnSwID_;
}

int RegInfo::getRestfulState() const {
    std::lock_guard lock(mutex_);
    return restfulOffLine_;
}

void RegInfo::setBmcToken(std::string token) {
    std::lock_guard lock(mutex_);
    TarnToken_ = std::move(token);
}

void RegInfo::setBmcSmsID(std::string smsId) {
    // Worked out before smsId is moved into the member below.
    Value pair = smsInfoPair(smsId);
    {
        std::lock_guard lock(mutex_);
        TarnSmsID_ = std::move(smsId);
    }
    if (auto state = agentSharedState()) state->setTARNSmsInfo(pair);
}

std::string RegInfo::getBmcSmsID() const {
    std::lock_guard lock(mutex_);
    return TarnSmsID_;
}

Value RegInfo::smsInfoPair(const std::string& smsId) {
    const auto parts = splitAt(smsId, '/');
    // With three parts the first is dropped whatever it holds. One part, or four and more, falls
    // through to the default pair.
    if (parts.size() == 3) return Value::array({parts[1], parts[2]});
    if (parts.size() == 2) return Value::array({parts[0], parts[1]});
    return Value::array({"Sms", "1"});
}

// One lock covers the whole copy, so the address and port come from the same setBmcReginfo call.
Value RegInfo::getRegInfo() const {
    std::lock_guard lock(mutex_);
    Value info = Value::object();
    info["TarnIpStr"] = TarnIpStr_;
    info["TarnPortStr"] = TarnPortStr_;
    info["TarnToken"] = TarnToken_;
    info["TarnSmsID"] = TarnSmsID_;
    info["restfulOffLine"] = restfulOffLine_;
    return info;
}

void RegInfo::setTARNRegInfo(bool registered, bool offline) {
    if (auto state = agentSharedState()) state->setTARNRegInfo(Value{{"registered", registered}, {"offline", offline}});
}

void RegInfo::setRestartRedfishInfo(bool restart) {
    if (auto state = agentSharedState()) state->setRestartRedfishInfo(restart);
    logger().info("Set Redfish restart flag: %s", restart);
}

void RegInfo::getOfflineInfo(const Value& offLineState) {
    const auto state = offlineState(offLineState);
    if (!state) {
        logger().debug("Failed to set offline status, message: %s", kelo::format("invalid state %r", offLineState));
        return;
    }
    std::unique_ptr<DelayedCall> replaced;
    {
        std::lock_guard lock(mutex_);
        restfulOffLine_ = *state;
        // A 0 leaves a pending timer running; when it fires it writes 0 once more, unless a newer
        // period has replaced it.
        if (*state == 1) {
            // A new offline period restarts the clear: an older timer would
            // end this period early.
            replaced = std::move(timer_);
            const uint64_t generation = ++timerGeneration_;
            timer_ = std::make_unique<DelayedCall>(clock(), OFFLINE_CLEAR_DELAY,
                                                   [this, generation] { clearOffline(generation); });
        }
    }
    // Joined outside the lock: the old timer's thread may be waiting for it.
    replaced.reset();
    if (*state == 1) logger().info("Kelo is in offline status, clear state after 5 minutes.");
}

void RegInfo::clearOffline(uint64_t generation) {
    std::lock_guard lock(mutex_);
    // Example: the first period's timer carries generation 1 and has finished its wait when a
    // second period raises the counter to 2. Its clear gets the lock, finds 1 against 2 and leaves
    // the flag set.
    if (generation == timerGeneration_) restfulOffLine_ = 0;
}

void RegInfo::cancelOfflineTimer() {
    std::unique_ptr<DelayedCall> cancelled;
    {
        std::lock_guard lock(mutex_);
        cancelled = std::move(timer_);
        // Raising the generation also disarms a clear that is past its wait and blocked on the
        // lock. The offline flag keeps its present value.
        ++timerGeneration_;
    }
    cancelled.reset();
}

Value RegInfo::getAllInfo() const {
    // Called before the lock is taken, so code of the registration does not run under mutex_.
    // Without a callback the pair is 0 and false.
    const auto [heartStatus, registered] = context_.registration ? context_.registration() : std::make_pair(0, false);
    std::lock_guard lock(mutex_);
    Value object = Value::object();
    object["heartStatus"] = heartStatus;
    object["registered"] = registered;
    object["TarnIP"] = TarnIpStr_;
    object["TarnPort"] = TarnPortStr_;
    object["TarnID"] = TarnSwID_;
    object["TarnSmsID"] = TarnSmsID_;
    object["flagFilePath"] = flagFilePath_;
    return object;
}

IpmiFrame RegInfo::v2HttpsProbe(const ipmi::VendorId& vendorId) {
    // The second byte equals the count of bytes after it: 0x14 is 20, and the frame has 22.
    IpmiFrame frame{0x01, 0x14, 0xC0, 0x00, 0x93, vendorId[0], vendorId[1], vendorId[2]};
    for (uint8_t b : {0x36, 0x88, 0x00, 0x01, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x79, 0x01, 0x00, 0x01, 0x00})
        frame.push_back(b);
    return frame;
}

IpmiFrame RegInfo::v3HttpsProbe() {
    return {0x01, 0x11, 0x18, 0x00, 0x59, 0x80, 0xCD, 0x01, 0x01, 0xFF,
            0x00, 0x00, 0xFF, 0xFF, 0x79, 0x01, 0x00, 0x01, 0x00};
}

std::optional<bool> RegInfo::isBMCV2HTTPSSupported() {
    // Read once, so the answer is compared with the same bytes that went into the probe even if
    // the current id changes meanwhile.
    const ipmi::VendorId id = context_.vendorId();
    const IpmiFrame answer = sendIpmiCmd(v2HttpsProbe(id));
    if (answer.empty()) {
        logger().warning("BMC did not answer the HTTPS query.");
        return std::nullopt;
    }
    // The length test comes first because it guards the indexed reads. Byte 5 must be zero, bytes
    // 6 to 8 must repeat the id, and byte 9 must be zero too; anything else but silence counts as
    // no HTTPS.
    if (answer.size() >= 15 && answer[5] == 0 && answer[6] == id[0] && answer[7] == id[1] && answer[8] == id[2] &&
        answer[9] == 0) {
        logger().info("BMC can support HTTPS.");
        return true;
    }
    logger().info("BMC response is invalid or failed:[%r].", answer);
    return false;
}

std::optional<bool> RegInfo::isBMCV3HTTPSSupported() {
    const IpmiFrame answer = sendIpmiCmd(v3HttpsProbe());
    if (answer.empty()) {
        logger().warning("BMC did not answer the HTTPS query.");
        return std::nullopt;
    }
    // The probe carries no vendor id, so there is none to compare and a zero in byte 5 is enough.
    if (answer.size() >= 6 && answer[5] == 0) {
        logger().info("BMC supports HTTPS Protocol.");
        return true;
    }
    logger().info("BMC supports HTTP protocol. respond:[%r]", answer);
    return false;
}

std::optional<bool> RegInfo::isSupportHTTPS() {
    return context_.isBmcV3() ? isBMCV3HTTPSSupported() : isBMCV2HTTPSSupported();
}

ResultPair RegInfo::selectHTTPType(const std::string& flagFilePath) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with no target counts as present here and in
    // the check after the removal.
    if (!std::filesystem::exists(std::filesystem::symlink_status(flagFilePath, ec))) {
        logger().info("Kelo can't select HTTPS protocol automatically.");
        return {200, "OK"};
    }
    const auto supported = isSupportHTTPS();
    // Silence decides nothing: the flag file stays so the next start asks
    // again, rather than turning HTTPS off for a lost answer.
    if (!supported) return {200, "OK"};
    // A supported answer leaves the setting as it is; the flag file is still removed below.
    if (!*supported) {
        try {
            CommonMethods::setIniFieldValue(HTTPS_SECTION, HTTPS_KEY, "false");
            logger().info("Set Kelo_support_https to false successfully.");
        } catch (const std::exception& e) {
            logger().error("Failed to set Kelo_support_https to false . %s", e.what());
            // Returning before the removal keeps the flag file, so the next start tries the write
            // again.
            return {400, "Failed to set Kelo_support_https to false ."};
        }
    }
    // The error code is not examined: the check that follows decides what is logged, and a file
    // that stays does not fail the start.
    std::filesystem::remove(flagFilePath, ec);
    if (!std::filesystem::exists(std::filesystem::symlink_status(flagFilePath, ec))) {
        logger().info("Remove %s successfully.", flagFilePath);
    } else {
        logger().error("Failed to delete %s.", flagFilePath);
    }
    return {200, "OK"};
}

ResultPair RegInfo::startRequest(const Value& requestData) {
    logger().debug("Starting request requestData: %s.", requestData);
    ResultPair network = context_.initNetworkMode ? context_.initNetworkMode() : ResultPair{200, "OK"};
    // A failed network mode ends the start here, so the BMC is not probed and the flag file
    // remains for a later start.
    if (network.code != 200) {
        network.data = "Failed to setup network, " + toDisplayText(network.data);
        logger().error("%r", network.toValue());
        return network;
    }
    return selectHTTPType(flagFilePath_);
}

}  // namespace kelo
