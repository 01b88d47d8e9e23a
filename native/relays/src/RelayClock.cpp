// The relays' clock and sleep: real in the shipped programs; in the test
// build (RELAYS_TEST_HOOKS) scaled or frozen, so that passes, refreshes and
// interface tries run in milliseconds.
#include "native/relays/include/RelayRuntime.h"

#include <ctime>

#ifdef RELAYS_TEST_HOOKS
#include <atomic>
#include <mutex>

namespace {

// Guards the factor and the two bases as one set: a new factor read with an old base would give a
// time that jumps. It is not recursive, so the Locked functions expect it held, and nothing that
// takes it may be called while it is held.
std::mutex clockLock;
double clockFactor = 1.0;
// Virtual time = base + (real - realBase) * factor + offset.
struct timespec realBase;
// Negative until the first reading, which starts virtual time at the real time.
int64_t virtualBaseNs = -1;

int64_t toNs(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t virtualNowLocked() {
    struct timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    if (virtualBaseNs < 0) {
        realBase = real;
        virtualBaseNs = toNs(real);
    }
    // With a factor of 60, half a real second after the base reads as 30 virtual seconds after it;
    // with 0 the clock stays at the base.
    return virtualBaseNs + static_cast<int64_t>(static_cast<double>(toNs(real) - toNs(realBase)) * clockFactor);
}

void rebaseLocked(int64_t virtualNs) {
    clock_gettime(CLOCK_REALTIME, &realBase);
    virtualBaseNs = virtualNs;
}

}  // namespace

void relays_test_set_clock_factor(double factor) {
    std::lock_guard<std::mutex> hold(clockLock);
    // The time passed so far is fixed under the old factor first; otherwise the new factor would
    // also stretch that past time and the clock would jump.
    rebaseLocked(virtualNowLocked());
    clockFactor = factor;
}

void relays_test_advance_clock(uint64_t milliseconds) {
    std::lock_guard<std::mutex> hold(clockLock);
    rebaseLocked(virtualNowLocked() + static_cast<int64_t>(milliseconds) * 1000000);
}

void relay_clock_realtime(struct timespec* now) {
    int64_t ns;
    {
        std::lock_guard<std::mutex> hold(clockLock);
        ns = virtualNowLocked();
    }
    now->tv_sec = static_cast<time_t>(ns / 1000000000);
    now->tv_nsec = static_cast<long>(ns % 1000000000);
}

namespace {

double clockFactorNow() {
    std::lock_guard<std::mutex> hold(clockLock);
    return clockFactor;
}

}  // namespace

int64_t relay_limit_real_ns(uint64_t milliseconds) {
    const double factor = clockFactorNow();
    const double real = static_cast<double>(milliseconds) * 1000000.0;
    // At a factor of 10 a limit of 5000 ms lasts 500 real ms. A factor of 0 cannot divide, so a
    // frozen clock keeps the full real length.
    return static_cast<int64_t>(factor > 0.0 ? real / factor : real);
}

int64_t relay_sleep_real_ns(uint64_t milliseconds) {
    // A frozen clock moves by the sleep at once.
    if (clockFactorNow() <= 0.0) {
        relays_test_advance_clock(milliseconds);
        return 0;
    }
    return relay_limit_real_ns(milliseconds);
}

#else

void relay_clock_realtime(struct timespec* now) { clock_gettime(CLOCK_REALTIME, now); }

int64_t relay_sleep_real_ns(uint64_t milliseconds) { return static_cast<int64_t>(milliseconds) * 1000000; }

int64_t relay_limit_real_ns(uint64_t milliseconds) { return static_cast<int64_t>(milliseconds) * 1000000; }

#endif

void relay_msleep(uint64_t milliseconds) {
    const int64_t realNs = relay_sleep_real_ns(milliseconds);
    if (realNs <= 0) return;
    // nanosleep refuses a nanosecond part of a whole second or more, so 1500 ms at factor 1 is
    // split into 1 s and 500000000 ns.
    struct timespec wanted = {static_cast<time_t>(realNs / 1000000000), static_cast<long>(realNs % 1000000000)};
    nanosleep(&wanted, nullptr);
}

int64_t relay_clock_seconds() {
    struct timespec now;
    relay_clock_realtime(&now);
    return static_cast<int64_t>(now.tv_sec);
}
