// One fake controller (library slot 1, id 0x01000000, or slot 0, id 0)
// whose replies the test writes as byte-offset fixtures, loaded on the
// caller's thread; and the fake's fill pattern read back as values.
#pragma once

#include "native/libdiskagent/tests/DiskWorld.h"
#include "sim/storelib/ReplyBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace kelo::test {

constexpr uint32_t kSlotOneCtrl = 0x01000000;

inline uint64_t patternAt(size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{kelo::fake::patternByte(offset + i)} << (8 * i);
    return value;
}
inline uint8_t p8(size_t offset) { return static_cast<uint8_t>(patternAt(offset, 1)); }
inline uint16_t p16(size_t offset) { return static_cast<uint16_t>(patternAt(offset, 2)); }
inline uint32_t p32(size_t offset) { return static_cast<uint32_t>(patternAt(offset, 4)); }
inline uint64_t p64(size_t offset) { return patternAt(offset, 8); }

// A reply rule of the fake's scenario.
inline nlohmann::json reply(int type, int cmd, nlohmann::json extra = nlohmann::json::object()) {
    extra["type"] = type;
    extra["cmd"] = cmd;
    return extra;
}
inline nlohmann::json dcmd(uint32_t opcode, nlohmann::json extra = nlohmann::json::object()) {
    extra["opcode"] = opcode;
    return reply(6, 3, std::move(extra));
}
inline nlohmann::json u8(size_t at, uint64_t v) { return {{"at", at}, {"u8", v}}; }
inline nlohmann::json u16(size_t at, uint64_t v) { return {{"at", at}, {"u16", v}}; }
inline nlohmann::json u32(size_t at, uint64_t v) { return {{"at", at}, {"u32", v}}; }
inline nlohmann::json u64(size_t at, uint64_t v) { return {{"at", at}, {"u64", v}}; }
inline nlohmann::json textAt(size_t at, const std::string& v) { return {{"at", at}, {"text", v}}; }

class ControllerWorld {
public:
    // Loads the one library with these replies; slot 0 when asked.
    explicit ControllerWorld(const nlohmann::json& replies, bool slotZero = false) {
        library_ = slotZero ? "libstorelib.so" : "libstorelibir.so";
        world_.install(library_);
        setReplies(replies);
        disk_set_timeout_type(STORELIB_MODE_CALLER);
        EXPECT_EQ(disk_init(0, world_.root().c_str()), 0);
    }

    // Unloads the library, so that the next world of the process loads its
    // own copy from its own root.
    ~ControllerWorld() { disk_cleanup(); }
    ControllerWorld(const ControllerWorld&) = delete;
    ControllerWorld& operator=(const ControllerWorld&) = delete;

    void setReplies(const nlohmann::json& replies, const nlohmann::json& commands = nlohmann::json::array(),
                    const nlohmann::json& drives = nlohmann::json::array()) {
        world_.scenario(
            {{library_, {{"controllers", 1}, {"replies", replies}, {"commands", commands}, {"drives", drives}}}});
    }

    DiskWorld& world() { return world_; }

private:
    DiskWorld world_;
    std::string library_;
};

// A virtual drive of sim/vdrive behind the fake controller; its command log
// goes to <root>/log/pd<device>.log.
inline nlohmann::json driveAt(DiskWorld& world, uint32_t device, nlohmann::json fixture, uint32_t ctrl = kSlotOneCtrl) {
    fixture["log"] = world.root() + "/log/pd" + std::to_string(device) + ".log";
    return {{"ctrl", ctrl}, {"pd", device}, {"drive", std::move(fixture)}};
}

// The drive information reply of one drive: interface nibble, coerced size
// in 512-byte blocks, inquiry vendor and product, power state.
inline nlohmann::json pdInfo(uint32_t device, uint8_t interfaceNibble, uint64_t coercedBlocks = 0,
                             const std::string& vendor = "ATA     ", const std::string& product = "VD-DRIVE",
                             uint8_t powerState = 0) {
    return reply(2, 0, {{"pd", device},
                        {"bytes", nlohmann::json::array({textAt(12, vendor.substr(0, 8)), textAt(20, product),
                                                         u8(189, uint64_t{interfaceNibble} << 4),
                                                         u64(248, coercedBlocks), u8(358, powerState)})}});
}

// One field of a record against the value the fixture put at its source.
struct Field {
    const char* name;
    uint64_t actual;
    uint64_t expected;
};

inline void expectFields(const std::vector<Field>& fields) {
    for (const auto& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
}

// Every byte of [from, to) of a record holds the fill.
inline void expectFill(const void* record, size_t from, size_t to, uint8_t fill) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    for (size_t i = from; i < to; ++i) EXPECT_EQ(bytes[i], fill) << "byte " << i;
}

}  // namespace kelo::test
