/*
 * Collects the operating system's identity and two health signals into the attribute bag. A full
 * collection reads a release file, derives vendor and version from it, asks uname and dmidecode
 * for kernel, architecture and UUID, and ends with the dynamic collection. That one refreshes host
 * and domain name, then the controller alarms and the root file system state. Both health checks
 * read FaultDetailStatus, change their own bits and write it back, so neither may start from zero.
 * A command that fails mostly leaves the earlier attribute value in place.
 */
#include "lib/Linux/OSInfo/OSInfo.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <stdexcept>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// getValueByKey in its last-match form: the first line holding the name,
// then the text after the first separator.
std::optional<std::string> valueOf(const std::string& text, const std::string& name, const std::string& sep) {
    return CommonMethods::getValueByKey(text, name, sep, true);
}

// Takes one quote off each end independently, so "8.2" in quotes gives 8.2 and a text without
// quotes stays as it is. The second emptiness check matters for a text that is a single quote.
std::string unquote(std::string v) {
    if (!v.empty() && v.front() == '"') v.erase(0, 1);
    if (!v.empty() && v.back() == '"') v.pop_back();
    return v;
}

// Returns the runs of decimal digits in order, without converting them: V10SP1 gives 10 and 1, a
// text without digits gives an empty list.
std::vector<std::string> digitRuns(std::string_view s) {
    std::vector<std::string> runs;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
        const size_t b = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i > b) runs.emplace_back(s.substr(b, i - b));
    }
    return runs;
}

}  // namespace

OSInfo::OSInfo() {
    // Copies the common model's initial attributes into the bag, so their names exist before the
    // first collection.
    updateAttributes([](Value& bag) {
        const Value initial = kelo::OSInfo::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void OSInfo::registerClass() {
    CollectorFactory::add<OSInfo>(std::string(CLASS_PATH),
                                  {{"getAllInfo", &OSInfo::getAllInfo}, {"getDynamicInfo", &OSInfo::getDynamicInfo}});
}

std::string OSInfo::readReleaseText() {
    // The order decides: the first readable file wins. Vendor files stand before /etc/os-release
    // because a host often has both, and the one-line vendor text is then the one parsed.
    for (const char* file : {"/etc/neokylin-release", "/etc/bclinux-release", "/etc/KRZ-release",
                             "/etc/oracle-release", "/etc/redhat-release", "/etc/centos-release", "/etc/os-release",
                             "/etc/SuSE-release", "/etc/openVelmar-release"}) {
        if (const auto content = getFileContent(HostPaths::path(file))) return *content;
    }
    return {};
}

void OSInfo::getOSVersionInfo() {
    const std::string release = readReleaseText();
    // Comes before the version parsing, which branches on the Vendor attribute.
    getOSVendor(release);
    const std::vector<std::string> lines = text::split(release, "\n");
    // One-line form, as in "CentOS Linux release 7.9.2009 (Core)". The text after the last
    // "release" (seven characters) up to the next blank is 7.9.2009, from which parseOSVersion
    // takes major 7 and minor 9. Without that word the number stays unset and the version
    // attributes are left alone.
    if (lines.size() == 1) {
        const std::string& line = lines[0];
        setAttribute("OSVersion", line);
        const size_t at = line.rfind("release");
        std::optional<std::string> number;
        if (at != std::string::npos) {
            const std::string after = text::strip(std::string_view(line).substr(at + 7));
            number = after.substr(0, after.find(' '));
        }
        parseOSVersion(number);
        return;
    }
    // The os-release form. VERSION_ID is passed on with its quotes, since parseOSVersion removes
    // them itself.
    if (text::contains(release, "PRETTY_NAME")) {
        const auto pretty = valueOf(release, "PRETTY_NAME", "=");
        setAttribute("OSVersion", pretty ? Value(unquote(*pretty)) : Value());
        parseOSVersion(valueOf(release, "VERSION_ID", "="));
        return;
    }
    // The older release-file form: VERSION and PATCHLEVEL lines.
    const auto major = valueOf(release, "VERSION", "=");
    const auto minor = valueOf(release, "PATCHLEVEL", "=");
    setTextAttribute("MajorVersion", major);
    setTextAttribute("MinorVersion", minor);
    std::string first = lines[0];
    if (major && minor && !major->empty()) {
        // Cuts the first line after the major number and appends the patch level: "SUSE Linux
        // Enterprise Server 11 (x86_64)" with 11 and 3 becomes "SUSE Linux Enterprise Server 11
        // SP3". A line that lacks the number, or starts with it, stays whole.
        const size_t at = first.find(*major);
        if (at != std::string::npos && at > 0) first = first.substr(0, at + major->size()) + " SP" + *minor;
    }
    setAttribute("OSVersion", first);
}

// Splits a version number into MajorVersion and MinorVersion. A missing or empty number returns
// false and changes neither. Vendor and OSVersion must be set beforehand, because two vendors take
// their number from elsewhere.
bool OSInfo::parseOSVersion(const std::optional<std::string>& releaseNumber) {
    if (!releaseNumber || releaseNumber->empty()) return false;
    std::string number = *releaseNumber;
    const auto vendor = textAttribute("Vendor");
    // Debian's VERSION_ID names just the major release, while /etc/debian_version also holds the
    // point release, such as 10.9.
    if (vendor == "Debian" && HostPaths::exists("/etc/debian_version")) {
        if (const auto content = getFileContent(HostPaths::path("/etc/debian_version"))) number = text::strip(*content);
    } else if (vendor == "Linx") {
        // Takes the first run of digits and dots in OSVersion in place of the number passed in;
        // without a match that number is kept.
        static const Regex run("[0-9.]+");
        const std::string osVersion = textAttribute("OSVersion").value_or("");
        if (const auto m = run.search(osVersion)) number = m->group(osVersion);
    }
    number = unquote(number);
    const auto parts = text::split(number, ".");
    if (parts.size() >= 2) {
        setAttribute("MajorVersion", parts[0]);
        setAttribute("MinorVersion", parts[1]);
        return true;
    }
    std::string major = parts[0];
    std::string minor = "0";
    // Numbers without a dot: V10SP1 has the digit runs 10 and 1 and gives major 10, minor 1. With
    // fewer than two runs the whole text is the major and the minor is 0, so 12 gives 12 and 0.
    const auto runs = digitRuns(number);
    if (runs.size() >= 2) {
        major = runs[0];
        minor = runs[1];
    }
    setAttribute("MajorVersion", major);
    setAttribute("MinorVersion", minor);
    return true;
}

Value OSInfo::getAllInfo(const CallArgs& items) {
    getOSVersionInfo();
    const ResultPair uname = execCommand({"uname", "-rp"});
    const std::string out = uname.data.is_string() ? text::strip(uname.data.get_ref<const std::string&>()) : "";
    // The output is the kernel release, a blank and the processor type, so the last blank
    // separates them.
    const size_t blank = out.rfind(' ');
    if (uname.code == 0 && blank != std::string::npos) {
        setAttribute("KernelVersion", out.substr(0, blank));
        setAttribute("Arch", out.substr(blank + 1));
    } else if (attribute("Arch").is_null()) {
        throw KeloException(kelo::format("Failed to get kernel version and arch: %s", uname.message()));
    }
    // Many distributions answer "unknown" for the processor type; the machine name then takes its
    // place.
    if (text::strip(textAttribute("Arch").value_or("")) == "unknown") {
        const ResultPair machine = execCommand({"uname", "-m"});
        if (machine.code == 0) setAttribute("Arch", machine.data);
    }
    // Takes the first UUID line and stops. If dmidecode fails, for instance without root rights,
    // the attribute is left as it was and the collection goes on.
    const ResultPair dmi = execCommand({"dmidecode"}, Command{"grep", "UUID"});
    if (dmi.code == 0 && dmi.data.is_string()) {
        for (const std::string& line : text::lines(dmi.data.get_ref<const std::string&>())) {
            const size_t at = line.find("UUID:");
            if (at == std::string::npos) continue;
            setAttribute("UUID", text::strip(std::string_view(line).substr(at + 5)));
            break;
        }
    }
    return getDynamicInfo(items);
}

Value OSInfo::getDynamicInfo(const CallArgs&) {
    const ResultPair host = execCommand({"hostname"});
    if (host.code == 0) setAttribute("HostName", host.data);
    const ResultPair domain = execCommand({"domainname"});
    if (domain.code == 0) setAttribute("Domain", domain.data);
    getCtrlAlertInfo();
    checkFileReadOnly();
    return nullptr;
}

// Folds the controller board's alarm states into FaultDetailStatus. The configuration's CtrlBoard
// object maps a section name of the alarm file to a bit number. A failed checksum test or an
// unreadable configuration ends the method with the status unchanged; a configuration without that
// object throws.
void OSInfo::getCtrlAlertInfo() {
    if (!alertFileCheck(std::string(ALARM_FILE), std::string(ALARM_SUM_FILE), "sha256")) return;
    std::optional<Value> config;
    try {
        config = JsonFile::load(installPath(std::string(ALARM_CFG)));
    } catch (const std::exception& e) {
        logger().error("Failed to read %s: %s", std::string(ALARM_CFG), e.what());
        return;
    }
    if (!config) return;
    alarmCfg_ = config;
    const auto ctrl = config->is_object() ? config->find("CtrlBoard") : config->end();
    if (!config->is_object() || ctrl == config->end() || !ctrl->is_object())
        throw KeloException(kelo::format("%s holds no CtrlBoard object.", std::string(ALARM_CFG)));
    // Starts from the present status, so bit 0 and the bits of sections that give no answer now
    // are carried over.
    int64_t status = attribute("FaultDetailStatus").is_number_integer() ? attribute("FaultDetailStatus").get<int64_t>()
                                                                          : 0;
    for (const auto& [section, bit] : ctrl->items()) {
        // Bit 62 is the highest one below the sign bit of the 64-bit status.
        if (!bit.is_number_integer() || bit.get<int64_t>() < 0 || bit.get<int64_t>() > 62) {
            logger().error("Alarm section %s has no valid bit: %s", section, bit);
            continue;
        }
        const ResultPair state = getAlertState(std::string(ALARM_FILE), section, "alarm_state");
        // Here the pair's code is the alarm state itself. Codes other than 0 and 1 leave the bit
        // as it was; state 1 for bit 3 turns a status of 1 into 9.
        if (state.code == 1 || state.code == 0)
            status = CommonMethods::SetBit(status, static_cast<int>(bit.get<int64_t>()), state.code);
    }
    setAttribute("FaultDetailStatus", status);
}

// Compares whole options, so "rw,errors=remount-ro" gives 0 although it contains the letters ro.
int OSInfo::judReadOnly(const std::string& options) {
    const auto parts = text::split(options, ",");
    return std::find(parts.begin(), parts.end(), "ro") != parts.end() ? 1 : 0;
}

ResultPair OSInfo::getSystemFileInfo() {
    const ResultPair result = execCommand({"mount"}, Command{"grep", "-E", " / "});
    if (result.code != 0) return result;
    // Group 1 is the device and group 2 the option list: "/dev/sda2 on / type ext4 (rw,relatime)"
    // yields mark 0 and /dev/sda2. The first matching line decides.
    static const Regex rootLine(R"((.+) on / .*\((.+)\))");
    const std::string out = toDisplayText(result.data);
    for (const std::string& line : text::lines(out)) {
        const auto m = rootLine.matchAtStart(line);
        if (!m) continue;
        return {0, Value::array({judReadOnly(m->group(line, 2)), m->group(line, 1)})};
    }
    return {1, "Failed to get file system info."};
}

// Compares the root file system's present state with bit 0 of the status and acts on a difference.
// A status not yet set counts as 0, so a writable root changes nothing at first.
void OSInfo::checkFileReadOnly() {
    const ResultPair first = getSystemFileInfo();
    if (first.code != 0) return;
    const int64_t mark = first.data[0].get<int64_t>();
    const std::string device = first.data[1].get<std::string>();
    const Value status = attribute("FaultDetailStatus");
    const int64_t bit0 = status.is_number_integer() ? (status.get<int64_t>() & 1) : 0;
    if (mark == bit0) {
        logger().debug("Root file system status hasn't changed.");
        return;
    }
    // A changed state counts only after three more equal readings.
    for (int i = 0; i < CONFIRM_READINGS; ++i) {
        pause(CONFIRM_PAUSE);
        const ResultPair again = getSystemFileInfo();
        if (again.code != 0 || again.data[0].get<int64_t>() != mark) return;
    }
    setSystemFileAttr(mark, device);
}

// Records a confirmed change in both places that show it: bit 0 of the status and the list of
// read-only devices. The list is edited as a copy and written back at the end; a device is added
// just when it is not there yet.
void OSInfo::setSystemFileAttr(int64_t mark, const std::string& device) {
    const Value status = attribute("FaultDetailStatus");
    setAttribute("FaultDetailStatus",
                 CommonMethods::SetBit(status.is_number_integer() ? status.get<int64_t>() : 0, 0, mark));
    Value list = attribute("ReadOnlyFileSystemList");
    if (!list.is_array()) list = Value::array();
    const auto at = std::find(list.begin(), list.end(), Value(device));
    if (mark == 1) {
        if (at == list.end()) list.push_back(device);
        logger().warning("Root file system (path: %s) status has changed to read-only.", device);
    } else if (at != list.end()) {
        list.erase(at);
        logger().info("Root file system (path: %s) status has changed to read-write.", device);
    }
    setAttribute("ReadOnlyFileSystemList", list);
}

}  // namespace kelo::Linux
