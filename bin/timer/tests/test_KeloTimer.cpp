// Collection timers on a fake clock: the fill from the timer table, the
// tick rules, the actions and their reads through the registry.
#include "bin/timer/tests/TimerTestFixture.h"
#include "testsupport/LogCapture.h"

namespace kelo {
namespace {

// settingsFromTable works from the table alone, so this test needs no fixture, registry or clock.
// The rows stand for different rules: Child mixes its own keys with those of Base, the next rows
// switch a timer off through the parent or the row itself, and Bare leaves everything to the table
// defaults.
TEST(TimerTable, FillsFromTheEntryItsParentAndTheTableDefaults) {
    const Value table = {
        {"Base", {{"enabled", true}, {"intervalTime", 30}, {"minIntervalTime", 10}, {"runTimes", 0},
                  {"description", "base"}, {"isLocal", true}, {"action", {{"Base_All", Value::object()}}}}},
        {"Child",
         {{"parent", "Base"},
          {"enabled", true},
          {"intervalTime", 60},
          {"action",
           {{"Drives_All", {{"hasList", true}, {"childResourcePath", "DriveDetail"}}},
            {"BadKey", Value::object()},
            {"Summary_Dynamic_Extra", {{"enabled", false}, {"parentAction", "Drives_All"}, {"params", "Drives,items"}}}}}}},
        {"Off", {{"enabled", false}}},
        {"ChildOfOff", {{"parent", "Off"}, {"enabled", true}}},
        {"ChildOfNone", {{"parent", "Nope"}, {"enabled", true}}},
        {"DisabledChild", {{"parent", "Base"}, {"enabled", false}}},
        {"Bare", Value::object()}};
    // The capture must exist before the table is read, because the bad key is reported while the
    // settings are being filled.
    test::LogCapture logs;
    const KeloTimer::Settings child = KeloTimer::settingsFromTable("Child", table);
    EXPECT_TRUE(logs.containsAny("Action key:BadKey is incorrect."));
    EXPECT_EQ(child.name, "Child");
    EXPECT_TRUE(child.enabled);
    // Child's own 60 wins over Base's 30. It gives no minimum, so Base's 10 counts, and neither
    // row gives a maximum, so the table default of 86400 applies.
    EXPECT_EQ(child.intervalTime, 60);
    EXPECT_EQ(child.minIntervalTime, 10);
    EXPECT_EQ(child.maxIntervalTime, 86400);
    EXPECT_EQ(child.runTimes, 0);
    EXPECT_EQ(child.description, "base");
    EXPECT_TRUE(child.isLocal);
    EXPECT_FALSE(child.delay);
    ASSERT_EQ(child.actions.size(), 2u);  // not the parent's, not the bad key
    const TimerAction& drives = child.actions[0].second;
    EXPECT_EQ(child.actions[0].first, "Drives_All");
    // The action key is split at its underscores: Drives_All gives the module Drives and the
    // function key All.
    EXPECT_EQ(drives.actionModule, "Drives");
    EXPECT_EQ(drives.actionFuncKey, "All");
    EXPECT_TRUE(drives.hasList);
    EXPECT_TRUE(drives.enabled);
    EXPECT_FALSE(drives.disableResource);
    EXPECT_EQ(drives.childResourcePath, "DriveDetail");
    EXPECT_TRUE(drives.params.is_null());
    const TimerAction& summary = child.actions[1].second;
    // A third piece ends up in neither field: Summary_Dynamic_Extra still gives Summary and
    // Dynamic, so two different keys can name the same read.
    EXPECT_EQ(summary.actionModule, "Summary");
    EXPECT_EQ(summary.actionFuncKey, "Dynamic");
    EXPECT_FALSE(summary.enabled);
    EXPECT_EQ(summary.parentAction, "Drives_All");
    EXPECT_EQ(summary.params, "Drives,items");

    // A child needs both switches on. ChildOfOff and ChildOfNone are enabled themselves but fail
    // on a disabled and a missing parent, while DisabledChild is off although Base is on.
    EXPECT_FALSE(KeloTimer::settingsFromTable("ChildOfOff", table).enabled);
    EXPECT_FALSE(KeloTimer::settingsFromTable("ChildOfNone", table).enabled);
    EXPECT_FALSE(KeloTimer::settingsFromTable("DisabledChild", table).enabled);

    const KeloTimer::Settings bare = KeloTimer::settingsFromTable("Bare", table);
    EXPECT_FALSE(bare.enabled);
    // An empty row gets a single run and the longest interval. The class defaults checked below
    // are an interval of 10 and unlimited runs, so a change to one set does not carry over to the
    // other.
    EXPECT_EQ(bare.intervalTime, 86400);
    EXPECT_EQ(bare.runTimes, 1);
    EXPECT_EQ(bare.minIntervalTime, 5);
    EXPECT_EQ(bare.maxIntervalTime, 86400);
    EXPECT_TRUE(bare.description.empty());

    // Built without the table, a timer has the class defaults.
    const KeloTimer plain;
    EXPECT_EQ(plain.settings().intervalTime, 10);
    EXPECT_EQ(plain.settings().runTimes, 0);
    EXPECT_EQ(TimerAction{}.enabled, false);
}

// A limited timer takes one tick more than it has runs. With 3 runs, ticks 1 to 3 call the getter,
// and tick 4 finds the count used up, logs the refusal and arms nothing further.
TEST_F(TimerTest, RunTimesCountsTheRunsThenTheTimerStops) {
    for (const int runs : {1, 3}) {
        // Both passes share one host, so the calls of the first pass must go before the second one
        // counts its own.
        host().reset();
        KeloTimer& timer = make({{"T", entry({{"Counter_All", Value::object()}}, {{"runTimes", runs}})}}, "T");
        test::LogCapture logs;
        timer.start();
        // The first tick comes from start() itself, without the clock moving. It has to end before
        // the first advance, as the loop counts on one tick per step of 10 s.
        ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
        for (int tick = 2; tick <= runs + 1; ++tick) ASSERT_TRUE(advanceTo(timer, tick)) << runs;
        EXPECT_EQ(host().callCount(), static_cast<size_t>(runs));
        // The count does not rest at 0, because 0 in the table means no limit. A used-up timer is
        // told apart by -1.
        EXPECT_EQ(timer.runTimes(), -1);
        EXPECT_EQ(timer.errorMsg(), "Timer is stopped.");
        EXPECT_TRUE(logs.contains("Timer:T start failed. Message: Timer is stopped.", log::Level::Warning));
        // Over: no tick is armed any more.
        clock.advance(100s);
        // The wait is in real time on purpose: a tick that was armed by mistake would run on
        // another thread and needs a moment to show up in ticks().
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(timer.ticks(), runs + 1);
    }
}

// With a limit of 0 the number of runs equals the number of ticks: one from start() and four from
// the loop, which makes the five calls.
TEST_F(TimerTest, RunTimesZeroRunsUntilStopped) {
    KeloTimer& timer = make({{"T", entry({{"Counter_All", Value::object()}})}}, "T");
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    for (int tick = 2; tick <= 5; ++tick) ASSERT_TRUE(advanceTo(timer, tick));
    EXPECT_EQ(host().callCount(), 5u);
    timer.stopTimer();
    // A whole interval passes after the stop, so a tick that was still armed would come due here
    // and raise the count to 6.
    clock.advance(10s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(timer.ticks(), 5);
    timer.join();
}

TEST_F(TimerTest, RefusedTimersEndAtTheirFirstTickWithTheirReason) {
    struct Case {
        Value extra;
        std::string message;  // empty: the timer runs
    };
    // Each case lays its keys over the standard entry of interval 10 and minimum 5. An interval of
    // 4 thus falls below the minimum, and the text "10" is refused with the same message as a
    // number out of range. The last case shows that fractions of a second are accepted.
    const std::vector<Case> cases{
        {{{"minIntervalTime", 0}}, "MinIntervalTime must be greater than 0."},
        {{{"maxIntervalTime", 86401}}, "MaxIntervalTime must be less than 86400."},
        {{{"intervalTime", 4}}, "IntervalTime must be between minIntervalTime and maxIntervalTime."},
        {{{"intervalTime", "10"}}, "IntervalTime must be between minIntervalTime and maxIntervalTime."},
        {{{"enabled", false}}, "Timer is disabled."},
        {{{"disableResource", true}}, "The resource is disabled."},
        {{{"intervalTime", 0.5}, {"minIntervalTime", 0.1}}, ""},
    };
    for (const auto& c : cases) {
        host().reset();
        KeloTimer& timer = make({{"T", entry({{"Counter_All", Value::object()}}, c.extra)}}, "T");
        test::LogCapture logs;
        timer.start();
        ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; })) << c.extra;
        // A refused timer also counts as having finished its first tick. Code that waits for all
        // timers to get that far, as the race test does, would otherwise hang on a disabled one.
        EXPECT_TRUE(timer.initComplete()) << c.extra;
        EXPECT_EQ(timer.errorMsg(), c.message) << c.extra;
        EXPECT_EQ(host().callCount(), c.message.empty() ? 1u : 0u) << c.extra;
        if (!c.message.empty()) {
            EXPECT_TRUE(logs.contains("Timer:T start failed. Message: " + c.message, log::Level::Warning));
        } else {
            // The step matches this case's interval of 0.5 s; the default step of 10 s would span
            // twenty intervals.
            ASSERT_TRUE(advanceTo(timer, 2, 500ms));
            EXPECT_EQ(host().callCount(), 2u);
        }
        // The timers of all cases stay in the fixture's list on one clock, so a case stops its
        // timer before the next one begins.
        timer.stopTimer();
    }
}

TEST_F(TimerTest, ADelayedTimerWorksOneIntervalLaterAndOnlyOnceAllHaveStarted) {
    // SetUp has set this flag to true, which would let the delayed timer work at its second tick
    // already.
    KeloTimer::setAllTimersInitComplete(false);
    KeloTimer& timer = make({{"T", entry({{"Counter_All", Value::object()}}, {{"delay", true}})}}, "T");
    test::LogCapture logs;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    EXPECT_TRUE(logs.containsAny("Timer:T delay to the next execution."));
    EXPECT_TRUE(timer.initComplete());
    EXPECT_EQ(host().callCount(), 0u);
    // Two conditions hold the work back one after the other. Tick 1 is given up to the delay, tick
    // 2 to the unset flag, and tick 3 is the first to call the getter.
    ASSERT_TRUE(advanceTo(timer, 2));
    EXPECT_EQ(host().callCount(), 0u) << "not every timer has finished its first tick";
    KeloTimer::setAllTimersInitComplete(true);
    ASSERT_TRUE(advanceTo(timer, 3));
    EXPECT_EQ(host().callCount(), 1u);
}

// ticks() counts ticks that have ended, not those that have begun. While tick 1 hangs in the
// getter, ticks 2 and 3 end as skipped and bring the count to 2. Opening the gate ends tick 1 and
// makes it 3, and the fourth tick makes the second call.
TEST_F(TimerTest, ARunLongerThanItsIntervalSkipsTheTicksInBetween) {
    KeloTimer& timer = make({{"T", entry({{"Counter_All", Value::object()}})}}, "T");
    {
        // The getter reads the gate under this mutex on the timer's thread, so the test has to set
        // it under the same one, and before start().
        std::lock_guard lock(host().mutex);
        host().gateClosed = true;
    }
    timer.start();
    // Waiting for inGate shows that the run is really held inside the getter. Advancing earlier
    // could let tick 2 come before there is a run to collide with.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(host().mutex);
        return host().inGate == 1;
    }));
    EXPECT_FALSE(timer.complete());
    ASSERT_TRUE(advanceTo(timer, 1));  // tick 2 finds the run going
    ASSERT_TRUE(advanceTo(timer, 2));  // tick 3 as well
    // The getter records its call before it waits, and waiting on the condition variable gives up
    // the host mutex, so callCount() does not block here.
    EXPECT_EQ(host().callCount(), 1u);
    // Two ticks have ended, yet neither was the first one. The timer is not ready until the run
    // that start() began is over.
    EXPECT_FALSE(timer.initComplete());
    host().openGate();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 3; }));  // the first tick ends
    EXPECT_TRUE(timer.initComplete());
    ASSERT_TRUE(advanceTo(timer, 4));
    EXPECT_EQ(host().callCount(), 2u);
}

TEST_F(TimerTest, CycleCountRunsFromTwoToAThousandThenWraps) {
    // The entry's minimum of 5 would refuse an interval of 1, so both values are lowered together.
    KeloTimer& timer =
        make({{"T", entry({{"Counter_All", Value::object()}}, {{"intervalTime", 1}, {"minIntervalTime", 1}})}}, "T");
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    for (int tick = 2; tick <= 1001; ++tick) ASSERT_TRUE(advanceTo(timer, tick, 1s)) << tick;
    const auto calls = host().callsCopy();
    ASSERT_EQ(calls.size(), 1001u);
    // Element 1 of a call is the cycle count the getter saw. Call i sees i + 2 up to index 998,
    // which sees 1000. Index 999 then sees 1, a value that does not occur before the wrap, and
    // index 1000 is back at 2.
    EXPECT_EQ(calls[0][1], 2);
    EXPECT_EQ(calls[1][1], 3);
    EXPECT_EQ(calls[998][1], 1000);
    EXPECT_EQ(calls[999][1], 1);
    EXPECT_EQ(calls[1000][1], 2);
}

TEST_F(TimerTest, StopTimerEndsARunAtItsNextLookAndArmsNoTick) {
    // This must follow SetUp, which puts back three members, and come before start(), while no
    // getter can be reading the list.
    host().members = Value::array({"a", "b", "c", "d"});
    KeloTimer& timer = make({{"T", entry({{"Counter_All", {{"hasList", true}}}})}}, "T");
    test::LogCapture logs;
    timer.start();
    // The list is read (and each new member read in full for its event), then
    // each member 0.1 s apart on the timer's clock. Two sleepers: the next
    // tick's one-shot and the pause before the next member.
    ASSERT_TRUE(waitFor([&] { return host().callCount() == 5 && clock.sleepers() >= 2; }));
    clock.advance(100ms);
    ASSERT_TRUE(waitFor([&] { return host().callCount() == 6 && clock.sleepers() >= 2; }));
    // The clock is not moved after this, so the tick can end only if the stop wakes the pause
    // before the next member.
    timer.stopTimer();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    EXPECT_TRUE(logs.containsAny("Timer:T run end."));
    // One list read, four full reads and the first member's own action make 6. The other three
    // members are left out.
    EXPECT_EQ(host().callCount(), 6u);
    EXPECT_TRUE(timer.interrupted());
    clock.advance(10s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(timer.ticks(), 1);
    timer.join();
}

// The count at the top of each pass is 4 + member: the list and three full reads come first, then
// every step of 100 ms lets one member's action through, up to 7 calls.
TEST_F(TimerTest, ACollectionReadsItsListThenEachMember) {
    KeloTimer& timer = make({{"T", entry({{"Counter_Dynamic", {{"hasList", true}}}})}}, "T");
    timer.start();
    for (size_t member = 0; member < 3; ++member) {
        // Both sleepers have to be there before the clock moves. An advance that came before the
        // pause was set up would not count towards it, and the loop would wait in vain.
        ASSERT_TRUE(waitFor([&] { return host().callCount() == 4 + member && clock.sleepers() >= 2; }));
        clock.advance(100ms);
    }
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    // The list; each new member read in full for its ResourceAdded event (a
    // read outside the timer's cycles); then each member's own action.
    EXPECT_EQ(host().callsCopy(),
              (std::vector<Value>{Value::array({"All", 2}), Value::array({"All", 0, "a"}), Value::array({"All", 0, "b"}),
                                  Value::array({"All", 0, "c"}), Value::array({"Dynamic", 2, "a"}),
                                  Value::array({"Dynamic", 2, "b"}), Value::array({"Dynamic", 2, "c"})}));
    // The getter's call counter differs on every read: each member is updated.
    EXPECT_EQ(report->summary(),
              (std::vector<Value>{Value::array({"ResourceAdded", "Counter", "a"}),
                                  Value::array({"ResourceAdded", "Counter", "b"}),
                                  Value::array({"ResourceAdded", "Counter", "c"}),
                                  Value::array({"ResourceUpdated", "Counter", "a"}),
                                  Value::array({"ResourceUpdated", "Counter", "b"}),
                                  Value::array({"ResourceUpdated", "Counter", "c"})}));
    EXPECT_EQ(*LibAdapter::getExistResource("Counter", "items"), Value::array({"a", "b", "c"}));
    EXPECT_NE(LibAdapter::getExistResource("Counter", "All", {"b"}), nullptr);

    // A failed list read skips the members.
    host().reset();
    // This has to come after reset(), which clears the failure again.
    host().listFailure = Value::array({500, "no list"});
    test::LogCapture logs;
    ASSERT_TRUE(advanceTo(timer, 2));
    // The list read is the single call of this run. The getter answered 500, but the timer logs
    // the failure with status 400.
    EXPECT_EQ(host().callCount(), 1u);
    EXPECT_TRUE(logs.containsAny("Timer:T get list failed, message:{'status': 400, 'message': 'no list'}."));
}

// The params name a cached resource and one of its attributes, here the items of Other. The list
// is looked up anew at each run, so ids stored between two ticks are picked up by the next one.
TEST_F(TimerTest, ParamsRunTheActionOncePerCachedId) {
    KeloTimer& timer = make({{"T", entry({{"Counter_Dynamic", {{"params", "Other,items"}}}})}}, "T");
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    EXPECT_EQ(host().callCount(), 0u) << "nothing cached under Other yet";

    LibAdapter::initResourceLock(Value{{"Other", Value::object()}});
    LibAdapter::setResource(Value::array(), "Other", "items", false);
    ASSERT_TRUE(advanceTo(timer, 2));
    EXPECT_EQ(host().callCount(), 0u) << "an empty list";

    LibAdapter::setResource(Value::array({"x", "y"}), "Other", "items", false);
    ASSERT_TRUE(advanceTo(timer, 3));
    // Both ids are read for the first time here, and the calls show the full getter although the
    // action names Dynamic. The cycle count is 4 because the two runs without ids were counted as
    // well.
    EXPECT_EQ(host().callsCopy(), (std::vector<Value>{Value::array({"All", 4, "x"}), Value::array({"All", 4, "y"})}));
}

TEST_F(TimerTest, ActionsAfterLocalNeverRunAndSwitchedOffChainsAreSkippedForGood) {
    const Value actions = {{"Counter_All", Value::object()},
                           {"Counter_Dynamic", {{"parentAction", "Counter_Fail"}}},
                           {"Counter_Fail", {{"enabled", false}}},
                           {"local_Event", Value::object()},
                           {"Counter_Gone", Value::object()}};
    KeloTimer& timer = make({{"T", entry(actions)}}, "T");
    test::LogCapture logs;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    ASSERT_TRUE(advanceTo(timer, 2));
    const auto calls = host().callsCopy();
    // Counter_All on both runs; Dynamic (its parent is off), Fail and Gone never.
    EXPECT_EQ(calls, (std::vector<Value>{Value::array({"All", 2}), Value::array({"All", 3})}));
    // The line shows the action's own switch, which is on; what stops it is its parent. Two runs
    // leave one line, so the result is worked out once and kept.
    EXPECT_EQ(logs.count("Action key: Counter_Dynamic, disable resource: False, enabled: True."), 1u);
    EXPECT_EQ(logs.count("Action key: Counter_Fail, disable resource: False, enabled: False."), 2u);

    // A disabled timer switches off every action it works out.
    KeloTimer::Settings settings = timer.settings();
    settings.enabled = false;
    // The actions are copied from a timer that has already run and may carry its results. Clearing
    // the marks makes checkEnabled work them out again under the disabled settings.
    for (auto& [key, action] : settings.actions) action.isChecked = false;
    KeloTimer off(settings, clock);
    EXPECT_FALSE(off.checkEnabled("Counter_All", nullptr));
}

TEST_F(TimerTest, ReadFailuresAreLoggedExcept404AndTheRunGoesOn) {
    const Value actions = {{"Broken_All", Value::object()}, {"Gone_All", Value::object()},
                           {"Counter_Dynamic", Value::object()}};
    KeloTimer& timer = make({{"T", entry(actions)}}, "T");
    test::LogCapture logs;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    // Three calls for three actions: neither the failed read nor the 404 kept the others from
    // running.
    EXPECT_EQ(host().callCount(), 3u);
    // The four None stand for the item places, all unused in a read without items. The getter's
    // 500 appears as 400 in the log.
    EXPECT_TRUE(logs.containsAny(
        "Failed to get Timer:T(None,None,None,None) information, message:{'status': 400, 'message': 'broken'}."));
    EXPECT_FALSE(logs.containsAny("'gone'"));
}

TEST_F(TimerTest, AFailingActionIsCountedAndTheTimerGoesOn) {
    KeloTimer& timer = make({{"T", entry({{"local_Events", Value::object()}})}}, "T");
    LibAdapter::setClock(clock);
    const Value subscription{{"Destination", "d"}};
    LibAdapter::setEventReportConf(subscription);
    LibAdapter::setEventReportConf(subscription);
    LibAdapter::addEventResource("Counter", LibAdapter::ResourceUpdated, {}, 1);
    // The exception comes up on the timer's thread, where it would end the whole process if
    // nothing caught it.
    report->setAnswer([](const test::FakeEventReport::Push&) -> bool { throw std::runtime_error("link down"); });
    test::LogCapture logs;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    EXPECT_EQ(timer.actionFailures(), 1);
    EXPECT_TRUE(logs.containsAny("Timer:T,action:local_Events run failed."));
    ASSERT_TRUE(advanceTo(timer, 2));
    // One event was added, yet the second tick fails too, so the failed push did not use the event
    // up.
    EXPECT_EQ(timer.actionFailures(), 2);
    EXPECT_FALSE(timer.interrupted());
}

// A local timer still calls the getter and keeps the instance, but nothing goes into the cache and
// no event is pushed. The Store row is disabled and no timer is built from it.
TEST_F(TimerTest, ALocalTimerReadsWithoutStoring) {
    const Value table = {{"T", entry({{"Counter_All", Value::object()}}, {{"isLocal", true}})},
                         {"Store", entry({{"Counter_Dynamic", Value::object()}}, {{"enabled", false}})}};
    KeloTimer& timer = make(table, "T");
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.ticks() >= 1; }));
    EXPECT_EQ(host().callCount(), 1u);
    EXPECT_EQ(LibAdapter::getExistResource("Counter", "All"), nullptr);
    EXPECT_NE(LibAdapter::getClassObjectByItems("Counter"), nullptr);
    EXPECT_TRUE(report->pushes().empty());
}

}  // namespace
}  // namespace kelo
