// The pieces of /proc texts the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "(", ")", " ", "\n", "\t", std::string(1, '\0'), ") Z ", "VmRSS:", " kB", "/", "Monitor", "0",
        "18446744073709551615", "-1"};
    return tokens;
}
