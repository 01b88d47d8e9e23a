/*
 * Checks how a request leads to a module type, a decoder and a set of EEPROM reads. The first
 * tests call the library in process and need no interface, because they use plain helpers or
 * requests that are refused early. The ProbeDecode tests run in a namespace: an image goes into a
 * ShimFolder, probeInfo passes the request to the probe program as hex, and the records come back
 * the same way. The shim's request log is a second result beside the decoded record, showing which
 * bytes were read and in what order. Tests that probe twice clear it in between, so that the
 * second list stands alone.
 */
#include "native/libopticmod/src/Internal.h"
#include "native/libopticmod/tests/ProbeWorld.h"
#include "testsupport/CacheTestRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using kelo::optics::ModuleImage;
using kelo::test::probeInfo;
using kelo::test::probeRequest;
using kelo::test::ShimFolder;

// Counts lines that begin with the prefix. Searching backwards from position 0 can match at the
// start and nowhere else, so text later in a line does not count.
size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The namespace is a temporary that lives to the end of the full expression, so it outlasts the
// body. Bodies that use ASSERT macros must return void, since a failed ASSERT returns from the
// lambda.
void runInWorld(const std::function<void()>& body) { kelo::test::expectPassed(kelo::test::opticsNamespace().run(body)); }

TEST(Identifier, TextsAndFamilies) {
    struct Case {
        uint8_t identifier;
        const char* text;
        uint32_t family;
    };
    // The family picks the decoder: 1 for SFP, 2 for QSFP, 3 for CMIS, and 0 for types without
    // one. The type lookup returns 0 even for UNKNOWN and RESERVED, so its return code alone does
    // not show that a module can be decoded.
    const Case cases[] = {
        {0x00, "UNKNOWN", 0},        {0x03, "SFP/SFP+/SFP28", 1}, {0x0B, "DWDM-SFP/SFP+", 1}, {0x0C, "QSFP", 2},
        {0x0D, "QSFP+", 2},          {0x11, "QSFP28", 2},         {0x17, "microQSFP", 2},     {0x1E, "QSFP-CMIS", 3},
        {0x18, "RESERVED", 0},       {0xFF, "RESERVED", 0},
    };
    for (const auto& c : cases) {
        SffArgStruct request{};
        request.data[0] = c.identifier;
        char type[SFF_NAME_LEN] = "";
        EXPECT_EQ(corvet_sff_get_type(&request, type, sizeof type), 0);
        EXPECT_STREQ(type, c.text);
        EXPECT_EQ(opticmod::familyOfType(type), c.family) << c.text;
    }
    SffArgStruct request{};
    request.data[0] = 0x03;
    // Four bytes hold three letters and the terminator. A type text that is too long is shortened
    // and still counts as success, unlike in sff_transceiver_filter below.
    char small[4] = "";
    EXPECT_EQ(corvet_sff_get_type(&request, small, sizeof small), 0);
    EXPECT_STREQ(small, "SFP") << "cut to the buffer";
    EXPECT_EQ(corvet_sff_get_type(nullptr, small, sizeof small), OPTICMOD_ERR_NULL);
}

TEST(ItemCheckSum, OnesComplementOfTheSum) {
    // The bytes add up to 256, which does not fit in 8 bits, so the expected ~256u (0xFFFFFEFF)
    // shows that the sum is kept wide before it is inverted. No bytes give the inverse of 0, while
    // a null pointer gives plain 0.
    const uint8_t bytes[] = {1, 2, 3, 250};
    EXPECT_EQ(sff_get_item_check_sum(bytes, 4), ~256u);
    EXPECT_EQ(sff_get_item_check_sum(bytes, 0), 0xFFFFFFFFu);
    EXPECT_EQ(sff_get_item_check_sum(nullptr, 4), 0u);
}

TEST(TransceiverFilter, SpeedClassTexts) {
    struct Case {
        uint8_t code;
        uint32_t rate;
        const char* text;
    };
    // The first two rows fix the limit for code 0x01: a rate of 40000 still gets the 25G text, and
    // 40001 gets the 100G one. A code without a text gives UNKNOWN; and success.
    const Case cases[] = {
        {0x01, 40001, "100G AOC;"},     {0x01, 40000, "25GAUI C2M AOC;"}, {0x08, 100000, "100G ACC (Active Copper Cable);"},
        {0x0B, 25000, "25GBASE-CR CA-L;"}, {0x19, 50000, "100GACC;"},       {0x42, 100000, "UNKNOWN;"},
    };
    for (const auto& c : cases) {
        char text[SFF_TRANSCEIVE_LEN] = "old text";
        EXPECT_EQ(sff_transceiver_filter(text, c.code, c.rate, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
    }
    // The text for code 0x08 is 31 characters long. Here a buffer that is too small is an error,
    // not a shortened text.
    char tiny[8];
    EXPECT_EQ(sff_transceiver_filter(tiny, 0x08, 100000, sizeof tiny), OPTICMOD_ERR_FORMAT);
}

TEST(Dispatch, NamesThatDoNotFitFailBeforeAnySocket) {
    SffInfoStruct out{};
    SffArgStruct request = probeRequest("va", "ixgbe");
    // Filling the whole field leaves no terminator, so the name has no end within its 16 bytes.
    // The request is built anew for each case, which leaves one wrong field at a time: an endless
    // name, an empty name, then a driver that is not accepted.
    std::memset(request.sff_type.dev_name, 'x', SFF_NAME_LEN);
    EXPECT_EQ(sff_get_all_info(&out, &request), OPTICMOD_ERR_NAME);
    request = probeRequest("", "ixgbe");
    EXPECT_EQ(sff_get_all_info(&out, &request), OPTICMOD_ERR_NULL);
    request = probeRequest("va", "bnxt_en");
    EXPECT_EQ(sff_get_all_info(&out, &request), OPTICMOD_ERR_DRIVER);
}

// ---- Through the shim on va ----

TEST(ProbeDecode, FullSfpDecodeWithAndWithoutATypeHint) {
    runInWorld([] {
        ShimFolder shim;
        shim.module("va", kelo::optics::srSfp().binary());
        // Neither a type nor a length is given, so the library has to find out both from the
        // module.
        auto probed = probeInfo(shim, probeRequest("va", "ixgbe"));
        EXPECT_EQ(probed.code, 0);
        EXPECT_STREQ(probed.info.dev_type, "SFP/SFP+/SFP28");
        // The 16-byte text fields keep the spaces that pad them on the module, so a caller that
        // shows or compares them has to expect these.
        EXPECT_STREQ(probed.info.vendor_name, "KELO OPTICS     ");
        EXPECT_STREQ(probed.info.serial_number, "SRSFP0001       ");
        EXPECT_STREQ(probed.info.transceive_type, "10G Base-SR;");
        EXPECT_STREQ(probed.info.wavelength, "850nm");
        EXPECT_STREQ(probed.info.medium_mode, "MM");
        EXPECT_STREQ(probed.info.sff_item, "ITEM-SR-000001");
        EXPECT_EQ(probed.info.eeprom_length, 512u);
        EXPECT_EQ(probed.info.channel_number, 1u);
        EXPECT_EQ(probed.info.sff_diag_curr.support_flag, 1u);
        EXPECT_DOUBLE_EQ(probed.info.sff_diag_curr.temp[0], 25.5);
        EXPECT_EQ(probed.info.sff_diag_thres.support_flag, 1u);
        EXPECT_EQ(probed.info.support_flag, 1u);
        EXPECT_EQ(probed.request.sff_type.type, SFF_FAMILY_SFP) << "the family is written back";
        auto requests = shim.requests();
        // Without a hint the identifier is read twice, once to find the type and once more before
        // the decode, and the third read fetches the image. The single GMODULEINFO supplies the
        // length of 512.
        EXPECT_EQ(countOf(requests, "va GMODULEEEPROM"), 3u);
        EXPECT_EQ(countOf(requests, "va GMODULEINFO"), 1u);
        // This guards back() below, which is undefined on an empty vector. The failed assertion
        // leaves the lambda.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), "va GMODULEEEPROM 0 512");

        // The next read, with the hints the caller keeps.
        shim.clearRequests();
        // With the type text and the length from the first result, one identifier read drops out
        // and two reads remain. The identifier is still read once in spite of the hint.
        SffArgStruct hinted = probeRequest("va", "ixgbe");
        std::memcpy(hinted.sff_type.dev_type, probed.info.dev_type, SFF_NAME_LEN);
        hinted.len = probed.info.eeprom_length;
        probed = probeInfo(shim, hinted);
        EXPECT_EQ(probed.code, 0);
        requests = shim.requests();
        EXPECT_EQ(countOf(requests, "va GMODULEEEPROM"), 2u);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), "va GMODULEEEPROM 0 1");
    });
}

TEST(ProbeDecode, SfpRefreshReadsSerialNumberAndDiagnosticsOnly) {
    runInWorld([] {
        ShimFolder shim;
        ModuleImage image = kelo::optics::srSfp();
        // The temperature is signed: 0xFF00 is -256, and -256 / 256 = -1.0. The value 0x08 at A2
        // offset 112 sets the one flag that has to appear as bit 3 of the status word.
        image.set(kelo::optics::SFP_A2 + 112, 0x08).be16(kelo::optics::SFP_A2 + 96, 0xFF00);
        shim.module("va", image.binary());
        SffArgStruct request = probeRequest("va", "ixgbe");
        std::snprintf(request.sff_type.dev_type, SFF_NAME_LEN, "SFP/SFP+/SFP28");
        // The known length spares the GMODULEINFO request, and add_search_flag turns the call into
        // a refresh. The two support flags carry over what an earlier full read found.
        request.len = 512;
        request.add_search_flag = 1;
        request.support_curr_flag = 1;
        request.support_aw_flag = 1;
        const auto probed = probeInfo(shim, request);
        EXPECT_EQ(probed.code, 0);
        EXPECT_STREQ(probed.info.serial_number, "SRSFP0001       ");
        EXPECT_DOUBLE_EQ(probed.info.sff_diag_curr.temp[0], -1.0);
        EXPECT_DOUBLE_EQ(probed.info.sff_diag_curr.vcc[0], 3.3);
        EXPECT_EQ(probed.info.support_flag, 1u);
        EXPECT_EQ(probed.info.sff_diag_status[0], 1u << 3);
        EXPECT_STREQ(probed.info.vendor_name, "") << "a refresh decodes nothing else";
        EXPECT_STREQ(probed.info.transceive_type, "");
        EXPECT_EQ(probed.info.sff_diag_thres.support_flag, 0u);
        // After the identifier come the 16 bytes of the serial number and one block of
        // diagnostics. The block starts at 256 + 96 = 352, and its 24 bytes run through A2 offset
        // 119, so it covers both the temperature at 96 and the flags at 112. Comparing the full
        // list also proves the order and that nothing else was asked.
        const std::vector<std::string> expected{"va GMODULEEEPROM 0 1", "va GMODULEEEPROM 68 16",
                                                "va GMODULEEEPROM 352 24"};
        EXPECT_EQ(shim.requests(), expected);
    });
}

TEST(ProbeDecode, Qsfp28FullDecodeAndRefresh) {
    runInWorld([] {
        ShimFolder shim;
        shim.module("va", kelo::optics::qsfp28Sr4().binary());
        auto probed = probeInfo(shim, probeRequest("va", "ixgbe"));
        EXPECT_EQ(probed.code, 0);
        EXPECT_STREQ(probed.info.dev_type, "QSFP28");
        EXPECT_STREQ(probed.info.part_number, "QSFP28-SR4      ");
        EXPECT_STREQ(probed.info.transceive_type, "100GBASE-SR4;");
        EXPECT_EQ(probed.info.speed, 103000u);
        EXPECT_EQ(probed.info.extern_code, 0x02u);
        EXPECT_EQ(probed.info.channel_number, 4u);
        EXPECT_STREQ(probed.info.medium_mode, "MM");
        EXPECT_STREQ(probed.info.wavelength, "850nm");
        EXPECT_STREQ(probed.info.sff_item, "ITEM-Q28-00004");
        EXPECT_DOUBLE_EQ(probed.info.sff_diag_curr.rx_power[3], 0.43);
        EXPECT_DOUBLE_EQ(probed.info.sff_diag_thres.temp_threshold[0], 75.0);
        EXPECT_EQ(probed.info.eeprom_length, 640u);

        shim.clearRequests();
        SffArgStruct refresh = probeRequest("va", "ixgbe");
        std::snprintf(refresh.sff_type.dev_type, SFF_NAME_LEN, "QSFP28");
        // This is the eeprom_length that the full read above reported, so the refresh has no need
        // to ask for it.
        refresh.len = 640;
        refresh.add_search_flag = 1;
        refresh.support_curr_flag = 1;
        refresh.support_aw_flag = 1;
        probed = probeInfo(shim, refresh);
        EXPECT_EQ(probed.code, 0);
        EXPECT_STREQ(probed.info.serial_number, "QSFP28SR40001   ");
        EXPECT_DOUBLE_EQ(probed.info.sff_diag_curr.temp[0], 30.0);
        EXPECT_EQ(probed.info.sff_diag_status[0], (1u << 7) | (1u << 10) | (1u << 25));
        // The serial number is at 196 to 211. The second block, bytes 0 to 57, holds the measured
        // values as well as the alarm flags, so one read serves both.
        const std::vector<std::string> expected{"va GMODULEEEPROM 0 1", "va GMODULEEEPROM 196 16",
                                                "va GMODULEEEPROM 0 58"};
        EXPECT_EQ(shim.requests(), expected);
    });
}

TEST(ProbeDecode, CmisReadsTheWholeImage) {
    runInWorld([] {
        ShimFolder shim;
        shim.module("va", kelo::optics::cmis400g().binary());
        auto probed = probeInfo(shim, probeRequest("va", "ixgbe"));
        EXPECT_EQ(probed.code, 0);
        EXPECT_STREQ(probed.info.dev_type, "QSFP-CMIS");
        EXPECT_STREQ(probed.info.vendor_name, "KELO OPTICS     ");
        EXPECT_STREQ(probed.info.serial_number, "CMIS400G0001    ");
        EXPECT_STREQ(probed.info.transceive_type, "400GAUI-8 C2M;400GBASE-DR4;");
        EXPECT_STREQ(probed.info.wavelength, "1310nm");
        EXPECT_STREQ(probed.info.medium_mode, "SM");
        EXPECT_STREQ(probed.info.sff_item, "ITEM-CMIS-0400");
        // The channel number is 4, yet the diagnostics below are checked at index 7: the lane
        // arrays are filled beyond the channel count, and a reader must not take one for the
        // other.
        EXPECT_EQ(probed.info.channel_number, 4u);
        // The raw count is divided by 500, so 4007 gives 8.014.
        EXPECT_DOUBLE_EQ(probed.info.sff_diag_curr.tx_bias[7], 4007 / 500.0);
        EXPECT_EQ(probed.info.eeprom_length, 896u);
        ASSERT_FALSE(shim.requests().empty());
        EXPECT_EQ(shim.requests().back(), "va GMODULEEEPROM 0 896");

        shim.clearRequests();
        // No length hint is set here, unlike in the SFP and QSFP28 refreshes.
        SffArgStruct refresh = probeRequest("va", "ixgbe");
        std::snprintf(refresh.sff_type.dev_type, SFF_NAME_LEN, "QSFP-CMIS");
        refresh.add_search_flag = 1;
        probed = probeInfo(shim, refresh);
        EXPECT_EQ(probed.code, 0);
        EXPECT_STREQ(probed.info.serial_number, "CMIS400G0001    ");
        EXPECT_EQ(probed.info.sff_diag_status[1], (1u << 7) | (1u << 21) | (1u << 11));
        // A CMIS refresh reads the serial number by itself but then fetches the whole image, as
        // its diagnostics are not taken from one small block. The GMODULEINFO in between supplies
        // the 896 bytes for that last read.
        const std::vector<std::string> expected{"va GMODULEEEPROM 0 1", "va GMODULEEEPROM 166 16", "va GMODULEINFO",
                                                "va GMODULEEEPROM 0 896"};
        EXPECT_EQ(shim.requests(), expected);
    });
}

TEST(ProbeDecode, IdentifierReadLengthByDriver) {
    runInWorld([] {
        struct Case {
            const char* driver;
            const char* firstRead;
        };
        // The ice driver gets a first read of 9 bytes and the others 1. The ice_custom case shows
        // that the driver name is compared as a whole, not by its beginning.
        for (const Case c : {Case{"ice", "va GMODULEEEPROM 0 9"}, Case{"ice_custom", "va GMODULEEEPROM 0 1"},
                             Case{"ixgbe", "va GMODULEEEPROM 0 1"}}) {
            // A new folder for each driver starts with an empty request log, so index 0 is this
            // driver's first read.
            ShimFolder shim;
            shim.module("va", kelo::optics::srSfp().binary());
            const auto probed = probeInfo(shim, probeRequest("va", c.driver));
            EXPECT_EQ(probed.code, 0) << c.driver;
            const auto requests = shim.requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests[0], c.firstRead) << c.driver;
            // With no type hint the identifier is read twice, and both reads must use the driver's
            // length.
            EXPECT_EQ(requests[1], c.firstRead) << c.driver;
        }
    });
}

TEST(ProbeDecode, UnsupportedTypesAndFamilies) {
    runInWorld([] {
        ShimFolder shim;
        ModuleImage image = kelo::optics::srSfp();
        // Byte 0 is the identifier, and 0x18 maps to RESERVED, which has no decoder. The call
        // fails, but the type text is still filled in, so a caller can show what was found.
        image.set(0, 0x18);
        shim.module("va", image.binary());
        auto probed = probeInfo(shim, probeRequest("va", "ixgbe"));
        EXPECT_EQ(probed.code, OPTICMOD_ERR_TYPE);
        EXPECT_STREQ(probed.info.dev_type, "RESERVED");

        shim.clearRequests();
        SffArgStruct request = probeRequest("va", "ixgbe");
        std::snprintf(request.sff_type.dev_type, SFF_NAME_LEN, "SFP/SFP+/SFP28");
        // Families 1 to 3 have decoders, so 4 is refused although the type text beside it is
        // valid. A family that is already set is taken as given: not even the identifier is read,
        // whereas a type text alone still leads to that read.
        request.sff_type.type = 4;
        probed = probeInfo(shim, request);
        EXPECT_EQ(probed.code, OPTICMOD_ERR_TYPE);
        EXPECT_TRUE(shim.requests().empty()) << "the image is not read";
    });
}

}  // namespace
