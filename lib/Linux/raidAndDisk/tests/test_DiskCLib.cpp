// The storage binding against the real libdiskagent.so in a temporary install
// root: loading, the vendor-library check, initialisation and its failure
// count, the command lock, controller-side forms, and the direct-disk worker
// through the interposer into virtual drives.
#include "lib/Linux/raidAndDisk/DiskCLib.h"
#include "lib/Linux/raidAndDisk/tests/StorageRoot.h"
#include "lib/common/raidAndDisk/DiskCLibProbe.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

namespace fs = std::filesystem;
using kelo::DiskCLibProbe;
using kelo::log::Level;
using kelo::test::eventually;
using kelo::test::LogCapture;
using kelo::test::StorageRoot;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;
using kelo::test::driveFixture;
using kelo::test::expectPassed;
using nlohmann::json;
using Binding = kelo::Linux::DiskCLib;
using namespace std::chrono_literals;

const std::string kInitLine = "type=0 cmd=0 ";
const std::string kRegisterLine = "type=0 cmd=1 ";

// The slot-0 fake is present when the binding loads the library, as on a
// host with a controller: the library then runs vendor commands on the
// caller's thread.
class DiskCLibTest : public ::testing::Test {
protected:
    DiskCLibTest() { DiskCLibProbe::reset(); }
    ~DiskCLibTest() override {
        binding_.libDiskCleanUp();
        DiskCLibProbe::reset();
    }

    StorageRoot root_;
    bool fakeInstalled_ = (root_.installFake("libstorelib.so"), true);
    Binding binding_;
};

TEST_F(DiskCLibTest, VendorLibraryPresenceTakesFilesAndFolders) {
    struct Case {
        std::string entry;
        bool folder;
        bool present;
    } cases[] = {
        {"lib64/storelib_bakcup", true, true},
        {"lib/libstorelibir.so", false, true},
        {"lib64/libother.so", false, false},
        {"config/libstorelib.so", false, false},
    };
    for (const auto& c : cases) {
        StorageRoot root;
        if (c.folder) fs::create_directories(root.root().file(c.entry));
        else root.root().write(c.entry, "");
        EXPECT_EQ(Binding::isExistStorelib(), c.present) << c.entry;
    }
}

TEST_F(DiskCLibTest, LoadsTheLibraryOnceAndInitialises) {
    ASSERT_TRUE(Binding::loaded());
    EXPECT_FALSE(Binding::islibDiskInitOK().has_value());
    fs::remove(root_.root().file("lib64/libstorelib.so"));
    EXPECT_FALSE(binding_.libDiskInit()) << "no vendor library in the root";
    EXPECT_FALSE(Binding::islibDiskInitOK().has_value()) << "no attempt was made";
    EXPECT_EQ(root_.fakeLog(), "");

    root_.installFake("libstorelib.so");
    LogCapture log;
    EXPECT_TRUE(binding_.libDiskInit());
    EXPECT_EQ(Binding::islibDiskInitOK(), std::optional<bool>(true));
    EXPECT_TRUE(log.contains("DiskCLib initialize successfully.", Level::Info));
    EXPECT_EQ(Binding::libGetProcessLibCommand(), 1);
    EXPECT_EQ(std::getenv("STORELIB_INI_FILE_PATH") != nullptr, true);

    // A second call while a vendor library is bound takes no lock: it
    // answers while this thread holds it.
    Binding::mutexStorelibCmdAcquire();
    auto second = std::async(std::launch::async, [this] { return binding_.libDiskInit(); });
    const bool answered = second.wait_for(60s) == std::future_status::ready;
    Binding::mutexStorlibCmdRelease();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(StorageRoot::count(root_.fakeLog(), kInitLine), 1u);
}

TEST_F(DiskCLibTest, StopsInitialisingAfterElevenFailures) {
    root_.scenario({{"libstorelib.so", {{"commands", {{{"type", 0}, {"cmd", 0}, {"status", 1}}}}}}});
    LogCapture log;
    for (int attempt = 1; attempt <= 11; ++attempt) {
        EXPECT_FALSE(binding_.libDiskInit()) << attempt;
        EXPECT_EQ(Binding::curInitFailedCnt(), attempt);
    }
    EXPECT_EQ(Binding::islibDiskInitOK(), std::optional<bool>(false));
    const size_t calls = StorageRoot::count(root_.fakeLog(), kInitLine);
    EXPECT_GE(calls, 11u);
    EXPECT_FALSE(binding_.libDiskInit());
    EXPECT_EQ(StorageRoot::count(root_.fakeLog(), kInitLine), calls) << "the twelfth makes no disk_init call";
    EXPECT_EQ(Binding::curInitFailedCnt(), 11);
    // One line per change of state, not per failure.
    size_t lines = 0;
    for (const auto& record : log.records())
        lines += record.message.rfind("Failed to initialize DiskCLib, result: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(lines, 1u);
}

TEST_F(DiskCLibTest, FailedEventRegistrationIsRetriedWithoutCountingAFailure) {
    root_.scenario(
        {{"libstorelib.so", {{"commands", {{{"type", 0}, {"cmd", 1}, {"call", 1}, {"status", 1}}}}}}});
    EXPECT_FALSE(binding_.libDiskInit(true));
    EXPECT_EQ(Binding::islibDiskInitOK(), std::optional<bool>(true));
    EXPECT_EQ(Binding::curInitFailedCnt(), 0);
    EXPECT_TRUE(binding_.libDiskInit(true));
    EXPECT_GE(StorageRoot::count(root_.fakeLog(), kRegisterLine), 2u);
}

TEST_F(DiskCLibTest, ReleasingALockNotHeldIsLoggedAndHarmless) {
    LogCapture log;
    Binding::mutexStorlibCmdRelease();
    EXPECT_TRUE(log.contains("Failed to release the storelib command lock.", Level::Error));
    // The lock still works afterwards.
    Binding::mutexStorelibCmdAcquire();
    Binding::mutexStorlibCmdRelease();
}

TEST_F(DiskCLibTest, SenseKeyWithAMissingIdCallsNothing) {
    ASSERT_TRUE(binding_.libDiskInit());
    const std::string before = root_.fakeLog();
    const std::optional<uint32_t> none;
    for (const auto& [ad, pd] : {std::pair{none, std::optional<uint32_t>(5)}, std::pair{std::optional<uint32_t>(0), none},
                                 std::pair{none, none}}) {
        EXPECT_EQ(binding_.libStorelibScsiGetSmart(ad, pd), (std::vector<int>{1, 0, 0}));
    }
    EXPECT_EQ(root_.fakeLog(), before);
}

TEST_F(DiskCLibTest, SelfTestTexts) {
    struct Case {
        int32_t code;
        std::optional<std::string> sata;
        std::optional<std::string> sas;
    } cases[] = {
        {-1, {}, {}},
        {0, "Completed without error", "Completed without error"},
        {1, {}, {}},
        {3, {}, {}},
        {4, "Completed: unknown failure", "Completed, segment failed"},
        {5, "Completed: electrical failure", "Failed in first segment"},
        {6, "Completed: servo/seek failure", "Failed in second segment"},
        {7, "Completed: read failure", "Failed in segment -->"},
        {8, "Completed: handling damage", {}},
        {9, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Binding::sataSelfTestText(c.code), c.sata) << c.code;
        EXPECT_EQ(Binding::sasSelfTestText(c.code), c.sas) << c.code;
    }
}

TEST_F(DiskCLibTest, ControllerMapAndFailureForms) {
    ASSERT_TRUE(binding_.libDiskInit());
    const auto [code, map] = binding_.libDiskGetAdMap();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(map.ad_cnt, 1u);
    EXPECT_EQ(map.ad_id[0], 0u);
    EXPECT_EQ(map.ad_id[1], 0xFFFFFFFFu);
    // A controller the library does not know: the pair's failure, the
    // record-or-none forms none.
    EXPECT_LT(binding_.libDiskGetAdInfo(0x00000007).first, 0);
    EXPECT_FALSE(binding_.libDiskGetPdMap(0x00000007).has_value());
    EXPECT_FALSE(binding_.libDiskGetLdInfo(0x00000007, 0).has_value());
    EXPECT_EQ(binding_.libDiskGetPdRotateRate(0x00000007, 0), -1);
    EXPECT_FALSE(binding_.libGetSataPdLastSelfTestStatus(0x00000007, 0).has_value());
}

// ---- direct disks ----

// The fixture drives as /dev/sda (solid state, SATA) and /dev/sdb of a
// private /dev.
TestNamespaceOptions drives(json sda = driveFixture("sda")) {
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sda", sda.dump()}, {"sdb", driveFixture("sdb").dump()}};
    return options;
}

TEST_F(DiskCLibTest, DirectDiskReadingsOfTheVirtualDrives) {
    expectPassed(TestNamespace(drives()).run([this] {
        EXPECT_EQ(binding_.libDiskGetDirectPdRotate("/dev/sda"), std::optional<uint16_t>(0)) << "1 is solid state";
        const auto info = binding_.libDiskGetDirectPdInfo("/dev/sda");
        ASSERT_TRUE(info.has_value());
        EXPECT_STREQ(info->serial, "VDS0001A");
        EXPECT_EQ(binding_.libGetDirectPdSelfTestStatus("/dev/sda"),
                  std::optional<std::string>("Completed without error"));
        EXPECT_TRUE(binding_.libDiskGetDirectPdState("/dev/sda").has_value());

        // The library's failure, as opposed to no answer.
        EXPECT_FALSE(binding_.libDiskGetDirectPdInfo("/dev/sdz").has_value());
        const auto noSpeed = binding_.libDiskGetDirectSpeed("/dev/sdz");
        ASSERT_TRUE(noSpeed.has_value()) << "the worker answered";
        EXPECT_FALSE(noSpeed->first.has_value());
        EXPECT_FALSE(noSpeed->second.has_value());
    }));
}

TEST_F(DiskCLibTest, HeldDriveTimesOutAndBlocksOnlyItsDevice) {
    // Every command of the drive is held far longer than the wait.
    json held = driveFixture("sda");
    held["inject"] = {{{"cdb", ""}, {"delayMs", 3000}}};
    expectPassed(TestNamespace(drives(held)).run([this] {
        DiskCLibProbe::setPchDiskThreadWaitTime(100ms);
        LogCapture log;
        EXPECT_FALSE(binding_.libDiskGetDirectPdInfo("/dev/sda").has_value());
        EXPECT_TRUE(log.contains("call disk /dev/sda function libDiskGetDirectPdInfo timeout.", Level::Info));
        ASSERT_TRUE(DiskCLibProbe::workerRunning("/dev/sda"));
        // The same device gives none at once: no second worker is started.
        EXPECT_FALSE(binding_.libDiskGetDirectPdRotate("/dev/sda").has_value());
        EXPECT_FALSE(log.contains("function libDiskGetDirectPdRotate timeout.", Level::Info));
        // Another device is not blocked by it.
        DiskCLibProbe::setPchDiskThreadWaitTime(60s);
        EXPECT_TRUE(binding_.libDiskGetDirectPdInfo("/dev/sdb").has_value());

        // Once the drive answers, the next call for it succeeds.
        std::ofstream("/dev/sda") << driveFixture("sda").dump();
        ASSERT_TRUE(eventually([] { return !DiskCLibProbe::workerRunning("/dev/sda"); }, 120s));
        EXPECT_EQ(binding_.libDiskGetDirectPdRotate("/dev/sda"), std::optional<uint16_t>(0));
    }));
}

TEST_F(DiskCLibTest, BlockDevicesAreRefusedInATestProgram) {
    const std::string node = root_.root().file("dev/blk");
    fs::create_directories(root_.root().file("dev"));
    // A loop device number no machine has; it is never opened.
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    const std::string link = root_.root().file("dev/by-id-blk");
    fs::create_symlink(node, link);
    LogCapture log;
    for (const std::string& path : {node, link}) {
        EXPECT_FALSE(binding_.libDiskGetDirectPdInfo(path).has_value()) << path;
        EXPECT_FALSE(binding_.libDiskGetDirectPdState(path).has_value()) << path;
        EXPECT_FALSE(DiskCLibProbe::workerRunning(path));
    }
    EXPECT_TRUE(log.contains("Refused direct disk", Level::Error));
}

}  // namespace
