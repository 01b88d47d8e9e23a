/*
 * Converts between prefix lengths, dotted masks and bit strings, and compares two networks by
 * their leading bits. IPv4 texts are parsed into one host-order integer, while IPv6 ones are
 * expanded byte by byte. Unusable input gives an empty or false result rather than an exception.
 */
#include "lib/common/nic/NicAddress.h"

#include "lib/common/BaseLibManage/TextParts.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace kelo {
namespace {

std::optional<uint32_t> ipv4Bits(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    // Host order puts the first octet in the top bits, which the shifts in getNumForMask and
    // getAddrBin count on.
    return ntohl(a.s_addr);
}

}  // namespace

std::string NicAddress::getMaskForNum(const std::string& prefix) {
    // The limit of three digits also keeps std::stoi from overflowing.
    if (prefix.empty() || !text::allDigits(prefix) || prefix.size() > 3) return {};
    const int n = std::stoi(prefix);
    if (n > 32) return {};
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For 24 the shift
    // is 8, giving 255.255.255.0.
    const uint32_t bits = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
    return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 0xff) + "." +
           std::to_string((bits >> 8) & 0xff) + "." + std::to_string(bits & 0xff);
}

std::optional<std::string> NicAddress::getNumForMask(const std::string& mask) {
    const auto bits = ipv4Bits(mask);
    if (!bits) return std::nullopt;
    for (int i = 0; i < 32; ++i) {
        if ((*bits & (uint32_t{1} << (31 - i))) == 0) {
            if (i >= 1 && i <= 31) return std::to_string(i);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string NicAddress::getAddrBin(const std::string& address, bool isIPv6) {
    std::string out;
    if (!isIPv6) {
        const auto bits = ipv4Bits(address);
        if (!bits) return out;
        for (int i = 31; i >= 0; --i) out += (*bits >> i) & 1 ? '1' : '0';
        return out;
    }
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return out;
    for (unsigned char byte : bytes)
        for (int i = 7; i >= 0; --i) out += (byte >> i) & 1 ? '1' : '0';
    return out;
}

bool NicAddress::isSameNetwokSegment(const std::string& first, const std::string& second,
                                     const std::optional<std::string>& prefix, bool isIPv6) {
    if (!prefix || prefix->empty() || !text::allDigits(*prefix) || prefix->size() > 3) return false;
    const size_t n = std::stoul(*prefix);
    if (n > (isIPv6 ? 128u : 32u)) return false;
    // A zero prefix matches before either address is parsed, so the texts do not matter here.
    if (n == 0) return true;
    const std::string a = getAddrBin(first, isIPv6);
    const std::string b = getAddrBin(second, isIPv6);
    if (a.empty() || b.empty()) return false;
    return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace kelo
