// Model Statistics on Linux: the traffic counters of a port, team, bridge or
// VLAN from the kernel's per-interface counter files, and the bandwidth use
// of the ports from one shared two-sample measurement of /proc/net/dev that
// serves every reader for the refresh interval.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class Statistics : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.Statistics.Statistics";
    static constexpr std::string_view MODEL = "Statistics";
    static constexpr std::string_view MESH_DETECT_FILE = "config/MeshDetect.ini";
    static constexpr std::string_view PROC_NET_DEV = "/proc/net/dev";
    static constexpr std::string_view CLASS_NET = "/sys/class/net/";
    static constexpr int64_t DEFAULT_REFRESH_INTERVAL = 2;
    static constexpr int64_t DEFAULT_MAX_RETRY_NUM = 10;
    static constexpr double BITS_PER_MEGABIT = 1048576.0;
    static constexpr std::array<std::string_view, 9> COUNTERS{
        "tx_packets", "rx_packets", "rx_frame_errors", "rx_missed_errors", "rx_crc_errors",
        "tx_errors",  "rx_errors",  "tx_dropped",      "rx_dropped"};

    Statistics();

    // (id[, VLAN id]): an id that names nothing answers 404; with mesh
    // detection configured only zero bandwidth; a non-physical id (team,
    // bridge, second port) reads all null.
    Value getAllInfo(const CallArgs& items);
    // Counters and bandwidth; null or the not-exist pair.
    Value getDynamicInfo(const CallArgs& items);

    static bool checkPhysicalType(const std::string& id);
    // Whether the id (and VLAN id) names an interface that exists, and its
    // name: a port, team or bridge by its name map, or a listed port that
    // has no name now (exists, no name).
    static std::pair<bool, std::optional<std::string>> interfaceOf(const std::string& id,
                                                                   const std::optional<std::string>& vlanId);
    // Resolves the interface and reads the counters into the record:
    // {exists, has data}.
    std::pair<bool, bool> setInfoDict(const std::string& id, const std::optional<std::string>& vlanId,
                                      const std::vector<std::string>& counters);

    // One sample of all ports into the shared table; false (table and
    // sample time unchanged) when /proc/net/dev could not be read.
    static bool setBandwidthUsageDict();
    // Received and sent bytes of one /proc/net/dev line; empty when the
    // line does not hold them.
    static std::vector<int64_t> getNicBytes(const std::string& line, const std::string& name);
    // Clamps one port's {RxSpeedMbps, TxSpeedMbps, BandwidthUsage}; a
    // maximum of 0 means none.
    static void handleException(Value& rates, double maximum);

    // The error timer's work, once per port id and run: the error logger,
    // then the counters and bandwidth that GET shows read afresh.
    Value getStatisticsInfo(const CallArgs& items);
    // The error logger: one comparison of the error counters with the ones
    // last logged, or after a carrier change a comparison every second for
    // maxRetryNum rounds on a retry thread of the port (a further change
    // prolongs that thread).
    Value logErrorCounters(const CallArgs& items);
    // One comparison; a changed record gives one line in the NIC error log.
    Value recordStatisticsInfo(const std::string& id, const std::optional<std::string>& vlanId);
    // "LinkUp" when the interface in Name has carrier, else "LinkDown".
    std::string getLinkStatus() const;

    // The counter record of this object: file name to integer or null, in
    // the order the names entered it.
    const Value& record() const { return record_; }

    static void registerClass();
    // Joins the retry threads and forgets every class state.
    static void resetForTest();

private:
    void getInfoFromDict();
    void refreshServedValues(const CallArgs& items);
    // name: the interface the starter keyed the port's retry count under.
    static void statisticsThread(const std::string& id, const std::string& name,
                                 const std::optional<std::string>& vlanId);
    static Value portRates(const std::string& name, const std::vector<int64_t>& first,
                           const std::vector<int64_t>& second, double seconds);
    Value record_ = Value::object();
};

}  // namespace kelo::Linux
