// Model OAMConfig: the process-wide OAM link-fault configuration, kept in
// config/OAM.ini of the install root (one JSON object, written with its keys
// sorted and hex-encoded, read in either form), with its ETag, its check
// (also run by the OAM reload tool, with no collector service around) and
// the list of interface indexes OAM was started on.
//
// The record: Enable (true/false, default false), EthernetInterfaceList
// (names separated by commas, default ""), PassiveMode (true/false, default
// true), SendPktIntervalMS (default 200) and LostLinkTimeMS (default 1200),
// both whole milliseconds, multiples of 100, the interval below the lost-link
// time. Readers always get copies.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class OAMCfg : public BaseLibClass {
public:
    static constexpr std::string_view CFG_FILE = "config/OAM.ini";
    static constexpr std::string_view ENABLE = "Enable";
    static constexpr std::string_view INTERFACE_LIST = "EthernetInterfaceList";
    static constexpr std::string_view PASSIVE_MODE = "PassiveMode";
    static constexpr std::string_view SEND_INTERVAL = "SendPktIntervalMS";
    static constexpr std::string_view LOST_LINK_TIME = "LostLinkTimeMS";
    // The five keys in the order the ETag prints them.
    static constexpr std::array<std::string_view, 5> ETAG_KEYS{ENABLE, PASSIVE_MODE, SEND_INTERVAL, INTERFACE_LIST,
                                                               LOST_LINK_TIME};

    OAMCfg();

    // --- The configuration (class-wide, one lock) -----------------------------------
    // A copy of the current configuration, or none before it is loaded.
    static std::optional<Value> OAMCfgGet();
    // Writes the record to config/OAM.ini (sorted, hex-encoded) and makes it
    // the current configuration, both under the lock. False when the file
    // could not be written (logged; the record is current all the same, as
    // it is what runs).
    static bool OAMCfgSet(const Value& record);
    static std::vector<uint32_t> OAMRunningIdxListGet();
    static void OAMRunningIdxListSet(std::vector<uint32_t> indexes);
    // The list, an empty one left in its place in the same step.
    static std::vector<uint32_t> OAMRunningIdxListFetch();

    // True when both are records whose five values are equal (a missing key
    // counts as empty): "the same", not "different".
    static bool OAMConfDiff(const Value& first, const Value& second);
    static std::string GenerateETag(const Value& record);
    // Loads config/OAM.ini once: a missing, unreadable or garbled file gives
    // the defaults, which are written back. [400, "OAM config check
    // failed."] for a record that fails the check (nothing is loaded then).
    static ResultPair OAMCfgInit();
    // [true, "OK"] or [false, the reason]; the interface list is not looked at.
    static std::pair<bool, std::string> OAMCfgSimpleCheck(const Value& record);
    static Value defaultConfig();

    // The interfaces of a configured list that OAM can run on, in list order.
    struct AcceptedNics {
        std::vector<std::string> names;
        std::vector<uint32_t> indexes;
    };
    // The port id the port inventory gives an interface name, or none.
    using PortIdLookup = std::function<std::optional<std::string>(const std::string& name)>;
    // Splits the list at commas (blanks around names, empty and repeated
    // names dropped) and finds each name's kept port object. With
    // ignoreUnavailable a name the inventory lacks is skipped and a port
    // without link is kept; otherwise either fails. None (with the reason in
    // message) on a failure or when no name is left.
    static std::optional<AcceptedNics> OAMNicProcess(const Value& list, bool ignoreUnavailable,
                                                     const PortIdLookup& portIdByName, std::string& message);

    // --- The model's operations -------------------------------------------------------
    // GET without items: the configuration's five values and its ETag (all
    // empty before it is loaded).
    Value getAllInfo(const CallArgs& args);
    Value stopRequest(const CallArgs& args);
    // The data, then the If-Match value (none from the reload tool). Stops
    // OAM, starts it with the data and keeps the data only when that start
    // succeeded; a failed start runs the former configuration again. Holds
    // the OAM operation lock throughout.
    Value patchRequest(const CallArgs& args);

    // The platform starts and stops OAM on the ports. The start writes the
    // accepted interface list back into config.
    virtual ResultPair startOAMProcess(Value& config, bool ignoreUnavailable);
    virtual void stopOAMProcess() {}

    // Exempts the PATCH's log lines from the logger's repeat suppression.
    static void collectLogMarks();
};

}  // namespace kelo
