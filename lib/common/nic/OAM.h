// Model OAM: one collector object per Ethernet port (its OAM discovery
// state, and the last counters read with it), and the start and stop of OAM
// on the configured ports. Model OAMStat (class Statistics of this module):
// a port's OAM packet counters. The platform makes the per-port library
// calls and finds ports by interface name.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/nic/OAMCLib.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class OAM : public BaseLibClass {
public:
    static constexpr std::string_view MODEL = "OAM";
    // The attributes of the resource, all empty in an emptied object.
    static constexpr std::array<std::string_view, 6> ATTRIBUTES{
        "NICName", "NICIndex", "IsOAMEnabled", "OAMDiscoveryState", "OAMPktState", "OAMLostLinkState"};

    OAM();

    // Held across a whole OAM START, OAM STOP and OAMConfig PATCH, and only
    // at those entry points: interleaved ones would replace the running
    // index list under each other, leaving ports registered but not listed.
    static std::mutex& operationMutex();

    // Checks the configuration, finds its ports (absent and down ones
    // tolerated with ignoreUnavailable), stops the running ports, starts the
    // accepted ones in list order and keeps their indexes as the running
    // list. The accepted names, joined by ", ", replace the configuration's
    // interface list. The per-port results are not looked at.
    ResultPair startOAM(Value& config, bool ignoreUnavailable = true);
    // Fetches and clears the running index list, then stops each port in it,
    // so that a port is stopped once even when stops overlap.
    void stopOAM();

    virtual void startOAMByPort(uint32_t ifindex, const Value& config) = 0;
    virtual void stopOAMByPort(uint32_t ifindex) = 0;
    // The port inventory's id of an interface name, or none.
    virtual std::optional<std::string> portIdByName(const std::string& name) const = 0;

    // The counters last read with the discovery state (none when that read
    // failed), kept for the counters model.
    void saveStatisticObj(std::optional<OAM_STATISTIC_INFO_S> record);
    std::optional<OAM_STATISTIC_INFO_S> fetchStatisticObj() const;

    // Every attribute of the resource empty.
    void clearAttributes();

    // A port object's NICIndex as the library takes it: none unless a whole
    // number from 1 to 2^32-1.
    static std::optional<uint32_t> interfaceIndex(const Value& index);

    // Exempts the start's and stop's log lines from repeat suppression.
    static void collectLogMarks();

private:
    mutable std::mutex statisticMutex_;
    std::optional<OAM_STATISTIC_INFO_S> statistic_;
};

namespace oam {

// The counters model of one port: the nine counters of the library's
// statistics record, and IsOAMEnabled, which stays empty.
class Statistics : public BaseLibClass {
public:
    static constexpr std::string_view MODEL = "OAMStat";
    static constexpr std::array<std::string_view, 9> COUNTERS{
        "OAMSendPktCnt", "OAMSendShortPktCnt", "OAMSendMiddlePktCnt", "OAMSendLongPktCnt", "OAMRecvPktCnt",
        "OAMRecvShortPktCnt", "OAMRecvMiddlePktCnt", "OAMRecvLongPktCnt", "OAMErrPktCnt"};

    Statistics();
    // The record's counters, or every counter empty without one.
    void setCounters(const std::optional<OAM_STATISTIC_INFO_S>& record);
};

}  // namespace oam
}  // namespace kelo
