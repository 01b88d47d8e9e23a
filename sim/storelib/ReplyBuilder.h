// Builds the fake vendor library's replies from byte-offset fixtures of the
// scenario: a fill pattern, values at offsets ("u16" at n, "text" at n) and
// the drive, logical-drive and topology tables. Writes never pass the size
// of the reply they fill. Shared with the tests, which compute the pattern.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>

namespace kelo::fake {

// A value for every offset that differs from its neighbours', so that a
// field read from the wrong offset shows.
inline uint8_t patternByte(size_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 256 + 1); }

class ReplyWriter {
public:
    ReplyWriter(uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <typename T>
    void put(uint64_t offset, T value) {
        if (offset + sizeof value > size_) return;
        std::memcpy(data_ + offset, &value, sizeof value);
    }

    void bytes(uint64_t offset, const void* from, size_t count) {
        if (offset >= size_) return;
        if (count > size_ - offset) count = size_ - offset;
        std::memcpy(data_ + offset, from, count);
    }

    void apply(const nlohmann::json& reply) {
        if (reply.value("pattern", false)) {
            for (size_t i = 0; i < size_; ++i) data_[i] = patternByte(i);
        }
        if (const auto found = reply.find("bytes"); found != reply.end() && found->is_array()) {
            for (const auto& item : *found) field(item);
        }
        if (const auto found = reply.find("pds"); found != reply.end() && found->is_array()) pdList(reply, *found);
        if (const auto found = reply.find("lds"); found != reply.end() && found->is_array()) ldList(reply, *found);
        if (const auto found = reply.find("topology"); found != reply.end() && found->is_object()) topology(*found);
    }

private:
    void field(const nlohmann::json& item) {
        if (!item.is_object()) return;
        const uint64_t offset = item.value("at", uint64_t{0});
        if (item.contains("u8")) put<uint8_t>(offset, item.value("u8", uint8_t{0}));
        if (item.contains("u16")) put<uint16_t>(offset, item.value("u16", uint16_t{0}));
        if (item.contains("u32")) put<uint32_t>(offset, item.value("u32", uint32_t{0}));
        if (item.contains("u64")) put<uint64_t>(offset, item.value("u64", uint64_t{0}));
        if (item.contains("text")) {
            const std::string text = item.value("text", std::string());
            bytes(offset, text.c_str(), text.size() + 1);
        }
        if (item.contains("fill")) {
            const auto value = item.value("fill", uint8_t{0});
            const auto count = item.value("count", size_t{0});
            for (size_t i = 0; i < count; ++i) put<uint8_t>(offset + i, value);
        }
    }

    // uint32 count at 4, 24-byte entries from 8.
    void pdList(const nlohmann::json& reply, const nlohmann::json& pds) {
        put<uint32_t>(4, reply.value("count", static_cast<uint32_t>(pds.size())));
        uint64_t at = 8;
        for (const auto& pd : pds) {
            put<uint16_t>(at, pd.value("device", uint16_t{0}));
            put<uint16_t>(at + 2, pd.value("encl", uint16_t{0}));
            put<uint8_t>(at + 4, pd.value("enclIndex", uint8_t{0}));
            put<uint8_t>(at + 5, pd.value("slot", uint8_t{0}));
            put<uint8_t>(at + 6, pd.value("type", uint8_t{0}));
            put<uint64_t>(at + 8, pd.value("sas", uint64_t{0}));
            at += 24;
        }
    }

    // uint32 count at 0, 16-byte entries from 8.
    void ldList(const nlohmann::json& reply, const nlohmann::json& lds) {
        put<uint32_t>(0, reply.value("count", static_cast<uint32_t>(lds.size())));
        uint64_t at = 8;
        for (const auto& ld : lds) {
            put<uint8_t>(at, ld.value("target", uint8_t{0}));
            put<uint8_t>(at + 4, ld.value("state", uint8_t{0}));
            at += 16;
        }
    }

    // Controller PHY entries from 8 (count at 7); nodes at their offsets with
    // their PHY entries from 16.
    void topology(const nlohmann::json& topology) {
        const auto ctrlPhys = topology.value("ctrlPhys", nlohmann::json::array());
        put<uint8_t>(7, topology.value("ctrlPhyCount", static_cast<uint8_t>(ctrlPhys.size())));
        uint64_t at = 8;
        for (const auto& phy : ctrlPhys) {
            put<uint8_t>(at + 1, phy.value("type", uint8_t{0}));
            put<uint16_t>(at + 2, phy.value("node", uint16_t{0}));
            at += 8;
        }
        for (const auto& node : topology.value("nodes", nlohmann::json::array())) {
            const uint64_t base = node.value("at", uint64_t{0});
            const auto phys = node.value("phys", nlohmann::json::array());
            put<uint8_t>(base, node.value("kind", uint8_t{0}));
            put<uint8_t>(base + 1, node.value("phyCount", static_cast<uint8_t>(phys.size())));
            put<uint32_t>(base + 4, node.value("attrs", uint32_t{0}));
            put<uint64_t>(base + 8, node.value("sas", uint64_t{0}));
            uint64_t entry = base + 16;
            for (const auto& phy : phys) {
                put<uint8_t>(entry, phy.value("type", uint8_t{0}));
                put<uint16_t>(entry + 4, phy.value("node", uint16_t{0}));
                entry += 8;
            }
        }
    }

    uint8_t* data_;
    size_t size_;
};

}  // namespace kelo::fake
