// The pieces of addresses and node headers that the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {":",  ".",   "[",     "]",     "%",    "0",    "9",
                                                    "255", "256", "65535", "65536", "::",   "-",    " ",
                                                    std::string(1, '\0'), "\xff", "\x80", "\x9d\xfb"};
    return tokens;
}
