// The upgrade requests on a Linux host: the install script "install.sh" and
// ".iso" images unpacked through a loop mount.
#pragma once

#include "lib/common/upgrade/Upgrade.h"

#include <string_view>

namespace kelo::Linux {

class LinuxUpgrade : public Upgrade {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.upgrade.LinuxUpgrade.LinuxUpgrade";

    LinuxUpgrade();

    ResultPair unzipUpgradeFile() override;
    void execUpgrade() override;
    ResultPair execActive(const Value& method) override;

    // Adds the class to the collector factory under CLASS_PATH.
    static void registerCollector();
};

}  // namespace kelo::Linux
