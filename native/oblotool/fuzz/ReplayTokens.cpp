// The pieces of super blocks that the replay's mutations insert: marks,
// magic in both orders, printk tags, lengths at the area limits.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\xb2",         "\x01",          "curr",         "last",         "CURR",         std::string("\x86\xc0\x02\xb2", 4),
        "\xb2\x02\xc0\x86", std::string("\x00\x40", 2), std::string("\x01\x40", 2), std::string("\xff\xff\xff\xff", 4),
        std::string("\x00\x00\x08\x00", 4), std::string(4, '\0')};
    return tokens;
}
