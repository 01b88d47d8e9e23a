// The pieces of format directives that the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {"%", "*", ".", "-", "0", "9", "l", "h", "L", "I64", "s", "d",
                                                    "f", "c", "[", "]", "^", "x", "p", "n", "e", " ", "\xff", "\x80"};
    return tokens;
}
