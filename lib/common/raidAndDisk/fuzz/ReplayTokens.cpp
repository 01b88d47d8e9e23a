// The labels and table pieces of SMART report texts the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\n", " ", ":", "=", "0x", "-", "[", "]", "ID#", "ATTRIBUTE_NAME", "Tovane Defined SMART Attributes of 0xCF Log:",
        "LOG PAGE 0XCF TOVANE SMART ATTRIBUTES DATA REVISION NUMBER: ", "Current Drive Temperature:", "194", "233",
        "Solid State", "Rotation Rate:", "18446744073709551616", "\xff"};
    return tokens;
}
