// The pieces of kernel records and the texts the sense-code reader looks
// for that the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "\n", ",", ";", "-", " ", "0", "6", "14", "18446744073709551615", "9223372036854775807", "\r",
        " SUBSYSTEM=scsi\n", "[sdb] ", "tag#17 ", "Sense Key : ", "Medium Error", "Add. Sense: ",
        "Unrecovered read error", "md0: Disk failure on sdc"};
    return tokens;
}
