/*
 * Answers the neutral drive logic's questions about directly attached disks and MD array members,
 * using sysfs, the by-id links, /proc/mdstat and mdadm. A disk item is split at its underscores
 * into controller address and port, which lead to a block device name; the MD lookups then search
 * for that name. The rebuild progress and failed-member lookups start instead from the drive's
 * held record, so they have nothing to report for a drive without one. Names become part of a path
 * or an mdadm call only after a plain-name check or a strict pattern match.
 */
#include "lib/Linux/raidAndDisk/Drives.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/raidAndDisk/DiskCLib.h"
#include "lib/Linux/raidAndDisk/SenseCode.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"

#include <cctype>

namespace kelo::Linux {

namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string lastPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the last " /dev/<device>" in an mdadm row and judges what follows it. For device sda, a
// row ending in /dev/sda matches, one ending in /dev/sda1 matches only with partitions set, and
// one ending in /dev/sdab does not match, because the rest "b" is not all digits.
bool endsWithDevice(const std::string& line, const std::string& device, bool partitions) {
    const std::string marker = " /dev/" + device;
    const size_t at = line.rfind(marker);
    if (at == std::string::npos) return false;
    const std::string rest = line.substr(at + marker.size());
    if (rest.empty()) return true;
    return partitions && text::allDigits(rest);
}

std::optional<std::string> mdstat() { return BaseLibClass::getFileContent(HostPaths::path(Drives::MDStatPath)); }

// Merges key by key instead of assigning the whole bag, so keys already there stay unless the
// initial values hold the same name.
void initAttributes(kelo::BaseLibClass& self, const Value& initial) {
    self.updateAttributes([&](Value& bag) {
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

}  // namespace

Drives::Drives() { initAttributes(*this, kelo::Drives::initialAttributes()); }

void Drives::registerClass() {
    CollectorFactory::add<Drives>(std::string(CLASS_PATH), {{"getAllInfo", &Drives::getAllInfo},
                                                            {"getDynamicInfo", &Drives::getDynamicInfo},
                                                            // A failed MD member shows its new state at once.
                                                            {"getDiskStatusInfo", &Drives::getDynamicInfo},
                                                            {"getSlowDiskInfo", &Drives::getSlowDiskInfo},
                                                            {"getSenseCodeInfo", &Drives::getSenseCodeInfo},
                                                            {"getLocalSenseCodeInfo", &Drives::getLocalSenseCodeInfo},
                                                            {"getCurrentSenseCodeInfo", &Drives::getCurrentSenseCodeInfo},
                                                            {"getSmartInfo", &Drives::getSmartInfo},
                                                            {"getPchTempInfo", &Drives::getPchTempInfo},
                                                            {"getM2PchTempInfo", &Drives::getM2PchTempInfo},
                                                            {"getDiskAlarmInfo", &Drives::getDiskAlarmInfo},
                                                            {"getDiskErrorInfo", &Drives::getDiskErrorInfo},
                                                            {"startRequest", &Drives::startRequest},
                                                            {"stopRequest", &Drives::stopRequest}});
    // Registered together with Drives, so a single call covers both classes.
    RebuildState::registerClass();
}

// One binding of the Linux class, made at the first call, serves all Drives objects, and the
// language makes its construction thread-safe. Returning the common class here would lose the
// refusal of block devices in test programs.
kelo::DiskCLib& Drives::lib() {
    static DiskCLib binding;
    return binding;
}

void Drives::listDirectDisks() { getBdfInfo(std::string(KIND_PCH), true, true); }

// Passes the same kind and flags as listDirectDisks and RebuildState's own check; change them
// together, or an item could be listed under one rule and checked under another.
bool Drives::checkDirectDisk(const std::string& diskItem) {
    return checkBdf(diskItem, std::string(KIND_PCH), true, true);
}

bool Drives::boreaDriveFileExists() { return HostPaths::exists(VizazoroDrivePath); }

std::optional<std::string> Drives::senseCodeRecordPath() { return installPath(std::string(SenseCodeRecordPath)); }

std::optional<std::string> Drives::diskFailureRecordPath() { return installPath(std::string(DiskFailureRecordPath)); }

Value Drives::getMdDiskFailureRecord() { return SenseCode::getMdDiskFailureInfo(); }

void Drives::setMdDiskFailureRecord(const Value& record) { SenseCode::setMdDiskFailureInfo(record); }

// In an item such as PCH_0000:00:17.0_ata1, parts 1 and 2 are the controller address and the port.
// The second element of the port lookup is the device name, so "sdb" there gives /dev/sdb. Fewer
// than three parts, a short answer or a name that is not plain gives no path, which
// getPCHDiskHostPathAndId reports as 404 without setting the local host path.
std::optional<std::string> Drives::directDevicePath(const std::string& diskItem) {
    const auto parts = text::split(diskItem, "_");
    if (parts.size() < 3) return std::nullopt;
    const auto found = getDiskNameByPort(parts[1], parts[2]);
    if (found.size() < 2 || !text::isPlainName(found[1])) return std::nullopt;
    return "/dev/" + found[1];
}

ResultPair Drives::getPCHDiskHostPathAndId(const std::string& diskItem) {
    const auto path = directDevicePath(diskItem);
    if (!path) return {404, "Failed to get disk ID."};
    setLocalHostPath(*path);
    return {200, "OK"};
}

// Tries the two exact link names first, wwn-0x and then scsi-3, which needs no child process. A
// link that exists but does not resolve falls through to the next. Only when both fail is the
// directory listed and filtered by the guid, and there the first matching row wins.
std::optional<std::string> Drives::getDirectOSDriveName(const std::optional<std::string>& guid) {
    if (!guid || !text::isPlainName(*guid)) return std::nullopt;
    for (const std::string& link : {std::string(ByIdPath) + "wwn-0x" + *guid, std::string(ByIdPath) + "scsi-3" + *guid}) {
        if (!HostPaths::exists(link)) continue;
        if (const auto target = HostPaths::resolve(link)) return lastPart(*target);
    }
    const ResultPair listed = execCommand({"ls", "-l", HostPaths::path(ByIdPath)}, Command{"grep", *guid});
    if (listed.code != 0 || !listed.data.is_string() || text::strip(listed.data.get_ref<const std::string&>()).empty()) {
        logger().debug("No disk by id for %s", *guid);
        return std::nullopt;
    }
    const auto lines = text::lines(listed.data.get_ref<const std::string&>());
    if (lines.empty()) return std::nullopt;
    // A row of ls -l ends in the link target, such as ../../sdb, so the text after its last slash
    // is the device name.
    const std::string name = text::strip(lastPart(lines.front()));
    if (name.empty()) return std::nullopt;
    return name;
}

// Both "/dev/sdb" and "sdb" are accepted. No value means the state is unknown: no name, a name
// that is not plain, or no readable state file. It must not be taken for false, which means a
// state was read and it was something other than offline.
std::optional<bool> Drives::offlineState(const std::optional<std::string>& driveName) {
    if (!driveName) {
        logger().debug("No drive name for the offline state.");
        return std::nullopt;
    }
    const std::string name = lastPart(*driveName);
    if (!text::isPlainName(name)) return std::nullopt;
    const auto content = getFileContent(HostPaths::path("/sys/block/" + name + "/device/state"));
    if (!content) return std::nullopt;
    return text::lower(text::strip(*content)) == "offline";
}

std::optional<bool> Drives::getDiskOfflineStatus(const std::optional<std::string>& driveName,
                                                 const std::optional<std::string>&) {
    return offlineState(driveName);
}

// Walks the md lines of /proc/mdstat and asks mdadm about each array that lists the disk or a
// partition such as sda1. A faulty entry ends the walk at once, while rebuilding is only
// remembered, so a later array can still turn the result into faulty. An empty string means that
// no array holds the disk or that a lookup failed.
std::string Drives::getStateOfSoftRaidByDiskId(const std::string& sdx) {
    if (!text::isPlainName(sdx)) return "";
    const auto content = mdstat();
    if (!content) return "";
    static const Regex arrayLine(R"(^(md\d+) )");
    std::string status = "active";
    bool inArray = false;
    for (const std::string& line : text::lines(*content)) {
        const auto array = arrayLine.search(line);
        if (!array) continue;
        // A member entry of the device or of one of its partitions.
        bool member = false;
        bool whole = false;
        // For sda, " sda[0]" sets both member and whole, " sda1[0]" sets member only, and "
        // sdab[0]" sets neither, because a letter and not a bracket follows the name. The search
        // goes on after each hit, since the first one may belong to such a longer name.
        for (size_t at = line.find(" " + sdx); at != std::string::npos; at = line.find(" " + sdx, at + 1)) {
            size_t end = at + 1 + sdx.size();
            const size_t digits = end;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            if (end < line.size() && line[end] == '[') {
                member = true;
                if (end == digits) whole = true;
            }
        }
        if (!member) continue;
        inArray = true;
        const std::string name = array->group(line, 1);
        const ResultPair detail = execCommand({"mdadm", "-D", "/dev/" + name});
        // A failed query discards what earlier arrays showed, even a rebuilding state, so the
        // caller gets "" and not a partial answer.
        if (detail.code != 0 || !detail.data.is_string()) {
            logger().info("mdadm query command executed failed, result is %s", detail.message());
            return "";
        }
        std::vector<std::string> mine;
        for (const std::string& out : text::lines(detail.data.get_ref<const std::string&>())) {
            if (endsWithDevice(out, sdx, true)) mine.push_back(out);
        }
        const std::string joined = text::join(mine, " ");
        if (text::contains(joined, "faulty")) {
            logger().info("Kelo found the status of %s has changed to faulty, recording to %s", sdx, name);
            return "faulty";
        }
        // Rebuilding counts only when the disk itself is the member. If just a partition of it is
        // being rebuilt, the disk stays "active"; a faulty partition, by contrast, makes the whole
        // disk faulty above.
        if (whole && text::contains(joined, "rebuilding")) {
            status = "rebuilding";
            logger().info("Kelo found the status of %s has changed to rebuilding, recording to %s", sdx, name);
        }
    }
    return inArray ? status : "";
}

// Turns the MD state into a status number: 20 for rebuilding, 17 for faulty. An active member, a
// disk outside any array, a failed lookup and a missing name all give -1, so -1 says nothing about
// membership. The serial number is used only in the log.
int64_t Drives::getPchDiskStatusInVolume(const std::optional<std::string>& driveName,
                                         const std::optional<std::string>& serialNumber, const std::string&) {
    if (!driveName) return -1;
    const std::string name = lastPart(*driveName);
    const std::string state = getStateOfSoftRaidByDiskId(name);
    if (state == "rebuilding" || state == "faulty") {
        logger().debug("Disk %s is %s in MD RAID, serial number: %s", name, state, serialNumber.value_or(""));
        return state == "rebuilding" ? 20 : 17;
    }
    return -1;
}

Value Drives::getRebuildStatByDiskId(const std::string& diskItem) { return getRebuildInfoByDiskId(diskItem); }

// Goes from the held OSDriveName to the mdstat line, from there to the array name, and then to
// that array's mdadm output. Unlike getStateOfSoftRaidByDiskId it looks only for the disk itself,
// as in " sdb[", and not for its partitions, and it stops at the first array that lists it. Each
// step that finds nothing ends in an empty list.
Value Drives::getRebuildInfoByDiskId(const std::string& diskItem) {
    const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ALL_SLOT,
                                                   {Value(diskItem), Value(), Value(), Value()});
    if (!held || !held->is_object()) return Value::array();
    const auto nameValue = held->find("OSDriveName");
    if (nameValue == held->end() || !nameValue->is_string()) return Value::array();
    const std::string name = lastPart(nameValue->get<std::string>());
    if (!text::isPlainName(name)) return Value::array();
    const auto content = mdstat();
    if (!content) return Value::array();
    std::optional<std::string> arrayName;
    for (const std::string& line : text::lines(*content)) {
        if (!text::contains(line, " " + name + "[")) continue;
        // A line such as "md0 : active raid1 sdb[1] sda[0]" gives md0.
        const size_t colon = line.find(" : ");
        if (colon != std::string::npos) arrayName = text::strip(line.substr(0, colon));
        break;
    }
    if (!arrayName || !text::isPlainName(*arrayName)) return Value::array();
    const ResultPair detail = execCommand({"mdadm", "-D", "/dev/" + *arrayName});
    if (detail.code != 0 || !detail.data.is_string()) return Value::array();
    const std::string& output = detail.data.get_ref<const std::string&>();
    bool rebuilding = false;
    for (const std::string& line : text::lines(output)) {
        if (!endsWithDevice(line, name, false)) continue;
        rebuilding = text::contains(line, "rebuilding");
        break;
    }
    if (!rebuilding) {
        logger().debug("The rebuilding state is not detected.");
        return Value::array();
    }
    // With "Rebuild Status : 42% complete" the result is ["42", 1]: the progress stays text and
    // carries no percent sign.
    static const Regex progress(R"(Rebuild Status : ([\d.]+))");
    const auto found = progress.search(output);
    if (!found) return Value::array();
    return Value::array({found->group(output, 1), 1});
}

// False here means that the drive has no held record. Once there is one, a missing or non-text
// name or serial number is passed on as no value, and SenseCode decides.
bool Drives::isMdDriveFailure(const std::string& diskItem) {
    const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ALL_SLOT,
                                                   {Value(diskItem), Value(), Value(), Value()});
    if (!held || !held->is_object()) return false;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = held->find(key);
        if (found == held->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    return SenseCode::isMdDriveFailure(text("OSDriveName"), text("SerialNumber"));
}

// ---- RebuildState ---------------------------------------------------------------------------

RebuildState::RebuildState() { initAttributes(*this, kelo::RebuildState::initialAttributes()); }

void RebuildState::registerClass() {
    CollectorFactory::add<RebuildState>(std::string(CLASS_PATH), {{"getAllInfo", &RebuildState::getAllInfo},
                                                                  {"getDynamicInfo", &RebuildState::getDynamicInfo}});
}

bool RebuildState::checkDirectDisk(const std::string& diskItem) {
    return checkBdf(diskItem, std::string(kelo::Drives::KIND_PCH), true, true);
}

}  // namespace kelo::Linux
