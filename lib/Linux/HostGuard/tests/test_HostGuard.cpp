/*
 * Checks the rules by which HostGuard turns down actions that would reach the real host: device
 * and sysfs paths, power commands, network changes and network config writes. The rules are asked
 * as yes or no questions, so no watchdog is opened and no reboot runs. Path tests put symlinks in
 * a temporary directory to show that a link's target counts as well as its spelling. The network
 * test compares threads inside and outside a test namespace.
 */
#include "lib/Linux/HostGuard/HostGuard.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

TEST(HostGuard, TestProgramsCarryTheMarker) { EXPECT_TRUE(HostGuard::inTestBuild()); }

TEST(HostGuard, RefusesRealPathsAndLinksToThem) {
    EXPECT_TRUE(HostGuard::refused("/dev/watchdog", {"/dev/watchdog"}));
    // The listed entry works as a prefix: watchdog1 is refused although only /dev/watchdog is
    // listed.
    EXPECT_TRUE(HostGuard::refused("/dev/watchdog1", {"/dev/watchdog"}));
    EXPECT_TRUE(HostGuard::refused("/sys/devices/system/memory/soft_offline_page", {"/sys/"}));
    // The raw text does not begin with the listed path, so this holds only if the dots are
    // resolved before comparing.
    EXPECT_TRUE(HostGuard::refused("/dev/../dev/watchdog", {"/dev/watchdog"}));
    EXPECT_FALSE(HostGuard::refused("/dev/full", {"/dev/watchdog", "/sys/"}));

    // The process id keeps test programs that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kelo-guard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto link = dir / "watchdog";
    std::filesystem::create_symlink("/dev/watchdog", link);
    EXPECT_TRUE(HostGuard::refused(link.string(), {"/dev/watchdog"}));
    // Sharing the last name with a sysfs file is not enough; the path itself lies in the temporary
    // directory.
    EXPECT_FALSE(HostGuard::refused((dir / "soft_offline_page").string(), {"/dev/watchdog", "/sys/"}));
    std::filesystem::remove_all(dir);
}

TEST(HostGuard, RefusesTheHostsOwnRebootAndShutdown) {
    const test::TempDir fixture;
    const std::string fake = fixture.file("reboot");
    // A script that merely has the name of a power command is allowed, while the link below is
    // refused for where it points.
    std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
    const std::string linked = fixture.file("shutdown");
    std::filesystem::create_symlink("/usr/sbin/shutdown", linked);
    const struct {
        std::string program;
        bool refused;
    } rows[] = {
        {"/usr/sbin/reboot", true}, {"/sbin/shutdown", true}, {"/bin/systemctl", true},
        {linked, true},             {fake, false},
    };
    for (const auto& row : rows) EXPECT_EQ(HostGuard::refusedPowerCommand(row.program), row.refused) << row.program;
}

TEST(HostGuardNetwork, ChangesOnlyOnAThreadInATestNamespace) {
    EXPECT_TRUE(HostGuard::refusedNetworkChange());
    bool startThread = false;
    std::thread([&] { startThread = HostGuard::refusedNetworkChange(); }).join();
    EXPECT_TRUE(startThread);
    test::TestNetwork network;
    // Starts as true so that the check after the call fails if the callback never ran.
    bool entered = true;
    test::inNamespace(network.first(), "va", [&] {
        entered = HostGuard::refusedNetworkChange();
        bool started = true;
        // On Linux a new thread starts in the network namespace of the thread that creates it, so
        // this one may make changes too.
        std::thread([&] { started = HostGuard::refusedNetworkChange(); }).join();
        EXPECT_FALSE(started);
    });
    EXPECT_FALSE(entered);
    EXPECT_TRUE(HostGuard::refusedNetworkChange());
}

TEST(HostGuard, NetworkConfigWritesOnlyBelowAFixtureEtc) {
    const test::TempDir fixture;
    const std::string etc = fixture.file("etc");
    std::filesystem::create_directories(etc + "/sysconfig/network-scripts");
    std::filesystem::create_symlink("/etc/hosts", etc + "/sysconfig/network-scripts/ifcfg-link");
    const std::string file = "/sysconfig/network-scripts/ifcfg-va";
    // Just the first row is allowed: its path lies below the fixture root and is no link out of
    // it. The last row has the same path but is refused for its root, which lies in the real /etc.
    const struct {
        std::string path;
        std::string root;
        bool refused;
    } rows[] = {
        {etc + file, etc, false},
        {"/etc" + file, etc, true},
        {"/etc" + file, "/etc", true},
        {"/etc/../etc" + file, "/etc/", true},
        {etc + "/sysconfig/network-scripts/ifcfg-link", etc, true},
        {etc + "/../ifcfg-va", etc, true},
        {etc, etc, true},
        {etc + file, "/etc/sysconfig", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HostGuard::refusedNetworkConfigWrite(row.path, row.root), row.refused) << row.path << " " << row.root;
    }
}

}  // namespace
}  // namespace kelo
