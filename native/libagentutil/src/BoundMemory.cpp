// Bounded memory functions: every refusal is decided before a byte moves,
// and a refused call that names a usable destination resets all of it.
#include "native/libagentutil/include/agentutil.h"

#include <cstdint>
#include <cstring>

namespace {

// Copies, moves and fills memory within a destination size stated by the caller, and reports
// refusals as BOUND_ codes. The copies and fills test the conditions for the plain case in one
// expression; when that fails, a slower function works out which code applies and resets the area.
// The Opt variants take the same route but handle small counts with inline loops. The wide
// functions check their limits in wide characters, then scale to bytes and hand over to the byte
// versions. No state is kept between calls.
inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Overlap is judged on the count: an area that begins exactly where the
// other ends does not overlap it.
inline bool overlaps(const void* dest, const void* src, size_t count) {
    // With dest at 100 and src at 104, a count of 4 gives 104 > 104, so no overlap; a count of 5
    // gives 105 > 104, an overlap. Equal addresses yield false here, so the callers compare dest
    // and src themselves.
    const uintptr_t d = addr(dest), s = addr(src);
    return (d > s && d < s + count) || (d < s && d + count > s);
}

// A zero count or dest == src also yields false, though neither is an error: fail_memcpy then
// returns BOUND_EOK for them without touching memory, provided the other arguments pass.
inline bool copyFastPathAllowed(void* dest, size_t destMax, const void* src, size_t count, bool checkMax) {
    return count <= destMax && dest != nullptr && src != nullptr && (!checkMax || destMax <= BOUND_MAX_LEN) &&
           count != 0 && dest != src && !overlaps(dest, src, count);
}

int fail_memcpy(void* dest, size_t destMax, const void* src, size_t count) {
    // The size has to be judged first, because the resets below clear destMax bytes.
    if (destMax == 0 || destMax > BOUND_MAX_LEN) return BOUND_ERANGE;
    if (dest == nullptr) return BOUND_EINVAL;
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return BOUND_EINVAL_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return BOUND_ERANGE_RESET;
    }
    if (dest != src && count != 0 && overlaps(dest, src, count)) {
        std::memset(dest, 0, destMax);
        return BOUND_EOVERLAP_RESET;
    }
    return BOUND_EOK;
}

// The reset uses the caller's fill byte c, not zero, and covers all destMax bytes rather than
// count.
int fill_and_refuse(void* dest, size_t destMax, int c) {
    if (destMax == 0 || destMax > BOUND_MAX_LEN) return BOUND_ERANGE;
    if (dest == nullptr) return BOUND_EINVAL;
    std::memset(dest, c, destMax);
    return BOUND_ERANGE_RESET;
}

// Small counts are copied by inline stores: 8 bytes at a time when both
// addresses are aligned, byte by byte otherwise.
void inlineCopy(void* dest, const void* src, size_t count) {
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    // The OR has its low three bits clear just when both addresses are multiples of 8. Twenty
    // aligned bytes then go as two words and four single bytes.
    if (((addr(d) | addr(s)) & 7U) == 0) {
        for (; count >= 8; count -= 8, d += 8, s += 8) {
            uint64_t word;
            std::memcpy(&word, s, 8);
            std::memcpy(d, &word, 8);
        }
    }
    for (; count > 0; --count) *d++ = *s++;
}

void inlineFill(void* dest, int c, size_t count) {
    auto* d = static_cast<unsigned char*>(dest);
    if ((addr(d) & 7U) == 0) {
        // The multiplication puts the byte in all eight positions: 0x2A becomes
        // 0x2A2A2A2A2A2A2A2A. The cast drops the higher bits of c, which would otherwise spill
        // into neighbouring bytes.
        const uint64_t word = 0x0101010101010101ULL * static_cast<unsigned char>(c);
        for (; count >= 8; count -= 8, d += 8) std::memcpy(d, &word, 8);
    }
    for (; count > 0; --count) *d++ = static_cast<unsigned char>(c);
}

// With checkMax false the fast path accepts a destMax above BOUND_MAX_LEN; fail_memcpy still
// applies that limit to whatever the fast path turns down.
int optCopy(void* dest, size_t destMax, const void* src, size_t count, bool checkMax) {
    if (copyFastPathAllowed(dest, destMax, src, count, checkMax)) {
        if (count <= 64) {
            inlineCopy(dest, src, count);
        } else {
            std::memcpy(dest, src, count);
        }
        return BOUND_EOK;
    }
    return fail_memcpy(dest, destMax, src, count);
}

int optFill(void* dest, size_t destMax, int c, size_t count, bool checkMax) {
    if ((!checkMax || destMax <= BOUND_MAX_LEN) && dest != nullptr && count <= destMax) {
        if (count <= 32) {
            inlineFill(dest, c, count);
        } else {
            std::memset(dest, c, count);
        }
        return BOUND_EOK;
    }
    return fill_and_refuse(dest, destMax, c);
}

}  // namespace

extern "C" {

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (copyFastPathAllowed(dest, destMax, src, count, true)) {
        std::memcpy(dest, src, count);
        return BOUND_EOK;
    }
    return fail_memcpy(dest, destMax, src, count);
}

// Overlapping areas are accepted here, since std::memmove copies them correctly; there is no
// BOUND_EOVERLAP_RESET result.
int memmove_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (destMax == 0 || destMax > BOUND_MAX_LEN) return BOUND_ERANGE;
    if (dest == nullptr) return BOUND_EINVAL;
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return BOUND_EINVAL_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return BOUND_ERANGE_RESET;
    }
    if (count != 0 && dest != src) std::memmove(dest, src, count);
    return BOUND_EOK;
}

int memset_s(void* dest, size_t destMax, int c, size_t count) {
    if (destMax <= BOUND_MAX_LEN && dest != nullptr && count <= destMax) {
        std::memset(dest, c, count);
        return BOUND_EOK;
    }
    return fill_and_refuse(dest, destMax, c);
}

int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count) {
    return optCopy(dest, destMax, src, count, true);
}

int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count) {
    return optCopy(dest, destMax, src, count, false);
}

int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count) { return optFill(dest, destMax, c, count, true); }

int memset_sOptTc(void* dest, size_t destMax, int c, size_t count) { return optFill(dest, destMax, c, count, false); }

int wmemcpy_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count) {
    if (destMax == 0 || destMax > BOUND_WMAX_LEN) return BOUND_ERANGE;
    // Compared in wide characters before scaling: a huge count times sizeof(wchar_t) could wrap to
    // a small byte count and pass the check in memcpy_s.
    if (count > destMax) {
        if (dest == nullptr) return BOUND_ERANGE;
        std::memset(dest, 0, destMax * sizeof(wchar_t));
        return BOUND_ERANGE_RESET;
    }
    // With a 4-byte wchar_t the largest accepted size becomes 0x7FFFFFFC bytes, still within
    // BOUND_MAX_LEN.
    return memcpy_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

int wmemmove_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count) {
    if (destMax == 0 || destMax > BOUND_WMAX_LEN) return BOUND_ERANGE;
    if (count > destMax) {
        if (dest == nullptr) return BOUND_ERANGE;
        std::memset(dest, 0, destMax * sizeof(wchar_t));
        return BOUND_ERANGE_RESET;
    }
    return memmove_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

}  // extern "C"
