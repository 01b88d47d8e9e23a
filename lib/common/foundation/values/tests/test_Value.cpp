/*
 * Checks the two text forms of a Value: JSON, and a printed form with None, True and single quotes
 * in the style of Python's repr. A table of golden cases drives one fixture, which writes each
 * value in both forms, then parses each text and writes it again. The other tests cover the JSON
 * options, non-finite floats, escapes, the literals the printed parser takes or refuses, and which
 * values count as true.
 */
#include "lib/common/foundation/values/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelo {
namespace {

struct TextCase {
    const char* name;
    Value value;
    const char* json;
    const char* printed;
    // GoogleTest finds this function by argument lookup and shows the case name in messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class ValueTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueTextTest, WritesBothForms) {
    const auto& c = GetParam();
    EXPECT_EQ(toJsonText(c.value), c.json);
    EXPECT_EQ(toPrintedText(c.value), c.printed);
}

TEST_P(ValueTextTest, PrintedFormReadsBack) {
    const auto& c = GetParam();
    auto back = parsePrintedText(c.printed);
    ASSERT_TRUE(back.has_value()) << c.printed;
    EXPECT_EQ(toPrintedText(*back), c.printed);
    auto json = parseJsonText(c.json);
    ASSERT_TRUE(json.has_value()) << c.json;
    EXPECT_EQ(toJsonText(*json), c.json);
}

// The keys go in as b, a, c, so output sorted by key would fail the golden text.
Value record() {
    Value v = Value::object();
    v["b"] = 1;
    v["a"] = Value::array({true, false, nullptr});
    v["c"] = Value{{"x", "y"}};
    return v;
}

// The lambda at the end turns each case name into a test name, so names must be unique and use
// only letters, digits and underscores. Among the values, 9007199254740993 is 2^53 + 1, which a
// double cannot hold, and 1e15 and 1e16 lie on either side of the switch to exponent form.
INSTANTIATE_TEST_SUITE_P(
    Golden, ValueTextTest,
    ::testing::Values(
        TextCase{"refused_token", Value::array({401, "Failed to verify token."}), R"([401, "Failed to verify token."])",
                 "[401, 'Failed to verify token.']"},
        TextCase{"null", Value(nullptr), "null", "None"},
        TextCase{"booleans", Value::array({true, false}), "[true, false]", "[True, False]"},
        TextCase{"nested_record_keeps_order", record(), R"({"b": 1, "a": [true, false, null], "c": {"x": "y"}})",
                 "{'b': 1, 'a': [True, False, None], 'c': {'x': 'y'}}"},
        TextCase{"e_acute", Value("caf\xc3\xa9"), R"("caf\u00e9")", "'caf\xc3\xa9'"},
        TextCase{"astral_surrogate_pair", Value("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")", "'\xf0\x9f\x98\x80'"},
        TextCase{"single_quote_inside", Value("it's"), R"("it's")", "\"it's\""},
        TextCase{"both_quotes", Value("it's \"x\""), R"("it's \"x\"")", R"('it\'s "x"')"},
        TextCase{"double_quote_only", Value("say \"hi\""), R"("say \"hi\"")", R"('say "hi"')"},
        TextCase{"controls", Value("a\\b\n\r\t\x01"), R"("a\\b\n\r\t\u0001")", R"('a\\b\n\r\t\x01')"},
        TextCase{"floats", Value::array({0.1, 1e20, 3.0, -2.5, 1e-5, 1e16, 1e15}),
                 "[0.1, 1e+20, 3.0, -2.5, 1e-05, 1e+16, 1000000000000000.0]",
                 "[0.1, 1e+20, 3.0, -2.5, 1e-05, 1e+16, 1000000000000000.0]"},
        TextCase{"integers", Value::array({0, -7, int64_t{9007199254740993}, uint64_t{18446744073709551615u}}),
                 "[0, -7, 9007199254740993, 18446744073709551615]",
                 "[0, -7, 9007199254740993, 18446744073709551615]"},
        TextCase{"empties", Value::array({Value::array(), Value::object(), ""}), R"([[], {}, ""])", "[[], {}, '']"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueText, IndentedFormPutsCommasAtLineEnd) {
    Value v = Value::object();
    v["name"] = "x";
    v["list"] = Value::array({1, 2});
    v["empty"] = Value::array();
    JsonTextOptions options;
    options.indent = 2;
    // An empty list stays "[]" on one line even when indenting.
    EXPECT_EQ(toJsonText(v, options), "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": []\n}");
}

TEST(ValueText, SortsKeysOnlyWhenAsked) {
    Value v = Value::object();
    v["z"] = 1;
    v["a"] = {{"y", 1}, {"b", 2}};
    JsonTextOptions sorted;
    sorted.sortKeys = true;
    EXPECT_EQ(toJsonText(v), R"({"z": 1, "a": {"y": 1, "b": 2}})");
    // Sorting reaches nested objects too: "b" comes before "y" inside "a".
    EXPECT_EQ(toJsonText(v, sorted), R"({"a": {"b": 2, "y": 1}, "z": 1})");
}

TEST(ValueText, NonAsciiCanStayRaw) {
    JsonTextOptions raw;
    raw.ensureAscii = false;
    EXPECT_EQ(toJsonText(Value("caf\xc3\xa9"), raw), "\"caf\xc3\xa9\"");
}

TEST(ValueText, NonFiniteFloats) {
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no notation for these numbers, so the writer uses bare words, and they differ from
    // those of the printed form.
    EXPECT_EQ(toJsonText(Value::array({inf, -inf, std::nan("")})), "[Infinity, -Infinity, NaN]");
    EXPECT_EQ(toPrintedText(Value::array({inf, -inf, std::nan("")})), "[inf, -inf, nan]");
}

TEST(ValueText, NonPrintableUnicodeIsEscapedInPrintedForm) {
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the \xa0 escape.
    EXPECT_EQ(toPrintedText(Value("a\xc2\xa0" "b")), R"('a\xa0b')");
    EXPECT_EQ(toPrintedText(Value("\xe2\x80\xa8")), R"('\u2028')");
    EXPECT_EQ(toPrintedText(Value("\x7f")), R"('\x7f')");
}

TEST(PrintedParse, ReadsTuplesSetsAndEscapes) {
    struct Case {
        const char* text;
        const char* json;
    };
    // Tuples and sets are read as arrays. A comma makes the tuple, so "(5)" is just 5, and the
    // empty set is spelled "set()" because "{}" is an empty object.
    const Case cases[] = {
        {"(1, 'a')", R"([1, "a"])"},
        {"('a',)", R"(["a"])"},
        {"()", "[]"},
        {"(5)", "5"},
        {"{'a', 'b'}", R"(["a", "b"])"},
        {"set()", "[]"},
        {R"("it's")", R"("it's")"},
        {R"('\x41\u00e9\U0001F600\n')", R"("A\u00e9\ud83d\ude00\n")"},
        {"{'k': (1, None), 'j': {'x': False}}", R"({"k": [1, null], "j": {"x": false}})"},
        {"  [ -1 , 2.5e3 ]  ", "[-1, 2500.0]"},
        {"[1, 2,]", "[1, 2]"},
    };
    for (const auto& c : cases) {
        auto v = parsePrintedText(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(toJsonText(*v), c.json) << c.text;
    }
}

TEST(PrintedParse, RefusesWhatIsNotOneLiteral) {
    // Refused are empty or unclosed text, anything after the first literal, keys that are not
    // text, a raw line break inside quotes, and words that merely begin with a known one.
    for (const char* text : {"", "[1, 2", "'open", "None None", "{1: 2}", "abc", "[1] x", "'a\nb'", "Nonesuch"}) {
        EXPECT_FALSE(parsePrintedText(text).has_value()) << text;
    }
}

TEST(PrintedParse, DeepNestingIsRefusedNotACrash) {
    // Recursing once per bracket without a limit could exhaust the stack, so the parser has to
    // give up at some depth.
    std::string deep(100000, '[');
    EXPECT_FALSE(parsePrintedText(deep).has_value());
}

TEST(ValueText, DisplayTextIsStrOfTheValue) {
    // Text at the top level is shown bare; inside a list it keeps its quotes.
    EXPECT_EQ(toDisplayText(Value("plain")), "plain");
    EXPECT_EQ(toDisplayText(Value(nullptr)), "None");
    EXPECT_EQ(toDisplayText(Value::array({1, "a"})), "[1, 'a']");
    EXPECT_EQ(quotedText("x"), "'x'");
    EXPECT_EQ(printedSet({"a", "b"}), "{'a', 'b'}");
}

TEST(ValueTruth, EmptyValuesAreFalse) {
    for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::array(), Value::object()}) {
        EXPECT_FALSE(isTruthy(v)) << v;
    }
    // A container counts by its size, not its content: an array holding only 0 is true, and so is
    // an object holding only null.
    for (const Value& v : {Value(true), Value(-1), Value(0.5), Value(" "), Value::array({0}), Value{{"a", nullptr}}}) {
        EXPECT_TRUE(isTruthy(v)) << v;
    }
}

}  // namespace
}  // namespace kelo
