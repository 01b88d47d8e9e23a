// DiskHealth RAID ctrlId pdId isSoftRaid | DiskHealth PCH device: run by the
// drive collector, which parses the report it prints.
#include "bin/diskhealth/DiskHealth.h"

#include <chrono>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
#ifdef KELO_DISKHEALTH_TEST_BUILD
    // The test build takes its wait from the test, so a held print needs no
    // minute of waiting.
    if (const char* wait = std::getenv("KELO_DISKHEALTH_WAIT_MS"))
        return kelo::DiskHealth::main(argc, argv, std::chrono::milliseconds(std::stoll(wait)));
#endif
    return kelo::DiskHealth::main(argc, argv);
}
