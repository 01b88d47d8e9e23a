#include "lib/Linux/HostGuard/HostGuard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace kelo {
namespace {

TEST(HostGuard, TestProgramsCarryTheMarker) { EXPECT_TRUE(HostGuard::inTestBuild()); }

TEST(HostGuard, RefusesRealPathsAndLinksToThem) {
    EXPECT_TRUE(HostGuard::refused("/dev/watchdog", {"/dev/watchdog"}));
    EXPECT_TRUE(HostGuard::refused("/dev/watchdog1", {"/dev/watchdog"}));
    EXPECT_TRUE(HostGuard::refused("/sys/devices/system/memory/soft_offline_page", {"/sys/"}));
    EXPECT_TRUE(HostGuard::refused("/dev/../dev/watchdog", {"/dev/watchdog"}));
    EXPECT_FALSE(HostGuard::refused("/dev/full", {"/dev/watchdog", "/sys/"}));

    const auto dir = std::filesystem::temp_directory_path() / ("kelo-guard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto link = dir / "watchdog";
    std::filesystem::create_symlink("/dev/watchdog", link);
    EXPECT_TRUE(HostGuard::refused(link.string(), {"/dev/watchdog"}));
    EXPECT_FALSE(HostGuard::refused((dir / "soft_offline_page").string(), {"/dev/watchdog", "/sys/"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelo
