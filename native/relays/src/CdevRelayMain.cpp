// The entry of cdevrelay and of its scaled test build.
#include "native/relays/include/CdevRelay.h"
#include "native/relays/include/RelayRuntime.h"

#ifdef RELAYS_TEST_HOOKS
#include <cstdlib>
#endif

int main(int argc, char** argv) {
#ifdef RELAYS_TEST_HOOKS
    // Test build only: the clock runs this many times as fast, so that the
    // 10-s heartbeats and collections and the 600-s expiry pass in moments.
    if (const char* factor = std::getenv("RELAYS_TEST_CLOCK_FACTOR")) relays_test_set_clock_factor(std::atof(factor));
#endif
    return cdevrelay_main(argc, argv);
}
