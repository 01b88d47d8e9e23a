/*
 * Checks the SFP decoders, first one by one on small images and then through fc_sff_get_all_info,
 * which takes the module as hex text inside an FCInfoStruct. The images hold the A0h bytes first
 * and the A2h bytes, with live values, thresholds and status flags, from SFP_A2 on. The FC tests
 * set the log level through a cache entry and read log/Sff.log afterwards, so the cache root must
 * exist and the entry be written before the decode.
 */
#include "native/libopticmod/src/Internal.h"
#include "native/libopticmod/tests/ImageRequest.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using kelo::optics::ModuleImage;
using kelo::test::requestOf;
using kelo::optics::SFP_A2;

FCInfoStruct fcInfo(const ModuleImage& image) {
    FCInfoStruct info{};
    std::snprintf(info.drv_name, sizeof info.drv_name, "qla2xxx");
    std::snprintf(info.port_name, sizeof info.port_name, "host3");
    std::snprintf(info.eeprom_data, sizeof info.eeprom_data, "%s", image.hexText().c_str());
    return info;
}

std::string transceiverOf(const ModuleImage& image, int* result = nullptr) {
    SffArgStruct request = requestOf(image, "host3");
    // The preset text exposes a decoder that returns without writing.
    char text[SFF_TRANSCEIVE_LEN] = "stale";
    const int code = sfp_get_transceiver(&request, text, sizeof text);
    if (result != nullptr) *result = code;
    return text;
}

// Byte 94 at 0x08 lets the extended code in byte 36 count; one case lowers it to 0x07 and loses
// that part of the text.
ModuleImage blank() { return ModuleImage(512).set(0, 0x03).set(94, 0x08); }

TEST(SfpTransceiver, CompliancesAndRates) {
    struct Case {
        ModuleImage image;
        const char* text;
    };
    // In byte 3 the higher bit is named: 0xA0 gives ER alone, whereas 0x88 in byte 6 gives two
    // names. When byte 12 is 0xFF, byte 66 gives the rate in 250 Mb/s: for extended code 0x02, 103
    // is 25750 and means SR, 200 is 50000 and means SR4. For Fibre Channel the nearest line rate
    // wins: 85 in byte 12 is 8500 and gives 8GFC, 113 in byte 66 is 28250 and gives 32GFC.
    const Case cases[] = {
        {blank().set(3, 0x10).set(6, 0x01), "10G Base-SR;1000BASE-SX;"},
        {blank().set(3, 0xA0), "10G Base-ER;"},
        {blank().set(3, 0x40).set(6, 0x88), "10G Base-LRM;BASE-PX;1000BASE-T;"},
        {blank().set(36, 0x02).set(12, 0xFF).set(66, 103), "25GBASE-SR;"},
        {blank().set(36, 0x02).set(12, 0xFF).set(66, 200), "100GBASE-SR4;"},
        {blank().set(36, 0x0C), "25GBASE-CR CA-S;"},
        {blank().set(36, 0x80), "64GFC;"},
        {blank().set(36, 0x50), "UNKNOWN;"},
        {blank().set(6, 0x02).set(36, 0x26), "1000BASE-LX;100G-FR; 100GBASE-FR1;"},
        {blank().set(6, 0x02).set(36, 0x26).set(94, 0x07), "1000BASE-LX;"},  // no extended codes announced
        {blank().set(6, 0x02).set(36, 0x02).set(12, 250), "25GBASE-SR;"},      // the filter replaces the text
        {blank(), "NOT ETHERNET"},
        {blank().set(10, 0x20).set(12, 85), "8GFC;"},
        {blank().set(10, 0x20).set(12, 0xFF), "16GFC;"},  // 20001 Mb/s: nearer 14025 than 28050
        {blank().set(10, 0x20).set(12, 0xFF).set(66, 113), "32GFC;"},
        {blank().set(10, 0x20).set(12, 140), "16GFC;"},
    };
    for (const auto& c : cases) {
        int result = 1;
        EXPECT_EQ(transceiverOf(c.image, &result), c.text);
        EXPECT_EQ(result, 0) << c.text;
    }
}

TEST(SfpDecode, WavelengthAndMedium) {
    struct Wave {
        uint16_t nm;
        const char* text;
    };
    // Unlike QSFP, the field holds whole nanometres and has no tolerance, so 1311 does not match
    // 1310 and becomes N/A, still with return code 0.
    for (const Wave w : {Wave{1310, "1310nm"}, Wave{1311, "N/A"}, Wave{1550, "1550nm"}, Wave{850, "850nm"},
                         Wave{0, "N/A"}}) {
        SffArgStruct request = requestOf(blank().be16(60, w.nm));
        char text[SFF_SHORT_STRING_LEN];
        EXPECT_EQ(sfp_get_wavelength(&request, text, sizeof text), 0);
        EXPECT_STREQ(text, w.text);
    }
    struct Medium {
        ModuleImage image;
        const char* text;
        int result;
    };
    // Copper needs a length in byte 18 plus a sign of copper, bit 0x04 of byte 8 or connector
    // 0x22; alone, byte 18 counts as an OM4 length and gives MM. The cable bit without a length
    // fails. A single-mode length in byte 15 goes before the multimode one in byte 16.
    const Medium media[] = {
        {blank().set(8, 0x04).set(18, 3), "COPPER", 0},
        {blank().set(2, 0x22).set(18, 3), "COPPER", 0},
        {blank().set(18, 3), "MM", 0},
        {blank().set(15, 10).set(16, 3), "SM", 0},
        {blank().set(19, 30), "MM", 0},
        {blank().set(8, 0x04), "", OPTICMOD_ERR_MEDIUM},
    };
    for (const auto& m : media) {
        SffArgStruct request = requestOf(m.image);
        char text[SFF_SHORT_STRING_LEN] = "";
        EXPECT_EQ(sfp_get_medium_mode(&request, text, sizeof text), m.result) << m.text;
        EXPECT_STREQ(text, m.text);
    }
}

TEST(SfpDecode, DiagnosticValuesFullAndRefresh) {
    ModuleImage image = kelo::optics::srSfp();
    // Temperature is signed, in 1/256 degree: 0xFF00 is -256 and so -1.0. Read as unsigned it
    // would come out as 255.0.
    image.be16(SFP_A2 + 96, 0xFF00);
    SffArgStruct request = requestOf(image, "host3");
    SffDiagValueStr values{};
    EXPECT_EQ(sfp_get_diag_value(&request, &values), 0);
    EXPECT_EQ(values.support_flag, 1u);
    EXPECT_DOUBLE_EQ(values.temp[0], -1.0);
    EXPECT_DOUBLE_EQ(values.vcc[0], 3.3);
    EXPECT_DOUBLE_EQ(values.tx_bias[0], 6.0);
    EXPECT_DOUBLE_EQ(values.tx_power[0], 0.5);
    EXPECT_DOUBLE_EQ(values.rx_power[0], 0.4);
    EXPECT_DOUBLE_EQ(values.tx_bias[1], 0.0);

    // A refresh image holds A2h 96-119 at its start.
    SffArgStruct refresh{};
    refresh.add_search_flag = 1;
    refresh.support_curr_flag = 1;
    // Fields are found by A2h address plus data_offset, so 96 - 96 = 0 puts the temperature at the
    // start. With no A0h bytes here to announce diagnostics, support_curr_flag decides, and
    // clearing it alone gives support_flag 0.
    refresh.data_offset = -96;
    std::memcpy(refresh.data, image.bytes().data() + SFP_A2 + 96, 24);
    values = {};
    EXPECT_EQ(sfp_get_diag_value(&refresh, &values), 0);
    EXPECT_DOUBLE_EQ(values.temp[0], -1.0);
    EXPECT_DOUBLE_EQ(values.rx_power[0], 0.4);
    refresh.support_curr_flag = 0;
    EXPECT_EQ(sfp_get_diag_value(&refresh, &values), 0);
    EXPECT_EQ(values.support_flag, 0u);

    // A caller's shift that points outside the image reads nothing.
    refresh.support_curr_flag = 1;
    // The temperature would now lie at 96 + 900 = 996, behind the end of the image.
    refresh.data_offset = 900;
    EXPECT_EQ(sfp_get_diag_value(&refresh, &values), OPTICMOD_ERR_COPY);

    SffArgStruct noDiagnostics = requestOf(kelo::optics::dacSfp(), "host3");
    values.support_flag = 1;
    EXPECT_EQ(sfp_get_diag_value(&noDiagnostics, &values), 0);
    EXPECT_EQ(values.support_flag, 0u);
}

TEST(SfpDecode, StatusWordBits) {
    ModuleImage image = kelo::optics::srSfp();
    image.set(SFP_A2 + 110, 0x06).set(SFP_A2 + 112, 0xA5).set(SFP_A2 + 113, 0xC0).set(SFP_A2 + 116, 0x5A);
    image.set(SFP_A2 + 117, 0x80);
    SffArgStruct request = requestOf(image, "host3");
    uint32_t words[SFF_DIAG_STATUS_WORDS];
    EXPECT_EQ(sfp_get_diag_status(&request, words), 0);
    EXPECT_EQ(words[0], 1u);
    // Byte 112 fills bits 0 to 7 and byte 116 bits 16 to 23. The 0x06 of byte 110, transmit fault
    // and receive loss, becomes bits 8 and 9, 0xC0 of byte 113 becomes bits 10 and 11, and 0x80 of
    // byte 117 becomes bit 25. An SFP has one channel, so the later words stay 0.
    EXPECT_EQ(words[1], 0xA5u | 3u << 8 | 3u << 10 | 0x5Au << 16 | 1u << 25);
    for (int i = 2; i < SFF_DIAG_STATUS_WORDS; ++i) EXPECT_EQ(words[i], 0u);

    // The status bytes are still set, so the zeros below show that byte 93 alone turns the words
    // off and that results of the previous call are cleared.
    request.data[93] = 0x00;  // no alarm and warning flags
    EXPECT_EQ(sfp_get_diag_status(&request, words), 0);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
}

TEST(FcDecode, FillsEveryFieldOfTheFcModule) {
    kelo::test::CacheTestRoot cache;
    // The entry sets the level of the Sff log to 20, which lets through the "start get" line
    // checked at the end; at 30 the next test finds it missing.
    const std::string entry = "time:4102444800|Sff:20";
    ASSERT_EQ(write_cache_data("kelo_debug", entry.c_str(), static_cast<int32_t>(entry.size()), 600), 0);

    const FCInfoStruct info = fcInfo(kelo::optics::fcSfp16g());
    SffInfoStruct out{};
    ASSERT_EQ(fc_sff_get_all_info(&info, &out), 0);
    EXPECT_STREQ(out.dev_name, "host3");
    EXPECT_STREQ(out.drv_name, "qla2xxx");
    EXPECT_STREQ(out.dev_type, "SFP/SFP+/SFP28");
    EXPECT_STREQ(out.vendor_name, "KELO FC         ");
    EXPECT_STREQ(out.part_number, "FC16-SW         ");
    EXPECT_STREQ(out.serial_number, "FCSFP0001       ");
    EXPECT_STREQ(out.manufacture_date, "20260630");
    EXPECT_STREQ(out.transceive_type, "16GFC;");
    EXPECT_STREQ(out.wavelength, "850nm");
    EXPECT_STREQ(out.medium_mode, "MM");
    EXPECT_STREQ(out.sff_item, "ITEM-FC-000016");
    EXPECT_EQ(out.channel_number, 1u);
    EXPECT_EQ(out.speed, 0u);
    EXPECT_EQ(out.eeprom_length, 0u);
    EXPECT_EQ(out.sff_diag_curr.support_flag, 1u);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.temp[0], 25.5);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.vcc[0], 3.3);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.tx_bias[0], 6.0);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.tx_power[0], 0.5);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.rx_power[0], 0.4);
    EXPECT_EQ(out.sff_diag_thres.support_flag, 1u);
    // Each row is ordered high alarm, low alarm, high warning, low warning. Powers are in mW with
    // a step of 0.0001, so 1.2589 is 1 dBm.
    const double temps[] = {80.0, -10.0, 75.0, -5.0};
    const double vccs[] = {3.63, 2.97, 3.5, 3.1};
    const double biases[] = {12.0, 2.0, 10.0, 3.0};
    const double txs[] = {1.2589, 0.1, 1.0, 0.1259};
    const double rxs[] = {1.0, 0.005, 0.7943, 0.0079};
    for (int i = 0; i < SFF_DIAG_AW_TYPE; ++i) {
        EXPECT_DOUBLE_EQ(out.sff_diag_thres.temp_threshold[i], temps[i]);
        EXPECT_DOUBLE_EQ(out.sff_diag_thres.vcc_threshold[i], vccs[i]);
        EXPECT_DOUBLE_EQ(out.sff_diag_thres.tx_bias_threshold[i], biases[i]);
        EXPECT_DOUBLE_EQ(out.sff_diag_thres.tx_power_threshold[i], txs[i]);
        EXPECT_DOUBLE_EQ(out.sff_diag_thres.rx_power_threshold[i], rxs[i]);
    }
    EXPECT_EQ(out.support_flag, 1u);
    // The support word has its own field here, so index 0 is the channel word that
    // sfp_get_diag_status puts at index 1.
    EXPECT_EQ(out.sff_diag_status[0], 1u << 7 | 1u << 10 | 1u << 24);

    const std::string text = kelo::test::readText(cache.root().file("log/Sff.log"));
    EXPECT_NE(text.find("fc_sff_get_all_info,"), std::string::npos);
    EXPECT_NE(text.find("(-1) -> start get host3 sff info."), std::string::npos);
}

TEST(FcDecode, BrokenItemCheckAndOtherTypes) {
    kelo::test::CacheTestRoot cache;
    const std::string entry = "time:4102444800|Sff:30";
    ASSERT_EQ(write_cache_data("kelo_debug", entry.c_str(), static_cast<int32_t>(entry.size()), 600), 0);

    ModuleImage broken = kelo::optics::fcSfp16g();
    // Raising one byte by one is enough to break the item's check; the cast wraps 255 to 0, still
    // a different value. A failed check leaves the item empty but does not fail the call.
    broken.set(SFP_A2 + 159, static_cast<uint8_t>(broken.at(SFP_A2 + 159) + 1));
    FCInfoStruct info = fcInfo(broken);
    SffInfoStruct out{};
    EXPECT_EQ(fc_sff_get_all_info(&info, &out), 0);
    EXPECT_STREQ(out.sff_item, "");
    EXPECT_STREQ(out.serial_number, "FCSFP0001       ");

    ModuleImage noLengths = kelo::optics::fcSfp16g();
    // Bytes 14 to 19 are the link lengths, without which the medium cannot be decided. The error
    // is returned, yet the item and thresholds are still filled, so a nonzero code does not mean
    // an empty result.
    for (int n = 14; n <= 19; ++n) noLengths.set(n, 0);
    info = fcInfo(noLengths);
    out = {};
    EXPECT_EQ(fc_sff_get_all_info(&info, &out), OPTICMOD_ERR_MEDIUM) << "only the medium failed";
    EXPECT_STREQ(out.medium_mode, "");
    EXPECT_STREQ(out.wavelength, "850nm");
    EXPECT_STREQ(out.sff_item, "ITEM-FC-000016");
    EXPECT_EQ(out.sff_diag_thres.support_flag, 1u);

    // 0x0C identifies QSFP and 0x1E QSFP with CMIS; the FC path refuses both by type, as it does
    // the unknown 0x00.
    for (const uint8_t identifier : {uint8_t{0x0C}, uint8_t{0x1E}, uint8_t{0x00}}) {
        ModuleImage other = kelo::optics::fcSfp16g();
        other.set(0, identifier);
        info = fcInfo(other);
        EXPECT_EQ(fc_sff_get_all_info(&info, &out), OPTICMOD_ERR_TYPE);
    }
    const std::string text = kelo::test::readText(cache.root().file("log/Sff.log"));
    EXPECT_NE(text.find("type QSFP is not supported."), std::string::npos);
    EXPECT_NE(text.find("type QSFP-CMIS is not supported."), std::string::npos);
    EXPECT_EQ(text.find("start get"), std::string::npos) << "level 20 lines stay out at 30";

    // A text filling its field to the last byte is read within the field.
    std::memset(info.eeprom_data, 'a', sizeof info.eeprom_data);
    EXPECT_EQ(fc_sff_get_all_info(&info, &out), OPTICMOD_ERR_TYPE);
    EXPECT_EQ(fc_sff_get_all_info(nullptr, &out), OPTICMOD_ERR_NULL);
}

}  // namespace
