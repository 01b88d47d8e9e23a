/*
 * Starts and stops OAM on the configured ports and holds the last statistics read for a port. A
 * start checks the configuration, resolves its interface names, stops what is running, starts the
 * accepted ports and records their indexes through OAMCfg, where a later stop finds them. The
 * statistics record sits behind a mutex of its own, and the counters model turns such a record
 * into attributes.
 */
#include "lib/common/nic/OAM.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/nic/OAMCfg.h"

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

}  // namespace

OAM::OAM() { clearAttributes(); }

// One mutex serves all OAM objects, since the running list it protects belongs to the process and
// not to a port.
std::mutex& OAM::operationMutex() {
    static std::mutex mutex;
    return mutex;
}

void OAM::clearAttributes() {
    for (std::string_view key : ATTRIBUTES) setAttribute(std::string(key), Value());
}

std::optional<uint32_t> OAM::interfaceIndex(const Value& index) {
    if (!index.is_number_integer()) return std::nullopt;
    // Unsigned values are tested as such: one above INT64_MAX read as int64_t would turn negative.
    if (index.is_number_unsigned()) {
        const uint64_t value = index.get<uint64_t>();
        if (value == 0 || value > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(value);
    }
    const int64_t value = index.get<int64_t>();
    if (value <= 0 || value > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(value);
}

void OAM::collectLogMarks() { log::collectLogUnsuppressFunc(__FILE__, {"startOAM", "stopOAM"}); }

ResultPair OAM::startOAM(Value& config, bool ignoreUnavailable) {
    // The check must come first: it proves that the keys exist with the right types, while
    // operator[] on this mutable object would insert a missing key as null.
    const auto [good, why] = OAMCfg::OAMCfgSimpleCheck(config);
    if (!good) {
        logger().error("OAM configuration check failed: %s", why);
        return {400, "OAM configuration check failed."};
    }
    // This return neither stops a port nor touches the running list.
    if (config[std::string(OAMCfg::ENABLE)] != Value(true)) {
        logger().info("OAM is not enabled.");
        return {200, "OK, OAM is not enabled."};
    }
    std::string message;
    // Names are resolved before anything is stopped, so a refused list leaves the running ports as
    // they were.
    const auto nics = OAMCfg::OAMNicProcess(config[std::string(OAMCfg::INTERFACE_LIST)], ignoreUnavailable,
                                            [this](const std::string& name) { return portIdByName(name); }, message);
    if (!nics) {
        logger().error("OAM interface list refused: %s", message);
        return {400, message};
    }
    // The fetch also empties the list, so an overlapping stop does not handle the same indexes
    // again.
    for (uint32_t ifindex : OAMCfg::OAMRunningIdxListFetch()) {
        logger().info("Stop OAM on interface index %s.", ifindex);
        stopOAMByPort(ifindex);
    }
    // The caller's configuration is changed in place: "eth1,eth0,eth1" becomes "eth1, eth0" when
    // both ports are accepted.
    config[std::string(OAMCfg::INTERFACE_LIST)] = text::join(nics->names, ", ");
    for (size_t n = 0; n < nics->indexes.size(); ++n) {
        logger().info("Start OAM on %s (interface index %s).", nics->names[n], nics->indexes[n]);
        startOAMByPort(nics->indexes[n], config);
    }
    // Recorded after all the starts; the per-port calls return nothing, so each accepted index is
    // listed whatever its start did.
    OAMCfg::OAMRunningIdxListSet(nics->indexes);
    logger().info("OAM is running.");
    return {200, "OAM is running."};
}

void OAM::stopOAM() {
    const std::vector<uint32_t> running = OAMCfg::OAMRunningIdxListFetch();
    for (uint32_t ifindex : running) {
        logger().info("Stop OAM on interface index %s.", ifindex);
        stopOAMByPort(ifindex);
    }
}

void OAM::saveStatisticObj(std::optional<OAM_STATISTIC_INFO_S> record) {
    std::lock_guard lock(statisticMutex_);
    statistic_ = record;
}

// Returns a copy taken under the lock, so a reader does not see a half-replaced record.
std::optional<OAM_STATISTIC_INFO_S> OAM::fetchStatisticObj() const {
    std::lock_guard lock(statisticMutex_);
    return statistic_;
}

namespace oam {

Statistics::Statistics() {
    setCounters(std::nullopt);
    setAttribute("IsOAMEnabled", Value());
    // The counters resource shows the key; nothing fills it.
    setAttribute("NICName", Value());
}

void Statistics::setCounters(const std::optional<OAM_STATISTIC_INFO_S>& record) {
    if (!record) {
        for (std::string_view key : COUNTERS) setAttribute(std::string(key), Value());
        return;
    }
    // The values must stand in the order of COUNTERS, as they are paired by position. The
    // static_assert compares only the number of entries, so a swapped pair would still compile.
    const uint64_t values[] = {record->send_pkt_cnt,       record->send_short_pkt_cnt, record->send_middle_pkt_cnt,
                               record->send_long_pkt_cnt,  record->recv_pkt_cnt,       record->recv_short_pkt_cnt,
                               record->recv_middle_pkt_cnt, record->recv_long_pkt_cnt,  record->err_pkt_cnt};
    static_assert(std::size(values) == COUNTERS.size());
    for (size_t n = 0; n < COUNTERS.size(); ++n) setAttribute(std::string(COUNTERS[n]), values[n]);
}

}  // namespace oam
}  // namespace kelo
