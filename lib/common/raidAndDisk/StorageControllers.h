// Model StorageControllers, platform-neutral half: the controller list, one
// controller from the storage tools and the native library, and the
// process-wide services every storage collector shares (the library flag,
// the mapping between resource ids and library controller ids, the PMC
// controller numbers, the model map, RAID support, the drive temperature
// flags and the pseudo ids of MD members).
//
// The platform class derives from its collector base and from this class;
// self() hands this half the collector it is part of, and the hooks below
// are the platform's.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/raidAndDisk/DiskCLib.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class StorageControllers {
public:
    static constexpr std::string_view SoftwareRaidBDF = "0000:00:00.0";
    static constexpr std::string_view SoftRaidItem = "SoftRaid_0000:00:00.0";
    static constexpr std::string_view OEM_PREFIX = "OEM_Tovane_";
    static constexpr std::string_view RaidModelMapPath = "lib/common/config/RaidModelMap.ini";
    static constexpr std::string_view BbuTypeMapPath = "lib/common/config/BbuTypeMap.ini";
    static constexpr std::string_view ArcconfPath = "bin/arcconf";
    static constexpr std::string_view StorcliPath = "bin/storcli64";
    static constexpr std::string_view StorcliWorkDir = "log";
    static constexpr std::string_view StorcliDebugLog = "log/storelibdebugit.txt";
    static constexpr std::string_view StorcliDebugLogOld = "log/storelibdebugit.txt.1";
    static constexpr std::string_view LibDir = "lib64";
    static constexpr std::string_view LibBackupDir = "lib64/storelib_bakcup";
    static constexpr std::string_view MakerTool = "morunadm";
    static constexpr int64_t FirstSoftwareRaidSlot = 100;
    // Between the steps of one controller only; never in a reply.
    static constexpr int64_t IGNORE = 800;

    virtual ~StorageControllers() = default;

    // The controller attributes with their initial values, in their order
    // (the collector base's come first).
    static Value initialAttributes();

    // ---- collector operations ----
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    Value startRequest(const CallArgs& args);
    Value stopRequest(const CallArgs& args);

    // ---- shared services ----
    static bool getDiskInitOK();
    static void setDiskInitOK(const Value& value);
    // Whether the resource id names a controller of this host, by the rule
    // its own reading answers 404 with: the MD pseudo-controller while an MD
    // array exists, else the id's PCI functions with a controller class.
    // The process's controller object judges; without one every id passes.
    // Safe on any thread: the shared object's attributes stay as they are.
    static bool controllerExists(const std::string& id);
    // Library controller id; -1 for a PMC controller or no match; none when
    // the controller map cannot be read.
    static std::optional<int64_t> getAdIdByBdf(const std::string& bdf);
    std::optional<std::string> getAdBdfById(uint32_t adId);
    static std::optional<std::string> getControllerIdFromBdf(const Value& bdf);
    static std::string getMDRaidDriveID(const std::string& driveId);
    static std::optional<std::string> getPCHDriveID(const std::string& mdDriveId);
    // Throws JsonDecodeError for a file that is not JSON (the map stays empty).
    static void initRaidModelMap();
    static std::optional<std::string> getModel(int64_t vendor, int64_t device, int64_t subVendor, int64_t subDevice);
    static std::optional<std::string> getManufacturer(int64_t vendorId);
    static bool isBbuSupported(int64_t vendor, int64_t device, int64_t subVendor, int64_t subDevice);
    static void setAdSupportTemperature(uint32_t adId, bool support);
    static bool supportPDTemp(uint32_t adId);
    static std::optional<std::string> getDeviceInterface(int64_t value);
    static int64_t storageControllerCnt();
    bool isAllRaidSupported();
    // The NVDATA text as shown for the model.
    static std::string formatNvdata(const std::string& text, const std::optional<std::string>& model);
    // The model recorded for a controller resource id.
    static std::optional<std::string> controllerModel(const std::string& resourceId);
    // The controller resource ids that have a recorded model, in order.
    static std::vector<std::string> controllerModelIds();

    void getBasicInfo();
    void addModelToMap(const std::string& model);
    std::string getAdTypeKey();
    Value getAdItems();
    bool getIsNeedWait();
    bool getIsRefreshing();
    void setIsRefreshing(bool value);

    // The binding every caller of this process shares.
    static DiskCLib& diskLib();

    // Forgets every class-level state (tests).
    static void resetForTest();

protected:
    // The collector this half belongs to.
    virtual BaseLibClass& self() = 0;

    // ---- platform hooks ----
    virtual bool checkMDRaid() { return false; }
    // Whether the id names PCI functions of a controller class on this
    // host, judged without changing this object; not judged off Linux.
    virtual bool hasControllerFunctions(const std::string&) { return true; }
    virtual void getDriverInfo() {}
    virtual void getDriverInfoByAdID(uint32_t) {}
    virtual void checkRaidExist() {}
    virtual void setSerialNumber(const std::optional<std::string>& serial);
    // The controller's device folder in host form; none off Linux.
    virtual std::optional<std::string> devicePath() { return std::nullopt; }
    // The content of the first file below the device folder matching the
    // relative pattern; none when none exists or it cannot be read.
    virtual std::optional<std::string> deviceFileContent(const std::string&) { return std::nullopt; }

    ResultPair getRaidInfoByTools();
    ResultPair getPmcRaidInfoByTools();
    ResultPair getTovaneRaidInfoByTools();
    ResultPair parseStorcliOutput(const std::string& output);
    void getAdCommonInfo(const DISK_ADAPTOR_INFO_S& info);

    std::optional<std::string> text(std::string_view name) { return self().textAttribute(name); }
    void setText(const std::string& name, const std::optional<std::string>& value) {
        self().setTextAttribute(name, value);
    }
    void setOem(const std::string& name, Value value) {
        self().setAttribute(std::string(OEM_PREFIX) + name, std::move(value));
    }

private:
    // The PCI controllers as the controller list keeps them: controllers
    // directly on a root bus drop out.
    Value listedControllers();

    std::mutex refreshMutex_;
    bool isRefreshing_ = false;
};

// Model Battery, platform-neutral half.
class Battery {
public:
    virtual ~Battery() = default;
    static Value initialAttributes();
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    // The model text of a battery type ("UNKNOWN BBU TYPE" when unknown).
    static std::string bbuModel(int64_t type);
    static void resetForTest();

protected:
    virtual BaseLibClass& self() = 0;
    // The re-initialisation of the platform class.
    virtual void initWithoutDriver() = 0;

private:
    ResultPair dynamicInfo(const Value& id);
    std::optional<DISK_BATTERY_INFO_S> kept_;
};

// Model ErrorCodes: the SAS PHY error counters of a controller and its
// expanders.
class ErrorCodes : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.raidAndDisk.ErrorCodes.ErrorCodes";
    static constexpr std::string_view CONTROLLER_SOURCE = "Raid_1";
    static constexpr std::string_view EXPANDER_PREFIX = "Expander_";

    Value getAllInfo(const CallArgs& items);

    static std::optional<int64_t> parseRaidInfo(const Value& id);
    static ResultPair getPhyErrorDeviceTypeList(int64_t adId);
    static ResultPair getPhyError(int64_t adId, const std::string& source);
    static Value counterSet(const PHY_ERR_COUNTER_S& counters);

    static void registerClass();
};

}  // namespace kelo
