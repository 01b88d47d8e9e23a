/*
 * Checks the bounded copy, append, token and line functions by their return codes and by what they
 * leave in the destination. Wherever a test looks at the buffer, a code ending in _RESET goes with
 * an emptied destination, while plain BOUND_ERANGE leaves it untouched. Sizes count elements and
 * include the terminator, in wchar_t units for the wide functions. The tables start each case from
 * a fresh buffer, and the gets_s test swaps the process's standard input, so it has to put it
 * back.
 */
#include "native/libagentutil/include/agentutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

TEST(BoundString, StrcpyTable) {
    struct Case {
        size_t size;
        const char* src;
        int result;
        const char* text;
    };
    // The size must cover the terminator: "abc" fits 4 exactly and "abcd" needs 5. The last text
    // has 36 characters and needs 37 of its 40.
    const Case cases[] = {
        {4, "abc", 0, "abc"},
        {4, "abcd", BOUND_ERANGE_RESET, ""},
        {1, "", 0, ""},
        {1, "a", BOUND_ERANGE_RESET, ""},
        {40, "a longer text than thirty-two bytes!", 0, "a longer text than thirty-two bytes!"},
    };
    for (const auto& c : cases) {
        // The array is larger than any size in the table, and its old text tells a reset from a
        // buffer that was never touched.
        char dest[64] = "unchanged";
        EXPECT_EQ(strcpy_s(dest, c.size, c.src), c.result) << c.src;
        EXPECT_STREQ(dest, c.text) << c.src;
    }
    char dest[8] = "keep";
    // A size of zero or 0x80000000 is refused before the destination is written, so "keep"
    // survives until the null source resets it.
    EXPECT_EQ(strcpy_s(dest, 0, "a"), BOUND_ERANGE);
    EXPECT_EQ(strcpy_s(dest, 0x80000000UL, "a"), BOUND_ERANGE);
    EXPECT_EQ(strcpy_s(nullptr, 8, "a"), BOUND_EINVAL);
    EXPECT_STREQ(dest, "keep");
    EXPECT_EQ(strcpy_s(dest, 8, nullptr), BOUND_EINVAL_RESET);
    EXPECT_STREQ(dest, "");
}

TEST(BoundString, StrcpySameAddressAndOverlap) {
    char same[8] = "abc";
    EXPECT_EQ(strcpy_s(same, 8, same), 0);
    EXPECT_STREQ(same, "abc");
    // Copying onto itself changes nothing but is still measured: "abc" needs 4, so a size of 3
    // resets it.
    EXPECT_EQ(strcpy_s(same, 3, same), BOUND_ERANGE_RESET);
    EXPECT_STREQ(same, "");

    char area[32] = "abcdef";
    // Destination exactly at the source's terminator overlaps; one later does not.
    EXPECT_EQ(strcpy_s(area + 6, 10, area), BOUND_EOVERLAP_RESET);
    std::strcpy(area, "abcdef");
    EXPECT_EQ(strcpy_s(area + 7, 10, area), 0);
    EXPECT_STREQ(area + 7, "abcdef");
    std::strcpy(area, "abcdef");
    // Overlap counts in this direction too: "cdef" and its terminator would fill indexes 0 to 4,
    // while the source begins at 2.
    EXPECT_EQ(strcpy_s(area, 10, area + 2), BOUND_EOVERLAP_RESET);
    EXPECT_STREQ(area, "");
}

// The _error functions give the verdict of a copy without making it. Success leaves the old text
// and failure empties it, except that a count of zero succeeds and still empties it.
TEST(BoundString, StrcpyErrorValidatesOnly) {
    char dest[8] = "keep";
    EXPECT_EQ(strcpy_error(dest, 8, "abc"), 0);
    EXPECT_STREQ(dest, "keep");
    EXPECT_EQ(strcpy_error(dest, 3, "abc"), BOUND_ERANGE_RESET);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(strncpy_error(dest, 8, "abcdef", 3), 0);
    EXPECT_EQ(strncpy_error(dest, 4, "abcdef", 10), BOUND_ERANGE_RESET);
    std::strcpy(dest, "keep");
    EXPECT_EQ(strncpy_error(dest, 4, "abcdef", 0), 0);
    EXPECT_STREQ(dest, "");
}

TEST(BoundString, StrncpyTable) {
    struct Case {
        size_t size;
        const char* src;
        size_t count;
        int result;
        const char* text;
    };
    // The shorter of source and count decides the room needed. Size 4 takes "abcdef" with count 3,
    // since 3 + 1 = 4, but not with count 4; "abc" with count 10 fits because the source ends
    // first. A count of 0x80000000 is refused although "abc" would fit.
    const Case cases[] = {
        {10, "abcdef", 3, 0, "abc"},
        {4, "abcdef", 10, BOUND_ERANGE_RESET, ""},
        {4, "abc", 10, 0, "abc"},
        {10, "abc", 0, 0, ""},
        {10, "abc", 0x80000000UL, BOUND_ERANGE_RESET, ""},
        {4, "abcdef", 4, BOUND_ERANGE_RESET, ""},
        {4, "abcdef", 3, 0, "abc"},
    };
    for (const auto& c : cases) {
        char dest[16] = "unchanged";
        EXPECT_EQ(strncpy_s(dest, c.size, c.src, c.count), c.result) << c.src << "/" << c.count;
        EXPECT_STREQ(dest, c.text) << c.src << "/" << c.count;
    }
    char same[10] = "abcdef";
    EXPECT_EQ(strncpy_s(same, 10, same, 3), 0);
    EXPECT_STREQ(same, "abc") << "the narrow twin cuts at the count on one address";
}

TEST(BoundString, StrcatTable) {
    struct Case {
        const char* start;
        size_t size;
        const char* src;
        int result;
        const char* text;
    };
    // Both texts and one terminator must fit: 2 + 3 + 1 = 6, so 6 passes and 5 resets.
    const Case cases[] = {
        {"ab", 8, "cde", 0, "abcde"},
        {"ab", 5, "cde", BOUND_ERANGE_RESET, ""},
        {"ab", 6, "cde", 0, "abcde"},
        {"", 1, "", 0, ""},
    };
    for (const auto& c : cases) {
        char dest[16];
        std::strcpy(dest, c.start);
        EXPECT_EQ(strcat_s(dest, c.size, c.src), c.result) << c.start << "+" << c.src;
        EXPECT_STREQ(dest, c.text);
    }
    char full[4] = {'a', 'b', 'c', 'd'};
    char holder[8] = "xyz";
    EXPECT_EQ(strcat_s(full, 4, holder), BOUND_EINVAL_RESET) << "no terminator within the size";
    EXPECT_EQ(full[0], '\0');

    char self[8] = "abc";
    // Doubling "abc" would need 7 of the 8 characters, but appending a buffer to itself is refused
    // all the same.
    EXPECT_EQ(strcat_s(self, 8, self), BOUND_ERANGE_RESET);
    EXPECT_STREQ(self, "");
    char selfFull[4] = {'a', 'b', 'c', 'd'};
    // The missing terminator is reported ahead of the shared address.
    EXPECT_EQ(strcat_s(selfFull, 4, selfFull), BOUND_EINVAL_RESET);

    char area[16] = "ab";
    // The append would begin at index 2, which is also the terminator of the source "b".
    EXPECT_EQ(strcat_s(area, 16, area + 1), BOUND_EOVERLAP_RESET);

    char dest[8] = "ab";
    EXPECT_EQ(strncat_s(dest, 8, "cdefgh", 3), 0);
    EXPECT_STREQ(dest, "abcde");
    EXPECT_EQ(strncat_s(dest, 8, "xyz", 0x80000000UL), BOUND_ERANGE_RESET);
    EXPECT_STREQ(dest, "");
    std::strcpy(dest, "ab");
    EXPECT_EQ(strncat_s(dest, 8, "cdefghij", 8), BOUND_ERANGE_RESET);
    std::strcpy(dest, "ab");
    // 2 + 5 + 1 fills the 8 exactly, whereas the count of 8 above would need 11.
    EXPECT_EQ(strncat_s(dest, 8, "cdefghij", 5), 0);
    EXPECT_STREQ(dest, "abcdefg");
}

// The position between calls lives in context, and a null text means go on from there. Runs of
// delimiters count as one and those at either end are skipped, so no empty token comes back. The
// text is a writable array because tokens are terminated in place.
TEST(BoundString, Strtok) {
    char text[] = "|a||b|";
    char* context = nullptr;
    EXPECT_STREQ(strtok_s(text, "|", &context), "a");
    EXPECT_STREQ(strtok_s(nullptr, "|", &context), "b");
    EXPECT_EQ(strtok_s(nullptr, "|", &context), nullptr);
    EXPECT_EQ(strtok_s(nullptr, "|", &context), nullptr);

    char whole[] = "a b";
    context = nullptr;
    // With no delimiters the whole text is one token.
    EXPECT_STREQ(strtok_s(whole, "", &context), "a b");
    EXPECT_EQ(strtok_s(whole, "|", nullptr), nullptr);
    EXPECT_EQ(strtok_s(whole, nullptr, &context), nullptr);
    context = nullptr;
    // A null text together with a null context has nothing to continue, so the result is null.
    EXPECT_EQ(strtok_s(nullptr, "|", &context), nullptr);

    wchar_t wide[] = L"x,,y";
    wchar_t* wcontext = nullptr;
    EXPECT_EQ(std::wstring(wcstok_s(wide, L",", &wcontext)), L"x");
    EXPECT_EQ(std::wstring(wcstok_s(nullptr, L",", &wcontext)), L"y");
    EXPECT_EQ(wcstok_s(nullptr, L",", &wcontext), nullptr);
}

TEST(BoundString, WideMembers) {
    wchar_t dest[8] = L"keep";
    EXPECT_EQ(wcscpy_s(dest, 4, L"abc"), 0);
    EXPECT_EQ(std::wstring(dest), L"abc");
    EXPECT_EQ(wcscpy_s(dest, 4, L"abcd"), BOUND_ERANGE_RESET);
    EXPECT_EQ(dest[0], L'\0');
    // The wide limit is 0x80000000 bytes divided by the 4 bytes of a wchar_t on Linux.
    EXPECT_EQ(wcscpy_s(dest, 0x20000000UL, L"a"), BOUND_ERANGE);

    wchar_t same[4] = {L'a', L'b', L'c', L'd'};
    // The array has no terminator within its 4 elements, so the text cannot fit even on its own
    // address.
    EXPECT_EQ(wcscpy_s(same, 4, same), BOUND_ERANGE_RESET);
    wchar_t sameFits[8] = L"abc";
    EXPECT_EQ(wcscpy_s(sameFits, 8, sameFits), 0);
    EXPECT_EQ(std::wstring(sameFits), L"abc");

    wchar_t cut[10] = L"abcdef";
    EXPECT_EQ(wcsncpy_s(cut, 10, cut, 3), 0);
    EXPECT_EQ(std::wstring(cut), L"abcdef") << "the wide twin leaves one address alone";
    EXPECT_EQ(wcsncpy_s(dest, 8, L"abcdef", 3), 0);
    EXPECT_EQ(std::wstring(dest), L"abc");
    EXPECT_EQ(wcsncpy_s(dest, 8, L"abc", 0x20000000UL), BOUND_ERANGE_RESET);
    EXPECT_EQ(wcsncpy_s(dest, 8, L"abc", 0), 0);
    EXPECT_EQ(dest[0], L'\0');

    wchar_t cat[8] = L"ab";
    EXPECT_EQ(wcscat_s(cat, 8, L"cd"), 0);
    EXPECT_EQ(std::wstring(cat), L"abcd");
    EXPECT_EQ(wcsncat_s(cat, 8, L"efgh", 2), 0);
    EXPECT_EQ(std::wstring(cat), L"abcdef");
    // 6 + 2 + 1 = 9 exceeds the 8 elements.
    EXPECT_EQ(wcscat_s(cat, 8, L"gh"), BOUND_ERANGE_RESET);
}

TEST(BoundString, GetsReadsOneLine) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string input = "abc\r\nsecond line that is long\n";
    ASSERT_EQ(write(pipeFds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing the only write end lets the last gets_s see the end of input instead of waiting for
    // more.
    close(pipeFds[1]);
    // A duplicate keeps the real standard input open while the pipe takes descriptor 0.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(pipeFds[0], 0), 0);
    close(pipeFds[0]);
    clearerr(stdin);

    char line[8];
    // Both the carriage return and the newline are dropped. In the next reads each call takes at
    // most 7 characters, leaving the eighth for the terminator.
    EXPECT_STREQ(gets_s(line, sizeof line), "abc");
    EXPECT_STREQ(gets_s(line, sizeof line), "second ") << "the rest stays for the next read";
    EXPECT_STREQ(gets_s(line, sizeof line), "line th");
    // Neither refused call consumes input, as the next read shows by going on at "at is long".
    EXPECT_EQ(gets_s(line, 0), nullptr);
    EXPECT_EQ(gets_s(nullptr, 8), nullptr);
    char rest[64];
    EXPECT_STREQ(gets_s(rest, sizeof rest), "at is long");
    EXPECT_EQ(gets_s(rest, sizeof rest), nullptr) << "end of input";

    dup2(savedStdin, 0);
    close(savedStdin);
    // The end-of-file mark set by the last read would otherwise stay on stdin after the descriptor
    // is restored.
    clearerr(stdin);
}

TEST(BoundString, Version) {
    unsigned short version = 0;
    EXPECT_STREQ(GetTvBoundlibVersion(&version), "Tovane Boundlib 3.2.9-b17");
    EXPECT_EQ(version, 0x050B);
    // The number is optional: a null pointer still returns the text.
    EXPECT_STREQ(GetTvBoundlibVersion(nullptr), "Tovane Boundlib 3.2.9-b17");
}

}  // namespace
