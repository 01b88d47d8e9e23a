// Model Drives, platform-neutral half: every physical drive of the host under
// one id per drive (behind a controller of the native library, behind a PMC
// controller read with arcconf, directly attached, or an MD array member
// served as a copy of its direct disk), the storage-platform check the
// direct-disk naming depends on, and the drive tables every storage
// collector of the process shares.
//
// Drive ids:
//   RAID_<controller id>-Enclosure<n>_Slot<n>   controller with two addresses
//   RAID_<controller id>_Slot<n>                controller with one address
//   PCH_<address>_<port>                        direct disk (ata3, host0, disk12)
//   RAID_0000:00:00.0_Slot<100+>                MD array member
//
// The platform class derives from its collector base and from this class;
// self() hands this half the collector it is part of, and the hooks below
// are the host's.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/ListRefreshGuard.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kelo {

class Drives {
public:
    static constexpr std::string_view MODEL = "Drives";
    static constexpr std::string_view OEM_PREFIX = "OEM_Tovane_";
    static constexpr std::string_view DiskProtocolMapPath = "lib/common/config/DiskProtocolMap.ini";
    static constexpr std::string_view KIND_RAID = "RAID";
    static constexpr std::string_view KIND_PCH = "PCH";
    static constexpr uint16_t EMPTY_PD = 0xFFFF;
    // The zero-capacity reading that is reported as 0 (and FAILED).
    static constexpr int64_t ZERO_SIZE_LIMIT = 3;
    // Readings a held temperature or power-on figure outlives.
    static constexpr int64_t HOLD_LIMIT = 3;

    virtual ~Drives() = default;

    // The drive attributes with their initial values (maker keys under
    // OEM_PREFIX); the collector base's come first.
    static Value initialAttributes();
    // The name a record key is held under.
    static std::string heldName(std::string_view recordKey);

    // ---- collector operations ----
    // No item: the member list; an id: the full reading of that drive.
    Value getAllInfo(const CallArgs& items);
    // The reading without the identity fields; also behind "DiskStatus".
    Value getDynamicInfo(const CallArgs& items);
    // Fault bit 4 from the slow-disk verdict for the drive's OS name.
    Value getSlowDiskInfo(const CallArgs& items);
    // SenseCodeList joined with the codes the sense-code watcher gathered
    // for the drive's OS name (handed over once).
    Value getSenseCodeInfo(const CallArgs& items);
    // SenseCodeList taken back from the remembered table by serial number.
    Value getLocalSenseCodeInfo(const CallArgs& items);
    // The remembered table's entry for the serial number from SenseCodeList.
    Value getCurrentSenseCodeInfo(const CallArgs& items);
    // The hourly SMART refresh of the drive on its own.
    Value getSmartInfo(const CallArgs& items);

    // ---- temperature sweeps (no item) ----
    static constexpr std::string_view DrivesTempCollectRulesPath = "lib/common/config/DrivesTempCollectRules.ini";
    static constexpr std::chrono::seconds DiskHealthThreadWaitTime{5};
    static constexpr std::array<std::string_view, 3> M2DiskList{"ata1", "ata2", "ata3"};
    static constexpr std::chrono::seconds M2_PROBE_PAUSE{2};
    static constexpr int M2_READINGS = 8;
    static constexpr std::string_view M2_SLOW_PLACEHOLDER = "sleep";
    static constexpr int64_t M2_BOTH_SLOW = 32768;
    // Highest and second-highest temperature of the direct HDDs and SSDs the
    // board's rules name, published for the usage summary.
    Value getPchTempInfo(const CallArgs& items);
    // The M.2 pair's temperature, published for the usage summary.
    Value getM2PchTempInfo(const CallArgs& items);
    // The OS names of the disks each sweep probes.
    std::vector<std::string> getPchDriveName();
    static std::vector<std::string> getM2PchDriveName();
    // Status from the record the dispatcher holds for the drive; null when
    // it holds none yet.
    Value getDiskAlarmInfo(const CallArgs& items);
    // The error counters of a controller drive from its alarm record.
    Value getDiskErrorInfo(const CallArgs& items);

    // ---- service start and stop ----
    // Restores the MD failure record and the remembered sense codes.
    Value startRequest(const CallArgs& args);
    // Once per process: stores the sense codes of every named drive and the
    // MD failure record (both files read-only afterwards).
    Value stopRequest(const CallArgs& args);
    static constexpr mode_t RECORD_FILE_MODE = 0440;
    // {serial number: [sense codes]}: a copy.
    static std::map<std::string, std::vector<std::string>> getSenseCodeTable();

    // ---- fault and predictive bits ----
    static constexpr int FAULT_FAILED_BIT = 1;
    static constexpr int FAULT_OFFLINE_BIT = 2;
    static constexpr int FAULT_UNCONFIGURED_BAD_BIT = 3;
    static constexpr int PREDICTIVE_FAILURE_BIT = 1;
    static constexpr int64_t PREDICTION_FAILURE = 3;
    struct HealthBits {
        int64_t fault = 0;
        int64_t predictive = 0;
        bool operator==(const HealthBits&) const = default;
    };
    // The bits a dynamic reading leaves: fault bits 1-3 from the state,
    // predictive bit 1 from the prediction; every other bit kept.
    static HealthBits faultAndPredictiveBits(HealthBits held, const Value& status, const Value& prediction);

    // ---- SATADOM endurance ----
    static constexpr std::string_view SATADOMPath = "lib/common/config/SATADOM.ini";
    static constexpr int FAULT_SATADOM_BIT = 0;
    static constexpr int PREDICTIVE_SATADOM_BIT = 0;
    // Where the media wear-out of the SMART report is kept (not shown).
    static constexpr std::string_view WEAROUT_ATTRIBUTE = "_local_MediaWearout";
    // Fault bit 0 cleared, then both SATADOM bits from the remaining life of
    // the model's module; limits is the whole thresholds file.
    static HealthBits getSATADOMDetail(HealthBits held, const Value& limits, const Value& model, const Value& wearout,
                                       const Value& powerOnHours);

    // ---- services for other storage collectors ----
    // [controller id, enclosure or null, slot], or three nulls.
    static Value getAdDiskItemInfo(const std::string& diskItem);
    // [200, [controller id, drive id, controller index, enclosure device id]] or a failure.
    static ResultPair getDiskByBdfAndSlot(const std::string& raidBdf, const Value& enclIndex, int64_t slotNum);
    static ResultPair getAdDiskInfoBySlot(uint32_t adId, const Value& enclIndex, int64_t slotNum);
    // [0, entries] or [1, []].
    ResultPair getPdMapAll();
    static Value getRaidDiskMembers(const Value& pdMapList);
    // What arcconf lists for each PMC controller with a recorded model (the
    // models read first when none is).
    struct PmcList {
        std::string controllerId;
        std::string number;
        std::string output;
    };
    static std::vector<PmcList> pmcControllerLists();
    static bool getDiskInitOK();
    static Value getDriveNameDict();
    static void setDriveNameDict(const std::string& bdf, const std::optional<std::string>& driveName);
    static void refreshGlobalItems(const Value& itemList);
    static Value getDiskCapacity(const std::string& diskItem, uint64_t size);
    // The protocol of an interface type; none for a type the file lacks.
    // Throws when the file cannot be read.
    static std::optional<std::string> getProtocol(int64_t interfaceType);
    // {slot label: "<arcconf number>_<channel> <device>"}: a copy.
    static std::map<std::string, std::string> LocationAdPdIdMap();
    // The PMC slot map entry of one slot label.
    static std::optional<std::string> pmcSlotEntry(const std::string& slotLabel);
    // Where SilkScreen comes from: the slot-label collector installs its
    // label lookup; without one the key stays null.
    using SilkScreenLookup = std::function<std::optional<std::string>(const std::string& driveId)>;
    static void setSilkScreenLookup(SilkScreenLookup lookup);

    // ---- SMART log collection of one drive (DriveSmartExtra.cpp) ----
    // Reads the rules' log pages of a drive behind a library controller into
    // <logDir>/<slot label>/: one raw file per item and "info.ini".
    // [200, "OK"] also when the drive is skipped.
    static ResultPair getSmartExtraInfo(const std::string& logDir, const Value& diskItem, const Value& smartCDBDict);
    // The library's extent error log: [length, info].
    static std::pair<int, DiskCLib::PassthruResult> collectExtentErrorLog(DiskCLib& lib, uint32_t adId, uint32_t pdId,
                                                                          uint8_t* buf, uint32_t bufLen, uint32_t unit);

    // ---- object accessors ----
    Value getDiskCIDAndDID() const;
    std::optional<std::string> getDiskItemType() const;
    int64_t isSoftRaidDisk() const { return softRaid_; }
    void setLocalHostPath(const std::string& hostPath);
    std::optional<std::string> getLocalHostPath() const { return hostPath_; }
    bool isDiskSpunDown() const;
    ResultPair getDiskItemTypeAndId(const std::string& diskItem);
    // The state text of a direct disk shown as a one-disk volume.
    Value getPchDiskStatus(const std::string& volumeItem);

    // ---- state tables (also read by the state of a drive) ----
    static std::optional<std::string> nativeStatusText(int64_t state);
    static std::optional<std::string> directStatusText(int64_t state);
    static std::optional<std::string> pmcStatusText(const std::string& state);
    static Value powerStateNumbersToStrings(int64_t state);
    static Value getAdDiskMediaType(int64_t media);
    static Value getAdDiskCapableSpeedGbs(int64_t rate);
    static Value getPchPdMediaType(const std::optional<uint16_t>& rotation);
    // [capable, negotiated] from the two bit fields of a direct disk.
    static Value parseDiskSpeedData(const std::string& protocol, const Value& capable, const Value& negotiated);
    // Bytes up to the first 0, bytes outside 1..254 dropped, trimmed; empty is none.
    static std::optional<std::string> byteText(const uint8_t* bytes, size_t count);

    // Forgets every class-level state (tests).
    static void resetForTest();

protected:
    // The collector this half belongs to.
    virtual BaseLibClass& self() = 0;

    // ---- host hooks ----
    virtual ResultPair getPCHDiskHostPathAndId(const std::string& diskItem) = 0;
    virtual std::optional<std::string> getDirectOSDriveName(const std::optional<std::string>& guid) = 0;
    virtual std::optional<bool> getDiskOfflineStatus(const std::optional<std::string>&, const std::optional<std::string>&) {
        return false;
    }
    virtual int64_t getPchDiskStatusInVolume(const std::optional<std::string>&, const std::optional<std::string>&,
                                             const std::string&) {
        return -1;
    }
    virtual Value getRebuildStatByDiskId(const std::string&) { return Value::array(); }
    // The direct-disk walk of the host ("PCH" members).
    virtual void listDirectDisks() = 0;
    // The direct-disk id check of the host.
    virtual bool checkDirectDisk(const std::string& diskItem) = 0;
    virtual bool boreaDriveFileExists() { return false; }
    // Where the host keeps the two record files; none keeps nothing.
    virtual std::optional<std::string> senseCodeRecordPath() { return std::nullopt; }
    virtual std::optional<std::string> diskFailureRecordPath() { return std::nullopt; }
    // The MD failure record of the host's sense-code watcher.
    virtual Value getMdDiskFailureRecord() { return Value::object(); }
    virtual void setMdDiskFailureRecord(const Value&) {}

    // ---- steps ----
    void checkStorageEnv();
    void checkQuilla();
    void checkSorvikWithDrive();
    ResultPair getDiskMembers();
    ResultPair parseAdItemInfo(const std::string& diskItem);
    ResultPair getMdDiskInfo(const std::string& diskItem);
    ResultPair getAdDiskDynamicInfo();
    void getAdDiskStaticInfo();
    ResultPair getPchDiskDynamicInfo();
    void getPchDiskStaticInfo();
    Value getPchDiskAllInfo();
    Value getPMCRaidDiskMembers();
    void getPmcAdDiskInfo();
    Value getAdDiskStatus(int64_t state);
    Value getPchPdStatus(const std::string& hostPath, const std::optional<std::string>& guid);
    Value getModel(int64_t interfaceType);
    Value getAdDiskRotationalSpeedRpm();
    // Both bit sets in one step on the record, so that readings of other
    // timers on this object never undo each other's bits.
    void getPredictiveAndFaultInfo();
    void setFaultBit(int position, int64_t bitValue);
    // The alarm record of a controller drive whose id parses and resolves to
    // a slot; none otherwise.
    std::optional<DISK_PD_ALARM_INFO_S> alarmRecord(const std::string& diskItem);

    // ---- SMART ----
    static constexpr std::string_view DiskHealthPath = "bin/DiskHealth";
    static constexpr std::string_view SMART_ENV_PREFIX = "SUPPORT_TV_SMART_";
    static constexpr double SMART_TOOL_TIMEOUT_SECONDS = 60;
    static constexpr std::chrono::seconds SMART_INTERVAL{3600};
    // The report read and parsed at most once an hour per drive.
    void getSmartInfo(const std::string& diskItem);
    // The report text of this drive from the report printer, or none.
    std::optional<std::string> getSmartText();
    void parseSmartText(const std::string& text);
    void parseSASSmartText(const std::string& text);
    void parseSATASmartText(const std::string& text);
    // "ASC = 0x.., ASCQ = 0x.." when the library names the drive's health
    // code, else null.
    Value getSasSmartHealthSatus(std::optional<uint32_t> adId, std::optional<uint32_t> pdId);
    bool supportTovaneSmart() const;
    // Temperature and PowerOnHours kept over up to HOLD_LIMIT readings
    // without a figure.
    void getTemperatureAndPowerOnHours(const std::string& diskItem);
    // Bag keys set from a parser's {key: value}.
    void setAll(const Value& values);

    // A record key (held under its OEM name where it is one).
    Value get(std::string_view key) const;
    void set(std::string_view key, Value value);
    std::optional<std::string> textOf(std::string_view key) const;

    virtual DiskCLib& lib();

private:
    static void resetHealthState();
    static void resetTemperatureSweeps();
    // The rules file, read at this object's first sweep; none when missing
    // or lacking its members.
    std::optional<Value> loadTemperatureRules();
    ResultPair dynamicReading(const std::string& diskItem);
    ResultPair fullReading(const std::string& diskItem);
    void setProtocol(int64_t interfaceType);

    std::string diskItem_;
    std::optional<std::string> kind_;
    std::optional<std::string> hostPath_;
    int64_t adIndex_ = 0;
    std::optional<uint32_t> adId_;
    std::optional<uint32_t> pdId_;
    std::optional<std::string> raidBdf_;
    int64_t softRaid_ = 0;
    std::optional<DISK_PD_INFO_S> pdInfo_;
    std::optional<DISK_PD_DIRECT_INFO_S> directInfo_;
    ListRefreshGuard refreshGuard_;
    std::optional<Value> temperatureRules_;
};

// Model RebuildState, platform-neutral half: the rebuild state and progress
// of one drive.
class RebuildState {
public:
    virtual ~RebuildState() = default;
    static Value initialAttributes();
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

protected:
    virtual BaseLibClass& self() = 0;
    // [progress, 1] or an empty list.
    virtual Value getRebuildInfoByDiskId(const std::string& diskItem) = 0;
    virtual bool checkDirectDisk(const std::string& diskItem) = 0;
};

}  // namespace kelo
