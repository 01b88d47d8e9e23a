// A fuzz target's invariant: when it breaks, the run ends on the input that
// broke it (libFuzzer keeps the input of an abort), saying which one it was.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kelo::fuzz {

inline void expect(bool condition, const char* what = nullptr) {
    if (condition) return;
    if (what != nullptr) std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace kelo::fuzz
