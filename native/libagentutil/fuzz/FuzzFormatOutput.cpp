// Fuzz target: the bounded formatted output, narrow and wide, through every
// caller-facing function, into a heap destination of exactly the stated size.
#include "native/libagentutil/fuzz/FuzzArguments.h"
#include "native/libagentutil/include/agentutil.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// A conversion or a star takes at most one argument, so 16 stay well within the 64 pointers and 8
// doubles passed. "%%" counts as two although it takes none, so the count errs on the high side.
constexpr size_t kMaxTakers = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    char* p = fuzzargs::argumentPage(fuzzargs::kSize * sizeof(wchar_t));
    // The page is shared by all runs in the process, so its strings are put back each time.
    fuzzargs::resetStrings(p);
    // Gives 1 to 200, never 0, so dest[destSize - 1] exists. count below reaches 249 and may
    // exceed the destination.
    const size_t destSize = 1 + data[0] % 200;
    const int mode = data[1] % 6;
    const size_t count = data[2] % 250;
    const std::string format(reinterpret_cast<const char*>(data + 3), size - 3);
    const char* f = format.c_str();
    if (fuzzargs::argumentTakers(f) > kMaxTakers || fuzzargs::hasLongNumber(f)) return 0;
    const double d0 = 1.5, d1 = -0.0, d2 = 1e300, d3 = NAN, d4 = INFINITY, d5 = 3.25, d6 = 1e-300, d7 = 2.0;

    if (mode < 4) {
        char* dest = static_cast<char*>(std::malloc(destSize));
        switch (mode) {
            case 0: sprintf_s(dest, destSize, f, FUZZ_P64(p), d0, d1, d2, d3, d4, d5, d6, d7); break;
            case 1: snprintf_s(dest, destSize, count, f, FUZZ_P64(p), d0, d1, d2, d3, d4, d5, d6, d7); break;
            case 2: snprintf_truncated_s(dest, destSize, f, FUZZ_P64(p), d0, d1, d2, d3, d4, d5, d6, d7); break;
            default: {
                // The engine's result and the destination agree.
                struct Call {
                    // The engine takes a va_list, so a variadic wrapper is needed to build one.
                    static int run(char* dest, size_t n, const char* f, ...) {
                        va_list args;
                        va_start(args, f);
                        const int r = BoundVsnprintfImpl(dest, n, f, args);
                        va_end(args);
                        return r;
                    }
                };
                const int r = Call::run(dest, destSize, f, FUZZ_P64(p), d0, d1, d2, d3, d4, d5, d6, d7);
                // A result of 0 or more is the index of the terminator, -2 requires one in the
                // last byte, and -1 requires an empty string. With destSize 4, -2 means dest[3]
                // must be zero.
                if (r >= 0 && dest[r] != '\0') __builtin_trap();
                if (r == -2 && dest[destSize - 1] != '\0') __builtin_trap();
                if (r == -1 && dest[0] != '\0') __builtin_trap();
                if (r < -2) __builtin_trap();
                break;
            }
        }
        std::free(dest);
        return 0;
    }
    // Wide: each format byte becomes a wide character; bytes from 0xF0 up
    // stand for characters far beyond the byte range.
    std::wstring wide;
    // For example, 0xF0 becomes 0x272A, while '%' and digits keep their values and still form
    // conversions.
    for (unsigned char c : format) wide.push_back(c >= 0xF0 ? static_cast<wchar_t>(0x263A + c) : static_cast<wchar_t>(c));
    const wchar_t* wf = wide.c_str();
    if (fuzzargs::argumentTakers(wf) > kMaxTakers || fuzzargs::hasLongNumber(wf)) return 0;
    wchar_t* dest = static_cast<wchar_t*>(std::malloc(destSize * sizeof(wchar_t)));
    swprintf_s(dest, destSize, wf, FUZZ_P64(p), d0, d1, d2, d3, d4, d5, d6, d7);
    std::free(dest);
    return 0;
}
