/*
 * Feeds short inputs to the bounded scanf functions and checks both the returned count and what
 * lands in the destinations. Narrow text goes through scan, which forwards its arguments to
 * vsscanf_s; the file and wide tests call fscanf_s and swscanf_s directly. Each stored %s, %c or
 * %[ field takes two arguments, a pointer and then an unsigned capacity in elements, so a format
 * and its argument list have to change together. Buffers are reused within a test and refilled
 * with text such as "junk" where a later check must tell an emptied destination from an untouched
 * one.
 */
#include "native/libagentutil/include/agentutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// sscanf_s with a format the compiler does not check.
int scan(const char* input, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The result is kept in r because va_end has to run before the function returns.
    const int r = vsscanf_s(input, format, args);
    va_end(args);
    return r;
}

// Capacity includes the terminator for %s but not for %c: "abcd" needs 5 with %s, while two
// characters fit a capacity of 2 with %2c.
TEST(BoundScanf, StringsAndCharacters) {
    int n = 0;
    char text[16] = "junk";
    EXPECT_EQ(scan("42 abc", "%d %s", &n, text, 10u), 2);
    EXPECT_EQ(n, 42);
    EXPECT_STREQ(text, "abc");

    std::strcpy(text, "junk");
    // A field that does not fit is not cut to "ab"; the destination is emptied and the conversion
    // is not counted.
    EXPECT_EQ(scan("abcd", "%s", text, 3u), 0) << "too long for its destination";
    EXPECT_STREQ(text, "");
    EXPECT_EQ(scan("abcd", "%s", text, 5u), 1);
    EXPECT_STREQ(text, "abcd");

    char two[4] = "xyz";
    EXPECT_EQ(scan("abc", "%3c", two, 2u), 0);
    EXPECT_EQ(two[0], '\0');
    // The two characters overwrite x and y only, so the old z in third place shows that nothing
    // was written after them.
    std::strcpy(two, "xyz");
    EXPECT_EQ(scan("abc", "%2c", two, 2u), 1);
    EXPECT_EQ(std::string(two, 3), "abz") << "no terminator after characters";

    std::strcpy(text, "junk");
    EXPECT_EQ(scan("", "%s", text, 10u), -1);
    EXPECT_STREQ(text, "") << "an empty input clears the first destination";
    EXPECT_EQ(scan("   ", "%d", &n), -1);

    int count = 0;
    // %n takes a pointer without a capacity, stores the 3 characters used so far and adds nothing
    // to the result.
    EXPECT_EQ(scan("abc", "%s%n", text, 10u, &count), 1);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(count, 3);
    // The starred field consumes "a" without taking an argument, so text belongs to the second %s.
    EXPECT_EQ(scan("a b", "%*s %s", text, 10u), 1);
    EXPECT_STREQ(text, "b");
    // A null destination gives -1, whereas a real one with a capacity of zero gives 0.
    EXPECT_EQ(scan("abc", "%s", static_cast<char*>(nullptr), 10u), -1);
    EXPECT_EQ(scan("abc", "%s", text, 0u), 0);
    EXPECT_EQ(scan("abc", "%{", text, 10u), 0) << "ends after taking its pointer and size";
}

TEST(BoundScanf, ScanSets) {
    char text[16];
    EXPECT_EQ(scan("abcd", "%[a-c]", text, 16u), 1);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(scan("x,y", "%[^,]", text, 16u), 1);
    EXPECT_STREQ(text, "x");
    // A ] directly after the opening bracket is a member of the set, so the second ] closes it.
    EXPECT_EQ(scan("]x]", "%[]x]", text, 16u), 1);
    EXPECT_STREQ(text, "]x]");
    // A range written backwards is no range: z, - and a match as three single characters, and b
    // ends the field.
    EXPECT_EQ(scan("z-ab", "%[z-a]", text, 16u), 1);
    EXPECT_STREQ(text, "z-a");
    EXPECT_EQ(scan("a-c-e", "%[a-c-e]", text, 16u), 1);
    EXPECT_STREQ(text, "a-c-e");
    std::strcpy(text, "junk");
    EXPECT_EQ(scan("abc", "%[abc", text, 16u), 0) << "an unclosed set empties the destination";
    EXPECT_STREQ(text, "");
    EXPECT_EQ(scan("q", "%[ab]", text, 16u), 0);
    // The width stops the first field after two letters and leaves "aa" for %s. The second field
    // goes to the upper half of the same 16-character buffer, so both can be checked afterwards.
    EXPECT_EQ(scan("aaaa", "%2[a]%s", text, 16u, text + 8, 8u), 2);
    EXPECT_STREQ(text, "aa");
    EXPECT_STREQ(text + 8, "aa");
}

// The expected values follow from clamping to 64 bits first and then keeping the low bits that fit
// the destination. So 2147483648 becomes INT32_MIN in 32 bits, and a huge positive number becomes
// INT64_MAX, whose low 32 bits are all ones, hence -1. INT64_MIN has 32 low zero bits, hence 0.
TEST(BoundScanf, IntegersSaturate) {
    int32_t i = 0;
    uint32_t u = 0;
    int8_t c = 0;
    int64_t ll = 0;
    uint64_t ull = 0;
    EXPECT_EQ(scan("2147483648", "%d", &i), 1);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(scan("99999999999999999999", "%d", &i), 1);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(scan("-99999999999999999999", "%d", &i), 1);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(scan("-1", "%u", &u), 1);
    EXPECT_EQ(u, 4294967295u);
    // This is -(2^32 + 1), within 64 bits, so no clamping occurs; its low 32 bits equal those of
    // -1.
    EXPECT_EQ(scan("-4294967297", "%u", &u), 1);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(scan("-5", "%u", &u), 1);
    EXPECT_EQ(u, 4294967291u);
    // 300 is 256 + 44, and the low byte keeps 44.
    EXPECT_EQ(scan("300", "%hhd", &c), 1);
    EXPECT_EQ(c, 44);
    EXPECT_EQ(scan("9223372036854775808", "%lld", &ll), 1);
    EXPECT_EQ(ll, INT64_MAX);
    EXPECT_EQ(scan("-9223372036854775809", "%lld", &ll), 1);
    EXPECT_EQ(ll, INT64_MIN);
    // Exactly the minimum, to set beside the clamped value one below it.
    EXPECT_EQ(scan("-9223372036854775808", "%lld", &ll), 1);
    EXPECT_EQ(ll, INT64_MIN);
    EXPECT_EQ(scan("18446744073709551616", "%llu", &ull), 1);
    EXPECT_EQ(ull, UINT64_MAX);
    EXPECT_EQ(scan("18446744073709551615", "%llu", &ull), 1);
    EXPECT_EQ(ull, UINT64_MAX);
    // Seventeen hex digits need 68 bits, so the value clamps.
    EXPECT_EQ(scan("fffffffffffffffff", "%llx", &ull), 1);
    EXPECT_EQ(ull, UINT64_MAX);
    int16_t s = 0;
    EXPECT_EQ(scan("-1", "%hu", &s), 1);
    // Without the cast, s would be promoted to the int -1 and differ from 0xFFFF.
    EXPECT_EQ(static_cast<uint16_t>(s), 0xFFFF);
    EXPECT_EQ(scan("123456", "%3d%d", &i, &u), 2);
    EXPECT_EQ(i, 123);
    EXPECT_EQ(u, 456u);
}

TEST(BoundScanf, Radixes) {
    int i = 0;
    // %i takes its base from the prefix: 0x gives 16 + 10 = 26, a leading 0 makes 017 octal, 8 + 7
    // = 15.
    EXPECT_EQ(scan("0x1A", "%i", &i), 1);
    EXPECT_EQ(i, 26);
    EXPECT_EQ(scan("017", "%i", &i), 1);
    EXPECT_EQ(i, 15);
    EXPECT_EQ(scan("0", "%i", &i), 1);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(scan("-0x10", "%i", &i), 1);
    EXPECT_EQ(i, -16);
    EXPECT_EQ(scan("0x1A", "%x", &i), 1);
    EXPECT_EQ(i, 26);
    EXPECT_EQ(scan("777", "%o", &i), 1);
    EXPECT_EQ(i, 511);
    void* p = nullptr;
    char rest[8];
    EXPECT_EQ(scan("1a", "%p", &p), 1);
    EXPECT_EQ(p, reinterpret_cast<void*>(0x1a));
    // %p reads bare hex digits and knows no 0x prefix, so it stops after the 0, stores null and
    // leaves "x1a" for %s.
    EXPECT_EQ(scan("0x1a", "%p%s", &p, rest, 8u), 2);
    EXPECT_EQ(p, nullptr);
    EXPECT_STREQ(rest, "x1a");
    long long wide = 0;
    // The I64 prefix stores 64 bits, so the destination must be a long long.
    EXPECT_EQ(scan("12", "%I64d", &wide), 1);
    EXPECT_EQ(wide, 12);
    EXPECT_EQ(scan("0x5", "%1i", &i), 1) << "a width of one takes the 0 only";
    EXPECT_EQ(i, 0);
}

// Exact comparison works for the short inputs because their values are exact in binary.
TEST(BoundScanf, Floats) {
    float f = 0;
    double d = 0;
    long double ld = 0;
    EXPECT_EQ(scan("1.5e3", "%f", &f), 1);
    EXPECT_EQ(f, 1500.0f);
    EXPECT_EQ(scan("2.25", "%lf", &d), 1);
    EXPECT_EQ(d, 2.25);
    EXPECT_EQ(scan("3.5", "%Lf", &ld), 1);
    EXPECT_EQ(ld, 3.5L);
    EXPECT_EQ(scan(".5", "%f", &f), 1);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(scan("e5", "%f", &f), 0);
    // The width counts the sign and the point: "-12." is taken and "5x" stays unread.
    EXPECT_EQ(scan("-12.5x", "%4f", &f), 1);
    EXPECT_EQ(f, -12.0f);
    // A number text longer than the stack buffer grows on the heap.
    const std::string digits = "1" + std::string(1000, '0') + "e-1000";
    // The text has 1007 characters and means 10^1000 times 10^-1000. Losing the exponent at its
    // end would change the result from 1 to an overflow.
    EXPECT_EQ(scan(digits.c_str(), "%lf", &d), 1);
    EXPECT_DOUBLE_EQ(d, 1.0);
}

TEST(BoundScanf, LiteralsAndErrors) {
    int n = 0;
    EXPECT_EQ(scan("y5", "x%d", &n), 0);
    EXPECT_EQ(scan("a", "%%", &n), -1);
    EXPECT_EQ(scan("5%", "%d%%", &n), 1);
    EXPECT_EQ(scan("5", "%d", static_cast<int*>(nullptr)), -1);
    // A width of zero ends the scan with 0, unlike the oversized width below, which gives -1.
    EXPECT_EQ(scan("5", "%0d", &n), 0);
    EXPECT_EQ(scan("5", "%99999999999d", &n), -1) << "a width beyond the bound";
    // The 5 has already been converted here, yet a malformed format returns -1 instead of the
    // count 1.
    EXPECT_EQ(scan("5 q", "%d %", &n), -1) << "a directive cut off at the format's end";
    EXPECT_EQ(scan("5 q", "%d %5", &n), -1);
    EXPECT_EQ(scan("5 q", "%d %y", &n), -1) << "an unknown letter must match itself";
    EXPECT_EQ(scan("5 y", "%d %y", &n), 1);
    EXPECT_EQ(scan(nullptr, "%d", &n), -1);
    EXPECT_EQ(scan("5", nullptr, &n), -1);
}

// Successive calls on one FILE must continue right after the last character used, so that they can
// be mixed with ftell and fgetc.
TEST(BoundScanf, FileKeepsItsPosition) {
    char path[] = "/tmp/agentutil-scan-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The mark is a separate literal because \xBF followed directly by 12 would be read as one
    // longer hex escape.
    const std::string content = "\xEF\xBB\xBF" "12 34 rest of the line\n" + std::string(3000, 'z') + " 77";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    FILE* file = std::fopen(path, "r");
    ASSERT_NE(file, nullptr);
    int a = 0, b = 0;
    EXPECT_EQ(fscanf_s(file, "%d", &a), 1);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(std::ftell(file), 5) << "after the mark and the last character used";
    EXPECT_EQ(fscanf_s(file, "%d", &b), 1);
    EXPECT_EQ(b, 34);
    char word[8];
    EXPECT_EQ(fscanf_s(file, "%s", word, 8u), 1);
    EXPECT_STREQ(word, "rest");
    EXPECT_EQ(std::fgetc(file), ' ');
    // A field across block boundaries.
    static char big[4000];
    // The three starred fields skip "of", "the" and "line" and are not counted, so the result is
    // 2.
    EXPECT_EQ(fscanf_s(file, "%*s %*s %*s %s %d", big, 4000u, &a), 2);
    EXPECT_EQ(std::strlen(big), 3000u);
    EXPECT_EQ(a, 77);
    EXPECT_EQ(fscanf_s(file, "%d", &a), -1) << "end of the file";
    std::fclose(file);
    unlink(path);
    EXPECT_EQ(fscanf_s(nullptr, "%d", &a), -1);
}

// In the wide functions %s still stores narrow text, while %ls and %S store wchar_t. Capacities
// count elements, so a wchar_t[16] is passed as 16, not as its size in bytes.
TEST(BoundScanf, WideEngine) {
    char narrow[16];
    wchar_t wide[16];
    int n = 0;
    EXPECT_EQ(swscanf_s(L"abc def 12", L"%s %ls %d", narrow, 16u, wide, 16u, &n), 3);
    EXPECT_STREQ(narrow, "abc");
    EXPECT_EQ(std::wstring(wide), L"def");
    EXPECT_EQ(n, 12);
    EXPECT_EQ(swscanf_s(L"xyz", L"%S", wide, 16u), 1);
    EXPECT_EQ(std::wstring(wide), L"xyz");
    EXPECT_EQ(swscanf_s(L"x\x263ay", L"%s", narrow, 16u), 1);
    EXPECT_STREQ(narrow, "xy") << "a character the locale cannot convert is left out";
    EXPECT_EQ(swscanf_s(L"ab\x263a", L"%l[a-b\x263a]", wide, 16u), 1);
    EXPECT_EQ(std::wstring(wide), L"ab\x263a");
    EXPECT_EQ(swscanf_s(L"ab\x1F600", L"%l[^,]", wide, 16u), 1);
    EXPECT_EQ(std::wstring(wide), L"ab") << "characters beyond 0xFFFF never match a set";
    double d = 0;
    EXPECT_EQ(swscanf_s(L"-2.5e1", L"%lf", &d), 1);
    EXPECT_EQ(d, -25.0);
    EXPECT_EQ(swscanf_s(L"", L"%ls", wide, 16u), -1);
    EXPECT_EQ(wide[0], L'\0');
    EXPECT_EQ(swscanf_s(L"abcd", L"%ls", wide, 3u), 0);
    EXPECT_EQ(wide[0], L'\0');

    // The UTF-8 checks run only where this locale is installed. The locale belongs to the whole
    // process, so it is set back to "C" at the end.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
        // The first three bytes decode to U+263A, and \xff cannot begin a UTF-8 character. The
        // stored text ends with the ?, without the ! that follows.
        EXPECT_EQ(scan("\xe2\x98\xba\xff!", "%ls", wide, 16u), 1);
        EXPECT_EQ(std::wstring(wide), L"\x263a?") << "a sequence that never converts stores ?";
        EXPECT_EQ(swscanf_s(L"\x263a", L"%s", narrow, 3u), 0) << "three bytes do not fit in two";
        EXPECT_EQ(swscanf_s(L"\x263a", L"%s", narrow, 4u), 1);
        EXPECT_STREQ(narrow, "\xe2\x98\xba");
        std::setlocale(LC_CTYPE, "C");
    }
}

// BoundClearDestBuf empties the destination of a leading %s or closed %[ set, even when the input
// has text. With %c, a starred field, an unclosed set or a zero capacity it leaves the buffer as
// it was.
TEST(BoundScanf, ClearDestination) {
    char text[8] = "junk";
    auto clear = [](const char* input, const char* format, ...) {
        va_list args;
        va_start(args, format);
        BoundClearDestBuf(input, format, args);
        va_end(args);
    };
    clear("abc", "x %d %s", text, 8u);
    EXPECT_STREQ(text, "junk") << "only the first directive counts";
    clear("abc", "%s", text, 8u);
    EXPECT_STREQ(text, "");
    std::strcpy(text, "junk");
    clear("abc", "%c", text, 8u);
    EXPECT_STREQ(text, "junk");
    clear("", "%[ab]", text, 8u);
    EXPECT_STREQ(text, "");
    std::strcpy(text, "junk");
    clear("", "%[ab", text, 8u);
    EXPECT_STREQ(text, "junk");
    clear("", "%*s", text, 8u);
    EXPECT_STREQ(text, "junk");
    clear("", "%s", text, 0u);
    EXPECT_STREQ(text, "junk");
}

}  // namespace
