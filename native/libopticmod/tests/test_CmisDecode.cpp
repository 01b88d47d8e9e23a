/*
 * Decodes CMIS module images built in memory and checks the texts, numbers and status words that
 * come out. An image is put together byte by byte, requestOf turns it into the SffArgStruct that
 * the decoders read, and results land in buffers the caller owns. The first three tests call
 * single decoders. The last runs the whole handler table through sff_execute_handler_get_info,
 * then calls the two shaping handlers, which change the request itself to say what to read next.
 */
#include "native/libopticmod/src/Internal.h"
#include "native/libopticmod/tests/ImageRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using kelo::optics::CMIS_PAGE11;
using kelo::optics::ModuleImage;
using kelo::test::requestOf;

TEST(CmisTransceiver, HostAndMediaInterfaces) {
    struct Case {
        uint8_t mediaType, host, media;
        const char* text;
        int result;
    };
    // The text is host part plus media part, and the media code is looked up by media type: 0x1A
    // is 400GBASE-SR4.2 under type 1 but 400GBASE-FR8 under type 2. An unlisted host code yields
    // UNKNOWN and decoding goes on, while media code 0x99 empties the whole text and still returns
    // 0. Media type 3 is an error, yet the host part stays in the buffer.
    const Case cases[] = {
        {0x02, 0x11, 0x1C, "400GAUI-8 C2M;400GBASE-DR4;", 0},
        {0x02, 0x11, 0x00, "400GAUI-8 C2M;Undefined", 0},
        {0x02, 0x11, 0x99, "", 0},
        {0x01, 0x77, 0x11, "UNKNOWN400GBASE-SR4;", 0},
        {0x01, 0x0C, 0x1A, "100GAUI-4 C2M;400GBASE-SR4.2;", 0},
        {0x02, 0x0C, 0x1A, "100GAUI-4 C2M;400GBASE-FR8;", 0},
        {0x03, 0x11, 0x1C, "400GAUI-8 C2M;", OPTICMOD_ERR_CMIS_MEDIA},
    };
    for (const auto& c : cases) {
        SffArgStruct request = requestOf(ModuleImage(896).set(85, c.mediaType).set(86, c.host).set(87, c.media));
        // The old content shows that the decoder replaces the text instead of appending to it.
        char text[SFF_TRANSCEIVE_LEN] = "stale";
        EXPECT_EQ(qsfp_dd_cmis_get_transceiver(&request, text, sizeof text), c.result) << c.text;
        EXPECT_STREQ(text, c.text);
    }
    SffArgStruct request = requestOf(ModuleImage(896).set(85, 0x03));
    char text[SFF_TRANSCEIVE_LEN];
    EXPECT_EQ(qsfp_dd_get_module_media_interface(&request, text, sizeof text), OPTICMOD_ERR_CMIS_MEDIA_TYPE);
    // Four bytes are too few for the host part, so the call ends with the host error before the
    // media type 3 in the same image can matter.
    char tiny[4];
    EXPECT_EQ(qsfp_dd_cmis_get_transceiver(&request, tiny, sizeof tiny), OPTICMOD_ERR_CMIS_HOST);
}

TEST(CmisDecode, LanesAndFlatMemory) {
    // The temperature is a big-endian number in 1/256 degrees: 0x1980 is 6528, and 6528 / 256 =
    // 25.5.
    SffArgStruct request = requestOf(ModuleImage(896).set(88, 0x88).be16(14, 0x1980));
    uint32_t channels = 0;
    EXPECT_EQ(qsfp_dd_cmis_get_channel_number(&request, &channels), 0);
    EXPECT_EQ(channels, 8u);
    SffDiagValueStr values{};
    EXPECT_EQ(qsfp_dd_cmis_get_diag_value(&request, &values), 0);
    EXPECT_EQ(values.support_flag, 1u);
    EXPECT_DOUBLE_EQ(values.temp[0], 25.5);

    // Bit 7 of byte 2 marks flat memory, a module without the upper pages. Thresholds and status
    // then report no support but return 0, and a support flag that was already 1 is cleared.
    request.data[2] = 0x80;
    SffDiagThresStr thresholds{};
    thresholds.support_flag = 1;
    EXPECT_EQ(qsfp_dd_cmis_get_diag_thresholds(&request, &thresholds), 0);
    EXPECT_EQ(thresholds.support_flag, 0u);
    uint32_t words[SFF_DIAG_STATUS_WORDS];
    EXPECT_EQ(qsfp_dd_cmis_get_diag_status(&request, words), 0);
    EXPECT_EQ(words[0], 0u);
}

TEST(CmisDecode, StatusWordsPerLane) {
    ModuleImage image(896);
    image.set(9, 0x96);  // temperature low alarm and high warning, supply voltage high alarm and low warning
    // Page bytes are numbered from 128, so p lets the offsets below be written with their page
    // numbers: p + 135 is the byte 7 past CMIS_PAGE11.
    const size_t p = CMIS_PAGE11 - 128;
    // In these flag bytes bit n belongs to lane n. Each byte sets one bit for a different lane, so
    // a mixed-up lane or flag changes a word.
    image.set(p + 135, 0x01).set(p + 139, 0x02).set(p + 142, 0x04).set(p + 143, 0x08).set(p + 146, 0x10);
    image.set(p + 147, 0x20).set(p + 149, 0x40).set(p + 152, 0x80);
    SffArgStruct request = requestOf(image);
    uint32_t words[SFF_DIAG_STATUS_WORDS];
    ASSERT_EQ(qsfp_dd_cmis_get_diag_status(&request, words), 0);
    // Module-wide flags have no lane and are repeated in the word of each lane. The first word
    // holds the support flag, which is why lane words start at index 1.
    const uint32_t module = 1u << 6 | 1u << 23 | 1u << 5 | 1u << 20;
    EXPECT_EQ(words[0], 1u);
    const uint32_t lanes[8] = {module | 1u << 11, module | 1u << 1,  module | 1u << 16, module | 1u << 3,
                               module | 1u << 18, module | 1u << 10, module | 1u << 9,  module | 1u << 24};
    for (int lane = 0; lane < 8; ++lane) EXPECT_EQ(words[1 + lane], lanes[lane]) << "lane " << lane;
}

TEST(CmisDecode, FullDecodeOfThe400GModule) {
    SffInfoStruct out{};
    SffArgStruct request = requestOf(kelo::optics::cmis400g());
    EXPECT_EQ(sff_execute_handler_get_info(&out, &g_qsfp_cmis_dd_func_ops, request), 0);
    EXPECT_STREQ(out.part_number, "QDD-400G-DR4    ");
    EXPECT_STREQ(out.manufacture_date, "20261010");
    EXPECT_STREQ(out.transceive_type, "400GAUI-8 C2M;400GBASE-DR4;");
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.temp[0], 42.5);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.vcc[0], 3.28);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.tx_power[3], 1.0003);
    EXPECT_DOUBLE_EQ(out.sff_diag_curr.rx_power[7], 0.9007);
    EXPECT_EQ(out.sff_diag_thres.support_flag, 1u);
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.temp_threshold[1], -5.0);
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.tx_power_threshold[0], 3.1623);
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.tx_bias_threshold[2], 13.0);
    EXPECT_DOUBLE_EQ(out.sff_diag_thres.rx_power_threshold[1], 0.0398);
    EXPECT_EQ(out.support_flag, 1u);
    // The support word sits in support_flag here, so lane 0 is index 0, not 1 as in the direct
    // call. Bits 7 and 21 appear in both lanes checked, and the third bit differs.
    EXPECT_EQ(out.sff_diag_status[0], 1u << 7 | 1u << 21 | 1u << 8);
    EXPECT_EQ(out.sff_diag_status[7], 1u << 7 | 1u << 21 | 1u << 10);

    // The shaping: the serial number alone for a refresh, the whole EEPROM
    // for every image read.
    EXPECT_EQ(qsfp_dd_cmis_format_serial_number_handler(&request), 0);
    EXPECT_EQ(request.search_offset, 166u);
    EXPECT_EQ(request.len, 16u);
    EXPECT_EQ(request.data_offset, 0);
    // The request still holds 166 and 16 from the serial number step, so the zeros below must be
    // written by the handler, even with the refresh flag set.
    request.add_search_flag = 1;
    EXPECT_EQ(qsfp_dd_cmis_format_search_info_handler(&request), 0);
    EXPECT_EQ(request.search_offset, 0u);
    EXPECT_EQ(request.len, 0u);
    EXPECT_EQ(qsfp_dd_cmis_format_search_info_handler(nullptr), OPTICMOD_ERR_NULL);
}

}  // namespace
