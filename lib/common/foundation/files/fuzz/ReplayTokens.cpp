// The pieces of the INI dialect, its interpolation, XML, the hex form and
// request JSON that the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "[", "]", "=", ":", "%", "%%", "%(", ")s", "\n", "\n  ", "\t", " ", "#", ";", "DEFAULT", "<", ">", "</", "&",
        "&amp;", "<!DOCTYPE r>", "<!ENTITY", "\"", "{", "}", "6", "f", "\r\n", "\xff", "\xc3\xa9"};
    return tokens;
}
