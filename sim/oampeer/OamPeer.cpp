// kelo-oam-peer <interface> [active|passive] [interval ms] [lost-link ms] [debounce ms]
//
// Registers the interface with the OAM engine, applies the settings and
// enables it, then prints "ready <interface index>". Each line "show" on
// standard input prints "discovery" and the eight words of the port's
// discovery record; "quit" or the end of input stops the library and ends
// with status 0. A failing step prints "failed <step> <code>", status 1.
#include "native/liblinkoam/include/linkoam.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <string>

namespace {

bool number(const char* text, uint32_t* value) {
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, *value);
    return error == std::errc() && at == end;
}

int failed(const char* step, int code) {
    std::printf("failed %s %d\n", step, code);
    std::fflush(stdout);
    oam_api_stop_work();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 6) {
        std::fprintf(stderr, "usage: %s <interface> [active|passive] [interval ms] [lost-link ms] [debounce ms]\n",
                     argv[0]);
        return 2;
    }
    uint32_t mode = ACTIVE;
    if (argc > 2) {
        if (std::strcmp(argv[2], "passive") == 0) mode = PASSIVE;
        else if (std::strcmp(argv[2], "active") != 0) return failed("mode", -1);
    }
    uint32_t interval = 100, lostLink = 1000, debounce = 180000;
    if ((argc > 3 && !number(argv[3], &interval)) || (argc > 4 && !number(argv[4], &lostLink)) ||
        (argc > 5 && !number(argv[5], &debounce)))
        return failed("arguments", -1);

    const uint32_t port = if_nametoindex(argv[1]);
    if (port == 0) return failed("interface", -1);
    int result = oam_api_eth_port_register(port);
    if (result != 0) return failed("register", result);
    if ((result = oam_api_set_discovery_time_config(port, interval, lostLink)) != 0) return failed("times", result);
    if ((result = oam_api_set_mode_by_port(port, mode)) != 0) return failed("mode", result);
    if ((result = oam_api_set_port_debounce_timer(port, debounce)) != 0) return failed("debounce", result);
    if ((result = oam_api_set_enable_by_port(port, 1)) != 0) return failed("enable", result);
    std::printf("ready %u\n", port);
    std::fflush(stdout);

    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const std::string command(line, std::strcspn(line, "\r\n"));
        if (command == "quit") break;
        if (command != "show") continue;
        OAM_DISCOVERY_INFO_S d{};
        result = oam_api_get_discovery_info(port, &d);
        if (result != 0) {
            std::printf("failed show %d\n", result);
        } else {
            std::printf("discovery %u %u %u %u %u %u %u %u\n", d.enable_state, d.run_state, d.work_mode,
                        d.send_pkt_interval, d.lost_link_time, d.discovery_state, d.pkt_state,
                        d.lost_link_alarm_state);
        }
        std::fflush(stdout);
    }
    oam_api_stop_work();
    return 0;
}
