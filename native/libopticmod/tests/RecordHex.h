// Records as compact hexadecimal text, between the probe program and the
// tests that read what it printed.
#pragma once

#include <cstdint>
#include <string>

namespace kelo::test {

inline std::string recordHex(const void* record, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(record);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// False when the text is not exactly size bytes of hexadecimal pairs.
inline bool recordFromHex(const std::string& text, void* record, size_t size) {
    if (text.size() != 2 * size) return false;
    auto* bytes = static_cast<uint8_t*>(record);
    for (size_t i = 0; i < size; ++i) {
        const std::string pair = text.substr(2 * i, 2);
        if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
        bytes[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
    }
    return true;
}

}  // namespace kelo::test
