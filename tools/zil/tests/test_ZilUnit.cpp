// The installed unit of the Zil service: its stop is SIGINT to the main
// process only, with time for one mapping release per server rule. The
// unit is installed alone (its own install component) into a temporary root.
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace kelo::zil {
namespace {

TEST(ZilUnit, StopsBySigintToTheMainProcess) {
    const std::string build = kelo::test::TempInstallRoot::buildDir();
    kelo::test::TempDir holder;
    const std::string root = holder.path() + "/kelo";
    const auto [status, output] = kelo::test::runToolOutput(
        {"/usr/bin/cmake", "-DCMAKE_INSTALL_PREFIX=" + root, "-DCMAKE_INSTALL_COMPONENT=service_units", "-P",
         build + "/cmake_install.cmake"});
    ASSERT_EQ(status, 0) << output;
    std::istringstream unit(kelo::test::readText(root + "/script/systemd/zil.service"));
    std::set<std::string> lines;
    for (std::string line; std::getline(unit, line);) lines.insert(line);
    for (const std::string& wanted : {std::string("KillSignal=SIGINT"), std::string("KillMode=mixed"),
                                      std::string("TimeoutStopSec=300"), "ExecStart=" + root + "/bin/zil"})
        EXPECT_TRUE(lines.count(wanted)) << wanted;
}

}  // namespace
}  // namespace kelo::zil
