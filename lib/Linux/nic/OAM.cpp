/*
 * Starts and stops link OAM on a port through the library binding, and turns the library's
 * discovery record and counters into the attributes that requests read. The port's index, enabled
 * flag and link state come from its kept Nic object, so a read makes a library call only when that
 * object says the port is enabled and up. OAM::getDynamicInfo saves the counters it reads, and
 * oam::Statistics takes that saved copy first, asking the library itself only when there is none.
 * The service start and stop hold the operation lock for their whole run.
 */
#include "lib/Linux/nic/OAM.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/OAMCLib.h"
#include "lib/Linux/nic/OAMCfg.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/nic/OAMCfg.h"

namespace kelo::Linux {
namespace {

// A checked whole number of milliseconds as the library takes it.
uint32_t milliseconds(const Value& config, std::string_view key) {
    const auto it = config.find(std::string(key));
    // A missing or non-integer setting becomes 0, and the range is clamped at both ends: -5 gives
    // 0, 5000000000 gives 4294967295.
    if (it == config.end() || !it->is_number_integer()) return 0;
    const int64_t value = it->get<int64_t>();
    return value < 0 ? 0 : value > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
}

std::shared_ptr<Collector> keptObject(std::string_view model, const std::string& id) {
    return LibAdapter::getClassObjectByItems(std::string(model), {Value(id)});
}

bool enabledAndUp(const Collector& port) {
    // Both tests compare with an exact value, so an attribute that is null or of another type
    // counts as off or down.
    return port.attribute("IsOAMEnabled") == Value(true) &&
           port.attribute("LinkStatus") == Value(std::string(kelo::Nic::nicLinkUp));
}

Value done() { return ResultPair{200, ""}.toValue(); }

}  // namespace

void OAM::startOAMByPort(uint32_t ifindex, const Value& config) {
    // Discovery is enabled last, once the port is registered and its times and mode are set, so it
    // does not begin with other values.
    OAMCLib::libLinkOAMRegister(ifindex);
    OAMCLib::libLinkOAMSetDiscoveryConfig(ifindex, milliseconds(config, OAMCfg::SEND_INTERVAL),
                                          milliseconds(config, OAMCfg::LOST_LINK_TIME));
    const auto mode = config.find(std::string(OAMCfg::PASSIVE_MODE));
    // Only an explicit false selects active mode; a missing or non-boolean setting leaves the port
    // passive.
    const bool passive = mode == config.end() || !mode->is_boolean() || mode->get<bool>();
    OAMCLib::libLinkOAMSetDiscoveryActiveMode(ifindex, passive ? 0 : 1);
    OAMCLib::libLinkOAMEnableDiscovery(ifindex, 1);
}

void OAM::stopOAMByPort(uint32_t ifindex) { OAMCLib::libLinkOAMUnregister(ifindex); }

std::optional<std::string> OAM::portIdByName(const std::string& name) const { return Nic::getBDFByNicName(name); }

Value OAM::getDynamicInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    const auto port = keptObject(Nic::MODEL, id.get<std::string>());
    if (!port) return resourceNotExist().toValue();
    // Copied before the state check, yet a port that is off or down ends with these empty too,
    // since clearAttributes follows.
    for (const char* key : {"NICName", "NICIndex", "IsOAMEnabled"}) setAttribute(key, port->attribute(key));
    const std::optional<uint32_t> ifindex = interfaceIndex(port->attribute("NICIndex"));
    if (!enabledAndUp(*port) || !ifindex) {
        clearAttributes();
        return done();
    }
    const auto discovery = OAMCLib::libLinkOAMGetDiscoveryInfo(*ifindex);
    if (!discovery) return ResultPair{400, "Failed to get discovery info."}.toValue();
    setAttribute("OAMDiscoveryState", discovery->discovery_state);
    setAttribute("OAMPktState", discovery->pkt_state);
    setAttribute("OAMLostLinkState", discovery->lost_link_alarm_state);
    // Kept for oam::Statistics::getAllInfo, which fetches this copy from the same kept OAM object.
    saveStatisticObj(OAMCLib::libLinkOAMGetStatisticInfo(*ifindex));
    return done();
}

Value OAM::startRequest(const CallArgs&) {
    // Taken before the configuration is read, so a stop request cannot run between that read and
    // the start.
    std::lock_guard operation(operationMutex());
    std::optional<Value> config = OAMCfg::OAMCfgGet();
    if (!config) return ResultPair{400, "OAM configuration is empty."}.toValue();
    return startOAM(*config, true).toValue();
}

Value OAM::stopRequest(const CallArgs&) {
    std::lock_guard operation(operationMutex());
    stopOAM();
    return Value();
}

namespace oam {

Value Statistics::getAllInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    // The cast gives null both for a missing object and for one of another class; either is
    // answered as not existing.
    const auto state = std::dynamic_pointer_cast<kelo::OAM>(keptObject(kelo::OAM::MODEL, id.get<std::string>()));
    if (!state) return resourceNotExist().toValue();
    // Counters of a port without OAM are emptied and the request still succeeds.
    if (state->attribute("IsOAMEnabled") != Value(true)) {
        setCounters(std::nullopt);
        return done();
    }
    if (const auto saved = state->fetchStatisticObj()) {
        setCounters(saved);
        return done();
    }
    const auto port = keptObject(Nic::MODEL, id.get<std::string>());
    if (!port) {
        log::commonLogger().error("Failed to get NIC object(%s).", id);
        return resourceNotExist().toValue();
    }
    const std::optional<uint32_t> ifindex = kelo::OAM::interfaceIndex(port->attribute("NICIndex"));
    if (!enabledAndUp(*port) || !ifindex) {
        setCounters(std::nullopt);
        return done();
    }
    const auto counters = OAMCLib::libLinkOAMGetStatisticInfo(*ifindex);
    if (!counters) return ResultPair{400, "Failed to get statistic info."}.toValue();
    setCounters(counters);
    return done();
}

}  // namespace oam

// Binds each class path to the request names it answers; a method left out of its table cannot be
// reached by name through the factory.
void registerOAMCollectors() {
    CollectorFactory::add<OAMCfg>(std::string(OAMCfg::CLASS_PATH), {{"getAllInfo", &OAMCfg::getAllInfo},
                                                                    {"patchRequest", &OAMCfg::patchRequest},
                                                                    {"startRequest", &OAMCfg::startRequest},
                                                                    {"stopRequest", &OAMCfg::stopRequest}});
    CollectorFactory::add<OAM>(std::string(OAM::CLASS_PATH), {{"getAllInfo", &OAM::getAllInfo},
                                                              {"getDynamicInfo", &OAM::getDynamicInfo},
                                                              {"startRequest", &OAM::startRequest},
                                                              {"stopRequest", &OAM::stopRequest}});
    CollectorFactory::add<oam::Statistics>(std::string(oam::Statistics::CLASS_PATH),
                                           {{"getAllInfo", &oam::Statistics::getAllInfo}});
    kelo::OAM::collectLogMarks();
    kelo::OAMCfg::collectLogMarks();
}

}  // namespace kelo::Linux
