// The asynchronous upgrade (model AsyncUpgrade: an upgrade as a task, several
// side by side) and the activation of finished upgrades (model AsyncEffect:
// one host restart). Both run the SimpleUpdate flow of Upgrade with their own
// admission, request members, package description and processing after the
// installation.
//
// One class chain, the host class below: AsyncEffect<host AsyncUpgrade> over
// the host's AsyncUpgrade<host Upgrade> over the host's Upgrade over Upgrade,
// so an operation is looked up in the host's activation class first and in
// Upgrade last. The host-neutral steps live in AsyncUpgradeSteps.
#pragma once

#include "lib/common/upgrade/Upgrade.h"

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct AsyncUpgradeSteps {
    static constexpr std::array<std::string_view, 4> upgSupportType{"Kelo", "Driver", "Firmware_Shell", "Software"};
    static constexpr std::array<std::string_view, 5> upgActiveType{"OSRestart", "ServerRestart", "Immediately",
                                                                   "WarmReboot", "ColdReboot"};
    static constexpr std::array<std::string_view, 3> effectSupportType{"Driver", "Firmware_Shell", "Software"};
    static constexpr std::array<std::string_view, 2> commonActiveMode{"OSRestart", "ServerRestart"};
    static constexpr std::array<std::string_view, 9> xmlKeyList{"OutterName", "Version",       "FileType",
                                                                "Module",     "Vendor",        "UpgradeScript",
                                                                "MaxUpgradeTime", "ActiveMode", "SupportModel"};
    static constexpr std::string_view VERSION_XML = "version.xml";
    static constexpr std::string_view SOFTWARE_XML = "software.xml";
    static constexpr int64_t DEFAULT_MAX_UPG_TASK_NUM = 10;

    // --- AsyncUpgrade ----------------------------------------------------------
    static Value postRequest(Upgrade& upgrade, const CallArgs& args);
    // The limit, read through the software inventory unless already held.
    static int64_t getUpgMaxNum();
    static ResultPair checkAsyncParams(Upgrade& upgrade);
    // Admission by type; creates the task.
    static ResultPair checkUpgTask(Upgrade& upgrade);
    // Fills installFile, packageNum, TimeOut and the package's software names.
    static ResultPair checkXmlInfo(Upgrade& upgrade, std::vector<std::string>& packageNames);
    static void postSoftwareUpgrade(Upgrade& upgrade, const std::vector<std::string>& packageNames);
    // Registers one software of the package: its query script and its name.
    static void procSwScriptAndCfg(const Upgrade& upgrade, const std::string& name);
    // The driver models' resources read again past the cache and stored
    // without change events.
    static void refreshDriver();

    // --- AsyncEffect -----------------------------------------------------------
    static Value effectPostRequest(Upgrade& effect, const CallArgs& args);
    static bool isAllowEffect(const Upgrade& effect);

    // 0 until read (tests).
    static std::atomic<int64_t>& maxUpgTaskNum();
};

template <class HostUpgrade>
class AsyncUpgrade : public HostUpgrade {
public:
    Value postRequest(const CallArgs& args) { return AsyncUpgradeSteps::postRequest(*this, args); }
    bool isSupportedType(const Value& type) const override { return listed(AsyncUpgradeSteps::upgSupportType, type); }
    bool isSupportedActiveMethod(const Value& method) const override {
        return listed(AsyncUpgradeSteps::upgActiveType, method);
    }
    ResultPair checkXmlInfo() override { return AsyncUpgradeSteps::checkXmlInfo(*this, packageNames_); }
    void postSoftwareUpgrade() override { AsyncUpgradeSteps::postSoftwareUpgrade(*this, packageNames_); }

protected:
    template <size_t N>
    static bool listed(const std::array<std::string_view, N>& list, const Value& value) {
        if (!value.is_string()) return false;
        for (std::string_view entry : list)
            if (entry == value.get_ref<const std::string&>()) return true;
        return false;
    }

private:
    std::vector<std::string> packageNames_;
};

template <class HostAsyncUpgrade>
class AsyncEffect : public HostAsyncUpgrade {
public:
    Value postRequest(const CallArgs& args) { return AsyncUpgradeSteps::effectPostRequest(*this, args); }
};

}  // namespace kelo
