// Moves a fake clock on while threads of the test wait on it.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <chrono>
#include <thread>

namespace kelo::test {

// Moves the clock on in steps until done() holds. It gives up after a span
// of real time, not after a count of steps: how many steps the waiting
// threads need depends on how fast they run.
template <class Pred>
bool advanceUntil(FakeClock& clock, Pred done, Clock::Duration step,
                  std::chrono::milliseconds realTimeout = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        clock.advance(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kelo::test
