// One SMART report golden case of tests/smart-report run by a report
// program: the program copied into <root>/bin of a disk world holding the
// real libdiskagent.so and the case's fake vendor library and scenario,
// started with the case's command line in a private /dev holding the case's
// virtual drives. Its standard output must be the case's text byte for byte
// and its exit status the case's.
#pragma once

#include "native/libdiskagent/tests/DiskWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kelo::test {

inline std::string smartReportDir() {
    return TempInstallRoot::sourceDir() + "/native/libdiskagent/tests/smart-report";
}

// The case names, by their scenario files.
inline std::vector<std::string> smartReportCases() {
    const std::string suffix = ".scenario.json";
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(smartReportDir())) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.insert(name.substr(0, name.size() - suffix.size()));
        }
    }
    return {names.begin(), names.end()};
}

// A case name as a test name.
inline std::string smartReportTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

// The READ LOG EXT commands of a drive's command log, in order.
inline std::vector<std::string> readLogExt(const std::string& logPath) {
    std::vector<std::string> found;
    for (const auto& cdb : loggedCdbs(logPath)) {
        if (cdb.rfind("85090e", 0) == 0) found.push_back(cdb);
    }
    return found;
}

// A report program: built at <build>/<built>, installed as
// <root>/bin/<installedAs>; withData: it needs the shipped configuration
// (a program whose logger set-up reads it).
struct ReportProgram {
    std::string built;
    std::string installedAs;
    bool withData = false;
};

// Runs case `name` with `program`. `command`, when not empty, replaces the case's
// command line (after the program name); `expectedCase` names the case
// whose text is expected.
inline void runSmartReportCase(const std::string& name, const ReportProgram& program,
                               const std::vector<std::string>& command = {}, const std::string& expectedCase = "") {
    namespace fs = std::filesystem;
    using nlohmann::json;
    const json scenario = json::parse(readText(smartReportDir() + "/" + name + ".scenario.json"));
    const std::string expected =
        readText(smartReportDir() + "/" + (expectedCase.empty() ? name : expectedCase) + ".out");
    ASSERT_FALSE(expected.empty());

    DiskWorld world(program.withData);
    world.install("libstorelibir.so");
    world.installRoot().installLibrary("libdiskagent.so");
    const std::string installed = world.root() + "/bin/" + program.installedAs;
    fs::copy_file(TempInstallRoot::buildDir() + "/" + program.built, installed, fs::copy_options::overwrite_existing);
    if (scenario.contains("storelib")) world.scenario({{"libstorelibir.so", scenario["storelib"]}});

    TestNamespaceOptions options;
    options.privateDev = true;
    const json devices = scenario.value("dev", json::object());
    for (const auto& [device, fixture] : devices.items()) {
        json drive = fixture;
        drive["log"] = "/run/" + device + ".log";
        options.devFiles.push_back({device, drive.dump()});
    }
    std::vector<std::string> argv = {installed};
    if (command.empty()) {
        for (const auto& argument : scenario["command"]) argv.push_back(argument.get<std::string>());
    } else {
        argv.insert(argv.end(), command.begin(), command.end());
    }
    const json env = scenario.value("env", json::object());
    const json logs = scenario.value("readLogExt", json::object());
    const int exitStatus = scenario.value("exitStatus", 0);
    expectPassed(TestNamespace(options).run([&] {
        for (const auto& [variable, value] : env.items()) ::setenv(variable.c_str(), value.get<std::string>().c_str(), 1);
        const auto [status, output] = runToolOutput(argv);
        EXPECT_EQ(status, exitStatus);
        EXPECT_EQ(output, expected);
        for (const auto& [device, cdbs] : logs.items()) {
            EXPECT_EQ(readLogExt("/run/" + device + ".log"), cdbs.get<std::vector<std::string>>()) << device;
        }
    }));
    const std::string diskLog = world.diskLog();
    const json diskLogHas = scenario.value("diskLogHas", json::array());
    for (const auto& line : diskLogHas) {
        EXPECT_NE(diskLog.find(line.get<std::string>()), std::string::npos) << line << "\n" << diskLog;
    }
}

}  // namespace kelo::test
