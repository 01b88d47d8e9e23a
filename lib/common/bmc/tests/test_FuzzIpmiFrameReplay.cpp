// Runs the frame fuzz target over its corpus and a fixed set of mutations,
// so every build (and the sanitizer build) exercises it without libFuzzer.
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> corpus() {
    std::vector<std::vector<uint8_t>> inputs;
    const auto dir = std::filesystem::path(kelo::test::TempInstallRoot::sourceDir()) / "lib/common/bmc/tests/fuzz/corpus";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

TEST(FuzzIpmiFrameReplay, CorpusAndMutations) {
    auto inputs = corpus();
    ASSERT_GE(inputs.size(), 5u);
    inputs.emplace_back();  // the empty frame
    for (const auto& input : inputs) LLVMFuzzerTestOneInput(input.data(), input.size());
    // Bytes that steer the frame readers: the token sub-command, the OEM
    // network functions, zero (text ends), 0xFF (skipped), a dot.
    const uint8_t tokens[] = {0x00, 0x01, 0x39, 0x94, 0xC0, 0xC4, 0x1C, 0x11, 0x02, 0xFF, 0x80, '.', '5', ' '};
    std::mt19937 random(1);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> input = inputs[random() % inputs.size()];
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
            const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
            switch (random() % 4) {
                case 0: input.insert(input.begin() + at, tokens[random() % std::size(tokens)]); break;
                case 1:
                    if (at < input.size()) input.erase(input.begin() + at);
                    break;
                case 2: input.resize(at); break;
                default:
                    if (at < input.size()) input[at] = static_cast<uint8_t>(random());
                    break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
