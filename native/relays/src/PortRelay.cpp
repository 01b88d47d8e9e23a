// The command line and process name tcprelay and udprelay share.
#include "native/relays/include/PortRelay.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/relays/include/RelayRuntime.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Gives 1 as the result for each command-line error, so a caller can return it straight on. A null
// message prints the usage line alone, as when the program is run with no arguments.
int usage(const char* program, const char* retryName, const char* message) {
    if (message != nullptr) console_print(stderr, "%s", message);
    console_print(stderr, "usage: %s <IP>/<listen_port> <IP>/<forward_port> [request_port] [%s]\n", program, retryName);
    return 1;
}

// Drops whichever addresses were parsed before the failure. The one not reached yet is still null,
// which free accepts, and clearing both pointers keeps a later release_port_relay from freeing
// them twice.
int refuse(relay_args* args, const char* program, const char* retryName, const char* message) {
    free(args->listen);
    free(args->forward);
    args->listen = args->forward = nullptr;
    return usage(program, retryName, message);
}

}  // namespace

int parse_relay_args(int argc, char** argv, const char* retryName, relay_args* args) {
    const char* program = argc > 0 ? argv[0] : log_get_name();
    *args = relay_args{nullptr, nullptr, 0, RELAY_BIND_RETRIES};
    if (argc <= 1) return usage(program, retryName, nullptr);
    // argc counts the program name, so 3 to 5 means the two addresses plus up to two optional
    // values.
    if (argc < 3 || argc > 5) return usage(program, retryName, "Invalid number of parameter.\n");
    if ((args->listen = alloc_and_parse_addr(argv[1])) == nullptr) {
        return refuse(args, program, retryName, "parse srv_addr failed.\n");
    }
    if ((args->forward = alloc_and_parse_addr(argv[2])) == nullptr) {
        return refuse(args, program, retryName, "parse fwd_addr failed.\n");
    }
    // Without a request_port argument the listen port stands in. It is kept in network byte order,
    // as the htons below does for a given port, so readers must apply ntohs.
    args->request_port = relay_addr_port(args->listen);
    if (argc >= 4) {
        // The fallback of -1 lies outside 1 to 65535, so a negative result can only mean a bad
        // argument.
        const int port = parse_int_in_range(argv[3], 1, 65535, -1);
        if (port < 0) return refuse(args, program, retryName, "request_port is invalid.\n");
        args->request_port = htons(static_cast<uint16_t>(port));
    }
    if (argc == 5) {
        const int retries = parse_int_in_range(argv[4], 1, INT_MAX, -1);
        if (retries < 0) {
            RELAY_LOG(RELAY_LOG_ERROR, "'bind_retry_count' is invalid.");
            return refuse(args, program, retryName, "parse retry_count failed.\n");
        }
        args->retries = static_cast<uint32_t>(retries);
    }
    return 0;
}

namespace {

void rename_port_relay(const char* program, const char* kind, int bound, int request, int level) {
    // Linux keeps at most 15 characters and a terminator for this name. Two five-digit ports with
    // their dots, such as ".65535.65535", take 12, which leaves 3 for kind.
    char name[16];
    // A failed rename is only logged; the relay carries on under its old name.
    if (sprintf_s(name, sizeof name, "%s.%d.%d", kind, bound, request) < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to generate new name");
    } else if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to change name from [%s] to [%s].", program, name);
    } else {
        log_print(level, __func__, __LINE__, "Change name from [%s] to [%s] successfully.", program, name);
    }
}

}  // namespace

// Returns 1 for a bad command line, -1 when the socket can't be opened and 0 on success. After -1
// the parsed addresses are still held in args, for release_port_relay to free.
int start_port_relay(int argc, char** argv, const port_relay_kind& kind, relay_args* args, int* server_fd) {
    const int parsed = parse_relay_args(argc, argv, kind.retry_name, args);
    if (parsed != 0) return parsed;
    ignore_pipe_and_child_signals();
    // Parsing succeeded, so argc is at least 3 and argv[0] exists.
    const char* program = argv[0];
    RELAY_LOG(RELAY_LOG_ERROR, "%s is starting ...", program);
    RELAY_LOG(RELAY_LOG_INFO, "server pid: %d, forward port is %hu", static_cast<int>(getpid()),
              ntohs(args->request_port));
    *server_fd = init_socket_server(args->listen, kind.tcp, args->retries, nullptr);
    if (*server_fd < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to init socket server.");
        return -1;
    }
    const int bound = ntohs(relay_addr_port(args->listen));
    RELAY_LOG(RELAY_LOG_INFO, "Open server port %d successfully.", bound);
    rename_port_relay(program, kind.name_prefix, bound, ntohs(args->request_port), kind.rename_level);
    return 0;
}

// The log is closed last, after the socket and addresses are let go.
void release_port_relay(relay_args* args, int* server_fd) {
    close_sock(server_fd);
    free(args->listen);
    free(args->forward);
    args->listen = args->forward = nullptr;
    log_close();
}
