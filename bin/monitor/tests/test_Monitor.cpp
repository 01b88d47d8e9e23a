/*
 * Drives a Monitor through its start, its timers, its after-timer services, its watchdog and its
 * stop, with fixture classes standing in for the services and collectors. A test writes a registry
 * and a timer table into a temporary install root, builds the monitor with make() and reads the
 * recorded calls back from one process-wide World. SetUp and TearDown reset the static state of
 * the adapters, timers and tasks, and the tests that loop over cases call both by hand for each
 * round. Scaled and fake clocks let waits of minutes pass in moments.
 */
#include "bin/monitor/Monitor.h"

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "bin/timer/KeloTimer.h"
#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/task/Task.h"
#include "testsupport/Loopback.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// What the fixture services and collectors saw, and a gate that holds the
// Slow collector's read until the test opens it.
struct World {
    // One mutex serves the call list, the answers and the gate, because the condition variable
    // must test the gate under the same lock that open() takes.
    std::mutex mutex;
    std::condition_variable cv;
    // Calls in the order they arrived, from whichever thread made them, as "First.START" or
    // "Echo.read"; tests compare the list whole where the order matters.
    std::vector<std::string> calls;
    std::map<std::string, Value> answers;  // per "model.op": the operation's result
    bool gateClosed = false;

    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return calls;
    }
    size_t count(const std::string& call) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // A call without a set answer gives a null Value, which the monitor takes as a good start; a
    // test makes a service fail by storing a pair such as [400, "broken"] under "Failing.START".
    Value answer(const std::string& call) {
        std::lock_guard lock(mutex);
        const auto it = answers.find(call);
        return it == answers.end() ? Value() : it->second;
    }
    // The lock is dropped before the notification, so a woken reader can take the mutex at once.
    // Opening a gate that is already open does no harm, and TearDown relies on that.
    void open() {
        {
            std::lock_guard lock(mutex);
            gateClosed = false;
        }
        cv.notify_all();
    }
};

// Made at its first use and kept for the whole process, so recorded calls would leak from one test
// into the next if SetUp did not clear them.
World& world() {
    static World w;
    return w;
}

// A service class: START and STOP recorded as "<model>.START", answering
// what the test set.
void installService(const std::string& model) {
    // Two nested closures, both capturing by value: the installed operations are called long after
    // installService has returned, when its model argument is gone.
    const auto op = [model](const std::string& name) {
        return [model, name](Collector&, const CallArgs&) -> Value {
            const std::string call = model + "." + name;
            world().record(call);
            return world().answer(call);
        };
    };
    test::installClass("test.services." + model, {{"startRequest", op("START")}, {"stopRequest", op("STOP")}});
}

void installCollectors() {
    for (const char* model : {"First", "Second", "Third", "Failing", "DiskEvent"}) installService(model);
    // A run of Echo leaves two traces: the recorded call, which counts the runs, and the Name
    // attribute, which shows that the collected object reached the cache.
    test::installClass("test.Echo", {{"getAllInfo", [](Collector& self, const CallArgs&) -> Value {
                                          world().record("Echo.read");
                                          self.setAttribute("Name", "echo");
                                          return nullptr;
                                      }}});
    test::installClass("test.Slow", {{"getAllInfo", [](Collector&, const CallArgs&) -> Value {
                                          world().record("Slow.read");
                                          // The read is recorded before this lock is taken, since
                                          // record() locks the same non-recursive mutex and would
                                          // deadlock under it.
                                          std::unique_lock lock(world().mutex);
                                          // The wait gives up the mutex while it sleeps, so the
                                          // test can still record, count and open the gate. With
                                          // the gate open the predicate holds and the read returns
                                          // at once.
                                          world().cv.wait(lock, [] { return !world().gateClosed; });
                                          return nullptr;
                                      }}});
}

// Both arguments are comma-separated service lists. The registry holds each fixture model whether
// a list names it or not, so DiskEvent is known here although no test lists it.
Value registryWith(const std::string& before, const std::string& after) {
    Value registry = Value::object();
    for (const char* model : {"First", "Second", "Third", "Failing", "DiskEvent"})
        registry[model] = {{"class", std::string("test.services.") + model}};
    registry["Echo"] = {{"class", "test.Echo"}};
    registry["Slow"] = {{"class", "test.Slow"}};
    registry["BeforeTimer"] = before;
    registry["AfterTimer"] = after;
    return registry;
}

class MonitorTest : public ::testing::Test {
public:
    // A looping test calls this a second time before its first round, after the framework's own
    // call, so each step must bear repetition; the server of the earlier call is simply replaced.
    void SetUp() override {
        LibAdapter::resetForTest();
        KeloTimer::setAllTimersInitComplete(false);
        {
            std::lock_guard lock(world().mutex);
            world().calls.clear();
            world().answers.clear();
            world().gateClosed = false;
        }
        installCollectors();
        port = test::PrivateLoopback::FIRST_PORT;
        writeSettings(std::to_string(port));
        // The default table has one enabled timer. Its action key is the model, an underscore and
        // the function: Echo_All reads model Echo through getAllInfo.
        writeRegistry(registryWith("First, Second", "Third"), Value{{"Once", {{"enabled", true}, {"action", {{"Echo_All", Value::object()}}}}}});
        KeloSocket::Server::Options options;
        // Without the pauses the server accepts and exits at once, which keeps the many starts and
        // stops of these tests short.
        options.acceptPause = 0ms;
        options.exitPause = 0ms;
        options.startWait = 60s;
        server = std::make_unique<KeloSocket::Server>(options);
    }
    void TearDown() override {
        // The gate opens first, because a Slow read still waiting on it could not return while the
        // monitor and its timers are taken down.
        world().open();
        // The dispatcher holds the service too: it goes before the server.
        BaseLibAdapter::setServices({});
        monitor.reset();
        // The pointer is null when a looping test has already torn down its last round and the
        // framework calls TearDown once more.
        if (server) server->stopServer();
        server.reset();
        LibAdapter::resetForTest();
        KeloTimer::setAllTimersInitComplete(false);
        Task::resetForTest();
    }

    // Writes the whole file anew. The port is passed as text and not checked here, so that a test
    // can store one out of range, such as 80 or 70000.
    void writeSettings(const std::string& socketPort) {
        root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=daemon\nKelo_socket_port=" + socketPort + "\n");
    }
    void writeRegistry(const Value& registry, const Value& timers) {
        JsonFile::store(root.file("config/ClassMap.ini"), registry);
        JsonFile::store(root.file("config/Monitor.ini"), timers);
    }
    // The monitor gets bare pointers to the clock and the server, so both must outlive it. It is
    // also installed as the collector service, which is how requests from the channel reach this
    // same object. Call it after the configuration has been written.
    Monitor& make(Clock& clk = Clock::real(), std::string sysRoot = "") {
        Monitor::Options options;
        options.clock = &clk;
        options.server = server.get();
        options.sysRoot = std::move(sysRoot);
        monitor = std::make_shared<Monitor>(options);
        BaseLibAdapter::Services services;
        services.collectorService = monitor;
        BaseLibAdapter::setServices(services);
        return *monitor;
    }

    // First: the channel server and its clients meet on a loopback of the
    // test's own.
    test::PrivateLoopback network;
    test::TempInstallRoot root;
    // The clocks outlive the service and its timers.
    test::ScaledClock fast{200};
    // A thousand seconds of the monitor's clock pass in one real second, so a check due after 10 s
    // comes after 10 ms.
    test::ScaledClock faster{1000};
    // Stands still until a test advances it, which lets a test hold the monitor inside a wait for
    // as long as it likes.
    FakeClock fake;
    int port = 0;
    std::unique_ptr<KeloSocket::Server> server;
    // Declared last and so destroyed first, before the server and the clocks that it points to.
    std::shared_ptr<Monitor> monitor;
};

// Each case changes the default configuration, starts the monitor once and checks the printed
// line, the services started in order, and what is left running.
TEST_F(MonitorTest, StartResultLines) {
    struct Case {
        const char* name;
        std::function<void(MonitorTest&)> prepare;
        std::string line;
        std::vector<std::string> started;
    };
    const std::vector<Case> cases = {
        {"started", [](MonitorTest&) {}, "[0, 'OK']", {"First.START", "Second.START"}},
        {"port below 1024", [](MonitorTest& t) { t.writeSettings("80"); },
         "[1, 'Server port must between 1024 and 65535.']", {}},
        {"port above 65535", [](MonitorTest& t) { t.writeSettings("70000"); },
         "[1, 'Server port must between 1024 and 65535.']", {}},
        {"no timer table", [](MonitorTest& t) { std::filesystem::remove(t.root.file("config/Monitor.ini")); },
         "[1, 'Server start failed.']", {}},
        {"timer table not an object",
         [](MonitorTest& t) { t.writeRegistry(registryWith("First", ""), Value::array({1, 2})); },
         "[1, 'Server start failed.']", {}},
        {"timer table not JSON", [](MonitorTest& t) { t.root.write("config/Monitor.ini", "{oops"); },
         "[1, 'Server start failed.']", {}},
        {"a failing service fails the start with its message",
         [](MonitorTest& t) {
             // Second stands behind the failing service and must not start. The answer's code 400
             // becomes 1 in the printed pair, while its message is kept.
             t.writeRegistry(registryWith("First, Failing, Second", ""), Value::object());
             world().answers["Failing.START"] = Value::array({400, "Start char device failed."});
         },
         "[1, 'Start char device failed.']", {"First.START", "Failing.START"}},
        {"a service the registry lacks is skipped",
         [](MonitorTest& t) { t.writeRegistry(registryWith(" First ,, Missing, Second", ""), Value::object()); },
         "[0, 'OK']", {"First.START", "Second.START"}},
        {"no service list", [](MonitorTest& t) {
             // The key is removed, not just left empty, so this covers a registry that lacks the
             // list altogether; the start still succeeds.
             Value registry = registryWith("", "");
             registry.erase("BeforeTimer");
             t.writeRegistry(registry, Value::object());
         },
         "[0, 'OK']", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.prepare(*this);
        const ResultPair result = make().startSocketServer();
        EXPECT_EQ(Monitor::startResultLine(result), c.line);
        EXPECT_EQ(world().copy(), c.started);
        // The channel comes up before the services. A start that fails at a service therefore
        // leaves the server running, while one that fails on the port or the timer table has not
        // started it; a non-empty started list tells the two apart.
        EXPECT_EQ(server->isRunning(), c.line == "[0, 'OK']" || !c.started.empty());
        // The watchdog and the timer running state follow only a complete start, so a failing
        // service leaves both off even with the channel up.
        EXPECT_EQ(monitor->watchdogRunning(), c.line == "[0, 'OK']");
        EXPECT_EQ(LibAdapter::getTimerRunningState(), c.line == "[0, 'OK']" ? 1 : 0);
        TearDown();
    }
}

TEST_F(MonitorTest, AServerThatCannotBindGivesItsOwnPrintedPair) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The socket must listen, not just be bound: on Linux a listening socket keeps its port from a
    // second bind even when both sides set SO_REUSEADDR.
    ASSERT_EQ(::listen(fd, 1), 0);
    const ResultPair result = make().startSocketServer();
    ::close(fd);
    EXPECT_EQ(result.code, 1);
    // The server's own pair is printed to text and becomes the message of the outer pair. That
    // text holds single quotes, so it appears in double quotes; 98 is EADDRINUSE on Linux.
    EXPECT_EQ(Monitor::startResultLine(result),
              "[1, \"[98, 'Socket server start failed. Address already in use.']\"]");
    EXPECT_TRUE(world().copy().empty()) << "no service starts without the channel";
}

// The configuration store's network-type gate reads the OS record that the
// service's own OS timer caches: the start installs the reader.
TEST_F(MonitorTest, ANetworkTypePatchReadsTheOsRecordTheTimersCached) {
    std::string settings = FileUtil::readBytes(test::TempInstallRoot::sourceDir() + "/config/Kelo.ini").value_or("");
    // Checked first because replace() throws when find() returns npos. The line break in the
    // pattern also rules out a longer number that merely begins with 8091.
    ASSERT_NE(settings.find("Kelo_socket_port=8091\n"), std::string::npos);
    // The lengths are those of the replaced texts: "Kelo_socket_port=8091" has 21 characters and
    // "Kelo_user=kelo" has 14. A changed text needs a changed length.
    settings.replace(settings.find("Kelo_socket_port=8091"), 21, "Kelo_socket_port=" + std::to_string(port));
    settings.replace(settings.find("Kelo_user=kelo"), 14, "Kelo_user=daemon");
    root.write("config/Kelo.ini", settings, 0640);
    root.write("bin/manager", "#!/bin/sh\n", 0755);
    test::installClass("test.OS", {{"getAllInfo", [](Collector& self, const CallArgs&) -> Value {
                                        self.setAttribute("Vendor", "Debian");
                                        self.setAttribute("Arch", "x86_64");
                                        return nullptr;
                                    }}});
    Value registry = registryWith("", "");
    registry["OS"] = {{"class", "test.OS"}};
    writeRegistry(registry, Value{{"OS", {{"enabled", true}, {"action", {{"OS_All", Value::object()}}}}}});
    ConfigFile::resetForTest();
    // The ETag is fetched anew for each patch, so the two patches below differ only in whether the
    // OS record has been cached.
    const auto patchNetworkType = [] {
        const std::string etag = ConfigFile::load("Kelo", true).data.value("ETagKelo", std::string());
        return ConfigFile::patchRequest(Value{{"Attributes", {{"NetworkType", "cdev"}}}}, etag, "Kelo");
    };

    Monitor& m = make(fast);
    ASSERT_EQ(m.startSocketServer().code, 0);
    {
        test::LogCapture log;
        EXPECT_EQ(patchNetworkType(), ResultPair(400, "Parameter is invalid."));
        EXPECT_TRUE(log.containsAny("Failed to get OS info.")) << "nothing cached before the first run";
    }
    // The answer comes after the first run of the OS timer, so its record is in the cache by the
    // next line and the same patch now passes.
    ASSERT_EQ(m.startTimers(), Value::array({0, "Timer initialize completed."}));
    EXPECT_EQ(patchNetworkType(), ResultPair(200, "OK"));
    EXPECT_NE(root.read("config/Kelo.ini").find("Kelo_network_type=cdev\n"), std::string::npos);
    ConfigFile::resetForTest();
}

TEST_F(MonitorTest, TimersMakeTheirFirstRunBeforeTheAnswer) {
    // Three ways for an entry to behave: Once runs, Off lacks the enabled member and does not, and
    // Child is enabled but hangs on Off and does not run either. The key Bad has no underscore and
    // is logged without stopping Echo_All beside it.
    writeRegistry(registryWith("", ""),
                  Value{{"Once", {{"enabled", true}, {"action", {{"Echo_All", Value::object()}, {"Bad", Value::object()}}}}},
                        {"Off", {{"action", {{"Echo_All", Value::object()}}}}},
                        {"Child", {{"parent", "Off"}, {"enabled", true}, {"action", {{"Echo_All", Value::object()}}}}}});
    test::LogCapture log;
    Monitor& m = make(fast);
    ASSERT_EQ(m.startSocketServer().code, 0);
    EXPECT_EQ(m.startTimers(), Value::array({0, "Timer initialize completed."}));
    EXPECT_EQ(world().count("Echo.read"), 1u) << "only the enabled entry ran";
    EXPECT_TRUE(KeloTimer::allTimersInitComplete());
    const auto timers = LibAdapter::getKeloTimers();
    // Entries that do not run still get a timer object, hence three timers for one read.
    EXPECT_EQ(timers.size(), 3u);
    EXPECT_TRUE(log.containsAny("Action key:Bad is incorrect."));
    EXPECT_TRUE(log.containsAny("Timer:Once start process completed."));
    ASSERT_NE(LibAdapter::getExistResource("Echo", "All"), nullptr);
    EXPECT_EQ(LibAdapter::getExistResource("Echo", "All")->value("Name", ""), "echo");

    // A second request builds no second set.
    EXPECT_EQ(m.startTimers(), Value::array({0, "Timer initialize completed."}));
    EXPECT_EQ(world().count("Echo.read"), 1u);
    // The same timer object as before, which shows that the second request kept the set and did
    // not replace it by an equal one.
    EXPECT_EQ(LibAdapter::getKeloTimers().begin()->second, timers.begin()->second);
}

TEST_F(MonitorTest, AHungFirstRunIsRestartedOnceThenTheTimersAreReleased) {
    writeRegistry(registryWith("", ""),
                  Value{{"Quick", {{"enabled", true}, {"action", {{"Echo_All", Value::object()}}}}},
                        {"Stuck", {{"enabled", true}, {"runTimes", 0}, {"action", {{"Slow_All", Value::object()}}}}}});
    // Closed before the monitor exists, so the first read of Slow already finds it shut.
    world().gateClosed = true;
    test::LogCapture log;
    Monitor& m = make(fake);
    ASSERT_EQ(m.startSocketServer().code, 0);
    // startTimers() blocks until the first runs are done or given up, so it needs a thread of its
    // own while this one moves the clock.
    auto answer = std::async(std::launch::async, [&] { return m.startTimers(); });
    // A failed assertion must not leave the answer waiting for ever.
    struct Cancel {
        Monitor& m;
        // Declared after the future and so destroyed before it. The destructor of a future from
        // std::async waits for its thread, so the gate must be open and the timers stopped by
        // then.
        ~Cancel() {
            world().open();
            m.stopTimers();
        }
    } cancel{m};
    const auto advanceTo = [&](std::chrono::seconds target, std::chrono::seconds& now) {
        while (now < target) {
            // Waiting for a sleeper before each one-second step makes sure that the monitor is
            // back in its wait; a larger or earlier step could pass over a poll that it had not
            // yet begun.
            ASSERT_TRUE(fake.awaitSleepers(1));
            fake.advance(1s);
            now += 1s;
        }
    };
    // The wait's own start: the first poll (2 s in) lets the quick timer go.
    std::chrono::seconds now{0};
    while (!log.containsAny("Timer:Quick start process completed.")) {
        ASSERT_LT(now, 60s);
        advanceTo(now + 1s, now);
        // Real time, not the fake clock: the quick timer's thread needs a moment to run and log
        // between two steps.
        std::this_thread::sleep_for(2ms);
    }
    // The count goes back to the first poll even if the loop above took a few steps more; the
    // bounds below leave some seconds of slack for that.
    now = 2s;
    advanceTo(296s, now);
    EXPECT_FALSE(log.containsAny("timer:Stuck restarted"));
    // The restart must fall between 296 s and 303 s on this count. Its log line comes from another
    // thread, so it is polled for in real time.
    advanceTo(303s, now);
    ASSERT_TRUE(test::eventually([&] { return log.containsAny("timer:Stuck restarted"); })) << [&] {
        std::string text;
        for (const auto& r : log.records()) text += r.message + "\n";
        return text;
    }();
    EXPECT_FALSE(log.containsAny("timer:Quick restarted"));
    // A wait of zero only asks whether the answer is ready; it must not be, as the restarted timer
    // gets a second wait.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    advanceTo(596s, now);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    // The second wait is about as long as the first, so the release falls between 596 s and 610 s,
    // with the gate still closed.
    advanceTo(610s, now);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), Value::array({0, "Timer initialize completed."}));
    EXPECT_EQ(log.countContaining("Timer initialize timed out, continue."), 1u) << [&] {
        std::string text;
        for (const auto& r : log.records()) text += r.message + "\n";
        return text;
    }();
    EXPECT_EQ(log.countContaining("restarted"), 1u);
    // Set although Stuck has not finished a run: one hung collector must not hold back the other
    // timers for good.
    EXPECT_TRUE(KeloTimer::allTimersInitComplete());
    world().open();
}

TEST_F(MonitorTest, ADisabledPCIeSwitchTimerUnloadsTheDpcModuleOnlyWhenLoaded) {
    test::RecordingTools tools;
    const Value table{{"pciESwitch", {{"enabled", false}}}, {"Other", {{"enabled", false}}}};
    const std::string sysRoot = root.file("sys-fixture");
    // The unloaded case has to come first: the install root lasts for the whole test, so the
    // version file written for the loaded case would still be there afterwards.
    for (bool loaded : {false, true}) {
        SCOPED_TRACE(loaded);
        SetUp();
        if (loaded) root.write("sys-fixture/sys/module/dpc/version", "1.0\n");
        writeRegistry(registryWith("", ""), table);
        // Cleared so that the list compared below holds only this round's tool calls.
        tools.clear();
            Monitor& m = make(fast, sysRoot);
        ASSERT_EQ(m.startSocketServer().code, 0);
        EXPECT_EQ(m.startTimers(), Value::array({0, "Timer initialize completed."}));
        EXPECT_EQ(tools.callsOf("rmmod"), loaded ? std::vector<std::string>{"rmmod dpc"} : std::vector<std::string>{});
        TearDown();
    }
}

TEST_F(MonitorTest, AfterTimerServicesStartInOrderAndFailuresOnlyLog) {
    writeRegistry(registryWith("First", "Second, Failing, Third"), Value::object());
    world().answers["Failing.START"] = Value::array({400, "broken"});
    test::LogCapture log;
    Monitor& m = make();
    ASSERT_EQ(m.startSocketServer().code, 0);
    // The answer is 0 although Failing gave 400, and Third still starts after it. In the
    // before-timer list the same failure would end the start.
    EXPECT_EQ(m.startAfterTimer(), Value::array({0, "Start after timer completed."}));
    EXPECT_EQ(world().copy(), (std::vector<std::string>{"First.START", "Second.START", "Failing.START", "Third.START"}));
    EXPECT_TRUE(log.containsAny("Failed to run service: Failing, message:broken."));
}

TEST_F(MonitorTest, StopTimersStopsServicesTimersAndTheChannelForGood) {
    writeRegistry(registryWith("First, Second", "Third"),
                  Value{{"Once", {{"enabled", true}, {"runTimes", 0}, {"intervalTime", 5},
                                  {"action", {{"Echo_All", Value::object()}}}}}});
    Monitor& m = make(fast);
    ASSERT_EQ(m.startSocketServer().code, 0);
    ASSERT_EQ(m.startTimers(), Value::array({0, "Timer initialize completed."}));
    ASSERT_EQ(m.startAfterTimer(), Value::array({0, "Start after timer completed."}));
    // Drops the recorded starts, so that the comparison after the stop sees the stops alone.
    world().calls.clear();

    EXPECT_EQ(m.stopTimers(), Value::array({0, "Stop timer successfully."}));
    // After-timer services stop first, then the before-timer ones in their list order, not
    // reversed. DiskEvent comes last and is stopped although neither list names it.
    EXPECT_EQ(world().copy(), (std::vector<std::string>{"Third.STOP", "First.STOP", "Second.STOP", "DiskEvent.STOP"}));
    for (const auto& [name, timer] : LibAdapter::getKeloTimers()) EXPECT_TRUE(timer->interrupted()) << name;
    // The server and the watchdog may still be winding down when the answer is given, so both are
    // polled.
    EXPECT_TRUE(test::eventually([&] { return !server->isRunning(); }));
    EXPECT_TRUE(test::eventually([&] { return !m.watchdogRunning(); }));
    EXPECT_FALSE(m.isNeedCheckSocketServer());

    {
        // The task clean-up timers ended with the stop: a task finished now
        // is left for the next start.
        test::LogCapture tasks;
        // Created only after the stop, so its finish meets clean-up timers that have already
        // ended; the log line shows which way it took.
        const Task::Created created = Task::createTaskObj(Task::TASK_TYPE_LOG);
        ASSERT_TRUE(created.ok()) << created.message;
        created.task->finishTask();
        EXPECT_TRUE(tasks.containsAny("is left for the next start to archive."));
    }

    // A repeated stop is served again; nothing starts any more.
    EXPECT_EQ(m.stopTimers(), Value::array({0, "Stop timer successfully."}));
    EXPECT_EQ(m.startTimers(), Value::array({0, "Timer run canceled."}));
    EXPECT_EQ(m.startAfterTimer(), Value::array({0, "After timer run canceled."}));
    std::this_thread::sleep_for(100ms);  // 20 s on the monitor's clock
    EXPECT_FALSE(server->isRunning()) << "the watchdog does not bring it back";
}

TEST_F(MonitorTest, AStartTimersWaitingForTheStartIsCanceledByAStop) {
    Monitor& m = make(fake);
    auto answer = std::async(std::launch::async, [&] { return m.startTimers(); });
    // The stop must come while startTimers() is already waiting. If it came first, the request
    // would be refused at once with the same answer and the wait would go untested.
    ASSERT_TRUE(fake.awaitSleepers(1));
    EXPECT_EQ(m.stopTimers(), Value::array({0, "Stop timer successfully."}));
    // The fake clock is not advanced here, so only the stop itself can have ended the wait.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), Value::array({0, "Timer run canceled."}));
}

TEST_F(MonitorTest, TheWatchdogRestartsADeadChannelServer) {
    test::LogCapture log;
    Monitor& m = make(faster);
    ASSERT_EQ(m.startSocketServer().code, 0);
    // The server is stopped behind the monitor's back, not through stopTimers(), so the monitor
    // still wants it up and the watchdog has to act.
    server->stopServer();
    // The restart comes within 10 ms of real time, so the down time is not watched.
    EXPECT_TRUE(test::eventually(
        [&] { return log.containsAny("Socket server restart successfully, port [" + std::to_string(port) + "]"); }));
    EXPECT_TRUE(test::eventually([&] { return server->isRunning(); }));
    EXPECT_TRUE(m.watchdogRunning());
}

// The supervisor's requests reach the service's operations through the
// channel, the dispatcher and its token-free white list.
TEST_F(MonitorTest, TheSupervisorsRequestsArriveOverTheChannel) {
    Monitor& m = make(fast);
    ASSERT_EQ(m.startSocketServer().code, 0);
    KeloSocket::Client client;
    ASSERT_EQ(client.initClient(port, true).code, 0);
    const LibRESTfulAdapter channel(60s, client);
    EXPECT_EQ(channel.startTimer(), Value::array({0, "Timer initialize completed."}));
    EXPECT_EQ(channel.startAfterTimer(), Value::array({0, "Start after timer completed."}));
    const Value heartbeat = channel.socketHeartBeat();
    ASSERT_TRUE(heartbeat.is_object()) << heartbeat;
    for (const char* member : {"exceptionCnt", "registered", "offline", "restartRedfish", "certificateStatus"})
        EXPECT_TRUE(heartbeat.contains(member)) << member;
    // This request also ends the channel that carries it, yet its answer must still reach the
    // client.
    EXPECT_EQ(channel.stopTimers(), Value::array({0, "Stop timer successfully."}));
    EXPECT_GE(world().count("Third.STOP"), 1u);
}

TEST(MonitorServiceNames, SplitsTrimsAndDropsEmptyNames) {
    // Splitting at the commas gives five pieces. Two are blank after trimming and are dropped, and
    // the other three keep their order.
    EXPECT_EQ(Monitor::serviceNames(" CharDevice, ,ProductInfo ,,Register "),
              (std::vector<std::string>{"CharDevice", "ProductInfo", "Register"}));
    EXPECT_TRUE(Monitor::serviceNames("").empty());
    // A value that is no string, whether an array or null, counts as an empty list and not as an
    // error, so a registry without the key starts no service.
    EXPECT_TRUE(Monitor::serviceNames(Value::array({"a"})).empty());
    EXPECT_TRUE(Monitor::serviceNames(nullptr).empty());
}

}  // namespace
}  // namespace kelo
