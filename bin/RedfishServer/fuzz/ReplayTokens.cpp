// The pieces of Redfish bodies and path ids, and of request heads, the
// replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", "\"", ":", ",", "\n", "null", "true", "false", "0", "-1", "1e308", "\"@odata.id\"",
        "\"Oem\"", "\"Type\"", "\"Interval\"", "..", "/", "%", "\\u0000", "\xff", "\r\n", "\r\n\r\n", " HTTP/1.1\r\n",
        "X-Auth-Token: ", "Content-Length: ", "Transfer-Encoding: chunked\r\n", "Expect: 100-continue\r\n",
        "Connection: close\r\n", "GET ", "POST ", "PATCH ", "/redfish/v1/", "EventService/EventReceiver", "?", "#"};
    return tokens;
}
