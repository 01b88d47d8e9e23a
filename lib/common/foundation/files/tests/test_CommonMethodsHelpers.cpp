/*
 * Checks the shared helpers for request data, entity tags, named locks, random strings, log
 * suppression and division by what a caller gets back. Some report bad input as a code with a
 * message or as an empty or zero result, others throw, and the tests pin which does which. The
 * entity tag is worked out a second time in a forked process fed through pipes, and log
 * suppression runs on a fake clock, so hours pass without waiting.
 */
#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/Exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

TEST(RequestData, ParamsAndFilling) {
    EXPECT_THROW(CommonMethods::checkParams(Value::parse(R"({"a": 1})"), {"a", "b"}), KeloException);
    // The data has a and a stray c but lacks b, so the message must name b. ADD_FAILURE catches a
    // call that returns normally.
    try {
        CommonMethods::checkParams(Value::parse(R"({"a": 1, "c": 2})"), {"a", "b"});
        ADD_FAILURE();
    } catch (const KeloException& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter, b is needed.");
    }

    Value target = Value::parse(R"({"Name": "", "Port": 0})");
    // The target's own keys decide what a request may carry. Name and Port are both filled
    // although the list holds just Name, while Other in the next call is refused because the
    // target has no such key.
    EXPECT_EQ(CommonMethods::getDictFromRequestData(R"({"Name": "x", "Port": 5})", &target, std::vector<std::string>{"Name"}),
              ResultPair(0, "Get dict from requestData successfully."));
    EXPECT_EQ(toJsonText(target), R"({"Name": "x", "Port": 5})");
    EXPECT_EQ(CommonMethods::getDictFromRequestData(R"({"Other": 1})", &target),
              ResultPair(1, "Invalid parameter: Other."));
    EXPECT_EQ(CommonMethods::getDictFromRequestData(Value(), &target),
              ResultPair(1, "The request data cannot be empty."));
    EXPECT_EQ(CommonMethods::getDictFromRequestData(R"({"a": 1})", nullptr), ResultPair(1, "Request data is invalid."));
    EXPECT_EQ(CommonMethods::getDictFromRequestData("[1]", &target), ResultPair(1, "Invalid parameter."));

    Value attributes = Value::parse(R"({"Name": null, "_message": "keep"})");
    // Name is filled, _message keeps its old value although the text brings one, and Extra is
    // dropped because the target lacks it. With true as the third argument an unknown key throws
    // instead.
    CommonMethods::fullJsonToObject(attributes, R"({"Name": "n", "_message": "no", "Extra": 1})");
    EXPECT_EQ(toJsonText(attributes), R"({"Name": "n", "_message": "keep"})");
    EXPECT_THROW(CommonMethods::fullJsonToObject(attributes, R"({"Extra": 1})", true), KeloException);
    EXPECT_THROW(CommonMethods::fullJsonToObject(attributes, "[1]"), InvalidTypeError);
    CommonMethods::fullJsonToObject(attributes, "not json");  // logged, nothing changes
    EXPECT_EQ(attributes["Name"], "n");

    const std::vector<CommonMethods::ParaCheck> checks{
        {"Name", "x", CommonMethods::ParaType::String, "str"},
        {"Port", "80", CommonMethods::ParaType::Integer, "int"},
    };
    // Port is given as the text 80, and a string of digits does not pass as an int. One bad entry
    // fails the whole list.
    EXPECT_EQ(CommonMethods::checkParaType(checks), ResultPair(400, "Port is invalid because its type is not int."));
    EXPECT_EQ(CommonMethods::checkParaType({checks[0]}), ResultPair(200, "Check type of parameters successfully."));
}

TEST(Other, ETagAgreesAcrossProcesses) {
    // The accented letter, fraction, boolean and null must survive the trip through JSON text
    // unchanged, or the two processes would compute different tags.
    const Value content = Value::parse(R"({"Kelo_System": {"Kelo_user": "kelo", "port": 8091, "ratio": 0.5,
                                           "list": ["\u00e9", true, null]}})");
    const std::string etag = CommonMethods::generateETag(content);
    ASSERT_EQ(etag.size(), 16u);
    EXPECT_EQ(etag.find_first_not_of("0123456789abcdef"), std::string::npos);
    Value changed = content;
    changed["Kelo_System"]["port"] = 8092;
    EXPECT_NE(CommonMethods::generateETag(changed), etag);

    // The other process receives the content as JSON text, as over the channel.
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each side closes the pipe ends it does not use. If the child kept toChild[1] open, its read
    // loop would never see the end of the input.
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(toChild[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        const auto parsed = parseJsonText(text);
        const std::string theirs = parsed ? CommonMethods::generateETag(*parsed) : "unparsed";
        (void)!::write(fromChild[1], theirs.data(), theirs.size());
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    const std::string text = toJsonText(content);
    ASSERT_EQ(::write(toChild[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(toChild[1]);
    std::string theirs;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fromChild[0], buffer, sizeof buffer)) > 0) theirs.append(buffer, static_cast<size_t>(n));
    ::close(fromChild[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(theirs, etag);
}

TEST(Other, LocksRandomAndLogSuppression) {
    auto& lock = CommonMethods::getSharedLock("upgrade_or_reset");
    EXPECT_EQ(&lock, &CommonMethods::getSharedLock("upgrade_or_reset"));
    EXPECT_NE(&lock, &CommonMethods::getSharedLock("other"));
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    std::thread([&] { lock.unlock(); }).join();  // another thread may release it
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();

    // A size of 16 gives 32 characters, two per unit asked for. The text "16" is not converted and
    // gives nullopt.
    const auto random = CommonMethods::getRandomForLinux(16);
    ASSERT_TRUE(random);
    EXPECT_EQ(random->size(), 32u);
    EXPECT_NE(random, CommonMethods::getRandomForLinux(16));
    EXPECT_EQ(CommonMethods::getRandomForLinux("16"), std::nullopt);

    FakeClock clock;
    Value store = Value::object();
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("disk failed", store, 3600, clock));
    // 59 minutes are 3540 seconds, still within the 3600 allowed for this message. The interval
    // belongs to one text, so "other" may be written at once.
    clock.advance(std::chrono::minutes(59));
    EXPECT_FALSE(CommonMethods::isNeedWriteLog("disk failed", store, 3600, clock));
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("other", store, 3600, clock));
    clock.advance(std::chrono::hours(25));
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("disk failed", store, 3600, clock));
    Value notStore = Value::array();
    EXPECT_FALSE(CommonMethods::isNeedWriteLog("x", notStore, 3600, clock));
}

TEST(Numbers, CheckedDivision) {
    EXPECT_DOUBLE_EQ(CommonMethods::checkDivision(1, 4), 0.25);
    EXPECT_EQ(CommonMethods::checkDivision(1, 0), 0);
    EXPECT_EQ(CommonMethods::checkDivision("a", 1), 0);
}

}  // namespace
}  // namespace kelo
