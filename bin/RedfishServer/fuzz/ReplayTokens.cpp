// The pieces of Redfish bodies and path ids the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", "\"", ":", ",", "\n", "null", "true", "false", "0", "-1", "1e308", "\"@odata.id\"",
        "\"Oem\"", "\"Type\"", "\"Interval\"", "..", "/", "%", "\\u0000", "\xff"};
    return tokens;
}
