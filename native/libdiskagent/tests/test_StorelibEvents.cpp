// Controller events: registration through the fake vendor library, events
// from the fake's own threads into the bounded queue, and the drain. Each
// test runs in a process of its own (CTest runs each test case alone).
#include "native/libdiskagent/tests/DiskWorld.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kelo::test::DiskWorld;
using kelo::test::eventually;
using kelo::test::queuedEvents;

// Pops until the first non-zero return and keeps queue order, oldest first. An error would end the
// loop just as an empty queue does. Call it once the senders have stopped if the count matters,
// since a late event would be left behind.
std::vector<SL_EVENT_DETAIL_T> drainAll() {
    std::vector<SL_EVENT_DETAIL_T> events;
    SL_EVENT_DETAIL_T event{};
    while (disk_get_single_event(&event) == 0) events.push_back(event);
    return events;
}

// Loads slot 1 alone with events asked for; disk_cleanup afterwards joins
// the fake's event threads, so everything it sent is queued by then.
struct EventWorld {
    DiskWorld world;
    // The library and the scenario are in place before the test itself calls disk_init, so each
    // test can check that call's return code.
    explicit EventWorld(const nlohmann::json& scenario, const char* library = "libstorelibir.so") {
        world.install(library);
        world.scenario(scenario);
        disk_set_timeout_type(STORELIB_MODE_CALLER);
    }
};

// replySize is the size the registration command must carry for that number of controllers.
struct FormCase {
    int controllers;
    uint32_t replySize;
};

class RegistrationForm : public ::testing::TestWithParam<FormCase> {};

// Follows one registration from end to end. The event sequence is asked of each controller, a
// single registration command then goes to the first controller on behalf of them all, and the
// fake answers by sending an event through the callback into the queue. With 15 controllers that
// means 15 sequence queries but still one registration.
TEST_P(RegistrationForm, ShortOrLongReplyAndTheCallbackFound) {
    const auto c = GetParam();
    EventWorld w(nlohmann::json({{"libstorelibir.so", {{"controllers", c.controllers}, {"events", 1}}}}));
    ASSERT_EQ(disk_init(1, w.world.root().c_str()), 0);
    const auto fakeLog = w.world.fakeLog();
    EXPECT_EQ(DiskWorld::count(fakeLog, "type=7 cmd=0 "), static_cast<size_t>(c.controllers)) << fakeLog;
    EXPECT_EQ(DiskWorld::count(fakeLog, "type=0 cmd=1 ctrl=0x01000000 size=" + std::to_string(c.replySize)), 1u)
        << fakeLog;
    // The fake numbers its registrations from 1001, and active is how many it holds at that
    // moment.
    EXPECT_EQ(DiskWorld::count(fakeLog, "registered id=1001 active=1 controllers=" + std::to_string(c.controllers)), 1u);
    EXPECT_EQ(g_storelib_objs[1].eventsRegistered, 1u);
    EXPECT_EQ(g_storelib_objs[1].registrationId, 1001u);
    // The id is kept because the later unregister command must go to the same controller that took
    // the registration.
    EXPECT_EQ(g_storelib_objs[1].unregisterCtrlId, 0x01000000u);
    // The event comes from another thread and may arrive after disk_init has returned, so the
    // queue is polled before it is read.
    ASSERT_TRUE(eventually([] { return queuedEvents() == 1; }));
    SL_EVENT_DETAIL_T event{};
    ASSERT_EQ(disk_get_single_event(&event), 0);
    EXPECT_EQ(event.registrationId, 1001u);
    EXPECT_EQ(event.evtDetail.seqNum, 1u);
    EXPECT_STREQ(event.evtDetail.description, "libstorelibir.so event 1");
}

// 15 is the last count that uses the short reply and 16 the first that needs the long one. 64
// shows that the long form also serves the largest case.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationForm,
                         ::testing::Values(FormCase{15, sizeof(STORELIB_AEN_SHORT_REPLY_S)},
                                           FormCase{16, sizeof(STORELIB_AEN_REPLY_S)},
                                           FormCase{64, sizeof(STORELIB_AEN_REPLY_S)}),
                         [](const auto& info) { return "Controllers" + std::to_string(info.param.controllers); });

// sizes holds the expected reply sizes in the order the commands were sent, as the decimal text
// found in the fake's log.
struct RetryCase {
    const char* name;
    int failures;  // registrations answered 0x800C
    int result;
    std::vector<std::string> sizes;
};

class RegistrationRetry : public ::testing::TestWithParam<RetryCase> {};

// A registration answered with STORELIB_STATUS_RETRY_LONG is sent again with the larger reply, 72
// bytes first and then 264. The second answer is final whatever it is.
TEST_P(RegistrationRetry, ShortReplyRetriedOnceWithTheLongForm) {
    const auto& c = GetParam();
    nlohmann::json rules = nlohmann::json::array();
    // Calls count from 1, and each rule fails one of them. With two failures a third call would
    // succeed, so seeing just two sizes and a result of 1 proves that no third attempt is made.
    for (int call = 1; call <= c.failures; ++call) {
        rules.push_back({{"type", 0}, {"cmd", 1}, {"call", call}, {"status", STORELIB_STATUS_RETRY_LONG}});
    }
    EventWorld w(nlohmann::json({{"libstorelibir.so", {{"controllers", 2}, {"commands", rules}}}}));
    EXPECT_EQ(disk_init(1, w.world.root().c_str()), c.result);
    const auto fakeLog = w.world.fakeLog();
    // The iterator refers to both the expression and the log text while it runs, so both have to
    // be named objects that outlive the loop.
    const std::regex sizes("type=0 cmd=1 ctrl=0x01000000 size=(\\d+)");
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(fakeLog.begin(), fakeLog.end(), sizes); it != std::sregex_iterator(); ++it) {
        seen.push_back((*it)[1].str());
    }
    EXPECT_EQ(seen, c.sizes);
    // The message is expected once even when both attempts fail, because the long form has nothing
    // larger to fall back to.
    EXPECT_EQ(DiskWorld::count(w.world.diskLog(), "do_register,\\d+ -> current data size is 72, max controller is 64, retry."), 1u);
    EXPECT_EQ(g_storelib_objs[1].eventsRegistered, c.result == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationRetry,
                         ::testing::Values(RetryCase{"RetrySucceeds", 1, 0, {"72", "264"}},
                                           // Loaded, but the caller is told to register again.
                                           RetryCase{"SecondFailureIsFinal", 2, 1, {"72", "264"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One event more than the queue holds. Sequence number 1 is dropped to make room, so 2 to 201
// remain: index 0 holds 2 and index 199 holds 201.
TEST(ControllerEvents, FloodKeepsTheNewestTwoHundred) {
    EventWorld w(nlohmann::json({{"libstorelibir.so", {{"events", 201}}}}));
    ASSERT_EQ(disk_init(1, w.world.root().c_str()), 0);
    // The queue already counts 200 before the last event arrives, so reaching that number does not
    // show that all were sent. The cleanup that follows waits for the rest.
    ASSERT_TRUE(eventually([] { return queuedEvents() == STORELIB_AEN_QUEUE_MAX; }));
    disk_cleanup();
    // Unloading the library leaves the queued events in place, so they can still be drained
    // afterwards.
    EXPECT_EQ(queuedEvents(), uint32_t{STORELIB_AEN_QUEUE_MAX});
    const auto events = drainAll();
    ASSERT_EQ(events.size(), size_t{STORELIB_AEN_QUEUE_MAX});
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].evtDetail.seqNum, i + 2) << i;
    EXPECT_EQ(DiskWorld::count(w.world.diskLog(), "storelib_msg_enqueue,\\d+ -> Too many\\[200\\] evt messages in queue, drop the oldest one"), 1u);
}

// An event whose status is not zero is logged and refused by the callback, so of the three sent
// only the good one is queued.
TEST(ControllerEvents, BadStatusEventsAreDropped) {
    EventWorld w(nlohmann::json({{"libstorelibir.so", {{"badEvents", 2}, {"events", 1}}}}));
    ASSERT_EQ(disk_init(1, w.world.root().c_str()), 0);
    ASSERT_TRUE(eventually([] { return queuedEvents() == 1; }));
    // The good event being queued says nothing about how far the bad ones have come. Joining the
    // sender threads first makes the count of log lines below final.
    disk_cleanup();
    EXPECT_EQ(drainAll().size(), 1u);
    EXPECT_EQ(DiskWorld::count(w.world.diskLog(), "storelib_aen_cb,\\d+ -> AEN status of the execution NG : 0x1"), 2u);
}

// No library is loaded here: the callback and the drain work on the queue alone, so they can be
// called directly.
TEST(ControllerEvents, DrainAndCallbackRefusals) {
    DiskWorld world;
    SL_EVENT_DETAIL_T record;
    std::memset(&record, 0xA5, sizeof record);
    EXPECT_EQ(disk_get_single_event(&record), DISK_ERR_QUEUE_EMPTY);
    const auto untouched = record;
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
    // The queue is empty at this point, so this answer also shows that the null check comes before
    // the check for an empty queue.
    EXPECT_EQ(disk_get_single_event(nullptr), DISK_ERR_NULL);
    EXPECT_EQ(storelib_aen_cb(nullptr), DISK_ERR_NULL);
    SL_EVENT_DETAIL_T bad{};
    bad.status = 3;
    EXPECT_EQ(storelib_aen_cb(&bad), DISK_ERR_FAILED);
    EXPECT_EQ(queuedEvents(), 0u);

    // Value initialisation leaves the status at 0, which is what the callback accepts.
    SL_EVENT_DETAIL_T good{};
    good.evtDetail.seqNum = 7;
    ASSERT_EQ(storelib_aen_cb(&good), 0);
    SL_EVENT_DETAIL_T out{};
    EXPECT_EQ(disk_get_single_event(&out), 0);
    EXPECT_EQ(out.evtDetail.seqNum, 7u);
    EXPECT_EQ(disk_get_single_event(&out), DISK_ERR_QUEUE_EMPTY);
    const auto log = world.diskLog();
    EXPECT_EQ(DiskWorld::count(log, "storelib_get_aen_event,\\d+ -> Null pointer for evt_msg!"), 1u);
    EXPECT_EQ(DiskWorld::count(log, "storelib_aen_cb,\\d+ -> call storelib_AENCallBackFun with NULL pointer!"), 1u);
}

// Four senders with 40 events each make 160, below the limit of 200, so nothing is dropped even if
// draining starts late. Raising either constant past that limit could lose events, and the total
// would then never be reached.
TEST(ControllerEvents, EnqueueAndDrainFromManyThreads) {
    DiskWorld world;
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                SL_EVENT_DETAIL_T event{};
                // The sender's index travels as the controller id, which lets the drain pick the
                // right slot in lastSeq and seen.
                event.ctrlId = static_cast<uint32_t>(t);
                event.evtDetail.seqNum = static_cast<uint32_t>(i);
                storelib_aen_cb(&event);
            }
        });
    }
    size_t drained = 0;
    std::vector<uint32_t> lastSeq(kThreads, 0);
    // Numbers start at 0, the same as the initial lastSeq. Without this flag a sender's first
    // event would fail the greater-than check.
    std::vector<bool> seen(kThreads, false);
    const bool all = eventually([&] {
        SL_EVENT_DETAIL_T event{};
        while (disk_get_single_event(&event) == 0) {
            ++drained;
            // Each sender's events come out in the order it sent them.
            if (seen[event.ctrlId]) {
                EXPECT_GT(event.evtDetail.seqNum, lastSeq[event.ctrlId]);
            }
            seen[event.ctrlId] = true;
            lastSeq[event.ctrlId] = event.evtDetail.seqNum;
        }
        return drained == kThreads * kEach;
    });
    // Joined before any check that could leave the test, since destroying a thread that is still
    // joinable ends the process.
    for (auto& sender : senders) sender.join();
    EXPECT_TRUE(all) << drained;
    EXPECT_EQ(queuedEvents(), 0u);
}

// Both libraries refuse three registrations and accept the fourth. Each disk_init tries both and
// returns 1 while registration is still failing, so the caller repeats it. The repeats must not
// pile up registrations, or an event would be queued more than once.
TEST(ControllerEvents, FailedRegistrationsThenARetryLeaveOneRegistrationPerLibrary) {
    DiskWorld world;
    world.install("libstorelibir-3.so");
    world.install("libstorelibit.so");
    nlohmann::json failThrice = nlohmann::json::array();
    // This status is not the one that asks for the long form, so each disk_init uses up one call
    // per library. Calls 1 to 3 are therefore attempts 0 to 2 of the loop below.
    for (int call = 1; call <= 3; ++call) failThrice.push_back({{"type", 0}, {"cmd", 1}, {"call", call}, {"status", 0x8004}});
    world.scenario({{"libstorelibir-3.so", {{"commands", failThrice}, {"events", 1}}},
                    {"libstorelibit.so", {{"commands", failThrice}, {"events", 1}}}});
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(disk_init(1, world.root().c_str()), 1) << attempt;
    EXPECT_EQ(disk_init(1, world.root().c_str()), 0);
    const auto diskLog = world.diskLog();
    // Three failed attempts on two libraries give six messages.
    EXPECT_EQ(DiskWorld::count(diskLog, "do_register,\\d+ -> WMI Registration did not succeed\n"), 6u) << diskLog;

    // One registration per library: each event reaches the queue once.
    ASSERT_TRUE(eventually([] { return queuedEvents() == 2; }));
    const auto fakeLog = world.fakeLog();
    EXPECT_EQ(DiskWorld::count(fakeLog, "libstorelibir-3.so registered id=\\d+ active=1 "), 1u) << fakeLog;
    EXPECT_EQ(DiskWorld::count(fakeLog, "libstorelibit.so registered id=\\d+ active=1 "), 1u) << fakeLog;
    // A second active registration in either library would mean that an earlier one had been left
    // behind.
    EXPECT_EQ(DiskWorld::count(fakeLog, "active=2"), 0u);
    // The fake's threads are joined by the close of each library.
    for (int slot : {4, 5}) {
        auto close = kelo::test::command(0, 9);
        // The slot is the top byte of a controller id, so slot 4 is addressed as 0x04000000.
        storelib_fire_cmd(static_cast<uint32_t>(slot) << 24, &close);
    }
    EXPECT_EQ(drainAll().size(), 2u);
}

// Starting a slot that is already registered gives up the old registration before making the new
// one. The fake shows this by reporting active=1, not 2, for id 1002.
TEST(ControllerEvents, RegisteringAgainUnregistersFirst) {
    EventWorld w(nlohmann::json({{"libstorelibir.so", {{"events", 1}}}}));
    ASSERT_EQ(disk_init(1, w.world.root().c_str()), 0);
    // The first registration's event is in before the second registers.
    ASSERT_TRUE(eventually([] { return queuedEvents() == 1; }));
    ASSERT_EQ(disk_init(1, w.world.root().c_str()), 0);
    const auto fakeLog = w.world.fakeLog();
    EXPECT_EQ(DiskWorld::count(fakeLog, "registered id=1001 active=1 "), 1u) << fakeLog;
    EXPECT_EQ(DiskWorld::count(fakeLog, "type=0 cmd=2 ctrl=0x01000000 "), 1u) << fakeLog;
    EXPECT_EQ(DiskWorld::count(fakeLog, "registered id=1002 active=1 "), 1u) << fakeLog;
    EXPECT_EQ(g_storelib_objs[1].registrationId, 1002u);
    // Each registration delivered its one event once.
    ASSERT_TRUE(eventually([] { return queuedEvents() == 2; }));
    disk_cleanup();
    // One unregister comes from the second disk_init and one from the cleanup.
    EXPECT_EQ(DiskWorld::count(w.world.fakeLog(), "type=0 cmd=2 "), 2u) << "the unload unregisters too";
    EXPECT_EQ(drainAll().size(), 2u);
}

// The sequence numbers of all controllers are needed before registering. One failed read therefore
// stops the registration for the whole library, including the controller that did answer.
TEST(ControllerEvents, SequenceReadFailureStopsTheRegistration) {
    // Call 2 is the sequence query to the second controller, 0x01000001, which the log prints
    // without its leading zero.
    EventWorld w(nlohmann::json({{"libstorelibir.so", {{"controllers", 2}, {"commands", {{{"type", 7}, {"cmd", 0}, {"call", 2}, {"status", 0x8001}}}}}}}));
    EXPECT_EQ(disk_init(1, w.world.root().c_str()), 1);
    const auto diskLog = w.world.diskLog();
    EXPECT_EQ(DiskWorld::count(diskLog, "SLCMD\\[0x7\\] SL_GET_EVENT_SEQUENCE_INFO\\[0x0\\] on ctrl\\[id=0x1000001\\], ret=0x8001"), 1u) << diskLog;
    // The vendor's 0x8001 has been turned into the agent's own code by the time the caller logs
    // it.
    EXPECT_EQ(DiskWorld::count(diskLog, "storelib_register_AEN,\\d+ -> Can not get event log info, ret=-8109"), 1u);
    EXPECT_EQ(DiskWorld::count(w.world.fakeLog(), "type=0 cmd=1 "), 0u);
    EXPECT_EQ(get_processLib_command(), 0) << "slot 1 leaves the loaded flag alone";
}

}  // namespace
