// A clock that runs faster than real time, for tests of threads that pause
// on the agent's clock: at factor 20 a 10 s interval takes half a second,
// while the peers of the test (sockets, child processes) run in real time.
#pragma once

#include "lib/common/foundation/values/Clock.h"

namespace kelo::test {

class ScaledClock : public Clock {
public:
    explicit ScaledClock(double factor)
        : factor_(factor), steadyStart_(std::chrono::steady_clock::now()), wallStart_(std::chrono::system_clock::now()) {}

    SystemTime now() const override {
        return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
    }
    SteadyTime monotonic() const override { return steadyStart_ + elapsed(); }

protected:
    // Waits poll the clock (every millisecond) instead of sleeping in real time.
    bool isFake() const override { return true; }

private:
    Duration elapsed() const {
        const auto real = std::chrono::steady_clock::now() - steadyStart_;
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(real) * factor_);
    }
    double factor_;
    SteadyTime steadyStart_;
    SystemTime wallStart_;
};

}  // namespace kelo::test
