// The pieces of Zil rules the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    // Built on the first call and kept for the whole process, so the returned reference stays
    // valid; 65536 and -1 lie outside ports 1 to 65535.
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", "\"", ":", ",", "null", "true", "\"Type\"", "\"bmcAsServer\"", "\"bmcAsClient\"",
        "\"ListenPort\"", "\"DestPort\"", "\"ListenIP\"", "\"WhiteList\"", "\"DestIP\"", "\"TransProtocol\"", "\"tcp\"",
        "\"udp\"", "65536", "-1", "\"ClientEnableFlag\""};
    return tokens;
}
