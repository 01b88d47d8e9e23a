// The pieces of channel requests and replies the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", "\"", "'", ":", ",", "null", "true", "True", "None", "\"method\"", "\"needList\"",
        "\"requestToken\"", ";;over;", "\\u0000", "\\ud800", "\xc3\xa9", "\xff", "1e999", "-0"};
    return tokens;
}
