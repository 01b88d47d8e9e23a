// The argument block the fuzz targets hand to the formatted functions.
//
// A fuzzed format decides how many arguments are read and of which kind, so
// every argument is the same address P: a page mapped where the address's
// low 32 bits are small (0x1000). Read as a pointer it is a valid string
// (narrow "a", wide "ab") or a destination of 0x1000 characters; read as an
// int (a width, a precision, a size) it is 4096. A guard page follows the
// destination room, so a write past a stated size faults.
#pragma once

#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace fuzzargs {

constexpr uintptr_t kSize = 0x1000;

// room: bytes usable at P (at least kSize); a PROT_NONE page follows them.
inline char* argumentPage(size_t room) {
    static char* page = nullptr;
    if (page != nullptr) return page;
    const size_t pageSize = 4096;
    const size_t total = (room + pageSize - 1) / pageSize * pageSize + pageSize;
    for (uintptr_t high = 0x200000000000ULL; high < 0x300000000000ULL; high += 0x100000000ULL) {
        void* want = reinterpret_cast<void*>(high + kSize);
        void* got = mmap(want, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) continue;
        if (got != want) {
            munmap(got, total);
            continue;
        }
        mprotect(static_cast<char*>(got) + total - pageSize, pageSize, PROT_NONE);
        // The destination room ends right at the guard page.
        page = static_cast<char*>(got) + (total - pageSize - room);
        if ((reinterpret_cast<uintptr_t>(page) & 0xFFFFFFFFULL) > 0x100000ULL) __builtin_trap();
        return page;
    }
    __builtin_trap();
}

// Makes P read as the narrow string "a" and the wide string "ab".
inline void resetStrings(char* p) {
    const wchar_t text[] = L"ab";
    std::memcpy(p, text, sizeof text);
}

// Counts what may take an argument: every '%' and '*'.
template <typename Ch>
inline size_t argumentTakers(const Ch* text) {
    size_t n = 0;
    for (; *text != 0; ++text) {
        if (*text == '%' || *text == '*') ++n;
    }
    return n;
}

// A run of more than six digits could ask for widths or precisions whose
// formatting only costs time.
template <typename Ch>
inline bool hasLongNumber(const Ch* text) {
    int run = 0;
    for (; *text != 0; ++text) {
        run = (*text >= '0' && *text <= '9') ? run + 1 : 0;
        if (run > 6) return true;
    }
    return false;
}

}  // namespace fuzzargs

#define FUZZ_P8(p) p, p, p, p, p, p, p, p
#define FUZZ_P64(p) FUZZ_P8(p), FUZZ_P8(p), FUZZ_P8(p), FUZZ_P8(p), FUZZ_P8(p), FUZZ_P8(p), FUZZ_P8(p), FUZZ_P8(p)
