/*
 * Finds the PCI devices of a Linux host by their class codes, names them by their place in the PCI
 * tree and reads the facts of a single one. For a collection, getBdfInfo matches the class keys
 * against a scan of the device directory and addItems turns each resolved path into an id, after
 * which the remove filters thin out the list. For a member, checkBdf takes such an id apart,
 * checks it and stores the device's directory, which the setters for ids and driver then read, so
 * it has to run before them. The scan text and the BMC's answers about root addresses are shared
 * by all instances. Reading interface flags and checking alert files stand apart from this.
 */
#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <net/if.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// One instance serves the whole process. The scan and the root answers have a mutex each, so work
// on one does not hold up the other.
struct LinuxState {
    std::mutex scanMutex;
    std::string bdfString;
    std::optional<Clock::SteadyTime> time;

    // Root answers of the BMC, least recently used first forgotten.
    std::mutex rootMutex;
    // Pairs of address and answer, the most recently used at the back.
    std::list<std::pair<std::string, bool>> rootOrder;
    // Points into rootOrder. This relies on list iterators staying valid while other nodes are
    // moved or removed, and each entry here must have its node there.
    std::map<std::string, std::list<std::pair<std::string, bool>>::iterator> rootIndex;
};

LinuxState& state() {
    static LinuxState s;
    return s;
}

constexpr size_t ROOT_ANSWERS_KEPT = 128;

// The result is a path in host form. HostPaths::isDirectory and resolve take it as it is, while
// file reads and commands need it passed through HostPaths::path first.
std::string pciDir(const std::string& address) { return std::string(BaseLibClass::_local__pciPath) + address; }

// Empty pieces are dropped, so "a,,b" gives a and b. Left in, an empty piece would become an empty
// alternative in the joined pattern and match every line.
std::vector<std::string> keyPieces(const std::string& keyList) {
    std::vector<std::string> keys;
    for (auto& k : text::split(keyList, ","))
        if (!k.empty()) keys.push_back(k);
    return keys;
}

// The name-and-slot answer holds a name length n, more than n bytes, and a
// rest that starts with a slot length m and holds at least m bytes.
bool holdsNameAndSlot(const std::vector<uint8_t>& data) {
    if (data.empty()) return false;
    const size_t n = data[0];
    // This keeps the index 1 + n below within the data. For the bytes 2, 'a', 'b', 1, '7', n is 2
    // and the size 5 is above 3; the rest is 5 - 1 - 2 = 2 bytes, which covers the slot length of
    // 1.
    if (data.size() <= n + 1) return false;
    const size_t restSize = data.size() - 1 - n;
    return restSize >= data[1 + n];
}

}  // namespace

// The whole text must match, with the domain and in lower case: 0000:3b:00.0 passes, 3b:00.0 and
// 0000:3B:00.0 do not. Callers check parts of an id with this before they build paths or commands
// from them.
bool BaseLibClass::isPciAddress(std::string_view part) {
    static const Regex form(R"(^[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]$)");
    return form.fullMatch(part).has_value();
}

bool BaseLibClass::isDiskName(std::string_view part) {
    static const Regex form(R"(^(ata|host|disk)[0-9]+$)");
    return form.fullMatch(part).has_value();
}

// Returns a copy made under the lock, so a caller that reads several files works on one directory
// throughout.
std::string BaseLibClass::localBdfPath() const {
    std::lock_guard lock(localMutex_);
    return localBdfPath_;
}

void BaseLibClass::setLocalBdfPath(std::string path) {
    std::lock_guard lock(localMutex_);
    localBdfPath_ = std::move(path);
}

// The two locks are taken one after the other and not held together, which leaves no lock order to
// keep.
void BaseLibClass::resetLinuxStateForTest() {
    {
        std::lock_guard lock(state().scanMutex);
        state().bdfString.clear();
        state().time.reset();
    }
    std::lock_guard lock(state().rootMutex);
    state().rootOrder.clear();
    state().rootIndex.clear();
}

// --- Member lists ----------------------------------------------------------------------

std::string BaseLibClass::getKeyStr(const std::string& keyStr, bool lastCase) {
    // The text before the first semicolon is the normal key list, the text after it the one for
    // lastCase: "a,b;c" gives "a,b" or "c". Without a semicolon both cases get the whole text.
    const size_t semicolon = keyStr.find(';');
    if (semicolon == std::string::npos) return keyStr;
    return lastCase ? keyStr.substr(semicolon + 1) : keyStr.substr(0, semicolon);
}

// Returns one line per device, its directory followed by "/class:" and the class value. The text
// is reused for refreshCycle by all instances. The lock is not held while grep runs, so two
// threads may scan at the same time, and the later one to finish leaves its text.
std::optional<std::string> BaseLibClass::classScanText() {
    auto& s = state();
    const auto now = clock().monotonic();
    {
        std::lock_guard lock(s.scanMutex);
        // An empty scan is not reused, so a host that showed no devices is looked at again on the
        // next call.
        if (!s.bdfString.empty() && s.time && now - *s.time <= refreshCycle) return s.bdfString;
    }
    // The empty pattern prints every line of the files. -H is needed because grep leaves out the
    // file name when it is given a single file, and the name is what identifies the device.
    Command grep{"grep", "-H", ""};
    for (const std::string& name : HostPaths::list(_local__pciPath))
        grep.push_back(HostPaths::path(pciDir(name) + "/class"));
    // Three words mean that no file was added. Without files grep would read its standard input
    // instead.
    if (grep.size() == 3) return std::nullopt;
    const ResultPair result = execCommand(grep);
    if (result.code != 0 || !result.data.is_string()) return std::nullopt;
    // Lines in host form, so that ids read the same with a fixture tree.
    std::string scan;
    for (const std::string& line : text::lines(result.data.get_ref<const std::string&>())) {
        // A PCI address holds colons itself, so the line is cut at "/class:" and not at the first
        // colon.
        const size_t at = line.rfind("/class:");
        if (at == std::string::npos) continue;
        scan += HostPaths::hostForm(line.substr(0, at)) + line.substr(at) + "\n";
    }
    std::lock_guard lock(s.scanMutex);
    s.bdfString = scan;
    // The age counts from before the scan began, so time spent in grep makes the text older, not
    // younger.
    s.time = now;
    return scan;
}

void BaseLibClass::getBdfInfo(const std::optional<std::string>& prefix, bool lastCase, bool isDirectDisk) {
    // The list is emptied first, so each early return below leaves an empty list and not the
    // members of an earlier read.
    setItems(Value::array());
    if (!HostPaths::isDirectory(_local__pciPath)) return;
    const std::vector<std::string> keys = keyPieces(getKeyStr(localBdfKeys(), lastCase));
    if (keys.empty()) return;
    const auto scan = classScanText();
    if (!scan) return;
    std::optional<Regex> pattern;
    try {
        // The keys become one pattern, a and b giving a|b, which is searched for anywhere in the
        // line. They are regular expressions, hence the handling of an invalid one.
        pattern.emplace(text::join(keys, "|"));
    } catch (const RegexError& e) {
        logger().error("Class keys %s are invalid: %s", localBdfKeys(), e.what());
        return;
    }
    for (const std::string& line : text::lines(*scan)) {
        if (!pattern->search(line)) continue;
        if (isDirectDisk) {
            readBoreaDrives();
            getDirectDiskList(line, prefix);
            continue;
        }
        const size_t at = line.rfind("/class");
        if (at == std::string::npos) continue;
        // The entries of the device directory are links. The resolved path shows the bridges above
        // the device, from which addItems builds the id.
        if (const auto resolved = HostPaths::resolve(line.substr(0, at))) addItems(*resolved, prefix);
    }
}

// Appends one id made from a resolved path. From pci0000:3a/0000:3a:00.0/0000:3b:00.0 the cut
// after "pci00" leaves 00:3a/0000:3a:00.0/0000:3b:00.0. The first piece is the rest of the bus
// name and is dropped, which leaves two addresses. A path without "pci00" adds nothing.
void BaseLibClass::addItems(const std::string& bdfPath, const std::optional<std::string>& prefix, bool isDirectDisk) {
    const size_t at = bdfPath.find("pci00");
    if (at == std::string::npos) return;
    std::vector<std::string> addresses = text::split(bdfPath.substr(at + 5), "/");
    addresses.erase(addresses.begin());
    addresses.erase(std::remove(addresses.begin(), addresses.end(), std::string()), addresses.end());
    if (addresses.empty()) return;
    std::string id;
    // A device directly on the root bus is named by its address alone. A direct disk takes the
    // first two pieces, such as 0000:00:17.0_ata1, which is the form checkBdf expects. Longer
    // chains are left to parseBdfInfo.
    if (addresses.size() == 1) id = addresses[0];
    else if (isDirectDisk) id = addresses[0] + "_" + addresses[1];
    else id = parseBdfInfo(addresses);
    if (prefix) id = *prefix + "_" + id;
    updateAttributes([&](Value& bag) {
        if (!bag["items"].is_array()) bag["items"] = Value::array();
        bag["items"].push_back(id);
    });
}

// Joins the nearest root address above the device with the device's own. addItems handles single
// addresses itself, so the exception does not arise from there.
std::string BaseLibClass::parseBdfInfo(const std::vector<std::string>& bdfInfo) {
    if (bdfInfo.size() < 2)
        throw std::invalid_argument("The length of the parameter bdfInfo must be greater than or equal to 2");
    const std::string& last = bdfInfo.back();
    if (bdfInfo.size() == 2) return bdfInfo[0] + "_" + last;
    // The decrement in the condition makes the first address tried the one just above the device.
    // For A, B, C, D the order is C, B, A; if B is the first root, the id is B_D, and if none is,
    // it falls back to C_D.
    for (size_t i = bdfInfo.size() - 1; i-- > 0;)
        if (isRootBdf(bdfInfo[i])) return bdfInfo[i] + "_" + last;
    return bdfInfo[bdfInfo.size() - 2] + "_" + last;
}

// An address counts as root when the BMC can give a name and slot for the card behind it. Answers
// are kept, since parseBdfInfo may ask for the same bridges again for each device below them.
bool BaseLibClass::isRootBdf(const std::string& bdf) {
    auto& s = state();
    {
        std::lock_guard lock(s.rootMutex);
        const auto it = s.rootIndex.find(bdf);
        if (it != s.rootIndex.end()) {
            // Moves the node to the back as the most recently used. splice keeps the iterator in
            // rootIndex valid.
            s.rootOrder.splice(s.rootOrder.end(), s.rootOrder, it->second);
            return it->second->second;
        }
    }
    bool answered = false;
    // The BMC is asked without the lock, so a slow command does not stop lookups of addresses
    // already known.
    const auto data = execIPMICmdAnswer(bdf, SUBCMD_NAME_AND_SLOT, DEVICE_TYPE_PCIE_CARD, CMD_TYPE_BY_BDF, answered);
    const bool isRoot = data && holdsNameAndSlot(*data);
    // No answer at all says nothing about the address: ask again next time.
    if (!answered) return isRoot;
    std::lock_guard lock(s.rootMutex);
    // Another thread may have stored the same address in the meantime. A second node for it would
    // stay in the list without an index entry of its own.
    if (s.rootIndex.count(bdf)) return isRoot;
    s.rootOrder.emplace_back(bdf, isRoot);
    s.rootIndex[bdf] = std::prev(s.rootOrder.end());
    if (s.rootOrder.size() > ROOT_ANSWERS_KEPT) {
        // The index entry goes first, because its key is read from the node that the next line
        // destroys.
        s.rootIndex.erase(s.rootOrder.front().first);
        s.rootOrder.pop_front();
    }
    return isRoot;
}

// Lists devices like getBdfInfo, but with its own grep instead of the shared scan, without asking
// the BMC, and with the vendor set along the way. The result is in the items.
bool BaseLibClass::getBdfInfoByIDs() {
    setItems(Value::array());
    if (!HostPaths::isDirectory(_local__pciPath)) {
        logger().debug("PCI path: %s does not exist.", std::string(_local__pciPath));
        return false;
    }
    const std::vector<std::string> keys = keyPieces(getKeyStr(localBdfKeys(), false));
    if (keys.empty()) return false;
    std::vector<std::string> alternatives;
    for (const auto& k : keys) alternatives.push_back(k);
    // The pattern is anchored, so a key must match from the start of the class value. grep applies
    // it to the file's content, not to the path printed in front.
    Command grep{"grep", "-H", "-E", "^(" + text::join(alternatives, "|") + ")"};
    for (const std::string& name : HostPaths::list(_local__pciPath))
        grep.push_back(HostPaths::path(pciDir(name) + "/class"));
    // Four words are the command without any file, for which grep would wait on standard input.
    if (grep.size() == 4) return false;
    const ResultPair result = execCommand(grep);
    // grep also ends with a code other than 0 when no line matches, so a host without such devices
    // leaves here with an empty list.
    if (result.code != 0 || !result.data.is_string()) return false;
    for (const std::string& line : text::lines(result.data.get_ref<const std::string&>())) {
        const size_t at = line.rfind("/class:");
        if (at == std::string::npos) continue;
        const auto resolved = HostPaths::resolve(HostPaths::hostForm(line.substr(0, at)));
        if (!resolved) continue;
        const size_t pci = resolved->find("pci00");
        if (pci == std::string::npos) continue;
        // Unlike in addItems, the rest of the bus name stays as element 0, so element 1 is the
        // topmost device and a size of 2 means a device on the root bus.
        std::vector<std::string> elements = text::split(resolved->substr(pci + 5), "/");
        if (elements.size() < 2) continue;
        std::string id;
        if (elements.size() == 2) {
            // A device on the root bus: its own address is the id.
            id = elements[1];
        } else {
            // The id takes the address directly above the device: 00:3a, A, B, C gives B_C.
            id = elements[elements.size() - 2] + "_" + elements.back();
            const std::string device = pciDir(elements.back());
            const auto devicePath = HostPaths::resolve(device);
            if (!devicePath || !text::contains(*devicePath, "/" + elements[1] + "/")) break;
        }
        setTextAttribute("VendorID", getFileContent(HostPaths::path(pciDir(elements.back()) + "/vendor")));
        updateAttributes([&](Value& bag) { bag["items"].push_back(id); });
    }
    return false;
}

// --- Member check and device facts ---------------------------------------------------------

bool BaseLibClass::checkMeetClass(const std::string& classPath, const std::vector<std::string>& keys) {
    // A key is a prefix of the class value, compared without regard to case: 0x0200 takes in
    // 0x020000. Empty keys are skipped, since they would match any class, and an empty key list
    // matches nothing.
    const auto content = getFileContent(HostPaths::path(classPath));
    if (!content) return false;
    const std::string cls = text::lower(*content);
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return !k.empty() && text::startsWith(cls, text::lower(k)); });
}

// Accepts an id of one address, or of a root and a device or disk name, and fills in the device's
// attributes. Some of them, such as RootBDF and PCIePath, are already set when a later check
// fails, so callers must go by the return value and not by the attributes.
bool BaseLibClass::checkBdf(const std::string& bdf, const std::optional<std::string>& prefix, bool lastCase,
                            bool isDirectDisk) {
    std::string id = bdf;
    if (prefix) {
        const std::string marker = *prefix + "_";
        // Removes the prefix that addItems put in front, so that splitting at the underscore
        // leaves the bare parts.
        for (size_t at; !marker.empty() && (at = id.find(marker)) != std::string::npos;) id.erase(at, marker.size());
    }
    const std::vector<std::string> parts = text::split(id, "_");
    std::string deviceDir;
    if (parts.size() == 1) {
        if (!isPciAddress(parts[0]) || !HostPaths::isDirectory(pciDir(parts[0]))) return false;
        setAttribute("RootBDF", parts[0]);
        deviceDir = pciDir(parts[0]);
    } else if (parts.size() == 2) {
        const std::string& root = parts[0];
        const std::string& second = parts[1];
        // The form is checked before the parts are used in any path.
        if (!isPciAddress(root) || !(isDirectDisk ? isDiskName(second) : isPciAddress(second))) return false;
        if (!HostPaths::isDirectory(pciDir(root))) return false;
        setAttribute("RootBDF", root);
        setAttribute("BDF", second);
        if (isDirectDisk) {
            if (getDiskNameByPort(root, second).empty()) return false;
            // A disk on a port has no PCI directory of its own, so the facts are read from its
            // controller.
            deviceDir = pciDir(root);
        } else {
            if (!HostPaths::isDirectory(pciDir(second))) return false;
            const auto resolved = HostPaths::resolve(pciDir(second));
            // Both devices may exist without belonging together, so the device's real path must
            // pass through the root. The slashes make it match a whole path element.
            if (!resolved || !text::contains(*resolved, "/" + root + "/")) return false;
            deviceDir = pciDir(second);
        }
    } else {
        return false;
    }
    // This has to come before the setters below, which take the directory from here.
    setLocalBdfPath(deviceDir);
    setTextAttribute("PCIePath", HostPaths::resolve(deviceDir));
    if (!checkMeetClass(deviceDir + "/class", keyPieces(getKeyStr(localBdfKeys(), lastCase)))) return false;
    setVendorAndDeviceIDs();
    setDeviceNameAndSlot();
    return true;
}

void BaseLibClass::setVendorAndDeviceIDs() {
    const std::string dir = localBdfPath();
    setTextAttribute("VendorID", getFileContent(HostPaths::path(dir + "/vendor")));
    setTextAttribute("DeviceID", getFileContent(HostPaths::path(dir + "/device")));
    setTextAttribute("SubsystemVendorID", getFileContent(HostPaths::path(dir + "/subsystem_vendor")));
    setTextAttribute("SubsystemDeviceID", getFileContent(HostPaths::path(dir + "/subsystem_device")));
    setChipModel();
    const auto node = getFileContent(HostPaths::path(dir + "/numa_node"));
    // The kernel writes -1 for a device without a NUMA node. The minus sign fails the digit check,
    // so Socket stays unset; otherwise node 0 becomes socket 1.
    if (node && text::allDigits(*node)) {
        if (const auto n = text::toInt<int64_t>(*node)) setAttribute("Socket", *n + 1);
    }
}

std::pair<std::optional<std::string>, std::optional<std::string>> BaseLibClass::getDriverNameAndVersion() {
    const std::string dir = localBdfPath();
    // The driver entry is a link whose target ends in the driver's name, so a target ending in
    // /drivers/nvme gives nvme.
    const auto driver = HostPaths::resolve(dir + "/driver");
    if (dir.empty() || !driver) return {std::nullopt, std::nullopt};
    const size_t slash = driver->rfind('/');
    const std::string name = slash == std::string::npos ? *driver : driver->substr(slash + 1);
    return {name, getFileContent(HostPaths::path(dir + "/driver/module/version"))};
}

// Works on the BDF attribute, which checkBdf sets for two-part ids but not for a single address,
// so such a device gets no numbers here.
void BaseLibClass::setSerialAndPartNumber() {
    const auto bdf = textAttribute("BDF");
    if (!bdf || !isPciAddress(*bdf)) return;
    const ResultPair result =
        execCommand({"lspci", "-s", *bdf, "-vvv", "-n"}, Command{"grep", "-Ei", "serial number|Part Number"});
    if (result.code != 0 || !result.data.is_string()) return;
    const auto all = text::lines(result.data.get_ref<const std::string&>());
    // Gives the stripped text behind the marker on the first line that holds it. Case matters
    // here, although grep above ignores it.
    auto after = [&](std::string_view marker) -> std::optional<std::string> {
        for (const std::string& line : all) {
            const size_t at = line.find(marker);
            if (at != std::string::npos) return text::strip(std::string_view(line).substr(at + marker.size()));
        }
        return std::nullopt;
    };
    auto clean = [](std::optional<std::string> v) -> std::optional<std::string> {
        if (!v || v->empty() || text::lower(*v) == "tovane") return std::nullopt;
        return v;
    };
    auto serial = after("[SN] Serial number:");
    // The fallback is used when the first marker is missing altogether. If it is there with
    // nothing behind it, clean turns the empty text into no value.
    if (!serial) serial = after("Device Serial Number ");
    setTextAttribute("SerialNumber", clean(serial));
    setTextAttribute("PartNumber", clean(after("Part number:")));
}

std::string BaseLibClass::getLspciInfo(const std::string& bdf, const std::optional<std::string>& arg) {
    static const Regex shortForm(R"(^[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]$)");
    // Both the long and the short form of an address are accepted. Anything else returns empty
    // text without running lspci, which looks the same to the caller as a failed command.
    if (!isPciAddress(bdf) && !shortForm.fullMatch(bdf)) return {};
    Command cmd{"lspci", "-s", bdf};
    if (arg) cmd.push_back(*arg);
    const ResultPair result = execCommand(cmd);
    if (result.code != 0 || !result.data.is_string()) return {};
    return result.data.get<std::string>();
}

std::optional<std::string> BaseLibClass::getLspciDescription(const std::string& shortAddress) {
    return lspciDescriptionOf(getLspciInfo(shortAddress), shortAddress);
}

std::optional<std::string> BaseLibClass::lspciDescriptionOf(const std::string& lspciText, const std::string& shortAddress) {
    for (const std::string& line : text::lines(lspciText)) {
        const size_t at = line.find(shortAddress);
        if (at == std::string::npos) continue;
        // The address holds a colon itself, so the search starts behind it. "3b:00.0 Ethernet
        // controller: Some card" gives "Some card".
        const size_t colon = line.find(':', at + shortAddress.size());
        if (colon == std::string::npos) return std::nullopt;
        return text::strip(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

Value BaseLibClass::getLibConfigInfo() { return getLibConfigValue(std::string(libConfigPath)); }

std::optional<std::string> BaseLibClass::getManufacturerInfo(const std::string& vendorID) {
    return getManufacturerValue(vendorID, std::string(libConfigPath));
}

// --- Filters --------------------------------------------------------------------------------

bool BaseLibClass::isZipEngine(const std::string& vendorID, const std::string& deviceID,
                               const std::string& deviceSilkScreen) {
    // A device counts by its vendor and device ids or by its silk screen. Either side may be left
    // empty, which is how removeZIPEngine asks about one at a time. Case is ignored for the vendor
    // but not for the device id.
    if (!vendorID.empty() && text::lower(vendorID) == makerPciVendorId() && deviceID == "0xa250") return true;
    static const Regex cpu("^CPU[0-9]+$");
    return cpu.fullMatch(text::strip(deviceSilkScreen)).has_value();
}

bool BaseLibClass::isFPGANic(const std::string& address) {
    if (!isPciAddress(address)) return false;
    const auto vendor = getFileContent(HostPaths::path(pciDir(address) + "/vendor"));
    const auto device = getFileContent(HostPaths::path(pciDir(address) + "/device"));
    return vendor && text::lower(*vendor) == makerPciVendorId() && device &&
           (*device == "0ri502" || *device == "0zu503");
}

void BaseLibClass::removeFPGANic() {
    const Value members = items();
    Value kept = Value::array();
    for (const Value& member : members) {
        if (!member.is_string()) continue;
        const auto parts = text::split(member.get_ref<const std::string&>(), "_");
        // The last part is the device itself, whether or not the id has a root or a prefix in
        // front of it.
        if (isFPGANic(parts.back())) continue;
        kept.push_back(member);
    }
    setItems(kept);
}

void BaseLibClass::removeZIPEngine() {
    const Value members = items();
    Value kept = Value::array();
    for (const Value& member : members) {
        if (!member.is_string()) continue;
        const auto parts = text::split(member.get_ref<const std::string&>(), "_");
        // The list that remains holds pairs of PCI addresses and nothing else: single addresses,
        // disk ids and ids with a prefix are dropped here too.
        if (parts.size() != 2 || !isPciAddress(parts[0]) || !isPciAddress(parts[1])) continue;
        const std::string dir = pciDir(parts[1]);
        const std::string vendor = getFileContent(HostPaths::path(dir + "/vendor")).value_or("");
        const std::string device = getFileContent(HostPaths::path(dir + "/device")).value_or("");
        if (isZipEngine(vendor, device)) continue;
        // The BMC is asked last, when the ids have not settled the matter, and about the root
        // address rather than the device. Without an answer the member is kept.
        if (const auto silk = execIPMICmd(parts[0], SUBCMD_SILK_SCREEN)) {
            const auto silkText = CommonMethods::arrayToStr(std::vector<int64_t>(silk->begin(), silk->end()));
            if (silkText && isZipEngine({}, {}, *silkText)) continue;
        }
        kept.push_back(member);
    }
    setItems(kept);
}

// --- Interface flags -----------------------------------------------------------------------------

namespace {

// Holds the replacement that tests use in place of the system call. An empty reader means the real
// one.
struct IfaceFlagsSeam {
    std::mutex mutex;
    BaseLibClass::IfaceFlagsReader reader;
};

IfaceFlagsSeam& ifaceFlagsSeam() {
    static IfaceFlagsSeam s;
    return s;
}

}  // namespace

void BaseLibClass::setIfaceFlagsForTest(IfaceFlagsReader reader) {
    std::lock_guard lock(ifaceFlagsSeam().mutex);
    ifaceFlagsSeam().reader = std::move(reader);
}

// True if at least one bit of typeFlag is set. An unknown interface and a failed call both give
// false, the same as a flag that is not set.
bool BaseLibClass::isIfaceFlags(const std::string& ifName, int typeFlag) {
    if (ifName.empty()) return false;
    IfaceFlagsReader reader;
    {
        std::lock_guard lock(ifaceFlagsSeam().mutex);
        // The reader is copied out and called without the lock, so it may take its time or even
        // set another reader.
        reader = ifaceFlagsSeam().reader;
    }
    if (reader) {
        const auto flags = reader(ifName);
        return flags && (*flags & typeFlag) != 0;
    }
    // The socket only serves as a handle for the request; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    // A long name is cut to leave the last byte free. The structure starts out zeroed, so that
    // byte ends the string.
    std::memcpy(request.ifr_name, ifName.data(), std::min<size_t>(ifName.size(), IFNAMSIZ - 1));
    const int rc = ::ioctl(fd, SIOCGIFFLAGS_REQUEST, &request);
    ::close(fd);
    if (rc != 0) return false;
    // ifr_flags is a signed short. Without the cast a set top bit would spread into the upper half
    // of the int: 0x8000 would become 0xffff8000 and match flags that are not there.
    return (static_cast<unsigned short>(request.ifr_flags) & typeFlag) != 0;
}

// --- Alert files ----------------------------------------------------------------------------------

bool BaseLibClass::alertFileCheck(const std::string& filePath, const std::string& sumFilePath,
                                  const std::string& checksumType) {
    if (!HostPaths::exists(filePath) || !HostPaths::exists(sumFilePath)) return false;
    const auto sum = getFileContent(HostPaths::path(sumFilePath));
    // An empty checksum file counts as a failed check, like a missing one.
    if (!sum || sum->empty()) return false;
    const auto digest = CommonMethods::getChecksumData(HostPaths::path(filePath), checksumType);
    // The whole digest: a prefix would let a one-character checksum pass.
    return digest && *digest == *sum;
}

// The code is 1 for an alert, 0 for none and -1 when the file cannot tell. Callers should keep -1
// apart from 0, as it also covers a missing file, a failed read and an unknown value.
ResultPair BaseLibClass::getAlertState(const std::string& filePath, const std::string& section,
                                       const std::string& option) {
    if (!HostPaths::exists(filePath)) return {-1, kelo::format("%s is not exist.", filePath)};
    ConfigParserAdv parser;
    try {
        parser.readFile(HostPaths::path(filePath));
    } catch (const std::exception&) {
        return {-1, kelo::format("Failed to read %s.", filePath)};
    }
    std::optional<std::string> value;
    try {
        value = parser.get(section, option);
    } catch (const std::exception&) {
        // A lookup that throws is treated like one that finds nothing, so both end in the same
        // message below.
        value.reset();
    }
    if (!value) return {-1, kelo::format("%s has no key.", filePath)};
    // The words must match exactly, so "Fault" with a capital letter ends in the last line with
    // -1.
    if (*value == "fault") return {1, kelo::format("%s has alert info.", filePath)};
    if (*value == "normal") return {0, kelo::format("%s has not alert info.", filePath)};
    return {-1, kelo::format("%s has no alert key info.", filePath)};
}

}  // namespace kelo::Linux
