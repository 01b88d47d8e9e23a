// Fuzz target: the "<IP>/<port>" address of a relay's command line, split in
// place; the text sits at the end of its allocation, so a read past its
// terminator faults.
#include "native/relays/include/RelaySocket.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    relay_addr addr;
    std::memset(&addr, 0, sizeof addr);
    if (decode_addr(text.get(), &addr) == 0) {
        const int family = addr.u.sa.sa_family;
        if (family != AF_INET && family != AF_INET6) abort();
        if (ntohs(relay_addr_port(&addr)) == 0) abort();
        if (relay_addr_len(&addr) != (family == AF_INET ? 16u : 28u)) abort();
    }
    return 0;
}
