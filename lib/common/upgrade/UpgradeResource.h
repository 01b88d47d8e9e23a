// The firmware and software inventories of the update service. No inventory
// of its own: lib/Linux/config/UpgradeResource.ini names the collector models
// whose resources describe firmware and drivers and which of their members
// carry names and versions; the resources are read through the model
// registry. Registered external software (config/exresource) answers through
// its own query script. The class also answers the asynchronous upgrades'
// questions (the software names, the parallel limit) and keeps the registry
// of external software.
//
// A fresh object serves each request; the parsed files are class state.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class UpgradeResource : public BaseLibClass {
public:
    static constexpr std::string_view CONFIG_PATH = "lib/Linux/config/UpgradeResource.ini";
    static constexpr std::string_view Kelo_Name = "Kelo";
    static constexpr std::string_view Kelo_DriverName = "Kelo_Driver";
    static constexpr std::string_view SOFTWARE_PREFIX = "Software_";
    static constexpr std::string_view OEM_PREFIX = "OEM_Tovane_";
    static constexpr std::string_view cfgTypeSoftware = "Software";
    static constexpr std::string_view cfgTypeFirmware = "Firmware";
    static constexpr std::string_view GET_SOFTWARE_LIST = "getSoftwareList";
    static constexpr std::string_view GET_ASYNC_MAX_NUM = "getAsyncMaxNum";
    static const std::map<std::string, std::string, std::less<>> changeClassName;

    // osType: the host type, which chooses the scripts' suffix.
    explicit UpgradeResource(std::string osType);

    // Loads the registry (every time) and UpgradeResource.ini (once).
    void initCfg(std::string_view path = CONFIG_PATH);
    static void initExternalCfg();
    // Takes the section of that type; throws for a section without "rules"
    // or "classes" objects.
    void parseCfg(std::string_view type);

    // The member ids in order.
    Value getItems();
    // One member: [200, ...] with the fields set, or [code, text].
    ResultPair getResourceInfo(const std::string& id);
    // The limit of parallel asynchronous upgrades: [200, n] or [400, text].
    ResultPair getAsyncMaxNum();
    // Runs the external software's query script.
    ResultPair getVersionByCmd(const std::string& name, const Value& status = "Enabled");

    // --- The external software registry ----------------------------------------
    // The held registry, read when nothing is held yet; null without a file.
    static Value getExternalCfg();
    // Holds and writes the registry (directory 0750, file 0640).
    static ResultPair setExternalCfg(Value cfg);
    // Appends a name to "Software" unless it is there, and writes the
    // registry; one step under the lock, so two upgrades lose no name.
    static ResultPair addSwNameInCfg(const std::string& name);
    static bool isSwScriptExist(const std::string& name, std::string_view osType);
    static void removeSwNameInCfg(const std::string& name);
    static void clearSoftwareCache(const std::string& name, std::string_view osType);

    // Forgets the parsed files (tests only).
    static void resetForTest();

protected:
    // The read of both inventories: the list for a null id, else the member.
    Value readInventory(std::string_view type, const Value& id);
    bool isSoftwareSection() const { return cfgType_ == cfgTypeSoftware; }

private:
    // Resolves the member id into the model and item, or the external name.
    bool setID(const std::string& id);
    void applyRules(const Value& rules, const Value& resource);
    void setIdentity(const std::string& id);

    std::string osType_;
    std::string cfgType_;
    Value rules_ = Value::object();
    Value classes_ = Value::object();
    std::vector<std::string> externalNames_;
    std::string modelName_;
    Value itemId_;
    std::optional<std::string> externalName_;

    static std::mutex& mutex();
    static std::optional<Value>& upgradeCfg();
    static std::optional<Value>& externalCfg();
};

}  // namespace kelo
