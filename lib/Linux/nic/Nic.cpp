/*
 * Finds the network ports of a Linux host and refreshes one port's attributes at a time from
 * sysfs, ethtool, ip and lspci. A port id is a root address and a function address joined by "_",
 * with a third segment for a further interface of the same function. Listing filters the ids and
 * then rebuilds the maps between ids and interface names; a refresh looks its port up in those
 * maps, so the listing has to run first for a port to get a name. What Nic objects have in common
 * sits in one Shared struct under several mutexes. Tool output is kept per object for a refresh,
 * and the ip and DHCP listings for a cycle.
 */
#include "lib/Linux/nic/Nic.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/nic/JudgeCXNic.h"
#include "lib/Linux/nic/EthtoolLog.h"
#include "lib/Linux/nic/NicVlan.h"
#include "lib/Linux/nic/Statistics.h"
#include "lib/Linux/nic/Sff.h"
#include "lib/Linux/nic/Team.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/nic/OAMCfg.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Process-wide state of the Nic objects. Each mutex guards the fields declared right below it. The
// functions here release one before taking another, and since std::mutex is not recursive, code
// holding one must not call a function that locks the same one.
struct Shared {
    std::mutex bdfNicNameDictMutex;
    // Port id to interface name, and below it the reverse. checkBdfPortNum replaces both under one
    // lock so that they agree.
    std::map<std::string, std::string> bdfNicNameDict;
    std::map<std::string, std::string> bdfNicNameDictRvt;

    std::mutex itemListMutex;
    // Verdicts of filterVirtualFunctions. An id stays in its set until resetForTest, so its sysfs
    // folder is judged once and not at each listing.
    std::set<std::string> VFItemList;
    std::set<std::string> PFItemList;

    std::mutex nicCmdResultMutex;
    // The cycle in which the command results below were built; none forces the next reader to
    // build them again.
    std::optional<int64_t> cacheCycle;
    std::map<std::string, std::string, std::less<>> globalNicCmdResultDict;

    // Configuration refreshes in progress.
    std::atomic<int> configureRefreshes{0};

    std::mutex messageMutex;
    Value messageTimes = Value::object();
};

// A function-local static is built at first use, and by one thread only, so collectors in other
// translation units need not care about static initialisation order.
Shared& shared() {
    static Shared s;
    return s;
}

std::string pciDir(const std::string& address) { return std::string(BaseLibClass::_local__pciPath) + address; }

// The platform port digit of a two-segment id, or none.
std::optional<char> platformDigit(const std::string& id) {
    // "0000:ff:00.0_0000:ff:00.3" gives '3'. The whole text has to match, so an id with a third
    // segment must be cut down before it comes here.
    static const Regex form(R"(^0000:ff:00\.0_0000:ff:00\.([0-9])$)");
    const auto m = form.fullMatch(id);
    if (!m) return std::nullopt;
    return m->group(id, 1)[0];
}

// The function folder (host form) of a listed id, or none.
std::optional<std::string> functionDirOf(const std::string& id) {
    // Only the first two segments count, so "<root>_0000:3b:00.1_2" leads to the same folder as
    // the id without "_2". The platform form is tested first because those ports live under their
    // own folder prefix and not under the PCI path.
    const auto parts = text::split(id, "_");
    if (parts.size() < 2) return std::nullopt;
    if (const auto digit = platformDigit(parts[0] + "_" + parts[1]))
        return std::string(Nic::PLATFORM_DIR_PREFIX) + *digit;
    if (!BaseLibClass::isPciAddress(parts[1])) return std::nullopt;
    return pciDir(parts[1]);
}

using text::valueAfter;

Value textOrNull(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// The folder holding the interfaces of a function: a virtio child's "net"
// when one has it, else the function's own.
std::string netFolder(const std::string& functionDir) {
    // The interfaces of a virtio function hang one level lower, as in <function>/virtio0/net/eth0.
    // The first child that has a "net" folder wins.
    for (const std::string& entry : HostPaths::list(functionDir)) {
        if (text::startsWith(entry, "virtio") && HostPaths::isDirectory(functionDir + "/" + entry + "/net"))
            return functionDir + "/" + entry + "/net";
    }
    return functionDir + "/net";
}

// An interface name as the kernel gives it, that no tool can take for an
// option: 1 to 15 bytes, no "/", ":" or blank, no leading "-".
bool isInterfaceName(const std::string& name) {
    // The kernel's limit is 16 bytes with the closing zero, hence 15 here. Names are also joined
    // into sysfs paths, where "/", "." or ".." would lead to another folder.
    if (name.empty() || name.size() > 15 || name[0] == '-' || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || c == ':' || text::isBlank(c) || c == '\0'; });
}

// In sysfs a virtual function has a "physfn" link to the physical function it belongs to; a
// "virtio" child marks a paravirtual device.
bool hasVirtualEntry(const std::string& functionDir) {
    for (const std::string& entry : HostPaths::list(functionDir))
        if (entry == "physfn" || text::startsWith(entry, "virtio")) return true;
    return false;
}

// getNicPortInfo turns this value back into a record, so the member names have to stay the same in
// both places.
Value portRecordValue(const EthPortInfoStr& record) {
    return Value{{"dev_name", textOrNull(SffCLib::fieldText(record.dev_name))},
                 {"support_sff", record.support_sff},
                 {"support_speed", record.support_speed}};
}

}  // namespace

Nic::Nic() {
    // Everything is set in one updateAttributes call. The two "_local_" members stay null until
    // probeOpticalModule has asked the driver, which lets readers tell "not asked yet" from "no".
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Nic::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
        bag["_local_nicPortInfo"] = nullptr;
        bag["_local_drvSupportSff"] = nullptr;
    });
}

void Nic::registerClass() {
    CollectorFactory::add<Nic>(std::string(CLASS_PATH),
                               {{"getAllInfo", &Nic::getAllInfo},
                                {"getDynamicInfo", &Nic::getDynamicInfo},
                                {"postRequest", &Nic::postRequest}});
}

void registerNicCollectors() {
    // Without the module library the port and module models stay out of the
    // factory table; the dispatcher then reports them as not found.
    if (!SffCLib::load()) return;
    Nic::registerClass();
    NicVlan::registerClass();
    VirtualVlan::registerClass();
    Team::registerClass();
    Bridge::registerClass();
    Statistics::registerClass();
    EthtoolLog::registerClass();
    Sff::registerClass();
    Diag::registerClass();
}

// Clears the shared state group by group, each under its own lock. No ConfigureRefresh may be
// alive at this point: its destructor would take the zeroed counter to -1, and isConfigure would
// then answer false from there on.
void Nic::resetForTest() {
    auto& s = shared();
    {
        std::lock_guard lock(s.bdfNicNameDictMutex);
        s.bdfNicNameDict.clear();
        s.bdfNicNameDictRvt.clear();
    }
    {
        std::lock_guard lock(s.itemListMutex);
        s.VFItemList.clear();
        s.PFItemList.clear();
    }
    {
        std::lock_guard lock(s.nicCmdResultMutex);
        s.cacheCycle.reset();
        s.globalNicCmdResultDict.clear();
    }
    {
        std::lock_guard lock(s.messageMutex);
        s.messageTimes = Value::object();
    }
    s.configureRefreshes = 0;
    resetAddressStateForTest();
}

// True while no ConfigureRefresh object exists, which is the reverse of what the name suggests.
// While one exists, readFile passes false to getFileContent and getCommonNicInfo reads OnBoot
// again at each call.
bool Nic::isConfigure() { return shared().configureRefreshes.load() == 0; }
// A counter and not a flag, so that overlapping refreshes work: with two alive it is 2, and when
// the first ends it is still 1.
Nic::ConfigureRefresh::ConfigureRefresh() { shared().configureRefreshes.fetch_add(1); }
Nic::ConfigureRefresh::~ConfigureRefresh() { shared().configureRefreshes.fetch_sub(1); }

// --- Listing ---------------------------------------------------------------------------

Value Nic::getAllInfo(const CallArgs& items) {
    // A null first argument asks for the listing, which leaves its result in the item list and
    // answers null. With an id the call refreshes that one port.
    if (callArg(items, 0).is_null()) {
        listPorts();
        return Value();
    }
    return getDynamicInfo(items);
}

// The order matters. Ids are collected and filtered first, and the name scan comes last, so that
// it skips the folders of dropped ports and its extra "_1", "_2" ids are added to the final list.
void Nic::listPorts() {
    getBdfInfo();
    Value kept = Value::array();
    // An id of one segment (a function on a root bus) has no root address
    // and would answer 404 when refreshed: it is not listed.
    for (const Value& member : items())
        if (member.is_string() && text::split(member.get_ref<const std::string&>(), "_").size() >= 2)
            kept.push_back(member);
    // Platform ports are recognised by their folder alone and get an id ending in the port number.
    // platformDigit reads a single digit, so PLATFORM_PORTS must not go above 10.
    for (int n = 0; n < PLATFORM_PORTS; ++n) {
        if (HostPaths::isDirectory(std::string(PLATFORM_DIR_PREFIX) + std::to_string(n)))
            kept.push_back(std::string(PLATFORM_ROOT) + "_" + std::string(PLATFORM_BDF_PREFIX) + std::to_string(n));
    }
    setItems(kept);
    removeFPGANic();
    filterVirtualFunctions();
    checkBdfPortNum(std::nullopt);
}

// Keeps the physical ports and, when the configuration enables it, puts back a limited number of
// virtual ones at the end of the list.
void Nic::filterVirtualFunctions() {
    const EthernetInterfaceCfg cfg = EthernetInterfaceCfg::get();
    auto& s = shared();
    Value kept = Value::array();
    for (const Value& member : items()) {
        if (!member.is_string()) continue;
        const std::string& id = member.get_ref<const std::string&>();
        {
            // The lock covers only the set lookups and is dropped before sysfs is read. Two
            // threads may then judge the same id at once, and inserting it twice into a set does
            // no harm.
            std::lock_guard lock(s.itemListMutex);
            if (s.VFItemList.count(id)) continue;
            if (s.PFItemList.count(id)) {
                kept.push_back(id);
                continue;
            }
        }
        const auto parts = text::split(id, "_");
        const auto dir = functionDirOf(id);
        bool physical = true;
        // Platform ports and functions BoreaCorvet recognises count as physical even when their
        // folder has a "physfn" or "virtio" entry. An id without a folder also stays physical,
        // because the flag starts as true.
        if (parts.size() >= 2 && (parts[0] == PLATFORM_ROOT || BoreaCorvet::isBoreaCorvet(parts[1], std::nullopt)))
            physical = true;
        else if (dir && hasVirtualEntry(*dir))
            physical = false;
        std::lock_guard lock(s.itemListMutex);
        (physical ? s.PFItemList : s.VFItemList).insert(id);
        if (physical) kept.push_back(id);
    }
    if (cfg.enable) {
        std::vector<std::string> virtualIds;
        {
            std::lock_guard lock(s.itemListMutex);
            virtualIds.assign(s.VFItemList.begin(), s.VFItemList.end());  // text order
        }
        int64_t appended = 0;
        for (const std::string& id : virtualIds) {
            // With numberOfVFs 2 and three known ids of which the first has lost its folder, the
            // second and third are listed: a missing folder does not use up the limit. The folder
            // is checked because the set still holds ids from earlier listings. Zero or less adds
            // none.
            if (appended >= cfg.numberOfVFs) break;
            const auto dir = functionDirOf(id);
            if (!dir || !HostPaths::isDirectory(*dir)) continue;
            kept.push_back(id);
            ++appended;
        }
    }
    setItems(kept);
}

// --- Name maps -------------------------------------------------------------------------

std::optional<std::string> Nic::getNicNameByBDF(const std::string& portId) {
    // The name is copied out under the lock, as a listing in another thread may replace the whole
    // map right after.
    std::lock_guard lock(shared().bdfNicNameDictMutex);
    const auto it = shared().bdfNicNameDict.find(portId);
    if (it == shared().bdfNicNameDict.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Nic::getBDFByNicName(const std::string& nicName) {
    std::lock_guard lock(shared().bdfNicNameDictMutex);
    const auto it = shared().bdfNicNameDictRvt.find(nicName);
    if (it == shared().bdfNicNameDictRvt.end()) return std::nullopt;
    return it->second;
}

// Hands out a copy, so the caller can walk it without holding the lock; it does not follow later
// listings.
std::map<std::string, std::string> Nic::getNicName2BdfDict() {
    std::lock_guard lock(shared().bdfNicNameDictMutex);
    return shared().bdfNicNameDictRvt;
}

std::optional<std::string> Nic::getBdfNicNameByBDF(const std::string& portId) { return getNicNameByBDF(portId); }

std::optional<std::string> Nic::checkBdfPortNum(const std::optional<std::string>& portId) {
    // The method has two uses. Given an id, it splits off the port number: "a_b_2" sets PortNum to
    // 2 and gives "a_b", an id without exactly three segments comes back unchanged, and a third
    // segment that is not a number gives none. Without an id, it scans the listed functions,
    // rebuilds the name maps and answers none.
    if (portId) {
        const auto parts = text::split(*portId, "_");
        if (parts.size() != 3) return portId;
        if (parts[2].empty() || !text::allDigits(parts[2])) return std::nullopt;
        if (const auto n = text::toInt<int64_t>(parts[2])) setAttribute("PortNum", *n);
        return parts[0] + "_" + parts[1];
    }
    std::map<std::string, std::string> names;
    Value list = items();
    Value further = Value::array();
    for (const Value& member : list) {
        if (!member.is_string()) continue;
        const std::string& id = member.get_ref<const std::string&>();
        const auto dir = functionDirOf(id);
        if (!dir) continue;
        const std::string folder = netFolder(*dir);
        std::vector<std::string> interfaces = HostPaths::list(folder);
        interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                        [](const std::string& n) { return !isInterfaceName(n); }),
                         interfaces.end());
        if (interfaces.empty()) continue;
        if (interfaces.size() > 1) {
            // A function with several interfaces has its ports ordered by dev_port, so that
            // numbering does not hang on the order of the folder listing. A missing file counts as
            // empty text and sorts first; equal values keep the listing order.
            std::vector<std::pair<std::string, std::string>> ports;
            for (const auto& name : interfaces)
                ports.emplace_back(getFileContent(HostPaths::path(folder + "/" + name + "/dev_port"), false).value_or(""),
                                   name);
            // dev_port compared as text: "10" before "2".
            std::stable_sort(ports.begin(), ports.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            interfaces.clear();
            for (auto& p : ports) interfaces.push_back(std::move(p.second));
        }
        // The first interface keeps the plain id and the others are numbered from 1: sorted
        // interfaces eth4 and eth5 give "a_b" for eth4 and "a_b_1" for eth5.
        names[id] = interfaces[0];
        for (size_t k = 1; k < interfaces.size(); ++k) {
            const std::string further_id = id + "_" + std::to_string(k);
            names[further_id] = interfaces[k];
            further.push_back(further_id);
        }
    }
    // The extra ids are gathered apart and added here, since appending to the list during the loop
    // over it would invalidate the iterators.
    for (auto& f : further) list.push_back(std::move(f));
    setItems(list);
    std::map<std::string, std::string> reverse;
    // Should one name appear under two ids, the id later in text order wins in the reverse map.
    for (const auto& [id, name] : names) reverse[name] = id;
    // Taken only after the sysfs reads, so lookups in other threads wait just for the exchange of
    // the two maps.
    std::lock_guard lock(shared().bdfNicNameDictMutex);
    shared().bdfNicNameDict = std::move(names);
    shared().bdfNicNameDictRvt = std::move(reverse);
    return std::nullopt;
}

// --- One port --------------------------------------------------------------------------

Value Nic::getDynamicInfo(const CallArgs& items) {
    const Value& idValue = callArg(items, 0);
    if (!idValue.is_string()) return resourceNotExist().toValue();
    const std::string fullId = idValue.get<std::string>();
    // Looked up under the full id, port number included, because that is the key the listing
    // stored for a further port.
    const auto name = getBdfNicNameByBDF(fullId);
    // changed_ collects link and driver version changes during this refresh and lets
    // probeOpticalModule skip its waiting time. The two saved ethtool outputs are dropped so that
    // nothing from the previous refresh is read.
    changed_ = false;
    linkQuery_.reset();
    driverQuery_.reset();
    // The port is identified anew on its first refresh and at each multiple of RECHECK_CYCLES.
    // Cycle 0 is such a multiple too, so a refresh outside the timers takes this path as well. In
    // the cycles between, a virtual port returns at once and keeps its values.
    if (attribute("RootBDF").is_null() || localCyclesTimes() % RECHECK_CYCLES == 0) {
        initWithoutDriver();
        const auto id = checkBdfPortNum(fullId);
        if (!id || !portExists(*id)) return resourceNotExist().toValue();
        // A further port of a function is one the last listing found (the
        // name map holds it), not any number after a port that exists.
        if (*id != fullId && !name) return resourceNotExist().toValue();
        // Has to be set before readStaticFacts, which uses it to ask ethtool for the driver when
        // it decides the port type.
        nicName_ = name.value_or("");
        readStaticFacts();
    } else if (isVirtualPort()) {
        return Value();
    }
    setTextAttribute("PCIePath", HostPaths::resolve(functionDir_));
    // A port that exists but has no interface in the name map is not an error: its dynamic values
    // are cleared and the call answers null, not "resource not exist".
    if (!name) {
        nicName_.clear();
        initWithoutDriver();
        return Value();
    }
    nicName_ = *name;
    setAttribute("Name", *name);
    // Must compare before the next line overwrites NICName. After initWithoutDriver the old name
    // is null, so a re-identified port counts as renamed and has its OnBoot read again.
    nameChanged_ = attribute("NICName") != Value(*name);
    setAttribute("NICName", *name);
    setAttribute("IsOAMEnabled", getOAMEnableStatus(*name));
    readDriverFacts(*name);
    if (const auto dir = interfaceDir(*name)) {
        // False means the interface's facts were cleared because of its address. The refresh ends
        // here, without a module probe.
        if (!getCommonNicInfo(*dir, *name)) return Value();
    }
    const Value link = attribute("LinkStatus");
    if (link != lastLinkStatus_) {
        lastLinkStatus_ = link;
        changed_ = true;
    }
    // The module probe and the internal error check are for physical ports only. They come after
    // the link comparison because the probe reads both LinkStatus and changed_.
    if (!isVirtualPort()) {
        probeOpticalModule();
        checkInternalError();
    }
    if (const Value& vlan = callArg(items, 1); !vlan.is_null())
        logger().debug("Nic %s (vlan %s) refreshed.", fullId, toDisplayText(vlan));
    else
        logger().debug("Nic %s refreshed.", fullId);
    pause(READ_PAUSE);
    return Value();
}

// A PortType that is still null counts as not virtual.
bool Nic::isVirtualPort() const { return attribute("PortType") == Value(std::string(PORT_TYPE_VIRTUAL)); }

// Besides answering, this sets the fields the later steps rely on: functionDir_, isPlatformPort_
// and the address attributes. It expects the id without a port number, as checkBdfPortNum returns
// it.
bool Nic::portExists(const std::string& id) {
    isPlatformPort_ = false;
    if (const auto digit = platformDigit(id)) {
        const std::string dir = std::string(PLATFORM_DIR_PREFIX) + *digit;
        if (!HostPaths::isDirectory(dir)) return false;
        setAttribute("RootBDF", std::string(PLATFORM_ROOT));
        setAttribute("BDF", std::string(PLATFORM_BDF_PREFIX) + *digit);
        setAttribute("VendorID", makerPciVendorId());
        setLocalBdfPath(dir);
        functionDir_ = dir;
        isPlatformPort_ = true;
        return true;
    }
    if (!checkBdf(id)) return false;
    const auto bdf = textAttribute("BDF");
    if (!textAttribute("RootBDF") || !bdf) return false;
    // FPGA functions are answered as absent here too, in line with listPorts, which takes them off
    // the list.
    if (isFPGANic(*bdf)) return false;
    functionDir_ = localBdfPath();
    return true;
}

void Nic::readStaticFacts() {
    if (isPlatformPort_) {
        setAttribute("Description", std::string(PLATFORM_DESCRIPTION));
    } else if (const auto shortBdf = subBDF(textAttribute("BDF"))) {
        for (const std::string& line : text::lines(getLspciInfo(*shortBdf))) {
            const size_t at = line.find(*shortBdf);
            if (at == std::string::npos) continue;
            // The colon is searched after the address, as the address has one itself: from
            // "3b:00.0 Ethernet controller: Model X" the rest is " Ethernet controller: Model X"
            // and the description "Model X". Only the first line with the address is used.
            const std::string rest = line.substr(at + shortBdf->size());
            const size_t colon = rest.find(':');
            if (colon != std::string::npos) {
                const std::string description = text::strip(std::string_view(rest).substr(colon + 1));
                if (!description.empty()) setAttribute("Description", description);
            }
            break;
        }
    }
    // Decided only while PortType is null. A driver name ending in "vf", such as ixgbevf, settles
    // it; next comes a "physfn" link with a driver bound; last the lspci text, which is why
    // Description is read first. Corvet ports are exempt from the "physfn" and "virtual function"
    // tests, but not from the other two.
    if (attribute("PortType").is_null()) {
        const auto driver = driverNameNow(nicName_.empty() ? std::nullopt : std::optional<std::string>(nicName_));
        bool isVirtual = false;
        if (driver && text::lower(*driver).ends_with("vf")) isVirtual = true;
        else if (driver && HostPaths::exists(functionDir_ + "/physfn") && !isCorvet()) isVirtual = true;
        if (!isVirtual) {
            const std::string description = text::lower(textAttribute("Description").value_or(""));
            if ((text::contains(description, "virtual function") && !isCorvet()) ||
                text::contains(description, "virtio network"))
                isVirtual = true;
        }
        setAttribute("PortType", std::string(isVirtual ? PORT_TYPE_VIRTUAL : PORT_TYPE_PHYSICAL));
    }
    // Manufacturer has to be in place before readDriverFacts runs, because formatNicFWVersion
    // picks its format by it.
    if (const auto vendor = textAttribute("VendorID")) setTextAttribute("Manufacturer", getManufacturerInfo(*vendor));
    if (!isVirtualPort()) setSerialAndPartNumber();
}

// --- Driver facts ----------------------------------------------------------------------------

std::optional<std::string> Nic::driverQuery(const std::string& name) {
    // A failed query is stored as empty text, so ethtool is not started again for it until the
    // next reset. The saved output does not record which interface it belongs to, so driverQuery_
    // must be reset before asking about another name.
    if (!driverQuery_) {
        const ResultPair result = execCommand({"ethtool", "-i", name}, std::nullopt, false, false);
        driverQuery_ = result.code == 0 && result.data.is_string() ? result.data.get<std::string>() : std::string();
    }
    if (driverQuery_->empty()) return std::nullopt;
    return driverQuery_;
}

std::optional<std::string> Nic::driverNameNow(const std::optional<std::string>& name) {
    if (name) {
        const auto fromQuery = valueAfter(driverQuery(*name), "driver:");
        if (fromQuery && !fromQuery->empty()) return fromQuery;
    }
    // Without an answer from ethtool the driver comes from the sysfs link, where the last path
    // part is its name: ".../drivers/ixgbe" gives "ixgbe". This also works for a function that has
    // no interface.
    const auto link = HostPaths::resolve(functionDir_ + "/driver");
    if (!link) return std::nullopt;
    const size_t slash = link->rfind('/');
    return slash == std::string::npos ? *link : link->substr(slash + 1);
}

void Nic::readDriverFacts(const std::string& name) {
    // Driver name and firmware version are read only while they are null. The driver version below
    // is read at each call, so that a change of it is noticed.
    if (attribute("DriverName").is_null()) setTextAttribute("DriverName", driverNameNow(name));
    const auto driver = textAttribute("DriverName");
    if (attribute("FirmwareVersion").is_null() && driver) {
        setTextAttribute("FirmwareVersion", valueAfter(driverQuery(name), "firmware-version:"));
        formatNicFWVersion();
    }
    const auto fromFile = getFileContent(HostPaths::path(functionDir_ + "/driver/module/version"), false);
    const auto fromQuery = valueAfter(driverQuery(name), "version:");
    std::optional<std::string> version;
    // For the drivers in QUERY_VERSION_DRIVERS only ethtool's version counts, even when it gives
    // none. For the others the module's version file comes first, and ethtool serves when that
    // file is missing or empty.
    const bool queryOnly = driver && std::find(QUERY_VERSION_DRIVERS.begin(), QUERY_VERSION_DRIVERS.end(),
                                               *driver) != QUERY_VERSION_DRIVERS.end();
    if (queryOnly) version = fromQuery;
    else version = fromFile && !fromFile->empty() ? fromFile : fromQuery;
    setTextAttribute("DriverVersion", version);
    if (version != lastDriverVersion_) {
        lastDriverVersion_ = version;
        changed_ = true;
    }
}

void Nic::formatNicFWVersion() {
    const auto version = textAttribute("FirmwareVersion");
    // Empty text becomes null, so readDriverFacts tries again at the next refresh.
    if (!version || version->empty()) {
        setAttribute("FirmwareVersion", nullptr);
        return;
    }
    if (text::contains(text::lower(textAttribute("Manufacturer").value_or("")), "intel")) {
        setTextAttribute("FirmwareVersion", intelFirmwareVersion(*version));
        return;
    }
    formatFWVersion();
}

// --- Interface facts -------------------------------------------------------------------------

std::optional<std::string> Nic::interfaceDir(const std::string& name) const {
    const std::string folder = netFolder(functionDir_);
    const std::string dir = folder + "/" + name;
    // None when the interface has gone since the last listing; getDynamicInfo then skips the
    // interface facts.
    if (HostPaths::isDirectory(dir)) return dir;
    return std::nullopt;
}

std::optional<std::string> Nic::readFile(const std::string& hostPath) {
    return getFileContent(HostPaths::path(hostPath), isConfigure());
}

bool Nic::getCommonNicInfo(const std::string& ifaceDir, const std::string& name, bool isVlan) {
    // The method may be called for a name other than the one last queried, so the output saved for
    // that one must not answer for this one.
    linkQuery_.reset();
    driverQuery_.reset();
    setAttribute("NICName", name);
    const auto mac = readFile(ifaceDir + "/address");
    setTextAttribute("MACAddress", mac);
    // An Ethernet address is 17 characters as text, while a 20-byte InfiniBand address takes 59.
    // For an address over the limit everything but the driver facts is reset, and false tells the
    // caller to stop.
    if (mac && mac->size() > MAC_ADDRESS_MAX) {
        initAttrExceptDrv();
        return false;
    }
    // Without a plain number the MTU keeps its old value, whereas NICIndex below becomes null.
    if (const auto mtu = readFile(ifaceDir + "/mtu"); mtu && !mtu->empty() && text::allDigits(*mtu))
        setAttribute("MTUSize", text::toInt<int64_t>(*mtu).value_or(0));
    const auto index = readFile(ifaceDir + "/ifindex");
    const auto indexNumber = index && !index->empty() && text::allDigits(*index) ? text::toInt<int64_t>(*index)
                                                                                  : std::nullopt;
    setAttribute("NICIndex", indexNumber ? Value(*indexNumber) : Value());
    // Has to come before the lines below: getLinkStatus saves the ethtool output that
    // Auto-negotiation is read from, and sets ipChanged_ when the address block differs.
    setAttribute("LinkStatus", getLinkStatus(name));
    if (attribute("LinkStatus") == Value(std::string(nicLinkUp))) {
        // The kernel may report -1 for an unknown speed; the digit test rejects it and SpeedMbps
        // keeps its value.
        if (const auto speed = readFile(ifaceDir + "/speed"); speed && !speed->empty() && text::allDigits(*speed))
            setAttribute("SpeedMbps", text::toInt<int64_t>(*speed).value_or(0));
        // Never false: a half-duplex link keeps what it had.
        if (const auto duplex = readFile(ifaceDir + "/duplex"); duplex && text::lower(*duplex) == "full")
            setAttribute("FullDuplex", true);
        const std::string autoNeg = text::lower(valueAfter(linkQuery_, "Auto-negotiation:").value_or(""));
        if (autoNeg == "on" || autoNeg == "yes") setAttribute("AutoNeg", true);
        else if (autoNeg == "off" || autoNeg == "no") setAttribute("AutoNeg", false);
    }
    if (ipChanged_) getIPAddressesInfo(name);
    // OnBoot is read only when it may have changed: never read yet, interface renamed, a recheck
    // cycle (0 included) or a configuration refresh in progress.
    if (attribute("OnBoot").is_null() || nameChanged_ || localCyclesTimes() % RECHECK_CYCLES == 0 || !isConfigure())
        setAttribute("OnBoot", getOnBoot(name, isVlan));
    return true;
}

Value Nic::getLinkStatus(const std::string& name) {
    const auto block = getIpAddrShowInfo(name);
    // Compared before the early return, so a block that disappears also counts as a change of
    // addresses.
    if (block != localIpShow()) {
        ipChanged_ = true;
        setLocalIpShow(block);
    }
    if (!block) return Value();
    std::optional<std::vector<std::string>> flags;
    for (const std::string& line : text::lines(*block)) {
        // "2: eth0: <BROADCAST,UP,LOWER_UP> mtu 1500" gives the flags BROADCAST, UP and LOWER_UP.
        // They are compared whole below, so LOWER_UP alone does not pass for UP.
        const size_t open = line.rfind('<');
        if (open == std::string::npos) continue;
        const size_t close = line.find('>', open);
        flags = text::split(line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1),
                            ",");
        break;
    }
    if (!flags) return Value();
    // Without the UP flag the interface is switched off, which is nicLinkDown. An interface that
    // is up but has no link according to ethtool gets nicNoLink further down. If ethtool fails,
    // operstate decides, and a state other than "up" or "down" gives null.
    if (std::find(flags->begin(), flags->end(), "UP") == flags->end()) return std::string(nicLinkDown);
    const auto query = getEthtoolInfo(name);
    if (!query) {
        const std::string state =
            getFileContent(HostPaths::path(netFolder(functionDir_) + "/" + name + "/operstate"), false).value_or("");
        if (state == "up") return std::string(nicLinkUp);
        if (state == "down") return std::string(nicLinkDown);
        return Value();
    }
    const std::string detected = valueAfter(query, "Link detected:").value_or("");
    if (text::startsWith(detected, "yes")) return std::string(nicLinkUp);
    if (text::startsWith(detected, "no")) return std::string(nicNoLink);
    return Value();
}

std::optional<std::string> Nic::getEthtoolInfo(const std::string& name, const std::optional<std::string>& key,
                                               const std::string& argument) {
    Command cmd{"ethtool"};
    if (!argument.empty()) cmd.push_back(argument);
    cmd.push_back(name);
    const ResultPair result = execCommand(cmd, std::nullopt, false, false);
    if (result.code != 0 || !result.data.is_string()) return std::nullopt;
    const std::string output = result.data.get<std::string>();
    // Only the plain query is saved, since getCommonNicInfo reads Auto-negotiation from it; output
    // for an option such as "-i" must not replace it.
    if (argument.empty()) linkQuery_ = output;
    if (!key) return output;
    return valueAfter(output, *key);
}

std::optional<std::string> Nic::getIpAddrShowInfo(const std::string& name) {
    const auto listing = getInfoFromGlobalNicCmdResultDict(CMD_IP_ADDR);
    // The block is normally cut from the cycle's listing of all interfaces. Only when that is
    // missing or empty does ip run for this one name.
    if (!listing || listing->empty()) {
        const ResultPair result = execCommand({"ip", "addr", "show", name}, Command{"grep", "-E", "^[0-9]+|inet"});
        if (result.code != 0 || !result.data.is_string()) return std::nullopt;
        return result.data.get<std::string>();
    }
    static const Regex header(R"(^[0-9]+: )");
    std::string block;
    bool inBlock = false;
    for (const std::string& line : text::lines(*listing)) {
        const bool isHeader = header.matchAtStart(line).has_value();
        if (inBlock) {
            if (isHeader) break;
            block += "\n" + line;
            continue;
        }
        if (!isHeader) continue;
        const size_t colon = line.find(": ");
        const std::string rest = line.substr(colon + 2);
        // The character after the name must be ":" or "@": "eth1" then does not match "eth10:
        // <...", while "eth0.100" does match "eth0.100@eth0: <...". The size test keeps the index
        // inside the text.
        if (text::startsWith(rest, name) && rest.size() > name.size() &&
            (rest[name.size()] == ':' || rest[name.size()] == '@')) {
            block = line;
            inBlock = true;
        }
    }
    if (!inBlock) return std::nullopt;
    logger().debug("ip addr show of %s: %s", name, block);
    return block;
}

// Returns a copy made under the object's own mutex, so setLocalIpShow can replace the block
// meanwhile.
std::optional<std::string> Nic::localIpShow() const {
    std::lock_guard lock(ipShowMutex_);
    return ipShow_;
}

void Nic::setLocalIpShow(std::optional<std::string> block) {
    std::lock_guard lock(ipShowMutex_);
    ipShow_ = std::move(block);
}

// --- Per-cycle command cache -----------------------------------------------------------------

std::optional<std::string> Nic::getInfoFromGlobalNicCmdResultDict(std::string_view key) {
    auto& s = shared();
    const int64_t cycle = localCyclesTimes();
    std::lock_guard lock(s.nicCmdResultMutex);
    // One build serves all readers of a cycle. In cycle 0 each call builds again, so code reading
    // several keys outside the timers should use getCycleNicCmdResult.
    if (!s.cacheCycle || *s.cacheCycle != cycle || cycle == 0) {
        // Built under the lock: the other readers of this cycle wait for it.
        std::map<std::string, std::string, std::less<>> cache;
        auto keep = [&](std::string_view entry, const ResultPair& result) {
            // Only successful output is stored. As the map starts empty, a command that fails
            // leaves its key out, and readers get none rather than the text of an earlier cycle.
            if (result.code == 0 && result.data.is_string()) cache[std::string(entry)] = result.data.get<std::string>();
        };
        // The mutex is held while these commands run, so nothing called from here on may ask for a
        // cached result itself: it would wait for its own lock.
        keep(CMD_IP_ADDR, execCommand({"ip", "addr", "show"}, Command{"grep", "-E", "^[0-9]+|inet"}));
        keep(CMD_IP_ROUTE, execCommand({"ip", "route"}, Command{"grep", "via"}));
        keep(CMD_IP6_ROUTE, execCommand({"ip", "-6", "route"}, Command{"grep", "-E", "via|nexthop"}));
        if (HostPaths::exists(VLAN_CONFIG_PATH)) {
            if (const auto vlan = getFileContent(HostPaths::path(VLAN_CONFIG_PATH), false))
                cache[std::string(CMD_VLAN_CONFIG)] = *vlan;
        }
        const Value config = getLibConfigInfo();
        // The patterns are in grep's basic syntax, where \( \) and \| group and separate
        // alternatives. For each entry the first configured path that exists is used and the rest
        // are ignored. A missing setting is logged and the other entry is still tried.
        for (const auto& [entry, member, pattern] :
             {std::tuple{CMD_DHCPV4, "DHCPv4Path", R"(\(interface\|fixed-address\))"},
              std::tuple{CMD_DHCPV6, "DHCPv6Path", R"(\(interface\|iaaddr\))"}}) {
            const auto paths = config.is_object() ? config.find(member) : config.end();
            if (!config.is_object() || paths == config.end() || !paths->is_array()) {
                logger().error("Failed to get '%s' from lib.ini.", std::string(member));
                continue;
            }
            for (const Value& path : *paths) {
                if (!path.is_string() || !HostPaths::exists(path.get_ref<const std::string&>())) continue;
                keep(entry, execCommand({"cat", HostPaths::path(path.get<std::string>())}, Command{"grep", pattern}));
                break;
            }
        }
        s.globalNicCmdResultDict = std::move(cache);
        s.cacheCycle = cycle;
    }
    const auto it = s.globalNicCmdResultDict.find(key);
    if (it == s.globalNicCmdResultDict.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Nic::getCycleNicCmdResult(std::string_view key) {
    auto& s = shared();
    {
        // Outside the timers the refresh's own listing serves its later reads.
        std::lock_guard lock(s.nicCmdResultMutex);
        // In cycle 0 an existing cache is used as it stands, and a missing key gives none without
        // a rebuild. The lock ends with this block because the call below takes the same mutex.
        if (s.cacheCycle && localCyclesTimes() == 0) {
            const auto it = s.globalNicCmdResultDict.find(key);
            if (it == s.globalNicCmdResultDict.end()) return std::nullopt;
            return it->second;
        }
    }
    return getInfoFromGlobalNicCmdResultDict(key);
}

void Nic::setGlobalNicCmdResultDict() {
    {
        // Dropping the cycle number makes the next call rebuild in any cycle. The lock must be
        // released first, as that call takes it again; its return value is not needed, only the
        // rebuilt map.
        std::lock_guard lock(shared().nicCmdResultMutex);
        shared().cacheCycle.reset();
    }
    getInfoFromGlobalNicCmdResultDict(CMD_IP_ADDR);
}

bool Nic::getOAMEnableStatus(const std::string& name) {
    const std::optional<Value> config = OAMCfg::OAMCfgGet();
    if (!config || !config->is_object()) return false;
    const auto enable = config->find(std::string(OAMCfg::ENABLE));
    const auto list = config->find(std::string(OAMCfg::INTERFACE_LIST));
    if (enable == config->end() || list == config->end() || !list->is_string()) return false;
    // The names are separated by commas and trimmed: "eth0, eth1" matches "eth1". A listed name
    // gets the ENABLE setting, false if that is not a boolean, and an unlisted name gets false.
    for (const std::string& listed : text::split(list->get_ref<const std::string&>(), ",")) {
        if (text::strip(listed) == name) return enable->is_boolean() && enable->get<bool>();
    }
    return false;
}

// --- Optical modules --------------------------------------------------------------------------

std::optional<EthPortInfoStr> Nic::getNicPortInfo() const {
    // Reverses portRecordValue. None until probeOpticalModule has stored a record; a null dev_name
    // becomes empty text and missing numbers become 0.
    const Value stored = attribute("_local_nicPortInfo");
    if (!stored.is_object()) return std::nullopt;
    EthPortInfoStr record{};
    SffCLib::copyText(record.dev_name, DEV_NAME_LEN, stored.value("dev_name", Value("")).is_string()
                                                         ? stored["dev_name"].get<std::string>()
                                                         : std::string());
    record.support_sff = stored.value("support_sff", static_cast<uint8_t>(0));
    record.support_speed = stored.value("support_speed", static_cast<uint32_t>(0));
    return record;
}

Value Nic::getNicDrvSupporSff() const { return attribute("_local_drvSupportSff"); }

Value Nic::getSffType() const { return attribute("SffType"); }

bool Nic::setSffType(const std::string& type) {
    // An empty type is refused, so the last known one stays.
    if (type.empty()) return false;
    setAttribute("SffType", type);
    return true;
}

bool Nic::isCXRoCE() {
    const auto bdf = textAttribute("BDF");
    return bdf && JudgeCXNic::isCXRoCEMode(*bdf, textAttribute("VendorID").value_or(""));
}

bool Nic::isCorvet() {
    const auto bdf = textAttribute("BDF");
    return bdf && BoreaCorvet::isBoreaCorvet(*bdf, std::nullopt);
}

void Nic::probeOpticalModule() {
    const auto name = textAttribute("NICName");
    if (!name) {
        setAttribute("IsSupportSff", nullptr);
        setAttribute("IsNoSffPhyInterface", false);
        setAttribute("_local_drvSupportSff", nullptr);
        return;
    }
    const auto now = clock().monotonic();
    // Within PROBE_INTERVAL the results of the last probe stand, unless the link status or driver
    // version changed in this refresh. The first call has no lastProbe_ and goes through.
    if (!changed_ && lastProbe_ && now - *lastProbe_ < PROBE_INTERVAL) return;
    lastProbe_ = now;
    const bool corvet = isCorvet();
    auto typeQuery = [&] {
        if (corvet) return SffCLib::libCorvetSffGetType(BoreaCorvet::getCorvetInfoByBdf(textAttribute("BDF").value_or("")));
        return SffCLib::libOpticModGetType(*name, textAttribute("DriverName").value_or("ixgbe"));
    };
    auto keepType = [&](const ResultPair& type) {
        // An answer that is empty or not text leaves the known SffType alone.
        if (type.data.is_string() && !type.data.get_ref<const std::string&>().empty()) setAttribute("SffType", type.data);
    };
    // Only a port with link can show that it has no module interface: link without a readable type
    // means there is none, except for a port in CX RoCE mode. Without link, the verdict already
    // stored decides whether to go on.
    if (attribute("LinkStatus") == Value(std::string(nicLinkUp))) {
        const ResultPair type = typeQuery();
        if (type.code != 0 && !isCXRoCE()) {
            setAttribute("IsNoSffPhyInterface", true);
            return;
        }
        setAttribute("IsNoSffPhyInterface", false);
        keepType(type);
    }
    if (attribute("IsNoSffPhyInterface") == Value(true)) return;
    const EthPortInfoStr record = SffCLib::libEthPortGetAllInfo(*name);
    setAttribute("_local_nicPortInfo", portRecordValue(record));
    if (record.support_sff == 0) {
        setAttribute("IsSupportSff", false);
        const std::string message = *name + " not support SFF.";
        bool write = false;
        {
            // messageTimes is shared between the Nic objects, so the check needs the lock; the log
            // line itself is written after it is released.
            std::lock_guard lock(shared().messageMutex);
            write = CommonMethods::isNeedWriteLog(message, shared().messageTimes, 3600, clock());
        }
        if (write) logger().info("%s", message);
        return;
    }
    setAttribute("IsSupportSff", true);
    // Asked again because this point is also reached without link. Only the codes in
    // DRIVER_NO_SFF_CODES mean the driver lacks support; another failure, such as an unplugged
    // module could give, still leaves "_local_drvSupportSff" true.
    const ResultPair type = typeQuery();
    const bool noSff = std::find(DRIVER_NO_SFF_CODES.begin(), DRIVER_NO_SFF_CODES.end(), type.code) !=
                       DRIVER_NO_SFF_CODES.end();
    if (noSff && !isCXRoCE()) {
        setAttribute("_local_drvSupportSff", false);
        return;
    }
    setAttribute("_local_drvSupportSff", true);
    keepType(type);
}

void Nic::checkInternalError() {
    const Value status = attribute("DiagnosticStatus");
    const int64_t bits = status.is_number_integer() ? status.get<int64_t>() : 0;
    // Bit 0 stands for the internal error. Once it is set there is nothing more to look for, so
    // the warning is logged once per object. Other bits are kept: 4 becomes 5.
    if (bits & 1) return;
    const auto bdf = textAttribute("BDF");
    if (!bdf || !isPciAddress(*bdf)) return;
    // The address goes into a glob pattern, so its form is checked first to keep wildcard
    // characters out.
    const auto matches = HostPaths::glob(std::string(CRDUMP_PATTERN) + *bdf);
    if (matches.empty()) return;
    std::ifstream in(HostPaths::path(matches.front()), std::ios::binary);
    char dump[CRDUMP_READ];
    in.read(dump, CRDUMP_READ);
    // Only a dump with at least CRDUMP_READ bytes counts. A file that cannot be opened reads 0
    // bytes and is passed over as well; the bytes themselves are not examined.
    if (static_cast<size_t>(in.gcount()) != CRDUMP_READ) return;
    // Never cleared for the object's lifetime.
    setAttribute("DiagnosticStatus", bits | 1);
    logger().warning("The NIC: %s triggered an internal error.", *bdf);
}

// --- Resets ------------------------------------------------------------------------------------

void Nic::initWithoutDriver() {
    // Puts the dynamic attributes back to their defaults and clears both names, all in one update.
    const Value cleared = kelo::Nic::dynamicAttributes();
    updateAttributes([&](Value& bag) {
        for (auto& [name, value] : cleared.items()) bag[name] = value;
        bag["Name"] = nullptr;
        bag["NICName"] = nullptr;
    });
}

// Used when readDriverFacts has already run in this refresh, so the three driver attributes are
// left out of the reset.
void Nic::initAttrExceptDrv() {
    const Value cleared = kelo::Nic::dynamicAttributes();
    updateAttributes([&](Value& bag) {
        const Value firmware = bag.value("FirmwareVersion", Value());
        for (auto& [name, value] : cleared.items()) {
            if (name == "DriverName" || name == "DriverVersion" || name == "FirmwareVersion") continue;
            bag[name] = value;
        }
        // "0.0.0" is no real version; as null it is read again at the next refresh.
        if (firmware == Value("0.0.0")) bag["FirmwareVersion"] = nullptr;
    });
}

}  // namespace kelo::Linux
