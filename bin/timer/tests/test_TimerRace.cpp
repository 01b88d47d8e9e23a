// Many request threads through the dispatcher against timers that keep
// refreshing the same resources, storing them and raising events: run under
// ThreadSanitizer, it shows the registry's, the cache's and the timers'
// locking.
#include "bin/timer/tests/TimerTestFixture.h"
#include "testsupport/ScaledClock.h"

#include <atomic>
#include <random>

namespace kelo {
namespace {

// A host whose collection and health change all the time.
struct ChangingHost {
    // Request threads and timer threads all draw from one generator, which is not made for
    // concurrent use, so both methods take this lock.
    std::mutex mutex;
    // The fixed seed repeats the sequence of numbers, but which thread gets which number still
    // depends on scheduling.
    std::mt19937 random{7};
    Value members() {
        std::lock_guard lock(mutex);
        Value list = Value::array();
        // Each id is in or out by its own draw, so the list can be anything from empty to all
        // four, and members keep appearing and vanishing between two reads.
        for (const char* id : {"a", "b", "c", "d"})
            if (random() % 2) list.push_back(id);
        return list;
    }
    Value health() {
        std::lock_guard lock(mutex);
        return random() % 2 ? "OK" : "Warning";
    }
};

ChangingHost& changing() {
    static ChangingHost h;
    return h;
}

void installChanging() {
    test::installClass("fixture.race.Disks",
                       {{"getAllInfo",
                         [](Collector& self, const CallArgs& items) -> Value {
                             // A call without items is the collection read and sets the member
                             // list. With an item it is the read of one member.
                             if (items.empty()) {
                                 self.setItems(changing().members());
                                 return nullptr;
                             }
                             self.setAttribute("Id", items[0]);
                             self.setAttribute("Health", changing().health());
                             self.setAttribute("Temps", Value::array({3, 1, 2}));
                             return nullptr;
                         }},
                        {"getDynamicInfo",
                         [](Collector& self, const CallArgs&) -> Value {
                             self.setAttribute("Health", changing().health());
                             return nullptr;
                         }},
                        {"postRequest", [](Collector& self, const CallArgs& args) -> Value {
                             self.setAttribute("Posted", callArg(args, 0));
                             return Value::array({0, "done"});
                         }}});
}

TEST(TimerRace, RequestThreadsAgainstRefreshingTimers) {
    test::TempInstallRoot root;
    installChanging();
    const Value classMap = {{"Disks", {{"class", "fixture.race.Disks"}}},
                            {"DiskDetail", {{"class", "fixture.race.Disks"}}}};
    const Value fast{{"enabled", true}, {"intervalTime", 0.5}, {"minIntervalTime", 0.1}, {"runTimes", 0}};
    // The three timers are meant to meet on the same data. Disks stores the list and the
    // DiskDetail children, Health walks the ids that Disks has cached and refreshes both classes,
    // and Events pushes what the other two raise.
    Value table = {{"Disks", fast}, {"Health", fast}, {"Events", fast}};
    table["Disks"]["action"] = {{"Disks_All", {{"hasList", true}, {"childResourcePath", "DiskDetail"}}}};
    table["Health"]["action"] = {{"Disks_Dynamic", {{"params", "Disks,items"}}},
                                 {"DiskDetail_All", {{"params", "Disks,items"}}}};
    table["Events"]["action"] = {{"local_Events", Value::object()}};
    test::loadRegistry(root, classMap, table);
    auto report = std::make_shared<test::FakeEventReport>();
    std::atomic<int> pushes{0};
    // Pushes number 0, 3, 6 and so on are answered with false, the others with true, so refused
    // and accepted events mix. The counter is atomic because timer threads raise it.
    report->setAnswer([&](const test::FakeEventReport::Push&) { return pushes.fetch_add(1) % 3 != 0; });
    LibAdapter::setEventReport(report);
    test::ScaledClock clock(50);  // 0.5 s ticks every 10 ms, pauses of 2 ms
    LibAdapter::setClock(clock);
    const Value subscription{{"Destination", "d"}};
    LibAdapter::setEventReportConf(subscription);
    LibAdapter::setEventReportConf(subscription);
    const std::string token(64, 'b');
    LibAdapter::setKELOToken(token);

    LibAdapter::Timers timers;
    for (const auto& [name, entry] : table.items()) timers[name] = KeloTimer::fromTable(name, table, clock);
    LibAdapter::setKeloTimers(timers);
    for (auto& [name, timer] : timers) timer->start();
    // The flag below tells the timers that all of them have finished their first tick, so it is
    // set once that is true.
    ASSERT_TRUE(waitFor([&] {
        for (auto& [name, timer] : timers)
            if (!timer->initComplete()) return false;
        return true;
    }));
    KeloTimer::setAllTimersInitComplete(true);

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> served{0};
    std::vector<std::thread> requests;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run. The rest is captured by reference and outlives them, as they are joined
        // before the test ends.
        requests.emplace_back([&, t] {
            const KeloSocket::Peer peer = KeloSocket::Peer::inProcess();
            const char* ids[] = {"a", "b", "c", "d"};
            for (int i = 0; !stop.load(); ++i) {
                Value request{{"method", "libRESTfulGetInterface"}, {"modelName", "Disks"}, {"requestToken", token}};
                // Adding the thread number spreads the threads over the cases. In the first round
                // threads 0 to 7 take cases 0, 1, 2, 3, 4, 0, 1, 2.
                switch ((t + i) % 5) {
                    case 0: request["needList"] = true; break;
                    case 1: request["item1"] = ids[i % 4]; break;
                    case 2:
                        request["method"] = "libRESTfulInterface";
                        request["requestType"] = "POST";
                        request["requestData"] = Value{{"n", i}};
                        break;
                    case 3: request["modelName"] = "DiskDetail"; request["item1"] = ids[i % 4]; break;
                    default: {
                        // In-process readers: the cache and a kept instance's snapshot.
                        if (auto items = LibAdapter::getExistResource("Disks", "items")) (void)items->size();
                        if (auto kept = LibAdapter::getClassObjectByItems("Disks", {ids[i % 4]}))
                            (void)kept->getJsonInfo();
                        (void)LibAdapter::getEventResourcesDict();
                        // This continues the for loop, not the switch: the in-process readers send
                        // no request and do not count as served.
                        continue;
                    }
                }
                const Value reply = LibAdapter::libSocketCallFunction(toJsonText(request), peer);
                const Value status = reply.is_object() ? reply.value("status", Value()) : Value();
                // 404 is a proper answer here, since a member may have left the list by the time
                // it is asked for. A reply that is no object gives a null status and counts as
                // unexpected.
                if (status != 200 && status != 404) unexpected.fetch_add(1);
                served.fetch_add(1);
            }
        });
    }
    // Let the timers run a few dozen ticks under the load.
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    stop.store(true);
    for (auto& r : requests) r.join();
    // All timers are told to stop before the first join, so they wind down side by side rather
    // than one after another.
    for (auto& [name, timer] : timers) timer->stopTimer();
    for (auto& [name, timer] : timers) timer->join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(served.load(), 100);
    // 400 ms of real time are 20 s on the scaled clock, or about 40 ticks of 0.5 s. The low bound
    // leaves room for the slowdown under ThreadSanitizer.
    EXPECT_GT(timers["Disks"]->ticks(), 5);
    EXPECT_GT(pushes.load(), 0);
    for (auto& [name, timer] : timers) EXPECT_EQ(timer->actionFailures(), 0) << name;
    // There is no fixture to tear down, so the shared LibAdapter is put back by hand. That has to
    // wait until the threads are joined, and happens while the local clock and report still exist.
    LibAdapter::resetForTest();
}

}  // namespace
}  // namespace kelo
