/*
 * Checks the logging path with real loggers: a capturing handler stands at the end, and the tests
 * read back what reached it. The loggers are built locally, outside the registry, so no test
 * leaves handlers behind for another. Name shortening, line formatting and level names are tested
 * without a logger.
 */
#include "lib/common/foundation/log/Log.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelo::log {
namespace {

// Keeps copies, as the record that emit() builds is gone when the call returns. Only handle() is
// overridden, so level and filters still act through Handler::process.
struct Capture : Handler {
    void handle(const Record& record) override { records.push_back(record); }
    std::vector<Record> records;
};

TEST(ShortFunctionName, TakesTheBareNameOfTheCaller) {
    const std::pair<const char*, const char*> cases[] = {
        {"void kelo::Foo::bar(int)", "bar"},
        {"int main()", "main"},
        {"kelo::Foo::bar()::<lambda()>", "bar"},
        {"std::vector<std::pair<int, int> > kelo::f(std::map<int, int>)", "f"},
        {"void kelo::{anonymous}::helper()", "helper"},
        {"kelo::Foo::Foo()", "Foo"},
        {"void kelo::g(T) [with T = int]", "g"},
        {"", ""},
    };
    for (const auto& [signature, expected] : cases) EXPECT_EQ(shortFunctionName(signature), expected) << signature;
}

TEST(Logger, RecordsCarryTheCallerAndTheMarks) {
    Logger logger("marksTest");
    auto capture = std::make_shared<Capture>();
    logger.addHandler(capture);
    logger.info("plain %s", 1);
    logger.info(unSyslog, "quiet %s", 2);
    logger.warning(unLimitedLog | unSyslog, "both");
    logger.local(Level::Error, "local");
    // The signature names TestBody before the lambda, so the fifth record must report the test's
    // own method.
    [&] { logger.error("from a lambda"); }();
    ASSERT_EQ(capture->records.size(), 5u);
    const auto& r = capture->records;
    EXPECT_EQ(r[0].message, "plain 1");
    EXPECT_TRUE(r[0].forSyslog && r[0].limited);
    EXPECT_TRUE(!r[1].forSyslog && r[1].limited);
    EXPECT_TRUE(!r[2].forSyslog && !r[2].limited);
    EXPECT_FALSE(r[3].forSyslog);
    EXPECT_EQ(r[0].moduleName(), "test_Log");
    EXPECT_EQ(r[0].fileName(), "test_Log.cpp");
    EXPECT_EQ(r[0].functionName(), "TestBody");
    EXPECT_EQ(r[4].functionName(), "TestBody");
}

TEST(Logger, LevelFilterDropsBeforeFormattingAndHandlersFilterByLevel) {
    struct OnlyErrors : LevelFilter {
        bool allows(std::string_view, Level level) override { return level >= Level::Error; }
    };
    Logger logger("filterTest");
    auto capture = std::make_shared<Capture>();
    auto picky = std::make_shared<Capture>();
    picky->setLevel(Level::Critical);
    logger.addHandler(capture);
    logger.addHandler(picky);
    logger.setLevelFilter(std::make_shared<OnlyErrors>());
    // A new Logger lets Debug and up pass, so only the filter can stop this one.
    logger.info("dropped");
    logger.error("kept");
    logger.critical("kept too");
    ASSERT_EQ(capture->records.size(), 2u);
    ASSERT_EQ(picky->records.size(), 1u);
    EXPECT_EQ(picky->records[0].message, "kept too");
}

TEST(Logger, PropagatesToTheParentUnlessTold) {
    Logger parent("parentTest");
    // The child holds a bare pointer to its parent, so the parent is declared first and destroyed
    // last.
    Logger child("childTest", &parent);
    auto up = std::make_shared<Capture>();
    parent.addHandler(up);
    child.info("one");
    child.setPropagate(false);
    child.info("two");
    ASSERT_EQ(up->records.size(), 1u);
    EXPECT_EQ(up->records[0].loggerName, "childTest");
}

TEST(Formatter, FillsTheRecordFields) {
    Record record;
    record.loggerName = "commonLogger";
    record.level = Level::Warning;
    record.message = "disk 3 is 50% full";
    record.file = "/src/lib/Linux/storage/Drives.cpp";
    record.line = 42;
    record.function = "void kelo::Drives::refresh()";
    record.time = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
    // The seven letters of WARNING get one blank from "-8", and "%%%(message)s" is a literal "%"
    // followed by the field.
    const Formatter f("%(asctime)s %(levelname)-8s|%(name)s %(module)s %(filename)s[%(funcName)s %(lineno)d] "
                      "%(levelno)s %(msecs)03d %%%(message)s");
    const std::string line = f.format(record);
    // Date and time are matched by shape, because local time depends on the machine's zone. The
    // "50%" in the message must survive, as it is data and not part of the format.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,007 WARNING \|commonLogger Drives )"
                                                  R"(Drives\.cpp\[refresh 42\] 30 007 %disk 3 is 50% full)")))
        << line;
    EXPECT_EQ(Formatter("%(asctime)s", "%Y").format(record).size(), 4u);
    EXPECT_EQ(Formatter().format(record), record.message);
    // In order: an unknown field, no conversion letter, no closing parenthesis, no field name, and
    // a letter that is no conversion.
    for (const char* bad : {"%(nope)s", "%(message)", "%(message", "%s", "%(message)q"})
        EXPECT_THROW(Formatter{bad}, std::invalid_argument) << bad;
}

TEST(LevelName, RoundTrips) {
    for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical})
        EXPECT_EQ(levelFromName(levelName(level)), level);
    // Names match by exact case, and a number isn't a name.
    EXPECT_FALSE(levelFromName("debug"));
    EXPECT_FALSE(levelFromName("15"));
}

}  // namespace
}  // namespace kelo::log
