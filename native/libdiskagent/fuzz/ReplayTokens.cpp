// Sense response codes, page codes and SMART bytes the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\x70", "\x72", "\x73", "\x71", std::string(1, '\0'), "\xff", "\x0b", "\x5d", "\x3f", "\xc2", "\xcf",
        "\x03\x00", "\xff\xff", std::string(12, '\0')};
    return tokens;
}
