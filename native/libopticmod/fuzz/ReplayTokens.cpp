// The pieces of EEPROM texts that the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {"03 ", "0c ", "1e ", "ff ", "00 ", "0b ", " ", "\n",
                                                    "f",   "0",   "a",   "ffff", "3f00", std::string(1, '\0')};
    return tokens;
}
