// DiskHealth run as a child program: its argument forms, exit statuses and
// log lines (read from log/cli.log), and the abandoned worker of a held
// drive. Its standard output carries the report only, so every failure
// leaves it empty.
#include "lib/Linux/raidAndDisk/tests/StorageRoot.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/ProgramRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using kelo::test::driveFixture;
using kelo::test::expectPassed;
using kelo::test::runProgram;
using kelo::test::StorageRoot;
using kelo::test::TempInstallRoot;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;
using nlohmann::json;

// Each test works in its own install root, holding a fake vendor library and a fresh copy of the
// program, so a test may delete or replace files there without disturbing the next one.
class DiskHealthTest : public ::testing::Test {
protected:
    DiskHealthTest() : root_(true) {
        root_.installFake("libstorelib.so");
        fs::copy_file(fs::path(TempInstallRoot::buildDir()) / "tests/DiskHealth_testbuild", program_,
                      fs::copy_options::overwrite_existing);
        ::setenv("KELO_DISKHEALTH_WAIT_MS", "60000", 1);
    }
    // The variable belongs to the test process and passes to every child it starts, so it is
    // removed before another test can inherit it.
    ~DiskHealthTest() override { ::unsetenv("KELO_DISKHEALTH_WAIT_MS"); }

    kelo::test::ProgramResult run(const std::vector<std::string>& arguments) {
        // The old log goes first, so log() shows the lines of the latest run alone. Tests that
        // call run in a loop depend on this, or a line from an earlier round would satisfy a later
        // check.
        fs::remove(root_.root().file("log/cli.log"));
        std::vector<std::string> command{program_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProgram(command);
    }
    std::string log() const { return kelo::test::readText(root_.root().file("log/cli.log")); }

    StorageRoot root_;
    // Must stay below root_: members are initialised in declaration order, and this path is built
    // from root_.
    std::string program_ = root_.root().file("bin/DiskHealth");
};

TEST_F(DiskHealthTest, ArgumentFormsEndWithOneAndTheirLogLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;  // empty: no log line at all
        bool initialises;
    } cases[] = {
        {{}, "Failed to print SMART, parameter invalid.", false},
        {{"RAID", "0", "0"}, "", false},
        {{"RAID", "0", "x", "0"}, "Failed to print SMART, parameter is invalid.", true},
        {{"RAID", "0", "5", "-2"}, "Failed to print SMART, parameter is invalid.", true},
        {{"RAID", "0", "5", "2", "9"}, "", false},
        {{"PCH", "/dev/sda", "extra"}, "Parameter is invalid.", false},
        {{"PCH"}, "Parameter is invalid.", false},
        {{"SAS", "0"}, "", false},
    };
    for (const auto& c : cases) {
        const std::string context = ::testing::PrintToString(c.arguments);
        // Cleared for each case, because the count below would otherwise include the
        // initialisation call of an earlier case.
        fs::remove(root_.root().file("log/fake_storelib.log"));
        const auto result = run(c.arguments);
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_EQ(result.out, "") << context;
        // A case with an empty line accepts other log records but no ERROR one. The remaining
        // cases look for their text anywhere in the log.
        if (c.line.empty()) EXPECT_EQ(log().find(" ERROR "), std::string::npos) << context << log();
        else EXPECT_NE(log().find(c.line), std::string::npos) << context << log();
        // The library is initialised before the numbers are checked.
        EXPECT_EQ(StorageRoot::count(root_.fakeLog(), "type=0 cmd=0 ") > 0, c.initialises) << context;
    }
}

// The expected text stops at the minus sign: the result has to be negative, but its exact value is
// left open, since two different printers are tried.
TEST_F(DiskHealthTest, FailedRaidPrintIsLoggedWithItsResult) {
    // The fake controller has no drive 5: whichever printer runs fails.
    for (const std::string softRaid : {"0", "2"}) {
        const auto result = run({"RAID", "0", "5", softRaid});
        EXPECT_EQ(result.status, 1) << softRaid;
        EXPECT_EQ(result.out, "") << softRaid;
        EXPECT_NE(log().find("Failed to print drive 0/5 SMART, result: -"), std::string::npos) << softRaid << log();
    }
}

TEST_F(DiskHealthTest, NoVendorLibraryFailsTheInitialisation) {
    // Undoes the installation made by the fixture's constructor, so the arguments are well formed
    // and the library is the one thing that fails.
    fs::remove(root_.root().file("lib64/libstorelib.so"));
    const auto result = run({"RAID", "0", "5", "2"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(log().find("Failed to initialize disk library."), std::string::npos) << log();
}

// The caller chooses how sda behaves, while sdb keeps its fixture. A device name outside these
// two, such as sdz, has no drive description behind it.
TestNamespaceOptions drives(json sda) {
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sda", sda.dump()}, {"sdb", driveFixture("sdb").dump()}};
    return options;
}

TEST_F(DiskHealthTest, DirectDriveWithoutAnIdentityFails) {
    expectPassed(TestNamespace(drives(driveFixture("sda"))).run([this] {
        const auto result = run({"PCH", "/dev/sdz"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(log().find("Failed to print drive /dev/sdz SMART."), std::string::npos) << log();
    }));
}

TEST_F(DiskHealthTest, HeldDriveIsAbandonedAfterTheWait) {
    // Far longer than the wait: the program must not get to its end.
    json held = driveFixture("sda");
    // The drive answers after 30000 ms and the program waits 300 ms, so the wait ends long before
    // the worker can have a result.
    held["inject"] = {{{"cdb", ""}, {"delayMs", 30000}}};
    expectPassed(TestNamespace(drives(held)).run([this] {
        ::setenv("KELO_DISKHEALTH_WAIT_MS", "300", 1);
        const auto result = run({"PCH", "/dev/sda"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Ended by the wait, not by a result of the worker.
        EXPECT_EQ(log().find("Failed to print drive"), std::string::npos) << log();
    }));
}

// The report printers the program looks up by name.
bool libraryHasPrinters() {
    // RTLD_NOW resolves the library's undefined functions while loading, so a missing dependency
    // also gives false here and not a crash at a later call.
    void* library = ::dlopen((TempInstallRoot::buildDir() + "/lib64/libdiskagent.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const bool present = ::dlsym(library, "disk_printf_pd_smart_info") != nullptr &&
                         ::dlsym(library, "disk_printf_soft_raid_pd_smart_info") != nullptr &&
                         ::dlsym(library, "disk_printf_direct_pd_smart_info") != nullptr;
    ::dlclose(library);
    return present;
}

TEST_F(DiskHealthTest, DirectDriveReportIsTheOnlyOutput) {
    // A lost export would leave the program nothing to print with.
    ASSERT_TRUE(libraryHasPrinters()) << "libdiskagent.so lacks a SMART report printer";
    expectPassed(TestNamespace(drives(driveFixture("sda"))).run([this] {
        const auto result = run({"PCH", "/dev/sda"});
        EXPECT_EQ(result.status, 0) << log();
        // Searching backwards from position 0 can match only at the very start, so a single stray
        // character printed before the report fails the test.
        EXPECT_EQ(result.out.rfind("Physical ID                    :NA\n", 0), 0u) << result.out;
        EXPECT_NE(result.out.find("Serial Number                  :VDS0001A\n"), std::string::npos) << result.out;
        EXPECT_EQ(log().find(" ERROR "), std::string::npos) << log();
    }));
}

}  // namespace
