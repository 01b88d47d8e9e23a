// Verbs, options and values of kelocli, and the pieces of the INI, JSON and
// hex forms of its files, that the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\n", "-", "--", "-h", "--help", "=", "conf", "show", "set", "service", "status", "version", "debug", "log",
        "collectlog", "-f", "-s", "-k", "-v", "Kelo_System", "Kelo_socket_port", "10", "\xff", "[", "]", "=", ":",
        "%(", ")s", "%%", "{", "}", "\"enabled\": ", "args=('log/a.log', 'a', 10, 5)", "0a", " "};
    return tokens;
}
