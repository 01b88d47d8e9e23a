// Address arithmetic of the Ethernet collectors: mask and prefix
// conversion and the same-network test the address reader and the
// configuration checks share. Callable without a port object.
#pragma once

#include <optional>
#include <string>

namespace kelo {

struct NicAddress {
    // The dotted mask of a prefix text; empty when it is no number or above 32.
    static std::string getMaskForNum(const std::string& prefix);
    // The prefix text of a dotted mask: the position of its first zero bit
    // when that lies from 1 to 31, else none (so 255.255.255.255 and masks
    // starting with a zero bit give none).
    static std::optional<std::string> getNumForMask(const std::string& mask);
    // The address as a bit string (32 or 128 characters); empty when the
    // text is no address of that family.
    static std::string getAddrBin(const std::string& address, bool isIPv6);
    // True when both addresses share their first prefix bits; false for a
    // missing or out-of-range prefix.
    static bool isSameNetwokSegment(const std::string& first, const std::string& second,
                                    const std::optional<std::string>& prefix, bool isIPv6 = false);
};

}  // namespace kelo
