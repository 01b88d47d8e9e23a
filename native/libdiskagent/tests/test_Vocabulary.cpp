// The fixed tables and mappers, read through the library's exports.
#include "native/libdiskagent/src/Internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a null answer into visible text. Building a std::string from null is undefined, and the
// marker also keeps "no text" apart from an empty one.
std::string text(const char* value) { return value == nullptr ? "<none>" : value; }

// Holds strings rather than pointers, so the comparison is by content.
struct NameCase {
    const char* what;
    std::string actual;
    std::string expected;
};

TEST(DiskVocabulary, NamesAndTexts) {
    // 9 is none of the expected vendor numbers 0, 1 and 2, so an output that was never written
    // shows up as a failure.
    uint32_t intel = 9;
    uint32_t samsung = 9;
    uint32_t both = 9;
    uint32_t other = 9;
    get_disk_vendor("Some INTEL ssd", &intel);
    get_disk_vendor("sAmSuNg 870", &samsung);
    // Holds both names, with samsung first in the text. The expected 0 shows that intel wins by
    // order of checking and not by position.
    get_disk_vendor("samsung made intel", &both);
    get_disk_vendor("WDC", &other);
    char state[40] = {};
    ASSERT_EQ(storelib_print_pd_info_parse_fw(0x12, state, sizeof state), 0);
    char online[40] = {};
    // 0x10018 has a bit set above the low sixteen. It must still read as ONLINE, so the state
    // comes from 0x0018 and the upper part is ignored; disk type 0x10000 in the table is treated
    // as type 0 in the same way.
    ASSERT_EQ(storelib_print_pd_info_parse_fw(0x10018, online, sizeof online), 0);
    // The rows sit on the edges of the tables: ids 13 and 14, 169 and 170, 254 and 255 are
    // neighbours with and without a name. Id 192 appears for two vendors because the vendor number
    // changes its name. For the 5D and 0B codes an unlisted second byte falls back to the general
    // text, whereas 0C gives no text at all.
    const std::vector<NameCase> cases = {
        {"attr 254", text(storelib_get_default_attr_name(254)), "DISK_FREE_FALL_SENSOR"},
        {"attr 255", text(storelib_get_default_attr_name(255)), "DISK_UNKNOWN_ATTRIBUTE"},
        {"attr 169", text(storelib_get_default_attr_name(169)), "DISK_UNKNOWN_ATTRIBUTE"},
        {"attr 14", text(storelib_get_default_attr_name(14)), "DISK_UNKNOWN_ATTRIBUTE"},
        {"attr 0", text(storelib_get_default_attr_name(0)), "DISK_UNKNOWN_ATTRIBUTE"},
        {"attr 13", text(storelib_get_default_attr_name(13)), "DISK_READ_SOFT_ERROR_RATE"},
        {"attr 170", text(storelib_get_default_attr_name(170)), "DISK_RESERVE_BLOCK_COUNT"},
        {"attr 173", text(storelib_get_default_attr_name(173)), "DISK_UNKNOWN_ATTRIBUTE"},
        {"samsung 177", text(storelib_get_disk_attr_name(1, 177)), "DISK_WEAR_LEVELING_COUNT"},
        {"samsung 235", text(storelib_get_disk_attr_name(1, 235)), "DISK_POR_RECOVERY_COUNT"},
        {"samsung 0", text(storelib_get_disk_attr_name(1, 0)), "DISK_UNKNOWN_ATTRIBUTE"},
        {"intel 192", text(storelib_get_disk_attr_name(0, 192)), "DISK_UNSAFE_SHUTDOWN_COUNT"},
        {"generic 192", text(storelib_get_disk_attr_name(2, 192)), "DISK_POWER-OFF_RETRACT_COUNT"},
        {"0xcf 104", text(get_tv_smart_0xcf_attr_name(104)), "Min/Max/Avg_Erase_Cnt(NU,L)"},
        {"0xcf 7", text(get_tv_smart_0xcf_attr_name(7)), "DISK_UNKNOWN_ATTRIBUTE"},
        {"vendor intel", std::to_string(intel), "0"},
        {"vendor samsung", std::to_string(samsung), "1"},
        {"vendor both", std::to_string(both), "0"},
        {"vendor other", std::to_string(other), "2"},
        {"ie 5D/05", text(storelib_scsi_get_ie_string(0x5D, 0x05)), "FAILURE PREDICTION THRESHOLD EXCEEDED"},
        {"ie 5D/FF", text(storelib_scsi_get_ie_string(0x5D, 0xFF)), "FAILURE PREDICTION THRESHOLD EXCEEDED (FALSE)"},
        {"ie 5D/00", text(storelib_scsi_get_ie_string(0x5D, 0x00)), "PHYSICAL DISK FAILURE PREDICTION THRESHOLD EXCEEDED"},
        {"ie 5D/03", text(storelib_scsi_get_ie_string(0x5D, 0x03)),
         "PHYSICAL DISK SPARE AREA EXHAUSTION PREDICTION THRESHOLD EXCEEDED"},
        {"ie 5D/10", text(storelib_scsi_get_ie_string(0x5D, 0x10)),
         "PHYSICAL DISK HARDWARE IS TO BE FAILED BECAUSE OF GENERAL HARD DRIVE FAILURE"},
        {"ie 5D/3C", text(storelib_scsi_get_ie_string(0x5D, 0x3C)),
         "PHYSICAL DISK DATA CHANNEL IS TO BE FAILED BECAUSE OF DRIVE CALIBRATION RETRY COUNT"},
        {"ie 5D/1D", text(storelib_scsi_get_ie_string(0x5D, 0x1D)), "FAILURE PREDICTION THRESHOLD EXCEEDED"},
        {"ie 5D/6A", text(storelib_scsi_get_ie_string(0x5D, 0x6A)),
         "PHYSICAL DISK FIRMWARE IS TO BE FAILED BECAUSE OF SEEK TIME PERFORMANCE"},
        {"ie 5D/6B", text(storelib_scsi_get_ie_string(0x5D, 0x6B)),
         "PHYSICAL DISK FIRMWARE IS TO BE FAILED BECAUSE OF RETRY COUNT"},
        {"ie 5D/6C", text(storelib_scsi_get_ie_string(0x5D, 0x6C)),
         "PHYSICAL DISK FIRMWARE IS TO BE FAILED BECAUSE OF DRIVE CALIBRATION RETRY COUNT"},
        {"ie 5D/6D", text(storelib_scsi_get_ie_string(0x5D, 0x6D)), "FAILURE PREDICTION THRESHOLD EXCEEDED"},
        {"ie 0B/02", text(storelib_scsi_get_ie_string(0x0B, 0x02)), "PHYSICAL DISK WARNING - ENCLOSURE DEGRADED"},
        {"ie 0B/03", text(storelib_scsi_get_ie_string(0x0B, 0x03)), "FAILURE PREDICTION THRESHOLD EXCEEDED"},
        {"ie 0C", text(storelib_scsi_get_ie_string(0x0C, 0x00)), "<none>"},
        {"oui hgst", text(get_manufacturer_by_vendor_id(0x000CCA)), "HGST"},
        {"oui unknown", text(get_manufacturer_by_vendor_id(0x123456)), "<none>"},
        {"oui maker default", text(get_manufacturer_by_vendor_id(0xFFFFFF)), "<none>"},
        {"type 3", text(disk_pd_type_to_str(3)), "SATA"},
        {"type 0", text(disk_pd_type_to_str(0x10000)), "Unkonwn"},
        {"type 5", text(disk_pd_type_to_str(5)), "Not defined"},
        {"fw 0x12", state, "UNDEFINED : 0x12"},
        {"fw online", online, "ONLINE"},
        {"cache 4", text(disk_get_seagate_cache_lpage_description(4)),
         "Number of read and write commands whose size greater than segment size"},
        {"cache 5", text(disk_get_seagate_cache_lpage_description(5)), "<none>"},
        {"good 8", text(disk_get_seagate_good_description(8)), "number of minutes until next internal SMART test"},
        {"good 1", text(disk_get_seagate_good_description(1)), "<none>"},
        {"self-test 2", kSelfTestDescriptions[2], "Extended self-test"},
    };
    // EXPECT instead of ASSERT lets the remaining rows run, and the label names the row that
    // failed.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

struct MapCase {
    const char* what;
    int actual;
    int expected;
};

// The record is reused with different bits, so each answer is stored in a constant before the next
// change, and the table at the end compares them all.
TEST(DiskVocabulary, Mappers) {
    uint8_t record[STORELIB_CTRL_INFO_SIZE] = {};
    // Sets the bytes the two readers look at: 104 for the interface bits, 1457 for the sensor
    // bits, 1993 and 1994 for the two temperatures. 41 and 52 differ so that the answer tells
    // which byte was read.
    auto withBits = [&](uint8_t interfaceBits, uint8_t sensorBits) {
        record[104] = interfaceBits;
        record[1457] = sensorBits;
        record[1993] = 41;
        record[1994] = 52;
    };
    // With no bit set both readers answer 255, even though the temperature bytes hold values: a
    // temperature counts only if its sensor bit is set.
    withBits(0, 0);
    const int noInterface = disk_get_device_interface(record);
    const int noSensor = disk_get_device_temperature(record);
    // 0x3F sets interface bits 0 to 5 and the answer is 5, so bit 5 goes before the rest. 0x0C
    // sets sensor bits 2 and 3, and bit 2 wins with 41.
    withBits(0x3F, 0x0C);
    const int allInterface = disk_get_device_interface(record);
    const int firstSensor = disk_get_device_temperature(record);
    // 0x0A is bits 1 and 3, answered with 1. Sensor bit 3 alone (0x08) selects the second
    // temperature, 52.
    withBits(0x0A, 0x08);
    const int bitOneBeforeThree = disk_get_device_interface(record);
    const int secondSensor = disk_get_device_temperature(record);
    // 0x0C is bits 2 and 3, answered with 3. Together with the step before, the order is 1, then
    // 3, then 2, which is neither rising nor falling and must not be turned into a plain loop.
    withBits(0x0C, 0);
    const int bitThreeBeforeTwo = disk_get_device_interface(record);
    withBits(0x01, 0);
    const int bitZero = disk_get_device_interface(record);
    int32_t result = -1;
    // Byte 4 carries the self-test status. 0xE3 must give result 3, so its upper bits are dropped,
    // and class 4; 0x07 gives class 128.
    const uint8_t aborted[20] = {0, 0, 0, 0, 0xE3};
    const int abortedClass = storelib_scsi_get_self_test_error(&result, aborted);
    // `result` is copied right after this call because the next call writes to the same variable.
    const int abortedResult = result;
    const uint8_t failed[20] = {0, 0, 0, 0, 0x07};
    const int failedClass = storelib_scsi_get_self_test_error(&result, failed);
    // The only nonzero byte is at index 2: a length of 4 covers it and gives 1, a length of 2
    // stops short of it and gives 0.
    const uint8_t bytes[4] = {0, 0, 1, 0};
    // The policy rows check which bits matter. Write policy 0x10 counts only together with 0x01:
    // 0x11 gives 2, 0x01 gives 1, 0x10 alone gives 0. Read policy 0xFB has each bit but 0x04 and
    // gives 0. kelo_is_space looks at the low byte, 0x120 & 0xFF = 0x20, and unlike the C isspace
    // it does not accept a vertical tab. The last two rows hold on a little-endian host only.
    const std::vector<MapCase> cases = {
        {"access 2", get_access_policy(2), 1},     {"access 3", get_access_policy(3), 2},
        {"access 15", get_access_policy(15), 3},   {"access 16", get_access_policy(16), 0},
        {"cache 0x60", get_cache_policy(0x60), 0}, {"cache 0x20", get_cache_policy(0x20), 1},
        {"write 0x11", get_write_cache_policy(0x11), 2}, {"write 0x01", get_write_cache_policy(0x01), 1},
        {"write 0x10", get_write_cache_policy(0x10), 0}, {"read 0x04", get_read_cache_policy(0x04), 1},
        {"read 0xFB", get_read_cache_policy(0xFB), 0},
        {"interface none", noInterface, 255},      {"interface all", allInterface, 5},
        {"interface 1 before 3", bitOneBeforeThree, 1}, {"interface 3 before 2", bitThreeBeforeTwo, 3},
        {"interface 0", bitZero, 0},
        {"temperature none", noSensor, 255},       {"temperature bit 2", firstSensor, 41},
        {"temperature bit 3", secondSensor, 52},
        {"interface null", disk_get_device_interface(nullptr), DISK_ERR_NULL},
        {"temperature null", disk_get_device_temperature(nullptr), DISK_ERR_NULL},
        {"self-test aborted class", abortedClass, 4}, {"self-test aborted result", abortedResult, 3},
        {"self-test failed class", failedClass, 128},
        {"self-test null", storelib_scsi_get_self_test_error(nullptr, failed), DISK_ERR_NULL},
        {"nonempty", storelib_nonempty(bytes, 4), 1}, {"nonempty short", storelib_nonempty(bytes, 2), 0},
        {"nonempty none", storelib_nonempty(bytes, 0), 0},
        {"nonempty null", storelib_nonempty(nullptr, 4), DISK_ERR_NULL},
        {"space", kelo_is_space(0x120), 1},        {"not space", kelo_is_space('\v'), 0},
        {"little endian", platform_is_big_endian(), 0}, {"is_big_endian", is_big_endian(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(DiskVocabulary, TrimAndSwaps) {
    char out[16];
    // Filled with 'x' so that the terminator must come from trim and not from a zeroed array.
    std::memset(out, 'x', sizeof out);
    trim(out, "  ab c \r\n", sizeof out);
    EXPECT_STREQ(out, "ab c");
    // Input made of nothing but whitespace must end as an empty string, with both ends of the scan
    // meeting in the middle.
    trim(out, " \t\r\n", sizeof out);
    EXPECT_STREQ(out, "");
    char tiny[3] = {'x', 'x', 'x'};
    trim(tiny, "  abcdef ", sizeof tiny);  // does not fit: the bounded copy's result stands
    EXPECT_EQ(tiny[0], 0);

    uint8_t two[2] = {1, 2};
    // The swaps work in place, so the same array is input and output.
    storelib_swap2(two);
    EXPECT_EQ(two[0], 2);
    EXPECT_EQ(two[1], 1);
    uint8_t four[4] = {1, 2, 3, 4};
    storelib_swap4(four);
    EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{4, 3, 2, 1}));

    const uint8_t bigEndian[4] = {0x12, 0x34, 0x56, 0x78};
    // Starts with all bits set so that a byte left unwritten would spoil the result. On a
    // little-endian host the bytes 12 34 56 78 have to be reversed in memory to read as
    // 0x12345678.
    uint32_t host = 0xFFFFFFFF;
    ASSERT_EQ(swap_bytes_phy(bigEndian, 4, reinterpret_cast<uint8_t*>(&host), sizeof host), 0);
    EXPECT_EQ(host, 0x12345678u);
    uint8_t small[2] = {9, 9};
    // Four bytes do not fit into two, and the call must report the failed copy instead of writing
    // past `small`.
    EXPECT_EQ(swap_bytes_phy(bigEndian, 4, small, sizeof small), DISK_ERR_MEMCPY);
}

// The function returns its text through standard output, so the output is captured. A known code
// prints its meaning alone; an unknown one prints a general failure line with the code in
// hexadecimal. Comparing both outputs as one string also fixes the line ends and the order.
TEST(DiskVocabulary, FlashErrorTexts) {
    testing::internal::CaptureStdout();
    storelib_parse_raid_update_err_meaning(0x810B);
    storelib_parse_raid_update_err_meaning(0x1234);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid Flash Image NVDATA\nFlashCtrlFirmware : storelib_fire_cmd failed ; ret = 0x1234\n");
}

}  // namespace
