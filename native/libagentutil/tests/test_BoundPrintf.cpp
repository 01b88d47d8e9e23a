/*
 * Checks the bounded printf family by exact output text and return value. Most fixed cases go
 * through formatInto, which also watches guard bytes behind the buffer; others call the public
 * functions or the engine directly, since their answers to overflow differ. Success returns the
 * number of characters without the terminator, and a malformed format returns -1 with an empty
 * buffer. A seeded random run then compares the formatter with the C library on the subset where
 * both agree. The locale is state of the whole process, so the test that changes it puts "C" back
 * for the tests that follow.
 */
#include "native/libagentutil/include/agentutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// No expected text contains this byte, so ordinary output written past the size changes a guard
// byte and is noticed.
constexpr char kGuard = '\x7f';

// The text ends at the first zero byte, so it can be shorter than the result when "%c" writes a
// zero.
struct Out {
    int result;
    std::string text;
};

// Runs vsprintf_s into a buffer of the given size and checks that nothing
// was written at or beyond it.
Out formatInto(size_t size, const char* format, ...) {
    std::vector<char> buffer(size + 16, kGuard);
    va_list args;
    va_start(args, format);
    const int r = vsprintf_s(buffer.data(), size, format, args);
    va_end(args);
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << "written past the size: " << format;
    // The scan stops at the size, so a missing terminator gives a text of full length instead of
    // running on into the guard bytes.
    return {r, std::string(buffer.data(), strnlen(buffer.data(), size))};
}

// Requires the result to equal the length of the expected text. The size of 600 leaves room for
// the longest one, the 512 digits in Integers.
#define EXPECT_FORMAT(expected, ...)                    \
    do {                                                \
        const Out out_ = formatInto(600, __VA_ARGS__);  \
        const std::string want_ = (expected);           \
        EXPECT_EQ(out_.text, want_) << #__VA_ARGS__;    \
        EXPECT_EQ(out_.result, static_cast<int>(want_.size())) << #__VA_ARGS__; \
    } while (0)

// The buffer starts full of guard bytes, so an empty text proves that the failed call itself wrote
// a terminator at the front.
#define EXPECT_FORMAT_FAILS(...)                        \
    do {                                                \
        const Out out_ = formatInto(64, __VA_ARGS__);   \
        EXPECT_EQ(out_.result, -1) << #__VA_ARGS__;     \
        EXPECT_EQ(out_.text, "") << #__VA_ARGS__;       \
    } while (0)

TEST(BoundPrintf, Integers) {
    EXPECT_FORMAT("-2147483648", "%d", INT_MIN);
    EXPECT_FORMAT("-9223372036854775808", "%lld", LLONG_MIN);
    // Length modifiers narrow the promoted int: 300 - 256 = 44 for hh, and 70000 - 65536 = 4464
    // for h on the next line.
    EXPECT_FORMAT("44", "%hhd", 300);
    EXPECT_FORMAT("4464", "%hd", 70000);
    EXPECT_FORMAT("4294967295", "%u", -1);
    EXPECT_FORMAT("0", "%#x", 0);
    EXPECT_FORMAT("0xff", "%#x", 255);
    EXPECT_FORMAT("0XFF", "%#X", 255);
    EXPECT_FORMAT("010", "%#o", 8);
    // A zero value with precision 0 normally prints nothing, as the next line shows, but '#' with
    // octal still forces one digit.
    EXPECT_FORMAT("0", "%#.0o", 0);
    EXPECT_FORMAT("", "%.0d", 0);
    EXPECT_FORMAT("+5", "%+d", 5);
    EXPECT_FORMAT(" 5", "% d", 5);
    EXPECT_FORMAT("-0042", "%05d", -42);
    EXPECT_FORMAT("42   ", "%-5d", 42);
    // A flag is accepted even after the width, and a negative star width below also means
    // left-justified.
    EXPECT_FORMAT("42   ", "%5-d", 42);
    EXPECT_FORMAT("42   ", "%*d", -5, 42);
    // A precision of 600 yields only 512 digits, 511 zeros and the 5, so integer precision is
    // capped.
    EXPECT_FORMAT(std::string(511, '0') + "5", "%.600d", 5);
    EXPECT_FORMAT("18446744073709551615", "%llu", ULLONG_MAX);
    EXPECT_FORMAT("ffffffffffffffff", "%lx", ULONG_MAX);
    EXPECT_FORMAT("ffffffff", "%x", 0xFFFFFFFFU);
    EXPECT_FORMAT("   -7", "%5zd", static_cast<ssize_t>(-7));
}

TEST(BoundPrintf, Pointers) {
    EXPECT_FORMAT("(nil)", "%p", static_cast<void*>(nullptr));
    EXPECT_FORMAT("0x1234", "%p", reinterpret_cast<void*>(0x1234));
    // The width of 8 counts the "0x" prefix, so two zeros go between the prefix and the four
    // digits. A null pointer is padded with spaces instead, even with the '0' flag.
    EXPECT_FORMAT("0x001234", "%08p", reinterpret_cast<void*>(0x1234));
    EXPECT_FORMAT("0x1234", "%.10p", reinterpret_cast<void*>(0x1234));
    EXPECT_FORMAT("   (nil)", "%08p", static_cast<void*>(nullptr));
}

TEST(BoundPrintf, CharactersAndStrings) {
    EXPECT_FORMAT("(null)", "%s", static_cast<char*>(nullptr));
    // The placeholder for a null string obeys the precision like any other text.
    EXPECT_FORMAT("(nu", "%.3s", static_cast<char*>(nullptr));
    EXPECT_FORMAT("ab", "%.2s", "abc");
    EXPECT_FORMAT("  abc", "%05s", "abc");
    EXPECT_FORMAT("x|", "%c|", 'x');
    EXPECT_FORMAT("a longer text than eleven", "%s", "a longer text than eleven");
    EXPECT_FORMAT("wide", "%ls", L"wide");
    EXPECT_FORMAT("(null)", "%ls", static_cast<wchar_t*>(nullptr));
    EXPECT_FORMAT("W", "%lc", L'W');
    EXPECT_FORMAT("W", "%C", L'W');
    EXPECT_FORMAT("n", "%hC", 'n');
    // In a narrow format %S and %C take wide arguments unless 'h' is given. In a wide format they
    // take narrow ones, as WideEngine shows.
    EXPECT_FORMAT("wide", "%S", L"wide");
    EXPECT_FORMAT("narrow", "%hS", "narrow");
    const Out zero = formatInto(8, "a%cb", 0);
    // Only the result is checked, because the captured text stops at the zero byte after 'a'.
    EXPECT_EQ(zero.result, 3) << "a zero byte is written and counted";
}

TEST(BoundPrintf, FormatErrors) {
    EXPECT_FORMAT_FAILS("%n", static_cast<int*>(nullptr));
    EXPECT_FORMAT_FAILS("%a", 1.0);
    EXPECT_FORMAT_FAILS("%'d", 1);
    // Text already produced before the broken directive is discarded too, so the buffer ends up
    // empty rather than holding "abc".
    EXPECT_FORMAT_FAILS("abc%");
    EXPECT_FORMAT_FAILS("abc%5");
    EXPECT_FORMAT_FAILS("%5%");
    EXPECT_FORMAT_FAILS("%.5.2d", 1);
    EXPECT_FORMAT_FAILS("%*d", 214748361, 1);
    EXPECT_FORMAT_FAILS("%.*d", 214748361, 1);
    EXPECT_FORMAT_FAILS("%2147483647d", 1);
    // A typed width below the bound is accepted; the padding cannot fit.
    const Out cut = formatInto(16, "%214748369d", 1);
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(cut.text, "");
    // The truncating form turns the same overflow into success. The padding comes before the
    // digit, so 15 spaces fill the buffer and the 1 is lost. The lambda copies its local buffer
    // into a string before returning.
    const Out cutKept = [] {
        char buffer[16];
        const int r = snprintf_truncated_s(buffer, sizeof buffer, "%214748369d", 1);
        return Out{r, buffer};
    }();
    EXPECT_EQ(cutKept.result, 15);
    EXPECT_EQ(cutKept.text, std::string(15, ' '));
}

TEST(BoundPrintf, SizeModifiersOfOtherSystems) {
    // When no conversion follows 'I', the directive is dropped and the rest printed as text. The
    // next line loses its flag and width as well and keeps "Iyz".
    EXPECT_FORMAT("Iz", "%Iz");
    EXPECT_FORMAT("xIyz", "x%-5Iyz");
    EXPECT_FORMAT("9223372036854775807", "%I64d", LLONG_MAX);
    EXPECT_FORMAT("-1", "%I32d", -1);
    EXPECT_FORMAT("9223372036854775807", "%Id", LLONG_MAX);
    EXPECT_FORMAT("7", "%Nd", 7);
    EXPECT_FORMAT("%", "%%");
    EXPECT_FORMAT("\xc3\xa9\x80", "\xc3\xa9\x80");
}

TEST(BoundPrintf, Floats) {
    EXPECT_FORMAT("1.500000", "%f", 1.5);
    EXPECT_FORMAT("    3.14", "%*.*f", 8, 2, 3.14159);
    EXPECT_FORMAT("3.14    |", "%*.*f|", -8, 2, 3.14159);
    EXPECT_FORMAT("2.500000", "%Lf", 2.5L);
    EXPECT_FORMAT("1.000000e+300", "%e", 1e300);
    EXPECT_FORMAT("0.1", "%.1f", 0.125);
    // The 'x' behind the number shows that 'q' consumed a whole long double, so the next argument
    // is read from the right place.
    EXPECT_FORMAT("1.5|x", "%qg|%c", 1.5L, 'x') ;
    // ll is no long double here: the argument stays a double.
    EXPECT_FORMAT("1.5|7", "%llg|%d", 1.5, 7);
    // The largest double with a precision that needs the heap buffer.
    const Out big = formatInto(2000, "%.600f", DBL_MAX);
    // The C library supplies the expected text: 309 digits, a point and 600 decimals, 910
    // characters in all, which fit in 2000.
    char expected[2000];
    std::snprintf(expected, sizeof expected, "%.600f", DBL_MAX);
    EXPECT_EQ(big.text, expected);
    // A dropped floating-point directive fails the call and still consumed
    // its argument.
    EXPECT_FORMAT_FAILS("%.214748012f", 1.0);
    // Output that does not fit cuts, and the long formatting stays bounded.
    const Out wide = formatInto(32, "%200000000f", 1.0);
    EXPECT_EQ(wide.result, -1);
}

TEST(BoundPrintf, CallerFacingSizes) {
    char buffer[16];
    // Nine characters and the terminator fill the size of 10 exactly; the tenth character in the
    // next call makes it fail and empties the buffer.
    EXPECT_EQ(sprintf_s(buffer, 10, "%s", "123456789"), 9);
    EXPECT_STREQ(buffer, "123456789");
    EXPECT_EQ(sprintf_s(buffer, 10, "%s", "1234567890"), -1);
    EXPECT_STREQ(buffer, "");

    // With a count below the size, cutting at the count keeps the text but still returns -1. With
    // a count of 20 the size is the limit, and overflowing that empties the buffer.
    EXPECT_EQ(snprintf_s(buffer, 10, 5, "%s", "1234567890"), -1);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(snprintf_s(buffer, 10, 20, "%s", "1234567890"), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(snprintf_s(buffer, 10, 5, "%s", "123"), 3);
    // The count itself is refused here, since the single character would have fitted.
    EXPECT_EQ(snprintf_s(buffer, 10, 2147483647UL, "%s", "1"), -1);
    EXPECT_EQ(snprintf_s(buffer, 10, 5, "%5", 1), -1);
    EXPECT_STREQ(buffer, "");

    EXPECT_EQ(snprintf_truncated_s(buffer, 10, "%s", "1234567890"), 9);
    EXPECT_STREQ(buffer, "123456789");
    EXPECT_EQ(snprintf_truncated_s(buffer, 10, "%s", "12"), 2);

    // A known text separates a call that leaves the buffer alone from one that resets it to empty.
    std::strcpy(buffer, "keep");
    EXPECT_EQ(sprintf_s(buffer, 0, "%d", 1), -1);
    EXPECT_EQ(sprintf_s(buffer, 0x80000000UL, "%d", 1), -1);
    EXPECT_STREQ(buffer, "keep") << "an invalid size writes nothing";
    EXPECT_EQ(vsprintf_s(buffer, 16, nullptr, nullptr), -1);
    EXPECT_STREQ(buffer, "") << "a missing format resets a usable destination";
    EXPECT_EQ(sprintf_s(nullptr, 16, "%d", 1), -1);
}

TEST(BoundPrintf, WideEngine) {
    wchar_t buffer[64];
    // In a wide format plain %s takes a narrow string and plain %c a wide character. The total is
    // 6 + 4 + 1 + 1 + 2 characters and four bars, 18.
    EXPECT_EQ(swprintf_s(buffer, 64, L"%s|%ls|%c|%hc|%d", "narrow", L"wide", L'w', 'n', -3), 18);
    EXPECT_EQ(std::wstring(buffer), L"narrow|wide|w|n|-3");
    EXPECT_EQ(swprintf_s(buffer, 64, L"%S|%C|%lC", "nar", 'c', L'W'), 7);
    EXPECT_EQ(std::wstring(buffer), L"nar|c|W");
    EXPECT_EQ(swprintf_s(buffer, 64, L"%-8.3f|%#x|%p", 2.0, 255, nullptr), 19);
    EXPECT_EQ(std::wstring(buffer), L"2.000   |0xff|(nil)");
    // Four characters need five elements with the terminator, so the call fails and clears the
    // first element.
    EXPECT_EQ(swprintf_s(buffer, 4, L"%ls", L"abcd"), -1);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(swprintf_s(buffer, 64, L"%n", nullptr), -1);
    // The limit is in bytes here too: 0x20000000 elements of 4 bytes reach 0x80000000, the size
    // sprintf_s refuses.
    EXPECT_EQ(swprintf_s(buffer, 0x20000000UL, L"x"), -1);
    wchar_t text[8];
    EXPECT_EQ(swprintf_s(text, 8, L"\x263a%d", 1), 2) << "wide format characters above 0x7E are text";
    EXPECT_EQ(text[0], 0x263a);
}

TEST(BoundPrintf, LocaleConversions) {
    // In the C locale a wide character above 0x7F has no multibyte form.
    const Out bad = formatInto(32, "ab%lc", static_cast<wint_t>(0x263a));
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(bad.text, "");
    const Out badString = formatInto(32, "%ls", L"x\x263a");
    EXPECT_EQ(badString.result, -1);
    // This part runs only where the locale is installed. Each U+263A becomes three bytes in UTF-8,
    // so the result is 3 + 1 + 3 = 7, counted in bytes.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
        const Out good = formatInto(32, "%lc|%ls", static_cast<wint_t>(0x263a), L"\x263a");
        EXPECT_EQ(good.text, "\xe2\x98\xba|\xe2\x98\xba");
        EXPECT_EQ(good.result, 7);
        wchar_t buffer[16];
        EXPECT_EQ(swprintf_s(buffer, 16, L"%s", "\xe2\x98\xba"), 1);
        EXPECT_EQ(buffer[0], 0x263a);
        EXPECT_EQ(swprintf_s(buffer, 16, L"%s", "\xe2\x98"), -1) << "a cut multibyte sequence";
        // The comparison with the C library below expects the C locale, so it has to be restored
        // here.
        std::setlocale(LC_CTYPE, "C");
    }
}

// The bounded formatter and the C library agree on this subset: compare
// them over generated formats.
TEST(BoundPrintf, AgreesWithTheCLibrary) {
    // The fixed seed makes each run draw the same sequence, so a reported mismatch can be
    // reproduced.
    std::mt19937 random(20240611);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const std::vector<std::string> texts = {"", "x", "value=", " [", "\xc3\xa9 "};
    const long long integers[] = {0, 1, -1, 42, -42, 255, 300, 70000, INT_MAX, INT_MIN, LLONG_MAX, LLONG_MIN, 0x1234};
    const double doubles[] = {0.0, -0.0, 1.5, -2.25, 3.14159, 1e-7, 123456789.0, 1e300, DBL_MAX};
    const char* strings[] = {"", "a", "abc", "a string longer than eleven", "\xc3\xa9t\xc3\xa9"};
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        // The kinds are 0 for integers, 1 for floating point, 2 for pointers, 3 for characters and
        // 4 for strings.
        const int kind = static_cast<int>(random() % 5);
        std::string flags;
        for (char f : std::string("-+ #0")) {
            if (random() % 4 == 0) flags += f;
        }
        // A star and a typed number exclude each other, for the width here and for the precision
        // below, so a directive never carries both.
        const bool starWidth = random() % 6 == 0;
        const bool hasWidth = !starWidth && random() % 2 == 0;
        const int width = static_cast<int>(random() % 25);
        const bool starPrecision = random() % 6 == 0;
        const bool hasPrecision = !starPrecision && random() % 2 == 0;
        const int precision = static_cast<int>(random() % 25);
        // Star widths run from -20 to 20, where a negative one left-justifies. Star precisions run
        // from -5 to 24, where a negative one counts as not given.
        const int starWidthValue = static_cast<int>(random() % 41) - 20;
        const int starPrecisionValue = static_cast<int>(random() % 30) - 5;
        std::string conversion;
        std::string length;
        if (kind == 3 || kind == 4) {
            // Characters and strings: the C library pads these with zeros, the bounded formatter does not.
            flags.erase(std::remove(flags.begin(), flags.end(), '0'), flags.end());
            flags.erase(std::remove(flags.begin(), flags.end(), '#'), flags.end());
        }
        if (kind == 0) {
            conversion = pick({"d", "i", "o", "u", "x", "X"});
            length = pick({"", "h", "hh", "l", "ll", "z", "j", "t"});
            // The C standard leaves '#' undefined for these conversions, so there is no result to
            // compare.
            if (conversion == "d" || conversion == "i" || conversion == "u") {
                flags.erase(std::remove(flags.begin(), flags.end(), '#'), flags.end());
            }
        } else if (kind == 1) {
            conversion = pick({"e", "E", "f", "F", "g", "G"});
            length = pick({"", "L"});
        } else if (kind == 2) {
            conversion = "p";
            flags.erase(std::remove_if(flags.begin(), flags.end(), [](char c) { return c == '+' || c == ' ' || c == '#'; }),
                        flags.end());
        } else if (kind == 3) {
            conversion = "c";
        } else {
            conversion = "s";
            length = pick({"", "l"});
        }
        std::string directive = "%" + flags;
        if (starWidth) directive += "*";
        if (hasWidth) directive += std::to_string(width);
        // Pointers get no precision: the C standard defines none for %p, and the Pointers test
        // shows the bounded formatter ignoring it.
        if (kind != 2) {
            if (starPrecision) directive += ".*";
            if (hasPrecision) directive += "." + std::to_string(precision);
        }
        directive += length + conversion;
        const std::string format = pick(texts) + directive + pick(texts);

        // The longest output is DBL_MAX under %f with 309 digits, a point and at most 24 decimals.
        // With a sign and the surrounding texts it stays well below 700.
        char ours[700];
        char theirs[700];
        int r1 = 0, r2 = 0;
        const long long iv = integers[random() % std::size(integers)];
        const double dv = doubles[random() % std::size(doubles)];
        const char* sv = strings[random() % std::size(strings)];
        const std::wstring wsv(sv, sv + std::strlen(sv));
        const bool pointerNull = random() % 4 == 0;
        // Setting the lowest bit keeps the pointer from being null when the integer is 0, so null
        // occurs only when pointerNull asks for it.
        void* pv = pointerNull ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(iv) | 1);
        // Hands both formatters the same arguments, star values first and width before precision,
        // the order in which the directive reads them.
        auto both = [&](auto... args) {
            // A pointer directive is built without ".*". Passing a precision value anyway would
            // make %p read that value instead of the pointer.
            const bool hasStar = starWidth || (kind != 2 && starPrecision);
            if (!hasStar) {
                r1 = sprintf_s(ours, sizeof ours, format.c_str(), args...);
                r2 = std::snprintf(theirs, sizeof theirs, format.c_str(), args...);
            } else if (starWidth && kind != 2 && starPrecision) {
                r1 = sprintf_s(ours, sizeof ours, format.c_str(), starWidthValue, starPrecisionValue, args...);
                r2 = std::snprintf(theirs, sizeof theirs, format.c_str(), starWidthValue, starPrecisionValue, args...);
            } else {
                const int star = starWidth ? starWidthValue : starPrecisionValue;
                r1 = sprintf_s(ours, sizeof ours, format.c_str(), star, args...);
                r2 = std::snprintf(theirs, sizeof theirs, format.c_str(), star, args...);
            }
        };
        if (kind == 0) {
            // These lengths read a promoted int, while l, ll, z, j and t read 64 bits here. The
            // argument must have the matching width, or the two calls would be undefined.
            if (length == "" || length == "h" || length == "hh") {
                both(static_cast<int>(iv));
            } else {
                both(iv);
            }
        } else if (kind == 1) {
            if (length == "L") {
                both(static_cast<long double>(dv));
            } else {
                both(dv);
            }
        } else if (kind == 2) {
            both(pv);
        } else if (kind == 3) {
            // An empty string would give a zero byte and end the string comparison early, so 'q'
            // replaces it. The unsigned cast keeps 0xC3 positive.
            both(static_cast<int>(static_cast<unsigned char>(sv[0] ? sv[0] : 'q')));
        } else if (length == "l") {
            // Wide strings that convert in the C locale.
            const std::wstring ascii = sv[0] == '\xc3' ? L"plain" : wsv;
            both(ascii.c_str());
        } else {
            both(sv);
        }
        ASSERT_EQ(r1, r2) << format;
        ASSERT_STREQ(ours, theirs) << format;
        ++compared;

        // Cut output: the truncating form keeps what the C library keeps.
        if (r2 > 1) {
            // The size lies between 1 and r2, while the full text needs r2 + 1, so each of these
            // calls is cut. With r2 = 5 and size 5, four characters remain and c1 must be 4.
            const size_t size = 1 + random() % static_cast<size_t>(r2);
            char cutOurs[700];
            char cutTheirs[700];
            int c1;
            // Cuts are compared for integers without star arguments only, so these calls pass just
            // the value.
            if (kind == 0 && !(starWidth || starPrecision)) {
                if (length == "" || length == "h" || length == "hh") {
                    c1 = snprintf_truncated_s(cutOurs, size, format.c_str(), static_cast<int>(iv));
                    std::snprintf(cutTheirs, size, format.c_str(), static_cast<int>(iv));
                } else {
                    c1 = snprintf_truncated_s(cutOurs, size, format.c_str(), iv);
                    std::snprintf(cutTheirs, size, format.c_str(), iv);
                }
                EXPECT_EQ(c1, static_cast<int>(size < static_cast<size_t>(r2) + 1 ? size - 1 : r2)) << format;
                EXPECT_STREQ(cutOurs, cutTheirs) << format << " size " << size;
            }
        }
    }
    // A failed ASSERT leaves the test early, so reaching this line with the full count shows that
    // no round was skipped.
    EXPECT_EQ(compared, 20000);
}

TEST(BoundPrintf, EnginesReportCuts) {
    char buffer[8];
    auto impl = [&](size_t size, const char* format, ...) {
        va_list args;
        va_start(args, format);
        const int r = BoundVsnprintfImpl(buffer, size, format, args);
        va_end(args);
        return r;
    };
    // The engine reports a cut as -2 and keeps the first seven characters with a terminator. That
    // sets it apart from a malformed format, which gives -1 and an empty buffer in the last case.
    EXPECT_EQ(impl(8, "%s", "abcdefgh"), -2);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(impl(8, "%s", "abcdefghijk"), -2);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(impl(8, "%s", "abc"), 3);
    EXPECT_EQ(impl(8, "ab%"), -1);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
