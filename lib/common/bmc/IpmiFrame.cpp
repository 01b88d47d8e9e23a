/*
 * Builds the byte frames sent to the BMC and picks the fields out of those that come back. Nothing
 * here keeps state: each builder returns a new vector, with 0 in the sequence byte except in the
 * token answer, which repeats the number it is given. Readers test the frame's length before they
 * index it, so short or empty frames give a plain negative result. Incoming frames are first
 * sorted by kind; answers can then be matched to their request by network function and command,
 * and parsed for text, generation or manufacturer.
 */
#include "lib/common/bmc/IpmiFrame.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace kelo::ipmi {

bool answersRequest(uint8_t requestNetFnByte, uint8_t requestCmd, const IpmiFrame& answer) {
    if (answer.size() <= CMD_INDEX) return false;
    // Drops the logical unit and then the low bit, so both directions compare equal: request byte
    // 0x18 gives 6, and its answer byte 0x1C gives 7, which becomes 6 as well.
    const auto family = [](uint8_t netFnLun) { return static_cast<uint8_t>(netFnOf(netFnLun) & ~1u); };
    return family(answer[NETFN_INDEX]) == family(requestNetFnByte) && answer[CMD_INDEX] == requestCmd;
}

IpmiFrame getDeviceIdRequest() { return {0x01, 0x03, netFnByte(NETFN_APP), 0x00, CMD_GET_DEVICE_ID}; }

IpmiFrame bmcVersionRequest() {
    return {0x01, 0x08, netFnByte(NETFN_OEM), 0x00, CMD_BMC_VERSION, 0x08, 0x00, 0x01, 0x00, 0xFF};
}

IpmiFrame tokenRequest(const VendorId& vendorId, bool usbMode) {
    const uint8_t head[] = {0x01,        0x1F,        netFnByte(NETFN_OEM), 0x00, CMD_OEM_TOKEN, vendorId[0],
                            vendorId[1], vendorId[2], SUBCMD_TOKEN,         0x04, 0x01};
    // Made at its full size: growing an 11-byte frame makes GCC 12 at -O3
    // see a copy past its end in the reallocation that cannot happen.
    IpmiFrame frame(std::size(head) + 19 + (usbMode ? 3 : 0), 0x00);
    // Only the 11 head bytes are copied; the zeros behind them come from the constructor, 19 of
    // them or 22 in usb mode.
    std::copy(std::begin(head), std::end(head), frame.begin());
    return frame;
}

IpmiFrame smsIdRequest(std::string_view serviceName, bool usbMode) {
    IpmiFrame frame{0x01, 0x0C, netFnByte(NETFN_APP), 0x00, 0x58, 0xCA};
    // Always four bytes: a shorter name is padded with zeros and a longer one is cut, so "ab"
    // gives 61 62 00 00.
    for (size_t i = 0; i < 4; ++i) frame.push_back(i < serviceName.size() ? static_cast<uint8_t>(serviceName[i]) : 0);
    frame.resize(frame.size() + 4 + (usbMode ? 2 : 0), 0x00);
    return frame;
}

bool isTokenRequest(const IpmiFrame& frame, const VendorId& vendorId) {
    return frame.size() >= 10 && frame[5] == vendorId[0] && frame[6] == vendorId[1] && frame[7] == vendorId[2] &&
           frame[8] == SUBCMD_TOKEN;
}

IncomingFrame classifyIncoming(const IpmiFrame& frame, const VendorId& vendorId) {
    // Five bytes reach up to the command byte, so an Answer can be read at its sequence and
    // command positions without another length check.
    if (frame.size() < IPMI_CMD_MIN_LEN) return IncomingFrame::TooShort;
    // Recognised by content alone, whatever its sequence number.
    if (isTokenRequest(frame, vendorId)) return IncomingFrame::TokenRequest;
    return IncomingFrame::Answer;
}

IpmiFrame tokenAnswer(uint8_t seq, const VendorId& vendorId, const std::vector<uint8_t>& tokenBytes) {
    IpmiFrame frame;
    frame.reserve(9 + tokenBytes.size());
    // The length byte is a constant, not counted from tokenBytes. It matches the frame only when
    // the caller passes exactly 32 bytes (9 + 32 = 41); nothing here checks that.
    for (uint8_t b : {uint8_t{0x01}, static_cast<uint8_t>(TOKEN_ANSWER_LEN), netFnByte(NETFN_OEM + 1), seq,
                      CMD_OEM_TOKEN, uint8_t{0x00}, vendorId[0], vendorId[1], vendorId[2]})
        frame.push_back(b);
    for (uint8_t b : tokenBytes) frame.push_back(b);
    return frame;
}

std::vector<uint8_t> formatTokenToIntList(std::string_view hex) {
    // An empty input also gives an empty list, so a caller cannot tell it from a malformed one.
    if (hex.size() % 2 != 0) return {};
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t value = 0;
        const char* first = hex.data() + i;
        const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
        // The end check catches a pair that is only half valid: "0g" parses as 0 without an error
        // but stops after one character.
        if (ec != std::errc() || end != first + 2) return {};
        bytes.push_back(value);
    }
    return bytes;
}

std::string answerText(const IpmiFrame& answer, size_t from) {
    std::string text;
    for (size_t i = from; i < answer.size() && answer[i] != 0; ++i) {
        const uint8_t b = answer[i];
        // 0xFF is skipped and does not end the text as a zero does: 41 FF 42 00 reads as "AB".
        if (b == 0xFF) continue;
        // Each byte is one character; those above ASCII become their UTF-8 form
        // so that the text stays valid wherever it is logged or sent on.
        if (b < 0x80) {
            text += static_cast<char>(b);
        } else {
            // Two bytes are enough for every value up to 0xFE: 0xE9 becomes C3 A9.
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t begin = 0;
    while (begin < text.size() && blank(text[begin])) ++begin;
    size_t end = text.size();
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::optional<bool> parseBmcV3Answer(const IpmiFrame& answer, std::string* versionText) {
    // A refusal is an answer too: a BMC that does not know the query is not
    // of the third generation.
    if (answer.size() > COMPLETION_INDEX && answer[COMPLETION_INDEX] != 0) return false;
    // The text starts at byte 7. Without it the generation stays unknown, which differs from the
    // false of a refusal.
    if (answer.size() <= 7) return std::nullopt;
    const std::string text = answerText(answer, 7);
    if (versionText) *versionText = text;
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (true) {
        const size_t dot = rest.find('.');
        // The piece after the last dot is kept even when empty, so "5.1.2." counts as four parts
        // while "5.1.2" has three.
        if (dot == std::string_view::npos) {
            parts.push_back(rest);
            break;
        }
        parts.push_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    if (text.empty() || parts.size() != 4 || parts[0].empty()) return false;
    unsigned long major = 0;
    const auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), major);
    if (ec != std::errc() || end != parts[0].data() + parts[0].size()) return false;
    return major >= 5;
}

std::optional<VendorId> parseDeviceIdVendor(const IpmiFrame& answer) {
    if (answer.size() < 16 || answer[COMPLETION_INDEX] != 0) return std::nullopt;
    const VendorId id{answer[12], answer[13], answer[14]};
    if (id[0] == 0 && id[1] == 0 && id[2] == 0) return std::nullopt;
    return id;
}

}  // namespace kelo::ipmi
