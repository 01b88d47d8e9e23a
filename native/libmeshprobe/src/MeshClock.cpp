// The engine's time: the monotonic clock, and waits that a stop request
// ends at once so that the threads can be joined promptly. The test build
// (MESHPROBE_TEST_HOOKS) can put a clock of the test's in their place.
#include "native/libmeshprobe/src/Internal.h"

#include <cerrno>
#include <ctime>

namespace {

// Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. Setting the wall clock
// does not move this time, so deadlines built from it hold.
uint64_t monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

#ifdef MESHPROBE_TEST_HOOKS
bool stopped_of(void* stopper) { return mesh_stop_requested(static_cast<MeshStopper*>(stopper)); }

pthread_mutex_t testLock = PTHREAD_MUTEX_INITIALIZER;
MeshprobeTestClock testClock{};
bool testClockSet = false;
int failCreationIn = 0;

// Copies the clock out so that the caller runs its functions with testLock released; a long test
// wait then blocks no other thread. On false, *clock is left unwritten.
bool test_clock(MeshprobeTestClock* clock) {
    pthread_mutex_lock(&testLock);
    const bool set = testClockSet;
    if (set) *clock = testClock;
    pthread_mutex_unlock(&testLock);
    return set;
}
#endif

}  // namespace

#ifdef MESHPROBE_TEST_HOOKS
extern "C" void meshprobe_test_set_clock(const MeshprobeTestClock* clock) {
    pthread_mutex_lock(&testLock);
    testClockSet = clock != nullptr;
    if (clock != nullptr) testClock = *clock;
    pthread_mutex_unlock(&testLock);
}

extern "C" void meshprobe_test_fail_thread_create(int nth) {
    pthread_mutex_lock(&testLock);
    failCreationIn = nth;
    pthread_mutex_unlock(&testLock);
}
#endif

uint64_t mesh_now_ms() {
#ifdef MESHPROBE_TEST_HOOKS
    MeshprobeTestClock clock;
    if (test_clock(&clock)) return clock.now(clock.context);
#endif
    return monotonic_ms();
}

void mesh_stopper_init(MeshStopper* stopper) {
    pthread_mutex_init(&stopper->lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // mesh_wait_ms builds its deadline from CLOCK_MONOTONIC. A condition variable measures against
    // the realtime clock by default, where such a deadline would normally lie far in the past and
    // end the wait at once.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&stopper->wake, &attributes);
    pthread_condattr_destroy(&attributes);
    stopper->stop = 0;
}

void mesh_stopper_destroy(MeshStopper* stopper) {
    pthread_cond_destroy(&stopper->wake);
    pthread_mutex_destroy(&stopper->lock);
}

void mesh_stopper_request(MeshStopper* stopper) {
    pthread_mutex_lock(&stopper->lock);
    // Set under the lock a waiter holds between testing the flag and sleeping, so the wake cannot
    // fall in that gap. The flag stays set, and later waits return at once until it is reset.
    stopper->stop = 1;
    pthread_cond_broadcast(&stopper->wake);
    pthread_mutex_unlock(&stopper->lock);
}

bool mesh_stop_requested(MeshStopper* stopper) {
    pthread_mutex_lock(&stopper->lock);
    const bool stop = stopper->stop != 0;
    pthread_mutex_unlock(&stopper->lock);
    return stop;
}

bool mesh_wait_ms(MeshStopper* stopper, uint64_t milliseconds) {
#ifdef MESHPROBE_TEST_HOOKS
    MeshprobeTestClock clock;
    if (test_clock(&clock)) {
        clock.wait(clock.context, milliseconds, stopped_of, stopper);
        return stopped_of(stopper);
    }
#endif
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
    deadline.tv_nsec += static_cast<long>((milliseconds % 1000u) * 1000000u);
    // pthread_cond_timedwait refuses a tv_nsec of a full second or more with EINVAL, which the
    // loop below would retry endlessly. For 1750 ms from 400000000 ns the sum is 1150000000,
    // carried to 2 s and 150000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&stopper->lock);
    // A spurious wake goes round again with the same absolute deadline, so the span does not grow.
    while (stopper->stop == 0) {
        if (pthread_cond_timedwait(&stopper->wake, &stopper->lock, &deadline) == ETIMEDOUT) break;
    }
    const bool stop = stopper->stop != 0;
    pthread_mutex_unlock(&stopper->lock);
    return stop;
}

int mesh_thread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
#ifdef MESHPROBE_TEST_HOOKS
    pthread_mutex_lock(&testLock);
    // With 2 set, the first call counts down to 1 and passes, the second reaches 0 and fails; at 0
    // the countdown rests.
    const bool fail = failCreationIn > 0 && --failCreationIn == 0;
    pthread_mutex_unlock(&testLock);
    if (fail) return EAGAIN;
#endif
    return pthread_create(thread, attributes, body, argument);
}
