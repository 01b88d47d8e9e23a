// tcprelay and udprelay: a local listening port standing for one BMC port,
// forwarded to cdevrelay's listening port.
#pragma once

#include "native/relays/include/RelaySocket.h"

#include <cstdint>

constexpr size_t UDP_DATAGRAM_MAX = 386;

struct relay_args {
    relay_addr* listen;
    relay_addr* forward;
    uint16_t request_port;  // network order
    uint32_t retries;
};

// The command line "<IP>/<listen_port> <IP>/<forward_port> [request_port]
// [<retry name>]": 0 when it is accepted, else the exit status, the error
// and the usage line printed.
int parse_relay_args(int argc, char** argv, const char* retryName, relay_args* args);

// Names the process "<kind>.<bound port>.<request port>", logged at level.
void rename_port_relay(const char* program, const char* kind, int bound, int request, int level);

// The programs: return their exit status.
int tcprelay_main(int argc, char** argv);
int udprelay_main(int argc, char** argv);
