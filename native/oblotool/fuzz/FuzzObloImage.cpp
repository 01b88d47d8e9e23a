// Fuzz target: saved black-box images as the parse command reads them. Most
// inputs are given a valid magic and checksum first, so the slot, thread and
// printk areas of short and odd images are reached; the rest go in as they are.
#include "native/oblotool/include/oblotool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    if (size >= OBLO_SUPER_BLOCK_LEN && (data[2] & 1) == 0) {
        const bool little = image[0] == OBLO_LE_MARK;
        for (int i = 0; i < 4; ++i) image[4 + i] = static_cast<uint8_t>(OBLO_MAGIC >> (8 * (little ? i : 3 - i)));
        unsigned sum = 0;
        for (size_t i = 0; i < OBLO_SUPER_BLOCK_LEN; ++i)
            if (i != 1) sum += image[i];
        image[1] = static_cast<uint8_t>((256 - sum % 256) % 256);
    }
    char* text = nullptr;
    size_t length = 0;
    FILE* report = open_memstream(&text, &length);
    if (report == nullptr) return 0;
    const int result = oblo_output_all_record(image.empty() ? nullptr : image.data(), image.size(), report);
    std::fclose(report);
    // Every run writes a text; an accepted image always gets its abstract.
    if (length == 0) abort();
    if (result == 0 && std::strstr(text, " Record panics ") == nullptr) abort();
    if (result != 0 && size >= OBLO_SUPER_BLOCK_LEN && (data[2] & 1) == 0) abort();
    std::free(text);
    return 0;
}
