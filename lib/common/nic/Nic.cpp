/*
 * Builds the starting attribute set of an Ethernet port, normalises Intel firmware texts and
 * supplies the virtual-function settings. The initial attributes embed the dynamic ones, so both
 * sets agree on the cleared values. The settings are parsed from a file at first use and then
 * served from a mutex-guarded, process-wide copy until that copy is reset.
 */
#include "lib/common/nic/Nic.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"

#include <mutex>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

struct CfgState {
    std::mutex mutex;
    std::optional<EthernetInterfaceCfg> cfg;
};

CfgState& cfgState() {
    static CfgState s;
    return s;
}

std::string withoutBlanksAndCommas(std::string_view s) {
    std::string out;
    for (char c : s)
        if (!text::isBlank(c) && c != ',') out += c;
    return out;
}

}  // namespace

Value Nic::initialAttributes() {
    Value a = Value::object();
    a["Name"] = nullptr;
    a["NICName"] = nullptr;
    a["Description"] = nullptr;
    a["Manufacturer"] = nullptr;
    a["PortType"] = nullptr;
    a["PortNum"] = nullptr;
    a["DiagnosticStatus"] = 0;
    a["TaskId"] = nullptr;
    // Kept in a named local because items() refers to the object it walks; a temporary would be
    // gone before the loop body ran.
    const Value dynamic = dynamicAttributes();
    for (auto& [name, value] : dynamic.items()) a[name] = value;
    a["IsSupportSff"] = nullptr;
    a["IsNoSffPhyInterface"] = false;
    a["SffType"] = nullptr;
    a["WWN"] = nullptr;
    return a;
}

Value Nic::dynamicAttributes() {
    Value a = Value::object();
    a["NICIndex"] = nullptr;
    a["FirmwareVersion"] = nullptr;
    a["DriverName"] = nullptr;
    a["DriverVersion"] = nullptr;
    a["MACAddress"] = nullptr;
    a["MTUSize"] = nullptr;
    a["SpeedMbps"] = nullptr;
    a["LinkStatus"] = nullptr;
    a["FullDuplex"] = nullptr;
    a["AutoNeg"] = nullptr;
    a["IPv4Addresses"] = Value::array();
    a["IPv6Addresses"] = Value::array();
    a["IsOAMEnabled"] = false;
    a["OnBoot"] = nullptr;
    return a;
}

// Three words keep the first two: "5.05 0x80002927 1.1.3" gives "5.05,0x80002927". Two pieces are
// put version first: "0x80002927, 5.05" gives "5.05,0x80002927". Any other shape comes back
// unchanged.
std::optional<std::string> Nic::intelFirmwareVersion(const std::string& version) {
    std::string v = version;
    const auto words = text::fields(text::strip(v));
    if (words.size() == 3) v = withoutBlanksAndCommas(words[0]) + "," + withoutBlanksAndCommas(words[1]);
    std::vector<std::string> parts;
    size_t start = 0;
    // Running i up to v.size() makes the end of the text act as a separator, so the last piece is
    // collected too.
    for (size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || v[i] == ',' || v[i] == ':') {
            parts.push_back(v.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() == 2) {
        const std::string first = text::strip(parts[0]);
        const std::string second = text::strip(parts[1]);
        v = text::startsWith(first, "0x") ? second + "," + first : first + "," + second;
    }
    return v;
}

EthernetInterfaceCfg EthernetInterfaceCfg::fromValue(const Value& file) {
    EthernetInterfaceCfg cfg;
    if (!file.is_object() || !file.contains("VFConfig")) return cfg;
    const Value& vf = file["VFConfig"];
    if (vf.is_object()) {
        const auto enable = vf.find("Enable");
        if (enable != vf.end() && enable->is_boolean()) cfg.enable = enable->get<bool>();
        const auto number = vf.find("NumberOfVFs");
        if (number != vf.end() && number->is_number_integer()) {
            const int64_t n = number->get<int64_t>();
            // A count outside 1 to 127 is dropped without an error and the default of 128 stays.
            if (n >= 1 && n <= 127) cfg.numberOfVFs = n;
        }
    }
    logger().info("Use VFConfig enable:%s, numbers:%s", cfg.enable ? "True" : "False", cfg.numberOfVFs);
    return cfg;
}

EthernetInterfaceCfg EthernetInterfaceCfg::get() {
    auto& s = cfgState();
    {
        // The lock is released before the file is read, so two first callers may both load it.
        std::lock_guard lock(s.mutex);
        if (s.cfg) return *s.cfg;
    }
    EthernetInterfaceCfg cfg;
    try {
        const auto file = JsonFile::load(installPath(std::string(CFG_PATH)));
        if (file) cfg = fromValue(*file);
    } catch (const std::exception& e) {
        logger().exception("Failed to load EthernetInterface.ini. %s", e.what());
    }
    std::lock_guard lock(s.mutex);
    // The first result stored wins, so every caller gets the same settings. After a failed load
    // these are the defaults, and the file is not tried again until a reset.
    if (!s.cfg) s.cfg = cfg;
    return *s.cfg;
}

void EthernetInterfaceCfg::resetForTest() {
    std::lock_guard lock(cfgState().mutex);
    cfgState().cfg.reset();
}

}  // namespace kelo
