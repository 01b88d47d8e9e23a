// Builds black-box images as the driver lays them out: the super block with
// its byte order, magic, slots, printk descriptors and checksum, and the
// areas at their fixed places.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace kelo::test {

struct ObloSlotSpec {
    uint8_t mark = 0;
    uint32_t time = 0;
    std::string record;  // bytes at the slot's area; length below unless set
    int64_t length = -1;  // the descriptor's length (-1: the record's size)
};

struct ObloPrintkSpec {
    std::string tag = "curr";
    std::string text;
    int64_t length = -1;
};

struct ObloImageBuilder {
    size_t size = 4u << 20;  // image length
    bool littleEndian = true;
    uint32_t magic = 0xB202C086u;
    uint32_t totalPanics = 0;
    std::array<ObloSlotSpec, 8> slots{};
    std::string thread;
    int64_t threadLength = -1;
    std::array<ObloPrintkSpec, 2> printk{ObloPrintkSpec{"curr", {}, -1}, ObloPrintkSpec{"last", {}, -1}};
    bool breakChecksum = false;

    std::string build() const {
        std::string image(size, '\0');
        auto put = [&](size_t at, const std::string& bytes) {
            if (at >= image.size()) return;
            const size_t n = std::min(bytes.size(), image.size() - at);
            image.replace(at, n, bytes, 0, n);
        };
        auto put32 = [&](size_t at, uint32_t v) {
            std::string b(4, '\0');
            for (int i = 0; i < 4; ++i) b[littleEndian ? i : 3 - i] = static_cast<char>(v >> (8 * i));
            put(at, b);
        };
        auto put16 = [&](size_t at, uint16_t v) {
            std::string b(2, '\0');
            b[littleEndian ? 0 : 1] = static_cast<char>(v);
            b[littleEndian ? 1 : 0] = static_cast<char>(v >> 8);
            put(at, b);
        };
        put(0, std::string(1, static_cast<char>(littleEndian ? 0xB2 : 0x01)));
        put32(4, magic);
        put32(8, totalPanics);
        for (size_t d = 0; d < slots.size(); ++d) {
            const auto& slot = slots[d];
            put(12 + 8 * d, std::string(1, static_cast<char>(slot.mark)));
            put16(12 + 8 * d + 2, static_cast<uint16_t>(slot.length < 0 ? slot.record.size() : slot.length));
            put32(12 + 8 * d + 4, slot.time);
            put(96 + 16384 * d, slot.record);
        }
        for (size_t i = 0; i < 2; ++i) {
            put(76 + 8 * i, printk[i].tag.substr(0, 4));
            put32(80 + 8 * i, static_cast<uint32_t>(printk[i].length < 0 ? printk[i].text.size() : printk[i].length));
            if (size >= 3145728 - 524288 * i) put(size - 3145728 + 524288 * i, printk[i].text);
        }
        put32(92, static_cast<uint32_t>(threadLength < 0 ? thread.size() : threadLength));
        put(131168, thread);
        // Byte 1 is not read: it makes the super block add up to 0.
        if (image.size() >= 96) {
            unsigned sum = 0;
            for (size_t i = 0; i < 96; ++i)
                if (i != 1) sum += static_cast<uint8_t>(image[i]);
            image[1] = static_cast<char>((256 - sum % 256 + (breakChecksum ? 1 : 0)) % 256);
        }
        return image;
    }
};

}  // namespace kelo::test
