/*
 * Feeds request data and single inputs to the static checks of CommonRequestChecks and pins down
 * their codes, messages and verdicts. The first test walks a table through checkJsonData and
 * compares the returned data as JSON text, so member order counts too. The second calls the path,
 * pattern, port, user, number, list and address checks directly, often with values at and just
 * past a limit.
 */
#include "lib/common/foundation/values/CommonRequestChecks.h"

#include "lib/common/foundation/values/Exceptions.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(RequestData, CheckJsonData) {
    struct Case {
        Value data;
        int64_t code;
        // The expected data as toJsonText writes it, so an error message carries its JSON quotes.
        const char* payload;
    };
    // A bare literal becomes a text Value that still has to be parsed, while Value() and
    // Value::parse rows arrive as built data. The text [1, 2] is valid JSON and is refused all the
    // same. A name counts as repeated only within one object, so b under both a and c passes.
    const Case cases[] = {
        {Value(), 0, "null"},
        {Value::parse(R"({"a": 1})"), 0, R"({"a": 1})"},
        {R"({"a": {"b": 1}})", 0, R"({"a": {"b": 1}})"},
        {"[1, 2]", 1, R"("Request data is not json.")"},
        {"{nope", 1, R"("Request data is not json.")"},
        {R"({"a": 1, "b": {"c": 1, "c": 2}})", 1, R"("Duplicate attributes: c.")"},
        {R"({"a": [{"x": 1, "x": 2}]})", 1, R"("Duplicate attributes: x.")"},
        // Inner objects are judged first, as they are finished first.
        {R"({"a": 1, "a": 2, "b": {"c": 1, "c": 2}})", 1, R"("Duplicate attributes: c.")"},
        {R"({"a": 1, "a": 2})", 1, R"("Duplicate attributes: a.")"},
        // A repeat inside text that does not parse is still not JSON.
        {R"({"a": {"b": 1, "b": 2}, nope)", 1, R"("Request data is not json.")"},
        {R"({"a": 1} {"b": 2})", 1, R"("Request data is not json.")"},
        {R"({"a": {"b": 1}, "c": {"b": 2}})", 0, R"({"a": {"b": 1}, "c": {"b": 2}})"},
    };
    for (const auto& c : cases) {
        const auto r = CommonRequestChecks::checkJsonData(c.data);
        EXPECT_EQ(r.code, c.code) << toJsonText(c.data);
        EXPECT_EQ(toJsonText(r.data), c.payload) << toJsonText(c.data);
    }
}

TEST(Checks, PathsPortsAndInputs) {
    const std::string pattern = R"(^/[A-Za-z0-9_/]+$)";
    EXPECT_EQ(CommonRequestChecks::checkPath(5), ResultPair(400, "LogPath is invalid because its type is not string."));
    EXPECT_EQ(CommonRequestChecks::checkPath(""), ResultPair(400, "LogPath can not be empty."));
    EXPECT_EQ(CommonRequestChecks::checkPath("/abcdef", 4), ResultPair(400, "LogPath can not be longer than 4."));
    EXPECT_EQ(CommonRequestChecks::checkPath("/var/log", 64, pattern), ResultPair(200, "Path is valid."));
    // Whole input only: no prefix, no line of several, no final line break.
    for (const char* bad : {"/var/log;rm -rf /", "/var/log\n", "/var/log\n/x;y", "x/var/log"})
        EXPECT_EQ(CommonRequestChecks::checkPath(bad, 64, pattern).code, 400) << bad;
    EXPECT_EQ(CommonRequestChecks::checkPath("/var/log;x", 64, pattern).message(), "LogPath:/var/log;x is invalid.");

    EXPECT_TRUE(CommonRequestChecks::isLegalOfInputParam("[a-z]+", "abc"));
    EXPECT_FALSE(CommonRequestChecks::isLegalOfInputParam("[a-z]+", "abc\n"));
    EXPECT_FALSE(CommonRequestChecks::isLegalOfInputParam("^[a-z]+$", "abc\ndef"));
    EXPECT_FALSE(CommonRequestChecks::isLegalOfInputParam("[a-z]+", "abc1"));
    // A malformed pattern gives false; an exception would fail the test.
    EXPECT_FALSE(CommonRequestChecks::isLegalOfInputParam("([", "abc"));

    for (const Value& port : {Value("8090"), Value(1), Value(65535)}) EXPECT_TRUE(CommonRequestChecks::checkServerPort(port));
    // The range is 1 to 65535, as integer or as digits in a text. 80.0 and true are refused for
    // their type.
    for (const Value& port : {Value("0"), Value(65536), Value("-1"), Value("80a"), Value(80.0), Value(true), Value()})
        EXPECT_FALSE(CommonRequestChecks::checkServerPort(port)) << toJsonText(port);

    EXPECT_TRUE(CommonRequestChecks::checkUserInfo("admin", std::string(32, 'p')));
    EXPECT_FALSE(CommonRequestChecks::checkUserInfo("admin", std::string(33, 'p')));
    EXPECT_FALSE(CommonRequestChecks::checkUserInfo("", "p"));
    EXPECT_FALSE(CommonRequestChecks::checkUserInfo(1, "p"));
    EXPECT_TRUE(CommonRequestChecks::checkInputValueScope(5, 0, 10));
    // -1 lies within -5 to 10 and is refused even so: a negative value fails whatever the lower
    // bound.
    EXPECT_FALSE(CommonRequestChecks::checkInputValueScope(-1, -5, 10));
    EXPECT_FALSE(CommonRequestChecks::checkInputValueScope(5.0, 0, 10));
    EXPECT_TRUE(CommonRequestChecks::isListOfStrings(Value::array()));
    EXPECT_FALSE(CommonRequestChecks::isListOfStrings(Value::array({"a", 1})));
    // Leading zeros pass up to three digits a part, so 010 is fine and 0001 is not.
    for (const char* ip : {"10.0.0.1", "255.255.255.255", "010.000.0.1"}) EXPECT_TRUE(CommonRequestChecks::isIPv4Format(ip));
    for (const char* ip : {"", "10.0.0", "10.0.0.256", "1.2.3.4.5", "1..2.3", "0001.1.1.1", " 1.1.1.1"})
        EXPECT_FALSE(CommonRequestChecks::isIPv4Format(ip)) << ip;
    EXPECT_EQ(CommonRequestChecks::replaceBlank("a\tb\nc\rd"), "a b c d");
}

}  // namespace
}  // namespace kelo
