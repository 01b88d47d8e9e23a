// Model DiskEvent, platform-neutral half: the timer run that watches the
// host's storage for changes and decides which of Volumes, Drives and
// StorageControllers the dispatcher reads again, the whole list or one
// item. It builds no resource itself; every refresh goes through the
// dispatcher's timer entry, which stores the result and raises the change
// events that reach the BMC.
//
// Sources, in the order of a run: the controller event queue of the native
// library, the arcconf event logs, the offline state of the cached drives,
// the PCI list of controllers, the directly attached disks (and the storage
// platform's drive file), the MD arrays.
//
// The platform class derives from its collector base and from this class;
// self() hands this half the collector it is part of, and the three hooks
// at the end are the host's.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Value.h"
#include "native/libdiskagent/include/diskagent.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class DiskCLib;
class StorageControllers;

class DiskEvent {
public:
    static constexpr std::string_view MODEL = "DiskEvent";
    static constexpr std::string_view VOLUMES = "Volumes";
    static constexpr std::string_view DRIVES = "Drives";
    static constexpr std::string_view CONTROLLERS = "StorageControllers";
    static constexpr std::string_view BATTERY = "Battery";
    static constexpr std::string_view ADD = "Add";
    static constexpr std::string_view DEL = "Del";
    static constexpr std::string_view UPDATE = "Update";
    static constexpr std::string_view MonitorCfgPath = "config/Monitor.ini";
    static constexpr std::string_view ArcconfPath = "bin/arcconf";
    static constexpr int64_t RAIDRreshPeriod = 30;
    static constexpr int MaxEventCntPerCycle = 50;
    static constexpr int EventQueueEmpty = DISK_ERR_QUEUE_EMPTY;

    // Argument-type names of controller events, by the event's argType.
    static constexpr std::array<std::string_view, 54> evtArgList{
        "MR_EVT_ARGS_NONE",          "MR_EVT_ARGS_CDB_SENSE",       "MR_EVT_ARGS_LD",
        "MR_EVT_ARGS_LD_COUNT",      "MR_EVT_ARGS_LD_LBA",          "MR_EVT_ARGS_LD_OWNER",
        "MR_EVT_ARGS_LD_LBA_PD_LBA", "MR_EVT_ARGS_LD_PROG",         "MR_EVT_ARGS_LD_STATE",
        "MR_EVT_ARGS_LD_STRIP",      "MR_EVT_ARGS_PD",              "MR_EVT_ARGS_PD_ERR",
        "MR_EVT_ARGS_PD_LBA",        "MR_EVT_ARGS_PD_LBA_LD",       "MR_EVT_ARGS_PD_PROG",
        "MR_EVT_ARGS_PD_STATE",      "MR_EVT_ARGS_PCI",             "MR_EVT_ARGS_RATE",
        "MR_EVT_ARGS_STR",           "MR_EVT_ARGS_TIME",            "MR_EVT_ARGS_ECC",
        "MR_EVT_ARGS_LD_PROP",       "MR_EVT_ARGS_PD_SPARE",        "MR_EVT_ARGS_PD_INDEX",
        "MR_EVT_ARGS_DIAG_PASS",     "MR_EVT_ARGS_DIAG_FAIL",       "MR_EVT_ARGS_PD_LBA_LBA",
        "MR_EVT_ARGS_PORT_PHY",      "MR_EVT_ARGS_PD_MISSING",      "MR_EVT_ARGS_PD_ADDRESS",
        "MR_EVT_ARGS_BITMAP",        "MR_EVT_ARGS_CONNECTOR",       "MR_EVT_ARGS_PD_PD",
        "MR_EVT_ARGS_PD_FRU",        "MR_EVT_ARGS_PD_PATHINFO",     "MR_EVT_ARGS_PD_POWER_STATE",
        "MR_EVT_ARGS_GENERIC",       "MR_EVT_ARGS_KEYINFO",         "MR_EVT_ARGS_LD_LD",
        "MR_EVT_ARGS_LD_PIT",        "MR_EVT_ARGS_LD_VIEW",         "MR_EVT_ARGS_LD_SNAP_PROG",
        "MR_EVT_ARGS_PFINFO",        "MR_EVT_ARGS_LD_PROP_PS",      "MR_EVT_ARGS_PD_TEMP",
        "MR_EVT_ARGS_PD_LIFE",       "MR_EVT_ARGS_MODE",            "MR_EVT_ARGS_LD_INCOMPATIBLE",
        "MR_EVT_ARGS_PD_INCOMPATIBLE", "MR_EVT_ARGS_PDLD_OPERATION_DELAYED", "MR_EVT_ARGS_LD_VF_MAP",
        "MR_EVT_ARGS_PD_DEGRADED_MEDIA", "MR_EVT_ARGS_BBU_SCAP_INFO", "MR_EVT_ARGS_PD_INQ"};

    // The three groups of argument types acted on.
    enum class ArgGroup { None, Controller, Volume, Drive };
    static ArgGroup argGroup(uint32_t argType);
    // The action of a code in its group: "Add", "Del" or "Update"; none for
    // a code that group ignores. Controller patrol codes answer none here
    // (isPatrolCode tells them).
    static std::optional<std::string_view> actionOf(ArgGroup group, uint32_t code);
    static bool isPatrolCode(uint32_t code);

    // One entry of an event list: an action and an item id.
    struct Event {
        std::string action;
        std::string item;
        bool operator==(const Event&) const = default;
    };
    using EventList = std::vector<Event>;

    DiskEvent();
    virtual ~DiskEvent() = default;

    // ---- collector operation ----
    // One run; its result is nobody's resource.
    Value getAllInfo(const CallArgs& items);

    // ---- the steps ----
    void getPCHRefreshPeriod();
    void setResourceRefresh(const EventList& events, std::string_view model,
                            const std::optional<std::string>& childPath = std::nullopt);
    std::optional<std::vector<std::string>> getExistingDriveItem(const std::string& ctrlItem, uint32_t slot);
    // Appends the event unless an equal one is present; whether it did.
    static bool addOneEvent(EventList& list, Event event);
    int getMaxEventCntPerCycle();
    bool checkBoreaDriveContent();
    void checkRaidEvent();
    void arcconfCheckRaidEvent();
    void addArcconfEventToVolumeList(const std::string& line, const std::string& bdf);
    void addArcconfEventToDriveList(const std::string& line);
    void checkDriveState();
    void checkDrivePatrolState();
    void setCtrlEventList(const MR_EVT_DETAIL& event, const std::string& ctrlItem);
    void setVolumeEventList(const MR_EVT_DETAIL& event, const std::string& ctrlItem);
    void setDriveEventList(const MR_EVT_DETAIL& event, const std::string& ctrlItem);
    void setDriveEventListByVolume(const Event& event);
    void addAssociatedDrivesToEventList(const Value& volume);
    void checkSenseCodeInformation(const std::vector<std::string>& previous, const std::vector<std::string>& current);

    // ---- the host's operations ----
    // The MD array names the host's volume collector lists (none here).
    virtual std::vector<std::string> getSoftRaidMdItemList() { return {}; }
    virtual void refreshSoftRaidMdItems() {}
    // true, false, or none when it cannot be told.
    virtual std::optional<bool> isDiskOffline(const std::optional<std::string>& driveName,
                                              const std::optional<std::string>& guid);

    // Every how many runs the direct disks' dynamic data is refreshed.
    static int64_t PCHRefreshPeriod();

protected:
    // The pause between two item reads of one run.
    static constexpr std::chrono::milliseconds ItemPause{100};

    virtual BaseLibClass& self() = 0;
    // The host path of the storage platform's drive file.
    virtual std::string boreaDriveFilePath() const;

    // ---- refreshes through the dispatcher ----
    static Value refreshList(std::string_view model, const std::optional<std::string>& childPath = std::nullopt);
    static Value refreshItem(std::string_view model, const std::string& item);
    static Value refreshDynamic(std::string_view model, const std::string& item);
    // The cached member list of a model; none when nothing is cached.
    static std::optional<std::vector<std::string>> cachedItems(std::string_view model);
    // The cached resource of one item, shared, not copied; none when none.
    static std::shared_ptr<const Value> cachedResource(std::string_view model, const std::string& item);

private:
    static std::string volumeItem(const std::string& ctrlItem, const std::string& number);
    static std::string driveItem(const std::string& ctrlItem, uint32_t enclosure, uint32_t slot);
    // Reads the volume again and queues an update of each of its drives.
    void addDrivesOfRefreshedVolume(const std::string& item);
    void handleEvent(const SL_EVENT_DETAIL_T& event, StorageControllers& controllers);
    static DiskCLib& lib();

    EventList ctrlEvents_;
    EventList driveEvents_;
    EventList volumeEvents_;
};

}  // namespace kelo
