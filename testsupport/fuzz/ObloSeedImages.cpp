// Writes seed images for the image parser's fuzz target into the folder
// given: whole 4 MiB images (and one of the 3 MiB the printk areas need at
// least) with every area filled, so the fuzzer starts where the slot,
// thread and printk readers all have bytes to read.
//   kelo-oblo-seeds FOLDER
#include "native/oblotool/tests/ObloImageBuilder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

kelo::test::ObloImageBuilder everyArea(bool littleEndian, size_t size) {
    kelo::test::ObloImageBuilder image;
    image.size = size;
    image.littleEndian = littleEndian;
    image.totalPanics = 3;
    for (size_t slot = 0; slot < image.slots.size(); ++slot) {
        image.slots[slot].mark = static_cast<uint8_t>(slot % 2 == 0 ? 0x5A : 0);
        image.slots[slot].time = static_cast<uint32_t>(1700000000 + slot);
        image.slots[slot].record = "panic record " + std::to_string(slot) + ": Oops at 0xffff0000\n";
    }
    image.thread = "thread 1: kworker/0:1 state D\nthread 2: systemd state S\n";
    image.printk[0].text = "<0>[  12.000000] Kernel panic - not syncing\n";
    image.printk[1].text = "<4>[   1.000000] last boot message\n";
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        kelo::test::ObloImageBuilder image;
    } seeds[] = {
        {"every-area-little", everyArea(true, 4u << 20)},
        {"every-area-big", everyArea(false, 4u << 20)},
        {"every-area-3mib", everyArea(true, 3u << 20)},
    };
    for (const auto& seed : seeds) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out << seed.image.build();
        if (!out) return 1;
    }
    return 0;
}
