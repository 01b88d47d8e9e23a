// Decodes on several threads at once, as the binding calls the library
// without a lock, with the "Sff" log written.
#include "native/libopticmod/src/Internal.h"
#include "sim/optics/ModuleImages.h"
#include "testsupport/CacheTestRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Decodes three module kinds once on one thread for reference, then repeats them on six threads
// and compares whole records.
TEST(ConcurrentDecodes, SameResultsOnEveryThread) {
    kelo::test::CacheTestRoot cache;
    // The entry names the Sff log and is stored before the first decode, as the log is read back
    // at the end.
    const std::string entry = "time:4102444800|Sff:10";
    ASSERT_EQ(write_cache_data("kelo_debug", entry.c_str(), static_cast<int32_t>(entry.size()), 600), 0);

    FCInfoStruct fc{};
    std::snprintf(fc.drv_name, sizeof fc.drv_name, "qla2xxx");
    std::snprintf(fc.port_name, sizeof fc.port_name, "host0");
    std::snprintf(fc.eeprom_data, sizeof fc.eeprom_data, "%s", kelo::optics::fcSfp16g().hexText().c_str());
    SffArgStruct qsfp{}, cmis{};
    std::memcpy(qsfp.data, kelo::optics::qsfp28Sr4().bytes().data(), 640);
    std::memcpy(cmis.data, kelo::optics::cmis400g().bytes().data(), 896);

    SffInfoStruct expected[3]{};
    ASSERT_EQ(fc_sff_get_all_info(&fc, &expected[0]), 0);
    ASSERT_EQ(sff_execute_handler_get_info(&expected[1], &g_qsfp_func_ops, qsfp), 0);
    ASSERT_EQ(sff_execute_handler_get_info(&expected[2], &g_qsfp_cmis_dd_func_ops, cmis), 0);

    // Six threads of 40 rounds with three decodes a round make 720 concurrent decodes.
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    // Each thread counts in its own element, so the counting needs no lock. The counts are read
    // after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing t. The inputs and
        // expected records are shared by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                SffInfoStruct out[3]{};
                const int codes[3] = {fc_sff_get_all_info(&fc, &out[0]),
                                      sff_execute_handler_get_info(&out[1], &g_qsfp_func_ops, qsfp),
                                      sff_execute_handler_get_info(&out[2], &g_qsfp_cmis_dd_func_ops, cmis)};
                for (int i = 0; i < 3; ++i) {
                    // The comparison covers the whole record, including fields no assertion names,
                    // so both sides start from zeroed records.
                    if (codes[i] != 0 || std::memcmp(&out[i], &expected[i], sizeof out[i]) != 0) ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;

    std::ifstream log(cache.root().file("log/Sff.log"));
    size_t lines = 0;
    for (std::string line; std::getline(log, line);) {
        ++lines;
        // A line broken up by another thread's write would be likely to lack this piece.
        EXPECT_NE(line.find("(-1) -> "), std::string::npos) << line;
    }
    // The bound is 6 * 40 = 240, well under the 720 decodes, so it does not fix how many lines a
    // decode writes.
    EXPECT_GT(lines, static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
