/*
 * Pins the bytes of the IPMI frames the agent builds and the rules its parsers apply to answers.
 * Builders are compared with whole literal frames. Parsers get hand-written answers in which one
 * field is changed or the end is cut off, so a rejection points at a single rule.
 */
#include "lib/common/bmc/IpmiFrame.h"

#include <gtest/gtest.h>

namespace kelo::ipmi {
namespace {

const VendorId ID{0x11, 0x02, 0x00};

TEST(IpmiFrame, GoldenRequestFrames) {
    EXPECT_EQ(getDeviceIdRequest(), (IpmiFrame{0x01, 0x03, 0x18, 0x00, 0x01}));
    EXPECT_EQ(bmcVersionRequest(), (IpmiFrame{0x01, 0x08, 0xC0, 0x00, 0x90, 0x08, 0x00, 0x01, 0x00, 0xFF}));
}

// Byte 1 is the same with and without USB padding. The token request says 0x1F = 31, which is the
// padded 33 bytes less two, even in its 30-byte form; the SMS frame says 0x0C = 12, its unpadded
// 14 bytes less two, even when it grows to 16.
TEST(IpmiFrame, FixedLengthFramesAndTheirUsbPadding) {
    const IpmiFrame token = tokenRequest(ID, false);
    IpmiFrame expected{0x01, 0x1F, 0xC0, 0x00, 0x94, 0x11, 0x02, 0x00, 0x39, 0x04, 0x01};
    expected.resize(30, 0x00);
    EXPECT_EQ(token, expected);
    const IpmiFrame usbToken = tokenRequest(ID, true);
    EXPECT_EQ(usbToken.size(), 33u);
    EXPECT_EQ(usbToken[1], 0x1F);
    EXPECT_EQ(IpmiFrame(usbToken.begin(), usbToken.begin() + 30), expected);

    const IpmiFrame sms{0x01, 0x0C, 0x18, 0x00, 0x58, 0xCA, 'K', 'e', 'l', 'o', 0, 0, 0, 0};
    EXPECT_EQ(smsIdRequest("Kelo", false), sms);
    IpmiFrame usbSms = sms;
    usbSms.resize(16, 0x00);
    EXPECT_EQ(smsIdRequest("Kelo", true), usbSms);
}

TEST(IpmiFrame, TokenAnswerIsFortyOneBytesWithTheWholeLengthInByteOne) {
    const auto token = formatTokenToIntList("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    ASSERT_EQ(token.size(), TOKEN_BYTES);
    const IpmiFrame frame = tokenAnswer(0x2A, ID, token);
    // Unlike the SMS request, byte 1 counts the whole frame: 9 leading bytes and 32 token bytes
    // make 41 = 0x29. Byte 3 repeats the sequence number passed in, 0x2A.
    IpmiFrame expected{0x01, 0x29, 0xC4, 0x2A, 0x94, 0x00, 0x11, 0x02, 0x00};
    for (uint8_t i = 0; i < 32; ++i) expected.push_back(i);
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(frame.size(), 41u);
}

TEST(IpmiFrame, FormatTokenToIntList) {
    EXPECT_EQ(formatTokenToIntList("0102030a"), (std::vector<uint8_t>{1, 2, 3, 10}));
    EXPECT_EQ(formatTokenToIntList("FFfe"), (std::vector<uint8_t>{0xFF, 0xFE}));
    EXPECT_TRUE(formatTokenToIntList("").empty());
    // An odd digit count or any character that is no hex digit empties the whole result; no
    // partial list comes back. "+1" is tried because common number parsers accept a sign.
    EXPECT_TRUE(formatTokenToIntList("123").empty());
    EXPECT_TRUE(formatTokenToIntList("0g").empty());
    EXPECT_TRUE(formatTokenToIntList("+1").empty());
}

TEST(IpmiFrame, TokenRequestIsRecognisedByContent) {
    const IpmiFrame request{0x01, 0x09, 0xC0, 0x05, 0x94, 0x11, 0x02, 0x00, 0x39, 0x04, 0x01};
    EXPECT_TRUE(isTokenRequest(request, ID));
    EXPECT_FALSE(isTokenRequest(request, VendorId{0x11, 0x02, 0x01}));
    IpmiFrame otherSub = request;
    otherSub[8] = 0x38;
    EXPECT_FALSE(isTokenRequest(otherSub, ID));
    // The sub-command at index 8 is still inside these 9 bytes, so it is the length check that
    // refuses the frame.
    EXPECT_FALSE(isTokenRequest(IpmiFrame(request.begin(), request.begin() + 9), ID));  // 9 bytes: too short
}

TEST(IpmiFrame, AnswersAreMatchedByCommandAndNetworkFunctionFamily) {
    // The upper six bits of byte 2 are the network function and the lower two the logical unit. An
    // answer carries the request's function plus one: 0x18 >> 2 = 6 and 0x1C >> 2 = 7, while 0x1B
    // >> 2 is 6 as well.
    const IpmiFrame answer{0x01, 0x04, 0x1C, 0x07, 0x58, 0x00};
    EXPECT_TRUE(answersRequest(0x18, 0x58, answer));   // 0x06 -> 0x07
    EXPECT_TRUE(answersRequest(0x1B, 0x58, answer));   // logical unit ignored
    EXPECT_FALSE(answersRequest(0x18, 0x59, answer));  // other command
    EXPECT_FALSE(answersRequest(0xC0, 0x58, answer));  // other network function
    EXPECT_FALSE(answersRequest(0x18, 0x58, IpmiFrame{0x01, 0x02, 0x1C, 0x07}));
}

TEST(IpmiFrame, AnswerText) {
    // Text starts at index 7, ends at the first zero byte, and loses its outer blanks, so the 'c'
    // after the zero is not read.
    EXPECT_EQ(answerText({1, 2, 3, 4, 5, 0, 0, ' ', 'a', 'b', ' ', 0, 'c'}, 7), "ab");
    EXPECT_EQ(answerText({1, 2, 3, 4, 5, 0, 0, 'a', 0xFF, 'b'}, 7), "ab");
    EXPECT_EQ(answerText({1, 2, 3, 4, 5, 0, 0, 0xE9}, 7), "\xC3\xA9");  // one byte, one character
    EXPECT_EQ(answerText({1, 2, 3}, 7), "");
}

IpmiFrame versionAnswer(const std::string& text, uint8_t completion = 0) {
    IpmiFrame frame{0x01, 0x00, 0xC4, 0x00, 0x90, completion, 0x08};
    for (char c : text) frame.push_back(static_cast<uint8_t>(c));
    frame.push_back(0);
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    return frame;
}

TEST(IpmiFrame, BmcGenerationTable) {
    struct Case {
        std::string version;
        std::optional<bool> v3;
    };
    // True needs exactly four dotted parts and a first part made of digits with a value of at
    // least 5. Everything else in the table is a definite false, including the empty text, whose
    // frame is 8 bytes long.
    const Case cases[] = {
        {"5.0.1.2", true},  {"12.3.4.5", true}, {" 5.0.1.2 ", true}, {"4.9.1.2", false},
        {"5.1.2", false},   {"5.1.2.3.4", false}, {"x.1.2.3", false},  {"", false},
        {"-5.1.2.3", false}, {"5a.1.2.3", false}, {".1.2.3", false},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(parseBmcV3Answer(versionAnswer(c.version), &text), c.v3) << c.version;
    }
    // No value means the frame was too short to judge, which differs from false: a refused answer
    // with a non-zero completion code gives false even though its text names version 5.
    EXPECT_EQ(parseBmcV3Answer({}), std::nullopt);
    EXPECT_EQ(parseBmcV3Answer({0x01, 0x05, 0xC4, 0x00, 0x90, 0x00, 0x08}), std::nullopt);  // 7 bytes
    EXPECT_EQ(parseBmcV3Answer(versionAnswer("5.0.1.2", 0xC1)), false);  // refused
}

TEST(IpmiFrame, DeviceIdVendor) {
    IpmiFrame answer{0x01, 0x0F, 0x1C, 0x00, 0x01, 0x00, 0x20, 0x01, 0x05, 0x10, 0x02, 0xBF, 0x11, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(parseDeviceIdVendor(answer), (VendorId{0x11, 0x02, 0x00}));
    // The id sits at indexes 12 to 14, so these 15 bytes still contain it; the parser asks for a
    // longer frame all the same.
    EXPECT_EQ(parseDeviceIdVendor(IpmiFrame(answer.begin(), answer.begin() + 15)), std::nullopt);
    IpmiFrame refused = answer;
    refused[5] = 0xC1;
    EXPECT_EQ(parseDeviceIdVendor(refused), std::nullopt);
    IpmiFrame zero = answer;
    // An id of three zero bytes counts as no id.
    zero[12] = zero[13] = zero[14] = 0;
    EXPECT_EQ(parseDeviceIdVendor(zero), std::nullopt);
}

}  // namespace
}  // namespace kelo::ipmi
