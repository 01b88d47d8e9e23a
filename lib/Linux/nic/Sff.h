// Models Sff and Diag on Linux: the optical module in an Ethernet port and
// its diagnostics, one resource per port id of model Nic. Sff reads the
// module through the optical-module library (through the maker's NIC tool
// for the maker's intelligent NIC), or serves a ConnectX port from the link
// tool reader; Diag reads nothing itself but the record Sff keeps, or the
// link tool reader's cached diagnostics.
//
// The kept native record is changed only under the Sff object's attribute
// lock, and Diag takes its copy under that same lock, so a Diag reply never
// shows a record half updated by a concurrent Sff read.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/nic/SffCLib.h"
#include "lib/common/nic/SffCommon.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class Nic;

class Sff : public BaseLibClass, public kelo::Sff {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.Sff.Sff";
    static constexpr std::string_view MODEL = "Sff";
    // Module types the library path reads.
    static constexpr std::array<std::string_view, 6> READABLE_TYPES{"SFP/SFP+/SFP28", "DWDM-SFP/SFP+", "UNKNOWN",
                                                                    "QSFP28",         "QSFP+",         "QSFP-CMIS"};

    Sff();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    // A copy of the kept native record, taken under the attribute lock.
    std::optional<SffInfoStruct> keptRecord() const;

    static bool getSffTypeMatch(const Value& type);
    // The transceiver name of a QSFP record whose library text is
    // "UNKNOWN;": the compliance table's name nearest the record's speed;
    // none when the code has no entry.
    static std::optional<std::string> qsfpTransceiverName(uint32_t externCode, uint32_t speed);

    static void registerClass();

    // The live object of a model and port id (the dispatcher's kept objects
    // unless a test answers instead).
    using ObjectLookup = std::function<std::shared_ptr<Collector>(std::string_view model, const std::string& id)>;
    static std::shared_ptr<Collector> liveObject(std::string_view model, const std::string& id);
    static void setObjectLookupForTest(ObjectLookup lookup);

private:
    ResultPair dynamicInfo(const Value& portId);
    ResultPair connectXPath(const std::string& id);
    ResultPair checkNicAndSffStatus(const std::shared_ptr<Nic>& nic);
    SffInfoResult readModule(const std::shared_ptr<Nic>& nic, bool withHints);
    ResultPair markAbsent(const std::string& message);
    void resetRecord();
    void getSffStaticInfo(const SffInfoStruct& record);
    void fillFromCache(const Value& dict);

    std::optional<SffInfoStruct> kept_;  // guarded by the attribute lock
    std::optional<EthPortInfoStr> portInfo_;
    Value drvSupportSff_;
    bool linkUp_ = false;
};

class Diag : public BaseLibClass, public kelo::Diag {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.Sff.Diag";
    static constexpr std::string_view MODEL = "Diag";

    Diag();

    Value getAllInfo(const CallArgs& items);

    // The current values (lists of the first channels) and thresholds of a
    // decoded record, rounded to two decimals; null where unsupported.
    static void fillFromRecord(Value& out, const SffInfoStruct& record, int64_t channels);

    static void registerClass();

private:
    ResultPair diagInfo(const Value& portId);
    ResultPair connectXPath(const Value& portId);
    void resetRecord();
};

}  // namespace kelo::Linux
