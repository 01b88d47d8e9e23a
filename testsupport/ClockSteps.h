// Moves a fake clock on while threads of the test wait on it.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <chrono>
#include <ctime>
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

// A wall-clock time given in local time, for fake clocks set to a date.
inline Clock::SystemTime localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace kelo::test
