// Bytes that steer the frame readers: the token sub-command, the OEM network
// functions, zero (text ends), 0xFF (skipped), a dot, digits and a blank.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        std::string(1, '\0'), "\x01", "\x39", "\x94", "\xC0", "\xC4", "\x1C", "\x11", "\x02", "\xFF", "\x80",
        ".", "5", " "};
    return tokens;
}
