// The layout of the IPMI frames on the host link, the frames the channel
// itself builds, and the readers of answer fields that several senders share.
//
// A request: 1, a length byte, the network function shifted left by two, a
// sequence number, the command, the data. An answer has the same head, the
// completion code in byte 5 and its data from byte 6.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {
// As in IpmiTransport.h; repeated so this header stands alone (the fuzz
// build compiles it by itself).
using IpmiFrame = std::vector<uint8_t>;
}  // namespace kelo

namespace kelo::ipmi {

using VendorId = std::array<uint8_t, 3>;

inline constexpr size_t LENGTH_INDEX = 1;
inline constexpr size_t NETFN_INDEX = 2;
inline constexpr size_t SEQ_INDEX = 3;
inline constexpr size_t CMD_INDEX = 4;
inline constexpr size_t COMPLETION_INDEX = 5;

inline constexpr uint8_t NETFN_APP = 0x06;
inline constexpr uint8_t NETFN_TRANSPORT = 0x0C;
inline constexpr uint8_t NETFN_OEM = 0x30;

inline constexpr uint8_t CMD_GET_DEVICE_ID = 0x01;
inline constexpr uint8_t CMD_BMC_VERSION = 0x90;
inline constexpr uint8_t CMD_OEM_TOKEN = 0x94;
inline constexpr uint8_t SUBCMD_TOKEN = 0x39;

// The sequence numbers the channel hands out run 0..63.
inline constexpr uint8_t MAX_SEQ = 63;

// The token answer carries 32 token bytes after a 9-byte head; its length
// byte is the whole frame's length, which is what the BMC expects.
inline constexpr size_t TOKEN_ANSWER_LEN = 41;
inline constexpr size_t TOKEN_BYTES = 32;

constexpr uint8_t netFnByte(uint8_t netFn) { return static_cast<uint8_t>(netFn << 2); }

// The network function of a frame's byte 2 (logical unit dropped).
constexpr uint8_t netFnOf(uint8_t netFnLunByte) { return static_cast<uint8_t>(netFnLunByte >> 2); }

// True when `answer` answers a request of that network-function byte and
// command: the answer's network function is the request's plus one, so the
// low bit is ignored; the command must be the same.
bool answersRequest(uint8_t requestNetFnByte, uint8_t requestCmd, const IpmiFrame& answer);

// Get Device ID: 01 03 18 <seq> 01.
IpmiFrame getDeviceIdRequest();

// The BMC version query: 01 08 C0 <seq> 90 08 00 01 00 FF (no manufacturer id).
IpmiFrame bmcVersionRequest();

// Frames whose length byte is fixed rather than counted: in usb mode the
// link wants a few zero bytes more, while the BMC still reads the length
// byte of the cdev form.
//
// The agent's request for the BMC's token, with the default manufacturer id
// in bytes 5-7: 01 1F C0 <seq> 94 <id> 39 04 01 and 19 zero bytes (30 bytes,
// although the length byte says 31); in usb mode 3 more zero bytes.
IpmiFrame tokenRequest(const VendorId& vendorId, bool usbMode);
// The SMS-id request: 01 0C 18 <seq> 58 CA, the service name as 4 bytes and
// 4 zero bytes (14 bytes); in usb mode 2 more zero bytes, length byte 0C.
IpmiFrame smsIdRequest(std::string_view serviceName, bool usbMode);

// The BMC's own request for the agent token: at least 10 bytes, bytes 5-7
// the manufacturer id and byte 8 the sub-command 0x39.
bool isTokenRequest(const IpmiFrame& frame, const VendorId& vendorId);

// What the reader makes of a frame from the BMC: too short for an answer
// head (dropped), the BMC's token request (answered), or an answer for the
// caller waiting under its byte 3.
enum class IncomingFrame { TooShort, TokenRequest, Answer };
inline constexpr size_t IPMI_CMD_MIN_LEN = 5;
IncomingFrame classifyIncoming(const IpmiFrame& frame, const VendorId& vendorId);

// The 41-byte token answer to the BMC's request of sequence number `seq`.
IpmiFrame tokenAnswer(uint8_t seq, const VendorId& vendorId, const std::vector<uint8_t>& tokenBytes);

// "0102030a" gives 1, 2, 3, 10; empty for a text of odd length or with a
// character that is not a hexadecimal digit.
std::vector<uint8_t> formatTokenToIntList(std::string_view hex);

// The text of an answer from byte `from` on: up to the first zero byte, the
// byte values 1..254 taken as characters (as UTF-8), surrounding blanks
// removed. Empty when the answer is shorter.
std::string answerText(const IpmiFrame& answer, size_t from);

// The BMC generation from its version answer: nullopt when the answer is
// missing or too short to carry a version; otherwise whether the version
// text has four dot-separated parts whose first is a number of at least 5.
std::optional<bool> parseBmcV3Answer(const IpmiFrame& answer, std::string* versionText = nullptr);

// The manufacturer id of a Get Device ID answer (bytes 12-14); nullopt for
// an answer shorter than 16 bytes, a completion code other than 0 or an id
// of three zero bytes.
std::optional<VendorId> parseDeviceIdVendor(const IpmiFrame& answer);

}  // namespace kelo::ipmi
