/*
 * Checks the bounded copy, move and fill functions on small buffers, comparing both the returned
 * code and the bytes left in the destination. A code ending in _RESET goes with a destination
 * overwritten over its whole stated size, with zeros for copies and moves and with the fill byte
 * for fills. The codes without that ending go with a null destination or an unusable size. The
 * copy variants share one table so that they must give the same answers, except where SizeLimit
 * pins a difference.
 */
#include "native/libagentutil/include/agentutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using CopyFn = int (*)(void*, size_t, const void*, size_t);
using FillFn = int (*)(void*, size_t, int, size_t);

struct CopyMember {
    const char* name;
    CopyFn fn;
};
const CopyMember kCopies[] = {{"memcpy_s", memcpy_s}, {"memcpy_sOptAsm", memcpy_sOptAsm}, {"memcpy_sOptTc", memcpy_sOptTc}};

bool allBytes(const unsigned char* p, size_t n, unsigned char v) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != v) return false;
    }
    return true;
}

// The destination is refilled with 'x' before each refusal that resets, so the zeros found
// afterwards can only come from the call under test.
TEST(BoundMemory, CopyResultsAndResets) {
    for (const auto& m : kCopies) {
        SCOPED_TRACE(m.name);
        // The source has 16 bytes, so a count of 11 stays inside it and is refused only because
        // the destination holds 10.
        unsigned char dest[10];
        const unsigned char src[16] = "0123456789abcde";

        std::memset(dest, 'x', sizeof dest);
        EXPECT_EQ(m.fn(dest, 10, src, 0), 0);
        EXPECT_TRUE(allBytes(dest, 10, 'x')) << "a count of 0 copies nothing";

        EXPECT_EQ(m.fn(dest, 10, src, 10), 0);
        EXPECT_EQ(std::memcmp(dest, src, 10), 0);

        std::memset(dest, 'x', sizeof dest);
        EXPECT_EQ(m.fn(dest, 10, src, 11), BOUND_ERANGE_RESET);
        EXPECT_TRUE(allBytes(dest, 10, 0));

        std::memset(dest, 'x', sizeof dest);
        EXPECT_EQ(m.fn(dest, 10, nullptr, 3), BOUND_EINVAL_RESET);
        EXPECT_TRUE(allBytes(dest, 10, 0));

        EXPECT_EQ(m.fn(nullptr, 10, src, 3), BOUND_EINVAL);
        EXPECT_EQ(m.fn(nullptr, 0, src, 3), BOUND_ERANGE) << "the size test comes first";
        EXPECT_EQ(m.fn(dest, 0, src, 0), BOUND_ERANGE);

        std::memset(dest, 'x', sizeof dest);
        EXPECT_EQ(m.fn(dest, 10, dest, 5), 0);
        EXPECT_TRUE(allBytes(dest, 10, 'x')) << "same address copies nothing";

        // Short and long copies, aligned and not, through the inline path and the library.
        for (size_t count : {1u, 7u, 8u, 9u, 31u, 64u, 65u, 200u}) {
            // A shift of 1 moves both pointers off the vectors' alignment. The 8 spare bytes leave
            // room for it, while the stated size equals the count, an exact fit.
            for (size_t shift : {0u, 1u}) {
                std::vector<unsigned char> from(count + 8), to(count + 8, 0);
                // Neighbouring values differ by 7, so a copy that is off by one position fails the
                // comparison.
                for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<unsigned char>(i * 7 + 1);
                EXPECT_EQ(m.fn(to.data() + shift, count, from.data() + shift, count), 0);
                EXPECT_EQ(std::memcmp(to.data() + shift, from.data() + shift, count), 0) << count << "/" << shift;
            }
        }
    }
}

TEST(BoundMemory, OverlapIsJudgedOnTheCount) {
    for (const auto& m : kCopies) {
        SCOPED_TRACE(m.name);
        unsigned char area[64];
        for (size_t i = 0; i < sizeof area; ++i) area[i] = static_cast<unsigned char>(i + 1);
        unsigned char* src = area;
        // Destination starts at source + count - 1: overlapping, zeroed.
        EXPECT_EQ(m.fn(src + 7, 16, src, 8), BOUND_EOVERLAP_RESET);
        // The reset clears all 16 bytes of the stated size, not just the 8 of the count.
        EXPECT_TRUE(allBytes(src + 7, 16, 0));
        for (size_t i = 0; i < sizeof area; ++i) area[i] = static_cast<unsigned char>(i + 1);
        // Destination starts exactly at source + count: copied.
        EXPECT_EQ(m.fn(src + 8, 16, src, 8), 0);
        EXPECT_EQ(area[8], 1);
        EXPECT_EQ(area[15], 8);
        // Destination before the source with its end reaching into it.
        for (size_t i = 0; i < sizeof area; ++i) area[i] = static_cast<unsigned char>(i + 1);
        // The destination covers 20 to 27 and the source 25 to 32, so they share 25 to 27.
        EXPECT_EQ(m.fn(area + 20, 8, area + 25, 8), BOUND_EOVERLAP_RESET);
        EXPECT_TRUE(allBytes(area + 20, 8, 0));
    }
}

// The stated sizes far exceed the four real bytes. The count must stay at 4 and no call here may
// end in a reset, which would write the whole stated size.
TEST(BoundMemory, SizeLimit) {
    unsigned char dest[4] = {1, 2, 3, 4};
    const unsigned char src[4] = {9, 9, 9, 9};
    EXPECT_EQ(memcpy_s(dest, 0x7FFFFFFF, src, 4), 0);
    EXPECT_EQ(memcpy_s(dest, 0x80000000UL, src, 4), BOUND_ERANGE);
    EXPECT_EQ(memcpy_sOptAsm(dest, 0x80000000UL, src, 4), BOUND_ERANGE);
    EXPECT_EQ(memcpy_sOptTc(dest, 0x80000000UL, src, 4), 0) << "its fast path skips the maximum";
    EXPECT_EQ(memset_sOptTc(dest, 0x80000000UL, 7, 4), 0);
    EXPECT_EQ(memset_sOptAsm(dest, 0x80000000UL, 7, 4), BOUND_ERANGE);
}

TEST(BoundMemory, MemmoveAllowsOverlap) {
    char text[] = "abcdefghij";
    // Six bytes move up by two, giving "ab", then "abcdef", then the untouched "ij".
    EXPECT_EQ(memmove_s(text + 2, 8, text, 6), 0);
    EXPECT_STREQ(text, "ababcdefij");
    EXPECT_EQ(memmove_s(text, 10, text, 5), 0);
    char dest[4] = "xyz";
    EXPECT_EQ(memmove_s(dest, 4, nullptr, 1), BOUND_EINVAL_RESET);
    EXPECT_TRUE(allBytes(reinterpret_cast<unsigned char*>(dest), 4, 0));
    EXPECT_EQ(memmove_s(dest, 4, "abcde", 5), BOUND_ERANGE_RESET);
    EXPECT_EQ(memmove_s(nullptr, 4, "a", 1), BOUND_EINVAL);
}

TEST(BoundMemory, FillMembers) {
    const FillFn fills[] = {memset_s, memset_sOptAsm, memset_sOptTc};
    for (FillFn fn : fills) {
        unsigned char dest[40];
        std::memset(dest, 0, sizeof dest);
        EXPECT_EQ(fn(dest, 8, 0x41, 9), BOUND_ERANGE_RESET);
        EXPECT_TRUE(allBytes(dest, 8, 0x41)) << "refused fill uses the fill byte";
        EXPECT_EQ(dest[8], 0);
        EXPECT_EQ(fn(dest, 0, 0x41, 0), 0) << "size 0 with count 0 is nothing to do";
        EXPECT_EQ(fn(nullptr, 0, 0x41, 0), BOUND_ERANGE);
        EXPECT_EQ(fn(nullptr, 8, 0x41, 1), BOUND_EINVAL);
        // An odd start and a length of 37 leave dest[38] as the first byte beyond the fill, still
        // zero from the memset.
        EXPECT_EQ(fn(dest + 1, 39, 0x5A, 37), 0);
        EXPECT_TRUE(allBytes(dest + 1, 37, 0x5A));
        EXPECT_EQ(dest[38], 0);
    }
}

TEST(BoundMemory, WideMembers) {
    wchar_t dest[4] = {L'a', L'b', L'c', L'd'};
    const wchar_t src[5] = {L'1', L'2', L'3', L'4', L'5'};
    EXPECT_EQ(wmemcpy_s(nullptr, 4, src, 5), BOUND_ERANGE) << "a missing destination with a big count gives 34";
    EXPECT_EQ(wmemcpy_s(dest, 4, src, 5), BOUND_ERANGE_RESET);
    EXPECT_TRUE(allBytes(reinterpret_cast<unsigned char*>(dest), sizeof dest, 0));
    EXPECT_EQ(wmemcpy_s(dest, 4, src, 4), 0);
    EXPECT_EQ(std::wmemcmp(dest, src, 4), 0);
    // Sizes count wchar_t elements but the limit is in bytes: 0x20000000 elements of 4 bytes make
    // 0x80000000, one more than the largest accepted size.
    EXPECT_EQ(wmemcpy_s(dest, 0x20000000UL, src, 1), BOUND_ERANGE);
    EXPECT_EQ(wmemcpy_s(dest, 0, src, 0), BOUND_ERANGE);
    wchar_t text[6] = L"abcde";
    EXPECT_EQ(wmemmove_s(text + 1, 5, text, 4), 0);
    EXPECT_EQ(std::wstring(text), L"aabcd");
    // The same ranges that wmemmove_s has just accepted are refused by wmemcpy_s because they
    // overlap.
    EXPECT_EQ(wmemcpy_s(text + 1, 5, text, 4), BOUND_EOVERLAP_RESET);
}

}  // namespace
