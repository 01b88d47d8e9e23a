/*
 * Checks LogZip on a temporary install root, where the names, sizes and times of files in the log
 * folder decide what happens to them. The tests cover its three kinds of work: zipping dated logs
 * per module and day, packing dated logs and day zips into Arc packages, and deleting such
 * packages when the total passes a cap. Results are read back from folder listings, zip entries,
 * file modes and log messages. Scheduling runs on a fake clock but on real threads, so those tests
 * first wait for the threads to sleep and then poll for the outcome.
 */
#include "lib/common/logarchive/LogZip.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "testsupport/ClockSteps.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <zip.h>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

using test::localTime;

// Keeps the order of the entries in the archive, so comparing with a vector also checks the order
// in which files were added.
std::vector<std::string> zipNames(const std::string& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr) << path;
    std::vector<std::string> names;
    if (!za) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    // Closes the archive without writing anything back, which is enough for a reader.
    zip_discard(za);
    return names;
}

// A set makes the comparison independent of directory order, and comparing the whole folder also
// catches files left over or removed by mistake.
std::set<std::string> logFolder(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and leaves the permissions, so a regular file with mode
    // 0100400 gives 0400.
    return st.st_mode & 07777;
}

// Polls in real time, because advancing the fake clock wakes LogZip's threads but doesn't tell
// when they have finished. The limit only matters when a test fails.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The small limits, 2 MiB for zipping and 1 MiB for the total, let the tests cross them with files
// of a few MiB at most.
constexpr const char* kArchiveCfg = R"([LogFileName]
logname = common,service
sizezipMB = 2

[OtherOptions]
arclog = common,service
sizetotalMB = 1
clearIntervalTime = 600
)";

class LogZipTest : public ::testing::Test {
protected:
    LogZipTest() : capture(log::commonLogger()) { root.write("config/archive.cfg", kArchiveCfg); }
    // The default mode is the read-only 0400 that LoggerWatch gives its dated files. The content
    // is plain filler even for names ending in .zip, so only names, sizes and times can matter.
    void put(const std::string& name, size_t size = 10, mode_t mode = 0400) {
        root.write("log/" + name, std::string(size, 'l'), mode);
    }
    std::string log(const std::string& name) const { return root.file("log/" + name); }

    test::TempInstallRoot root;
    test::LogCapture capture;
    FakeClock clock;
};

TEST_F(LogZipTest, ReadsItsSettingsAndStopsAtTheFirstBrokenKey) {
    {
        LogZip zip(clock);
        EXPECT_EQ(zip.logname(), (std::vector<std::string>{"common", "service"}));
        EXPECT_EQ(zip.sizezipBytes(), 2 * LogZip::MIB);
        EXPECT_EQ(zip.sizetotalBytes(), LogZip::MIB);
        EXPECT_EQ(zip.clearIntervalTime(), 600);
    }
    // "two" isn't a number, so reading ends at sizezipMB. logname, read before it, keeps its
    // value, while arclog stays unset although its own entry is valid.
    root.write("config/archive.cfg", "[LogFileName]\nlogname = common\nsizezipMB = two\n[OtherOptions]\narclog = common\n");
    LogZip broken(clock);
    EXPECT_TRUE(capture.contains("Init config failed", log::Level::Error));
    EXPECT_TRUE(broken.logname().has_value());
    EXPECT_FALSE(broken.sizezipBytes().has_value());
    EXPECT_FALSE(broken.arclog().has_value());
    EXPECT_FALSE(broken.clearIntervalTime().has_value());

    fs::remove(root.file("config/archive.cfg"));
    LogZip missing(clock);
    EXPECT_TRUE(capture.contains("read config failed.", log::Level::Error));
    // The runs report the failure, the cleanup waits instead of spinning.
    missing.startRequest(Value::object());
    missing.archive();
    EXPECT_TRUE(capture.contains("Release log space failed", log::Level::Error));
    // Both the cleanup and the timer must be asleep on the fake clock, which shows that neither
    // gave up nor loops without a pause.
    ASSERT_TRUE(clock.awaitSleepers(2));
    missing.stopRequest(Value::object());
}

TEST_F(LogZipTest, DatedLogsAreZippedByModuleAndDateOrRenamedWhenSmall) {
    // Three files of one module and day go into a zip although they have only 30 bytes together.
    // The size limit of 2 MiB decides only for a day with a single file, as in the lines below.
    put("common.log.2024-03-01");
    put("common.log.1.2024-03-01");
    put("common.log.2.123456.2024-03-01");
    put("common.log.3.2024-03-02", 1048576);       // small: renamed
    put("service.log.2024-03-03", 1048576);        // small, named already
    put("service.log.1.2024-03-04", 3 * 1048576);  // large: zipped
    put("common.log.2024-02-30");                   // no calendar date: skipped
    put("other.log.2024-03-01");                    // not a module
    put("common.log.1234.2024-03-01");              // not a numbered backup
    LogZip zip(clock);
    zip.compressLogFilesByModuleAndDate();

    EXPECT_EQ(logFolder(root.file("log")),
              (std::set<std::string>{"common.log.2024-03-01.zip", "common.log.2024-03-02", "service.log.2024-03-03",
                                     "service.log.2024-03-04.zip", "common.log.2024-02-30", "other.log.2024-03-01",
                                     "common.log.1234.2024-03-01"}));
    // The entries are in byte order of their names: "2.123456" sorts before "2024" because a dot
    // comes before a digit.
    EXPECT_EQ(zipNames(log("common.log.2024-03-01.zip")),
              (std::vector<std::string>{"common.log.1.2024-03-01", "common.log.2.123456.2024-03-01",
                                        "common.log.2024-03-01"}));
    EXPECT_EQ(modeOf(log("common.log.2024-03-01.zip")), 0400u);
    EXPECT_EQ(fs::file_size(log("common.log.2024-03-02")), 1048576u);
    EXPECT_EQ(zipNames(log("service.log.2024-03-04.zip")), (std::vector<std::string>{"service.log.1.2024-03-04"}));
    EXPECT_TRUE(capture.contains("Rename common.log.3.2024-03-02 to common.log.2024-03-02 successfully.", log::Level::Info));
    EXPECT_TRUE(capture.contains("Compress log files to common.log.2024-03-01.zip successfully.", log::Level::Info));
    EXPECT_TRUE(capture.containsAny("common.log.2024-02-30"));

    // A later day's file of a zipped day joins that day's zip.
    put("common.log.4.2024-03-01");
    put("common.log.5.2024-03-01");
    zip.compressLogFilesByModuleAndDate();
    // The three entries of the first run and the two new files make five, so the existing zip was
    // extended and not replaced.
    EXPECT_EQ(zipNames(log("common.log.2024-03-01.zip")).size(), 5u);
}

TEST_F(LogZipTest, ArcPackageFormsAtThirtyFilesWithTheNextId) {
    put("Arc-2023-01-01to2023-01-31-4.zip");
    put("Arc-2023-02-01to2023-02-28.zip");
    for (int day = 1; day <= 29; ++day) {
        const std::string date = "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
        // Odd days give a plain common log, even days a numbered service log, and every third day
        // is a day zip. All of these forms count towards a package.
        put((day % 2 ? "common.log." : "service.log.1.") + date + (day % 3 ? "" : ".zip"));
    }
    put("common.log.123456.2024-02-01");  // dated, but not archivable
    LogZip zip(clock);
    zip.compressArcPackage();
    // Two old packages, 29 candidates and the file that can't be archived make 32. Nothing was
    // packed, since 29 is one short of thirty.
    EXPECT_EQ(logFolder(root.file("log")).size(), 32u);
    // The highest id in the folder is 4, so the next is 5. The package without an id doesn't raise
    // it.
    EXPECT_EQ(zip.getArcId(), 5);

    put("service.log.2024-02-15");
    zip.compressArcPackage();
    // The thirtieth file triggers the packing. The name spans the earliest and the latest date
    // among the packed files, 2024-01-01 and 2024-02-15, followed by the id.
    const std::string arc = "Arc-2024-01-01to2024-02-15-5.zip";
    ASSERT_TRUE(fs::exists(log(arc))) << ::testing::PrintToString(logFolder(root.file("log")));
    EXPECT_EQ(zipNames(log(arc)).size(), 30u);
    EXPECT_EQ(logFolder(root.file("log")),
              (std::set<std::string>{"Arc-2023-01-01to2023-01-31-4.zip", "Arc-2023-02-01to2023-02-28.zip", arc,
                                     "common.log.123456.2024-02-01"}));
    EXPECT_EQ(CommandManage::execCommand({"stat", "-c", "%a", log(arc)}).message(), "400");
    // An outside tool has to be able to read the package too, not just the library that wrote it.
    EXPECT_EQ(CommandManage::execCommand({"unzip", "-l", log(arc)}).code, 0);
    EXPECT_TRUE(capture.contains(arc + " is archived successfully.", log::Level::Info));
    EXPECT_EQ(zip.getArcId(), 6);
}

TEST_F(LogZipTest, CleanupDeletesArcPackagesInOrderDownToTheCap) {
    // Cap 1 MiB. Packages without id go first, oldest first, then by id.
    const size_t quarter = 262144;
    put("Arc-2024-01-01to2024-01-02-2.zip", quarter);
    put("Arc-2024-01-01to2024-01-02-10.zip", quarter);
    put("Arc-2024-02-01to2024-02-02.zip", quarter);
    put("Arc-2023-01-01to2023-01-02.zip", quarter);
    put("Arc-2024-03-01to2024-03-02-1.zip", quarter);
    const time_t base = 1700000000;
    // The modification times run against the dates in the names: the February 2024 package is made
    // older than the January 2023 one. Its being removed first shows that age is taken from the
    // file time.
    struct utimbuf older {base, base};
    struct utimbuf newer {base + 100, base + 100};
    ::utime(log("Arc-2024-02-01to2024-02-02.zip").c_str(), &older);
    ::utime(log("Arc-2023-01-01to2023-01-02.zip").c_str(), &newer);
    put("common.log", quarter);
    put("unlisted.bin", 10 * quarter);  // not the agent's: not counted
    LogZip zip(clock);
    // Five packages and common.log make six quarters; unlisted.bin isn't counted. Two deletions
    // bring that to four quarters, exactly the cap, and a total equal to the cap is accepted.
    EXPECT_EQ(zip.getLogTotalSize(), static_cast<int64_t>(6 * quarter));
    zip._clearArc();
    // 6 quarters → within 4 after two deletions.
    EXPECT_EQ(logFolder(root.file("log")),
              (std::set<std::string>{"Arc-2024-01-01to2024-01-02-2.zip", "Arc-2024-01-01to2024-01-02-10.zip",
                                     "Arc-2024-03-01to2024-03-02-1.zip", "common.log", "unlisted.bin"}));
    // Taken before the next cleanup, whose "Remove all Arc packages." would match the same prefix.
    const auto records = capture.records();
    std::vector<std::string> removed;
    for (const auto& r : records)
        if (r.message.rfind("Remove ", 0) == 0) removed.push_back(r.message);
    EXPECT_EQ(removed, (std::vector<std::string>{"Remove Arc-2024-02-01to2024-02-02.zip successfully.",
                                                 "Remove Arc-2023-01-01to2023-01-02.zip successfully."}));

    // The total is now 14 quarters. Removing the last three packages leaves 11, still over the
    // cap, but the cleanup deletes only Arc packages, so the logs stay.
    put("common.log.2024-01-01", 10 * quarter);
    zip._clearArc();
    EXPECT_EQ(logFolder(root.file("log")),
              (std::set<std::string>{"common.log", "common.log.2024-01-01", "unlisted.bin"}));
    EXPECT_TRUE(capture.contains("Remove Arc-2024-03-01to2024-03-02-1.zip successfully.", log::Level::Info));
    EXPECT_TRUE(capture.contains("Remove all Arc packages.", log::Level::Info));
    zip._clearArc();
    EXPECT_TRUE(capture.contains("No Arc packages, current log total size:" + std::to_string(11 * quarter),
                                 log::Level::Info));
}

TEST_F(LogZipTest, WhiteListCoversTheAgentsLogsOnly) {
    {
        // The shipped logging configurations name the handler files.
        LogZip shipped(clock);
        for (const auto* name : {"kmsg.log", "Tarn_event.log.3", "nicErrorStatistics.log", "zil.log.1"})
            EXPECT_TRUE(shipped.isInLogWhiteList(name)) << name;
        EXPECT_FALSE(shipped.isInLogWhiteList("kmsg.log.x"));
    }
    // Replaces the configuration so that the cases below rest on known handler files. The second
    // handler writes to /dev/log, which isn't in the log folder, so the name "log" must not be
    // accepted.
    root.write("config/logging.cfg",
               "[handler_a]\nclass=x\nargs=('./log/nicErrorStatistics.log', 'a', 5242880, 3)\n"
               "[handler_b]\nargs=('/dev/log', 'user')\n");
    root.write("tools/zil/logging.cfg", "[handler_zil]\nargs=('./log/zil.log', 'a', 10485760, 5)\n");
    LogZip zip(clock);
    // The pairs mark the edges of each pattern: a backup number has at most three digits, runlog
    // and Kelo_start.log allow only backup 1, and a six-digit part is accepted after a backup
    // number but not directly after the log name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"common.log", true},
        {"common.log.3", true},
        {"common.log.1234", false},
        {"nicErrorStatistics.log", true},
        {"nicErrorStatistics.log.2", true},
        {"zil.log.5", true},
        {"log", false},
        {"runlog", true},
        {"runlog.1", true},
        {"runlog.2", false},
        {"Kelo_start.log", true},
        {"Kelo_start.log.1", true},
        {"Kelo_start.log.2", false},
        {"service.log.1.123456.2024-01-01", true},
        {"common.log.2024-01-01.zip", true},
        {"common.log.123456.2024-01-01.zip", false},
        {"Arc-2024-01-01to2024-01-31-3.zip", true},
        {"Arc-2024-01-01to2024-01-31.zip", true},
        {"Arc-2024-01-01to2024-01-31-x.zip", false},
        {"random.txt", false},
        {"xcommon.log", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(zip.isInLogWhiteList(name), expected) << name;
}

TEST_F(LogZipTest, FirstArchiveIsScheduledAfterTimeStartAndStopCancelsIt) {
    clock.setNow(localTime(2024, 3, 10, 0, 10, 30));
    {
        LogZip zip(clock);
        zip.startRequest(Value::object());
        ASSERT_TRUE(zip.pendingArchiveSeconds());
        // 00:10:30 is already past 00:10, so the run moves to the next day: 86400 - 30 seconds to
        // 00:10, plus 60, gives 00:11.
        EXPECT_NEAR(*zip.pendingArchiveSeconds(), 86400 - 30 + 60, 0.01);
        zip.stopRequest(Value::object());
        EXPECT_TRUE(capture.contains("LogZip stopped successfully.", log::Level::Info));
        // A second stop is harmless and only reports that there is nothing left to stop.
        zip.stopRequest(Value::object());
        EXPECT_TRUE(capture.contains("LogZip already stopped.", log::Level::Info));
        EXPECT_FALSE(zip.pendingArchiveSeconds());
    }
    clock.setNow(localTime(2024, 3, 10, 23, 0, 0));
    LogZip late(clock);
    late.startRequest(Value::object());
    // From 23:00 it takes 3600 seconds to midnight and 660 more to 00:11.
    EXPECT_NEAR(*late.pendingArchiveSeconds(), 3600 + 660, 0.01);
    // A run schedules the next one at archiveStartTime.
    late.archive();
    // The clock hasn't moved during the direct run, so the newly scheduled delay is again 4260
    // seconds.
    EXPECT_NEAR(*late.pendingArchiveSeconds(), 3600 + 660, 0.01);
    EXPECT_TRUE(capture.containsAny("Space release run successfully(after 4260"));
    late.stopRequest(Value("{\"why\": \"test\"}"));
    EXPECT_TRUE(capture.containsAny("LogZip stopped successfully, request data:"));
}

TEST_F(LogZipTest, TimerChainRunsTheArchiveOnTheClock) {
    clock.setNow(localTime(2024, 3, 10, 0, 9, 0));
    // Two files of the same day are needed, since a single small one would be renamed and no zip
    // would appear.
    put("common.log.2024-03-09");
    put("common.log.1.2024-03-09");
    LogZip zip(clock);
    zip.startRequest(Value::object());
    EXPECT_NEAR(*zip.pendingArchiveSeconds(), 120, 0.01);
    // Advancing too early could move the time before the timer has worked out its deadline, and
    // the run would then not be due.
    ASSERT_TRUE(clock.awaitSleepers(2));  // the cleanup and the timer
    clock.advance(std::chrono::seconds(121));
    ASSERT_TRUE(eventually([&] { return fs::exists(log("common.log.2024-03-09.zip")); }));
    // The zip appears before the run has scheduled its successor, so the new delay has to be
    // awaited separately.
    ASSERT_TRUE(eventually([&] {
        const auto pending = zip.pendingArchiveSeconds();
        return pending && *pending > 86000;
    }));
    // The clock stands at 00:11:01, one second past the run's time, which leaves 86399 seconds to
    // the next.
    EXPECT_NEAR(*zip.pendingArchiveSeconds(), 86400 - 1, 0.01);
    // Two runs later the chain still goes on.
    put("common.log.2024-03-10");
    put("common.log.1.2024-03-10");
    ASSERT_TRUE(clock.awaitSleepers(2));
    // A full day leads to 00:11:01 again, one second after the second run is due.
    clock.advance(std::chrono::seconds(86400));
    ASSERT_TRUE(eventually([&] { return fs::exists(log("common.log.2024-03-10.zip")); }));
    zip.stopRequest(Value::object());
}

}  // namespace
