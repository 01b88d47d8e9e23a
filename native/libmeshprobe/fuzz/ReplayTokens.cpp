// The pieces of mesh probes the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\x88\xdb", "\x81\x00", "\x01\x00\x58\x58", "\x02\x00\x00\x00\x00\x02", "\x02\x00\x00\x00\x00\x01",
        std::string(1, '\0'), "\x12", "\x21", "\x0f", "\xff"};
    return tokens;
}
