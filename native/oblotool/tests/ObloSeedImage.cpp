// Writes the black-box seed image of the fuzz corpus into the folder it is
// given. The thread-information and printk copies only run on images of
// 3 MiB and more, which no small checked-in seed reaches; the image is made
// here rather than kept as megabytes in the tree. It refuses to write a seed
// whose report lacks either part, so a change of the layout shows at once.
#include "native/oblotool/include/oblotool.h"
#include "native/oblotool/tests/ObloImageBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    kelo::test::ObloImageBuilder image;  // 4 MiB, little-endian
    image.totalPanics = 3;
    image.slots[0] = {1, 951753600, "seed slot zero\n"};
    image.slots[3] = {3, 100, "seed slot three: oops\n"};
    image.slots[7] = {2, 200, std::string(300, 'r')};
    image.thread = "seed thread information: swapper/0 pid 1\n";
    image.printk[0].text = "seed current printk\n";
    image.printk[1].text = "seed last printk\n";
    const std::string bytes = image.build();

    char* text = nullptr;
    size_t length = 0;
    FILE* report = open_memstream(&text, &length);
    if (!report) return 1;
    const int result = oblo_output_all_record(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), report);
    std::fclose(report);
    const std::string shown(text ? text : "", length);
    std::free(text);
    for (const std::string& part : {image.thread, image.printk[0].text, image.printk[1].text}) {
        if (result != 0 || shown.find(part) == std::string::npos) {
            std::fprintf(stderr, "the seed's report lacks %s", part.c_str());
            return 1;
        }
    }
    const std::string path = std::string(argv[1]) + "/full_4mib";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}
