// Verbs, options and values of kelocli the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\n", "-", "--", "-h", "--help", "=", "conf", "show", "set", "service", "status", "version", "debug", "log",
        "collectlog", "-f", "-s", "-k", "-v", "Kelo_System", "Kelo_socket_port", "10", "\xff"};
    return tokens;
}
