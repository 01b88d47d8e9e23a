// The registry, the settings and the getters, against the parked engine.
#include "native/liblinkoam/tests/OamWorld.h"
#include "testsupport/CacheTestRoot.h"

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace {

using kelo::test::oam::EngineTest;
using kelo::test::oam::macOf;
using kelo::test::oam::Wire;

// Nothing in this suite calls tick(), so the manual clock stands still: what a test reads comes
// from its own calls and direct writes to the record, not from the engine moving on.
class OamApi : public EngineTest {};

// The order of steps counts: the refused registrations run first, and the unregister after them
// shows that they left no port behind.
TEST_F(OamApi, RegistrationRefusesMissingHooksBadIdsAndDuplicates) {
    const auto mac = macOf(1);
    // The refused calls leave out one argument each: the address, the receive hook, then the
    // enable-state hook. The last argument is null in the calls that succeed too, so it is
    // optional.
    EXPECT_EQ(oam_port_register(1, nullptr, Wire::send, Wire::receive, Wire::linkState, Wire::enableState, nullptr),
              OAM_ERR_NULL);
    EXPECT_EQ(oam_port_register(1, mac.data(), Wire::send, nullptr, Wire::linkState, Wire::enableState, nullptr),
              OAM_ERR_NULL);
    EXPECT_EQ(oam_port_register(1, mac.data(), Wire::send, Wire::receive, Wire::linkState, nullptr, nullptr),
              OAM_ERR_NULL);
    EXPECT_EQ(oam_port_register(0xFFFFFFFFu, mac.data(), Wire::send, Wire::receive, Wire::linkState,
                                Wire::enableState, nullptr),
              OAM_ERR_INVALID);
    // With no port registered the answer is OAM_ERR_NO_PORT; once other ports exist, an unknown id
    // gets OAM_ERR_INVALID instead, as for port 3 below.
    EXPECT_EQ(oam_port_unregister(1), OAM_ERR_NO_PORT);
    ASSERT_EQ(add(1), 0);
    EXPECT_EQ(add(1), OAM_ERR_REGISTERED);
    ASSERT_EQ(add(2), 0);
    // Three add() calls, one of them a refused duplicate, must count as two ports.
    EXPECT_EQ(g_gul_register_port_num.load(), 2u);
    EXPECT_EQ(oam_port_unregister(3), OAM_ERR_INVALID);
    EXPECT_EQ(oam_port_unregister(1), 0);
    EXPECT_EQ(g_gul_register_port_num.load(), 1u);
    EXPECT_EQ(oam_get_port_entity(1), nullptr);
    ASSERT_NE(oam_get_port_entity(2), nullptr);
    // Starts at 9 so that the 0 read below must have been written by the getter: a new port is
    // disabled.
    uint32_t enabled = 9;
    EXPECT_EQ(oam_api_get_port_enable(2, &enabled), 0);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(oam_api_get_port_enable(2, nullptr), OAM_ERR_NULL);
}

// Port 1 is registered first, so the refusals concern port 5 itself and not an empty registry.
TEST_F(OamApi, SettersOfAnUnregisteredPortAnswerNotRegistered) {
    ASSERT_EQ(add(1), 0);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    // The values must be acceptable ones, because some setters check them before they look up the
    // port and would answer OAM_ERR_INVALID. The time row sits on the limit: an interval of 100
    // passes, and a lost-link time equal to the interval does too.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"time", [] { return oam_api_set_discovery_time_config(5, 100, 100); }},
        {"mode", [] { return oam_api_set_mode_by_port(5, 1); }},
        {"err detect", [] { return oam_api_set_err_pkt_detect_enable_by_port(5, 1); }},
        {"lost detect", [] { return oam_api_set_lost_pkt_detect_enable_by_port(5, 1); }},
        {"link detect", [] { return oam_api_set_err_link_detect_enable_by_port(5, 1); }},
        {"err config", [] { return oam_api_set_err_pkt_config(5, 2, 100, 100); }},
        {"lost config", [] { return oam_api_set_lost_pkt_config(5, 50, 80, 1000, 1000); }},
        {"lost window", [] { return oam_api_set_lost_pkt_detect_time_window(5, 3000); }},
        {"run state", [] { return oam_api_set_port_run_state(5, 0, 0); }},
        {"debounce", [] { return oam_api_set_port_debounce_timer(5, 100); }},
        {"version", [] { return oam_api_set_version(5, 2); }},
        {"length", [] { return oam_api_set_pkt_len(5, 0, 100); }},
        {"mac", [&] { return oam_api_set_mac_by_port(5, mac); }},
        {"enable", [] { return oam_enable_by_port(5); }},
        {"disable", [] { return oam_disable_by_port(5); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), OAM_ERR_NOT_REGISTERED) << name;
}

// Pairs values just outside a limit with accepted ones, then checks that only the accepted ones
// were stored.
TEST_F(OamApi, SettingsCheckTheirValues) {
    ASSERT_EQ(add(1), 0);
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    // The rows run in order on the same port 1, whose interval is still the 200 ms from
    // registration because the interval rows are refused. Ten intervals are therefore 2000 ms:
    // 1999 fails and 2000 passes. A length outside 64 to 1518 gives OAM_ERR_PKT_LEN, while one
    // that is valid but does not fit its type, such as 512 for type 0, gives OAM_ERR_FAILED.
    const std::vector<Case> cases = {
        // Values checked before the port is looked up: also for port 5.
        {"interval 99", [] { return oam_api_set_discovery_time_config(5, 99, 3000); }, OAM_ERR_INVALID},
        {"interval 1201", [] { return oam_api_set_discovery_time_config(5, 1201, 3000); }, OAM_ERR_INVALID},
        {"lost below interval", [] { return oam_api_set_discovery_time_config(5, 500, 400); }, OAM_ERR_INVALID},
        {"lost window 0", [] { return oam_api_set_lost_pkt_config(5, 50, 80, 0, 300000); }, OAM_ERR_INVALID},
        {"lost window 0, registered", [] { return oam_api_set_lost_pkt_config(1, 50, 80, 0, 300000); },
         OAM_ERR_INVALID},
        {"run state type 3", [] { return oam_api_set_port_run_state(5, 3, 0); }, OAM_ERR_INVALID},
        {"mode 2", [] { return oam_api_set_mode_by_port(1, 2); }, OAM_ERR_INVALID},
        {"err detect 2", [] { return oam_api_set_err_pkt_detect_enable_by_port(1, 2); }, OAM_ERR_INVALID},
        {"lost detect 2", [] { return oam_api_set_lost_pkt_detect_enable_by_port(1, 2); }, OAM_ERR_INVALID},
        {"link detect 2", [] { return oam_api_set_err_link_detect_enable_by_port(1, 2); }, OAM_ERR_INVALID},
        {"window below ten intervals", [] { return oam_api_set_lost_pkt_detect_time_window(1, 1999); }, OAM_ERR_RANGE},
        {"window above 300 s", [] { return oam_api_set_lost_pkt_detect_time_window(1, 300001); }, OAM_ERR_RANGE},
        {"window of ten intervals", [] { return oam_api_set_lost_pkt_detect_time_window(1, 2000); }, 0},
        {"short 512", [] { return oam_api_set_pkt_len(1, 0, 512); }, OAM_ERR_FAILED},
        {"middle 1024", [] { return oam_api_set_pkt_len(1, 1, 1024); }, OAM_ERR_FAILED},
        {"long 1023", [] { return oam_api_set_pkt_len(1, 2, 1023); }, OAM_ERR_FAILED},
        {"type 3", [] { return oam_set_pkt_len(1, 3, 100); }, OAM_ERR_FAILED},
        {"length 63", [] { return oam_api_set_pkt_len(1, 0, 63); }, OAM_ERR_PKT_LEN},
        {"length 1519", [] { return oam_api_set_pkt_len(1, 2, 1519); }, OAM_ERR_PKT_LEN},
        {"middle 600", [] { return oam_api_set_pkt_len(1, 1, 600); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(g_gaus_oam_pkt_len_type[1].load(), 600);
    OAM_LOST_PKT_INFO_S lost{};
    ASSERT_EQ(oam_api_get_lost_pkt_info(1, &lost), 0);
    // The one accepted window is still in place; the refused 0, 1999 and 300001 changed nothing,
    // and the refused enable value 2 did not switch detection on.
    EXPECT_EQ(lost.detect_time_window, 2000u);
    EXPECT_EQ(lost.detect_enable, 0u);

    // Accepted times, with the lost-link time advertised modulo 256.
    ASSERT_EQ(oam_api_set_discovery_time_config(1, 1200, 30000), 0);
    const OAM_DISCOVERY_INFO_S info = discovery(1);
    EXPECT_EQ(info.send_pkt_interval, 1200u);
    EXPECT_EQ(info.lost_link_time, 30000u);
    // Both times are advertised in units of 100 ms: 1200 gives 12, and 30000 gives 300, which
    // leaves 44 after taking off 256. The getter above still reports the full 30000.
    EXPECT_EQ(record(1)->advertised_interval.load(), 12);
    EXPECT_EQ(record(1)->advertised_lost_link.load(), 44);
}

// Reads the defaults straight after registration, before any tick could change them. The times are
// in milliseconds, so 3600000 is one hour and 21600000 six hours.
TEST_F(OamApi, RegistrationValuesReachTheGetters) {
    ASSERT_EQ(add(1), 0);
    const OAM_DISCOVERY_INFO_S d = discovery(1);
    EXPECT_EQ(d.enable_state, 0u);
    EXPECT_EQ(d.work_mode, static_cast<uint32_t>(PASSIVE));
    EXPECT_EQ(d.send_pkt_interval, 200u);
    EXPECT_EQ(d.lost_link_time, 3000u);
    EXPECT_EQ(d.discovery_state, static_cast<uint32_t>(FAULT));
    EXPECT_EQ(d.pkt_state, 1u);
    OAM_ERR_PKT_INFO_S e{};
    ASSERT_EQ(oam_api_get_err_pkt_info(1, &e), 0);
    EXPECT_EQ(e.err_pkt_threshold, 2u);
    EXPECT_EQ(e.detect_time_window, 3600000u);
    EXPECT_EQ(e.clean_time_window, 21600000u);
    OAM_LOST_PKT_INFO_S l{};
    ASSERT_EQ(oam_api_get_lost_pkt_info(1, &l), 0);
    EXPECT_EQ(l.fault_percent, 50u);
    EXPECT_EQ(l.recover_percent, 80u);
    EXPECT_EQ(l.detect_time_window, 30000u);
    EXPECT_EQ(l.recover_time_window, 300000u);
    OAM_ERR_LINK_INFO_S k{};
    ASSERT_EQ(oam_api_get_err_link_info(1, &k), 0);
    EXPECT_EQ(k.remote_cascade_info[2], 255u);
    EXPECT_EQ(k.local_cascade_info[0], 255u);
    // The reserved bytes do not share one fill value: the first is 255, the second 0.
    EXPECT_EQ(k.cascade_resv[0], 255u);
    EXPECT_EQ(k.cascade_resv[1], 0u);
}

// The third argument picks the lock operation and the fourth limits the cycles spent waiting. A
// null record, an unknown operation and an unregistered port each have their own error, distinct
// from OAM_ERR_LOCK.
TEST_F(OamApi, GetterLockModes) {
    ASSERT_EQ(add(1), 0);
    OAM_DISCOVERY_INFO_S info{};
    EXPECT_EQ(oam_api_get_discovery_info_timeout(1, nullptr, 2, 10), OAM_ERR_NULL);
    EXPECT_EQ(oam_api_get_discovery_info_timeout(1, &info, 5, 10), OAM_ERR_INVALID);
    EXPECT_EQ(oam_api_get_discovery_info_timeout(7, &info, 2, 10), OAM_ERR_NOT_REGISTERED);
    EXPECT_EQ(oam_api_get_discovery_info_timeout(1, &info, 4, 10), OAM_ERR_LOCK);
    // The destroy and unlock operations are not a getter's to run: refused,
    // and the lock goes on working.
    EXPECT_EQ(oam_api_get_discovery_info_timeout(1, &info, 0, 10), OAM_ERR_LOCK);
    EXPECT_EQ(oam_api_get_discovery_info_timeout(1, &info, 3, 10), OAM_ERR_LOCK);
    // These two calls succeed only if the refused operations above left the lock usable.
    EXPECT_EQ(oam_api_get_discovery_info_timeout(1, &info, 1, 0), 0);
    EXPECT_EQ(oam_api_get_discovery_info_timeout(1, &info, 2, 10), 0);

    // Held by someone else: the cycles run out; none at all fails at once.
    ASSERT_EQ(oam_mutex_operate(OAM_MUTEX_LOCK, 0), 0);
    // The test thread is the holder, so the getters that must fail to get the lock run on a second
    // thread.
    std::thread other([] {
        OAM_STATISTIC_INFO_S s{};
        EXPECT_EQ(oam_api_get_statistic_info_timeout(1, &s, 2, 3), OAM_ERR_LOCK);
        EXPECT_EQ(oam_api_get_statistic_info_timeout(1, &s, 2, 0), OAM_ERR_LOCK);
    });
    // Joining has to come before the unlock, or the getters could find the lock free and succeed.
    other.join();
    ASSERT_EQ(oam_mutex_operate(OAM_MUTEX_UNLOCK, 0), 0);
    EXPECT_EQ(oam_mutex_operate(9, 0), OAM_ERR_FAILED);
}

// Switches the mode both ways on a running port, then shows how a pause holds back mode and
// run-state changes.
TEST_F(OamApi, ModeChangesAndPauses) {
    ASSERT_EQ(add(1), 0);
    // Written into the record directly, since a new port is in FAULT and no tick moves it on. From
    // here the mode setter itself changes the state at once, and bit 0 of oam_config follows the
    // mode.
    record(1)->discovery.discovery_state = PASSIVE_WAIT;
    ASSERT_EQ(oam_api_set_mode_by_port(1, ACTIVE), 0);
    EXPECT_EQ(discovery(1).discovery_state, static_cast<uint32_t>(ACTIVE_SEND_LOCAL));
    EXPECT_EQ(discovery(1).pkt_state, 2u);
    EXPECT_EQ(record(1)->oam_config.load() & 1, 1);
    ASSERT_EQ(oam_api_set_mode_by_port(1, PASSIVE), 0);
    EXPECT_EQ(discovery(1).discovery_state, static_cast<uint32_t>(PASSIVE_WAIT));
    EXPECT_EQ(record(1)->oam_config.load() & 1, 0);

    // During a pause a mode change is ignored.
    ASSERT_EQ(oam_api_set_port_run_state(1, 1, 5), 0);
    EXPECT_EQ(discovery(1).run_state, static_cast<uint32_t>(PAUSE));
    // The ignored change still returns 0, so a caller learns of it only by reading work_mode back.
    EXPECT_EQ(oam_api_set_mode_by_port(1, ACTIVE), 0);
    EXPECT_EQ(discovery(1).work_mode, static_cast<uint32_t>(PASSIVE));
    // The target waits for the pause to end.
    ASSERT_EQ(oam_api_set_port_run_state(1, 2, 0), 0);
    // The clock does not move, so the pause cannot end here: the port stays in PAUSE and STOPPING
    // is only kept as the target.
    EXPECT_EQ(discovery(1).run_state, static_cast<uint32_t>(PAUSE));
    EXPECT_EQ(record(1)->run_state_target.load(), static_cast<uint32_t>(STOPPING));
}

// Plants a count of 5 as a marker: a repeated enable must keep it, while a disable followed by an
// enable must bring it back to 0.
TEST_F(OamApi, EnablingAnEnabledPortKeepsItsState) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(oam_enable_by_port(1), 0);
    record(1)->statistic.recv_pkt_cnt = 5;
    ASSERT_EQ(oam_enable_by_port(1), 0);
    EXPECT_EQ(record(1)->statistic.recv_pkt_cnt, 5u);
    // A raised alarm, planted by hand, must be gone as soon as the port is disabled.
    record(1)->err_pkt.alarm_state = 1;
    ASSERT_EQ(oam_disable_by_port(1), 0);
    EXPECT_EQ(discovery(1).enable_state, 0u);
    EXPECT_EQ(record(1)->err_pkt.alarm_state.load(), 0u);
    ASSERT_EQ(oam_enable_by_port(1), 0);
    EXPECT_EQ(record(1)->statistic.recv_pkt_cnt, 0u);
}

TEST_F(OamApi, MacChangeAndHeartBeatHook) {
    ASSERT_EQ(add(1), 0);
    const uint8_t next[6] = {2, 1, 2, 3, 4, 5};
    EXPECT_EQ(oam_api_set_mac_by_port(1, nullptr), OAM_ERR_NULL);
    // Setting the address the port already has is accepted as well. The temporary array lives
    // until the end of this statement, long enough for the call.
    EXPECT_EQ(oam_api_set_mac_by_port(1, macOf(1).data()), 0);
    EXPECT_EQ(oam_api_set_mac_by_port(1, next), 0);
    EXPECT_EQ(std::vector<uint8_t>(record(1)->mac, record(1)->mac + 6), std::vector<uint8_t>(next, next + 6));
    EXPECT_EQ(oam_heart_beat_register(nullptr, 1), OAM_ERR_NULL);
    EXPECT_EQ(oam_api_heart_beat_register(nullptr, 1), OAM_ERR_NULL);
}

// Lines go to log/OAMClib.log as "function,line(port) -> text", the
// binding's with the time first, and only at or above the module's level.
TEST_F(OamApi, LogLinesCarryFunctionLineAndPort) {
    // Must come before the level is written and the port registered, as the log is read back from
    // under this root.
    kelo::test::CacheTestRoot cache;
    const std::string levels = "OAMClib:30";
    ASSERT_EQ(write_cache_data("kelo_debug", levels.c_str(), static_cast<int32_t>(levels.size()), 600), 0);
    // Registration writes both lines looked for below, so the level has to be set before it.
    ASSERT_EQ(add(3), 0);
    ASSERT_EQ(oam_api_set_mac_by_port(3, macOf(3).data()), 0);  // level 15: not written
    std::ifstream in(cache.root().file("log/OAMClib.log"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    // The line number is matched as any digits, so edits to the library source do not break the
    // test. This line has no time in front, and it may be the first in the file.
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\\n)init_port_entry,[0-9]+\\(3\\) -> oam data has been cleared and "
                                                  "initialized\\.\\n")))
        << log;
    // The leading newline requires an earlier line, so the binding reports success after the entry
    // was initialized.
    EXPECT_TRUE(std::regex_search(log, std::regex("\\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                  "oam_api_uneth_port_register,[0-9]+\\(3\\) -> oam register success\\.\\n")))
        << log;
    // The message of the address call above has level 15, below the module's 30. Keep this text in
    // step with the library's message, since a search for other words would pass without testing
    // the level.
    EXPECT_EQ(log.find("the mac try to reset"), std::string::npos);
}

}  // namespace
