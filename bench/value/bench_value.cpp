// Cost of the two text forms on a resource-sized record.
#include "lib/common/foundation/values/Value.h"

#include <benchmark/benchmark.h>

namespace {

// Health follows i: a multiple of 3 gives "Warning", so 0, 3 and on to 63 make 22 warnings against
// 42 "OK". The Count of 64 is a literal and has to change together with the loop bound.
kelo::Value sampleResource() {
    kelo::Value members = kelo::Value::array();
    for (int i = 0; i < 64; ++i) {
        members.push_back({{"Id", std::to_string(i)},
                           {"Name", "Disk \xc3\xa9 " + std::to_string(i)},
                           {"CapacityBytes", int64_t{1} << 40},
                           {"Health", i % 3 ? "OK" : "Warning"},
                           {"Temperature", 35.5 + i},
                           {"Present", true}});
    }
    return {{"Members", members}, {"Count", 64}};
}

void BM_JsonText(benchmark::State& state) {
    const auto value = sampleResource();
    // DoNotOptimize keeps the unused result alive, so the compiler cannot drop the call being
    // timed.
    for (auto _ : state) benchmark::DoNotOptimize(kelo::toJsonText(value));
}
BENCHMARK(BM_JsonText);

void BM_PrintedText(benchmark::State& state) {
    const auto value = sampleResource();
    for (auto _ : state) benchmark::DoNotOptimize(kelo::toPrintedText(value));
}
BENCHMARK(BM_PrintedText);

void BM_PrintedParse(benchmark::State& state) {
    // The text is made once, before the loop, so that only parsing is timed.
    const auto text = kelo::toPrintedText(sampleResource());
    for (auto _ : state) benchmark::DoNotOptimize(kelo::parsePrintedText(text));
}
BENCHMARK(BM_PrintedParse);

}  // namespace

BENCHMARK_MAIN();
