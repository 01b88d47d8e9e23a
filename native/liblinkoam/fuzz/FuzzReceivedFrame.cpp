// Fuzz target: frames as they arrive from the link, through the receive
// hook's length check, the receive checks, the TLV processing and the
// discovery step of a port whose mode, state and detections the first byte
// chooses; then the port builds its next PDU from what it took in. The
// engine's receive buffer is poisoned past the frame, so a read beyond the
// frame's own length shows under the address sanitizer.
#include "native/liblinkoam/src/Internal.h"

#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>
#include <vector>

namespace {

int sendDropped(uint32_t, const uint8_t*, uint32_t) { return 0; }
int receiveNone(uint32_t, uint8_t*, uint32_t*) { return 0; }
int up(uint32_t, uint32_t* state) {
    *state = 1;
    return 0;
}

OAM_PORT_INFO_S* fuzzedPort() {
    static OAM_PORT_INFO_S* port = [] {
        const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
        if (oam_port_register(1, mac, sendDropped, receiveNone, up, up, nullptr) != 0) abort();
        return oam_get_port_entity(1);
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    OAM_PORT_INFO_S* port = fuzzedPort();
    const uint8_t control = data[0];
    // What the receive hook reads: at most a buffer's worth, judged by the
    // length check on an allocation of the frame's own size.
    const uint32_t length = static_cast<uint32_t>(size - 1 > OAM_BUFFER_SIZE ? OAM_BUFFER_SIZE : size - 1);
    const std::vector<uint8_t> frame(data + 1, data + 1 + length);
    if (oam_api_pkt_check_len(frame.data(), length) != 1) return 0;

    if (oam_mutex_operate(OAM_MUTEX_LOCK, 0) != 0) abort();
    port->discovery.work_mode = control & 1u;
    port->discovery.send_pkt_interval = 200;
    port->discovery.lost_link_time = 3000;
    init_port_entry(port);
    port->last_link_state = 1;
    port->last_enable_state = 1;
    port->discovery.discovery_state = (control >> 1) % 6;
    port->err_pkt.detect_enable = (control >> 4) & 1u;
    port->lost_pkt.detect_enable = (control >> 5) & 1u;
    port->err_link.detect_enable = (control >> 6) & 1u;
    std::memcpy(port->receive_buffer, frame.data(), length);
    ASAN_POISON_MEMORY_REGION(port->receive_buffer + length, OAM_BUFFER_SIZE - length);
    oam_receive_pkt_process(port, length);
    ASAN_UNPOISON_MEMORY_REGION(port->receive_buffer, OAM_BUFFER_SIZE);
    if (port->statistic.recv_pkt_cnt > 1) abort();
    if (port->discovery.discovery_state > SEND_ANY) abort();
    // What a peer advertises never leaves the times the setter allows.
    const uint32_t interval = port->discovery.send_pkt_interval;
    if (interval < 100 || interval > 1200 || port->discovery.lost_link_time < interval) abort();
    port->send_budget = OAM_SEND_BUDGET;
    oam_send_info_oam_pdu(port);
    if (port->statistic.send_pkt_cnt > 1) abort();
    oam_mutex_operate(OAM_MUTEX_UNLOCK, 0);
    return 0;
}
