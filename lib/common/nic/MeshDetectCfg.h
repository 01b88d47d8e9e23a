// The settings side of mesh link detection: config/MeshDetect.ini of the
// install root (one object, plain or hex-encoded; its presence turns mesh
// detection on), its check against this server board's entry, the settings
// the start copies from it, and this blade's slot id and the chassis' blade
// count as the BMC answers them.
//
// The file's EthernetInterfaceList maps board names to port tables (port id
// → CPU index); a board name matches the server board's product name whole,
// else by its first 8 characters.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/nic/MeshDetectCLib.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The values a start copies from the file, as they start out.
struct MeshDetectSettings {
    Value EthernetInterfaceList = Value::object();
    int64_t SendPktIntervalMS = 50;
    int64_t LostPktAlarmTimeMS = 2000;
    int64_t LostPktCleanTimeMS = 6000;
    int64_t ErrPktAlarmTimeMS = 3600000;
    int64_t ErrPktCleanTimeMS = 21600000;
    int64_t IgnoreDetectPeriod = 12;

    // The five periods as the library takes them.
    MeshDetectSlidePeriodStruct periods() const;
};

class MeshDetectCfg : public BaseLibClass {
public:
    static constexpr std::string_view CFG_FILE = "config/MeshDetect.ini";
    static constexpr std::string_view INTERFACE_LIST = "EthernetInterfaceList";
    static constexpr std::array<std::string_view, 6> TIME_KEYS{"SendPktIntervalMS",  "LostPktAlarmTimeMS",
                                                               "LostPktCleanTimeMS", "ErrPktAlarmTimeMS",
                                                               "ErrPktCleanTimeMS",  "IgnoreDetectPeriod"};
    static constexpr int VLAN_ID = 4094;
    static constexpr std::string_view VLAN_SUFFIX = ".4094";
    static constexpr int RETRY_TIME = 3;
    static constexpr uint32_t DEFAULT_BLADE_NUM = 8;
    static constexpr int64_t SEND_PRECISION_MS = 50;
    // Answer lengths the two BMC queries need.
    static constexpr size_t SLOT_ANSWER_MIN = 10;
    static constexpr size_t BLADE_ANSWER_MIN = 6;

    // --- Configuration ----------------------------------------------------------------
    // Reads config/MeshDetect.ini; any failure is logged and leaves none.
    static void initCfg();
    static std::optional<Value> getCfg();
    static void setCfg(std::optional<Value> config);

    struct Checked {
        bool ok = false;
        std::string message;
        // The copy whose EthernetInterfaceList is the board's port table.
        Value config;
    };
    static Checked checkCfgSimple(const Value& config, const std::optional<std::string>& boardName);

    static MeshDetectSettings getSettings();
    // Copies the checked record's values into the settings; the text of the
    // failure for a key that is not a setting (nothing is changed then).
    static std::optional<std::string> setSettings(const Value& checked);

    // --- The BMC's view ---------------------------------------------------------------
    // Up to `tries` sends; the first answer of at least minLength bytes, else
    // none.
    static std::optional<IpmiFrame> sendCmd(const IpmiFrame& frame, int tries, size_t minLength);
    static IpmiFrame slotIdRequest();
    static IpmiFrame bladeNumRequest();
    // Asks for the slot id, then the blade count, and keeps both; false when
    // either is missing (logged when logFailures is set).
    static bool initPara(bool logFailures);
    // The kept values: slot 0 and 8 blades until the BMC answered.
    static uint32_t getSlot();
    static uint32_t getBladeNum();

    // --- The running tables (under cfgLock) ----------------------------------------------
    // Port id → interface index of every port started, and the interface
    // names in the order they started. A started port stays listed.
    static std::map<std::string, uint32_t> getRunningBdfIdxDict();
    static void setRunningBdfIdxDict(const std::string& portId, uint32_t ifindex);
    static std::vector<std::string> getRunningNicNameList();
    static void setRunningNicNameList(const std::string& name);
    // Set once every configured port runs.
    static bool isInit();
    static void setInit();
    // True until the poll first tries the start again; most start failures
    // are logged only while it is set.
    static bool isFirstStart();
    static void clearFirstStart();
    // True when the message was not logged within the last hour (and notes
    // it as logged now).
    static bool needWriteLog(const std::string& message);

    // Test seam: forgets the configuration, the settings, the BMC's answers,
    // the running tables and both flags.
    static void resetForTest();

    // The server board's product name (the platform reads it).
    virtual std::optional<std::string> getBoardName() { return std::nullopt; }

    // START: the file, then the library (the platform loads it).
    virtual Value startRequest(const CallArgs& args);
    Value stopRequest(const CallArgs& args);

protected:
    virtual ResultPair initCLib() { return {200, "OK."}; }
};

}  // namespace kelo
