/*
 * Drives LogLevelControl with a fake clock, a fake debug entry and a sysfs tree in a temporary
 * root. An entry is text such as "time:<end>|commonLogger:10|lnk_veth:1"; the tests check that it
 * changes logger levels and driver switches, and that its end, its replacement or its removal
 * undoes this. Tests steer through shared fixture state: they set entry.text, move the clock, then
 * call updateLogLevel, which is what makes the control look at either. The last tests cover
 * CacheCLib when its library is absent and the cleaning of raw entry bytes.
 */
#include "lib/common/foundation/logsetup/LogLevels.h"

#include "lib/common/foundation/files/CacheCLib.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace kelo::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Noop : Handler {
    void handle(const Record&) override {}
};

// A debug entry the test sets, with counts of what the levels did to it.
struct FakeEntry {
    std::optional<std::string> text;
    int reads = 0;
    int deletes = 0;
    std::vector<std::string> reports;
};

// The controls made here hold a pointer to clock and lambdas that capture the fixture, so they
// must not outlive it. The member control is declared last and is therefore destroyed before the
// clock and entry it refers to.
class LogLevels : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed whole second: now() converts to time_t without losing a fraction, so end times
        // can be compared exactly.
        clock.setNow(std::chrono::system_clock::from_time_t(1'800'000'000));
        fs::create_directories(root.file("sys/lnk_veth/parameters"));
        root.write("sys/lnk_veth/parameters/debug", "0");
        // The handlers start at the levels that configure() gets as numbers, Info for 20 and
        // Warning for 30, so a test can tell a restored level from a changed one.
        common->setLevel(Level::Info);
        service->setLevel(Level::Warning);
        control = make(true);
    }

    std::shared_ptr<LogLevelControl> make(bool runsAsRoot) {
        LogLevelSources sources;
        sources.clock = &clock;
        sources.runsAsRoot = runsAsRoot;
        sources.sysfsModuleRoot = root.file("sys");
        sources.readEntry = [this] {
            ++entry.reads;
            return entry.text;
        };
        // Clearing the text makes a later read find no entry, as after a real deletion.
        sources.deleteEntry = [this] {
            ++entry.deletes;
            entry.text.reset();
        };
        sources.report = [this](const std::string& line) { entry.reports.push_back(line); };
        auto c = std::make_shared<LogLevelControl>(std::move(sources));
        // The first table gives each logger its configured level, the second the handlers that
        // follow it. zilLogger is in neither, which is why asking for it answers nullopt.
        c->configure({{"commonLogger", 20}, {"serviceLogger", 30}},
                     {{"commonLogger", {common}}, {"serviceLogger", {service}}});
        return c;
    }

    long long now() const { return std::chrono::system_clock::to_time_t(clock.now()); }
    // Builds the end-time field. At the starting time ahead(600) gives "time:1800000600".
    std::string ahead(long long seconds) const { return "time:" + std::to_string(now() + seconds); }
    std::string driverSwitch() const { return root.read("sys/lnk_veth/parameters/debug"); }

    test::TempInstallRoot root{false};
    FakeClock clock;
    FakeEntry entry;
    std::shared_ptr<Handler> common = std::make_shared<Noop>();
    std::shared_ptr<Handler> service = std::make_shared<Noop>();
    std::shared_ptr<LogLevelControl> control;
};

TEST_F(LogLevels, WithoutAnEntryTheConfiguredLevelsHold) {
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 20);
    EXPECT_EQ(control->updateLogLevel("serviceLogger"), 30);
    EXPECT_EQ(control->updateLogLevel("zilLogger"), std::nullopt);
    // The three checks happen at the same clock time and share one read, the unknown logger
    // included.
    EXPECT_EQ(entry.reads, 1);  // then at most once per 10 s
    EXPECT_EQ(driverSwitch(), "0");
    EXPECT_EQ(entry.deletes, 0);
}

TEST_F(LogLevels, AnEntryAppliesUntilItsEndTimeThenARootProcessDeletesIt) {
    entry.text = ahead(600) + "|commonLogger:10|lnk_veth:1";
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 10);
    EXPECT_EQ(common->level(), Level::Debug);
    EXPECT_EQ(service->level(), Level::Warning);
    EXPECT_EQ(driverSwitch(), "1");
    EXPECT_EQ(control->cacheRecordTime(), now() + 600);
    // One second before the end the entry still holds; the next advance lands exactly on the end
    // time, which already counts as over.
    clock.advance(599s);
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 10);
    clock.advance(1s);
    // End time reached: undone on this record, before the 10 s throttle.
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 20);
    EXPECT_EQ(common->level(), Level::Info);
    EXPECT_EQ(driverSwitch(), "0");
    EXPECT_EQ(entry.deletes, 1);
    EXPECT_FALSE(control->needInit());
    EXPECT_EQ(control->preCacheStr(), "");
}

TEST_F(LogLevels, ReadAtMostEveryTenSecondsAndAnUnchangedEntryIsNotAnalysedAgain) {
    entry.text = ahead(600) + "|commonLogger:10";
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 10);
    common->setLevel(Level::Error);  // would be put back by a new analysis
    // 9 s is one short of the interval, so the first text is still in use; the further second
    // below makes the next read due.
    clock.advance(9s);
    control->updateLogLevel("commonLogger");
    EXPECT_EQ(entry.reads, 1);
    clock.advance(1s);
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 10);
    EXPECT_EQ(entry.reads, 2);
    EXPECT_EQ(common->level(), Level::Error);
    // A clock set back by 10 s or more also reads.
    clock.setNow(clock.now() - 30s);
    // Elapsed time is -20 s minus 10 s here, that is -30 s. A plain test for 10 s elapsed would
    // hold off reads until the clock had regained 40 s.
    control->updateLogLevel("commonLogger");
    EXPECT_EQ(entry.reads, 3);
}

TEST_F(LogLevels, AnEntryInThePastStillAppliesUntilItLeavesTheCache) {
    entry.text = "time:" + std::to_string(now() - 5) + "|serviceLogger:10";
    EXPECT_EQ(control->updateLogLevel("serviceLogger"), 10);
    // An end time already past is not kept, so 0 stands for no end. Even 3600 s later nothing
    // expires; the levels come back when a read finds the entry gone.
    EXPECT_EQ(control->cacheRecordTime(), 0);
    clock.advance(3600s);
    EXPECT_EQ(control->updateLogLevel("serviceLogger"), 10);
    entry.text.reset();
    clock.advance(10s);
    EXPECT_EQ(control->updateLogLevel("serviceLogger"), 30);
    EXPECT_EQ(service->level(), Level::Warning);
}

TEST_F(LogLevels, MalformedItemsAreSkippedOneByOne) {
    // The rejected items are a number that is no accepted level, an empty item, one without a
    // colon, one with trailing text and one without a number. serviceLogger:40 comes after them
    // and must still apply.
    entry.text = ahead(600) + "|commonLogger:15||nocolon|commonLogger:1x|commonLogger:|serviceLogger:40|kmsgLogger:20|";
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 20);
    EXPECT_EQ(common->level(), Level::Info);
    EXPECT_EQ(control->updateLogLevel("serviceLogger"), 40);
    EXPECT_EQ(service->level(), Level::Error);
    // A name this process has no logger of only gets a table entry.
    EXPECT_EQ(control->logFilterLevel().at("kmsgLogger"), 20);
    EXPECT_TRUE(entry.reports.empty());
}

TEST_F(LogLevels, ADifferentEntryIsUndoneWithoutDeletingThenApplied) {
    entry.text = ahead(600) + "|commonLogger:10|lnk_veth:1";
    control->updateLogLevel("commonLogger");
    entry.text = ahead(600) + "|serviceLogger:10";
    clock.advance(10s);
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 20);
    EXPECT_EQ(common->level(), Level::Info);
    EXPECT_EQ(service->level(), Level::Debug);
    EXPECT_EQ(driverSwitch(), "0");
    // The cache already holds the new text at this point, so a deletion while undoing the old one
    // would lose it.
    EXPECT_EQ(entry.deletes, 0);
    EXPECT_TRUE(control->needInit());
}

TEST_F(LogLevels, AProcessNotRunningAsRootNeitherDeletesNorSwitchesDriversOff) {
    // A second control on the same handlers and entry. The fixture's own control is not called
    // here, so the counts belong to this one.
    auto user = make(false);
    entry.text = ahead(60) + "|commonLogger:10|lnk_veth:1";
    EXPECT_EQ(user->updateLogLevel("commonLogger"), 10);
    clock.advance(60s);
    EXPECT_EQ(user->updateLogLevel("commonLogger"), 20);
    EXPECT_EQ(entry.deletes, 0);
    EXPECT_EQ(driverSwitch(), "1");
}

TEST_F(LogLevels, DriverSwitchesOnlyWhenTheDriverIsLoadedAndFailuresAreReported) {
    // lnk_edma is not loaded: nothing is written, nothing reported.
    entry.text = ahead(60) + "|lnk_edma:1|lnk_cdev:1";
    fs::create_directories(root.file("sys/lnk_cdev/parameters/debug"));  // a directory: cannot be written
    control->updateLogLevel("commonLogger");
    EXPECT_FALSE(fs::exists(root.file("sys/lnk_edma")));
    // Comparing the whole list also shows that lnk_edma, whose folder is absent, added no line.
    EXPECT_EQ(entry.reports, std::vector<std::string>{"Failed to open drvier debug log"});
    clock.advance(60s);
    control->updateLogLevel("commonLogger");
    EXPECT_EQ(entry.reports.back(), "Failed to close drvier debug log");
    EXPECT_EQ(common->level(), Level::Info);
}

TEST_F(LogLevels, OnlyWholeDriverNamesSwitch) {
    // lnk_cdevnetx is longer than a driver name and lnk_vet shorter, so matching by prefix or
    // substring would fail here.
    EXPECT_FALSE(DrvLogControl::namesDriver("time:1|lnk_cdevnetx:1|lnk_vet:1"));
    EXPECT_TRUE(DrvLogControl::namesDriver("lnk_cdevnet:1"));
    DrvLogControl::openDriverDebug("lnk_veth_old:1", root.file("sys"));
    EXPECT_EQ(driverSwitch(), "0");
}

TEST_F(LogLevels, TheFilterPassesByTheLevelInForceAndDropsUnknownLoggers) {
    CustomizeLogFilter filter(control);
    // With 20 in force, Debug (10) is below it and Info is equal, which passes. zilLogger has no
    // level, so even Error is dropped.
    EXPECT_FALSE(filter.allows("commonLogger", Level::Debug));
    EXPECT_TRUE(filter.allows("commonLogger", Level::Info));
    EXPECT_TRUE(filter.allows("commonLogger", Level::Critical));
    EXPECT_FALSE(filter.allows("zilLogger", Level::Error));
}

// The levels in force are answered without the lock between reads of the
// entry; an end time inside that span still ends the entry on time.
TEST_F(LogLevels, AnEndTimeInsideTheReadIntervalEndsTheEntryOnTime) {
    entry.text = ahead(5) + "|commonLogger:10";
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 10);
    clock.advance(4s);
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 10);
    clock.advance(1s);
    EXPECT_EQ(control->updateLogLevel("commonLogger"), 20);
    // Still one read: the end at 5 s was noticed from the stored time, not from a new look at the
    // entry.
    EXPECT_EQ(entry.reads, 1);
}

class LogLevelsThreads : public LogLevels {};

// Records are checked on many threads while an entry comes and goes.
TEST_F(LogLevelsThreads, ChecksOnOtherThreadsSeeEachChange) {
    // Read once, by the first check; the clock stands, so never again.
    entry.text = ahead(600) + "|commonLogger:10";
    CustomizeLogFilter filter(control);
    std::atomic<bool> stop{false};
    std::atomic<int> debugSeen{0};
    std::vector<std::thread> checkers;
    for (int i = 0; i < 4; ++i) {
        // The threads use the filter and both atomics by reference, so they must be joined before
        // this scope ends. An ASSERT that returns before the join would destroy joinable threads
        // and terminate the program.
        checkers.emplace_back([&] {
            while (!stop.load()) {
                if (filter.allows("commonLogger", Level::Debug)) debugSeen.fetch_add(1);
            }
        });
    }
    // Applies and undoes the entry directly, without the read interval, so that the changes race
    // with the four checking threads.
    for (int round = 0; round < 50; ++round) {
        control->analyseCacheStr(ahead(600) + "|commonLogger:10", "commonLogger");
        control->initLoggerLevel();
    }
    control->analyseCacheStr(ahead(600) + "|commonLogger:10", "commonLogger");
    // Taken after the last analysis; the loop below then waits until the checkers count further
    // Debug passes.
    const int before = debugSeen.load();
    while (debugSeen.load() == before) std::this_thread::yield();
    stop = true;
    for (auto& checker : checkers) checker.join();
    EXPECT_TRUE(filter.allows("commonLogger", Level::Debug));
    control->initLoggerLevel();
    EXPECT_FALSE(filter.allows("commonLogger", Level::Debug));
}

TEST(CacheCLib, WithoutTheLibraryEveryCallAnswersSoNotExist) {
    test::TempInstallRoot root(false);
    EXPECT_EQ(CacheCLib::getCacheSo(), nullptr);
    const auto [code, record] = CacheCLib::libReadCacheData(CacheCLib::CACHE_DEBUG_KEY);
    EXPECT_EQ(code, CacheCLib::SO_NOT_EXIST);
    EXPECT_EQ(record.data_size, 0);
    EXPECT_EQ(CacheCLib::libWriteCacheData("k", "v", 10), CacheCLib::SO_NOT_EXIST);
    EXPECT_EQ(CacheCLib::libDeleteCacheData("k"), CacheCLib::SO_NOT_EXIST);
    EXPECT_TRUE(CacheCLib::rfRPCObtainCache(CacheCLib::CACHE_DEBUG_KEY).is_null());
}

TEST(CacheCLib, EntryTextDropsWhatFollowsTheFirstZeroAndNonAsciiBytes) {
    CacheCLib::CacheContentSt record{};
    // The literal is split because the hex escape would otherwise swallow the "c" of commonLogger.
    // sizeof also copies the bytes after the inner zero, so "garbage" really reaches the record.
    // The outer blanks and tab go, as do the two bytes of the accented letter.
    const char raw[] = "  time:1|\xc3\xa9" "commonLogger:10 \t\0garbage";
    std::memcpy(record.data, raw, sizeof raw);
    EXPECT_EQ(CacheCLib::cacheDataText(record), "time:1|commonLogger:10");
}

}  // namespace
}  // namespace kelo::log
