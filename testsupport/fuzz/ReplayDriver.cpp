// Used where the compiler has no libFuzzer; under the sanitizer configuration
// it still catches what the corpus reaches.
#include "testsupport/fuzz/ReplayDriver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Loads each file of the folders named on the command line into memory, passes each one to the
// target's entry as it is, and then passes mutated copies. The pieces inserted come from
// replayTokens(), and one seeded generator picks inputs, edits and positions. The entry's return
// value is ignored, so a failure shows by the target ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::string> corpus;
    long mutations = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "-runs=500" asks for 500 mutations: the number starts after the six characters of the
        // prefix, and text that is no number counts as 0.
        if (arg.rfind("-runs=", 0) == 0) {
            mutations = std::strtol(arg.c_str() + 6, nullptr, 10);
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(arg)) {
            std::ifstream in(entry.path(), std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // The mutation loop takes a remainder by corpus.size(), so it must not be reached with an
    // empty corpus.
    if (corpus.empty()) {
        std::fprintf(stderr, "no corpus\n");
        return 2;
    }
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    const std::vector<std::string>& tokens = kelo::fuzz::replayTokens();
    // The fixed seed repeats the same choices on each run, as long as the folders list their files
    // in the same order.
    std::mt19937 random(1);
    for (long round = 0; round < mutations; ++round) {
        std::string input = corpus[random() % corpus.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size, so a token can also go at the end; erasing and
            // overwriting skip that position.
            const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
            switch (random() % 3) {
                case 0: input.insert(at, tokens[random() % tokens.size()]); break;
                case 1:
                    if (at < input.size()) input.erase(at, 1);
                    break;
                default:
                    if (at < input.size()) input[at] = static_cast<char>(random());
                    break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("%zu corpus inputs and %ld mutations ran\n", corpus.size(), mutations);
    return 0;
}
