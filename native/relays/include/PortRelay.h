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

// What tells the two relays apart at start.
struct port_relay_kind {
    const char* retry_name;  // of the usage line
    bool tcp;
    const char* name_prefix;  // "tcp" or "udp"
    int rename_level;         // of the rename's success line
};

// The start both share: the command line, the start lines, the bound
// listening socket and the process name. 0 with *server_fd bound; a
// command-line error's exit status; or -1 when the socket could not be
// bound (the caller ends with its own status).
int start_port_relay(int argc, char** argv, const port_relay_kind& kind, relay_args* args, int* server_fd);

// The clean-up: the listening socket, both addresses, the log.
void release_port_relay(relay_args* args, int* server_fd);

// The programs: return their exit status.
int tcprelay_main(int argc, char** argv);
int udprelay_main(int argc, char** argv);
