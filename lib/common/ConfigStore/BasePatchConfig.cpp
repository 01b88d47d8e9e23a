/*
 * Applies a PATCH of the agent's basic settings to the typed content of its INI file. The override
 * of modifyContent flattens the request's attribute objects into one property set, has
 * checkOSEnvironment hold it against the host, then filters each property: it needs an INI key, a
 * row in the table of writable properties and a value of the form that row names. What passes goes
 * into the section chosen for its key. Refusals are exceptions and the one write comes after the
 * loop, so a single bad property keeps the whole request out of the file.
 */
#include "lib/common/ConfigStore/BasePatchConfig.h"

#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// What a writable property's value must look like before it reaches the file.
enum class Form { Boolean, CommandNumber, HttpPort, SocketPort, CpuQuota, AnyAddress, IPv4, IPv6, Netmask, NetworkType,
                  Blacklist };

// Ties a Redfish name to the form that formHolds tests its value against. A new form needs a case
// there too, or its values fall through to the final refusal.
struct WritableProperty {
    std::string_view name;
    Form form;
};

// User, CharDevicePath, UsbDevicePath, Path, Version, ReleaseDate and Nic
// are set by the installation (Nic names the interface the link set-up
// flushes) and are never written from outside.
constexpr std::array<WritableProperty, 19> WRITABLE_PROPERTIES{{
    {"SystemdSupported", Form::Boolean},
    {"MultiCommandNumber", Form::CommandNumber},
    {"HttpServerIp", Form::AnyAddress},
    {"HttpServerPort", Form::HttpPort},
    {"SocketPort", Form::SocketPort},
    {"ObloEnabled", Form::Boolean},
    {"BMCIp", Form::IPv4},
    {"BMCVethIp", Form::IPv6},
    {"Netmask", Form::Netmask},
    {"BMCNetmask", Form::Netmask},
    {"SyslogEnabled", Form::Boolean},
    {"BMCEventSubscription", Form::Boolean},
    {"HttpsSupported", Form::Boolean},
    {"ActualMemoryUsageEnabled", Form::Boolean},
    {"NetworkType", Form::NetworkType},
    {"FirewallRulesConfigurable", Form::Boolean},
    {"CPUQuota", Form::CpuQuota},
    {"DefaultDiskUsageBlacklistEnabled", Form::Boolean},
    {"DiskUsageBlacklist", Form::Blacklist},
}};

// "veth" is the value checkOSEnvironment lets through without asking about the host; the other two
// need an OS record and an executable bin/manager.
constexpr std::array<std::string_view, 3> NETWORK_TYPES{"veth", "cdev", "usb"};
// Compared with the byte size of the joined INI text, not with the number of names. Exactly 256
// still passes.
constexpr size_t BLACKLIST_MAX_LENGTH = 256;

// The result points into the static table, so it stays valid for the life of the process. Null
// means the property must not be written.
const WritableProperty* writable(std::string_view name) {
    for (const auto& property : WRITABLE_PROPERTIES)
        if (property.name == name) return &property;
    return nullptr;
}

// Both bounds are inclusive, and no high bound means an open range. A float fails even when it is
// whole, so 8080.0 is not a port.
bool integerIn(const Value& value, int64_t low, std::optional<int64_t> high) {
    if (!value.is_number_integer()) return false;
    // Such a value would turn negative in the int64_t below. It exceeds every bound an int64_t can
    // hold, so the answer is known at once: 9223372036854775808 passes for CommandNumber, which is
    // open, and fails for a port.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return !high;
    const auto n = value.get<int64_t>();
    return n >= low && (!high || n <= *high);
}

bool isNetmask(const std::string& text) {
    in_addr address{};
    if (!CommonMethods::isIPv4Format(text) || inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    const uint32_t mask = ntohl(address.s_addr);
    // Ones from the top, then zeros only.
    return (~mask & (~mask + 1)) == 0;
}

// Null is accepted for CommandNumber, CpuQuota and Blacklist alone. It stands for an unset option,
// as ConfigFile::typeIniValue reads empty text as null.
bool formHolds(Form form, const Value& value) {
    const bool text = value.is_string();
    const std::string s = text ? value.get<std::string>() : std::string();
    switch (form) {
    case Form::Boolean: return value.is_boolean();
    case Form::CommandNumber: return value.is_null() || integerIn(value, -1, std::nullopt);
    case Form::HttpPort: return integerIn(value, 1, 65535);
    case Form::SocketPort: return integerIn(value, 1024, 65535);
    case Form::CpuQuota: return value.is_null() || integerIn(value, 10, std::nullopt);
    case Form::AnyAddress: return text && (CommonMethods::isIPv4Format(s) || AddressFormat::isIPv6(s));
    case Form::IPv4: return text && CommonMethods::isIPv4Format(s);
    case Form::IPv6: return text && AddressFormat::isIPv6(s);
    case Form::Netmask: return text && isNetmask(s);
    case Form::NetworkType:
        return text && std::find(NETWORK_TYPES.begin(), NETWORK_TYPES.end(), s) != NETWORK_TYPES.end();
    case Form::Blacklist:
        if (value.is_null()) return true;
        if (!value.is_array()) return false;
        // A comma inside a name would split it when the file is read again.
        return std::all_of(value.begin(), value.end(), [](const Value& item) {
            // The type test has to come first, since get_ref throws on an item that is not a
            // string.
            return item.is_string() && item.get_ref<const std::string&>().find(',') == std::string::npos;
        });
    }
    return false;
}

// Turns the key-to-name table round to search it by Redfish name. Null means that no INI key
// belongs to the name.
const std::string* iniKeyOf(std::string_view redfishName) {
    // Built once, on the first call, and deliberately not freed, so the returned pointers remain
    // valid until the process ends.
    static const auto* keys = [] {
        auto* map = new std::vector<std::pair<std::string, std::string>>;
        for (const auto& [key, name] : RfConstCommon::KELO_CONFIG_REDFISH_FORMAT)
            map->emplace_back(std::string(name), std::string(key));
        return map;
    }();
    for (const auto& [name, key] : *keys)
        if (name == redfishName) return &key;
    return nullptr;
}

bool isMonitorKey(std::string_view key) {
    const auto& names = RfConstCommon::KELO_MONITOR_OPTION_NAME;
    return std::find(names.begin(), names.end(), key) != names.end();
}

// An empty section counts as absent, which sends modifyContent on to its next choice.
bool nonEmptySection(const Value& content, std::string_view section) {
    const auto it = content.find(section);
    return it != content.end() && it->is_object() && !it->empty();
}

// Shallow: a nested object replaces the earlier value whole. A source that is not an object adds
// nothing.
void merge(Value& into, const Value& source) {
    if (!source.is_object()) return;
    for (const auto& [name, value] : source.items()) into[name] = value;
}

// The regular-file test matters because a searchable directory also passes X_OK.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool BasePatchConfig::isWritable(std::string_view redfishName) { return writable(redfishName) != nullptr; }

// Runs before formHolds, so the values may still have the wrong type. Those, and an empty network
// type, pass here and are refused later in modifyContent.
void BasePatchConfig::checkOSEnvironment(const Value& properties) const {
    auto& log = logger();
    const auto type = properties.find("NetworkType");
    if (type != properties.end() && type->is_string() && !type->get_ref<const std::string&>().empty() &&
        *type != "veth") {
        // Without a usable record the host cannot be judged, so the change is refused.
        const auto os = ConfigFile::osRecord();
        if (!os || !os->is_object()) {
            log.error(log::unLimitedLog, "Failed to get OS info.");
            throw InvalidParameterException("Failed to get OS info.");
        }
        // A missing field becomes null, which equals none of the names compared below, so it does
        // not block the change.
        const Value vendor = os->value("Vendor", Value());
        const Value arch = os->value("Arch", Value());
        if ((vendor == "SUSE" && arch == "x86_64") || vendor == "Citrix") {
            log.error(log::unLimitedLog, "Cannot modify network type for %r %r.", vendor, arch);
            throw InvalidParameterException("Cannot modify network type.");
        }
        if (!isExecutableFile(installPath("bin/manager"))) {
            log.error(log::unLimitedLog, "manager file does not exist or cannot access.");
            throw InvalidParameterException("manager file does not exist or cannot access.");
        }
    }
    const auto oblo = properties.find("ObloEnabled");
    // Only a JSON true needs the tool; switching the option off works without it.
    if (oblo != properties.end() && *oblo == true && !FileUtil::exists(installPath("bin/oblotool"))) {
        log.error(log::unLimitedLog, "oblotool file does not exist.");
        throw InvalidParameterException("oblotool file does not exist.");
    }
}

void BasePatchConfig::modifyContent() {
    auto& log = logger();
    // Later sources replace earlier ones of the same name.
    Value properties = Value::object();
    const Value attributes = requestData.value(std::string(RfConstCommon::CONFIG_ATTR), Value::object());
    merge(properties, attributes);
    if (attributes.is_object()) merge(properties, attributes.value("BMCRelevantAttributes", Value::object()));
    merge(properties, requestData.value(std::string(RfConstCommon::CONFIG_MONITOR_ATTR), Value::object()));

    // On the merged set, so a member moved into another object is checked too.
    checkOSEnvironment(properties);

    for (const auto& [name, value] : properties.items()) {
        const std::string* key = iniKeyOf(name);
        // A name without an INI key is skipped without an error, unlike a known but read-only one,
        // which ends the request.
        if (!key) continue;
        const auto* property = writable(name);
        if (!property) {
            log.error(log::unLimitedLog, "The property %s is read-only.", name);
            throw ValidateSchemaException("Read-only property.");
        }
        checkIniText(name, value);
        if (!formHolds(property->form, value)) {
            log.error(log::unLimitedLog, "The value of %s is invalid.", name);
            throw InvalidParameterException("Invalid value.");
        }
        Value typed = value;
        if (property->form == Form::Blacklist) {
            // Drops repeats and keeps the first of each in order: ["sda","sdb","sda"] becomes
            // ["sda","sdb"]. The length limit applies to this shorter list.
            Value names = Value::array();
            if (value.is_array())
                for (const auto& item : value)
                    if (std::find(names.begin(), names.end(), item) == names.end()) names.push_back(item);
            const std::string joined = iniText(names);
            if (joined.size() > BLACKLIST_MAX_LENGTH) {
                log.error(log::unLimitedLog, "The length of the value of %s is greater than 256.", *key);
                throw InvalidParameterException("Blacklist too long.");
            }
            // Null and an empty list are stored alike, as null, which is also what
            // ConfigFile::strToList gives for empty text.
            typed = names.empty() ? Value() : names;
        }
        std::string section;
        // A monitor key prefers the monitor section and falls back to the main one. If neither has
        // entries, the property is passed over.
        if (isMonitorKey(*key) && nonEmptySection(content, RfConstCommon::Kelo_MONITOR_SECTION_NAME))
            section = RfConstCommon::Kelo_MONITOR_SECTION_NAME;
        else if (nonEmptySection(content, RfConstCommon::KELO_SECTION_NAME))
            section = RfConstCommon::KELO_SECTION_NAME;
        else
            continue;
        content[section][*key] = std::move(typed);
    }

    // The ETag is computed from the typed content, so restating the present values gives the same
    // ETag and ends here without a write.
    if (CommonMethods::generateETag(content) == etag) {
        log.info(log::unLimitedLog, "No content changes found for %s.", resourceId);
        throw NoChangeFoundException("No content changes found.");
    }
    if (!writeIniToFile(resourceId, content, originalContent, rawContent, encodeRequired).ok())
        throw ExecFileException("Write file error");
}

}  // namespace kelo
