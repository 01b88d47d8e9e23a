// The collection steps over a fixture install root: what goes under which
// package directory, the history order and its rescan, the command tables
// with stand-in tools, the system logs in a private /var, and the black box
// through the real oblotool and the device stand-in.
#include "lib/common/log/LogCollect.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "native/oblotool/tests/ObloImageBuilder.h"
#include "sim/oblo/ObloStandIn.h"
#include "testsupport/FakeTools.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

// The package name without its extension. The steps take a path ending in this stem, and the
// archive they write has ".zip" added.
const std::string STEM = "LogDump-20261227090000";

// Keeps the order in which the entries were packed, which several tests compare. For "a\nb\n" the
// first round takes "a" and moves to 2, the second takes "b" and moves to 4, the size, where the
// loop ends. Empty lines are skipped, and std::min lets a last line without a newline count too.
std::vector<std::string> entriesOf(const std::string& archive) {
    const auto [status, text] = test::runToolOutput({"/usr/bin/unzip", "-Z1", archive});
    EXPECT_EQ(status, 0) << text;
    std::vector<std::string> names;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) names.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
}

// Looks at a link itself rather than its target and gives 0 when the path cannot be read.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Calls the collection steps directly on a LogCollect, with no request, task or worker. The
// constructor therefore sets the paths and the package name itself and creates the work directory.
class LogCollectSteps : public ::testing::Test {
protected:
    LogCollectSteps() {
        collector.collectPath = root.file("log/collect");
        collector.KelologPath = root.file("log");
        collector.package = STEM + ".zip";
        std::filesystem::create_directories(collector.collectPath);
    }
    std::string zipPath() const { return collector.collectPath + "/" + STEM; }
    std::string packagePath() const { return zipPath() + ".zip"; }
    // The extra text lands in the [Kelo_System] section because that is the last one written; it
    // has to bring its own line end. An empty string leaves the setting out.
    void writeKeloIni(const std::string& oblo) const {
        root.write("config/Kelo.ini", "[Kelo_System]\nKelo_version=1.0\n" + oblo);
    }

    test::TempInstallRoot root{false};
    LogCollect collector;
    // Names of the entries already packed, as they stand in the archive. It is passed from step to
    // step, so a later step can leave out what is already there.
    LogCollect::DoneList doneList;
};

// Fills the source directories with files that belong in the package and some that do not, then
// compares the complete entry list. One extra or missing entry fails the test.
TEST_F(LogCollectSteps, AgentFilesUnderTheirPackageDirectories) {
    writeKeloIni("");
    // Puts a directory among the configuration files; it is skipped with a log line and its
    // content is not packed.
    root.write("config/sub/inner.ini", "a directory among the configuration files");
    root.write("config/https_crt/server.crt", "public");
    root.write("config/socket_crt/socket.crt", "public");
    root.write("lib/common/config/URLModule.ini", "[u]\n");
    root.write("lib/Linux/config/lib.ini", "[l]\n");
    root.write("recovery/Kelo.ini.bak", "old");
    root.write("log/common.log", "now\n");
    root.write("log/common.log.1", "an hour ago\n");
    root.write("log/Kelo_start.log", "started\n");
    // Numbered files are not taken for every log: common.log.1 is packed, this one is not.
    root.write("log/Kelo_start.log.1", "not collected\n");
    // A link among the logs must be ignored, even though its target is a log file that is
    // collected itself.
    ASSERT_EQ(::symlink(root.file("log/common.log").c_str(), root.file("log/cli.log").c_str()), 0);
    root.write("log/ethtool_log/0000:3b:00.0", "ethtool snapshot\n");
    root.write("log/common.log.2024-05-01", "old day\n");
    root.write("log/udprelay.log.2024-05-02", "relay day\n");
    root.write("log/tasks/backup/6003.zip", "task archive");
    test::LogCapture capture;

    EXPECT_EQ(collector.redfishCollectLog(), ResultPair(200, "Collect log successfully."));
    // The order counts: configuration, current logs, dated history, then the task archive, which
    // sits at the top level with no directory. No size cap is set here, so the history is not
    // sorted by day and the common log of 05-01 comes before the relay log of 05-02.
    const std::vector<std::string> expected{
        "keloconf/KeloConf/Kelo.ini",          "keloconf/KeloCommonConf/URLModule.ini",
        "keloconf/KeloLinuxConf/lib.ini",      "keloconf/KeloRecovery/Kelo.ini.bak",
        "keloconf/KeloHttpsCrt/server.crt",    "keloconf/KeloSocketCrt/socket.crt",
        "kelolog/common.log",                  "kelolog/common.log.1",
        "kelolog/Kelo_start.log",              "kelolog/ethtool_log/0000:3b:00.0",
        "kelolog/common.log.2024-05-01",       "kelolog/udprelay.log.2024-05-02",
        "6003.zip"};
    EXPECT_EQ(entriesOf(packagePath()), expected);
    EXPECT_EQ(capture.count("'cli.log' is a softlink, ignore."), 1u);
    EXPECT_EQ(capture.count("'sub' is a directory, ignore."), 1u);
    // Nothing but the package may remain in the work directory, so the steps have to remove what
    // they put there on the way.
    EXPECT_EQ(test::namesIn(collector.collectPath), std::set<std::string>{STEM + ".zip"});
}

// Having no logs is not treated as an error: the code is 200, and just the message and the absent
// file tell the caller that there is no package.
TEST_F(LogCollectSteps, EmptyLogDirectoryGivesNoPackage) {
    EXPECT_EQ(collector.redfishCollectLog(), ResultPair(200, "Files in Kelo Log Path are empty."));
    EXPECT_FALSE(std::filesystem::exists(packagePath()));
}

// In the first case the files of 05-02 come before the one of 05-01, and the archives follow,
// newest first. Within 05-02 the common logs precede the cli log although that one carries the
// later time 235959, and the relay log comes last of that day. Eight names go in and seven come
// out: common.log.1.2024-01-01 is left out.
TEST(LogCollectHistory, SortedNewestDayFirstAgentLogsBeforeRelays) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> sorted;
    };
    const std::vector<Case> cases{
        {{"udprelay.log.2024-05-02", "common.log.2024-05-01", "Arc-2024-04-01.zip", "common.log.1.120000.2024-05-02",
          "common.log.2024-05-02", "common.log.1.2024-01-01", "cli.log.1.235959.2024-05-02", "Arc-2024-04-30.zip"},
         {"common.log.2024-05-02", "common.log.1.120000.2024-05-02", "cli.log.1.235959.2024-05-02",
          "udprelay.log.2024-05-02", "common.log.2024-05-01", "Arc-2024-04-30.zip", "Arc-2024-04-01.zip"}},
        // A type without a priority leaves the list as it came.
        {{"common.log_x.2024-01-01", "common.log.2024-01-02"}, {"common.log_x.2024-01-01", "common.log.2024-01-02"}},
    };
    for (const Case& c : cases) EXPECT_EQ(LogCollect::sortLogList(c.names), c.sorted);
}

// Shows the two ways the list is built from the same five files. zil.log carries no date and
// appears in neither.
TEST_F(LogCollectSteps, HistoryListWithAndWithoutCap) {
    for (const char* name : {"common.log.1.2024-01-01", "service.log.2024-05-01", "common.log.2024-05-02", "zil.log",
                             "Arc-2024-05-01.zip"})
        root.write(std::string("log/") + name, "x");
    // Without a cap the list is not ordered by day: the file of January comes first, and the
    // archive still goes last.
    EXPECT_EQ(collector.getHistoryLog({}),
              (std::vector<std::string>{"common.log.1.2024-01-01", "common.log.2024-05-02", "service.log.2024-05-01",
                                        "Arc-2024-05-01.zip"}));
    // The done list holds package names, so "kelolog/common.log.2024-05-02" has to be matched with
    // the plain file name to drop it from the result.
    EXPECT_EQ(collector.getHistoryLog({"kelolog/common.log.2024-05-02"}),
              (std::vector<std::string>{"common.log.1.2024-01-01", "service.log.2024-05-01", "Arc-2024-05-01.zip"}));
    // A cap brings in the sorted order: the file of 05-02 now leads, the two of 05-01 follow with
    // the archive last, and common.log.1.2024-01-01 drops out as it does in the sort test.
    collector.MaxLogSizeMib = 2;
    EXPECT_EQ(collector.getHistoryLog({}),
              (std::vector<std::string>{"common.log.2024-05-02", "service.log.2024-05-01", "Arc-2024-05-01.zip"}));
}

// Removes a listed history file as the step lists it, the way rotation does
// beside a collection.
class RemoveWhenListed : public log::Handler {
public:
    explicit RemoveWhenListed(std::string path) : path_(std::move(path)) {}
    void handle(const log::Record& record) override {
        // rfind with position 0 tests for a prefix. The handler runs inside the logging call, so
        // the file vanishes after it was listed and before it is packed. done_ limits this to the
        // first listing, since a rescan may log the line again.
        if (record.message.rfind("Get history list:", 0) == 0 && !done_) {
            done_ = true;
            ::unlink(path_.c_str());
        }
    }

private:
    std::string path_;
    bool done_ = false;
};

// Reproduces a rotation in the middle of the step. The vanished file forces one rescan, and the
// files packed before it was missed must not be packed a second time.
TEST_F(LogCollectSteps, VanishedHistoryFileRescansWithoutDuplicates) {
    for (const char* name : {"common.log.2024-05-01", "common.log.2024-05-02", "service.log.2024-05-01"})
        root.write(std::string("log/") + name, name);
    auto remover = std::make_shared<RemoveWhenListed>(root.file("log/common.log.2024-05-02"));
    log::commonLogger().addHandler(remover);
    test::LogCapture capture;
    const ResultPair result = collector.collHistoryLog(doneList, zipPath());
    // The common logger outlives the test, so the remover is taken off again before the checks,
    // while the other handlers keep their order.
    auto handlers = log::commonLogger().handlers();
    log::commonLogger().clearHandlers();
    for (auto& h : handlers)
        if (h != remover) log::commonLogger().addHandler(h);

    EXPECT_EQ(result, ResultPair(200, "Collect history log successfully."));
    // The archive and the done list must agree, and each remaining file appears once in both,
    // which shows that the rescan respected the done list.
    const std::vector<std::string> expected{"kelolog/common.log.2024-05-01", "kelolog/service.log.2024-05-01"};
    EXPECT_EQ(entriesOf(packagePath()), expected);
    EXPECT_EQ(doneList, expected);
    EXPECT_EQ(capture.count(root.file("log/common.log.2024-05-02") + " not exist, need to rescan log directory."), 1u);
}

TEST_F(LogCollectSteps, CommandTablesWithStandInTools) {
    test::FakeTools tools;
    tools.addPrinting("iptables", "Chain INPUT (policy ACCEPT)\n");
    tools.addPrinting("ip6tables", "", 1);  // fails: leaves no file
    tools.addPrinting("firewall-cmd", "8090/tcp\n");
    tools.addPrinting("ifconfig", "veth: flags=4163<UP>\n");
    tools.add("cat", "echo \"cat:$*\"");
    tools.add("ping", "echo \"$*\" > '" + tools.dir() + "/ping.args'\necho '5 packets transmitted'");
    // One line of three names an lnk_ module; the header and ext4 must be filtered out, which the
    // check of drv_load_info below confirms.
    tools.addPrinting("lsmod", "Module Size Used\nlnk_veth 16384 0\next4 100 1\n");
    // grep is the host's own, reading lsmod's output.

    EXPECT_EQ(collector.collOSConfig(doneList, zipPath()), ResultPair(200, "Collect osconf files successfully."));
    const std::set<std::string> outputs{"iptables_info",       "firewall_trusted_zone_info",
                                        "veth_info",           "etc_hosts_info",
                                        "unsupported_modules_conf_info", "ping_bmc_veth_ip_info",
                                        "lnk_edma_statistics", "lnk_veth_statistics",
                                        "lnk_cdev_statistics", "drv_load_info"};
    EXPECT_EQ(test::namesIn(collector.collectPath + "/osconf"), outputs);
    std::set<std::string> packed;
    // Cuts off the leading directory, so "osconf/veth_info" becomes "veth_info" and can be
    // compared with the names on disk.
    for (const std::string& entry : entriesOf(packagePath())) packed.insert(entry.substr(entry.find('/') + 1));
    EXPECT_EQ(packed, outputs);
    // The part after the percent sign names the interface; a link-local IPv6 address such as this
    // one cannot be reached without it.
    EXPECT_EQ(test::readText(tools.dir() + "/ping.args"), "-c 5 fe80::9e7d:a3ff:fe28:6ff9%veth\n");
    const std::string osconf = collector.collectPath + "/osconf/";
    EXPECT_EQ(test::readText(osconf + "drv_load_info"), "lnk_veth 16384 0");
    EXPECT_EQ(test::readText(osconf + "etc_hosts_info"), "cat:/etc/hosts");
    // Octal 0600 lets just the owner read and write the collected output.
    EXPECT_EQ(modeOf(osconf + "iptables_info"), 0600u);
}

// Runs with a private /var, so the fixed system paths can be filled without touching the host's
// logs.
TEST_F(LogCollectSteps, SystemLogsNewestRotatedFirst) {
    test::TestNamespaceOptions options;
    options.tmpfs = {{"/var", "size=4m"}};
    test::expectPassed(test::TestNamespace(options).run([&] {
        std::filesystem::create_directories("/var/log");
        for (const char* name : {"messages", "dmesg", "messages-20261201", "messages-20261202", "dmesg.0"})
            writeFile(std::string("/var/log/") + name, name);
        // Sets the modification time explicitly. Files written one after another could share
        // nearly the same time and would give no dependable order.
        const auto age = [](const char* name, time_t seconds) {
            const timespec times[2] = {{seconds, 0}, {seconds, 0}};
            ::utimensat(AT_FDCWD, (std::string("/var/log/") + name).c_str(), times, 0);
        };
        // The times 1000, 2000 and 3000 put dmesg.0 between the two messages files, an order no
        // sorting by name would give. The newest, messages-20261202, has to be packed first.
        age("messages-20261201", 1000);
        age("dmesg.0", 2000);
        age("messages-20261202", 3000);
        // Asked before the crash file exists: a missing file still gives 200, with a message that
        // says so.
        EXPECT_EQ(collector.collVmcoreDmesgLog(doneList, zipPath()),
                  ResultPair(200, "vmcore-dmesg.txt log does not exist"));
        std::filesystem::create_directories("/var/crash");
        writeFile("/var/crash/vmcore-dmesg.txt", "crash");
        EXPECT_TRUE(collector.collCurMessagesLog(doneList, zipPath()).ok());
        EXPECT_EQ(collector.collHistoryMessagesLog(doneList, zipPath()),
                  ResultPair(200, "Collect history log successfully."));
        EXPECT_EQ(collector.collVmcoreDmesgLog(doneList, zipPath()),
                  ResultPair(200, "Collect vmcore-dmesg.txt log successfully."));
        // The three steps add to the same archive, so the entries follow the order of the calls:
        // current logs, rotated ones, then the crash log.
        EXPECT_EQ(entriesOf(packagePath()),
                  (std::vector<std::string>{"systemlog/messages", "systemlog/dmesg", "systemlog/messages-20261202",
                                            "systemlog/dmesg.0", "systemlog/messages-20261201",
                                            "systemlog/vmcore-dmesg.txt"}));
    }));
}

// A missing setting has to act like an explicit false. In both cases the step answers 200 and
// creates no package.
TEST_F(LogCollectSteps, BlackBoxOnlyWhenEnabled) {
    for (const std::string& setting : {std::string(), std::string("Kelo_oblo=false\n")}) {
        writeKeloIni(setting);
        EXPECT_EQ(collector.collObloLog(doneList, zipPath()),
                  ResultPair(200, "oblo function is disable, dont need to collect log."));
    }
    EXPECT_FALSE(std::filesystem::exists(packagePath()));
}

TEST_F(LogCollectSteps, BlackBoxReportThroughTheRealTool) {
    writeKeloIni("Kelo_oblo=TRUE\n");
    root.installProgram("oblotool");
    test::ObloImageBuilder image;
    image.totalPanics = 1;
    image.slots[0] = {1, 951753600, "panic record\n"};
    image.printk[0].text = "current kernel messages\n";
    sim::ObloRegions regions;
    regions.image = image.build();
    test::TestNamespaceOptions options;
    options.privateDev = true;
    test::expectPassed(test::TestNamespace(options).run([&] {
        sim::ObloStandIn device("/dev/oblo", regions);
        device.start();
        EXPECT_EQ(collector.collObloLog(doneList, zipPath()), ResultPair(200, "Collect oblo file successfully"));
        EXPECT_EQ(entriesOf(packagePath()), std::vector<std::string>{"oblolog/Result.txt"});
        // Unpacks the report to standard output and looks for the text placed in the image, which
        // proves that the tool read the device instead of writing an empty report.
        EXPECT_NE(test::runToolOutput({"/usr/bin/unzip", "-p", packagePath(), "oblolog/Result.txt"})
                      .second.find("current kernel messages"),
                  std::string::npos);
        // The step leaves its image file and the report in bin after packing them.
        EXPECT_TRUE(root.exists("bin/LogCollect_img"));
        EXPECT_TRUE(root.exists("bin/Result.txt"));
    }));
}

// The bin directory becomes a file system of 9 MiB, just short of the ten the step asks for. The
// space check must come first: the tool is not called and no image file is left.
TEST_F(LogCollectSteps, BlackBoxRefusedWithoutTenMebibytesInBin) {
    writeKeloIni("Kelo_oblo=TRUE\n");
    test::TestNamespaceOptions options;
    options.tmpfs = {{root.file("bin"), "size=9m"}};
    test::expectPassed(test::TestNamespace(options).run([&] {
        // Created inside the namespace, because the mount over bin would hide a tool placed there
        // earlier.
        test::RecordingTool tool(root.file("bin/oblotool"));
        EXPECT_EQ(collector.collObloLog(doneList, zipPath()),
                  ResultPair(507, "The remaining drive space is insufficient for log collection."));
        EXPECT_TRUE(tool.calls().empty());
        EXPECT_FALSE(root.exists("bin/LogCollect_img"));
    }));
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The command-line types over the same steps: which steps each runs, and
// that the full one only logs a failing step and goes on.
TEST_F(LogCollectSteps, CommandLineTypes) {
    test::FakeTools tools;
    for (const char* tool : {"iptables", "ip6tables", "firewall-cmd", "ifconfig", "cat", "ping", "lsmod"})
        tools.addPrinting(tool, std::string(tool) + " output\n");
    // No black box, and a channel the BMC step cannot start.
    writeKeloIni("Kelo_oblo=false\n");
    root.write("config/socket_crt/socket.crt", "not a certificate\n");
    struct Case {
        bool emptyLog;
        // A pointer to a member function, so one table can run the different types on the same
        // collector.
        ResultPair (LogCollect::*method)();
        ResultPair result;
        std::vector<std::string> folders;  // top folders of the package; none: no package
    };
    // With no logs, the full type stops before the OS step and gives no package, not even osconf,
    // while the OS type does not depend on the logs. The disabled black box answers 200 without a
    // package. The BMC step fails with 448 on its own, yet the full type still answers 200 when
    // there is a log to pack.
    const std::vector<Case> cases{
        {true, &LogCollect::kelocliCollectFullLog, {200, "Files in Kelo Log Path are empty."}, {}},
        {true, &LogCollect::kelocliCollectKeloLog, {200, "Files in Kelo Log Path are empty."}, {}},
        {true, &LogCollect::kelocliCollectOSLog, {200, "Collect OS log and config successfully"}, {"osconf"}},
        {false, &LogCollect::kelocliCollectFullLog, {200, "Collect log successfully."},
         {"keloconf", "kelolog", "osconf"}},
        {false, &LogCollect::kelocliCollectKeloLog, {200, "Collect log successfully."}, {"keloconf", "kelolog"}},
        {false, &LogCollect::kelocliCollectObloLog, {200, "Collect oblo log successfully"}, {}},
        {false, &LogCollect::kelocliCollectTarnLog, {448, "The Kelo fails to request the BMC."}, {}},
    };
    for (const Case& c : cases) {
        // Steps add to an existing archive, so the work directory is emptied for each case;
        // otherwise folders of an earlier type would be counted again.
        std::filesystem::remove_all(collector.collectPath);
        std::filesystem::create_directories(collector.collectPath);
        // An earlier case may have left the log behind, so it is removed first and written again
        // just where the case wants one.
        std::filesystem::remove(root.file("log/common.log"));
        if (!c.emptyLog) root.write("log/common.log", "a line\n");
        EXPECT_EQ((collector.*c.method)().toValue(), c.result.toValue());
        std::set<std::string> folders;
        if (std::filesystem::exists(packagePath()))
            for (const std::string& entry : entriesOf(packagePath())) folders.insert(entry.substr(0, entry.find('/')));
        // Without a package the set stays empty and is compared with the case's empty list, so an
        // unexpected package fails as well.
        EXPECT_EQ(folders, std::set<std::string>(c.folders.begin(), c.folders.end())) << c.result.message();
    }
}

}  // namespace
}  // namespace kelo
