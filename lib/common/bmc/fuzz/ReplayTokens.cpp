// Bytes that steer the frame readers: the token sub-command, the OEM network
// functions, zero (text ends), 0xFF (skipped), a dot, digits and a blank;
// and the pieces of the BMC's events and answers.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        std::string(1, '\0'), "\x01", "\x39", "\x94", "\xC0", "\xC4", "\x1C", "\x11", "\x02", "\xFF", "\x80",
        ".", "5", " ", "{", "}", "[", "]", ":", ",", "\"", "\n", "200", "404", "\"Events\"", "\"EventId\"",
        "\"EventType\"", "\"Alert\"", "\"Severity\"", "\"Critical\"", "\"Members\"", "\"@odata.id\"", "\"Oem\"",
        "\"HealthEvent\"", "\"/redfish/v1/\"", "0x0A000001", "0x0A000002"};
    return tokens;
}
