// Names of the disks that hang directly on a SATA or SAS controller: the
// controller's port ("ata3"), SCSI host ("host0") or PHY slot ("disk12"), on
// every board form and storage-driver variant.
#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Ends with a slash, so callers append a name or a glob pattern directly.
std::string controllerDir(const std::string& bdf) { return std::string(BaseLibClass::_local__pciPath) + bdf + "/"; }

std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An unknown board becomes the empty string, which equals none of the board names, so the callers
// fall through to their general rules.
std::string board() { return BaseLibClass::getServerBoardName().value_or(""); }

// The ids of the drive-slot file name directories below the controller.
bool isScsiAddress(std::string_view id) {
    // The id goes into a glob pattern as it stands. Digits joined by colons, such as "0:0:3:0",
    // pass; an id with a slash or a wildcard is refused, so it cannot widen or redirect the
    // search.
    static const Regex form(R"(^[0-9]+(:[0-9]+)*$)");
    return form.fullMatch(id).has_value();
}

// The first drive-slot entry whose slot is the disk number.
std::optional<std::string> idOfSlot(const std::string& diskId) {
    const auto map = BaseLibClass::BoreaDriveContent();
    // Both sides are compared as integers, not as text. A disk id that is no number matches no
    // entry.
    const auto wanted = text::toInt<int64_t>(diskId);
    for (const auto& [id, record] : map->items()) {
        const Value slot = record.is_object() ? record.value("slot", Value()) : Value();
        if (!slot.is_string()) continue;
        const auto n = text::toInt<int64_t>(slot.get_ref<const std::string&>());
        if (wanted && n && *wanted == *n) return id;
    }
    return std::nullopt;
}

// The reverse of idOfSlot: finds the entry by its exact id and gives the slot text unconverted. A
// missing entry, or a slot that is not a string, gives no value.
std::optional<std::string> slotOfId(const std::string& id) {
    const auto map = BaseLibClass::BoreaDriveContent();
    const auto it = map->find(id);
    if (it == map->end() || !it->is_object()) return std::nullopt;
    const Value slot = it->value("slot", Value());
    if (!slot.is_string()) return std::nullopt;
    return slot.get<std::string>();
}

}  // namespace

std::optional<std::string> BaseLibClass::getServerBoardName() {
    // dmidecode runs until a name has been stored. Failures store nothing, so the next call asks
    // again.
    if (auto known = serverBoardName()) return known;
    const ResultPair result = execCommand({"dmidecode", "-t2"}, Command{"grep", "Product Name"});
    if (result.code != 0) {
        logger().error("Failed to get server board name.");
        return std::nullopt;
    }
    const auto name = CommonMethods::getValueByKey(toDisplayText(result.data), std::string("Product Name:"));
    if (!name || name->empty()) return std::nullopt;
    // Board names are compared whole elsewhere, so the stored form must match the table exactly.
    // Eight characters suit all entries but the nine-character "KRD7VBNHJ": a product name
    // "KRD7VBNHJ-01" is first cut to "KRD7VBNH", then the loop puts the full table entry in its
    // place.
    std::string stored = name->substr(0, 8);
    for (std::string_view known : boreaServerBoardNames) {
        if (text::startsWith(*name, known)) {
            stored = std::string(known);
            break;
        }
    }
    setServerBoardName(stored);
    return stored;
}

// The argument need not be a bare address: it is any piece of the resolved sysfs path, and
// getDiskNameByPort passes an address with port directories behind it. The match is a plain
// substring test, so a piece that ends in a number needs a trailing slash to be exact.
std::vector<std::string> BaseLibClass::getDiskPathByBDF(const std::string& bdf) {
    std::vector<std::string> paths;
    for (const std::string& name : HostPaths::list("/sys/block")) {
        if (!text::startsWith(name, "sd") && !text::startsWith(name, "sg")) continue;
        const auto resolved = HostPaths::resolve("/sys/block/" + name);
        if (resolved && text::contains(*resolved, bdf)) paths.push_back(*resolved);
    }
    return paths;
}

std::optional<std::string> BaseLibClass::getDiskFullHostPath(const std::string& bdf, const std::string& portInfo) {
    const auto paths = getDiskPathByBDF(bdf + "/" + portInfo);
    if (paths.empty()) return std::nullopt;
    const std::string& path = paths.front();
    // Cuts the path just above the SCSI target: ".../ata3/host2/target2:0:0/..." becomes
    // ".../ata3/host2". A path without a target is returned whole.
    const size_t target = path.find("/target");
    return target == std::string::npos ? path : path.substr(0, target);
}

// Splits the port into the last two numbers of the PHY name, 15 ports to each step: port 17 looks
// for "phy*:1:2". phyNumber does the reverse, so both must keep the same factor.
std::vector<std::string> BaseLibClass::getLumioPhyDirs(const std::string& bdf, int64_t phyPort) {
    return HostPaths::glob(controllerDir(bdf) +
                           kelo::format("host*/port*/expander*/port*/phy*:%d:%d", phyPort / 15, phyPort % 15));
}

std::vector<std::string> BaseLibClass::getOstarPhyDirs(const std::string& bdf, int64_t phyPort) {
    std::vector<std::string> dirs;
    // Ports from 16 up are looked for behind an expander with 16 taken off, so port 20 looks for
    // "phy*:4". Lower ports, and higher ones not found there, are looked for directly below the
    // host under their own number.
    if (phyPort >= 16)
        dirs = HostPaths::glob(controllerDir(bdf) + kelo::format("host*/port*/expander*/port*/phy*:%d", phyPort - 16));
    if (dirs.empty()) dirs = HostPaths::glob(controllerDir(bdf) + kelo::format("host*/port*/phy*:%d", phyPort));
    return dirs;
}

std::vector<std::string> BaseLibClass::phyDirs(const std::string& bdf, int64_t phyPort) {
    const std::string name = board();
    std::vector<std::string> dirs;
    if (name == LUMIO_BOARD) dirs = getLumioPhyDirs(bdf, phyPort);
    else if (name == OSTAR_BOARD) dirs = getOstarPhyDirs(bdf, phyPort);
    else dirs = HostPaths::glob(controllerDir(bdf) + kelo::format("host*/port*/expander*/port*/phy*:%d", phyPort));
    // A controller without an expander has one directory level pair less, so an empty result is
    // tried again on the shorter path with the unchanged port number.
    if (dirs.empty()) dirs = HostPaths::glob(controllerDir(bdf) + kelo::format("host*/port*/phy*:%d", phyPort));
    return dirs;
}

// Turns a directory name back into the port number that phyDirs searched for. "phy-0:1:2" gives 1
// * 15 + 2 = 17 on the Lumio board, 16 + 2 = 18 on the Ostar board and 2 elsewhere; "phy-0:5"
// gives 5 on all of them. A piece that is no number gives no value.
std::optional<int64_t> BaseLibClass::phyNumber(const std::string& phyDir) {
    const size_t at = phyDir.rfind("phy-");
    if (at == std::string::npos) return std::nullopt;
    std::vector<int64_t> numbers;
    for (const std::string& piece : text::split(phyDir.substr(at + 4), ":")) {
        const auto n = text::toInt<int64_t>(piece);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    if (numbers.empty()) return std::nullopt;
    const std::string name = board();
    if (name == LUMIO_BOARD && numbers.size() > 2) return numbers[numbers.size() - 2] * 15 + numbers.back();
    if (name == OSTAR_BOARD && numbers.size() == 3) return 16 + numbers.back();
    return numbers.back();
}

// Gives the path from the controller address up to the PHY directory, slash included, such as
// "0000:01:00.0/host0/port-0:0/". The part before the address is dropped because the disks'
// resolved paths lie in another sysfs tree and share just this piece.
std::optional<std::string> BaseLibClass::getDiskPortInfoByPhyPort(const std::string& bdf, int64_t phyPort) {
    for (const std::string& dir : phyDirs(bdf, phyPort)) {
        const size_t phy = dir.rfind("phy-");
        if (phy == std::string::npos) continue;
        const auto number = phyNumber(dir);
        // The glob ends match loosely and know nothing of the board's numbering, so each hit is
        // converted back and must give the requested port.
        if (!number || *number != phyPort) continue;
        const size_t from = dir.find(bdf);
        if (from == std::string::npos || from > phy) continue;
        return dir.substr(from, phy - from);
    }
    return std::nullopt;
}

std::vector<std::string> BaseLibClass::getDiskNameByPort(const std::string& bdf, const std::string& portInfo) {
    // Both parts are put into sysfs paths and patterns below, so their form is checked before any
    // use. The fixed prefix lengths cut off further down rely on this check too.
    if (!isPciAddress(bdf) || !isDiskName(portInfo)) return {};
    std::string number;
    std::optional<std::string> portPath;
    if (text::startsWith(portInfo, "ata") || text::startsWith(portInfo, "host")) {
        if (!HostPaths::isDirectory(controllerDir(bdf) + portInfo)) return {};
        // With the slash, "host1" does not find the disks of "host10".
        portPath = bdf + "/" + portInfo + "/";
        number = portInfo.substr(text::startsWith(portInfo, "ata") ? 3 : 4);
    } else {
        number = portInfo.substr(4);
        // On these two variants the number is a slot from the drive map, not a PHY number, so the
        // search goes through the SCSI id stored for that slot.
        if (storageEnv().IsQuilla.load()) return getQuillaDiskName(bdf, number);
        if (storageEnv().IsSorvikWithDrive.load()) return getSorvikDiskName(bdf, number);
        const auto n = text::toInt<int64_t>(number);
        if (!n) return {};
        portPath = getDiskPortInfoByPhyPort(bdf, *n);
    }
    if (!portPath) return {};
    // The first matching block device wins. For "disk12" on a port that holds sdb the result is
    // "12" and "sdb".
    const auto paths = getDiskPathByBDF(*portPath);
    if (paths.empty()) return {};
    return {number, lastComponent(paths.front())};
}

std::vector<std::string> BaseLibClass::getSorvikDiskName(const std::string& bdf, const std::string& diskId) {
    if (!storageEnv().IsSorvikWithDrive.load()) return {};
    const auto id = idOfSlot(diskId);
    if (!id || !isScsiAddress(*id)) {
        logger().debug("Get target id for disk%s(bdf: %s) failed", diskId, bdf);
        return {};
    }
    // The path through an expander is tried first, then the direct one. The entry below "block"
    // carries the device name, such as "sda".
    for (const char* pattern : {"host*/port*/expander*/port*/end_device*/target*/", "host*/port*/end_device*/target*/"}) {
        const auto found = HostPaths::glob(controllerDir(bdf) + pattern + *id + "/block/*");
        if (!found.empty()) return {diskId, lastComponent(found.front())};
    }
    return {};
}

std::vector<std::string> BaseLibClass::getQuillaDiskName(const std::string& bdf, const std::string& diskId) {
    if (!storageEnv().IsQuilla.load()) return {};
    const auto id = idOfSlot(diskId);
    if (!id || !isScsiAddress(*id)) {
        logger().debug("Get target id for disk%s(bdf: %s) failed", diskId, bdf);
        return {};
    }
    // Here the target sits directly below the host, with no port or end_device level between them
    // as in getSorvikDiskName.
    const auto found = HostPaths::glob(controllerDir(bdf) + "host*/target*/" + *id + "/block/*");
    if (found.empty()) {
        logger().debug("Get disk name for disk%s(bdf: %s) failed", diskId, bdf);
        return {};
    }
    return {diskId, lastComponent(found.front())};
}

// Positions count the empty part before the leading slash as 0. In
// "/sys/devices/pci0000:00/0000:00:17.0/host0/target0:0:0/0:0:0:0/block/sda" the address is part
// 4, the host part 5, the target part 6 and the SCSI id part 7. Without the Quilla flag the host
// name itself is the disk name; with it, the id is looked up for its slot.
std::optional<std::string> BaseLibClass::getHostTargetDiskItemName(const std::string& bdfInfo) {
    const auto parts = text::split(bdfInfo, "/");
    if (parts.size() < 7 || !text::startsWith(parts[5], "host") || !text::startsWith(parts[6], "target"))
        return std::nullopt;
    if (!storageEnv().IsQuilla.load()) return parts[5];
    const auto slot = parts.size() > 7 ? slotOfId(parts[7]) : std::nullopt;
    if (!slot) {
        logger().debug("Cannot get the slot number for disk:%s", bdfInfo);
        return std::nullopt;
    }
    return "disk" + *slot;
}

// Looks for a known SCSI id inside the path instead of at a fixed position, so the depth of the
// expander levels does not matter. An entry without a text slot is passed over and the search goes
// on.
std::optional<std::string> BaseLibClass::getBoreaDriveDiskItemName(const std::string& bdfInfo) {
    const auto map = BoreaDriveContent();
    for (const auto& [id, record] : map->items()) {
        if (!text::contains(bdfInfo, id) || !record.is_object()) continue;
        const Value slot = record.value("slot", Value());
        if (slot.is_string()) return "disk" + slot.get<std::string>();
    }
    return std::nullopt;
}

// The order of the cases decides the name: an "ata" port directly below part 4 first, then paths
// without an end_device by host or Quilla slot, then the Sorvik drive map, and last the PHY
// number. An exception counts as no name, so one odd path does not stop the loop in
// getDirectDiskList.
std::optional<std::string> BaseLibClass::getDiskItemNameByBDF(const std::string& bdfInfo) {
    try {
        const auto parts = text::split(bdfInfo, "/");
        if (parts.size() < 6) return std::nullopt;
        const std::string& first = parts[4];
        if (text::startsWith(parts[5], "ata")) return parts[5];
        const size_t addressAt = bdfInfo.find(first);
        const size_t endDevice = bdfInfo.find("end_device");
        if (endDevice == std::string::npos || endDevice < addressAt) return getHostTargetDiskItemName(bdfInfo);
        if (storageEnv().IsSorvikWithDrive.load()) return getBoreaDriveDiskItemName(bdfInfo);
        // Keeps the directories from part 4 up to the end device, such as
        // "0000:01:00.0/host0/port-0:0/". The PHY entries lie in that port directory beside the
        // end device; "phy-0:5" there gives "disk5".
        const std::string portDir = bdfInfo.substr(addressAt, endDevice - addressAt);
        const auto phys = HostPaths::glob(std::string(_local__pciPath) + portDir + "phy*");
        if (phys.empty()) return std::nullopt;
        const auto number = phyNumber(lastComponent(phys.front()));
        if (!number) return std::nullopt;
        return "disk" + std::to_string(*number);
    } catch (...) {
        logger().exception("Failed to get disk name.");
        return std::nullopt;
    }
}

std::optional<std::string> BaseLibClass::getDiskItemByName(const std::string& devName, const std::string& prefix) {
    const std::string name = lastComponent(devName);
    // These names would resolve to /sys/block itself or its parent instead of a disk.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto resolved = HostPaths::resolve("/sys/block/" + name);
    if (!resolved) {
        logger().error("Failed to get disk name.");
        return std::nullopt;
    }
    const auto parts = text::split(*resolved, "/");
    if (parts.size() < 5) return std::nullopt;
    const auto disk = getDiskItemNameByBDF(*resolved);
    if (!disk) return std::nullopt;
    // Part 4 is the device directly below the root bus, so a disk on port ata3 gives
    // "PCH_0000:00:17.0_ata3" with the default prefix.
    return prefix + "_" + parts[4] + "_" + *disk;
}

void BaseLibClass::getDirectDiskList(const std::string& bdf, const std::optional<std::string>& prefix) {
    const auto parts = text::split(bdf, "/");
    if (parts.size() < 2) return;
    // The address is the last element but one, so the argument must be a path to something inside
    // the device directory, such as its class file; a bare address returns above.
    const std::string address = parts[parts.size() - 2];
    const std::string name = board();
    const bool borea = std::any_of(boreaServerBoardNames.begin(), boreaServerBoardNames.end(),
                                   [&](std::string_view b) { return name == b; });
    for (const std::string& path : getDiskPathByBDF(address)) {
        const auto elements = text::split(path, "/");
        // The substring search also finds the address deeper in a path. It must stand directly
        // below the root bus or, on the listed boards, one level further down.
        const bool placed = (elements.size() > 4 && elements[4] == address) ||
                            (borea && elements.size() > 5 && elements[5] == address);
        if (!placed) continue;
        const auto disk = getDiskItemNameByBDF(path);
        if (!disk) continue;
        const std::string id = (prefix ? *prefix + "_" : std::string()) + address + "_" + *disk;
        updateAttributes([&](Value& bag) {
            if (!bag["items"].is_array()) bag["items"] = Value::array();
            bag["items"].push_back(id);
        });
    }
}

void BaseLibClass::readBoreaDrives() {
    auto& env = storageEnv();
    const bool quilla = env.IsQuilla.load();
    const bool sorvik = env.IsSorvikWithDrive.load();
    if (!quilla && !sorvik) return;
    // Sorvik rereads the file when the refresh flag is set; Quilla rereads it on each call.
    if (sorvik && !env.IsBoreaDriveRefreshed.load()) return;
    env.IsBoreaDriveRefreshed.store(false);
    // The old map is dropped before the file is opened, so a failed read leaves no outdated slots
    // behind.
    setBoreaDriveContent(Value::object());
    const std::string path = HostPaths::path(VizazoroDrivePath);
    std::ifstream file(path);
    if (!file) {
        logger().debug("Open file: %s failed, error:%s", std::string(VizazoroDrivePath), std::strerror(errno));
        // Sets the flag again so that the next Sorvik call retries the file instead of staying
        // with the empty map.
        env.IsBoreaDriveRefreshed.store(true);
        return;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    if (sorvik) {
        readSorvikDrive(lines);
        return;
    }
    static const Regex slotPattern(R"(slot:\s*([0-9]+))");
    Value map = Value::object();
    for (const std::string& line : lines) {
        if (!text::contains(line, "slot")) continue;
        const size_t open = line.find('[');
        const size_t close = line.rfind(']');
        const auto slot = slotPattern.search(line);
        if (open == std::string::npos || close == std::string::npos || close <= open || !slot) {
            logger().debug("Get slot number for target id failed, error: %s", line);
            continue;
        }
        // A line "[0:0:3:0] slot: 5" stores slot "5" under "0:0:3:0". The text between the
        // brackets is taken unchecked; isScsiAddress tests it before it enters a pattern. A
        // repeated id replaces the earlier entry.
        const std::string id = line.substr(open + 1, close - open - 1);
        map[id] = Value{{"slot", slot->group(line, 1)}};
    }
    setBoreaDriveContent(std::move(map));
}

void BaseLibClass::readSorvikDrive(const std::vector<std::string>& drivesData) {
    // The first line is skipped as a heading, so a single line holds no drives and the map stays
    // as the caller emptied it.
    if (drivesData.size() <= 1) return;
    static const Regex linePattern(R"(^\s*([0-9]+)\s+\[([0-9]+):([0-9]+):\s*([0-9]+):([0-9]+)\])");
    Value map = Value::object();
    std::set<std::string> slots;
    for (size_t i = 1; i < drivesData.size(); ++i) {
        const std::string& line = drivesData[i];
        const auto m = linePattern.matchAtStart(line);
        if (!m) {
            logger().error("Get slot number for target id failed, drive info: %r", line);
            continue;
        }
        const std::string slot = m->group(line, 1);
        // The pattern allows blanks before the third number, but sysfs directory names have none,
        // so the address is joined anew: "3 [0:0: 12:0]" stores slot "3" under "0:0:12:0".
        const std::string address = m->group(line, 2) + ":" + m->group(line, 3) + ":" + m->group(line, 4) + ":" +
                                    m->group(line, 5);
        // Slots and addresses must both be unique, since lookups run in both directions. The first
        // line keeps its place and a later clash is logged and dropped.
        if (slots.count(slot) || map.contains(address)) {
            logger().error("unexpected disk info (%r) obtained in drive file", line);
            continue;
        }
        slots.insert(slot);
        map[address] = Value{{"slot", slot}};
    }
    setBoreaDriveContent(std::move(map));
}

}  // namespace kelo::Linux
