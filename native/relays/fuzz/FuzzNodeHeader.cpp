// Fuzz target: node headers as they arrive from a peer, decoded and judged
// as a connection answer.
#include "native/relays/include/RelayNode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    node_header header;
    if (decode_node_header(data, size, &header) != 0) {
        if (size == NODE_HEADER_SIZE) abort();
        return 0;
    }
    if (std::memcmp(&header, data, NODE_HEADER_SIZE) != 0) abort();
    const bool accepted = is_check_connection_response(&header);
    if (accepted != (data[0] == NODE_TYPE_ACCEPTED)) abort();
    if (node_header_port(&header) != ((data[2] << 8) | data[3])) abort();
    return 0;
}
