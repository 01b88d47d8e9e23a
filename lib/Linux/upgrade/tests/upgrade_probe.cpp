// kelo_upgrade_probe <install root>
//
// A collector service that dies during a driver installation: runs the
// driver install of slot 0 with the script <root>/log/tmp/upgrade/install.sh
// the way the upgrade thread does, and never returns on its own while the
// script runs; the test kills it.
#include "lib/Linux/upgrade/LinuxUpgrade.h"
#include "lib/common/foundation/files/InstallRoot.h"

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelo_upgrade_probe <root>\n");
        return 1;
    }
    kelo::setInstallRootForTest(argv[1]);
    auto up = std::make_shared<kelo::Linux::LinuxUpgrade>();
    up->ImageType = "Driver";
    up->upgradePath = kelo::installPath("log/tmp/upgrade");
    up->setLogPath();
    up->execUpgrade();
    std::printf("%s\n", up->upgradeErrorMsg.c_str());
    return 0;
}
