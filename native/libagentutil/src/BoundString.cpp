// Bounded string functions, narrow and wide. A refused call that resets its
// destination writes a terminator into the destination's first character.
#include "native/libagentutil/include/agentutil.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// Copies, appends and splits strings in buffers whose size the caller gives in characters. Shared
// templates do this for char and wchar_t, and the exported functions choose the width and its
// length limit. A copy or append first checks its arguments, then measures the source with
// boundedLength, where a result equal to the limit means no terminator was found, then rules out
// overlap, and only then moves characters. The size and the destination pointer are checked before
// the first write, so those refusals leave memory untouched. No state is kept here: a tokenizer's
// position lives in the caller's context.
template <typename C>
size_t boundedLength(const C* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n] != 0) ++n;
    return n;
}

template <>
size_t boundedLength<char>(const char* s, size_t limit) {
    return strnlen(s, limit);
}

template <>
size_t boundedLength<wchar_t>(const wchar_t* s, size_t limit) {
    return wcsnlen(s, limit);
}

template <typename C>
inline uintptr_t addr(const C* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Do the ranges dest[0..dLast] and src[0..sLast] (inclusive, in characters)
// share a character? Equal starts are judged by the callers themselves.
template <typename C>
bool rangesOverlap(const C* dest, size_t dLast, const C* src, size_t sLast) {
    // Compared as integers because relational operators on pointers into unrelated arrays have no
    // dependable result. With char, sLast 3 and dest at src + 3 the ranges share one character; at
    // src + 4 they do not.
    const uintptr_t d = addr(dest), s = addr(src);
    if (d > s) return d <= s + sLast * sizeof(C);
    if (d < s) return s <= d + dLast * sizeof(C);
    return false;
}

// Short strings are copied by inline stores (8 bytes at a time when both
// addresses are aligned), longer ones by the C library.
void copyNarrow(char* dest, const char* src, size_t bytes) {
    if (bytes > 32) {
        std::memcpy(dest, src, bytes);
        return;
    }
    // OR-ing the addresses leaves the low three bits clear only if both are multiples of 8. Twenty
    // aligned bytes go as two words, and the loop below moves the last four; unaligned input goes
    // entirely byte by byte.
    if (((addr(dest) | addr(src)) & 7U) == 0) {
        for (; bytes >= 8; bytes -= 8, dest += 8, src += 8) {
            uint64_t word;
            std::memcpy(&word, src, 8);
            std::memcpy(dest, &word, 8);
        }
    }
    for (; bytes > 0; --bytes) *dest++ = *src++;
}

template <typename C>
void copyChars(C* dest, const C* src, size_t n) {
    if constexpr (sizeof(C) == 1) {
        copyNarrow(dest, src, n);
    } else {
        std::memcpy(dest, src, n * sizeof(C));
    }
}

template <typename C, size_t Max>
int copyError(C* dest, size_t destMax, const C* src) {
    // The order matters: with a bad size or a null destination nothing may be written, so both are
    // refused before the first reset.
    if (destMax == 0 || destMax > Max) return BOUND_ERANGE;
    if (dest == nullptr) return BOUND_EINVAL;
    if (src == nullptr) {
        dest[0] = 0;
        return BOUND_EINVAL_RESET;
    }
    // The + 1 is the terminator. With destMax 4, "abc" needs 4 and passes, while "abcd" needs 5
    // and is refused.
    if (boundedLength(src, destMax) + 1 > destMax) {
        dest[0] = 0;
        return BOUND_ERANGE_RESET;
    }
    // Reached from copyString when dest and src are the same address and the string fits: the copy
    // is already in place, so it succeeds without a write.
    return BOUND_EOK;
}

template <typename C, size_t Max>
int copyString(C* dest, size_t destMax, const C* src) {
    // One test gathers the unusual cases, and copyError then sorts out which code each gets. Equal
    // addresses must leave here, since rangesOverlap reports them as not overlapping.
    if (destMax == 0 || destMax > Max || dest == nullptr || src == nullptr || dest == src) {
        return copyError<C, Max>(dest, destMax, src);
    }
    const size_t n = boundedLength(src, destMax);
    if (n + 1 > destMax) return copyError<C, Max>(dest, destMax, src);
    if (rangesOverlap(dest, n, src, n)) {
        dest[0] = 0;
        return BOUND_EOVERLAP_RESET;
    }
    copyChars(dest, src, n + 1);
    return BOUND_EOK;
}

template <typename C, size_t Max>
int countedCopyError(C* dest, size_t destMax, const C* src, size_t count) {
    if (destMax == 0 || destMax > Max) return BOUND_ERANGE;
    if (dest == nullptr) return BOUND_EINVAL;
    if (src == nullptr) {
        dest[0] = 0;
        return BOUND_EINVAL_RESET;
    }
    if (count > Max) {
        dest[0] = 0;
        return BOUND_ERANGE_RESET;
    }
    // A count of zero is a success that yields an empty string, but only after the pointers and
    // the size have passed.
    if (count == 0) {
        dest[0] = 0;
        return BOUND_EOK;
    }
    if (boundedLength(src, count) >= destMax) {
        dest[0] = 0;
        return BOUND_ERANGE_RESET;
    }
    return BOUND_EOK;
}

// The common tail of strncpy_s and wcsncpy_s once the arguments passed.
template <typename C>
int countedCopyBody(C* dest, size_t destMax, const C* src, size_t count) {
    size_t n;
    // A count below destMax caps n at destMax - 1, so the terminator has room and a longer source
    // is cut: count 2 turns "abcd" into "ab". Otherwise the whole source must fit: with destMax 4
    // and count 10, "abc" passes and "abcd" gives n == 4 and is refused.
    if (count < destMax) {
        n = boundedLength(src, count);
    } else {
        n = boundedLength(src, destMax);
        if (n == destMax) {
            dest[0] = 0;
            return BOUND_ERANGE_RESET;
        }
    }
    if (rangesOverlap(dest, n, src, n)) {
        dest[0] = 0;
        return BOUND_EOVERLAP_RESET;
    }
    // With equal addresses the copy is skipped, yet the terminator below is still written, so the
    // string is cut to count characters in place.
    if (dest != src) copyChars(dest, src, n);
    dest[n] = 0;
    return BOUND_EOK;
}

template <typename C, size_t Max>
int appendString(C* dest, size_t destMax, const C* src, bool counted, size_t count) {
    if (destMax == 0 || destMax > Max) return BOUND_ERANGE;
    if (dest == nullptr) return BOUND_EINVAL;
    if (src == nullptr) {
        dest[0] = 0;
        return BOUND_EINVAL_RESET;
    }
    if (counted && count > Max) {
        dest[0] = 0;
        return BOUND_ERANGE_RESET;
    }
    // If dest has no terminator within destMax, d equals destMax, the room left is 0 and no source
    // character is read; the tests below then refuse the call.
    const size_t d = boundedLength(dest, destMax);
    // The source is only looked at as far as the room left: a longer one is
    // refused either way.
    size_t limit = destMax - d;
    if (counted && count < limit) limit = count;
    const size_t s = boundedLength(src, limit);
    if (rangesOverlap(dest, d + s, src, s)) {
        dest[0] = 0;
        // The compared destination range includes index d + s. For an unterminated dest that is
        // one past its end, so a source starting exactly there is reported as a bad destination,
        // not as an overlap.
        return (addr(src) >= addr(dest + d) && d == destMax) ? BOUND_EINVAL_RESET : BOUND_EOVERLAP_RESET;
    }
    // With destMax 8 and "abcde" in dest, d is 5: appending "xy" ends at 7 and passes, "xyz"
    // reaches 8 and is refused for lack of a terminator slot. Appending a string to itself is
    // caught here, as rangesOverlap ignores equal starts.
    if (d + s >= destMax || dest == src) {
        dest[0] = 0;
        return d == destMax ? BOUND_EINVAL_RESET : BOUND_ERANGE_RESET;
    }
    copyChars(dest + d, src, s);
    dest[d + s] = 0;
    return BOUND_EOK;
}

template <typename C>
bool isDelimiter(C c, const C* delimiters) {
    for (; *delimiters != 0; ++delimiters) {
        if (*delimiters == c) return true;
    }
    return false;
}

// Splits text in place and returns pointers into it. For "a::b" and ":" the first call returns "a"
// and leaves the context at the second colon; the next call, with a null text, skips that colon
// and returns "b"; the one after returns null.
template <typename C>
C* tokenize(C* text, const C* delimiters, C** context) {
    if (context == nullptr || delimiters == nullptr) return nullptr;
    if (text == nullptr) {
        text = *context;
        if (text == nullptr) return nullptr;
    }
    while (*text != 0 && isDelimiter(*text, delimiters)) ++text;
    if (*text == 0) {
        *context = text;
        return nullptr;
    }
    C* token = text;
    while (*text != 0 && !isDelimiter(*text, delimiters)) ++text;
    // At the end of the text the context stays on the terminator rather than moving past it, so
    // later calls find no token and return null again.
    if (*text != 0) {
        *text = 0;
        *context = text + 1;
    } else {
        *context = text;
    }
    return token;
}

}  // namespace

extern "C" {

int strcpy_error(char* strDest, size_t destMax, const char* strSrc) {
    return copyError<char, BOUND_MAX_LEN>(strDest, destMax, strSrc);
}

int strcpy_s(char* strDest, size_t destMax, const char* strSrc) {
    return copyString<char, BOUND_MAX_LEN>(strDest, destMax, strSrc);
}

int strncpy_error(char* strDest, size_t destMax, const char* strSrc, size_t count) {
    return countedCopyError<char, BOUND_MAX_LEN>(strDest, destMax, strSrc, count);
}

int strncpy_s(char* strDest, size_t destMax, const char* strSrc, size_t count) {
    // Each condition here makes strncpy_error return a final result, zero count included, so
    // countedCopyBody can rely on valid pointers and sizes.
    if (count == 0 || count > BOUND_MAX_LEN || strDest == nullptr || strSrc == nullptr || destMax == 0 ||
        destMax > BOUND_MAX_LEN) {
        return strncpy_error(strDest, destMax, strSrc, count);
    }
    return countedCopyBody(strDest, destMax, strSrc, count);
}

int strcat_s(char* strDest, size_t destMax, const char* strSrc) {
    return appendString<char, BOUND_MAX_LEN>(strDest, destMax, strSrc, false, 0);
}

int strncat_s(char* strDest, size_t destMax, const char* strSrc, size_t count) {
    return appendString<char, BOUND_MAX_LEN>(strDest, destMax, strSrc, true, count);
}

char* strtok_s(char* strToken, const char* strDelimit, char** context) {
    return tokenize(strToken, strDelimit, context);
}

int wcscpy_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc) {
    if (destMax != 0 && destMax <= BOUND_WMAX_LEN && strDest != nullptr && strDest == strSrc) {
        if (wcsnlen(strSrc, destMax) == destMax) {
            strDest[0] = 0;
            return BOUND_ERANGE_RESET;
        }
        return BOUND_EOK;
    }
    return copyString<wchar_t, BOUND_WMAX_LEN>(strDest, destMax, strSrc);
}

int wcsncpy_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc, size_t count) {
    // Same order of checks and same codes as countedCopyError, except that a source too long for
    // dest is left for countedCopyBody to find.
    if (destMax == 0 || destMax > BOUND_WMAX_LEN) return BOUND_ERANGE;
    if (strDest == nullptr) return BOUND_EINVAL;
    if (strSrc == nullptr) {
        strDest[0] = 0;
        return BOUND_EINVAL_RESET;
    }
    if (count > BOUND_WMAX_LEN) {
        strDest[0] = 0;
        return BOUND_ERANGE_RESET;
    }
    if (count == 0) {
        strDest[0] = 0;
        return BOUND_EOK;
    }
    // Unlike the narrow twin, one address writes nothing: the string is not cut.
    if (strDest == strSrc) return BOUND_EOK;
    return countedCopyBody(strDest, destMax, strSrc, count);
}

int wcscat_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc) {
    return appendString<wchar_t, BOUND_WMAX_LEN>(strDest, destMax, strSrc, false, 0);
}

int wcsncat_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc, size_t count) {
    return appendString<wchar_t, BOUND_WMAX_LEN>(strDest, destMax, strSrc, true, count);
}

wchar_t* wcstok_s(wchar_t* strToken, const wchar_t* strDelimit, wchar_t** context) {
    return tokenize(strToken, strDelimit, context);
}

char* gets_s(char* buffer, size_t destMax) {
    if (destMax == 0 || destMax > BOUND_MAX_LEN || buffer == nullptr) return nullptr;
    // fgets stores at most destMax - 1 characters and the terminator; the rest of a longer line
    // stays in stdin for the next read. Null comes back at end of input with nothing read, while
    // an empty line gives an empty string.
    if (std::fgets(buffer, static_cast<int>(destMax), stdin) == nullptr) return nullptr;
    size_t n = std::strlen(buffer);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
    return buffer;
}

const char* GetTvBoundlibVersion(unsigned short* version) {
    if (version != nullptr) *version = 0x050B;
    return "Tovane Boundlib 3.2.9-b17";
}

}  // extern "C"
