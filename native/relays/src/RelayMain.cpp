// The entry of each relay program and of its scaled test build; the build
// names the program's main (RELAY_PROGRAM_MAIN).
#include "native/relays/include/CdevRelay.h"
#include "native/relays/include/PortRelay.h"
#include "native/relays/include/RelayManager.h"
#include "native/relays/include/RelayRuntime.h"

#ifdef RELAYS_TEST_HOOKS
#include <cstdlib>
#endif

int main(int argc, char** argv) {
#ifdef RELAYS_TEST_HOOKS
    // Test build only: the clock runs this many times as fast, so that the
    // heartbeats, collections, expiry and the manager's one-second checks
    // pass in moments.
    if (const char* factor = std::getenv("RELAYS_TEST_CLOCK_FACTOR")) relays_test_set_clock_factor(std::atof(factor));
#endif
    return RELAY_PROGRAM_MAIN(argc, argv);
}
