/*
 * Reports the volumes of a Linux host that sit on disks without a hardware RAID controller: direct
 * disks and MD software arrays. An array is known outside by a volume id that ends in a mark and
 * the array name; getSoftAdVolumeName builds it, and the parse and dynamic methods take the name
 * back out with arrayName before they touch /dev. A dynamic reading runs mdadm, fills the
 * attributes from its text and ends with applyMdStatus. That last step reads State and the member
 * list back from the attributes, so both must be set before it runs.
 */
#include "lib/Linux/raidAndDisk/Volumes.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

namespace kelo::Linux {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// An array name as /proc/mdstat writes it: "md", any "_" and "d", digits.
bool arrayForm(const std::string& name) {
    // The anchors make the search cover the entire name: md0 and md_d127 pass, md0p1 does not.
    // Callers build a /dev path from the name, and this form leaves no room for a slash.
    static const Regex form(R"(^md[_d]*\d+$)");
    return form.search(name).has_value();
}

// The text after the key up to the line's end, trimmed; empty when absent.
std::string valueAfter(const std::string& output, std::string_view key) {
    return text::valueAfter(output, key).value_or("");
}

// The same, cut at the first stop character.
std::string valueUpTo(const std::string& output, std::string_view key, char stop) {
    // Without the stop character find gives npos and substr keeps the entire value. With '(' as
    // the stop, "1046528 (1022.00 MiB)" becomes "1046528".
    const std::string value = valueAfter(output, key);
    return text::strip(value.substr(0, value.find(stop)));
}

void initAttributes(kelo::BaseLibClass& self, const Value& initial) {
    // Merges the initial values into the bag in one update; names in the bag that the initial set
    // lacks stay as they are.
    self.updateAttributes([&](Value& bag) {
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

}  // namespace

Volumes::Volumes() { initAttributes(*this, kelo::Volumes::initialAttributes()); }

void Volumes::registerClass() {
    CollectorFactory::add<Volumes>(std::string(CLASS_PATH), {{"getAllInfo", &Volumes::getAllInfo},
                                                             {"getDynamicInfo", &Volumes::getDynamicInfo},
                                                             {"getMdStatusInfo", &Volumes::getMdStatusInfo},
                                                             {"getSlowDiskInfo", &Volumes::getSlowDiskInfo}});
    kelo::SlowDisk::setVolumeNameDictSource(&kelo::Volumes::getDriveNameDict);
}

std::string Volumes::getSoftAdVolumeName(const std::string& md) {
    // The mark has to come directly before the array name, since arrayName takes everything behind
    // it as the name.
    return std::string(KIND_RAID) + "_" + std::string(StorageControllers::SoftwareRaidBDF) + std::string(SOFTRAID_MARK) +
           md;
}

std::vector<std::string> Volumes::getSoftRaidMdItemList() {
    std::vector<std::string> names;
    for (const std::string& name : HostPaths::list(DevPath)) {
        // Looser than arrayForm: a partition such as md0p1 is listed here too, while arrayName
        // would refuse it.
        if (text::startsWith(name, "md")) names.push_back(name);
    }
    return names;
}

std::optional<std::string> Volumes::arrayName(const std::string& volumeItem) {
    // The name starts behind the ten characters of the mark and runs to the end of the id, so an
    // id ending in "_SOFTRAID_md0" gives md0, and trailing text makes the form check fail.
    const size_t at = volumeItem.find(SOFTRAID_MARK);
    if (at == std::string::npos) return std::nullopt;
    std::string name = volumeItem.substr(at + SOFTRAID_MARK.size());
    if (!arrayForm(name)) return std::nullopt;
    return name;
}

void Volumes::listDirectDisks() { getBdfInfo(std::string(KIND_PCH), true, true); }

void Volumes::getSoftAdVolumeMembers(Value& list) {
    const auto content = getFileContent(HostPaths::path(MDStatPath), false);
    if (!content) return;
    // Takes md0 from "md0 : active raid1 sda1[0] sdb1[1]". Inactive arrays count as well, and the
    // other lines of the file do not match.
    static const Regex arrayLine(R"(^(md[_d]*\d+) : (active|inactive))");
    for (const std::string& line : text::lines(*content)) {
        if (const auto found = arrayLine.search(line)) list.push_back(getSoftAdVolumeName(found->group(line, 1)));
    }
}

ResultPair Volumes::parsePCHVolumesItem(const std::string& volumeItem) {
    // Finding the disk's path is the existence check, and the path is kept on the object for the
    // reading that follows.
    const auto path = Drives::directDevicePath(volumeItem);
    if (!path) return resourceNotExist();
    setLocalHostPath(*path);
    return {200, "OK"};
}

ResultPair Volumes::parseSoftAdVolumesItem(const std::string& volumeItem) {
    const auto name = arrayName(volumeItem);
    // The name is tested first, because the second half dereferences it and builds a path from it.
    if (!name || !HostPaths::exists(std::string(DevPath) + "/" + *name)) return resourceNotExist();
    return {200, "OK"};
}

ResultPair Volumes::getSoftAdVolumeDynamicInfo(const std::string& volumeItem) {
    const auto name = arrayName(volumeItem);
    if (!name) return resourceNotExist();
    const std::string device = std::string(DevPath) + "/" + *name;
    if (!HostPaths::exists(device)) return resourceNotExist();
    set("Name", *name);
    set("OSDriveName", device);
    setAttribute("BDF", std::string(StorageControllers::SoftwareRaidBDF));
    const ResultPair detail = execCommand({"mdadm", "-D", device});
    // A failed mdadm run or a reply without text is reported just like a missing array.
    if (detail.code != 0 || !detail.data.is_string()) return resourceNotExist();
    // The reference points into detail, which has to stay alive for as long as the text is parsed.
    const std::string& output = detail.data.get_ref<const std::string&>();

    set("PhyDiskNumber", valueAfter(output, "Total Devices : "));
    Value members = Value::array();
    bool first = true;
    for (const std::string& line : text::lines(output)) {
        const size_t at = line.find("/dev/");
        if (at == std::string::npos) continue;
        // The first is the array itself.
        if (first) {
            first = false;
            continue;
        }
        // Skips the five characters of "/dev/", so a line ending in "active sync   /dev/sdb" gives
        // sdb.
        const std::string member = text::strip(line.substr(at + 5));
        const auto disk = text::isPlainName(member) ? getDiskItemByName(member) : std::nullopt;
        // A member that cannot be traced to a disk is logged and left out, so the list can be
        // shorter than PhyDiskNumber.
        if (!disk) {
            logger().debug("getDiskItemByName fail %s", member);
            continue;
        }
        members.push_back(StorageControllers::getMDRaidDriveID(*disk));
    }
    // An MD array is shown as one span numbered 0 that holds all the members found, with the space
    // fields left blank.
    Value span{{"SpanID", 0}, {"ArrayID", 0}, {"UsedSpaceMB", ""}, {"FreeSpaceMB", ""}, {"PhyDiskList", members}};
    set("SpanList", Value::array({span}));
    set("ReconstructionProcess", valueUpTo(output, "Rebuild Status : ", '%'));
    set("Raid", valueAfter(output, "Raid Level : "));
    set("Capacity", valueUpTo(output, "Array Size : ", '('));
    const std::string state = valueAfter(output, "State : ");
    std::string verdict = "OPTIMAL";
    // The order ranks the verdicts: "clean, degraded, recovering" gives DEGRADED, and FAILED wins
    // over any other word in the line. A state with none of the three words stays OPTIMAL.
    if (text::contains(state, "FAILED")) {
        verdict = "FAILED";
    } else if (text::contains(state, "degraded")) {
        verdict = "DEGRADED";
    } else if (text::contains(state, "inactive")) {
        verdict = "OFFLINE";
    }
    set("State", verdict);
    applyMdStatus();
    return {200, "OK"};
}

void Volumes::applyMdStatus() {
    // The rule can only lower a good verdict, so a FAILED, OFFLINE or DEGRADED state from mdadm is
    // kept.
    if (get("State") != "OPTIMAL") return;
    const Value spans = get("SpanList");
    if (!spans.is_array() || spans.empty() || !spans[0].is_object()) return;
    const Value& members = spans[0]["PhyDiskList"];
    if (!members.is_array()) return;
    for (const auto& member : members) {
        if (!member.is_string()) continue;
        // The members were stored as MD drive ids, and the failure check wants the direct-disk id,
        // so the id is converted back first. One failed member is enough to settle the verdict.
        const auto disk = StorageControllers::getPCHDriveID(member.get<std::string>());
        if (disk && Drives::isMdDriveFailure(*disk)) {
            set("State", "DEGRADED");
            return;
        }
    }
}

Value Volumes::getMdStatusInfo(const CallArgs&) {
    // Works on the attributes already on the object and does not run mdadm again; the reply is OK
    // whether or not State changed.
    applyMdStatus();
    return ResultPair{200, "OK"}.toValue();
}

}  // namespace kelo::Linux
