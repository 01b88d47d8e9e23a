// Fuzz target: a frame as a mesh port receives it, through the receive
// check and the engine's receive pass of a registered port (own slot 2 of
// 4). The engine's threads wait on a clock that never moves; the target runs
// the pass itself. The engine's receive buffer is poisoned past the frame,
// so a read beyond the frame's own length shows under the address
// sanitizer.
#include "native/libmeshprobe/src/Internal.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kPort = 7;
const std::vector<uint8_t>* pending = nullptr;

uint64_t frozenNow(void*) { return 5000000; }
void parked(void*, uint64_t, bool (*stopped)(void*), void* stopper) {
    while (!stopped(stopper)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
int sendDropped(uint32_t, const uint8_t*, uint32_t) { return 0; }
// As the Ethernet binding: the frame into the engine's buffer, judged by
// the receive check on its own length.
int receiveOne(uint32_t port, uint8_t* buffer, uint32_t* length) {
    if (pending == nullptr) return 0;
    const std::vector<uint8_t>& frame = *pending;
    pending = nullptr;
    ASAN_UNPOISON_MEMORY_REGION(buffer, kFrameBufferSize);
    std::memcpy(buffer, frame.data(), frame.size());
    ASAN_POISON_MEMORY_REGION(buffer + frame.size(), kFrameBufferSize - frame.size());
    if (pkt_check(buffer, static_cast<uint32_t>(frame.size()), port) <= 0) return 2;
    *length = static_cast<uint32_t>(frame.size());
    return 1;
}

bool registered() {
    static const MeshprobeTestClock clock{frozenNow, parked, nullptr};
    meshprobe_test_set_clock(&clock);
    set_slot_and_blades(2, 4);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    return port_register(kPort, 0, mac, sendDropped, receiveOne) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = registered();
    if (!ready) std::abort();
    // The check on an allocation of the frame's own size: a read past it
    // shows under the address sanitizer.
    const std::vector<uint8_t> frame(data, data + size);
    if (size > 0) pkt_check(frame.data(), static_cast<uint32_t>(size), kPort);
    if (size == 0 || size > kFrameBufferSize) return 0;  // a receive reads 1 to 2048 bytes
    pending = &frame;
    process_receive_pkt(kPort);
    pending = nullptr;
    return 0;
}
