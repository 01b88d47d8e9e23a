// kelo-mesh-peer <if> <slot> <blades> [<send ms> <lost ms> <lost clean ms>]:
// the other blade of a test. Runs libmeshprobe.so for one slot on one
// interface: registers it, sets its timing, enables it and prints "ready"
// (or "failed <code>" and ends with 1). Then takes commands, one a line, on
// standard input: "enable", "disable", "stats <slot>" (answered with that
// slot's received, expected, link status and half-loss values), "quit".
// The end of input quits too.
#include "native/libmeshprobe/include/meshprobe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>

namespace {

bool number(const char* text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long slot = 0, blades = 0, timing[3] = {50, 2000, 6000};
    if ((argc != 4 && argc != 7) || !number(argv[2], slot) || !number(argv[3], blades) ||
        (argc == 7 && (!number(argv[4], timing[0]) || !number(argv[5], timing[1]) || !number(argv[6], timing[2])))) {
        std::fprintf(stderr, "usage: kelo-mesh-peer <if> <slot> <blades> [<send ms> <lost ms> <lost clean ms>]\n");
        return 2;
    }
    const unsigned index = if_nametoindex(argv[1]);
    int result = index == 0 ? MESHDETECT_ERR_INVALID
                            : register_eth_port(index, 0, static_cast<uint32_t>(slot), static_cast<uint32_t>(blades));
    if (result == 0) {
        const MeshDetectSlidePeriodStruct period = {static_cast<uint32_t>(timing[0]), static_cast<uint32_t>(timing[1]),
                                                    static_cast<uint32_t>(timing[2]), 3600000, 21600000};
        result = set_time_config(index, &period);
    }
    if (result == 0) result = set_enable_by_port(index, 1);
    if (result != 0) {
        std::printf("failed %d\n", result);
        stop_work();
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    char line[128];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string command(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
        unsigned long other = 0;
        if (command == "quit") break;
        if (command == "enable" || command == "disable") {
            std::printf("%d\n", set_enable_by_port(index, command == "enable" ? 1 : 0));
        } else if (command.rfind("stats ", 0) == 0 && number(command.c_str() + 6, other) &&
                   other <= MESHDETECT_SLOT_MAX) {
            MESHDETECT_STATISTIC_INFO_S info{};
            const int read = get_statistic_info(index, &info);
            if (read != 0) {
                std::printf("failed %d\n", read);
            } else {
                std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>(info.slotReceivePkt[other]),
                            static_cast<unsigned long long>(info.slotNeedReceivePkt[other]),
                            static_cast<unsigned long long>(info.linkStatus[other]),
                            static_cast<unsigned long long>(info.lostPktHalf[other]));
            }
        } else {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    }
    stop_work();
    return 0;
}
