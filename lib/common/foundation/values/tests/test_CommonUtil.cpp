/*
 * Checks the text helpers of CommonUtil: typing of strings, numeric bounds, the hex form, INI
 * writing, UTF-8 counting and splitting. The hex form is tested twice, first with fixed edge cases
 * and then by sending generated texts through encodeString and back through decodeString. The INI
 * tests belong together as well: formatIniStr must throw where a name or value would break the
 * layout, and iniKeyFault must give the reason a key is refused.
 */
#include "lib/common/foundation/values/CommonUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>
#include <random>

namespace kelo {
namespace {

TEST(CommonUtil, FormatStringTypes) {
    struct Case {
        const char* text;
        const char* json;  // the typed value as JSON text; "nan" for NaN
    };
    // Digits with an optional minus become an integer, so 007 gives 7. A plus, a point, an
    // exponent or outer blanks make a float, and what fits no form stays text. The last row is the
    // largest unsigned 64-bit number, which a double could not hold exactly.
    const Case cases[] = {
        {"", R"("")"},         {"true", "true"},      {"FALSE", "false"},     {"TrUe", "true"},
        {"-5", "-5"},          {"007", "7"},          {"+5", "5.0"},          {"1e3", "1000.0"},
        {"2.5", "2.5"},        {".5", "0.5"},         {"5.", "5.0"},          {" 5 ", "5.0"},
        {"-1.5E-2", "-0.015"}, {"NaN", "nan"},        {"-inf", "-inf"},       {"Infinity", "inf"},
        {"2.3.1", R"("2.3.1")"}, {"1e", R"("1e")"},   {"e3", R"("e3")"},      {".", R"(".")"},
        {"-", R"("-")"},       {"yes", R"("yes")"},   {"0x10", R"("0x10")"},  {"1 2", R"("1 2")"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Value typed = CommonUtil::formatString(c.text);
        // NaN is unequal even to itself, so isnan has to decide here.
        if (std::string(c.json) == "nan") {
            ASSERT_TRUE(typed.is_number_float());
            EXPECT_TRUE(std::isnan(typed.get<double>()));
        } else if (std::string(c.json) == "inf" || std::string(c.json) == "-inf") {
            ASSERT_TRUE(typed.is_number_float());
            EXPECT_EQ(formatFloat(typed.get<double>()), c.json);
        } else if (typed.is_number_float()) {
            EXPECT_EQ(formatFloat(typed.get<double>()), c.json);
        } else {
            EXPECT_EQ(toJsonText(typed), c.json);
        }
    }
    EXPECT_TRUE(CommonUtil::formatString("-5").is_number_integer());
    EXPECT_TRUE(CommonUtil::formatString("+5").is_number_float());
}

TEST(CommonUtil, VerifyNumeric) {
    // Both bounds are exclusive: 10 passes above 9 and 9 does not, just as 99 passes below 100 and
    // 100 does not.
    EXPECT_TRUE(CommonUtil::verifyNumeric("10", 9));
    EXPECT_FALSE(CommonUtil::verifyNumeric("9", 9));
    EXPECT_FALSE(CommonUtil::verifyNumeric("-1"));
    EXPECT_FALSE(CommonUtil::verifyNumeric(""));
    EXPECT_TRUE(CommonUtil::verifyNumeric("99", std::nullopt, 100));
    EXPECT_FALSE(CommonUtil::verifyNumeric("100", std::nullopt, 100));
}

TEST(CommonUtil, HexForm) {
    EXPECT_EQ(CommonUtil::encodeString("abc"), "61 62 63");
    EXPECT_EQ(CommonUtil::decodeString("61 62 63"), "abc");
    EXPECT_EQ(CommonUtil::decodeString("61 62 63\n"), "abc");
    EXPECT_EQ(CommonUtil::decodeString("6162  63"), "abc");  // pieces of several pairs, empty piece
    EXPECT_EQ(CommonUtil::decodeString("4A 4b"), "JK");
    EXPECT_EQ(CommonUtil::decodeString("12"), "\x12");  // hex-looking plain text counts as encoded
    EXPECT_EQ(CommonUtil::encodeString(""), "");
    // A lone 0xFF byte is not UTF-8, and the answer is the empty text.
    EXPECT_EQ(CommonUtil::encodeString("\xff"), "");
    // The empty result means "not encoded". Besides plain text this covers odd digit counts (6, 61
    // 6) and pairs whose bytes are not UTF-8: ff, c3 without its second byte, and ed a0 80, which
    // would be the surrogate U+D800.
    for (const char* plain : {"", "[a]\nk=v", "{\"a\": 1}", "[1, 2]", "6", "61 6", "ff", "c3", "ed a0 80", "zz"})
        EXPECT_EQ(CommonUtil::decodeString(plain), "") << plain;
}

TEST(CommonUtil, HexRoundTripOverRandomUtf8) {
    // The fixed seed repeats the same texts on every run with the same library, so a failure can
    // be reproduced.
    std::mt19937 rng(20240630);
    std::uniform_int_distribution<int> length(1, 64);
    // Picks the encoded length, one to four bytes, with equal chance. A single draw over all code
    // points would give four-byte ones nearly every time.
    std::uniform_int_distribution<int> plane(0, 3);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            char32_t cp = 0;
            switch (plane(rng)) {
                case 0: cp = std::uniform_int_distribution<char32_t>(1, 0x7F)(rng); break;
                case 1: cp = std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng); break;
                case 2:
                    // Surrogates are drawn again, since UTF-8 does not allow them and decodeString
                    // would refuse the text.
                    do cp = std::uniform_int_distribution<char32_t>(0x800, 0xFFFF)(rng);
                    while (cp >= 0xD800 && cp <= 0xDFFF);
                    break;
                default: cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng); break;
            }
            if (cp < 0x80) text += static_cast<char>(cp);
            else if (cp < 0x800) {
                text += static_cast<char>(0xC0 | (cp >> 6));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                // For U+20AC the three bytes are E2 (0xE0 with 2), 82 (0x80 with 2) and AC (0x80
                // with 0x2C).
                text += static_cast<char>(0xE0 | (cp >> 12));
                text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                text += static_cast<char>(0xF0 | (cp >> 18));
                text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        const std::string encoded = CommonUtil::encodeString(text);
        // Two digits a byte and one blank between bytes: 3 bytes give 8 characters. This needs a
        // text of at least one byte, which the length range ensures.
        ASSERT_EQ(encoded.size(), text.size() * 3 - 1);
        ASSERT_EQ(CommonUtil::decodeString(encoded), text);
    }
}

TEST(CommonUtil, FormatIniStr) {
    const Value mapping = Value::parse(R"({"A": {"k": "v", "n": 7, "f": 1.5}, "B": {}, "top": "x"})");
    // A record becomes a section closed by an empty line, even when it has no members, while a
    // plain top-level value is written as a bare key line.
    EXPECT_EQ(CommonUtil::formatIniStr(mapping), "[A]\nk=v\nn=7\nf=1.5\n\n[B]\n\ntop=x\n");
    EXPECT_EQ(CommonUtil::formatIniStr(Value::object()), "");
    // A value the reader joined from continued lines is written continued,
    // so its lines stay its own and no later key moves.
    EXPECT_EQ(CommonUtil::formatIniStr(Value::parse(R"({"S": {"a": "x\nk=1\n\nz", "b": "2"}})")),
              "[S]\na=x\n\tk=1\n\t\n\tz\nb=2\n\n");
    // A bracketed key, a carriage return in a value and a line feed in a section name each throw;
    // only a line feed inside a value can be written as a continued line.
    for (const char* broken : {R"({"S": {"[E]": "1"}})", R"({"S": {"v": "1\r[E]"}})", R"({"S\n[E]": {}})"})
        EXPECT_THROW(CommonUtil::formatIniStr(Value::parse(broken)), std::invalid_argument) << broken;
}

// A key that would not read back as itself, and why.
TEST(CommonUtil, IniKeyFault) {
    for (const char* fine : {"Kelo_user", "a.b", "x-y", "a b", "%k"}) EXPECT_EQ(CommonUtil::iniKeyFault(fine), std::nullopt) << fine;
    // The reason is compared word for word. A tab counts as a blank here, and blanks matter only
    // at the ends, as "a b" passes above.
    const std::pair<const char*, std::string_view> refused[] = {
        {"", "is empty"},
        {"[Evil]", "holds \"[\" or \"]\""},
        {"a]", "holds \"[\" or \"]\""},
        {"a=b", "holds \"=\" or \":\""},
        {"a:b", "holds \"=\" or \":\""},
        {" lead", "begins or ends with a blank"},
        {"trail\t", "begins or ends with a blank"},
        {";c", "begins with \";\" or \"#\""},
        {"#c", "begins with \";\" or \"#\""},
        {"a\nb", "holds a line end"},
    };
    for (const auto& [key, why] : refused) EXPECT_EQ(CommonUtil::iniKeyFault(key), why) << key;
}

TEST(CommonUtil, Utf8LengthAndPrefix) {
    const std::string text = "a\u00e9\u20ac\U0001F600z";  // 1, 2, 3, 4 and 1 bytes
    EXPECT_EQ(CommonUtil::utf8Length(text), 5u);
    EXPECT_EQ(CommonUtil::utf8Prefix(text, 0), "");
    // Lengths count code points, not bytes: 2 keeps three bytes, and a count beyond the end
    // returns the whole text.
    EXPECT_EQ(CommonUtil::utf8Prefix(text, 2), "a\u00e9");
    EXPECT_EQ(CommonUtil::utf8Prefix(text, 4), "a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(CommonUtil::utf8Prefix(text, 9), text);
}

TEST(CommonUtil, SplitTextKeepsEmptyPieces) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"", {""}}, {"a", {"a"}}, {"a,,b", {"a", "", "b"}}, {",a,", {"", "a", ""}}};
    for (const auto& [text, pieces] : cases) EXPECT_EQ(CommonUtil::splitText(text, ','), pieces) << text;
}

}  // namespace
}  // namespace kelo
