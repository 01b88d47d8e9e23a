// Model NVME on a fixture PCI tree with the nvme, smartctl and lspci
// stand-ins and a fake clock: identity, link speeds, SMART on its interval,
// the 0xC0 write count, the tool check, the SPDK script's checks and run,
// and the temperature sweep with a hung smartctl.
#include "lib/Linux/HBAAndCNA/NVME.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/DriveTemperatures.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/LogCapture.h"
#include "testsupport/SimHostTools.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelo::Linux {
namespace {

namespace fs = std::filesystem;

// Matches the start of class 0x010802, which the fixture's controller has. The root port's class
// 0x060400 does not match.
constexpr const char* KEYS = "0x0108";
constexpr const char* ID = "0000:3a:00.0_0000:3b:00.0";
constexpr const char* DEVICE_DIR = "sys/devices/pci0000:00/0000:3a:00.0/0000:3b:00.0";

// The two link lines give different speeds for the same width: 8 * 4 = 32 for the capability, and
// 2 * 4 = 8 for the status, because 2.5 GT/s counts as 2. The remarks in brackets sit between the
// fields and must not disturb the parser.
constexpr const char* LSPCI =
    "3b:00.0 Non-Volatile memory controller: Samsung Electronics Co Ltd NVMe SSD Controller PM173X\n"
    "\tLnkCap:\tPort #0, Speed 8GT/s, Width x4, ASPM not supported\n"
    "\tLnkSta:\tSpeed 2.5GT/s (downgraded), Width x4 (ok)\n";

// Only the serial number varies, so a test can simulate a swapped drive. The capacity has
// thousands separators that must be removed before it becomes a number.
std::string idCtrl(const std::string& serial) {
    return "NVME Identify Controller:\nvid       : 0x144d\nssvid     : 0x144d\nsn        : " + serial +
           "\nmn        : PM1733 3.84TB\nfr        : EPK9AB5Q\ntnvmcap   : 3,840,755,982,336\n";
}

// The values mix units, percent signs and separators, and the last one is no number at all, which
// must give null and not 0. Only the warning varies, since the drive's status follows from it.
std::string smartLog(const std::string& warning) {
    return "Smart Log for NVME device:nvme0 namespace-id:ffffffff\ncritical_warning\t\t\t: " + warning +
           "\ntemperature\t\t\t\t: 36 C (309 Kelvin)\navailable_spare\t\t\t\t: 100%\n"
           "available_spare_threshold\t\t: 10%\npercentage_used\t\t\t\t: 1%\n"
           "data_units_read\t\t\t\t: 2,048\ndata_units_written\t\t\t: 1024\nhost_read_commands\t\t\t: 5000\n"
           "host_write_commands\t\t\t: 4000\ncontroller_busy_time\t\t\t: 7\npower_cycles\t\t\t\t: 10\n"
           "power_on_hours\t\t\t\t: 1,000\nunsafe_shutdowns\t\t\t: 3\nmedia_errors\t\t\t\t: 0\n"
           "num_err_log_entries\t\t\t: not available\n";
}

// The count is taken from the row at offset 0090. The row before it is filled with other values,
// so reading the wrong row would not give the expected 16.
constexpr const char* C0_LOG =
    "Device:nvme0 log-id:192 namespace-id:0xffffffff\n"
    "       0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
    "0080: 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 \"................\"\n"
    "0090: 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \"................\"\n";

// SetUp builds one NVMe function below a root port and prepares an answer for each tool call a
// full refresh makes. Tests then replace single answers or files, refresh a model and compare its
// attributes. They also count the recorded tool calls, because much of the behaviour checked here
// concerns when a tool must not be run.
class NVMETest : public kelo::test::CollectorTestBase {
protected:
    void SetUp() override {
        kelo::test::CollectorTestBase::SetUp();
        BaseLibClass::resetLinuxStateForTest();
        // The class-wide state covers what models share, so it is cleared before and after each
        // test.
        NVME::resetClassStateForTest();
        DriveTemperatures::resetForTest();
        BaseLibClass::setClockForTest(&clock);
        HostRoots roots;
        roots.sys = host.sys();
        HostPaths::setRootsForTest(roots);
        // 3600 lies within the two limits and therefore becomes the SMART interval that the tests
        // step over with the fake clock.
        writeTimerTable(R"({"NvmeUpgradeSmartTime": {"intervalTime": 3600, "minIntervalTime": 600, "maxIntervalTime": 86400}})");
        for (const char* tool : {"nvme", "smartctl"}) tools.addTool(tool);

        host.addPci("pci0000:00", {"0000:3a:00.0"}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
        // The vendor id is 0x8086 while the lspci text names another maker. This shows that
        // Manufacturer follows the PCI id and Description follows lspci.
        host.addPci("pci0000:00", {"0000:3a:00.0", "0000:3b:00.0"}, {"0x010802", "0x8086", "0x0b60", "0x8086", "0x8008", "0"});
        host.mkdir("sys/module/nvme");
        host.write("sys/module/nvme/version", "1.0\n");
        host.link("sys/module/nvme", "sys/bus/pci/drivers/nvme/module");
        host.link("sys/bus/pci/drivers/nvme", std::string(DEVICE_DIR) + "/driver");
        // The trailing blanks must be trimmed. The value differs from the tool's EPK9AB5Q, so the
        // source of the firmware version can be told.
        host.write(std::string(DEVICE_DIR) + "/nvme/nvme0/firmware_rev", "SYSFW  \n");
        tools.answer("lspci", "s-3b:00.0--vvv", LSPCI);
        // This answers the call without arguments, by which the model checks that the tool is
        // present.
        tools.answer("nvme", "usage", "usage: nvme <command> [<device>] [<args>]\n");
        tools.answer("nvme", "id-ctrl-devnvme0", idCtrl("S4EVNA0N"));
        tools.answer("nvme", "smart-log-devnvme0", smartLog("0"));
        tools.answer("nvme", "get-log-devnvme0-i-0xc0-l-160", C0_LOG);
    }
    void TearDown() override {
        NVME::resetClassStateForTest();
        DriveTemperatures::resetForTest();
        HostPaths::resetRootsForTest();
        BaseLibClass::resetLinuxStateForTest();
        kelo::test::CollectorTestBase::TearDown();
    }

    // The file is replaced as a whole. The stream is a temporary that closes at the end of the
    // statement, so the text is on disk before the next read.
    void writeTimerTable(const std::string& text) {
        fs::create_directories(root.file("config"));
        std::ofstream(root.file("config/Monitor.ini"), std::ios::trunc) << text;
    }
    // Each recorded line holds the arguments of one call, so an empty line is a bare call, the
    // form used for the tool check.
    int bareCalls(const std::string& tool) {
        int n = 0;
        for (const std::string& line : tools.calls(tool)) n += line.empty() ? 1 : 0;
        return n;
    }
    int callsOf(const std::string& tool, const std::string& prefix) {
        int n = 0;
        // rfind with start 0 matches only at the beginning of the line, so a prefix that occurs
        // later in the arguments does not count.
        for (const std::string& line : tools.calls(tool)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    static std::unique_ptr<NVME> controller() {
        auto model = std::make_unique<NVME>();
        model->setLocalBdfKeys(KEYS);
        return model;
    }

    // BaseLibClass is given the address of this clock, so time stands still unless a test advances
    // it.
    FakeClock clock;
    kelo::test::HostFixture host;
    kelo::test::SimHostTools tools;
};

TEST_F(NVMETest, SmartIntervalFromTheTimerTable) {
    struct Case {
        const char* member;
        int64_t expected;
    };
    // The configured interval counts only if it is a number inside both limits. A value below the
    // minimum, text, missing limits or a null entry each give 3600; the value is not moved to the
    // nearest limit, which would be 600 in the second case.
    const Case cases[] = {
        {R"({"intervalTime": 7200, "minIntervalTime": 600, "maxIntervalTime": 86400})", 7200},
        {R"({"intervalTime": 100, "minIntervalTime": 600, "maxIntervalTime": 86400})", 3600},
        {R"({"intervalTime": "7200", "minIntervalTime": 600, "maxIntervalTime": 86400})", 3600},
        {R"({"intervalTime": 7200})", 3600},
        {"null", 3600},
    };
    for (const auto& c : cases) {
        writeTimerTable(std::string(R"({"NvmeUpgradeSmartTime": )") + c.member + "}");
        EXPECT_EQ(NVME::getSmartUpdateTime(), c.expected) << c.member;
    }
    fs::remove(root.file("config/Monitor.ini"));
    // A missing file is different from a bad entry: it throws and does not fall back to the
    // default.
    EXPECT_THROW(NVME::getSmartUpdateTime(), KeloException);
}

TEST_F(NVMETest, ControllerIdentityLinkAndSmart) {
    auto model = controller();
    // The first call lists the members, and the call with an id fills the attributes.
    ASSERT_TRUE(model->getAllInfo({}).is_null());
    EXPECT_EQ(model->items(), (Value{ID}));
    ASSERT_TRUE(model->getAllInfo({ID}).is_null());
    const Value nvme = model->getJsonInfo();
    EXPECT_EQ(nvme["Manufacturer"], "Intel");
    EXPECT_EQ(nvme["Description"], "Samsung Electronics Co Ltd NVMe SSD Controller PM173X");
    EXPECT_EQ(nvme["CapableSpeedGbs"], 32);
    EXPECT_EQ(nvme["NegotiatedSpeedGbs"], 8);  // 2.5 GT/s counts 2 per lane
    EXPECT_EQ(nvme["Protocol"], "NVME");
    EXPECT_EQ(nvme["MediaType"], "SSD");
    EXPECT_EQ(nvme["DriverName"], "nvme");
    EXPECT_EQ(nvme["DriverVersion"], "1.0");
    EXPECT_EQ(nvme["Name"], "nvme0");
    EXPECT_EQ(nvme["SerialNumber"], "S4EVNA0N");
    EXPECT_EQ(nvme["Model"], "PM1733 3.84TB");
    // The sysfs file holds SYSFW, which is used only when the tool gives no version.
    EXPECT_EQ(nvme["FirmwareVersion"], "EPK9AB5Q");  // the tool's answer before sysfs
    EXPECT_EQ(nvme["CapacityBytes"], 3840755982336);
    EXPECT_EQ(nvme["Status"], "healthy");
    EXPECT_EQ(nvme["Temperature"], 36);
    EXPECT_EQ(nvme["AvailableSpare"], 100);
    EXPECT_EQ(nvme["PowerOnHours"], 1000);
    // 2,048 units become 1000.0, which fits 512,000 bytes a unit expressed in MiB: 2048 * 512000 /
    // 1048576 = 1000. By the same sum 1024 units give 500.
    EXPECT_EQ(nvme["DataUnitsRead"], 1000.0);
    EXPECT_EQ(nvme["DataUnitsWritten"], 500.0);
    EXPECT_TRUE(nvme["NumberOfErrorInfoLogEntries"].is_null());
    // Comes from the second byte, 0x10, of the row at 0090 in the 0xC0 log.
    EXPECT_EQ(nvme["PeriodWriteCount"], 16.0);
    EXPECT_TRUE(nvme["PredFailCount"].is_null());
    // The Redfish service reads every member of its captured reply.
    const auto expected =
        JsonFile::load(kelo::test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/NVME.json");
    ASSERT_TRUE(expected && expected->is_object());
    for (const auto& [key, value] : expected->items()) EXPECT_TRUE(nvme.contains(key)) << key;
}

// With the identify call failing, firmware version and serial number come from sysfs with their
// blanks trimmed. The fixture has no sysfs value for the capacity, which stays null, and the
// refresh as a whole still succeeds.
TEST_F(NVMETest, SysfsFillsWhatTheToolLeavesOut) {
    tools.fail("nvme", "id-ctrl-devnvme0", 1);
    host.write(std::string(DEVICE_DIR) + "/nvme/nvme0/serial", "  SYSSERIAL \n");
    auto model = controller();
    ASSERT_TRUE(model->getAllInfo({ID}).is_null());
    EXPECT_EQ(model->attribute("FirmwareVersion"), "SYSFW");
    EXPECT_EQ(model->attribute("SerialNumber"), "SYSSERIAL");
    EXPECT_TRUE(model->attribute("CapacityBytes").is_null());
}

// Within one refresh the decision about SMART falls before the new serial number takes effect, so
// a change shows in the following refresh. The counts trace this: 1 at the start, 2 after the
// serial number first appears, 3 after a full 3600 s, and 4 one refresh after the swap.
TEST_F(NVMETest, SmartOncePerIntervalAndAtOnceAfterASerialChange) {
    auto model = controller();
    // An ASSERT inside a lambda leaves only the lambda, which must return void. The counts after
    // it are checked even when a refresh failed.
    const auto refresh = [&] { ASSERT_TRUE(model->getAllInfo({ID}).is_null()); };
    refresh();
    EXPECT_EQ(callsOf("nvme", "smart-log"), 1);
    refresh();  // the serial number is seen for the first time
    EXPECT_EQ(callsOf("nvme", "smart-log"), 2);
    refresh();
    // 3599 s after the last SMART read is one second too early. The next step reaches exactly
    // 3600, which already counts as due.
    clock.advance(std::chrono::seconds(3599));
    refresh();
    EXPECT_EQ(callsOf("nvme", "smart-log"), 2);
    clock.advance(std::chrono::seconds(1));
    refresh();
    EXPECT_EQ(callsOf("nvme", "smart-log"), 3);
    // A swapped drive: its serial number, read with the identity, forces the
    // next refresh to read SMART.
    tools.answer("nvme", "id-ctrl-devnvme0", idCtrl("S4EVNB77"));
    tools.answer("nvme", "smart-log-devnvme0", smartLog("0x04"));
    refresh();
    // This refresh has picked up the new serial number but still shows the old SMART data.
    EXPECT_EQ(callsOf("nvme", "smart-log"), 3);
    refresh();
    EXPECT_EQ(callsOf("nvme", "smart-log"), 4);
    EXPECT_EQ(model->attribute("SerialNumber"), "S4EVNB77");
    EXPECT_EQ(model->attribute("Status"), "warning");
    // The hexadecimal text 0x04 is read as 4, and a warning other than 0 turns the status from
    // healthy to warning.
    EXPECT_EQ(model->attribute("CriticalWarning"), 4);
}

TEST_F(NVMETest, TextParsers) {
    struct SpeedCase {
        const char* text;
        Value expected;
    };
    const SpeedCase speeds[] = {
        {"LnkCap: Port #0, Speed 16GT/s, Width x8, ASPM L1", 128},
        {"LnkCap: Port #0, Speed 2.5GT/s, Width x1", 2},
        {"LnkCap: Port #0, Speed 8GT/s, ASPM L1", Value()},
        {"LnkSta: Speed unknown, Width x4", Value()},
        {"no link line", Value()},
    };
    // The result is the speed per lane times the width, so 16 * 8 gives 128, and 2.5 is cut to 2.
    // If either part or the link line itself is missing, the value is null and not a partial
    // figure.
    for (const auto& c : speeds) EXPECT_EQ(NVME::handleSpeed(c.text, "LnkCap:", "0000:3b:00.0"), c.expected) << c.text;

    struct DumpCase {
        const char* line;
        std::optional<double> expected;
    };
    const DumpCase dumps[] = {
        {"0090: 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 16.0},
        {"0090: 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 \"....\"", 4096.0},
        {"0090: 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00", std::nullopt},
        {"00a0: 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00", std::nullopt},
    };
    // The first byte after the offset is passed over in these rows and the following ones count
    // from the low end: 0x10 in second place is 16, and in third place 16 * 256 = 4096. A row with
    // fewer than 16 bytes or another offset gives nothing, and the text column after the bytes is
    // ignored.
    for (const auto& c : dumps) EXPECT_EQ(NVME::periodWriteCount(c.line), c.expected) << c.line;

    // Names must match in full: the threshold line comes first, and a prefix match would give 10
    // for available_spare. Each requested key appears in the result, with null for one that is
    // absent or has no number.
    const Value smart = NVME::handleSmartText(
        "critical_warning : 0x04\navailable_spare_threshold : 10%\navailable_spare : 99%\nmedia_errors : read failed\n",
        {"critical_warning", "available_spare", "media_errors", "power_cycles"});
    EXPECT_EQ(smart, (Value{{"critical_warning", 4}, {"available_spare", 99}, {"media_errors", nullptr}, {"power_cycles", nullptr}}));

    // All temperature lines count, with blanks around them allowed. The one without a number is
    // skipped and does not end the parsing.
    EXPECT_EQ(NVME::parseSmartTextFromSpdk("name: spdk/nvme0\ntemperature: 44\ntemperature: hot\n  temperature: 51 \n"),
              (std::vector<int64_t>{44, 51}));
}

TEST_F(NVMETest, LinkWithoutWidthIsLoggedOncePerHour) {
    tools.answer("lspci", "s-3b:00.0--vvv",
                 "3b:00.0 Non-Volatile memory controller: Vendor SSD\n\tLnkCap:\tPort #0, Speed 8GT/s\n");
    kelo::test::LogCapture logs;
    // The message repeats the raw lspci line with its tabs, so it has to match character for
    // character.
    const std::string text = "Failed to get speed or width from \tLnkCap:\tPort #0, Speed 8GT/s command, BDF is 0000:3b:00.0";
    const auto count = [&] {
        int n = 0;
        for (const auto& r : logs.records()) n += r.message == text && r.level == log::Level::Info ? 1 : 0;
        return n;
    };
    // Each round uses a new model, so the single record shows that the hourly limit is shared
    // between objects.
    for (int i = 0; i < 2; ++i) {
        auto model = controller();
        ASSERT_TRUE(model->getAllInfo({ID}).is_null());
        EXPECT_TRUE(model->attribute("CapableSpeedGbs").is_null());
    }
    EXPECT_EQ(count(), 1);
    // A full hour after the first record the same line is logged again.
    clock.advance(std::chrono::hours(1));
    controller()->getAllInfo({ID});
    EXPECT_EQ(count(), 2);
}

TEST_F(NVMETest, ToolCheckEveryFiveMinutes) {
    tools.fail("nvme", "usage", 1);
    auto model = controller();
    // Listing the collection runs the tool check. Its failure does not fail the call, but the
    // refresh after it leaves the tool alone.
    ASSERT_TRUE(model->getAllInfo({}).is_null());
    ASSERT_TRUE(model->getAllInfo({ID}).is_null());
    EXPECT_EQ(callsOf("nvme", "id-ctrl"), 0);  // not run while the tool is missing
    EXPECT_TRUE(model->attribute("Temperature").is_null());
    // The tool works again from here on, but the result of the last check holds for 300 s, so
    // there is still just one bare call.
    tools.answer("nvme", "usage", "usage\n");
    model->getAllInfo({});
    EXPECT_EQ(bareCalls("nvme"), 1);  // checked again only after 300 s
    clock.advance(std::chrono::seconds(300));
    model->getAllInfo({});
    ASSERT_TRUE(model->getAllInfo({ID}).is_null());
    EXPECT_EQ(callsOf("nvme", "id-ctrl"), 1);
    EXPECT_EQ(model->attribute("Temperature"), 36);
}

TEST_F(NVMETest, ControllerWithoutDriverOrName) {
    // Without a name in sysfs there is no device to pass to the tool, so it is not run. The
    // refresh still succeeds.
    host.remove(std::string(DEVICE_DIR) + "/nvme");
    auto model = controller();
    ASSERT_TRUE(model->getAllInfo({ID}).is_null());
    EXPECT_TRUE(model->attribute("Name").is_null());
    EXPECT_EQ(callsOf("nvme", "id-ctrl"), 0);
    // Without the driver link even the attributes that were filled a moment ago on this same
    // object are null, so a refresh must clear old values. This is still success, unlike the id
    // below, which is not in the tree and gives 404.
    host.remove(std::string(DEVICE_DIR) + "/driver");
    ASSERT_TRUE(model->getAllInfo({ID}).is_null());
    for (const char* name : {"DriverName", "BDF", "Description", "SerialNumber"})
        EXPECT_TRUE(model->attribute(name).is_null()) << name;
    const auto missing = ResultPair::fromValue(controller()->getAllInfo({"0000:3a:00.0_0000:9b:00.0"}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, 404);
}

// The sweep over /sys/class/nvme with smartctl's temperatures. The fake
// clock stands still, so a sweep waits for every answer that comes.
class NVMESweepTest : public NVMETest {
protected:
    void SetUp() override {
        NVMETest::SetUp();
        // The sweep asks for the version first and runs no temperature call if that fails.
        tools.answer("smartctl", "V", "smartctl 7.3\n");
        for (const char* name : {"nvme0", "nvme1"}) host.mkdir(std::string("sys/class/nvme/") + name);
        tools.answer("smartctl", "A-devnvme0", "=== START OF SMART DATA SECTION ===\nTemperature:                        38 Celsius\n");
        // The sensor line is a trap: it holds 60, but only the line named exactly Temperature
        // counts, so this drive is at 41.
        tools.answer("smartctl", "A-devnvme1", "Temperature:                        41 Celsius\nTemperature Sensor 1:  60 Celsius\n");
    }
    // Each sweep uses a new model and returns what was published in the shared drive temperatures.
    // Anything remembered from one sweep to the next must therefore live outside the model object.
    static Value sweep() {
        NVME model;
        model.getNvmeTempInfo({});
        return DriveTemperatures::current().NvmeMaxTemp;
    }
    // Ends the stand-in that hangs, which this test started (found by its
    // scenario folder), with its whole process group.
    void endHungTool() {
        const std::string program = tools.dir() + "/smartctl";
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // Process folders under /proc have purely numeric names, so other entries are passed
            // over and stoi below gets digits only.
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process that ends meanwhile reads as nothing.
            const std::string cmdline = readProcFile(entry.path() / "cmdline").value_or("");
            if (cmdline.find(program + '\0' + "-A") == std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            const pid_t group = ::getpgid(pid);
            // getpgid gives -1 for a process that has already ended, and negating that would
            // signal process 1. The test's own group is left out too, since the signal goes to a
            // whole group and would end the test itself.
            if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
        }
    }
};

TEST_F(NVMESweepTest, HottestDriveIsPublished) {
    // The higher of 38 and 41.
    EXPECT_EQ(sweep(), 41);
    host.remove("sys/class/nvme");
    // With no controllers the sweep publishes null in place of the earlier 41, so a stale maximum
    // does not remain.
    EXPECT_TRUE(sweep().is_null());
}

TEST_F(NVMESweepTest, WithoutSmartctlTheMaximumStays) {
    // A value set beforehand shows that the sweep leaves it untouched. A tool that cannot run says
    // nothing about the drives, unlike an absent class directory, which clears the maximum.
    DriveTemperatures::setNvmeMaxTemp(50);
    tools.fail("smartctl", "V", 127);
    kelo::test::LogCapture logs;
    EXPECT_EQ(sweep(), 50);
    EXPECT_TRUE(logs.contains("Smartctl not support.", log::Level::Debug));
    EXPECT_EQ(callsOf("smartctl", "-A"), 0);
}

TEST_F(NVMESweepTest, HungSmartctlIsSkippedWhileItsThreadRuns) {
    // The call for nvme0 hangs far longer than the sweep is willing to wait, while nvme1 answers
    // at once.
    tools.sleepFirst("smartctl", "A-devnvme0", 120);
    kelo::test::LogCapture logs;
    // The first sweep waits its 5 s for nvme0, which only the clock ends.
    Value first;
    // The sweep blocks on the fake clock, so it needs its own thread while this one moves the time
    // on.
    std::thread sweeping([&] { first = sweep(); });
    // The clock may be advanced only once the sweep is sleeping on it. The 60 s are real time and
    // merely limit the wait.
    ASSERT_TRUE(clock.awaitSleepers(1, std::chrono::seconds(60)));
    clock.advance(NVME::SWEEP_WAIT);
    // The result is read after the join, when the sweep has finished writing it.
    sweeping.join();
    EXPECT_EQ(first, 41);
    // The hung call is still running, so the second sweep passes over nvme0 and asks nvme1 alone.
    // The call counts of 1 and 2 below confirm this.
    EXPECT_EQ(sweep(), 41);
    EXPECT_TRUE(logs.contains("get nvme0 smart timeout.", log::Level::Debug));
    EXPECT_EQ(callsOf("smartctl", "-A /dev/nvme0"), 1);
    EXPECT_EQ(callsOf("smartctl", "-A /dev/nvme1"), 2);
    endHungTool();
}

// The SPDK script as root runs it: below a root-owned 0755 injected root.
class NVMESpdkTest : public NVMESweepTest {
protected:
    void SetUp() override {
        // The skip leaves SetUp before the base fixture is prepared, but TearDown still runs,
        // which is why it repeats the check for root.
        if (::geteuid() != 0) GTEST_SKIP() << "ownership checks need root";
        NVMESweepTest::SetUp();
        // mkdtemp replaces the X characters in place, so the pattern holds the real path
        // afterwards. It creates the folder with mode 0700, and the chmod below opens it to 0755.
        std::string pattern = (fs::temp_directory_path() / "kelo-spdk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        spdkRoot = pattern;
        ASSERT_EQ(::chmod(spdkRoot.c_str(), 0755), 0);
        script = spdkRoot + std::string(NVME::SPDK_SCRIPT);
        fs::create_directories(fs::path(script).parent_path());
        // Sets every folder between the script and the root explicitly, because the modes given by
        // create_directories depend on the umask and a group-writable parent would be refused.
        for (fs::path dir = fs::path(script).parent_path(); dir != spdkRoot; dir = dir.parent_path())
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        // For get_device_name the script lists two addresses, one of which is not in the fixture
        // tree. For any other argument it prints a temperature of 57, which neither smartctl
        // answer contains. The file is closed at the end of the statement, before its mode is
        // changed.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "if [ \"$1\" = get_device_name ]; then\n"
                                 "  echo '0000:3b:00.0   spdk/nvme7'\n  echo '0000:99:00.0 spdk/nvme8'\n"
                                 "else\n  echo 'temperature: 57'\nfi\n";
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        NVME::setSpdkRootForTest(spdkRoot);
    }
    void TearDown() override {
        // After a skip the path is empty and there is nothing to remove.
        if (!spdkRoot.empty()) fs::remove_all(spdkRoot);
        if (::geteuid() == 0) NVMESweepTest::TearDown();
    }
    bool mayRun() {
        // On success the check hands over an open descriptor that belongs to the caller, so it is
        // closed here. Otherwise each call would leave one open.
        const auto fd = NVME::canInvokeSpdkScript();
        if (fd) ::close(*fd);
        return fd.has_value();
    }

    std::string spdkRoot;
    std::string script;
};

TEST_F(NVMESpdkTest, OnlyARootOwnedScriptNobodyElseCanChangeRuns) {
    EXPECT_TRUE(mayRun());
    const std::string parent = fs::path(script).parent_path();
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // Each case spoils a single property and restores it. In the symlink case the target keeps its
    // owner and mode, so the link alone is the reason for the refusal.
    const Case cases[] = {
        {"group_writable_script", [&] { ::chmod(script.c_str(), 0775); }, [&] { ::chmod(script.c_str(), 0755); }},
        {"other_writable_script", [&] { ::chmod(script.c_str(), 0757); }, [&] { ::chmod(script.c_str(), 0755); }},
        {"group_writable_parent", [&] { ::chmod(parent.c_str(), 0775); }, [&] { ::chmod(parent.c_str(), 0755); }},
        {"not_root_owned", [&] { ASSERT_EQ(::chown(script.c_str(), 65534, 0), 0); },
         [&] { ASSERT_EQ(::chown(script.c_str(), 0, 0), 0); }},
        {"symlink",
         [&] {
             fs::rename(script, parent + "/real.sh");
             fs::create_symlink(parent + "/real.sh", script);
         },
         [&] {
             fs::remove(script);
             fs::rename(parent + "/real.sh", script);
         }},
        {"missing", [&] { fs::rename(script, script + ".gone"); }, [&] { fs::rename(script + ".gone", script); }},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_FALSE(mayRun()) << c.name;
        c.undo();
        // Being accepted again shows that the refusal came from the change just undone, and that
        // the check looks at the file anew each time.
        EXPECT_TRUE(mayRun()) << c.name;
    }
}

TEST_F(NVMESpdkTest, ScriptNamesDevicesAndGivesTemperatures) {
    // With the kernel's name gone, the script's list is the remaining source. The controller is
    // matched there by its address, 0000:3b:00.0.
    fs::remove_all(host.root() + "/" + DEVICE_DIR + "/nvme");
    auto model = controller();
    ASSERT_TRUE(model->getAllInfo({}).is_null());
    ASSERT_TRUE(model->getAllInfo({ID}).is_null());
    EXPECT_EQ(model->attribute("Name"), "spdk/nvme7");
    // The name from the script is used like a kernel name and goes into the device path of the
    // nvme call.
    EXPECT_EQ(callsOf("nvme", "id-ctrl /dev/spdk/nvme7"), 1);
    // 57 can come only from the script, since the smartctl answers are 38 and 41.
    EXPECT_EQ(sweep(), 57);
    ::chmod(script.c_str(), 0775);
    // A script that its group may write is no longer run, and the sweep falls back to smartctl's
    // 41.
    EXPECT_EQ(sweep(), 41);
}

// This machine's own tools: Debian's nvme answers a bare call with status 0,
// and a host without NVMe controllers publishes no maximum.
TEST(NVMERealTools, ToolCheckAndSweepOnThisMachine) {
    // The expectations hold only where both tools are installed and the kernel shows no NVMe
    // class, so other machines skip the test.
    if (!CommandManage::resolveProgram("smartctl") || !CommandManage::resolveProgram("nvme") ||
        fs::exists("/sys/class/nvme"))
        GTEST_SKIP() << "needs smartctl and nvme and a host without NVMe controllers";
    kelo::test::TempInstallRoot root(true);
    BaseLibClass::resetClassStateForTest();
    NVME::resetClassStateForTest();
    // Starting from 50 makes the null below meaningful: the sweep must have published it.
    DriveTemperatures::setNvmeMaxTemp(50);
    kelo::test::LogCapture logs;
    NVME model;
    model.getNvmeTempInfo({});
    EXPECT_TRUE(DriveTemperatures::current().NvmeMaxTemp.is_null());
    model.getAllInfo({});
    // The real tool must pass the check made by a bare call, or the missing-command message would
    // be logged.
    EXPECT_FALSE(logs.containsAny("'nvme' command is not exist."));
    // This test has no fixture to clean up after it, so it clears the shared state itself.
    NVME::resetClassStateForTest();
    DriveTemperatures::resetForTest();
}

}  // namespace
}  // namespace kelo::Linux
