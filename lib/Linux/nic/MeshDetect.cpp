/*
 * Starts mesh link detection on the configured ports and reports link changes from a periodic
 * poll. startRequest checks the configuration and starts each port through its VLAN interface and
 * the library; ports that started are entered in the running tables held by MeshDetectCfg.
 * getDynamicInfo reads those tables, and as long as the init flag is down it also repeats the
 * start, which skips ports already running. The init flag is set only when the number of running
 * ports equals the number configured.
 */
#include "lib/Linux/nic/MeshDetect.h"

#include "lib/Linux/nic/MeshDetectCfg.h"
#include "lib/Linux/nic/MeshDetectCLib.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"

#include <algorithm>
#include <mutex>

namespace kelo::Linux {
namespace {

using Cfg = Linux::MeshDetectCfg;

log::Logger& logger() { return log::commonLogger(); }

// The time of the poll's last start attempt, at first the time the class
// was registered.
struct RetryState {
    std::mutex lock;
    Clock::SteadyTime lastStart = BaseLibClass::clock().monotonic();
};

// Built on first use, which fixes the start of the retry interval; registerMeshDetectCollectors
// makes that first call.
RetryState& retry() {
    static RetryState s;
    return s;
}

// A CPU index as the library takes it; none for anything but a whole number
// that fits.
std::optional<uint32_t> cpuIndexOf(const Value& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Unsigned values are compared as such, since one above the int64 range would turn negative in
    // the signed read below. 4294967295 passes, 4294967296 and -1 give none.
    if (value.is_number_unsigned())
        return value.get<uint64_t>() > UINT32_MAX ? std::nullopt : std::optional<uint32_t>(value.get<uint32_t>());
    const int64_t n = value.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(n);
}

}  // namespace

int MeshDetect::heartStatus() const { return Register::shared().heartStatus(); }

Value MeshDetect::startRequest(const CallArgs&) {
    const std::optional<Value> config = Cfg::getCfg();
    if (!config) {
        if (Cfg::isFirstStart()) logger().error("MeshDetect configuration is empty.");
        return ResultPair{400, "MeshDetect configuration is empty."}.toValue();
    }
    return startMeshDetect(*config).toValue();
}

// Safe to repeat: a port that already runs is passed over, so a retry works only on those still
// missing. Errors of the configuration check and of CPU indexes are logged on the first start
// only, while the reply is the same each time.
ResultPair MeshDetect::startMeshDetect(const Value& config) {
    const bool first = Cfg::isFirstStart();
    Cfg settings;
    const Cfg::Checked checked = Cfg::checkCfgSimple(config, settings.getBoardName());
    if (!checked.ok) {
        if (first) {
            if (checked.message == "Board is not support.")
                logger().info("%s", checked.message);
            else
                logger().error("%s", checked.message);
        }
        return {400, "MeshDetect configuration check failed."};
    }
    // The checked settings are stored before any port starts, because doRegister reads the
    // periods, slot and blade number back from MeshDetectCfg.
    if (const auto why = Cfg::setSettings(checked.config))
        return {400, format("Failed to init meshdetect parameter, reason is %s.", *why)};
    if (!Cfg::initPara(first)) return {400, "OK, MeshDetect is not enabled or board not support."};

    const Value& entry = checked.config[std::string(Cfg::INTERFACE_LIST)];
    std::vector<std::string> ids;
    for (const auto& [id, cpu] : entry.items()) ids.push_back(id);
    if (ids.empty()) return {400, format("Invalid EthernetInterfaceList %s.", toPrintedText(entry))};
    std::sort(ids.begin(), ids.end());

    for (const std::string& id : ids) {
        // None for a port without an interface name, a valid index or a link; it is left out now
        // and tried again by a later start.
        const auto port = Cfg::nicProcess(id);
        const auto running = Cfg::getRunningNicNameList();
        if (port && std::find(running.begin(), running.end(), port->name) != running.end()) continue;
        if (port) {
            const auto cpu = cpuIndexOf(entry[id]);
            if (!cpu) {
                if (first) logger().error("Invalid CPU index of %s: %s.", id, toPrintedText(entry[id]));
            } else if (startByBDF(port->name, port->ifindex, *cpu).ok()) {
                // Entered only after the library accepted the port, because the poll reads
                // statistics for whatever this table holds.
                Cfg::setRunningBdfIdxDict(id, port->ifindex);
                Cfg::setRunningNicNameList(port->name);
                setLinkStatus(port->ifindex, {});
            }
        }
        pause(PORT_PAUSE);
    }
    // With two ports configured and one link down, one runs: the reply is still 200, but the init
    // flag stays down and the poll keeps retrying.
    if (ids.size() != Cfg::getRunningNicNameList().size()) return {200, "MeshDetect not running all nic."};
    Cfg::setInit();
    return {200, "MeshDetect is running."};
}

// A failure at either step leaves the port out of the running tables, so the next attempt repeats
// both; addVlan accepts a VLAN interface that already exists.
ResultPair MeshDetect::startByBDF(const std::string& name, uint32_t ifindex, uint32_t cpuIndex) {
    const ResultPair vlan = Cfg::addVlan(name);
    if (!vlan.ok()) return vlan;
    const ResultPair registered = doRegister(ifindex, cpuIndex);
    if (!registered.ok()) {
        logger().error("MeshDetect on %s: %s", name, registered.message());
        return {400, "doRegister failed."};
    }
    logger().info("Start MeshDetect on %s (interface index %s).", name, ifindex);
    return {200, "start meshdetect success"};
}

ResultPair MeshDetect::doRegister(uint32_t ifindex, uint32_t cpuIndex) {
    if (MeshDetectCLib::registerByLib(ifindex, cpuIndex, Cfg::getSlot(), Cfg::getBladeNum()) != 0)
        return {400, "register failed."};
    if (MeshDetectCLib::setConfigByLib(ifindex, Cfg::getSettings().periods()) != 0) return {400, "set config failed."};
    if (MeshDetectCLib::setEnableByLib(ifindex) != 0) return {400, "set enable failed!"};
    return {200, "Register MeshDetect success"};
}

Value MeshDetect::getDynamicInfo(const CallArgs&) {
    // Copied before the retry, so ports which that retry starts are first read in the next poll.
    const auto running = Cfg::getRunningBdfIdxDict();
    if (!Cfg::isInit()) {
        bool due = false;
        {
            // The lock covers only the time check, not the slow start. The new time is stored
            // first, so a poll running alongside finds the retry no longer due.
            std::lock_guard lock(retry().lock);
            const Clock::SteadyTime now = clock().monotonic();
            if (now - retry().lastStart > RETRY_INTERVAL) {
                retry().lastStart = now;
                due = true;
            }
        }
        // The flag is down for the retry itself: its failures stay quiet.
        if (due) {
            Cfg::clearFirstStart();
            startRequest({});
        }
        // Ports already running are still polled while others wait for their start.
        if (running.empty()) return Value();
    }
    beginPoll();
    const MeshDetectSettings settings = Cfg::getSettings();
    const uint32_t slot = Cfg::getSlot();
    bool reportDue = false;
    for (const auto& [id, index] : running) {
        const auto name = Cfg::getNicNameByBDF(id);
        if (!name) continue;
        // An unreadable link state compares unequal to LINK_UP and so counts as down.
        const bool up = Cfg::getNicLinkStatusByName(*name) == Cfg::LINK_UP;
        // Only a port that debounce lets through has its statistics read; the others cost no
        // library call and no pause.
        if (!debounce(*name, index, up, settings.IgnoreDetectPeriod)) continue;
        const auto record = MeshDetectCLib::getStatisticInfoByLib(index);
        if (!record) continue;
        recordPortStatistics(index, *record, slot);
        reportDue = true;
        pause(PORT_PAUSE);
    }
    // One report covers all ports recorded in this poll.
    if (reportDue) reportStatus(heartStatus(), slot, Cfg::getBladeNum());
    return Value();
}

Value MeshDetect::stopRequest(const CallArgs&) {
    logger().info("MeshDetect stop......");
    // Nothing has started yet, so the library is not called.
    if (!Cfg::isInit() && Cfg::getRunningNicNameList().empty()) return Value();
    MeshDetectCLib::stopWorkByLib();
    return Value();
}

void registerMeshDetectCollectors() {
    CollectorFactory::add<MeshDetectCfg>(std::string(MeshDetectCfg::CLASS_PATH),
                                         {{"startRequest", &MeshDetectCfg::startRequest},
                                          {"stopRequest", &MeshDetectCfg::stopRequest}});
    CollectorFactory::add<MeshDetect>(std::string(MeshDetect::CLASS_PATH),
                                      {{"getAllInfo", &MeshDetect::getAllInfo},
                                       {"getDynamicInfo", &MeshDetect::getDynamicInfo},
                                       {"startRequest", &MeshDetect::startRequest},
                                       {"stopRequest", &MeshDetect::stopRequest}});
    // Creates the retry state now, so the first retry comes more than RETRY_INTERVAL after
    // registration, not after the first poll.
    retry();
}

}  // namespace kelo::Linux
