// The library's lines in <root>/log/MeshdetectCLib.log: function, line and
// port before each text, the time prefix on the engine's lines and not on
// the Ethernet binding's, written only as far as "kelo_debug" allows.
#include "native/libmeshprobe/tests/EngineWorld.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/TestNamespace.h"

#include <regex>

namespace {

using namespace meshtest;

// Logs the same three calls under three "kelo_debug" levels and searches the log for the line each
// leaves. The cache entry goes in before the first engine call. A line is expected when its own
// level is at least the configured one: at "40" the two level 30 lines vanish and the level 40
// lock line stays.
TEST(MeshLog, EngineLinesCarryTheTimeAndEthernetLinesDoNot) {
    const struct {
        const char* level;
        bool engineLine;    // level 30
        bool ethernetLine;  // level 30
        bool lockLine;      // level 40
    } rows[] = {{"10", true, true, true}, {"30", true, true, true}, {"40", false, false, true}};
    for (const auto& row : rows) {
        kelo::test::CacheTestRoot cache;
        const std::string entry = std::string("time:1700000000|MeshdetectCLib:") + row.level;
        ASSERT_EQ(write_cache_data("kelo_debug", entry.c_str(), static_cast<int32_t>(entry.size()), 600), 0);
        {
            FrozenClock clock;
            wire().reset();
            ASSERT_EQ(port_register(7, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
            // The call is refused, yet its entry line is still expected with port 99.
            EXPECT_EQ(set_enable_by_port(99, 2), MESHDETECT_ERR_INVALID);
            MESHDETECT_STATISTIC_INFO_S info{};
            // The 5 is the operate_value that the lock line reports as invalid.
            EXPECT_EQ(get_statistic_info_timeout(7, &info, 5, 1), MESHDETECT_ERR_LOCK);
            stop_work();
        }
        const std::string log = kelo::test::readText(cache.root().file("log/MeshdetectCLib.log"));
        const std::regex engine(
            "(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d init_port_entry,\\d+\\(7\\) -> meshdetect data has been "
            "cleared and initialized\\.\n");
        // With nothing allowed between the line start and the function name, a time prefix here
        // would make the search fail. This is how the missing prefix is proved.
        const std::regex ethernet("(^|\n)set_enable_by_port,\\d+\\(99\\) -> enter set_enable_by_port!\n");
        const std::regex lock("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d mutex_operate,\\d+\\(7\\) -> invalid input "
                              "operate_value: 5\\.\n");
        EXPECT_EQ(std::regex_search(log, engine), row.engineLine) << row.level << "\n" << log;
        EXPECT_EQ(std::regex_search(log, ethernet), row.ethernetLine) << row.level << "\n" << log;
        EXPECT_EQ(std::regex_search(log, lock), row.lockLine) << row.level << "\n" << log;
    }
}

}  // namespace
