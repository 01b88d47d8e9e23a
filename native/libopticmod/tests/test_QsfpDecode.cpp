/*
 * Feeds prepared QSFP memory images to the decoders and compares text, numbers and return codes.
 * requestOf turns an image into the request that the decoders work on; they read its data and can
 * write back into it, as the transceiver decoder does with the speed. Small cases set just the
 * bytes under test on a nearly blank image, while others run the entire handler chain on a
 * complete module.
 */
#include "native/libopticmod/src/Internal.h"
#include "native/libopticmod/tests/ImageRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using kelo::optics::ModuleImage;
using kelo::test::requestOf;

// 0x11 is the QSFP28 identifier. Byte 2 is left alone, because its bit 0x04 would mark the memory
// as flat and switch the status words off.
ModuleImage blank() { return ModuleImage(640).set(0, 0x11); }

TEST(QsfpTransceiver, CompliancesAndRates) {
    struct Case {
        ModuleImage image;
        const char* text;
        uint32_t speed;
    };
    // Bit 0x80 of byte 131 brings in the extended code at byte 192. Speed is byte 140 times 100
    // Mb/s times four lanes: for code 0x02, 103 gives 41200 and selects SR4, 100 gives 40000 and
    // selects SR. At 0xFF, byte 222 counts in 250 Mb/s instead, so 25 gives 25 x 250 x 4 = 25000.
    const Case cases[] = {
        {blank().set(131, 0x80).set(192, 0x02).set(140, 103), "100GBASE-SR4;", 41200},
        {blank().set(131, 0x80).set(192, 0x02).set(140, 100), "25GBASE-SR;", 40000},
        {blank().set(131, 0x80).set(192, 0x02).set(140, 0xFF), "100GBASE-SR4;", 96001},
        {blank().set(131, 0x80).set(192, 0x02).set(140, 0xFF).set(139, 0x08), "100GBASE-SR4;", 192002},
        {blank().set(131, 0x84).set(192, 0x25), "100GBASE-DR;40GBase-SR4;", 0},
        {blank().set(131, 0x80).set(192, 0x7F).set(140, 0xFF).set(222, 25), "UNKNOWN;", 25000},  // SFP-only row
        {blank().set(131, 0x12), "40GBase-LR4;", 0},  // the lowest bit only
        {blank().set(134, 0x10), "RESERVED;", 0},
        {blank().set(134, 0x06), "1000BASE-LX;", 0},
        {blank().set(131, 0x40).set(134, 0x08), "10GBase-LRM;1000BASE-T;", 0},
        {blank(), "NOT ETHERNET", 0},
    };
    for (const auto& c : cases) {
        SffArgStruct request = requestOf(c.image);
        char text[SFF_TRANSCEIVE_LEN] = "stale";
        EXPECT_EQ(qsfp_get_transceiver(&request, text, sizeof text), 0) << c.text;
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(request.speed, c.speed) << c.text;
    }
}

TEST(QsfpDecode, WavelengthWindowsAndMedium) {
    struct Wave {
        uint16_t raw, tolerance;
        const char* text;
    };
    // The wavelength counts in 0.05 nm, the tolerance in 0.005 nm. A standard wavelength within
    // the tolerance, ends included, is reported in place of the reading: 1305 with 5 reaches 1310,
    // 1304 with 5 stops at 1309 and stays 1304. Otherwise the fraction is cut: 0x635C is 25436, or
    // 1271.8 nm, shown as 1271nm.
    for (const Wave w : {Wave{0x7918, 0x03E8, "1550nm"}, Wave{0x635C, 0, "1271nm"}, Wave{1305 * 20, 5 * 200, "1310nm"},
                         Wave{1304 * 20, 5 * 200, "1304nm"}, Wave{860 * 20, 10 * 200, "850nm"}}) {
        SffArgStruct request = requestOf(blank().be16(186, w.raw).be16(188, w.tolerance));
        char text[SFF_SHORT_STRING_LEN];
        EXPECT_EQ(qsfp_get_wavelength(&request, text, sizeof text), 0);
        EXPECT_STREQ(text, w.text);
    }
    struct Medium {
        ModuleImage image;
        const char* text;
        int result;
    };
    // A single-mode length in byte 142 wins over the OM3 length in byte 143. Byte 146 holds a
    // copper or an OM4 length, and the high nibble of byte 147 decides which: 0xA0 and 0xB0 mean
    // copper, 0x10 and 0x0F do not.
    const Medium media[] = {
        {blank().set(142, 2).set(143, 30), "SM", 0},
        {blank().set(143, 30), "MM", 0},
        {blank().set(146, 3).set(147, 0xA0), "COPPER", 0},
        {blank().set(146, 3).set(147, 0x10), "MM", 0},  // 1310 nm VCSEL with an OM4 length
        {blank().set(146, 3).set(147, 0x0F), "MM", 0},
        {blank().set(144, 1).set(146, 3).set(147, 0xB0), "COPPER", 0},
        {blank(), "", OPTICMOD_ERR_MEDIUM},
    };
    for (const auto& m : media) {
        SffArgStruct request = requestOf(m.image);
        char text[SFF_SHORT_STRING_LEN] = "";
        EXPECT_EQ(qsfp_get_medium_mode(&request, text, sizeof text), m.result) << m.text;
        EXPECT_STREQ(text, m.text);
    }
}

TEST(QsfpDecode, StatusWordsPerChannel) {
    ModuleImage image = blank();
    image.set(3, 0x81).set(4, 0x12).set(6, 0x90).set(7, 0x20);
    image.set(9, 0x84).set(10, 0x21).set(11, 0x40).set(12, 0x08).set(13, 0x10).set(14, 0x02);
    SffArgStruct request = requestOf(image);
    uint32_t words[SFF_DIAG_STATUS_WORDS];
    ASSERT_EQ(qsfp_get_diag_status(&request, words), 0);
    // These module-wide flags come from bytes 6 and 7 and recur in the channel words. The rest is
    // per channel: for channel 0, bit 0 of byte 3 gives bit 9, 0x80 in byte 9 gives bit 10, 0x40
    // in byte 11 gives bit 2 and 0x10 in byte 13 gives bit 16.
    const uint32_t module = 1u << 7 | 1u << 22 | 1u << 21;
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], module | 1u << 9 | 1u << 2 | 1u << 16 | 1u << 10);  // channel 0
    EXPECT_EQ(words[2], module | 1u << 8 | 1u << 11);                       // channel 1
    EXPECT_EQ(words[3], module | 1u << 25);                                 // channel 2
    EXPECT_EQ(words[4], module | 1u << 24 | 1u << 3 | 1u << 17);            // channel 3
    EXPECT_EQ(words[5], module | 1u << 11);                                 // channel 4
    EXPECT_EQ(words[6], module);
    EXPECT_EQ(words[8], module | 1u << 10);                                 // channel 7

    request.data[2] = 0x04;  // flat memory
    ASSERT_EQ(qsfp_get_diag_status(&request, words), 0);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
}

TEST(QsfpDecode, FlatModuleKeepsItsValuesButNoThresholds) {
    SffInfoStruct out{};
    SffArgStruct request = requestOf(kelo::optics::flatQsfp());
    EXPECT_EQ(sff_execute_handler_get_info(&out, &g_qsfp_func_ops, request), 0);
    EXPECT_STREQ(out.transceive_type, "40GBase-SR4;");
    EXPECT_EQ(out.sff_diag_curr.support_flag, 1u);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.temp[0], 26.0);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.rx_power[2], 0.6);
    EXPECT_EQ(out.sff_diag_thres.support_flag, 0u);
    EXPECT_EQ(out.support_flag, 0u);
    EXPECT_STREQ(out.sff_item, "") << "a flat module has no page 02h";

    SffDiagValueStr values{};
    // Raw 0xFFFF as temperature withdraws support with return code 0, although a receive power is
    // present. With 0x0100 the same power decodes: 0x9C40 is 40000 steps of 0.0001 mW, or 4.0 mW.
    request = requestOf(blank().be16(22, 0xFFFF).be16(34, 0x9C40));
    values.support_flag = 1;
    EXPECT_EQ(qsfp_get_diag_value(&request, &values), 0);
    EXPECT_EQ(values.support_flag, 0u) << "no temperature reading";
    request = requestOf(blank().be16(22, 0x0100).be16(34, 0x9C40));
    EXPECT_EQ(qsfp_get_diag_value(&request, &values), 0);
    EXPECT_DOUBLE_EQ(values.rx_power[0], 4.0);
}

TEST(QsfpDecode, FullDecodeOfTheSr4Module) {
    SffInfoStruct out{};
    SffArgStruct request = requestOf(kelo::optics::qsfp28Sr4());
    request.len = 640;
    EXPECT_EQ(sff_execute_handler_get_info(&out, &g_qsfp_func_ops, request), 0);
    EXPECT_STREQ(out.vendor_name, "KELO OPTICS     ");
    EXPECT_STREQ(out.part_number, "QSFP28-SR4      ");
    EXPECT_STREQ(out.serial_number, "QSFP28SR40001   ");
    EXPECT_STREQ(out.manufacture_date, "20260915");
    EXPECT_EQ(out.channel_number, 4u);
    EXPECT_EQ(out.speed, 103000u);
    EXPECT_EQ(out.extern_code, 2u);
    EXPECT_EQ(out.eeprom_length, 640u);
    EXPECT_STREQ(out.sff_item, "ITEM-Q28-00004");
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.vcc[0], 3.29);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.tx_bias[1], 6.1);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.tx_power[2], 0.52);
    // Thresholds are ordered high alarm, low alarm, high warning, low warning, so index 3 is the
    // low supply warning.
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.vcc_threshold[3], 3.135);
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.tx_bias_threshold[0], 12.0);
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.tx_power_threshold[1], 0.1585);
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.rx_power_threshold[1], 0.0501);
}

}  // namespace
