// A test collector for the timer suites and helpers that drive timers on a
// fake clock.
#pragma once

#include "lib/common/adapter/LibAdapter.h"
#include "bin/timer/KeloTimer.h"
#include "testsupport/FakeEventReport.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// What the Counter collector sees and answers; the gate holds a getter until
// the test opens it.
struct Host {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Value> calls;  // [getter, cycles, item1, …]
    Value members = Value::array({"a", "b", "c"});
    Value listFailure;  // answered by the list read when set
    bool gateClosed = false;
    int inGate = 0;

    void reset() {
        std::lock_guard lock(mutex);
        calls.clear();
        members = Value::array({"a", "b", "c"});
        listFailure = nullptr;
        gateClosed = false;
        inGate = 0;
    }
    std::vector<Value> callsCopy() {
        std::lock_guard lock(mutex);
        return calls;
    }
    size_t callCount() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    void openGate() {
        {
            std::lock_guard lock(mutex);
            gateClosed = false;
        }
        cv.notify_all();
    }
};

inline Host& host() {
    static Host h;
    return h;
}

inline Operation getter(const std::string& name) {
    return [name](Collector& self, const CallArgs& items) -> Value {
        std::unique_lock lock(host().mutex);
        Value call = Value::array({name, self.localCyclesTimes()});
        for (const auto& item : items) call.push_back(item);
        host().calls.push_back(call);
        if (host().gateClosed) {
            ++host().inGate;
            host().cv.notify_all();
            host().cv.wait(lock, [] { return !host().gateClosed; });
        }
        if (name == "Fail") return Value::array({500, "broken"});
        if (name == "Gone") return Value::array({404, "gone"});
        if (items.empty() && name == "All") {
            if (!host().listFailure.is_null()) return host().listFailure;
            self.setItems(host().members);
        }
        self.setAttribute("calls", static_cast<int64_t>(host().calls.size()));
        return nullptr;
    };
}

inline void installCounter() {
    test::installClass("fixture.timer.Counter", {{"getAllInfo", getter("All")},
                                                 {"getDynamicInfo", getter("Dynamic")},
                                                 {"getFailInfo", getter("Fail")},
                                                 {"getGoneInfo", getter("Gone")}});
    test::installClass("fixture.timer.Broken", {{"getAllInfo", getter("Fail")}});
    test::installClass("fixture.timer.Gone", {{"getAllInfo", getter("Gone")}});
}

const Value kTimerClassMap = {{"Counter", {{"class", "fixture.timer.Counter"}}},
                              {"Other", {{"class", "fixture.timer.Counter"}}},
                              {"Broken", {{"class", "fixture.timer.Broken"}}},
                              {"Gone", {{"class", "fixture.timer.Gone"}}}};

// An entry of the timer table: enabled, every 10 s, forever, with actions.
inline Value entry(Value actions, Value extra = Value::object()) {
    Value e{{"enabled", true}, {"intervalTime", 10}, {"minIntervalTime", 5}, {"runTimes", 0}, {"action", actions}};
    for (const auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

// Waits (in real time) until pred holds; false after the timeout.
template <class Pred>
inline bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(100us);
    }
    return true;
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host().reset();
        installCounter();
        KeloTimer::setAllTimersInitComplete(true);
    }
    void TearDown() override {
        host().openGate();
        for (auto& t : timers) t->stopTimer();
        timers.clear();
        LibAdapter::resetForTest();
        KeloTimer::setAllTimersInitComplete(false);
    }
    // Loads the registry with this timer table and builds the named timer.
    KeloTimer& make(const Value& table, const std::string& name) {
        test::loadRegistry(root, kTimerClassMap, table);
        LibAdapter::setEventReport(report);
        timers.push_back(KeloTimer::fromTable(name, table, clock));
        return *timers.back();
    }
    // Moves the clock by step and waits until the timer has ended ticks ticks.
    bool advanceTo(KeloTimer& timer, int64_t ticks, Clock::Duration step = 10s) {
        clock.advance(step);
        return waitFor([&] { return timer.ticks() >= ticks; });
    }

    test::TempInstallRoot root;
    FakeClock clock;
    std::shared_ptr<test::FakeEventReport> report = std::make_shared<test::FakeEventReport>();
    std::vector<std::shared_ptr<KeloTimer>> timers;
};

}  // namespace
}  // namespace kelo
