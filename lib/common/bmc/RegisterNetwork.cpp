// The network mode of the registration: which link the BMC and the agent's
// Redfish server talk over, the BMC told which one to use, the relay manager
// asked to switch the link drivers and to forward the BMC's Redfish port.
#include "lib/common/bmc/Register.h"

#include "lib/common/bmc/RegInfo.h"
#include "lib/common/foundation/values/CommonUtil.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/log/Log.h"

#include <charconv>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Bounds the external tools run here, modinfo and sync, so that one that hangs cannot hold up the
// caller for good.
constexpr double TOOL_TIMEOUT_SECONDS = 60;

Value optionalValue(const std::optional<bool>& value) { return value ? Value(*value) : Value(); }
Value optionalValue(const std::optional<std::string>& value) { return value ? Value(*value) : Value(); }

// Tells whether anything was replaced, so that the caller can skip writing an unchanged file. The
// search goes on behind the inserted text, and `from` must not be empty, as an empty text is found
// everywhere and the loop would not end.
bool replaceAll(std::string& text, std::string_view from, std::string_view to) {
    bool changed = false;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
        changed = true;
    }
    return changed;
}

}  // namespace

// Hands out a copy taken under the lock, which stays valid while another thread sets a new type.
std::optional<std::string> Register::NetworkType() const {
    std::lock_guard lock(networkTypeMutex_);
    return NetworkType_;
}

void Register::setNetworkType(std::optional<std::string> type) {
    std::lock_guard lock(networkTypeMutex_);
    NetworkType_ = std::move(type);
}

void Register::setNetworkSetup(NetworkSetup networkSetup) {
    std::lock_guard lock(networkSetupMutex_);
    context_.networkSetup = std::move(networkSetup);
}

void Register::setRelayLookup(RelayLookup relayLookup) {
    std::lock_guard lock(networkSetupMutex_);
    context_.relayLookup = std::move(relayLookup);
}

// Maps the BMC's port anew once one of its relay processes has ended; in VETH mode, or while the
// mode is unknown, it does nothing. The lock is held only to look and to record the outcome:
// setupService takes the same mutex in between.
void Register::checkMappedRelays() {
    if (isVethMode().value_or(true)) return;
    std::optional<MappedRelay> ended;
    NetworkSetup networkSetup;
    bool first = false;
    {
        std::lock_guard lock(networkSetupMutex_);
        ended = endedRelay(bmcPortRelays_);
        if (!ended || (nextRelayTry_ && clock().monotonic() < *nextRelayTry_)) return;
        // One outage is logged once: the flag stays set through failed retries and is cleared when
        // the port is mapped again.
        first = !relayEndLogged_;
        relayEndLogged_ = true;
        networkSetup = context_.networkSetup;
    }
    const int port = BMCHttpPort_.load();
    // Read before setupService overwrites it, so that a changed local port can be noticed at the
    // end.
    const int before = BMCHttpPortMapped_.load();
    if (first) {
        logger().warning(log::unLimitedLog,
                         "The %s (process %d) of local port %d, the BMC's port %d, ended; the port is mapped again.",
                         ended->program, ended->pid, before, port);
    }
    // The port's relay forwards to the port of the cdevrelay that ended,
    // which a new one need not get: both are made anew, the new cdevrelay on
    // the device of the mode that the switch names again.
    const bool deviceRelay = ended->program == MappedRelay::CDEV_RELAY;
    // This stop passes a null driver switch; the driver choice goes with the start in
    // setupService, whose checkDriver is deviceRelay.
    if (deviceRelay && networkSetup) networkSetup(true, true, port, Value());
    // No mode given keeps the current one, no mode check means no IPMI traffic, and the explicit
    // false forces a start. The result is not read, as the relay list below decides whether it
    // worked.
    setupService(std::nullopt, false, true, false, deviceRelay);
    bool mapped = false;
    {
        // A start that failed left the relays as they were.
        std::lock_guard lock(networkSetupMutex_);
        mapped = !endedRelay(bmcPortRelays_);
        relayEndLogged_ = !mapped;
        nextRelayTry_.reset();
        // Counted from the end of the attempt, so a slow one is still followed by a full pause.
        if (!mapped) nextRelayTry_ = clock().monotonic() + RELAY_RETRY_INTERVAL;
    }
    if (!mapped) {
        if (first) {
            logger().error(log::unLimitedLog, "Failed to map the BMC's port %d again; it is tried again every %d s.",
                           port, static_cast<int64_t>(RELAY_RETRY_INTERVAL.count()));
        }
        return;
    }
    const int after = BMCHttpPortMapped_.load();
    logger().info(log::unLimitedLog, "The BMC's port %d is mapped to local port %d again.", port, after);
    // The registration info names the local port, so it is rewritten only if the new relay got
    // another one.
    if (after != before && registered_.load())
        regInfo().setBmcReginfo("127.0.0.1", std::to_string(after), regInfo().getBmcSwID());
}

// A failed read gives the same nullopt as a missing value, which initNetworkMode answers with
// VETH.
std::optional<std::string> Register::configuredNetworkType() const {
    try {
        return CommonMethods::getConfigValue("Kelo_System", "Kelo_network_type");
    } catch (const std::exception& e) {
        logger().error("Failed to read Kelo_network_type: %s", e.what());
        return std::nullopt;
    }
}

// The answer has three states, and callers pick their own default for unknown: checkMappedRelays
// takes it as VETH and stays idle, setupService and handleIfcfgVethFile as not VETH.
std::optional<bool> Register::isVethMode() const {
    const auto type = NetworkType();
    if (!type) {
        logger().debug("Current network type is unknown.");
        return std::nullopt;
    }
    return *type == NetworkTypeVeth;
}

// Returns true only if the stored type changed. False as argument stores the configured type, not
// CDEV: with auto configured, the stored type becomes auto, which isVethMode reads as not VETH.
// The configuration is read before the lock is taken.
bool Register::setVethMode(bool isVeth) {
    std::optional<std::string> wanted = isVeth ? std::optional<std::string>(NetworkTypeVeth) : configuredNetworkType();
    {
        std::lock_guard lock(networkTypeMutex_);
        if (wanted == NetworkType_) return false;
        NetworkType_ = wanted;
    }
    logger().info("Current network type: %s", optionalValue(wanted));
    return true;
}

// Settles the mode at the start. A missing setting or a missing link driver ends in VETH with 200;
// an unknown type or a failed setup gives 400.
ResultPair Register::initNetworkMode() {
    const auto configured = configuredNetworkType();
    // Stored before setupService runs, because a stored USB type is what makes it skip the mode
    // exchange with Tarn.
    if (configured == std::optional<std::string>(NetworkTypeUSB)) setNetworkType(std::string(NetworkTypeUSB));
    if (!configured) {
        setVethMode(true);
        return {200, "OK"};
    }
    const ResultPair modinfo =
        CommandManage::execCommand({"modinfo", std::string(CDEV_DRIVER)}, std::nullopt, false, {},
                                   CommandOptions{TOOL_TIMEOUT_SECONDS, std::nullopt, false, {}});
    if (modinfo.code != 0) {
        // Without the character-device link driver only veth can work.
        setVethMode(true);
        return {200, "OK"};
    }
    const std::string& type = *configured;
    if (type != NetworkTypeVeth && type != NetworkTypeCdev && type != NetworkTypeUSB && type != NetworkTypeAuto) {
        return {400, kelo::format("Unrecognized network type: %s.", type)};
    }
    autoSelectMode_.store(type == NetworkTypeAuto);
    // For auto this asks for CDEV with falling back allowed: the first argument is false, the
    // third true, and setNetworkMode may then answer with a switch to VETH.
    const auto [ok, message] = setupService(type == NetworkTypeVeth, true, autoSelectMode_.load(), std::nullopt, true);
    if (!ok) return {400, message};
    return {200, "OK"};
}

// Brings Tarn to the wanted mode by an IPMI query and, if needed, a set command. In the result,
// `switched` is true only when CDEV was wanted and VETH has to be used instead. A timeout counts
// as ok, so setupService goes on with the mode it asked for.
Register::ModeResult Register::setNetworkMode(bool isVethMode, bool autoSelectMode) {
    const ipmi::VendorId id = vendorId();
    const IpmiFrame query = sendIpmiCmd(modeQueryCommand(id));
    if (query.empty()) {
        logger().warning("Timed out waiting for Tarn to respond, use old network type.");
        return {true, false, ""};
    }
    static constexpr std::string_view NOT_SUPPORTED = "CDEV mode is not supported by Tarn";
    // The length is tested before the byte is read. A six-byte answer with a zero in byte 5 passes
    // here but fails the next length test, as the mode is in byte 9.
    if (query.size() < 6 || query[5] != 0) {
        if (isVethMode) return {true, false, ""};
        if (autoSelectMode) {
            logger().info("%s: Kelo will change to VETH mode.", NOT_SUPPORTED);
            return {true, true, ""};
        }
        logger().error("%s: response is %s", NOT_SUPPORTED, query);
        return {false, false, std::string(NOT_SUPPORTED)};
    }
    if (query.size() < 10) {
        static constexpr std::string_view QUERY_FAILED = "Failed to query Tarn network type";
        logger().error("%s: received invalid response", QUERY_FAILED);
        return {false, false, std::string(QUERY_FAILED)};
    }
    // The same coding serves both ways: compared with byte 9 of the query's answer and sent in the
    // set command.
    const uint8_t wanted = isVethMode ? 0 : 1;
    const char* name = isVethMode ? "VETH" : "CDEV";
    if (query[9] == wanted) {
        logger().info(isVethMode ? "Tarn is already in VETH mode" : "Tarn is already in CDEV mode");
        return {true, false, ""};
    }
    logger().info("Begin to set Tarn mode to %s.", name);
    const IpmiFrame set = sendIpmiCmd(modeSetCommand(id, wanted));
    if (set.empty()) {
        logger().warning("Timed out waiting for Tarn to switch network type");
        return {true, false, ""};
    }
    if (set.size() < 9 || set[8] != 0) {
        const std::string failed = kelo::format("Failed to set Tarn network type to %s", name);
        logger().error("%s: error code %s.", failed, set);
        return {false, false, failed};
    }
    logger().info("Set Tarn network mode to %s successfully", name);
    return {true, false, ""};
}

// Settles the mode, then has the network setup start or stop the forwarding of the BMC's port. It
// fails if Tarn refuses the mode, or if no setup is installed or it returns no text.
std::pair<bool, std::string> Register::setupService(std::optional<bool> isVethMode, bool checkMode,
                                                    bool autoSelectMode, std::optional<bool> isStop,
                                                    bool checkDriver) {
    logger().info("current is VETH: %s, global type: %s, auto select: %s", optionalValue(isVethMode),
                  optionalValue(NetworkType()), autoSelectMode);
    bool wantVeth = isVethMode ? *isVethMode : this->isVethMode().value_or(false);
    if (checkMode && NetworkType() != std::optional<std::string>(NetworkTypeUSB)) {
        const ModeResult mode = setNetworkMode(wantVeth, autoSelectMode);
        if (!mode.ok) return {false, mode.message};
        if (mode.switched) wantVeth = true;
        // An unchanged type ends the work here, so a repeated call with the mode check leaves
        // running relays alone.
        if (!setVethMode(wantVeth)) return {true, "OK"};
    }
    // Unless the caller decides, VETH stops the forwarding and the other modes start it.
    const bool stop = isStop ? *isStop : wantVeth;
    const Value driverSwitch = checkDriver ? Value(!wantVeth) : Value();
    NetworkSetup networkSetup;
    {
        // Copied out so that the callback runs without the lock, which keepMappedRelays needs
        // later.
        std::lock_guard lock(networkSetupMutex_);
        networkSetup = context_.networkSetup;
    }
    const auto text = networkSetup ? networkSetup(true, stop, BMCHttpPort_.load(), driverSwitch) : std::nullopt;
    if (!text) return {false, "Network mode is not configurable"};
    logger().info("BMC port %s -> %s", BMCHttpPort_.load(), *text);
    setVethMode(wantVeth);
    bool started = false;
    // Only a text that is a whole int counts as a local port: "8443" is stored, while
    // "99999999999" overflows, leaves the old port and does not count as started.
    if (CommonUtil::allDigits(*text)) {
        int port = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
        if (ec == std::errc() && end == text->data() + text->size()) {
            BMCHttpPortMapped_.store(port);
            started = !stop;
        }
    }
    // A stop empties the relay list and a start replaces it. A failed start leaves the ended relay
    // listed, which is how checkMappedRelays sees that it must try again.
    if (stop || started) keepMappedRelays(started ? text : std::nullopt);
    return {true, "OK"};
}

void Register::keepMappedRelays(const std::optional<std::string>& localPort) {
    RelayLookup lookup;
    {
        std::lock_guard lock(networkSetupMutex_);
        lookup = context_.relayLookup;
    }
    MappedRelays relays = localPort && lookup ? lookup(BMCHttpPort_.load(), *localPort) : MappedRelays{};
    std::lock_guard lock(networkSetupMutex_);
    bmcPortRelays_ = std::move(relays);
}

// Makes the veth interface come up at boot in VETH mode and stay down otherwise, also while the
// mode is unknown. A missing file is left missing.
void Register::handleIfcfgVethFile() {
    const std::string& path = context_.ifcfgVethFile;
    try {
        if (!FileUtil::exists(path)) return;
        auto text = CommonFile::load(path);
        if (!text) {
            logger().error("Failed to load %s.", path);
            return;
        }
        const bool veth = isVethMode().value_or(false);
        const bool changed =
            veth ? replaceAll(*text, "ONBOOT=no", "ONBOOT=yes") : replaceAll(*text, "ONBOOT=yes", "ONBOOT=no");
        if (!changed) return;
        FileUtil::replaceFile(path, *text);
    } catch (const std::exception& e) {
        logger().error("Failed to update %s: %s", path, e.what());
        return;
    }
    // Flushes the replaced file to disk, so that the setting survives a sudden power loss.
    CommandManage::execCommand({"sync"}, std::nullopt, false, {},
                               CommandOptions{TOOL_TIMEOUT_SECONDS, std::nullopt, false, {}});
}

}  // namespace kelo
