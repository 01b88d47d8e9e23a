// Switches to the agent user as a relay does after binding, then prints the
// ids the kernel holds and whether root can be had back.
#include "native/relays/include/RelayRuntime.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

int main() {
    log_set_name("tcprelay");
    change_gid_uid();
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) {
            std::printf("%s\n", line.c_str());
        }
    }
    std::printf("regain: %s\n", setuid(0) == 0 ? "yes" : "no");
    return 0;
}
