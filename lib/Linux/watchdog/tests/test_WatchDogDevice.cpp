// The real device layer, on files a test may open: the Linux watchdog
// requests on a plain file are refused by the kernel (so the feeder's
// fallbacks run), and the real host's device is out of reach.
#include "lib/Linux/watchdog/WatchDogDevice.h"

#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo::Linux {
namespace {

TEST(WatchDogDevice, RequestsOnAPlainFile) {
    test::TempInstallRoot root;
    const std::string path = root.file("watchdog");
    std::ofstream(path).close();
    auto device = makeLinuxWatchdogDevice(path);
    ASSERT_EQ(device->open(), 0);
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(device->setOptions(true), ENOTTY);
    EXPECT_EQ(device->setTimeout(20), ENOTTY);
    EXPECT_EQ(device->keepAlive(), ENOTTY);
    EXPECT_EQ(device->writeMagicClose(), 0);
    EXPECT_EQ(device->close(), 0);
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->keepAlive(), EBADF);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "V");
}

TEST(WatchDogDevice, RealDeviceRefusedInTests) {
    EXPECT_EQ(makeLinuxWatchdogDevice("/dev/watchdog")->open(), EPERM);
    EXPECT_EQ(makeLinuxWatchdogDevice("/dev/watchdog0")->open(), EPERM);
    test::TempInstallRoot root;
    const std::string link = root.file("dog");
    std::filesystem::create_symlink("/dev/watchdog", link);
    EXPECT_EQ(makeLinuxWatchdogDevice(link)->open(), EPERM);
}

TEST(WatchDogDevice, LinkIsNotFollowed) {
    test::TempInstallRoot root;
    const std::string target = root.file("target");
    std::ofstream(target).close();
    const std::string link = root.file("link");
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(makeLinuxWatchdogDevice(link)->open(), ELOOP);
}

}  // namespace
}  // namespace kelo::Linux
