/*
 * Lists the firmware or software members of a host and fills in the fields of one of them. A read
 * runs through readInventory: initCfg puts the two parsed files into class statics, parseCfg
 * copies one section into the object, then getItems builds the ids, or getResourceInfo resolves
 * one id with setID and copies its fields. That order is needed, as the last two work on the
 * object's copies only. The statics are guarded by one non-recursive mutex, so code holding it
 * must not call a method that takes it. Query scripts also act on the registry: one that reports
 * itself gone is deleted and its name removed.
 */
#include "lib/common/upgrade/UpgradeResource.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/upgrade/SoftwareScript.h"

#include <algorithm>
#include <filesystem>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// A text shorter than the prefix gives false: substr cuts at the end of the text and does not
// throw here.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string registryPath() { return installPath(std::string(SoftwareScript::REGISTRY_FILE)); }

// An empty result means there is no registry file, which is different from a file that was read.
// Methods that find nothing held call this again, so a registry created later is picked up.
std::optional<Value> loadRegistry() {
    const std::string path = registryPath();
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return JsonFile::load(path);
}

// Holds and writes the registry; the caller holds the class lock.
ResultPair storeRegistry(std::optional<Value>& held, Value cfg) {
    // Held before the write, so after a failed write memory has the new registry and the file the
    // old one, until initCfg or initExternalCfg reads the file again.
    held = cfg;
    const std::string dir = installPath(std::string(SoftwareScript::DIR));
    std::error_code error;
    // The mode is set only on a directory created here; an existing one keeps its own.
    if (!std::filesystem::is_directory(dir, error)) {
        std::filesystem::create_directories(dir, error);
        std::filesystem::permissions(dir, std::filesystem::perms(0750), error);
    }
    const std::string path = registryPath();
    const ResultPair written = CommonMethods::safeWrite(Value(toJsonText(cfg)), path);
    if (written.code != 200) {
        logger().error("Failed to write %s: %s", path, written.data);
        return written;
    }
    // A failure to set the mode lands in error and does not turn the finished write into a
    // failure.
    std::filesystem::permissions(path, std::filesystem::perms(0640), error);
    return {200, ""};
}

// The member's own fields, empty until a member is read.
constexpr const char* MEMBER_FIELDS[] = {"Name", "Version", "Description", "SoftwareId", "Status", "asyncMaxNum"};

// Anything but an array gives an empty list, and entries that are not texts are skipped: ["a", 3,
// "b"] becomes a, b.
std::vector<std::string> namesOf(const Value& list) {
    std::vector<std::string> names;
    if (!list.is_array()) return names;
    for (const Value& name : list)
        if (name.is_string()) names.push_back(name.get<std::string>());
    return names;
}

}  // namespace

// Models whose displayed name differs from the model's key; setIdentity looks them up for the
// firmware names.
const std::map<std::string, std::string, std::less<>> UpgradeResource::changeClassName = {{"Nic", "NIC"}};

// Puts every field into the bag at once, so a reader finds them as null before a member is read.
UpgradeResource::UpgradeResource(std::string osType) : osType_(std::move(osType)) {
    updateAttributes([](Value& bag) {
        for (const char* name : MEMBER_FIELDS) bag[name] = nullptr;
        bag["resourceList"] = Value::array();
        bag["cfgType"] = nullptr;
        bag["cfgTypeSoftware"] = cfgTypeSoftware;
        bag["cfgTypeFirmware"] = cfgTypeFirmware;
        bag["configPath"] = CONFIG_PATH;
    });
}

// Function-local statics are created at first use, so no initialisation order between source files
// matters. The mutex covers upgradeCfg and externalCfg, which are touched only while it is held.
std::mutex& UpgradeResource::mutex() {
    static std::mutex lock;
    return lock;
}

std::optional<Value>& UpgradeResource::upgradeCfg() {
    static std::optional<Value> cfg;
    return cfg;
}

std::optional<Value>& UpgradeResource::externalCfg() {
    static std::optional<Value> cfg;
    return cfg;
}

// ============================================================ configuration

void UpgradeResource::initExternalCfg() {
    std::lock_guard lock(mutex());
    externalCfg() = loadRegistry();
}

void UpgradeResource::initCfg(std::string_view path) {
    std::lock_guard lock(mutex());
    externalCfg() = loadRegistry();
    // Once a configuration is held, path no longer has an effect. When the file is missing nothing
    // is held, so the next call looks for it again.
    if (upgradeCfg()) return;
    const std::string file = installPath(std::string(path));
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return;
    upgradeCfg() = JsonFile::load(file);
}

void UpgradeResource::parseCfg(std::string_view type) {
    // A kept instance serves more than one request: nothing of the last one
    // may answer for this one.
    reinitialize();
    // The fields of the last member are set back to null, and externalName_ below is reset as
    // well. setID does not clear externalName_ itself, so parseCfg has to run before each member
    // read.
    for (const char* name : MEMBER_FIELDS) setAttribute(name, nullptr);
    rules_ = Value::object();
    classes_ = Value::object();
    externalNames_.clear();
    modelName_.clear();
    itemId_ = nullptr;
    externalName_.reset();
    cfgType_ = std::string(type);
    setAttribute("cfgType", cfgType_);
    Value section;
    Value registry;
    {
        // The lock lasts only for the two copies; the checks and exceptions below work on local
        // values.
        std::lock_guard lock(mutex());
        if (upgradeCfg() && upgradeCfg()->is_object()) section = upgradeCfg()->value(cfgType_, Value());
        if (externalCfg()) registry = *externalCfg();
    }
    // An unknown type, or no configuration at all, is not an error: rules_ and classes_ stay
    // empty, so the list is empty and every id is unknown. A section that exists but lacks its
    // parts throws instead.
    if (!section.is_object()) {
        logger().debug("invalid cfg type.");
        return;
    }
    const auto rules = section.find("rules");
    const auto classes = section.find("classes");
    if (rules == section.end() || !rules->is_object())
        throw std::runtime_error(kelo::format("%s of UpgradeResource.ini has no rules.", cfgType_));
    if (classes == section.end() || !classes->is_object())
        throw std::runtime_error(kelo::format("%s of UpgradeResource.ini has no classes.", cfgType_));
    rules_ = *rules;
    classes_ = *classes;
    // The registry is keyed by the same type names. addSwNameInCfg writes under "Software", so
    // that is where external names come from.
    if (registry.is_object()) externalNames_ = namesOf(registry.value(cfgType_, Value()));
    Value list = Value::array();
    for (const auto& [model, settings] : classes_.items()) list.push_back(model);
    for (const auto& name : externalNames_) list.push_back(name);
    setAttribute("resourceList", std::move(list));
}

// ================================================================ the list

Value UpgradeResource::getItems() {
    Value ids = Value::array();
    for (const auto& [model, settings] : classes_.items()) {
        // Only a literal true counts. Without it the model is one member whose id is the model
        // name itself.
        const bool hasList = settings.is_object() && settings.value("hasList", false) == true;
        if (!hasList) {
            ids.push_back(model);
            if (model != Kelo_Name) continue;
            const Value reply = LibAdapter::getResourceInfo(model, "All");
            if (!LibAdapter::checkStatusIsOk(reply)) continue;
            const Value& resource = reply["message"];
            // The driver is no model of its own but a part of the Kelo resource, so its id is
            // added here when the resource has a DriverInfo array.
            if (resource.is_object() && resource.contains("DriverInfo") && resource["DriverInfo"].is_array())
                ids.push_back(Kelo_DriverName);
            continue;
        }
        const Value reply = LibAdapter::getResourceInfo(model, "All", true);
        if (!LibAdapter::checkStatusIsOk(reply) || !reply["message"].is_array()) continue;
        std::vector<std::string> keys = namesOf(reply["message"]);
        // The loop below compares a root only with the one before it, so keys with the same root
        // must lie next to each other.
        std::sort(keys.begin(), keys.end());
        std::optional<std::string> previousRoot;
        for (const auto& key : keys) {
            // The root is the part before the first underscore, or the whole key without one. For
            // a model Nic the keys 1_0, 1_1 and 2_0 have the roots 1, 1 and 2, so the ids are
            // Nic_1_0 and Nic_2_0: one member for each root.
            const std::string root = key.substr(0, key.find('_'));
            if (previousRoot && *previousRoot == root) continue;
            previousRoot = root;
            ids.push_back(model + "_" + key);
        }
    }
    for (const auto& name : externalNames_) {
        // Runs each query script. Only 404 leaves a name out; a script that fails with 500 is
        // still listed. The call may remove a name from the registry, which does not disturb the
        // loop, as externalNames_ is the object's own copy.
        if (getVersionByCmd(name).code != 404) ids.push_back(std::string(SOFTWARE_PREFIX) + name);
    }
    return ids;
}

// ============================================================== one member

bool UpgradeResource::setID(const std::string& id) {
    if (id.empty()) return false;
    // An exact model name is tried before any splitting, so a model with an underscore in its name
    // is found whole. A null itemId_ stands for a member without an item.
    if (classes_.contains(id)) {
        modelName_ = id;
        itemId_ = nullptr;
        return true;
    }
    const bool prefixed = startsWith(id, SOFTWARE_PREFIX);
    const std::string bare = prefixed ? id.substr(SOFTWARE_PREFIX.size()) : id;
    if (std::find(externalNames_.begin(), externalNames_.end(), bare) != externalNames_.end()) {
        // External software answers to its prefixed id only: with toolA registered, Software_toolA
        // is accepted and plain toolA refused.
        if (!prefixed) return false;
        // A registered name whose script has vanished is taken out of the registry here, so later
        // lists do not offer it.
        if (!isSwScriptExist(bare, osType_)) {
            removeSwNameInCfg(bare);
            return false;
        }
        externalName_ = bare;
        return true;
    }
    // Split at the first underscore, the reverse of how getItems joins: Nic_1_0 gives the model
    // Nic and the item 1_0. For Kelo the rest is dropped, because Kelo_Driver is read from the
    // resource of Kelo.
    const size_t underscore = id.find('_');
    if (underscore == std::string::npos) return false;
    const std::string model = id.substr(0, underscore);
    if (!classes_.contains(model)) return false;
    modelName_ = model;
    itemId_ = model == Kelo_Name ? Value() : Value(id.substr(underscore + 1));
    return true;
}

// Copies members of the resource into fields, with the rule's key as the source and its value as
// the field. A rule {"FwVersion": "Version"} sets Version from FwVersion or, if that is absent,
// from OEM_Tovane_FwVersion. If neither exists the field keeps what it had. Rules that are no
// object are ignored, so a class needs none of its own.
void UpgradeResource::applyRules(const Value& rules, const Value& resource) {
    if (!rules.is_object() || !resource.is_object()) return;
    for (const auto& [source, field] : rules.items()) {
        if (!field.is_string()) continue;
        if (resource.contains(source)) {
            setAttribute(field.get<std::string>(), resource[source]);
        } else if (const std::string oem = std::string(OEM_PREFIX) + source; resource.contains(oem)) {
            setAttribute(field.get<std::string>(), resource[oem]);
        }
    }
}

// Needs the fields applyRules has set. With VendorID 8086, DeviceID 1572, SubsystemVendorID 8086
// and SubsystemDeviceID 0001 as texts, firmware gets PCIeFW-8086.1572.8086.0001. Only VendorID
// decides; when it is null the member id takes the place of the four numbers. In the software
// section Name is left as the rules set it.
void UpgradeResource::setIdentity(const std::string& id) {
    const Value vendor = attribute("VendorID");
    const std::string ids = vendor.is_null()
                                ? id
                                : kelo::format("%s.%s.%s.%s", toDisplayText(vendor), toDisplayText(attribute("DeviceID")),
                                               toDisplayText(attribute("SubsystemVendorID")),
                                               toDisplayText(attribute("SubsystemDeviceID")));
    if (isSoftwareSection()) {
        setAttribute("SoftwareId", id == Kelo_Name ? std::string(Kelo_Name) : "PCIeDriver-" + ids);
        return;
    }
    setAttribute("SoftwareId", "PCIeFW-" + ids);
    const auto renamed = changeClassName.find(modelName_);
    setAttribute("Name", renamed == changeClassName.end() ? modelName_ : renamed->second);
}

ResultPair UpgradeResource::getResourceInfo(const std::string& id) {
    if (!setID(id)) return resourceNotExist();
    // External software has no model to read. Id and name are set first, and the script's own Name
    // replaces the latter when the query succeeds.
    if (externalName_) {
        setAttribute("SoftwareId", *externalName_);
        setAttribute("Name", *externalName_);
        return getVersionByCmd(*externalName_);
    }
    LibAdapter::Items items;
    if (!itemId_.is_null()) items[0] = itemId_;
    const Value reply = LibAdapter::getResourceInfo(modelName_, "All", false, true, items);
    if (!LibAdapter::checkStatusIsOk(reply)) {
        // A reply without an integer status is reported as 500.
        const Value status = reply.value("status", Value(500));
        return {status.is_number_integer() ? status.get<int64_t>() : 500, reply.value("message", Value())};
    }
    const Value& resource = reply["message"];
    // The section's rules go first and the class's own second, so the class wins where both name a
    // field.
    applyRules(rules_, resource);
    const Value& settings = classes_[modelName_];
    if (settings.is_object()) applyRules(settings.value("rules", Value()), resource);
    setIdentity(id);
    // Must follow setIdentity, which sets Name for firmware and would overwrite these values.
    if (id == Kelo_Name) {
        setAttribute("Name", Kelo_Name);
    } else if (startsWith(id, std::string(Kelo_Name) + "_")) {
        setAttribute("Name", Kelo_DriverName);
        const Value drivers = resource.is_object() ? resource.value("DriverInfo", Value()) : Value();
        if (!drivers.is_array() || drivers.empty()) return resourceNotExist();
        // The version comes from the first driver entry alone, and is null when that entry is no
        // object.
        setAttribute("Version", drivers[0].is_object() ? drivers[0].value("DriverVersion", Value()) : Value());
    }
    return {200, "getResourceInfo return OK."};
}

// For a null id the list is stored with setItems and null is returned; for a member the result
// pair is returned as a value. An id that is no text is answered as not existing.
Value UpgradeResource::readInventory(std::string_view type, const Value& id) {
    initCfg();
    parseCfg(type);
    if (id.is_null()) {
        setItems(getItems());
        return nullptr;
    }
    if (!id.is_string()) return resourceNotExist().toValue();
    return getResourceInfo(id.get<std::string>()).toValue();
}

// ================================================================ the limit

ResultPair UpgradeResource::getAsyncMaxNum() {
    Value cfg;
    {
        std::lock_guard lock(mutex());
        if (!upgradeCfg()) return {400, "Please init cfg first."};
        cfg = *upgradeCfg();
    }
    // The limit lies at the top level of the file, beside the sections, so initCfg is enough and
    // parseCfg is not needed. Any integer is accepted; its range is not checked here.
    if (!cfg.is_object() || !cfg.contains("AsyncMaxNum")) return {400, "UpgradeResource.ini has not configed AsyncMaxNum."};
    const Value& limit = cfg["AsyncMaxNum"];
    if (!limit.is_number_integer()) return {400, "AsyncMaxNum is not integer."};
    setAttribute("asyncMaxNum", limit);
    return {200, limit};
}

// =========================================================== query scripts

ResultPair UpgradeResource::getVersionByCmd(const std::string& name, const Value& status) {
    const auto path = SoftwareScript::scriptPath(name, osType_);
    if (!path) return {404, kelo::format("%s does not exist.", name)};
    std::error_code error;
    if (!std::filesystem::is_regular_file(*path, error)) return {404, kelo::format("%s does not exist.", *path)};
    const Command cmd = SoftwareScript::queryCommand(*path);
    const ResultPair result = SoftwareScript::query(*path);
    // Not installed and gone both answer 404, but only the second cleans up: a script that is
    // merely not installed stays registered. clearSoftwareCache takes the class lock, so this
    // method must be called without it.
    if (result.code == SoftwareScript::NOT_INSTALLED)
        return {404, kelo::format("%s return 127, %s is not installed.", cmd, name)};
    if (result.code == SoftwareScript::GONE) {
        clearSoftwareCache(name, osType_);
        return {404, kelo::format("%s return 2, %s does not exist.", cmd, name)};
    }
    if (result.code != 0) {
        // Cleared so that a version from an earlier read does not pass for the result of the
        // failed one.
        setAttribute("Version", nullptr);
        return {500, kelo::format("Failed to execute command:%s, result:%s.", cmd, result.data)};
    }
    const std::optional<std::string> output = result.data.is_string() ? std::optional(result.data.get<std::string>())
                                                                      : std::nullopt;
    // A key that is not found in the output sets its field to null instead of keeping an older
    // value.
    for (const char* key : {"Name", "Description", "Version"}) {
        const auto value = CommonMethods::getValueByKey(output, std::string(key) + ":");
        setAttribute(key, value ? Value(*value) : Value());
    }
    // The status comes from the caller, not from the script.
    setAttribute("Status", status);
    return {200, "getVersionByCmd return OK."};
}

// ================================================================ registry

Value UpgradeResource::getExternalCfg() {
    std::lock_guard lock(mutex());
    if (!externalCfg()) externalCfg() = loadRegistry();
    return externalCfg() ? *externalCfg() : Value();
}

ResultPair UpgradeResource::setExternalCfg(Value cfg) {
    std::lock_guard lock(mutex());
    return storeRegistry(externalCfg(), std::move(cfg));
}

ResultPair UpgradeResource::addSwNameInCfg(const std::string& name) {
    std::lock_guard lock(mutex());
    if (!externalCfg()) externalCfg() = loadRegistry();
    // Works on a copy, or starts with an empty "Software" list when nothing usable is held. A name
    // already in the list returns 200 without writing the file.
    Value cfg = externalCfg() && externalCfg()->is_object() ? *externalCfg() : Value{{"Software", Value::array()}};
    if (!cfg["Software"].is_array()) cfg["Software"] = Value::array();
    Value& list = cfg["Software"];
    if (std::find(list.begin(), list.end(), Value(name)) != list.end()) return {200, ""};
    list.push_back(name);
    return storeRegistry(externalCfg(), std::move(cfg));
}

// False as well when scriptPath yields no path for the name.
bool UpgradeResource::isSwScriptExist(const std::string& name, std::string_view osType) {
    const auto path = SoftwareScript::scriptPath(name, osType);
    std::error_code error;
    return path && std::filesystem::is_regular_file(*path, error);
}

void UpgradeResource::removeSwNameInCfg(const std::string& name) {
    std::lock_guard lock(mutex());
    if (!externalCfg()) externalCfg() = loadRegistry();
    if (!externalCfg() || !externalCfg()->is_object()) return;
    // A copy, because indexing with "Software" adds the key when it is missing, and the held
    // registry must not change unless it is stored. A missing list or name ends the call without a
    // write.
    Value cfg = *externalCfg();
    Value& list = cfg["Software"];
    if (!list.is_array()) return;
    const auto it = std::find(list.begin(), list.end(), Value(name));
    if (it == list.end()) return;
    list.erase(it);
    storeRegistry(externalCfg(), std::move(cfg));
}

// Deletes the script first, then the name. A script already absent is no error, and a failed
// deletion is logged but does not keep the name registered. It takes no lock itself, since
// removeSwNameInCfg does.
void UpgradeResource::clearSoftwareCache(const std::string& name, std::string_view osType) {
    if (const auto path = SoftwareScript::scriptPath(name, osType)) {
        std::error_code error;
        std::filesystem::remove(*path, error);
        if (error) logger().error("Failed to delete %s: %s", *path, error.message());
    }
    removeSwNameInCfg(name);
}

void UpgradeResource::resetForTest() {
    // With both empty, the next initCfg reads the two files anew.
    std::lock_guard lock(mutex());
    upgradeCfg().reset();
    externalCfg().reset();
}

}  // namespace kelo
