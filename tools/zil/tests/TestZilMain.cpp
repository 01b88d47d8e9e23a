// bin/zil as the tests run it: the real entry on a clock scaled by
// ZIL_TEST_CLOCK_FACTOR (its task processes, the same program, take the same
// factor), the recording tools of KELO_TEST_TOOL_DIR first on its search
// path, and a main loop that throws once tools/zil/throw-in-pass exists.
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/process/MallocArenas.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/ScaledClock.h"
#include "tools/zil/ZilProgram.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

int main(int argc, char** argv) {
    kelo::limitMallocArenas();
    kelo::test::useRecordingToolsFromEnvironment();
    const char* factor = std::getenv("ZIL_TEST_CLOCK_FACTOR");
    static kelo::test::ScaledClock clock(factor ? std::atof(factor) : 1.0);
    kelo::zil::Zil::Options options;
    options.clock = &clock;
    options.afterPass = [](int) {
        if (::access(kelo::installPath("tools/zil/throw-in-pass").c_str(), F_OK) == 0)
            throw std::runtime_error("a pass failed (test seam)");
    };
    return kelo::zil::zilProgram(argc, argv, std::move(options));
}
