// The pieces of HTTP answer framing the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\r\n", "\r\n\r\n", "HTTP/1.1 ", "200 OK", "100 Continue", "204", "Content-Length: ", "Transfer-Encoding: chunked",
        "gzip, ", ",", ";", ":", "0", "f", "ffffffffffffffff", "4000000", " ", "\n", "\xff"};
    return tokens;
}
