/*
 * Turns RAID controller events, arcconf log lines and changes in the known controllers, disks and
 * MD arrays into refreshes of the cached resources behind LibAdapter. Each run of getAllInfo
 * empties the object's event lists, fills them from the library and the logs, and works them off
 * as list or single-item refreshes. It then compares the current item lists with those of the run
 * before and refreshes what differs. What must outlast a run sits in one process-wide State under
 * a mutex, while the event lists belong to the object. A volume event can add drive events, so the
 * lists are refreshed only after all events are collected.
 */
#include "lib/common/raidAndDisk/DiskEvent.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/DiskEventProbe.h"
#include "lib/common/raidAndDisk/SenseCode.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// Class-level state: kept across runs for the life of the process. Only the
// timer's thread runs a DiskEvent, the lock keeps a second one honest.
struct State {
    std::mutex mutex;
    // Starts empty, so the first run that finds a controller counts as a change and refreshes the
    // list.
    std::vector<std::string> lastCtrlItemList;
    std::vector<std::string> lastPchDrivesList;
    // None means no run has recorded the arrays yet, which differs from an empty list: the first
    // run only records, later ones compare.
    std::optional<std::vector<std::string>> lastMdItemList;
    // In runs, not seconds: the quotient worked out by getPCHRefreshPeriod, 0 until that has
    // succeeded once.
    int64_t PCHRefreshPeriod = 0;
    // Set only after a successful registration, so a failed one is tried again on the next run.
    std::optional<bool> isDiskInitOk;
    // Whether the drive file was there at the last check; it makes a removal count once and not on
    // each run.
    bool BoreaDriveFileStatus = true;
    std::optional<std::string> BoreaDriveSHA256;
};
// A function-local static is built on first use and its initialisation is thread-safe, so no
// start-up order matters.
State& state() {
    static State s;
    return s;
}

// A code has a meaning only within its argument group, so the tables are read through actionOf and
// a code may be added to one without touching the others.
constexpr uint32_t CTRL_UPDATE_CODES[] = {0x91, 0x92, 0x93, 0x94, 0x97, 0x98, 0x99, 0x9a, 0x9c, 0xa1, 0x12f, 0x1ef, 0x215};
// Kept apart from the update codes because they lead to no controller event: setCtrlEventList
// answers them by comparing the patrol state of the drives.
constexpr uint32_t CTRL_PATROL_CODES[] = {0x23, 0x24, 0x26, 0x27};
constexpr uint32_t VOLUME_ADD_CODES[] = {0x8a};
constexpr uint32_t VOLUME_DEL_CODES[] = {0x8b};
constexpr uint32_t VOLUME_UPDATE_CODES[] = {0x38, 0x3a, 0x3d, 0x3e, 0x40, 0x42, 0x49, 0x4a, 0x50, 0x51, 0x147, 0x197, 0x198};
constexpr uint32_t DRIVE_ADD_CODES[] = {0x5b};
constexpr uint32_t DRIVE_DEL_CODES[] = {0x70};
constexpr uint32_t DRIVE_UPDATE_CODES[] = {0x72, 0x14b, 0x1bd};

template <size_t N>
bool listed(const uint32_t (&codes)[N], uint32_t code) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Entries that are not text are dropped and anything but an array gives an empty list, so callers
// cannot tell a malformed list from an empty one.
std::vector<std::string> textItems(const Value& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const auto& item : items)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string shown(const std::vector<std::string>& list) { return toPrintedText(Value(list)); }

std::string shown(const DiskEvent::EventList& list) {
    Value value = Value::array();
    for (const auto& event : list) value.push_back(Value::array({event.action, event.item}));
    return toPrintedText(value);
}

// The text between the end of the first `after` and the last double quote
// followed by " eventTag"; none when either is missing.
std::optional<std::string> taggedValue(const std::string& line, std::string_view after) {
    const size_t start = line.find(after);
    if (start == std::string::npos) return std::nullopt;
    const size_t from = start + after.size();
    const size_t end = line.rfind("\" eventTag");
    // A tag that ends before the value starts counts as missing; without this test end - from
    // would wrap round to a huge length. For example, new state=OK" eventTag= gives OK.
    if (end == std::string::npos || end < from) return std::nullopt;
    return line.substr(from, end - from);
}

// The item fills the first of four slots and the rest stay null; every single-item call to
// LibAdapter here uses this shape.
LibAdapter::Items itemsOf(const std::string& item) { return {Value(item), Value(), Value(), Value()}; }

}  // namespace

// Puts back the initial values of State, so the next run behaves like the first of a process. The
// period stays 0 until another DiskEvent is built.
void DiskEventProbe::reset() {
    std::lock_guard lock(state().mutex);
    State& s = state();
    s.lastCtrlItemList.clear();
    s.lastPchDrivesList.clear();
    s.lastMdItemList.reset();
    s.PCHRefreshPeriod = 0;
    s.isDiskInitOk.reset();
    s.BoreaDriveFileStatus = true;
    s.BoreaDriveSHA256.reset();
}

// ---- tables ----

DiskEvent::ArgGroup DiskEvent::argGroup(uint32_t argType) {
    // The group decides which part of event.args is read later, args.ld for a volume and args.pd
    // for a drive, so a type added here must belong to events that fill that part.
    switch (argType) {
        case 0: return ArgGroup::Controller;
        case 2:
        case 8:
        case 21: return ArgGroup::Volume;
        case 10:
        case 15:
        case 35: return ArgGroup::Drive;
        default: return ArgGroup::None;
    }
}

// None means the event is not acted on. For example, 0x8b is DEL in the Volume group but gives
// none in the Drive group.
std::optional<std::string_view> DiskEvent::actionOf(ArgGroup group, uint32_t code) {
    switch (group) {
        case ArgGroup::Controller:
            if (listed(CTRL_UPDATE_CODES, code)) return UPDATE;
            return std::nullopt;
        case ArgGroup::Volume:
            if (listed(VOLUME_ADD_CODES, code)) return ADD;
            if (listed(VOLUME_DEL_CODES, code)) return DEL;
            if (listed(VOLUME_UPDATE_CODES, code)) return UPDATE;
            return std::nullopt;
        case ArgGroup::Drive:
            if (listed(DRIVE_ADD_CODES, code)) return ADD;
            if (listed(DRIVE_DEL_CODES, code)) return DEL;
            if (listed(DRIVE_UPDATE_CODES, code)) return UPDATE;
            return std::nullopt;
        case ArgGroup::None: return std::nullopt;
    }
    return std::nullopt;
}

bool DiskEvent::isPatrolCode(uint32_t code) { return listed(CTRL_PATROL_CODES, code); }

// ---- construction and settings ----

DiskEvent::DiskEvent() {
    // Unreadable settings must not stop the object from being built; the period then keeps its
    // earlier value, which is 0 in a fresh process.
    try {
        getPCHRefreshPeriod();
    } catch (const std::exception&) {
        logger().error("get PCHRefreshPeriod from Monitor.ini file failed");
    }
}

int64_t DiskEvent::PCHRefreshPeriod() {
    std::lock_guard lock(state().mutex);
    return state().PCHRefreshPeriod;
}

// Expresses the direct-disk interval as a number of DiskEvent intervals. A missing file or entry
// throws, an interval out of scope keeps the old period, and an unusable divisor stores 0. The
// lock is taken only for the final store, so the file is read without it.
void DiskEvent::getPCHRefreshPeriod() {
    const auto table = JsonFile::load(installPath(std::string(MonitorCfgPath)));
    if (!table || !table->is_object()) throw KeloException("config/Monitor.ini cannot be read.");
    const Value pch = table->value("PCHRefreshTime", Value::object());
    const Value own = table->value(std::string(MODEL), Value::object());
    if (!pch.is_object() || !own.is_object()) throw KeloException("no PCHRefreshTime or DiskEvent entry");
    const Value interval = pch.value("intervalTime", Value());
    const Value low = pch.value("minIntervalTime", Value());
    const Value high = pch.value("maxIntervalTime", Value());
    // The type tests come first because get<int64_t> would throw on text or null; a negative
    // interval is refused whatever the configured bounds say.
    if (!interval.is_number_integer() || !low.is_number_integer() || !high.is_number_integer() ||
        interval.get<int64_t>() < 0 || !CommonMethods::checkInputValueScope(interval, low, high)) {
        logger().error("The PCHRefreshPeriod is out of scope, please check it in Monitor.ini file");
        return;
    }
    const Value divisor = own.value("intervalTime", Value());
    int64_t period = 0;
    if (!divisor.is_number_integer() || divisor.get<int64_t>() == 0) {
        logger().error("Failed to divide the PCHRefreshTime interval by the DiskEvent interval %s.",
                       toPrintedText(divisor));
    } else {
        // Whole-number division: an interval of 300 with a DiskEvent interval of 60 gives 5, and
        // 50 with 60 gives 0.
        period = interval.get<int64_t>() / divisor.get<int64_t>();
    }
    std::lock_guard lock(state().mutex);
    state().PCHRefreshPeriod = period;
}

// ---- the run ----

Value DiskEvent::getAllInfo(const CallArgs&) {
    // Events left from an earlier run of the same object would otherwise be refreshed a second
    // time.
    ctrlEvents_.clear();
    driveEvents_.clear();
    volumeEvents_.clear();
    // Runs one part of the work and logs what it throws, so a failure ends that part only and the
    // later ones still run.
    auto step = [](const char* name, auto&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            logger().exception("Disk event step %s failed: %s", std::string(name), std::string(e.what()));
        }
    };
    // Events collected before a throw stay in the lists, so the next step still works on them.
    step("events", [&] {
        checkRaidEvent();
        checkDriveState();
    });
    step("refresh", [&] {
        setResourceRefresh(volumeEvents_, VOLUMES);
        setResourceRefresh(driveEvents_, DRIVES);
        setResourceRefresh(ctrlEvents_, CONTROLLERS, std::string(BATTERY));
    });
    step("controllers", [&] {
        // The item list is read straight after getBdfInfo, here and again with "PCH" in the next
        // step; each call and its read of items() must stay together.
        self().getBdfInfo();
        const std::vector<std::string> current = textItems(self().items());
        std::vector<std::string> last;
        {
            // The mutex is not recursive, so it is held for the copy alone. Code run between the
            // copy and the store may lock it again, as checkBoreaDriveContent does in the next
            // step.
            std::lock_guard lock(state().mutex);
            last = state().lastCtrlItemList;
        }
        // The order counts too: the same controllers listed in another order are taken as a
        // change.
        if (current != last) {
            logger().info("Controller list: %s, last controller list: %s", shown(current), shown(last));
            refreshList(CONTROLLERS, std::string(BATTERY));
        }
        std::lock_guard lock(state().mutex);
        // Stored after the refresh, so if the refresh throws, the old list stays and the next run
        // sees the difference again.
        state().lastCtrlItemList = current;
    });
    // Declared outside the step because the readings step below walks it; if the disk step fails
    // before filling it, that walk has nothing to do.
    std::vector<std::string> pchItems;
    step("direct disks", [&] {
        self().getBdfInfo(std::string("PCH"), true, true);
        pchItems = textItems(self().items());
        // Called ahead of the comparison and not inside it: a short-circuited || would leave the
        // new digest unrecorded when the disk list changed as well, and the next run would refresh
        // once more.
        const bool fileChanged = checkBoreaDriveContent();
        std::vector<std::string> last;
        {
            std::lock_guard lock(state().mutex);
            last = state().lastPchDrivesList;
        }
        if (pchItems != last || fileChanged) {
            logger().info("PCH disk list: %s, last PCH disk list: %s", shown(pchItems), shown(last));
            refreshList(DRIVES);
            refreshList(VOLUMES);
            checkSenseCodeInformation(last, pchItems);
            logger().info("Refresh Volumes and Drives info.");
            std::lock_guard lock(state().mutex);
            state().lastPchDrivesList = pchItems;
        }
    });
    step("direct disk readings", [&] {
        // PCHRefreshPeriod takes and releases the state lock before recheckBDF starts, so the lock
        // is not held during the readings.
        if (!self().recheckBDF(PCHRefreshPeriod())) return;
        for (const auto& item : pchItems) {
            refreshDynamic(DRIVES, item);
            // Spreads the readings out; the step grows by one pause for each disk.
            BaseLibClass::pause(ItemPause);
        }
    });
    step("MD arrays", [&] {
        const std::vector<std::string> md = getSoftRaidMdItemList();
        std::optional<std::vector<std::string>> last;
        {
            std::lock_guard lock(state().mutex);
            last = state().lastMdItemList;
        }
        if (last && *last == md) return;
        // On the first run there is nothing to compare with, so the arrays are only recorded.
        if (last) {
            refreshList(VOLUMES);
            // The lists differ here, so an empty one means the first array appeared or the last
            // one went. Going from none to md0 refreshes volumes and controllers; going from md0
            // to md0 and md1 refreshes volumes only.
            if (md.empty() || last->empty()) refreshList(CONTROLLERS);
        }
        std::lock_guard lock(state().mutex);
        state().lastMdItemList = md;
    });
    step("lists", [&] {
        if (!self().recheckBDF(RAIDRreshPeriod)) return;
        refreshList(DRIVES);
        refreshList(VOLUMES);
    });
    step("MD volumes", [&] { refreshSoftRaidMdItems(); });
    // The run leaves its results in the refreshed cache, so the return value is a plain null.
    return Value();
}

// ---- controller events ----

DiskCLib& DiskEvent::lib() { return StorageControllers::diskLib(); }

int DiskEvent::getMaxEventCntPerCycle() {
    // Keep the controller object alive for the call.
    const auto object = BaseLibClass::getRaidObj();
    auto* ctrl = dynamic_cast<StorageControllers*>(object.get());
    // Covers a missing object as well, since a dynamic_cast of a null pointer gives null.
    // checkRaidEvent takes 0 as the sign to leave the library alone.
    if (ctrl == nullptr) return 0;
    return ctrl->isAllRaidSupported() ? MaxEventCntPerCycle : 0;
}

// Reads both event sources. An arcconf failure is caught on its own so that the library's events
// are still fetched. Those need one successful libDiskInit(true) per process, remembered in
// isDiskInitOk.
void DiskEvent::checkRaidEvent() {
    try {
        arcconfCheckRaidEvent();
    } catch (const std::exception& e) {
        logger().exception("Failed to check arcconf events: %s", std::string(e.what()));
    }
    int budget = getMaxEventCntPerCycle();
    if (budget != 0) {
        bool registered = false;
        {
            std::lock_guard lock(state().mutex);
            registered = state().isDiskInitOk.value_or(false);
        }
        if (!registered) {
            if (lib().libDiskInit(true)) {
                std::lock_guard lock(state().mutex);
                state().isDiskInitOk = true;
                logger().info("Register disk event successfully.");
            } else {
                // Without registration no events are fetched in this run.
                budget = 0;
            }
        }
    }
    if (budget == 0) return;
    // Held for the whole loop because ctrl is a raw pointer into it. This is a second lookup after
    // the one in getMaxEventCntPerCycle, so the cast may give null and is tested again below.
    const auto object = BaseLibClass::getRaidObj();
    auto* ctrl = dynamic_cast<StorageControllers*>(object.get());
    for (int i = 0; i < budget; ++i) {
        const auto [code, event] = lib().libDiskGetSingleEvent();
        // An empty queue uses up its turn without a log line; the loop goes on to the budget, so
        // an event that arrives meanwhile can still be taken in this run.
        if (code == EventQueueEmpty) continue;
        if (code < 0) {
            logger().debug("Failed to get disk event, result: %d.", code);
            continue;
        }
        if (ctrl == nullptr) continue;
        // One event that cannot be handled must not cost the remaining ones their turn.
        try {
            handleEvent(event, *ctrl);
        } catch (const std::exception& e) {
            logger().exception("Failed to handle disk event: %s", std::string(e.what()));
        }
    }
}

void DiskEvent::handleEvent(const SL_EVENT_DETAIL_T& event, StorageControllers& ctrl) {
    const MR_EVT_DETAIL& detail = event.evtDetail;
    logger().info(
        "Disk event information: %x, argument type: 0x%x=%d, code 0x%x=%d, sequence number: %d, time stamp: %d.",
        event.ctrlId, unsigned{detail.argType}, unsigned{detail.argType}, detail.code, detail.code, detail.seqNum,
        detail.timeStamp);
    // Item names are built from the controller's item and not from the library's id, so an event
    // whose id has no match is dropped.
    const auto ctrlItem = ctrl.getAdBdfById(event.ctrlId);
    if (!ctrlItem) {
        logger().error("Failed to get controller for %s.", format("%x", event.ctrlId));
        return;
    }
    switch (argGroup(detail.argType)) {
        case ArgGroup::Controller:
            setCtrlEventList(detail, *ctrlItem);
            logger().info("Controller event list: %s", shown(ctrlEvents_));
            break;
        case ArgGroup::Volume:
            setVolumeEventList(detail, *ctrlItem);
            logger().info("Volume event list: %s", shown(volumeEvents_));
            break;
        case ArgGroup::Drive:
            setDriveEventList(detail, *ctrlItem);
            logger().info("Disk event list: %s", shown(driveEvents_));
            break;
        case ArgGroup::None: break;
    }
}

// Returns true only for an event not yet in the list. The volume paths rely on this to look up a
// volume's drives once, however often the event is repeated in a run.
bool DiskEvent::addOneEvent(EventList& list, Event event) {
    if (std::find(list.begin(), list.end(), event) != list.end()) return false;
    list.push_back(std::move(event));
    return true;
}

void DiskEvent::setCtrlEventList(const MR_EVT_DETAIL& event, const std::string& ctrlItem) {
    if (actionOf(ArgGroup::Controller, event.code)) {
        addOneEvent(ctrlEvents_, {std::string(UPDATE), ctrlItem});
    } else if (isPatrolCode(event.code)) {
        // Rereads the cached drives at once, so a patrol event costs one dynamic refresh per
        // drive.
        checkDrivePatrolState();
    }
}

// The number is text because arcconf delivers it as text, while the library's targetId is
// converted first. Controller item 3_0 and number 1 give RAID_3_0_Volume1.
std::string DiskEvent::volumeItem(const std::string& ctrlItem, const std::string& number) {
    return "RAID_" + ctrlItem + "_Volume" + number;
}

// A controller item without an underscore has no enclosure in its drive names. Enclosure 8 and
// slot 4 give RAID_3_Slot4 for item 3, but RAID_3_0-Enclosure8_Slot4 for item 3_0.
// getExistingDriveItem takes these forms apart, so the two must change together.
std::string DiskEvent::driveItem(const std::string& ctrlItem, uint32_t enclosure, uint32_t slot) {
    if (!text::contains(ctrlItem, "_")) return "RAID_" + ctrlItem + "_Slot" + std::to_string(slot);
    return "RAID_" + ctrlItem + "-Enclosure" + std::to_string(enclosure) + "_Slot" + std::to_string(slot);
}

void DiskEvent::setVolumeEventList(const MR_EVT_DETAIL& event, const std::string& ctrlItem) {
    const auto action = actionOf(ArgGroup::Volume, event.code);
    if (!action) return;
    const Event entry{std::string(*action), volumeItem(ctrlItem, std::to_string(event.args.ld.targetId))};
    if (addOneEvent(volumeEvents_, entry)) setDriveEventListByVolume(entry);
}

// A deleted volume's drives come from the cached copy, so this must run before the refresh step
// replaces it. For an added volume the drives are fetched anew. An update changes no drive events.
void DiskEvent::setDriveEventListByVolume(const Event& event) {
    if (event.action == DEL) {
        if (const auto held = cachedResource(VOLUMES, event.item)) addAssociatedDrivesToEventList(*held);
    } else if (event.action == ADD) {
        addDrivesOfRefreshedVolume(event.item);
    }
}

void DiskEvent::addDrivesOfRefreshedVolume(const std::string& item) {
    const Value reply = refreshItem(VOLUMES, item);
    // A reply whose status is not OK adds no drives; the volume event itself stays in its list.
    if (LibAdapter::checkStatusIsOk(reply)) addAssociatedDrivesToEventList(reply.value("message", Value()));
}

// Adds an update for each drive named under SpanList and PhyDiskList. Two spans holding a, b and
// b, c give a, b and c once each, because addOneEvent drops the repeat. Parts with an unexpected
// shape are skipped.
void DiskEvent::addAssociatedDrivesToEventList(const Value& volume) {
    try {
        // The key must be tested first, since operator[] on a const Value requires it to exist.
        if (!volume.is_object() || !volume.contains("SpanList")) return;
        const Value& spans = volume["SpanList"];
        if (!spans.is_array()) return;
        for (const auto& span : spans) {
            if (!span.is_object() || !span.contains("PhyDiskList") || !span["PhyDiskList"].is_array()) continue;
            for (const auto& drive : span["PhyDiskList"])
                if (drive.is_string()) addOneEvent(driveEvents_, {std::string(UPDATE), drive.get<std::string>()});
        }
    } catch (const std::exception& e) {
        logger().exception("Failed to set the update event: %s.", std::string(e.what()));
    }
}

void DiskEvent::setDriveEventList(const MR_EVT_DETAIL& event, const std::string& ctrlItem) {
    const uint32_t slot = event.args.pd.slotNumber;
    const uint32_t enclosure = event.args.pd.enclIndex;
    const auto action = actionOf(ArgGroup::Drive, event.code);
    if (!action) return;
    // Added and removed drives get a name built from enclosure and slot, as the cache need not
    // hold them. An update has to name items that already exist, so it is looked up instead.
    if (*action != UPDATE) {
        addOneEvent(driveEvents_, {std::string(*action), driveItem(ctrlItem, enclosure, slot)});
        return;
    }
    // None means there is no cached drive list and is logged; an empty result simply adds nothing.
    const auto found = getExistingDriveItem(ctrlItem, slot);
    if (!found) {
        logger().warning("Failed to get disk item for %s/%s/%s.", ctrlItem, std::to_string(enclosure),
                         std::to_string(slot));
        return;
    }
    for (const auto& item : *found) addOneEvent(driveEvents_, {std::string(UPDATE), item});
}

// Finds cached drive names by controller and slot; the enclosure plays no part. Without an
// underscore in the controller item the name is fully determined, so it is built without asking
// the cache.
std::optional<std::vector<std::string>> DiskEvent::getExistingDriveItem(const std::string& ctrlItem, uint32_t slot) {
    const std::string slotText = std::to_string(slot);
    if (!text::contains(ctrlItem, "_")) return std::vector<std::string>{"RAID_" + ctrlItem + "_Slot" + slotText};
    const auto cached = cachedItems(DRIVES);
    if (!cached) return std::nullopt;
    const std::string head = "RAID_" + ctrlItem;
    std::vector<std::string> found;
    for (const auto& item : *cached) {
        if (!text::startsWith(item, head)) continue;
        // For item 3_0 and slot 4, RAID_3_0-Enclosure8_Slot4 leaves -Enclosure8_Slot4 here, is cut
        // to Slot4 and matches.
        std::string_view rest = std::string_view(item).substr(head.size());
        if (text::startsWith(rest, "-")) {
            const size_t at = rest.find("Slot");
            if (at == std::string_view::npos) continue;
            rest = rest.substr(at);
        }
        // A prefix match on purpose: slot 1 also names slots 10 to 19.
        if (text::startsWith(rest, "Slot" + slotText)) found.push_back(item);
    }
    return found;
}

void DiskEvent::checkDrivePatrolState() {
    const auto items = cachedItems(DRIVES);
    if (!items) return;
    for (const auto& item : *items) {
        // Must be read before refreshDynamic, or there would be no old state left to compare with.
        const auto before = cachedResource(DRIVES, item);
        const Value reply = refreshDynamic(DRIVES, item);
        if (!before || before->is_null() || !LibAdapter::checkStatusIsOk(reply)) continue;
        const Value after = reply.value("message", Value());
        if (!before->is_object() || !after.is_object()) continue;
        // A PatrolState missing on both sides reads as null twice and counts as unchanged.
        if (after.value("PatrolState", Value()) != before->value("PatrolState", Value()))
            driveEvents_.push_back({std::string(UPDATE), item});
    }
}

// ---- drive state ----

std::optional<bool> DiskEvent::isDiskOffline(const std::optional<std::string>& driveName,
                                             const std::optional<std::string>& guid) {
    logger().info("Disk %s/%s is not offline.", driveName.value_or("None"), guid.value_or("None"));
    return false;
}

// Adds an update only where the answer of isDiskOffline and the cached Status disagree, so a drive
// whose state is already cached correctly is not refreshed for it on each run.
void DiskEvent::checkDriveState() {
    const auto items = cachedItems(DRIVES);
    if (!items) return;
    for (const auto& item : *items) {
        const auto drive = cachedResource(DRIVES, item);
        if (!drive || !drive->is_object()) continue;
        const Value capacity = drive->value("CapacityBytes", Value());
        // A drive with no capacity, or a capacity of 0, is passed over before its state is asked
        // for.
        if (capacity.is_null() || (capacity.is_number() && capacity == 0)) continue;
        auto textOf = [&](const char* key) -> std::optional<std::string> {
            const Value v = drive->value(key, Value());
            if (v.is_string()) return v.get<std::string>();
            return std::nullopt;
        };
        const auto offline = isDiskOffline(textOf("OSDriveName"), textOf("GUID"));
        if (!offline) continue;
        // A missing Status becomes the text None, which counts as not OFFLINE in both tests below.
        const std::string status = textOf("Status").value_or("None");
        if (*offline && status != "OFFLINE") {
            logger().warning("disk [%s] becomes offline, last state %s.", item, status);
            driveEvents_.push_back({std::string(UPDATE), item});
        } else if (!*offline && status == "OFFLINE") {
            logger().warning("disk [%s] is not offline now.", item);
            driveEvents_.push_back({std::string(UPDATE), item});
        }
    }
}

// ---- arcconf event logs ----

void DiskEvent::arcconfCheckRaidEvent() {
    const std::string tool = installPath(std::string(ArcconfPath));
    // A host without the tool has no arcconf logs to read, so this is a normal end and not an
    // error.
    if (!std::filesystem::exists(tool)) return;
    for (const std::string& bdf : StorageControllers::controllerModelIds()) {
        const auto number = StorageControllers::getControllerIdFromBdf(Value(bdf));
        if (!number) continue;
        const ResultPair result = BaseLibClass::execCommand({tool, "getlogs", *number, "event"});
        if (result.code != 0) {
            logger().debug("Get arcconf info failed,ret = %s", toPrintedText(result.toValue()));
            continue;
        }
        if (!result.data.is_string()) continue;
        for (const std::string& line : text::lines(result.data.get_ref<const std::string&>())) {
            const size_t change = line.find("State change");
            if (change != std::string::npos && line.find("logical drive", change) != std::string::npos) {
                const size_t last = line.rfind("logical drive");
                // Passes on what follows the last "logical drive". From State change: logical
                // drive 2, new state=OK" eventTag= it hands over 2, new state=OK" eventTag=, which
                // becomes an ADD for volume 2 of this controller.
                addArcconfEventToVolumeList(line.substr(last + std::string_view("logical drive").size()), bdf);
            }
            const size_t plug = line.rfind("Hot-plug");
            if (plug != std::string::npos) addArcconfEventToDriveList(line.substr(plug + std::string_view("Hot-plug").size()));
        }
    }
}

void DiskEvent::addArcconfEventToVolumeList(const std::string& line, const std::string& bdf) {
    const auto newState = taggedValue(line, "new state=");
    if (!newState) return;
    const size_t comma = line.find(',');
    // The volume number is what stands before the first comma, or the whole text if there is none.
    const std::string number = text::strip(comma == std::string::npos ? line : line.substr(0, comma));
    const std::string item = volumeItem(bdf, number);
    // OK maps to ADD and UNUSED to DEL; any other state is an update.
    std::string_view action = UPDATE;
    if (*newState == "OK") action = ADD;
    else if (*newState == "UNUSED") action = DEL;
    if (addOneEvent(volumeEvents_, {std::string(action), item})) addDrivesOfRefreshedVolume(item);
}

// Finds the drive by serial number alone, so no controller is needed, and stops at the first
// match. The comparison is between Values, so a cached serial that is not text does not match.
void DiskEvent::addArcconfEventToDriveList(const std::string& line) {
    const auto serial = taggedValue(line, "SN=");
    if (!serial) return;
    const std::string wanted = text::strip(*serial);
    const auto items = cachedItems(DRIVES);
    if (!items) return;
    for (const auto& item : *items) {
        const auto drive = cachedResource(DRIVES, item);
        if (!drive || !drive->is_object() || drive->value("SerialNumber", Value()) != Value(wanted)) continue;
        addOneEvent(driveEvents_, {std::string(UPDATE), item});
        return;
    }
}

// ---- refreshes ----

void DiskEvent::setResourceRefresh(const EventList& events, std::string_view model,
                                   const std::optional<std::string>& childPath) {
    // Sorts events into two kinds of work: added or removed items call for the whole list, updated
    // ones only for their own dynamic data.
    if (events.empty()) return;
    std::vector<std::string> getList;
    std::vector<std::string> updateList;
    std::string remembered;
    for (const auto& event : events) {
        logger().debug("%s event: %s %s", std::string(model), event.action, event.item);
        if (event.action == UPDATE) {
            updateList.push_back(event.item);
            continue;
        }
        const auto held = std::find(getList.begin(), getList.end(), event.item);
        if (held == getList.end()) {
            getList.push_back(event.item);
            remembered = event.action;
        } else if (event.action != remembered) {
            // With a single item X, DEL then ADD takes X off the list and refreshes it as an
            // update, since it is present again; ADD then DEL leaves nothing to do.
            getList.erase(held);
            if (event.action == ADD) updateList.push_back(event.item);
        }
    }
    // One refresh covers all added and removed items, so it only matters whether getList is empty.
    // It comes before the single updates.
    if (!getList.empty()) {
        logger().info("Refresh all information, module: %s.", std::string(model));
        refreshList(model, childPath);
    }
    for (const auto& item : updateList) {
        logger().info("Refresh dynamic information, module: %s %s.", std::string(model), item);
        refreshDynamic(model, item);
        BaseLibClass::pause(ItemPause);
    }
}

// The true asks for the model's whole list; the two functions below pass false and name one item.
Value DiskEvent::refreshList(std::string_view model, const std::optional<std::string>& childPath) {
    return LibAdapter::libTimerInterface(Value(std::string(model)), "All", true, nullptr,
                                         childPath ? Value(*childPath) : Value());
}

// Fetches everything about one item; the reply carries a status and, under message, the resource
// itself.
Value DiskEvent::refreshItem(std::string_view model, const std::string& item) {
    return LibAdapter::libTimerInterface(Value(std::string(model)), "All", false, nullptr, nullptr, itemsOf(item));
}

// Renews only the changing part of one item, which is why updates use it instead of a full fetch.
Value DiskEvent::refreshDynamic(std::string_view model, const std::string& item) {
    return LibAdapter::libTimerInterface(Value(std::string(model)), "Dynamic", false, nullptr, nullptr,
                                         itemsOf(item));
}

// None means no list is cached, an empty vector that the cached list names no items; callers give
// up on none.
std::optional<std::vector<std::string>> DiskEvent::cachedItems(std::string_view model) {
    const auto held = LibAdapter::getExistResource(Value(std::string(model)), LibAdapter::ITEMS_SLOT);
    if (!held || !held->is_array()) return std::nullopt;
    return textItems(*held);
}

// May be null, so callers test it first. The shared pointer keeps the value alive for as long as
// the caller holds it.
std::shared_ptr<const Value> DiskEvent::cachedResource(std::string_view model, const std::string& item) {
    return LibAdapter::getExistResource(Value(std::string(model)), LibAdapter::ALL_SLOT, itemsOf(item));
}

// ---- the storage platform's drive file ----

std::string DiskEvent::boreaDriveFilePath() const { return std::string(BaseLibClass::VizazoroDrivePath); }

// Reports each change of the drive file once: a removal, or contents that differ from the recorded
// digest. A file that comes back with its old contents is no change, because the digest survives
// the removal.
bool DiskEvent::checkBoreaDriveContent() {
    auto& env = BaseLibClass::storageEnv();
    if (!env.IsSorvikWithDrive.load()) return false;
    const std::string path = boreaDriveFilePath();
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // absent.
    if (!std::filesystem::exists(path, error)) {
        std::lock_guard lock(state().mutex);
        // The flag starts as true, so a file absent at the very first check is reported as
        // removed, once.
        if (!state().BoreaDriveFileStatus) return false;
        logger().error("VizazORO drive file has been removed");
        state().BoreaDriveFileStatus = false;
        env.IsBoreaDriveRefreshed.store(true);
        return true;
    }
    // Computed before the lock is taken, so reading the file does not hold up others that need the
    // state.
    const auto digest = CommonMethods::getChecksumData(path, "sha256");
    std::lock_guard lock(state().mutex);
    state().BoreaDriveFileStatus = true;
    // The first digest has nothing to be compared with, so it is only recorded.
    if (!state().BoreaDriveSHA256) {
        state().BoreaDriveSHA256 = digest;
        return false;
    }
    if (digest == state().BoreaDriveSHA256) return false;
    logger().info("VizazORO drive file has been modified");
    state().BoreaDriveSHA256 = digest;
    env.IsBoreaDriveRefreshed.store(true);
    return true;
}

// ---- sense codes after a removed disk ----

void DiskEvent::checkSenseCodeInformation(const std::vector<std::string>& previous,
                                          const std::vector<std::string>& current) {
    // Only a vanished disk counts: a, b becoming a, c is a removal, while a becoming a, b is not.
    // On the first run the previous list is empty, so nothing can be missing.
    const bool removed = std::any_of(previous.begin(), previous.end(), [&](const std::string& item) {
        return std::find(current.begin(), current.end(), item) == current.end();
    });
    if (!removed) {
        logger().debug("No disk is removed.");
        return;
    }
    // Failures end here so that getAllInfo goes on to record the new disk list; otherwise the next
    // run would see the same removal and refresh again.
    try {
        const auto object = LibAdapter::getClassObjectByItems(Value(std::string(SenseCode::MODEL)));
        auto* watcher = dynamic_cast<SenseCode*>(object.get());
        if (watcher != nullptr) {
            // Takes turns with the watcher's own timer on the kept object.
            std::lock_guard turn(object->callMutex());
            // checkSenseCode runs only after a successful read; a false answer ends in the same
            // debug line as a missing watcher.
            if (watcher->readFollowerOnce()) {
                watcher->checkSenseCode();
                return;
            }
        }
        logger().debug("No LogRotate object in SenseCode module.");
    } catch (const std::exception&) {
        logger().exception("check sense code failed");
    }
}

}  // namespace kelo
