// The SMART report against its golden files: each case of tests/smart-report
// names a command line of the report program, the fake vendor library's
// scenario and the virtual drives of a private /dev; the report driver, run
// from a test install root like the report program, must print the case's
// text byte for byte.
#include "native/libdiskagent/tests/DiskWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using kelo::test::DiskWorld;
using kelo::test::TempInstallRoot;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;
using nlohmann::json;

std::string goldenDir() { return TempInstallRoot::sourceDir() + "/native/libdiskagent/tests/smart-report"; }

// The case names, by their scenario files.
std::vector<std::string> cases() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(goldenDir())) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".scenario.json";
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.insert(name.substr(0, name.size() - suffix.size()));
        }
    }
    return {names.begin(), names.end()};
}

// The READ LOG EXT commands of a drive's command log, in order.
std::vector<std::string> readLogExt(const std::string& logPath) {
    std::vector<std::string> found;
    for (const auto& cdb : kelo::test::loggedCdbs(logPath)) {
        if (cdb.rfind("85090e", 0) == 0) found.push_back(cdb);
    }
    return found;
}

class SmartReportGolden : public ::testing::TestWithParam<std::string> {};

// The driver in a private /dev holding the case's drives; its exit status
// is the report program's (1 after a printer's negative result).
TEST_P(SmartReportGolden, PrintsTheCaseText) {
    const std::string name = GetParam();
    const json scenario = json::parse(kelo::test::readText(goldenDir() + "/" + name + ".scenario.json"));
    const std::string expected = kelo::test::readText(goldenDir() + "/" + name + ".out");
    ASSERT_FALSE(expected.empty());

    DiskWorld world;
    world.install("libstorelibir.so");
    world.installRoot().installLibrary("libdiskagent.so");
    const std::string driver = world.root() + "/bin/smart_report_driver";
    fs::copy_file(TempInstallRoot::buildDir() + "/tests/smart_report_driver", driver,
                  fs::copy_options::overwrite_existing);
    if (scenario.contains("storelib")) world.scenario({{"libstorelibir.so", scenario["storelib"]}});

    TestNamespaceOptions options;
    options.privateDev = true;
    const json devices = scenario.value("dev", json::object());
    for (const auto& [device, fixture] : devices.items()) {
        json drive = fixture;
        drive["log"] = "/run/" + device + ".log";
        options.devFiles.push_back({device, drive.dump()});
    }
    std::vector<std::string> command = {driver};
    for (const auto& argument : scenario["command"]) command.push_back(argument.get<std::string>());
    const json env = scenario.value("env", json::object());
    const json logs = scenario.value("readLogExt", json::object());
    const int exitStatus = scenario.value("exitStatus", 0);
    kelo::test::expectPassed(TestNamespace(options).run([&] {
        for (const auto& [variable, value] : env.items()) ::setenv(variable.c_str(), value.get<std::string>().c_str(), 1);
        const auto [status, output] = kelo::test::runToolOutput(command);
        EXPECT_EQ(status, exitStatus);
        EXPECT_EQ(output, expected);
        for (const auto& [device, cdbs] : logs.items()) {
            EXPECT_EQ(readLogExt("/run/" + device + ".log"), cdbs.get<std::vector<std::string>>()) << device;
        }
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, SmartReportGolden, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
