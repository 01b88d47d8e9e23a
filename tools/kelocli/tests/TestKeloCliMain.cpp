// bin/kelocli as the tests run it: the real entry with the collection's
// pauses and time limits on a clock scaled by KELOCLI_TEST_CLOCK_FACTOR.
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "testsupport/ScaledClock.h"
#include "tools/kelocli/KeloCli.h"

#include <cstdlib>

int main(int argc, char** argv) {
    const char* factor = std::getenv("KELOCLI_TEST_CLOCK_FACTOR");
    static kelo::test::ScaledClock clock(factor ? std::atof(factor) : 1.0);
    kelo::BaseLibClass::setClockForTest(&clock);
    return kelo::cli::KeloCli::main(argc, argv);
}
