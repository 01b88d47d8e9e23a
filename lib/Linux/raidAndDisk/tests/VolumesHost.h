// The logical drives of the drive suites' host as the fake vendor library
// answers them, for the volume suites and the volume routes.
#pragma once

#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"

#include <iterator>

namespace kelo::Linux::test {

// Logical drive 0 of controller A as the vendor library answers it: RAID5
// over ten spans (the record holds eight), span 1 on an array that cannot
// be read; array 1 names 40 drives (the record holds 32) and, past its 32
// drive entries, a logical-drive entry whose bytes read as device 10.
// Logical drive 1 is offline.
inline nlohmann::json logicalDriveReplies() {
    nlohmann::json replies = driveReplies();
    replies.push_back(rule(1, 13, {{"ctrl", LIB_A}, {"lds", {{{"target", 0}}, {{"target", 1}}}}}));
    replies.push_back(rule(1, 13, {{"ctrl", LIB_B}, {"lds", nlohmann::json::array()}}));
    nlohmann::json ld0 = {textAt(4, "VD0"), at8(32, 5), at8(35, 7), at8(37, 10), at8(38, 3), at8(39, 1),
                          at8(20, 0x15), at8(23, 0x60), at8(21, 3), at8(22, 1), at8(24, 0), at8(47, 0),
                          at8(264, 1), at16(280, 65535), at64(256, 2000), textAt(304, "600605b00abcdef0")};
    const uint16_t arrays[] = {1, 2, 3, 3, 3, 3, 3, 3};
    for (size_t i = 0; i < std::size(arrays); ++i) ld0.push_back(at16(64 + 24 * i + 16, arrays[i]));
    replies.push_back(rule(3, 0, {{"ctrl", LIB_A}, {"ld", 0}, {"bytes", ld0}}));
    replies.push_back(rule(3, 0, {{"ctrl", LIB_A}, {"ld", 1},
                                  {"bytes", {textAt(4, "VD1"), at8(32, 1), at8(37, 1), at8(38, 0), at16(80, 3)}}}));
    for (int ld : {0, 1})
        replies.push_back(rule(3, 11, {{"ctrl", LIB_A}, {"ld", ld}, {"bytes", {at32(0, 1), at16(4, 10)}}}));
    replies.push_back(rule(4, 8, {{"ctrl", LIB_A}, {"ld", 1},
                                  {"bytes", {{{"at", 56}, {"fill", 0xFF}, {"count", 232}}, at8(8, 40), at16(32, 10),
                                             at16(40, 65535), at16(48, 99), at64(288, 2097152), at64(296, 1048576),
                                             at32(828, 1), at8(832, 10), at8(833, 0)}}}));
    replies.push_back(rule(4, 8, {{"ctrl", LIB_A}, {"ld", 3},
                                  {"bytes", {at8(8, 1), at16(32, 11), at64(288, 2000), at64(296, 1000)}}}));
    replies.push_back(rule(1, 12, {{"ctrl", LIB_A},
                                   {"bytes", {at32(4, 0), textAt(20, "sdc"), at32(40, 1), textAt(56, "sdd")}}}));
    // The boot drive is logical drive 0.
    replies.push_back(rule(6, 3, {{"ctrl", LIB_A}, {"opcode", 0x010C0100}, {"bytes", {at8(0, 0)}}}));
    return replies;
}

}  // namespace kelo::Linux::test
