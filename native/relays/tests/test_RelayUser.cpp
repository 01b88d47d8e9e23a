// The switch to the agent user and interface bring-up, in test namespaces:
// throwaway accounts, a veth pair with its own /sys.
#include "native/relays/include/RelayRuntime.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using kelo::test::TempInstallRoot;
using kelo::test::TestNamespace;

// The three ids differ, so a swap of user, group and extra group shows in the output. The tests
// below repeat them as literals such as "Uid:\t4242", which must change with them.
constexpr uid_t kUid = 4242;
constexpr gid_t kGid = 4243;
constexpr gid_t kExtraGid = 4244;

TestNamespace accountWorld() {
    kelo::test::TestNamespaceOptions options;
    options.accounts = {{"kelo-relay", kUid, kGid, {kExtraGid}}};
    return TestNamespace(options);
}

// A root with the probe in bin/ and the given Kelo.ini.
std::string installProbe(const TempInstallRoot& root, const std::string& ini) {
    const std::string probe = root.file("bin/relays_user_probe");
    std::filesystem::copy_file(TempInstallRoot::buildDir() + "/tests/relays_user_probe", probe);
    root.write("config/Kelo.ini", ini);
    return probe;
}

// Four equal values mean that the real, effective, saved and filesystem ids all moved. A saved id
// of 0 would still let the process return to root, which the "regain: no" line covers as well.
TEST(ChangeGidUid, SwitchesGroupsGroupAndUserForGood) {
    kelo::test::expectPassed(accountWorld().run([] {
                  TempInstallRoot root(false);
                  const auto [status, output] = kelo::test::runToolOutput({installProbe(root, "Kelo_user=kelo-relay\n")});
                  EXPECT_EQ(status, 0);
                  EXPECT_NE(output.find("Uid:\t4242\t4242\t4242\t4242\n"), std::string::npos) << output;
                  EXPECT_NE(output.find("Gid:\t4243\t4243\t4243\t4243\n"), std::string::npos) << output;
                  EXPECT_NE(output.find("Groups:\t4243 4244"), std::string::npos) << output;
                  EXPECT_NE(output.find("regain: no\n"), std::string::npos) << output;
              }));
}

// No user line, blanks around the equals sign, an unknown account and root itself each leave the
// probe running as uid 0 with exit status 0.
TEST(ChangeGidUid, StaysRootWithoutAUsableAccount) {
    for (const std::string ini : {"Kelo_socket_port=8091\n", "Kelo_user = kelo-relay\n", "Kelo_user=kelo-nobody\n",
                                  "Kelo_user=root\n"}) {
        kelo::test::expectPassed(accountWorld().run([&ini] {
                      TempInstallRoot root(false);
                      const auto [status, output] = kelo::test::runToolOutput({installProbe(root, ini)});
                      EXPECT_EQ(status, 0) << ini;
                      EXPECT_NE(output.find("Uid:\t0\t0\t0\t0\n"), std::string::npos) << ini << output;
                      if (ini == "Kelo_user=kelo-nobody\n") {
                          EXPECT_NE(root.read("log/tcprelay.log").find("kelo-nobody is not exist.\n"), std::string::npos);
                      }
                  }),
                                 ini);
    }
}

// Dropping setuid from the bounding set means that the probe starts as root but without that
// capability. The absent "Uid:" line shows that it ended before it reported any ids.
TEST(ChangeGidUid, EndsWithStatusOneWhenTheUserCannotBeSet) {
    kelo::test::expectPassed(accountWorld().run([] {
                  TempInstallRoot root(false);
                  const std::string probe = installProbe(root, "Kelo_user=kelo-relay\n");
                  const auto [status, output] =
                      kelo::test::runToolOutput({"/usr/bin/setpriv", "--bounding-set", "-setuid", probe});
                  EXPECT_EQ(status, 1) << output;
                  EXPECT_EQ(output.find("Uid:"), std::string::npos) << output;
                  EXPECT_NE(root.read("log/tcprelay.log").find("Set user ID failed.\n"), std::string::npos);
              }));
}

// The kernel writes the flags in hex and bit 0 is "up": 0x1003 gives true, 0x1002 gives false. A
// file that cannot be opened leaves the value at 0, so an absent interface counts as down.
bool interfaceUp(const std::string& name) {
    std::ifstream flags("/sys/class/net/" + name + "/flags");
    unsigned value = 0;
    flags >> std::hex >> value;
    return (value & 1u) != 0;
}

TEST(StartNetworkInterface, BringsTheLinkUpOrGivesUpAfterItsTries) {
    kelo::test::TestNamespaceOptions options;
    options.ownSys = true;
    options.veths = {{"veth", "bmc0", "192.0.2.2/24", "192.0.2.1/24", false}};
    TestNamespace world(options);
    kelo::test::expectPassed(world.run([] {
                  // Elapsed time is taken from relay_clock_seconds, so the bounds below are in
                  // that clock's seconds and not in wall time.
                  relays_test_set_clock_factor(0);
                  ASSERT_FALSE(interfaceUp("veth"));
                  const int64_t start = relay_clock_seconds();
                  EXPECT_EQ(start_network_interface("veth", 10), 0);
                  EXPECT_LE(relay_clock_seconds() - start, 2);  // found at the first try
                  EXPECT_TRUE(interfaceUp("veth"));
                  EXPECT_EQ(start_network_interface("veth", 1), 0);  // already up

                  // Appended to /sys/class/net/, the last three names lead to directories that do
                  // exist, so a bare check that the path exists would take them for interfaces.
                  // Each must use up its ten tries, at least ten clock seconds.
                  for (const char* missing : {"veth9", "..", "veth/..", ""}) {
                      const int64_t before = relay_clock_seconds();
                      EXPECT_EQ(start_network_interface(missing, 10), -1) << missing;
                      EXPECT_GE(relay_clock_seconds() - before, 10) << missing;
                  }
                  // With zero tries the call fails even though the link is already up.
                  EXPECT_EQ(start_network_interface("veth", 0), -1);
              }));
}

}  // namespace
