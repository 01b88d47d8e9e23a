// The probe frame: its address, its layout as sent and the CRC-32 that
// guards its payload.
#include "native/libmeshprobe/src/Internal.h"

namespace {

// Each entry is the result of shifting one byte value through the reflected polynomial bit by bit,
// so mesh_crc32 can take a byte per step. The constexpr constructor fills the table at compile
// time.
struct CrcTable {
    uint32_t entries[256];
    constexpr CrcTable() : entries() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) value = (value & 1u) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
            entries[i] = value;
        }
    }
};
constexpr CrcTable kCrcTable;

}  // namespace

// The register starts at all ones and is inverted at the end, so an empty input gives 0.
uint32_t mesh_crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = kCrcTable.entries[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

void probe_address(uint8_t address[6], uint32_t mode, uint32_t from, uint32_t to) {
    address[0] = 0x01;
    address[1] = 0x00;
    address[2] = 0x58;
    address[3] = 0x58;
    address[4] = mode == 1 ? 0x01 : 0x00;
    // Both slots share one byte, four bits each: slot 2 to slot 3 gives 0x23. The masks keep a
    // larger number out of the other half.
    address[5] = static_cast<uint8_t>(((from & 0x0Fu) << 4) + (to & 0x0Fu));
}

int generate_pdu(MESHDETECT_PORT_INFO_S* port, uint32_t destination, uint32_t length) {
    if (port == nullptr || port->sendBuffer == nullptr) return MESHDETECT_ERR_NULL_PTR;
    // The minimum holds two slot bytes, two sequence bytes and four CRC bytes, with no fill.
    if (length < kTaggedHeader + 8 || length > kFrameBufferSize) return MESHDETECT_ERR_INVALID;
    uint8_t* frame = port->sendBuffer;
    const uint32_t own = own_slot_id();
    probe_address(frame, port->mode, own, destination);
    if (memcpy_s(frame + 6, kFrameBufferSize - 6, port->mac, sizeof port->mac) != BOUND_EOK) {
        return MESHDETECT_ERR_COPY;
    }
    frame[12] = kVlanTpid >> 8;
    frame[13] = kVlanTpid & 0xFFu;
    frame[14] = kProbeTci >> 8;
    frame[15] = kProbeTci & 0xFFu;
    frame[16] = kProbeEtherType >> 8;
    frame[17] = kProbeEtherType & 0xFFu;
    frame[18] = static_cast<uint8_t>(destination);
    frame[19] = static_cast<uint8_t>(own);
    const uint16_t sequence = port->sendSequence[destination];
    frame[20] = static_cast<uint8_t>(sequence & 0xFFu);
    frame[21] = static_cast<uint8_t>(sequence >> 8);
    // 22 bytes precede the fill and 4 follow it: a 75-byte frame gets 49.
    if (memset_s(frame + 22, kFrameBufferSize - 22, kProbeFill, length - 26) != BOUND_EOK) {
        return MESHDETECT_ERR_COPY;
    }
    // The addresses and the tag stay outside the CRC, so it still holds once the tag is removed.
    const uint32_t crc = mesh_crc32(frame + kTaggedHeader, length - 4 - kTaggedHeader);
    frame[length - 4] = static_cast<uint8_t>(crc >> 24);
    frame[length - 3] = static_cast<uint8_t>(crc >> 16);
    frame[length - 2] = static_cast<uint8_t>(crc >> 8);
    frame[length - 1] = static_cast<uint8_t>(crc);
    return 0;
}
