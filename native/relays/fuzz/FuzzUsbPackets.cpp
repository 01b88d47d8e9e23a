// Fuzz target: what /dev/lcd1 delivers, cut into read areas (a length byte
// before each), reassembled into messages by the packet reader.
#include "native/relays/include/RelayDevice.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    io_buf* io = alloc_common_io_buf(1);
    if (io == nullptr) return 0;
    usb_reassembly state;
    usb_reassembly_start(&state);
    uint8_t area[USB_READ_SIZE];
    size_t at = 0;
    while (at < size) {
        // Areas of 16 to 2056 bytes (a read gives at most 2044).
        const size_t wanted = static_cast<size_t>(data[at++]) * 8 + 16;
        const size_t length = wanted < size - at ? wanted : size - at;
        std::memset(area, 0, sizeof area);
        std::memcpy(area, data + at, length < sizeof area ? length : sizeof area);
        at += length;
        const int taken = usb_take_area(&state, io, area, length < sizeof area ? length : sizeof area);
        if (taken < 0) break;
        size_t sum = 0;
        for (size_t i = 0; i < state.filled; ++i) {
            if (io->iov[i].iov_len > PACKET_DATA_SIZE) abort();
            sum += io->iov[i].iov_len;
        }
        if (sum != state.total || state.filled > IOV_MAX_ENTRIES) abort();
        if (taken == 1) {
            if (io->iov_cnt != state.filled || io->total_len != state.total) abort();
            usb_reassembly_start(&state);
        }
    }
    free_io_buf(io);
    return 0;
}
