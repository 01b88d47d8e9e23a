/*
 * Checks the supervisor's periodic duties: the CPU quota, the clock watch, the HTTP and socket
 * channel checks and the memory scan. Each test builds a ManagerWorld, sets state through
 * ManagerProbe or a written ini file, then either calls one check directly or runs a checker loop
 * on its own thread. Results are read from returned pairs, state snapshots, log records and the
 * recorded calls of command-line tools. Tests that start a checker thread set keep-running first
 * and clear it before the join, since the loop runs on that flag.
 */
#include "bin/supervisor/Manager.h"

#include "bin/supervisor/tests/ManagerTestWorld.h"
#include "lib/common/collector/Collector.h"

#include "testsupport/Loopback.h"
#include "testsupport/SteppedClock.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using test::logged;
using test::ManagerWorld;

// A plain HTTP listener on the loopback that answers every connection with
// the text, or holds it without an answer.
class ProbeTarget {
public:
    // The socket is listening before the thread starts, so the port can be used as soon as the
    // object exists.
    explicit ProbeTarget(std::optional<std::string> answer, bool ipv6 = false) : answer_(std::move(answer)) {
        const test::LoopbackListener listener = test::listenOnLoopback(ipv6, 16);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] {
            std::vector<int> held;
            while (!stop_.load()) {
                // The 20 ms limit lets the loop look at stop_ again when no client comes, so the
                // destructor's join is not left waiting.
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) continue;
                char buffer[2048];
                // Reading the request first also matters for the answer: closing a TCP socket with
                // unread data can reset the connection and lose what was sent. The cast to
                // unsigned char keeps a byte such as 0xFF from becoming -1, which means that
                // nothing was received.
                if (::recv(fd, buffer, sizeof(buffer), 0) > 0) firstByte_.store(static_cast<unsigned char>(buffer[0]));
                if (answer_) {
                    ::send(fd, answer_->data(), answer_->size(), MSG_NOSIGNAL);
                    ::close(fd);
                } else {
                    // The connection stays open so that the client runs into its own timeout.
                    // Closing it here would show up as an ended connection instead.
                    held.push_back(fd);
                }
            }
            for (int fd : held) ::close(fd);
        });
    }
    // The join comes before the close because the thread polls and accepts on listener_ until it
    // ends. A descriptor closed earlier could be reused while the thread still works on it.
    ~ProbeTarget() {
        stop_.store(true);
        thread_.join();
        ::close(listener_);
    }
    std::string port() const { return std::to_string(port_); }
    // The first byte of the last request received; -1 before any.
    int firstByte() const { return firstByte_.load(); }

private:
    std::optional<std::string> answer_;
    // Written before the thread starts and not changed afterwards, so it needs no lock. Only the
    // two atomics change while both threads are running.
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> firstByte_{-1};
    std::thread thread_;
};

// The zero Content-Length makes the answer complete after its headers, so a client need not wait
// for a body.
const std::string UNAUTHORIZED = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

TEST(ManagerCpuQuota, AppliedThroughTheServiceManagerOncePerChange) {
    ManagerWorld world;
    // An empty line writes an empty file, which stands for a missing setting. The setter is called
    // right after each write, so one call of quota is one check of the file.
    const auto quota = [&](const std::string& line) {
        world.writeKeloIni(line.empty() ? "" : line + "\n");
        Manager::setCurrentCpuQuota();
    };
    const auto systemctl = [&] { return world.tools.callsOf("systemctl"); };
    const std::string prefix = "systemctl set-property --runtime Kelo ";

    quota("");  // absent: no limit
    EXPECT_EQ(systemctl(), (std::vector<std::string>{prefix + "CPUQuota="}));
    quota("");
    EXPECT_EQ(systemctl().size(), 1u) << "unchanged: nothing to do";

    world.tools.clear();
    // 9 is refused and 10 is accepted further down, which marks the lower limit. Refusing the same
    // value twice leaves one log record, while abc, a different bad value, is logged again.
    quota("cpu_quota=9");
    quota("cpu_quota=9");
    EXPECT_TRUE(systemctl().empty());
    EXPECT_EQ(world.log.countContaining("cpu quota:9 is invalid"), 1u);
    quota("cpu_quota=abc");
    EXPECT_EQ(world.log.countContaining("cpu quota:abc is invalid"), 1u);

    quota("cpu_quota=10");
    EXPECT_EQ(systemctl(), (std::vector<std::string>{prefix + "CPUQuota=10%"}));
    EXPECT_EQ(ManagerProbe::snapshot().currentCpuQuota, std::optional<std::string>("10"));

    world.tools.clear();
    // The tool now fails, so the stored quota stays at 10. The second check therefore still sees
    // 20 as a change and calls the tool once more, which gives the two calls expected.
    world.tools.add("systemctl", 1, "Unit Kelo.service not found.");
    quota("cpu_quota=20");
    quota("cpu_quota=20");
    EXPECT_EQ(systemctl().size(), 2u) << "a failed change is tried again";
    EXPECT_TRUE(world.log.containsAny("set cpu quota result:"));
    EXPECT_EQ(ManagerProbe::snapshot().currentCpuQuota, std::optional<std::string>("10"));

    world.tools.clear();
    world.tools.add("systemctl");
    // The ini file still says cpu_quota=20, so the empty CPUQuota shows that the flag lifts the
    // limit whatever the file holds.
    Manager::setCurrentCpuQuota(true);
    EXPECT_EQ(systemctl(), (std::vector<std::string>{prefix + "CPUQuota="}));

    // Without a service manager the value is only kept.
    world.tools.clear();
    std::filesystem::remove(world.tools.dir() + "/systemctl");
    // The search path holds just the test's tool directory, so a systemctl installed on the host
    // cannot be found in place of the removed one.
    CommandManage::setToolSearchPath({world.tools.dir()});
    quota("cpu_quota=30");
    EXPECT_TRUE(systemctl().empty());
    EXPECT_EQ(ManagerProbe::snapshot().currentCpuQuota, std::optional<std::string>("30"));
}

TEST(ManagerClock, AClockSetBackRestartsTheChildrenAForwardJumpDoesNot) {
    FakeClock clock;
    ManagerWorld world(&clock);
    ManagerProbe::setKeepRunning(true);
    std::thread checker(&Manager::managerDatetimeChecker);
    // Waiting until the checker sleeps on the clock comes first. Otherwise the time could move
    // before the checker has begun its wait, and the step would not count as one interval.
    const auto tick = [&] {
        ASSERT_TRUE(clock.awaitSleepers(1));
        clock.advance(5s);
    };
    tick();
    clock.setNow(clock.now() + std::chrono::hours(3));
    tick();
    tick();
    // This has to wait out the whole 200 ms of real time, because it shows that something does not
    // happen.
    EXPECT_FALSE(test::eventually([] { return ManagerProbe::snapshot().needStopProcess; }, 200ms));
    // Set back by more than the time between two checks.
    clock.setNow(clock.now() - 10s);
    // Going back 10 s and then forward 5 s leaves the next reading about 5 s behind the previous
    // one. A step back smaller than the interval would be hidden by the tick.
    tick();
    EXPECT_TRUE(test::eventually([] { return ManagerProbe::snapshot().needStopProcess; }));
    EXPECT_TRUE(logged(world.log, "OS local time changed, previous OS time ["));
    ManagerProbe::setKeepRunning(false);
    checker.join();
}

TEST(ManagerHttpChannel, ReasonsComeInTheirOrder) {
    ManagerWorld world;
    // The flags are, in order: registered, offline, restart requested and certificate failed. The
    // tests below rely on the same order.
    ManagerProbe::setHeartbeatState(false, true, false, false);
    EXPECT_EQ(Manager::restartHttpChannelReason(false), ResultPair(400, "Tarn is in offline status"));
    // The argument tells the check that the offline state was already seen, so the same state
    // gives no new reason.
    EXPECT_EQ(Manager::restartHttpChannelReason(true), ResultPair(200, "")) << "staying offline: no second reset";

    ManagerProbe::setHeartbeatState(false, false, true, false);
    EXPECT_EQ(Manager::restartHttpChannelReason(false), ResultPair(400, "Monitor request restart HTTP server"));
    // The first call used up the request flag. Without that, every later check would reset the
    // channel again.
    EXPECT_EQ(Manager::restartHttpChannelReason(false), ResultPair(200, "")) << "one request, one reset";

    ManagerProbe::setHeartbeatState(false, false, false, true);
    EXPECT_EQ(Manager::restartHttpChannelReason(false), ResultPair(400, "certificate verify failed."));
    EXPECT_TRUE(ManagerProbe::snapshot().needStopProcess);
    // Reporting the failure clears the flag, so each new report needs the flag to be raised again.
    EXPECT_FALSE(ManagerProbe::snapshot().certificateStatus);
    EXPECT_TRUE(world.log.containsAny("Certificate verify failed, need stop"));
}

TEST(ManagerHttpChannel, TheProbeCountsTimeoutsOnlyAfterASuccess) {
    ManagerWorld world;
    Manager::Options options;
    options.clock = &world.fast;
    // An empty exit hook keeps the manager from ending the test program.
    options.exitProcess = [] {};
    options.probeTimeout = 200ms;
    Manager::configure(options);
    ProbeTarget answering(UNAUTHORIZED);
    ProbeTarget silent(std::nullopt);
    ManagerProbe::setIsVethMode(false);
    ManagerProbe::setHeartbeatState(true, false, false, false);

    // Registered: five checks pass before the first probe.
    ManagerProbe::setHttpProbeSettings("192.0.2.1", silent.port(), "veth", false, "cdev", "");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Manager::restartHttpChannelReason(false).code, 200);
    EXPECT_EQ(ManagerProbe::snapshot().registeredCount, 5);
    // Timeouts of a server that never answered since its start: logged once, no reset.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(Manager::restartHttpChannelReason(false).code, 200) << i;
    // The 14 timeouts are more than twice the six that bring a reset below, so it is the missing
    // success that holds the reset back.
    EXPECT_EQ(world.log.countContaining("No need to reset HTTP channel, no HTTP request ever succeed."), 1u);

    // One answer (401, the missing token refused) and then six timeouts: a reset.
    ManagerProbe::setHttpProbeSettings("192.0.2.1", answering.port(), "veth", false, "cdev", "");
    EXPECT_EQ(Manager::restartHttpChannelReason(false).code, 200);
    EXPECT_EQ(ManagerProbe::snapshot().httpReqSuccessCount, 1);
    ManagerProbe::setHttpProbeSettings("192.0.2.1", silent.port(), "veth", false, "cdev", "");
    // These five must still pass and the sixth gives the reset. The 14 timeouts from before the
    // success therefore no longer count, or an earlier check would already return 400.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Manager::restartHttpChannelReason(false).code, 200) << i;
    EXPECT_EQ(Manager::restartHttpChannelReason(false), ResultPair(400, "HTTP channel is blocked"));

    // Not registered: the counters start over.
    ManagerProbe::setHeartbeatState(false, false, false, false);
    // Losing the registration clears both counters, so a later registration has to pass the five
    // checks without a probe again.
    EXPECT_EQ(Manager::restartHttpChannelReason(false).code, 200);
    EXPECT_EQ(ManagerProbe::snapshot().registeredCount, 0);
    EXPECT_EQ(ManagerProbe::snapshot().httpReqErrorCount, 0);
}

TEST(ManagerHttpChannel, TheProbeUrlFollowsTheLinkMode) {
    ManagerWorld world;
    ProbeTarget answering(UNAUTHORIZED);
    // An IPv6 address takes its zone from the interface: the loopback has
    // none to take, so the address is refused before any connection.
    ManagerProbe::setHttpProbeSettings("::1", answering.port(), "lo", false, "veth", "");
    EXPECT_EQ(Manager::testHttpChannel(true), Manager::RET_NONE);
    ManagerProbe::setHttpProbeSettings("127.0.0.1", answering.port(), "veth", false, "veth", "");
    EXPECT_EQ(Manager::testHttpChannel(true), Manager::RET_TRUE) << "veth, IPv4";
    ManagerProbe::setHttpProbeSettings("192.0.2.1", answering.port(), "veth", false, "cdev", "");
    EXPECT_EQ(Manager::testHttpChannel(false), Manager::RET_TRUE) << "cdev: the loopback";
    EXPECT_EQ(Manager::testHttpChannel(nullptr), Manager::RET_NONE) << "mode not known";
    ManagerProbe::setHttpProbeSettings("not-an-address", answering.port(), "veth", false, "veth", "");
    EXPECT_EQ(Manager::testHttpChannel(true), Manager::RET_NONE);
    // This listener is reachable and answers, so the missing success comes from the status code
    // and not from the connection.
    ProbeTarget ok("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ManagerProbe::setHttpProbeSettings("127.0.0.1", ok.port(), "veth", false, "cdev", "");
    EXPECT_EQ(Manager::testHttpChannel(false), Manager::RET_NONE) << "only 401 proves the server";
}

TEST(ManagerHttpChannel, TheProbeSpeaksTlsUnlessTheSettingIsFalse) {
    ManagerWorld world;
    // A TLS connection opens with a handshake record, whose type byte is 0x16. A plain HTTP
    // request opens with a letter of its method.
    constexpr int TLS_HANDSHAKE = 0x16;
    // The misspelt "ture" still turns TLS on, whereas "false" turns it off in either letter case.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"yes", true}, {"TRUE", true}, {"ture", true}, {"false", false}, {"FALSE", false}};
    for (const auto& [setting, tls] : rows) {
        // A new target for each row starts with a first byte of -1, so a request from an earlier
        // row cannot satisfy the check. If nothing arrives, a TLS row fails on the first byte and
        // a plain row fails on the answer.
        ProbeTarget target(UNAUTHORIZED);
        world.writeKeloIni("Kelo_nic=veth\nKelo_http_server_ip=127.0.0.1\nKelo_http_server_port=" + target.port() +
                           "\nKelo_support_https=" + setting + "\nKelo_support_config_rules=false\n");
        ASSERT_TRUE(Manager::readHttpConfig()) << setting;
        const int answer = Manager::testHttpChannel(false);
        EXPECT_EQ(target.firstByte() == TLS_HANDSHAKE, tls) << setting << " first byte " << target.firstByte();
        // A plain 401 proves the server only to a plain-HTTP probe.
        EXPECT_EQ(answer == Manager::RET_TRUE, !tls) << setting;
    }
}

// Reloading the host link's driver changes the host's network: a test
// program outside its namespace runs none of it, inside one it runs all.
TEST(ManagerHttpChannel, TheVethReloadRunsOnlyInsideATestNamespace) {
    // The world puts this thread on a private loopback; the refusal is shown
    // from the namespace the program started in.
    const int programNamespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(programNamespace, 0);
    ManagerWorld world;
    // Network namespaces belong to a thread, hence thread-self. The descriptor is kept because
    // setns needs it to bring this thread back.
    const int worldNamespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(worldNamespace, 0);
    // A failing ping makes the link look dead, which is what leads to the reload.
    world.tools.add("ping", 1);
    // The calls are grouped by tool in the order of this list, not by time. A comparison shows
    // which calls were made, but not how calls of different tools followed each other.
    const auto changes = [&] {
        std::vector<std::string> calls;
        for (const char* tool : {"rmmod", "modprobe", "ip"})
            for (const std::string& call : world.tools.callsOf(tool)) calls.push_back(call);
        return calls;
    };
    ASSERT_EQ(::setns(programNamespace, CLONE_NEWNET), 0);
    Manager::tryReloadVethDriver();
    ASSERT_EQ(::setns(worldNamespace, CLONE_NEWNET), 0);
    ::close(programNamespace);
    ::close(worldNamespace);
    // The ping ran even though the reload was refused, so the refusal applies to the changing
    // steps and not to the link test.
    EXPECT_EQ(world.tools.callsOf("ping").size(), 1u);
    EXPECT_EQ(changes(), std::vector<std::string>{});
    EXPECT_TRUE(world.log.containsAny("Refused to change the host's network outside a test namespace."));

    test::TestNetwork network({test::TestVeth{"veth", "veth-bmc"}});
    test::inNamespace(network.first(), "veth", [] { Manager::tryReloadVethDriver(); });
    // The records were not cleared in between, so exactly three calls also confirms that the
    // refused attempt added none.
    EXPECT_EQ(changes(), (std::vector<std::string>{"rmmod lnk_veth", "modprobe lnk_veth", "ip link set veth up"}));
}

TEST(ManagerHttpChannel, ElevenReasonsInARowGiveTenResetsThenTheCountRearms) {
    ManagerWorld world;
    ASSERT_TRUE(Manager::parseConfigFile());
    ManagerProbe::setKeepRunning(true);
    ASSERT_TRUE(Manager::startAllProcess());
    std::atomic<bool> reasons{true};
    // A certificate failure is cleared when a check reports it, so this thread raises it again as
    // soon as it is gone. That gives the checker a reason at practically every check.
    std::thread feeder([&] {
        while (reasons.load()) {
            if (!ManagerProbe::snapshot().certificateStatus) ManagerProbe::setHeartbeatState(false, false, false, true);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread checker(&Manager::managerHttpChannelChecker);
    const auto resets = [&](int n) {
        // The full stop after the number keeps a search for 1 from also matching the record for
        // 10.
        return world.log.countContaining("current restart count: " + std::to_string(n) + ".");
    };
    ASSERT_TRUE(test::eventually([&] { return resets(10) == 1; }, 60s));
    // Further reasons, no further resets.
    std::this_thread::sleep_for(1s);  // 50 s of checks
    EXPECT_EQ(resets(11), 0u);
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(resets(n), 1u) << n;
    reasons.store(false);
    // The feeder must have ended before the quiet period, or it would raise another reason and the
    // count would not start over.
    feeder.join();
    std::this_thread::sleep_for(500ms);  // checks with nothing to do
    ManagerProbe::setHeartbeatState(false, false, false, true);
    // A second record with count 1 shows that the count began again after the quiet checks and did
    // not go on from 10.
    EXPECT_TRUE(test::eventually([&] { return resets(1) == 2; }));
    ManagerProbe::setKeepRunning(false);
    checker.join();
}

TEST(ManagerSocketChannel, ThirtyBlockedHeartbeatsStopBothChildren) {
    test::ScaledClock faster(400);
    ManagerWorld world(&faster);
    ASSERT_TRUE(Manager::parseConfigFile());
    ManagerProbe::setKeepRunning(true);
    ASSERT_TRUE(Manager::startAllProcess());
    // The process ids are taken before the blockage, so that the end of exactly these children can
    // be checked later.
    const ManagerProbe::Snapshot before = ManagerProbe::snapshot();
    // A heartbeat that hangs counts, and so does one that cannot connect.
    std::atomic<bool> hang{true};
    // The handler refers to the local hang, so the server must not outlive it. The server is
    // destroyed further down, before hang goes out of scope.
    world.setAnswer("socketHeartBeat", [&](const SocketModel&) {
        while (hang.load()) std::this_thread::sleep_for(5ms);
        return Value{{"exceptionCnt", 0}, {"offline", false}, {"registered", true}, {"restartRedfish", false},
                     {"certificateStatus", false}};
    });
    std::thread checker(&Manager::managerSocketChannelChecker);
    ASSERT_TRUE(logged(world.log, "Socket channel becomes blocked."));
    hang.store(false);
    ASSERT_TRUE(logged(world.log, "Socket channel recovered, clear error count("));
    EXPECT_TRUE(test::eventually([] { return ManagerProbe::snapshot().registered; }));

    // With the server gone, heartbeats fail on connecting, which is the second way of being
    // blocked.
    world.server->stopServer();
    world.server.reset();
    ASSERT_TRUE(logged(world.log, "Socket channel blocked, trying to restart all process.", 60s));
    EXPECT_TRUE(logged(world.log, "socket blocked, skip stop timers."));
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not yet reaped still counts as existing, so this also needs the children to be
    // reaped.
    EXPECT_TRUE(test::eventually([&] { return ::kill(before.monitorPid, 0) != 0 && ::kill(before.redfishPid, 0) != 0; }));
    EXPECT_TRUE(test::eventually([] { return !ManagerProbe::snapshot().socketBlocked; }));
    ManagerProbe::setKeepRunning(false);
    checker.join();
}

// The clock's time at the first record holding each of the texts, taken
// while the logging thread holds the clock.
class StampSink : public log::Handler {
public:
    StampSink(Clock& clock, std::vector<std::string> texts) : clock_(clock), texts_(std::move(texts)) {}
    // emplace does not replace an entry, so a text seen again keeps its first time. One record may
    // stamp several texts.
    void handle(const log::Record& record) override {
        std::lock_guard lock(mutex_);
        for (const std::string& text : texts_)
            if (record.message.find(text) != std::string::npos) stamps_.emplace(text, clock_.monotonic());
    }
    // Returns nothing until a record with the text has arrived. The lock is needed because records
    // can come in from other threads while a test asks.
    std::optional<Clock::SteadyTime> at(const std::string& text) const {
        std::lock_guard lock(mutex_);
        const auto it = stamps_.find(text);
        return it == stamps_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    // Held by reference, so the clock must outlive the sink's registration with the logger.
    Clock& clock_;
    const std::vector<std::string> texts_;
    mutable std::mutex mutex_;
    std::map<std::string, Clock::SteadyTime> stamps_;
};

// Ties the sink's registration to a scope. The common logger outlives a test, so a sink left
// behind would go on using a clock that no longer exists. Copying is ruled out because a copy's
// destructor would remove the handler the first object still relies on.
class ClockStamps {
public:
    ClockStamps(Clock& clock, std::vector<std::string> texts)
        : sink_(std::make_shared<StampSink>(clock, std::move(texts))) {
        log::commonLogger().addHandler(sink_);
    }
    ~ClockStamps() { log::commonLogger().removeHandler(sink_); }
    ClockStamps(const ClockStamps&) = delete;
    ClockStamps& operator=(const ClockStamps&) = delete;
    std::optional<Clock::SteadyTime> at(const std::string& text) const { return sink_->at(text); }

private:
    std::shared_ptr<StampSink> sink_;
};

// The process scan over a stand-in process resource: a steady memory use
// above the threshold raises the alarm after about 11 minutes, the children
// are restarted and the buckets start again from 0.
TEST(ManagerScan, SteadyHighMemoryRestartsBothChildrenAfterAboutElevenMinutes) {
    test::SteppedClock stepped;
    ManagerWorld world(&stepped);
    const std::string started = "MEM: started timer";
    const std::string alarm = "Memory usage is high for a long time, need to restart process.";
    // Registered before the manager runs, so the first record of the timer cannot be missed.
    const ClockStamps stamps(stepped, {started, alarm});
    CollectorClass measured;
    measured.classPath = std::string(PLATFORM_PROC_CLASS);
    measured.make = [] { return std::make_shared<Collector>(); };
    // Only a request for getInfo takes a measurement; other requests just report success. The one
    // second spent here passes on the library's clock, as a real measuring interval would.
    measured.operations.emplace("getAllInfo", [](Collector& self, const CallArgs& items) -> Value {
        if (callArg(items, 0) != "getInfo") return Value::array({200, "OK"});
        LibAdapter::clock().sleepFor(1s);
        // The first value is a fraction, so 0.01 means 1 %. The second is in bytes: 300 * 1048576
        // = 314572800, or 300 MiB.
        self.setItems(Value::array({0.01, 300.0 * 1048576}));
        return Value::array({200, "OK"});
    });
    CollectorFactory::add(std::move(measured));
    world.runManager();
    ASSERT_TRUE(logged(world.log, started, 60s));
    ASSERT_TRUE(logged(world.log, alarm, 60s));
    // Both stamps must exist before they are dereferenced below.
    ASSERT_TRUE(stamps.at(started) && stamps.at(alarm));
    // The difference is taken on the test's clock, not in real time. The limits of 600 s and 760 s
    // leave room on both sides of 11 minutes, which is 660 s.
    const auto alarmAfter = std::chrono::duration_cast<std::chrono::seconds>(*stamps.at(alarm) - *stamps.at(started));
    EXPECT_GT(alarmAfter, 600s);
    EXPECT_LT(alarmAfter, 760s);
    EXPECT_FALSE(world.log.containsAny("CPU has been overloaded")) << "1 % is below the threshold";
    // Two starts are the first one and the restart that the alarm caused.
    ASSERT_TRUE(test::eventually([&] { return world.starts("Monitor").size() == 2; }, 60s));
    ASSERT_TRUE(logged(world.log, "Start all process successfully."));
    // Clearing the log makes the next match a timer started after the restart, as the old record
    // would satisfy the search at once.
    world.log.clear();
    ASSERT_TRUE(logged(world.log, "MEM: started timer", 60s)) << "the buckets start again";
    EXPECT_EQ(ManagerProbe::memBucket()->level() < 5, true);
}

}  // namespace
}  // namespace kelo
