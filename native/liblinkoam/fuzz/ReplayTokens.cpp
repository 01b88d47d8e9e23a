// The pieces of OAM frames that the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "MCCA", "\x88\x09", "\x81\x00", "\x01\x10", "\x02\x10", std::string("\x01\x80\xc2\x00\x00\x02", 6),
        std::string(1, '\0'), "\x03", "\x02", "\xff", "\x0c", std::string(4, '\0')};
    return tokens;
}
