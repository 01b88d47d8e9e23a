/*
 * Tests the rotating and suppressing log handlers against real files in a temporary install root.
 * The first tests write records directly and check sizes, modes, roll-overs and file types; the
 * later ones drive suppression with a fake clock, so that windows of minutes pass at once. Most
 * suppression tests use up a source file's allowance of fifteen records, let further ones be
 * counted, then move the clock and look at the last line. Suppression state is partly static, so
 * it is reset around these tests.
 */
#include "lib/common/foundation/logsetup/LogHandlers.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelo::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives no lines, so callers may ask for backups that do not exist.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// With the default sizes of 0 the handler does not roll over, which keeps the lines of a test in
// one file.
FileHandlerArgs fileArgs(const std::string& path, long long maxBytes = 0, int backupCount = 0) {
    FileHandlerArgs args;
    args.filename = path;
    args.maxBytes = maxBytes;
    args.backupCount = backupCount;
    return args;
}

// Answers 0 for a missing file, so a comparison with an expected mode fails instead of passing by
// accident. The mask drops the file type and keeps the permission and special bits.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// ---------------------------------------------------------------- rotation

TEST(SecurityRotatingFileHandler, RollsOverIntoReadOnlyBackupsAndDropsTheOldest) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("log/x.log");
    SecurityRotatingFileHandler handler(fileArgs(path, 1000, 3));
    Record record;
    record.file = "/src/a.cpp";
    // 99-byte lines: ten fit below the limit, so each generation fills one file.
    auto writeGeneration = [&](int generation) {
        for (int i = 0; i < 10; ++i) {
            record.message = "gen" + std::to_string(generation) + " " + std::string(93, 'x');
            handler.process(record);
        }
    };
    // Ten lines take 990 bytes; the first line of the next generation would pass 1000 and so
    // causes the roll-over. After two generations there is therefore exactly one backup.
    writeGeneration(0);
    writeGeneration(1);
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(modeOf(path + ".1"), 0400u);
    EXPECT_FALSE(fs::exists(path + ".2"));
    for (int g = 2; g < 6; ++g) writeGeneration(g);
    // Five roll-overs with three backups: generations 0 and 1 are gone.
    EXPECT_FALSE(fs::exists(path + ".4"));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(modeOf(path + "." + std::to_string(i)), 0400u) << i;
    for (const auto& name : {path, path + ".1", path + ".2", path + ".3"})
        EXPECT_EQ(readLines(name).size(), 10u) << name;
    // The live file holds the newest generation, and a higher backup number means an older one.
    const char* expected[] = {"gen5", "gen4", "gen3", "gen2"};
    const std::string names[] = {path, path + ".1", path + ".2", path + ".3"};
    for (int i = 0; i < 4; ++i)
        for (const auto& line : readLines(names[i])) EXPECT_EQ(line.substr(0, 4), expected[i]) << names[i];
}

TEST(SecurityRotatingFileHandler, WithoutBackupsTheFileGrowsAndALongLineNeverRollsAnEmptyFile) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("log/y.log");
    {
        // Each line takes 81 bytes, over the limit of 50, yet without backups there is nowhere to
        // roll to and both lines must stay.
        SecurityRotatingFileHandler handler(fileArgs(path, 50, 0));
        Record record;
        record.message = std::string(80, 'a');
        handler.process(record);
        handler.process(record);
    }
    EXPECT_EQ(readLines(path).size(), 2u);
    const std::string other = root.file("log/z.log");
    SecurityRotatingFileHandler handler(fileArgs(other, 50, 2));
    Record record;
    record.message = std::string(80, 'b');
    // The file is still empty, so rolling over would only make an empty backup. The second record
    // finds a line there and does roll.
    handler.process(record);
    EXPECT_FALSE(fs::exists(other + ".1"));
    handler.process(record);
    EXPECT_TRUE(fs::exists(other + ".1"));
    EXPECT_EQ(readLines(other).size(), 1u);
}

// The Redfish server's access log: never rotated by its writer, suppressing
// nothing during start-up, flooded with one line per refused request.
TEST(SecurityRotatingFileHandler, AnUnrotatedFileStopsAtItsCapUntilCutAndCountsWhatItDropped) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("log/http.log");
    FileHandlerArgs args = fileArgs(path, 0, 0);
    // Applies because size limit and backup count are both 0; the last part of this test shows
    // that a rotating file ignores it.
    args.unrotatedCap = 8192;
    LimitingRotatingFileHandler handler(args);
    Record record;
    record.file = "/src/RfHttpServer.cpp";
    record.message = "127.0.0.1 - - \"GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\" 401 -" + std::string(37, ' ');
    // About 50,000 bytes are offered, far more than the cap, so most of the records must be
    // dropped.
    for (int i = 0; i < 500; ++i) handler.process(record);
    EXPECT_LE(fs::file_size(path), 8192u);
    std::vector<std::string> lines = readLines(path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "This log file reached its cap of 8192 bytes: its lines are dropped until it is cut.");
    // The last line is the note about the cap and is not one of the records.
    const size_t written = lines.size() - 1;
    // 100-byte lines, the last kilobyte kept for the note.
    EXPECT_EQ(written, (8192u - SecurityRotatingFileHandler::CAP_NOTE_ROOM) / 100);

    // The hourly cut empties the file in place; the writer goes on in it.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    record.message = "after the cut";
    handler.process(record);
    lines = readLines(path);
    // The first write after the cut brings the number of dropped records before the record itself.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::to_string(500 - written) +
                            " log lines were dropped while this file was at its cap of 8192 bytes.");
    EXPECT_EQ(lines[1], "after the cut");
    // Rotating files keep their own bound, the size limit times the files.
    const std::string rotated = root.file("log/rotated.log");
    // Thirty lines of 100 bytes make 3000: above the cap of 2048 but below the limit of 4096, so
    // they all stay in the live file without a roll-over.
    FileHandlerArgs rotating = fileArgs(rotated, 4096, 1);
    rotating.unrotatedCap = 2048;
    SecurityRotatingFileHandler other(rotating);
    record.message = std::string(99, 'r');
    for (int i = 0; i < 30; ++i) other.process(record);
    EXPECT_EQ(readLines(rotated).size(), 30u);
}

TEST(SecurityRotatingFileHandler, RefusesWhatIsNotARegularFile) {
    test::TempInstallRoot root(false);
    const std::string target = root.file("log/target");
    {
        std::ofstream(target) << "keep\n";
    }
    const std::string link = root.file("log/link.log");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Opening through the link would append to whatever it points to; the final check shows that
    // the target kept its content.
    EXPECT_THROW(SecurityRotatingFileHandler(fileArgs(link, 0, 0)), std::system_error);
    const std::string fifo = root.file("log/fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Must not block waiting for a reader.
    EXPECT_THROW(SecurityRotatingFileHandler(fileArgs(fifo, 0, 0)), std::system_error);
    EXPECT_EQ(readLines(target), std::vector<std::string>{"keep"});
}

TEST(SecurityRotatingFileHandler, ExistingFileIsAppendedAndGetsTheLogMode) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("log/old.log");
    // The mode is wider than the log mode on purpose: opening an existing file must narrow it to
    // 0640 as well as append to it.
    root.write("log/old.log", "first\n", 0666);
    SecurityRotatingFileHandler handler(fileArgs(path, 0, 0));
    Record record;
    record.message = "second";
    handler.process(record);
    EXPECT_EQ(readLines(path), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(modeOf(path), 0640u);
}

TEST(SecurityRotatingFileHandler, FollowsAFileRotatedAwayByAnotherWriter) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("log/shared.log");
    SecurityRotatingFileHandler handler(fileArgs(path, 0, 0));
    Record record;
    record.message = "before";
    handler.process(record);
    // The static call stands for another writer: this handler is not told that its file moved, and
    // must notice at its next record that the path no longer names it.
    SecurityRotatingFileHandler::rotate(path, path + ".1");
    EXPECT_EQ(modeOf(path + ".1"), 0400u);
    record.message = "after";
    handler.process(record);
    EXPECT_EQ(readLines(path), std::vector<std::string>{"after"});
    EXPECT_EQ(readLines(path + ".1"), std::vector<std::string>{"before"});
}

TEST(FileHandlerArgs, ParsedFromTheConfigurationList) {
    // The order is file name, open mode, size limit, backup count. A relative name is resolved
    // against the install root, not the working directory.
    const auto args = fileHandlerArgs(Value::array({"./log/a.log", "a", 1024, 3}));
    EXPECT_EQ(args.filename, installPath("log/a.log"));
    EXPECT_EQ(args.maxBytes, 1024);
    EXPECT_EQ(args.backupCount, 3);
    // An empty list lacks the file name; the next two lists have a size that is no number and a
    // negative backup count.
    EXPECT_THROW(fileHandlerArgs(Value::array({})), std::invalid_argument);
    EXPECT_THROW(fileHandlerArgs(Value::array({"a", "a", "big"})), std::invalid_argument);
    EXPECT_THROW(fileHandlerArgs(Value::array({"a", "a", 1, -1})), std::invalid_argument);
    EXPECT_TRUE(handlerFactory("LimitingRotatingFileHandler"));
    EXPECT_TRUE(handlerFactory("SecurityRotatingFileHandler"));
    // The plain class name has no factory; only the two names above are accepted here.
    EXPECT_FALSE(handlerFactory("RotatingFileHandler"));
}

// ------------------------------------------------------------- suppression

class Suppression : public ::testing::Test {
protected:
    // The start-up, switch and white-list state is static and outlives a handler, so it is reset
    // before the handler is made and again afterwards; otherwise the result would depend on the
    // order of the tests.
    void SetUp() override {
        LimitingRotatingFileHandler::resetProcessStateForTest();
        handler = std::make_unique<LimitingRotatingFileHandler>(fileArgs(root.file("log/s.log")), clock);
        // These sequences flush by hand; the timer has its own test.
        handler->stopTimer();
    }
    void TearDown() override { LimitingRotatingFileHandler::resetProcessStateForTest(); }

    // One second past the start-up time in which nothing is suppressed. Tests that expect
    // suppression call this first.
    void endGrace() { clock.advance(301s); }
    // The source file chooses the slot whose allowance is used, the function is what the
    // white-list looks at, and the time comes from the fake clock so that windows follow
    // advance().
    void log(const std::string& message, const char* file = "/src/mod.cpp", Level level = Level::Info,
             const char* function = "void kelo::Mod::poll()") {
        Record record;
        record.loggerName = "commonLogger";
        record.level = level;
        record.message = message;
        record.file = file;
        record.function = function;
        record.time = clock.now();
        handler->process(record);
    }
    std::vector<std::string> lines() const { return readLines(root.file("log/s.log")); }
    // Compares whole lines, so a line with a repeat suffix does not count as its plain text.
    size_t countOf(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : lines())
            if (line == text) ++n;
        return n;
    }

    // Members are destroyed in reverse order: the handler goes first, while the clock it was given
    // and the directory it writes to still exist.
    test::TempInstallRoot root{false};
    FakeClock clock;
    std::unique_ptr<LimitingRotatingFileHandler> handler;
};

TEST_F(Suppression, NothingIsSuppressedDuringStartUp) {
    for (int i = 0; i < 1000; ++i) log("busy");
    EXPECT_EQ(countOf("busy"), 1000u);
    // Records of the start-up time do not even use up the allowance: no slot is made for them.
    EXPECT_TRUE(handler->getSlotDict().empty());
    EXPECT_FALSE(handler->getProcessInitStatus());
    LimitingRotatingFileHandler::processInitComplete();
    EXPECT_TRUE(handler->getProcessInitStatus());
}

TEST_F(Suppression, RepeatsAreCountedAfterTheFirstFifteenAndReportedAfterTheWindow) {
    endGrace();
    // Fifteen use up the allowance; the sixteenth is written too, but starts the counted item for
    // this text.
    for (int i = 0; i < 16; ++i) log("again");
    EXPECT_EQ(countOf("again"), 16u);
    for (int i = 0; i < 3; ++i) log("again");
    EXPECT_EQ(countOf("again"), 16u);
    clock.advance(300s);  // not more than 300 s yet
    log("again");
    EXPECT_EQ(lines().size(), 16u);
    clock.advance(2500ms);
    log("again");
    // The tracked record and the four suppressed ones.
    EXPECT_EQ(lines().back(), "again - [repeated 5 times in 302 seconds]");
    // The line with the suffix began a new window, so this repeat is only counted and the total
    // stays at 17.
    log("again");
    EXPECT_EQ(lines().size(), 17u);
}

TEST_F(Suppression, DistinctTextsHaveItemsUntilTheOverflowItemTakesTheRest) {
    endGrace();
    // These use up the file's allowance, so that each text after them needs an item of its own.
    for (int i = 0; i < 15; ++i) log("warm-up " + std::to_string(i));
    // Same format, different arguments: tracked apart.
    for (int i = 0; i < 15; ++i) log("disk " + std::to_string(i) + " failed");
    EXPECT_EQ(handler->getSlotItem("/src/mod.cpp")->getLogDict().size(), 15u);
    // The fifteen items are taken, so this text opens the shared overflow item and is written; the
    // next two only raise its count to 3.
    log("disk 15 failed");
    log("disk 16 failed");
    log("disk 17 failed");
    const auto& dict = handler->getSlotItem("/src/mod.cpp")->getLogDict();
    EXPECT_EQ(dict.size(), 16u);
    ASSERT_TRUE(dict.count(LimitingRotatingFileHandler::_SLOT_MAX_KEY));
    EXPECT_EQ(dict.at(LimitingRotatingFileHandler::_SLOT_MAX_KEY).getRecordCount(), 3);
    EXPECT_EQ(countOf("disk 15 failed"), 1u);
    EXPECT_EQ(countOf("disk 16 failed"), 0u);
    // Each of the first fifteen texts is written once; a repeat is counted.
    log("disk 3 failed");
    EXPECT_EQ(countOf("disk 3 failed"), 1u);
    // Another source file has its own allowance.
    log("disk 16 failed", "/src/other.cpp");
    EXPECT_EQ(countOf("disk 16 failed"), 1u);
    // The overflow item's count of 3 covers texts 15 to 17; the text that triggers the report is
    // not in it.
    clock.advance(301s);
    log("disk 99 failed");
    // The overflow item writes whichever of its texts comes after the window.
    EXPECT_EQ(lines().back(), "disk 99 failed - [repeated 3 times in 301 seconds]");
}

TEST_F(Suppression, FlushReportsCountsOnceThenForgetsTheMessage) {
    endGrace();
    for (int i = 0; i < 15; ++i) log("warm-up");
    log("timeout");  // tracked and written
    for (int i = 0; i < 4; ++i) log("timeout");
    handler->flushSlotItem();  // within the window: kept, nothing written
    EXPECT_EQ(countOf("timeout"), 1u);
    clock.advance(301s);
    handler->flushSlotItem();
    // The tracked record and four repeats make 5. The flush keeps the item for now; it takes a
    // further flush without new repeats to remove it.
    EXPECT_EQ(lines().back(), "timeout - [repeated 5 times] [FLUSH]");
    const auto before = lines().size();
    handler->flushSlotItem();  // nothing new: the item and then the slot go
    EXPECT_EQ(lines().size(), before);
    EXPECT_EQ(handler->getSlotItem("/src/mod.cpp"), nullptr);
    // The file's allowance starts again, so the next one is written plainly.
    log("timeout");
    EXPECT_EQ(lines().back(), "timeout");
}

TEST_F(Suppression, FlushReportsTheTotalAgainWhenMoreRepeatsCame) {
    endGrace();
    for (int i = 0; i < 15; ++i) log("warm-up");
    log("noisy");
    log("noisy");
    clock.advance(301s);
    handler->flushSlotItem();
    EXPECT_EQ(lines().back(), "noisy - [repeated 2 times] [FLUSH]");
    // The flush has reported the count but not cleared it, so the same 2 appears again here. The
    // renewed item then starts at one.
    log("noisy");  // window long over: written with the suffix, renewed
    EXPECT_EQ(lines().back(), "noisy - [repeated 2 times in 301 seconds]");
    // Seen once in its new window: dropped without a line.
    clock.advance(301s);
    const auto before = lines().size();
    handler->flushSlotItem();
    EXPECT_EQ(lines().size(), before);
    EXPECT_EQ(handler->getSlotItem("/src/mod.cpp"), nullptr);
}

TEST_F(Suppression, ExemptRecordsAreWrittenAndNeverCounted) {
    endGrace();
    for (int i = 0; i < 15; ++i) log("warm-up");
    // The path is reduced to its module name, and the bare function name must match inside the
    // full signature used below.
    LimitingRotatingFileHandler::registerUnsuppressFunc("/src/ConfigFile.cpp", {"patchRequest"});
    struct Case {
        const char* file;
        Level level;
        const char* function;
        bool unlimited;
    };
    // One case for each ground of exemption: the debug level, a record marked as unlimited, and a
    // white-listed function.
    const Case cases[] = {
        {"/src/mod.cpp", Level::Debug, "void f()", false},
        {"/src/mod.cpp", Level::Info, "void f()", true},
        {"/src/ConfigFile.cpp", Level::Info, "kelo::ResultPair kelo::ConfigFile::patchRequest(const Value&)", false},
    };
    for (int i = 0; i < 30; ++i) {
        for (const auto& c : cases) {
            Record record;
            record.level = c.level;
            record.message = "exempt";
            record.file = c.file;
            record.function = c.function;
            record.limited = !c.unlimited;
            record.time = clock.now();
            handler->process(record);
        }
    }
    // Thirty rounds of three cases. The slot's count of 15 comes from the warm-up alone, so exempt
    // records leave the allowance untouched.
    EXPECT_EQ(countOf("exempt"), 90u);
    EXPECT_EQ(handler->getSlotItem("/src/mod.cpp")->getLogCount(), 15);
    EXPECT_EQ(handler->getSlotItem("/src/ConfigFile.cpp"), nullptr);
    // Another function of the white-listed module is suppressed as usual.
    for (int i = 0; i < 20; ++i) log("other", "/src/ConfigFile.cpp", Level::Info, "void kelo::ConfigFile::read()");
    // Fifteen from the allowance and the tracked one; the remaining four are suppressed.
    EXPECT_EQ(countOf("other"), 16u);
}

TEST_F(Suppression, SwitchOffNestsAndPairs) {
    endGrace();
    for (int i = 0; i < 16; ++i) log("x");
    LimitingRotatingFileHandler::enableLogSuppress(false);
    LimitingRotatingFileHandler::enableLogSuppress(false);
    // Two switch-offs need two switch-ons, so suppression is still off and the next record is
    // written.
    LimitingRotatingFileHandler::enableLogSuppress(true);
    log("x");
    EXPECT_EQ(countOf("x"), 17u);
    LimitingRotatingFileHandler::enableLogSuppress(true);
    log("x");
    EXPECT_EQ(countOf("x"), 17u);
    // An unpaired switch-on changes nothing, and later pairs still work.
    LimitingRotatingFileHandler::enableLogSuppress(true);
    // Had the unpaired switch-on been counted, this would merely cancel it and the next record
    // would be suppressed instead of written.
    LimitingRotatingFileHandler::enableLogSuppress(false);
    log("x");
    EXPECT_EQ(countOf("x"), 18u);
    LimitingRotatingFileHandler::enableLogSuppress(true);
    log("x");
    EXPECT_EQ(countOf("x"), 18u);
}

TEST_F(Suppression, TheRepeatSuffixStaysOnTheRecordForLaterHandlers) {
    struct Capture : Handler {
        // Keeps the message as it stands when this handler's turn comes, after the suppressing
        // handler has seen the record.
        void handle(const Record& record) override { messages.push_back(record.message); }
        std::vector<std::string> messages;
    };
    endGrace();
    Logger logger("suppressionTest");
    logger.setPropagate(false);
    // The fixture's unique_ptr owns the handler, so this pointer gets an empty deleter; a normal
    // one would delete it twice.
    auto shared = std::shared_ptr<LimitingRotatingFileHandler>(handler.get(), [](auto*) {});
    // Must be added before the capture, which can only see a suffix that an earlier handler has
    // put on the record.
    logger.addHandler(shared);
    auto capture = std::make_shared<Capture>();
    logger.addHandler(capture);
    auto send = [&](const std::string& text) {
        Record record;
        record.loggerName = logger.name();
        record.message = text;
        record.file = "/src/mod.cpp";
        record.time = clock.now();
        logger.callHandlers(record);
    };
    for (int i = 0; i < 18; ++i) send("same");
    clock.advance(301s);
    send("same");
    // Eighteen and one: records suppressed in the file still reach the other handler. The count of
    // 3 is the sixteenth record, which was tracked, and the two after it.
    EXPECT_EQ(capture->messages.size(), 19u);
    EXPECT_EQ(capture->messages.back(), "same - [repeated 3 times in 301 seconds]");
    EXPECT_EQ(lines().back(), "same - [repeated 3 times in 301 seconds]");
}

TEST(SuppressionThreads, RecordsFromManyThreadsStayWholeThroughRotationAndFlushes) {
    LimitingRotatingFileHandler::resetProcessStateForTest();
    test::TempInstallRoot root(false);
    FakeClock clock;
    const std::string path = root.file("log/m.log");
    // 2400 lines of at most 61 bytes make under 150,000 bytes, about eight files of 20,000; fifty
    // backups are ample, so no line is lost by dropping the oldest file.
    LimitingRotatingFileHandler handler(fileArgs(path, 20000, 50), clock);
    handler.stopTimer();
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Record record;
                record.message = "thread " + std::to_string(t) + " record " + std::to_string(i) + " " + std::string(40, 'z');
                record.file = "/src/m.cpp";
                record.time = clock.now();
                handler.process(record);
                // Flushes run against the writers of the other threads, to bring locking errors to
                // light.
                if (i % 50 == 0) handler.flushSlotItem();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    size_t lines = 0;
    for (int i = 0; i <= 50; ++i) {
        const std::string name = i == 0 ? path : path + "." + std::to_string(i);
        for (const auto& line : readLines(name)) {
            ++lines;
            // A line torn or mixed with another thread's text would not match the whole pattern.
            EXPECT_TRUE(std::regex_match(line, std::regex("thread \\d record \\d+ z{40}"))) << line;
        }
    }
    // Start-up grace: nothing suppressed, nothing lost.
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

TEST(SuppressionTimer, FlushesFirstAfterTenMinutesThenEveryFive) {
    LimitingRotatingFileHandler::resetProcessStateForTest();
    test::TempInstallRoot root(false);
    FakeClock clock;
    const std::string path = root.file("log/t.log");
    LimitingRotatingFileHandler handler(fileArgs(path), clock);
    // Ends the start-up time without moving the clock, so the records below are subject to
    // suppression at once.
    LimitingRotatingFileHandler::processInitComplete();
    auto send = [&](const std::string& text) {
        Record record;
        record.message = text;
        record.file = "/src/t.cpp";
        record.time = clock.now();
        handler.process(record);
    };
    // Bounded by real time, not by a count of polls: under a thread
    // sanitizer on a busy machine a few thousand polls can pass before the
    // timer thread gets its turn.
    auto waitForLine = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : readLines(path))
                if (line == text) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    // Fifteen pass, the sixteenth is tracked and two are suppressed, hence the 3 in the flushed
    // line.
    for (int i = 0; i < 18; ++i) send("tick");
    // The timer thread must already be waiting on the fake clock; if the clock moved first, its
    // wait would start from the later time and the flush would not come due.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(600s);
    EXPECT_TRUE(waitForLine("tick - [repeated 3 times] [FLUSH]"));
    // 300 s later the window of the renewed item is over.
    send("tick");  // written with its suffix and renewed
    // Suppressed in the renewed window, which brings the item to the 2 that the next flush
    // reports.
    send("tick");
    // More than 300 seconds, because a window is over only once its length has been exceeded.
    clock.advance(301s);
    EXPECT_TRUE(waitForLine("tick - [repeated 2 times] [FLUSH]"));
    LimitingRotatingFileHandler::resetProcessStateForTest();
}

}  // namespace
}  // namespace kelo::log
