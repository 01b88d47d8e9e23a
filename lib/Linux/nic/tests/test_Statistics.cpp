// Port statistics on the real veth end "va" of a test namespace (class net
// linked whole to the namespace's own sysfs), the port kept by the model
// registry as the Nic timer keeps it, and the bandwidth sample on fixture
// /proc/net/dev pairs with the collectors' clock and pauses faked.
#include "lib/Linux/nic/Statistics.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/nic/Team.h"
#include "lib/Linux/nic/tests/NicFixture.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

using Linux::Statistics;

// Bytes for the given megabits (of 1,048,576 bits) per second over 1 s.
constexpr int64_t bytesFor(int64_t megabits) { return megabits * 1048576 / 8; }

// Builds one row of /proc/net/dev: eight receive columns, then eight transmit ones. The bytes are
// the first of each group and the packet counts are fixed at 10, so just the two byte totals vary
// between samples.
std::string devLine(const std::string& name, int64_t received, int64_t sent) {
    return "  " + name + ": " + std::to_string(received) + " 10 0 0 0 0 0 0 " + std::to_string(sent) +
           " 10 0 0 0 0 0 0\n";
}

// Runs the collectors on a fake clock, with their one-second pause used as the seam between two
// bandwidth samples. A test writes the first table to proc/net/dev and puts the second in
// secondDev; the sleeper swaps them in mid-sample.
class StatisticsRead : public test::NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        Statistics::resetForTest();
        BaseLibClass::setClockForTest(&clock);
        // The pause between the two readings of proc/net/dev arrives here. Writing secondDev now
        // means that the second reading finds the new byte counts, and samples counts how often a
        // bandwidth sample was started.
        BaseLibClass::setSleeperForTest([this](Clock::Duration step) {
            if (step == std::chrono::seconds(1)) {
                ++samples;
                if (!secondDev.empty()) host.write("proc/net/dev", secondDev);
            }
            // The fake clock moves by the step asked for, so a sample covers exactly one second of
            // fake time while the test itself does not wait.
            clock.advance(step);
        });
        // The shipped settings are the base and just refreshInterval is changed. With 2 seconds, a
        // read shortly after a sample reuses it, and the larger clock steps in the tests let it
        // expire.
        Value settings = *JsonFile::load(test::TempInstallRoot::sourceDir() + "/lib/Linux/config/lib.ini");
        settings["refreshInterval"] = 2;
        JsonFile::store(root.file("lib/Linux/config/lib.ini"), settings);
    }
    // The sleeper captures this and the clock is a member, so both are taken out of BaseLibClass
    // before the fixture goes away; a later test would otherwise call into a dead object.
    void TearDown() override {
        BaseLibClass::setSleeperForTest(nullptr);
        BaseLibClass::setClockForTest(nullptr);
        Statistics::resetForTest();
        NicFixture::TearDown();
    }
    // Inside the world: va kept by the registry after one Nic timer run.
    void setUpWorld() {
        // Must be called inside the namespace's run, because it links the fixture's class net to
        // the namespace it is called in. Both classes are registered before the port is kept
        // through the registry.
        Linux::Nic::registerClass();
        Statistics::registerClass();
        host.linkClassNetToNamespace();
        keepPortOnVeth();
    }
    // Makes a new Statistics object for each read, so whatever one read hands to the next, such as
    // the bandwidth sample, has to live outside the object. A null answer means success; the
    // values are then in the attributes.
    static Value read(const CallArgs& items) {
        Statistics statistics;
        const Value answer = statistics.getAllInfo(items);
        EXPECT_TRUE(answer.is_null()) << answer.dump();
        return statistics.attributes();
    }
    // Traffic from va, and the wait until its counter shows it.
    static void moreTraffic();
    // Reads the kernel's file directly, past the class under test, to have an independent value to
    // compare with. A missing or non-numeric file makes stoll throw, which fails the test.
    static int64_t counter(const std::string& name, const std::string& file) {
        return std::stoll(test::readText("/sys/class/net/" + name + "/statistics/" + file));
    }

    FakeClock clock;
    int samples = 0;
    std::string secondDev;
};

// IPv6 would keep sending frames of its own between two reads.
void quietIpv6() {
    for (const char* name : {"va", "vb"}) {
        const std::string knob = std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6";
        // A kernel without IPv6 has no such file, and there is then nothing to silence.
        if (std::filesystem::exists(knob)) std::ofstream(knob) << "1\n";
    }
}

// Datagrams from va to the peer's address: ARP both ways, then the frames.
void sendTraffic() {
    // The results of sendto are not checked. Callers that depend on the frames wait for the
    // interface counters instead, since sending returns before the counters need to show anything.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
    for (int n = 0; n < 5; ++n)
        sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    close(fd);
}

// Defined out here because sendTraffic is declared after the class. The ASSERT leaves just this
// function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void StatisticsRead::moreTraffic() {
    const int64_t before = counter("va", "tx_packets");
    sendTraffic();
    ASSERT_TRUE(test::eventually([&] { return counter("va", "tx_packets") > before; }, std::chrono::seconds(60)));
}

test::TestNamespace addressedVeth() {
    test::TestNamespaceOptions options;
    options.ownSys = true;
    options.veths = {test::TestVeth{"va", "vb", "10.77.0.1/24", "10.77.0.2/24"}};
    return test::TestNamespace(options);
}

TEST_F(StatisticsRead, CountersOfThePortAndItsVlanAreTheKernelsOwn) {
    test::expectPassed(addressedVeth().run([&] {
        setUpWorld();
        sendTraffic();
        // A received packet shows that the peer has answered, so both directions have something to
        // count. IPv6 is silenced after that, to let the counters come to rest before they are
        // compared.
        ASSERT_TRUE(test::eventually([] { return counter("va", "rx_packets") > 0; }, std::chrono::seconds(60)));
        quietIpv6();
        host.write("proc/net/dev", devLine("va", 1000, 1000));
        // 6000 megabits are 6000 * 1048576 / 8 = 786,432,000 bytes. Gained in the one faked
        // second, they give the 6000.0 expected below, which is 60 percent of a 10000 megabit
        // link.
        secondDev = devLine("va", 1000 + bytesFor(6000), 1000 + bytesFor(6000));

        Value shown;
        bool steady = false;
        // A late frame between the class's reading and the test's own would make the comparisons
        // below fail by chance. The sum of both packet counters is taken before and after, and a
        // read is accepted if it did not move; five attempts are allowed.
        for (int attempt = 0; attempt < 5 && !steady; ++attempt) {
            const int64_t before = counter("va", "tx_packets") + counter("va", "rx_packets");
            shown = read({test::PORT_ID});
            steady = before == counter("va", "tx_packets") + counter("va", "rx_packets");
        }
        ASSERT_TRUE(steady);
        EXPECT_EQ(shown["Name"], "va");
        EXPECT_EQ(shown["NICName"], "va");
        EXPECT_GT(shown["TxPackets"].get<int64_t>(), 0);
        EXPECT_EQ(shown["TxPackets"], counter("va", "tx_packets"));
        EXPECT_EQ(shown["RxPackets"], counter("va", "rx_packets"));
        EXPECT_EQ(shown["FrameErrors"], counter("va", "rx_frame_errors"));
        EXPECT_EQ(shown["MissedErrors"], counter("va", "rx_missed_errors"));
        EXPECT_EQ(shown["CRCErrors"], counter("va", "rx_crc_errors"));
        // Errors and drops are reported as one figure for both directions, unlike the packet
        // counts, which stay separate.
        EXPECT_EQ(shown["ErrorPackets"], counter("va", "tx_errors") + counter("va", "rx_errors"));
        EXPECT_EQ(shown["DroppedPackets"], counter("va", "tx_dropped") + counter("va", "rx_dropped"));
        EXPECT_EQ(shown["RxSpeedMbps"], 6000.0);
        EXPECT_EQ(shown["TxSpeedMbps"], 6000.0);
        EXPECT_EQ(shown["BandwidthUsage"], 60.0);
        const auto reply =
            JsonFile::load(test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/Statistics.json");
        ASSERT_TRUE(reply);
        // Checks that each key of the shipped reply is present. The values are not compared, as
        // they belong to another machine's port.
        for (const auto& [key, value] : reply->items()) EXPECT_TRUE(shown.contains(key)) << key;

        // A VLAN: its own interface's counters, the parent's bandwidth.
        ASSERT_EQ(test::ip({"tuntap", "add", "dev", "va.100", "mode", "tap"}), 0);
        host.write("proc/net/vlan/config",
                   "VLAN Dev name    | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\nva.100         | 100  | va\n");
        // The fake clock has not moved since the bandwidth sample, so it is still in force. A new
        // one would find the same bytes at both readings and show 0 instead of 60.
        const Value vlan = read({test::PORT_ID, "100"});
        EXPECT_EQ(vlan["Name"], "va.100");
        EXPECT_EQ(vlan["TxPackets"], counter("va.100", "tx_packets"));
        EXPECT_EQ(vlan["BandwidthUsage"], 60.0);

        Statistics other;
        // Id 200 is not in the VLAN table, so the call returns the error itself. That is why read
        // is not used here: it expects a null answer.
        EXPECT_EQ(other.getAllInfo({test::PORT_ID, "200"}), ResultPair(404, "The resource does not exist.").toValue());

        // Mesh detection configured: zero bandwidth, counters not read.
        JsonFile::store(root.file("config/MeshDetect.ini"), Value::object());
        // The stored file is an empty object, so no key in it is needed to switch the reading
        // over.
        const Value mesh = read({test::PORT_ID});
        EXPECT_EQ(mesh["BandwidthUsage"], 0);
        EXPECT_EQ(mesh["RxSpeedMbps"], 0);
        EXPECT_EQ(mesh["TxSpeedMbps"], 0);
        EXPECT_TRUE(mesh["TxPackets"].is_null());
    }));
}

// A GET through the registry of a member nothing lists answers as the
// collections' missing members do; an existing team, bridge or further
// port that is no physical port still reads all null.
TEST_F(StatisticsRead, MembersThatDoNotExistAnswerNotFound) {
    test::expectPassed(addressedVeth().run([&] {
        setUpWorld();
        ASSERT_EQ(test::ip({"link", "add", "br0", "type", "bridge"}), 0);
        Linux::Bridge bridges;
        // Listing the bridges is what gives br0 the id bridge00 that the requests below use.
        ASSERT_TRUE(bridges.getAllInfo({}).is_null());
        ASSERT_EQ(bridges.items(), Value::array({"bridge00"}));
        const auto get = [](const LibAdapter::Items& items) {
            return LibAdapter::libRESTfulGetInterface("Statistics", false, items);
        };
        // Covers the ways to miss: a word that is no id, team and bridge ids that nothing holds, a
        // port id with a suffix, and VLANs that neither the bridge nor the port has.
        const std::vector<LibAdapter::Items> missing = {
            {Value("bogus")},   {Value("team00")}, {Value("bridge01")}, {Value(test::PORT_ID + std::string("_1"))},
            {Value("bridge00"), Value("100")},     {Value(test::PORT_ID), Value("200")}};
        const auto expectMissing = [&](const char* when) {
            for (const auto& items : missing) {
                const Value reply = get(items);
                // A reply without the key yields null here, so it fails the comparison with a
                // readable message.
                EXPECT_EQ(reply.value("status", Value()), 404) << when << " " << toJsonText(items[0]);
                EXPECT_EQ(reply.value("message", Value()), "The resource does not exist.") << toJsonText(items[0]);
            }
        };
        expectMissing("plain");
        // The bridge exists, so it must not fall in with the missing ones: status 200, but with
        // null values, since it is no physical port.
        const Value bridge = get({Value("bridge00")});
        ASSERT_EQ(bridge.value("status", Value()), 200) << bridge.dump();
        for (const char* key : {"Name", "TxPackets", "RxPackets", "BandwidthUsage"})
            EXPECT_TRUE(bridge["message"][key].is_null()) << key;
        const Value served = get({Value(test::PORT_ID)});
        ASSERT_EQ(served.value("status", Value()), 200) << served.dump();
        EXPECT_EQ(served["message"]["Name"], "va");

        // Mesh detection replaces the values with zeros, which must not hide that a member is
        // missing. The same list is therefore asked again and still has to give 404, while the
        // existing bridge now shows 0 in place of null.
        JsonFile::store(root.file("config/MeshDetect.ini"), Value::object());
        expectMissing("with mesh detection");
        EXPECT_EQ(get({Value("bridge00")})["message"]["BandwidthUsage"], 0);
    }));
}

// The NIC error log through the registry's own calls: its first run reads
// the port with getAllInfo, which stores the traffic counters in the kept
// object's record too; every later line must carry the counters of its own
// run, as the kernel counts them then.
TEST_F(StatisticsRead, EachLoggedLineCarriesTheCountersOfItsRun) {
    test::expectPassed(addressedVeth().run([&] {
        // Capturing starts before the port is set up, so lines logged from the first run on are in
        // the records.
        test::LogCapture captured(log::nicErrorLogger());
        setUpWorld();
        quietIpv6();
        const LibAdapter::Items items{Value(test::PORT_ID)};
        // A timer run while the kernel's counters hold still, and the last
        // line logged then.
        const auto steadyRun = [&]() -> std::optional<Value> {
            for (int attempt = 0; attempt < 5; ++attempt) {
                const int64_t before = counter("va", "tx_packets") + counter("va", "rx_packets");
                // A minute of fake time is far beyond the two-second refreshInterval, so this run
                // does not lean on the bandwidth sample of the one before.
                clock.advance(std::chrono::seconds(60));
                const Value run =
                    LibAdapter::libTimerInterface("Statistics", "Statistics", false, nullptr, nullptr, items);
                EXPECT_EQ(run.value("status", Value()), 200) << run.dump();
                // Packets were counted while the run was going on, so its line can't be matched to
                // one state of the kernel. The attempt is dropped and the run repeated.
                if (before != counter("va", "tx_packets") + counter("va", "rx_packets")) continue;
                const auto records = captured.records();
                if (records.empty()) return std::nullopt;
                const std::string& line = records.back().message;
                EXPECT_EQ(line.rfind("va: ", 0), 0u) << line;
                // Each line is the interface name, a colon and a blank, then JSON text. Cutting
                // the four characters of "va: " leaves the JSON to parse.
                return parseJsonText(line.substr(4));
            }
            ADD_FAILURE() << "the counters of va never held still";
            return std::nullopt;
        };
        sendTraffic();
        ASSERT_TRUE(test::eventually([] { return counter("va", "tx_packets") > 0; }, std::chrono::seconds(60)));
        // The result is dropped on purpose: this run just brings the kept object into the state in
        // which its record already holds traffic counters.
        steadyRun();  // getAllInfo
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // Fresh packets before each round make tx_packets differ from the round before, so a
            // line repeating old counters cannot pass.
            ASSERT_NO_FATAL_FAILURE(moreTraffic());
            const std::optional<Value> logged = steadyRun();
            ASSERT_TRUE(logged && logged->is_object());
            EXPECT_EQ((*logged)["tx_packets"], counter("va", "tx_packets"));
            EXPECT_EQ((*logged)["rx_packets"], counter("va", "rx_packets"));
            EXPECT_EQ((*logged)["rx_errors"], counter("va", "rx_errors"));
            EXPECT_EQ((*logged)["tx_dropped"], counter("va", "tx_dropped"));
        }
    }));
}

// The error timer keeps the port's object; the route reads the resource the
// registry stores from it. Each run must leave there what the kernel counts
// now, not what the first run found.
TEST_F(StatisticsRead, EveryErrorTimerRunRefreshesWhatTheRouteReads) {
    test::expectPassed(addressedVeth().run([&] {
        setUpWorld();
        quietIpv6();
        const LibAdapter::Items items{Value(test::PORT_ID)};
        // A run while the kernel's counters hold still, its bandwidth sample
        // sending megabits each way, and what GET serves then.
        const auto steadyRun = [&](int64_t megabits) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                // The table is rewritten on each attempt because the sleeper leaves the second one
                // in place. Without this a repeated run would start from the end values and
                // measure 0.
                host.write("proc/net/dev", devLine("va", 1000, 1000));
                secondDev = devLine("va", 1000 + bytesFor(megabits), 1000 + bytesFor(megabits));
                const int64_t before = counter("va", "tx_packets") + counter("va", "rx_packets");
                clock.advance(std::chrono::seconds(60));
                const Value run = LibAdapter::libTimerInterface("Statistics", "Statistics", false, nullptr, nullptr,
                                                                items);
                EXPECT_EQ(run.value("status", Value()), 200) << run.dump();
                if (before == counter("va", "tx_packets") + counter("va", "rx_packets")) {
                    // The GET follows the run directly, so it shows what that run stored for the
                    // route.
                    const Value served = LibAdapter::libRESTfulGetInterface("Statistics", false, items);
                    EXPECT_EQ(served.value("status", Value()), 200) << served.dump();
                    return served.value("message", Value());
                }
            }
            ADD_FAILURE() << "the counters of va never held still";
            return Value();
        };
        // With 0 megabits both tables are equal, which must read as a speed of 0.0 and not as
        // null.
        const Value first = steadyRun(0);
        EXPECT_EQ(first["TxPackets"], counter("va", "tx_packets"));
        EXPECT_EQ(first["TxSpeedMbps"], 0.0);

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const int64_t before = counter("va", "tx_packets");
            ASSERT_NO_FATAL_FAILURE(moreTraffic());
            // The rounds use 1000 and then 2000 megabits, so a speed left over from an earlier run
            // differs from the one expected.
            const int64_t megabits = 1000 * (round + 1);
            const Value shown = steadyRun(megabits);
            EXPECT_GT(shown["TxPackets"].get<int64_t>(), before);
            EXPECT_EQ(shown["TxPackets"], counter("va", "tx_packets"));
            EXPECT_EQ(shown["RxPackets"], counter("va", "rx_packets"));
            EXPECT_EQ(shown["DroppedPackets"], counter("va", "tx_dropped") + counter("va", "rx_dropped"));
            EXPECT_EQ(shown["TxSpeedMbps"], static_cast<double>(megabits));
        }
    }));
}

TEST_F(StatisticsRead, BandwidthFromTwoSamples) {
    // One row per case: bytes at the first and second reading, then the expected speeds and usage.
    // A null means that no figure can be given, which is different from an idle link's 0.0.
    struct Case {
        const char* what;
        int64_t rx0, tx0, rx1, tx1;
        Value rx, tx, usage;
    };
    const int64_t big = bytesFor(100000);
    // Counters going from 0 to 5000 give null, as there is no real starting point. A receive count
    // falling from 13,107,200,000 to 1000 gives 0, and usage is 0 too although 6000 is sent. 15000
    // megabits are cut to the link's 10000, hence 100 percent.
    const std::vector<Case> cases = {
        {"6000 each way", 1000, 1000, 1000 + bytesFor(6000), 1000 + bytesFor(6000), 6000.0, 6000.0, 60.0},
        {"idle", 0, 0, 0, 0, 0.0, 0.0, 0.0},
        {"counters appearing", 0, 0, 5000, 5000, nullptr, nullptr, nullptr},
        {"receive wrapped", big, 1000, 1000, 1000 + bytesFor(6000), 0.0, 6000.0, 0.0},
        {"over capacity", 1000, 1000, 1000 + bytesFor(15000), 1000 + bytesFor(10000), 10000.0, 10000.0, 100.0},
    };
    test::expectPassed(addressedVeth().run([&] {
        setUpWorld();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Drops the bandwidth table kept from the previous case; otherwise that case's figures
            // could be served again.
            Statistics::resetForTest();
            clock.advance(std::chrono::seconds(10));
            // The heading lines and the lo row, whose bytes change from 5 to 9, check that the row
            // of va is the one picked out.
            host.write("proc/net/dev", "Inter-|   Receive\n face |bytes\n" + devLine("lo", 5, 5) + devLine("va", c.rx0, c.tx0));
            secondDev = "Inter-|   Receive\n face |bytes\n" + devLine("lo", 9, 9) + devLine("va", c.rx1, c.tx1);
            const Value shown = read({test::PORT_ID});
            EXPECT_EQ(shown["RxSpeedMbps"], c.rx);
            EXPECT_EQ(shown["TxSpeedMbps"], c.tx);
            EXPECT_EQ(shown["BandwidthUsage"], c.usage);
        }

        // One sample serves every reader for the interval; a failed one
        // keeps the table and is tried again at the next call.
        Statistics::resetForTest();
        host.write("proc/net/dev", devLine("va", 1000, 1000));
        secondDev = devLine("va", 1000 + bytesFor(6000), 1000 + bytesFor(6000));
        // The cases above have counted up samples too, so it starts again from 0 here.
        samples = 0;
        read({test::PORT_ID});
        // Half a second later the sample is still within the two-second interval: the second read
        // gives the same 60 and samples stays at 1.
        clock.advance(std::chrono::milliseconds(500));
        EXPECT_EQ(read({test::PORT_ID})["BandwidthUsage"], 60.0);
        EXPECT_EQ(samples, 1);
        clock.advance(std::chrono::seconds(5));
        std::filesystem::remove(host.proc() + "/net/dev");
        // With secondDev empty the sleeper writes nothing; it would otherwise bring the removed
        // file back in the middle of the sample and let it succeed.
        secondDev.clear();
        EXPECT_EQ(read({test::PORT_ID})["BandwidthUsage"], 60.0);
        EXPECT_EQ(samples, 2);
        // Just one second of fake time, the failed sample's own pause, has passed since the last
        // try. A sample that counted would have covered this read, so the third pause proves that
        // the failure did not start a new interval.
        EXPECT_EQ(read({test::PORT_ID})["BandwidthUsage"], 60.0);
        EXPECT_EQ(samples, 3) << "the failed sample did not count as taken";
    }));
}

// The error logger with the carrier of va flipped from the peer's end; the
// retry thread's pauses are counted and the third one held while the test
// flips again and sends traffic.
class StatisticsErrorLog : public StatisticsRead {
protected:
    // Logs just two counters, which lets line() spell out the whole expected text, and allows ten
    // retry rounds. The sleeper set here replaces the one of StatisticsRead, so secondDev and
    // samples play no part in this class.
    void SetUp() override {
        StatisticsRead::SetUp();
        Value settings = *JsonFile::load(root.file("lib/Linux/config/lib.ini"));
        settings["nicErrorFile"] = Value::array({"tx_packets", "rx_errors"});
        settings["maxRetryNum"] = 10;
        JsonFile::store(root.file("lib/Linux/config/lib.ini"), settings);
        BaseLibClass::setSleeperForTest([this](Clock::Duration step) {
            // The timer run's own bandwidth sample pauses too; only the
            // retry thread's rounds are counted.
            if (step == std::chrono::seconds(1) && !inTimerRun) {
                std::unique_lock lock(mutex);
                ++rounds;
                changed.notify_all();
                // Just the third round blocks, until release() is called; the first two and the
                // later ones pass straight through. The lock is given up while waiting, so the
                // test can still read rounds.
                changed.wait(lock, [&] { return rounds != HELD || released; });
            }
            clock.advance(step);
        });
    }
    // A retry thread held in the sleeper waits without a time limit, so it is let go first. The
    // reset then comes before the base class removes the sleeper and clock that the thread uses.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        Statistics::resetForTest();
        StatisticsRead::TearDown();
    }
    int roundsNow() {
        std::lock_guard lock(mutex);
        return rounds;
    }
    // Waits up to 60 seconds of real time, not of the fake clock, and returns false if the rounds
    // don't come.
    bool waitRounds(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return rounds >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Does one run of the error timer with a new object, so the counters logged last must be kept
    // outside it. The flag marks the pauses made on this thread as not belonging to the retry
    // thread.
    static void timerRun() {
        inTimerRun = true;
        Statistics statistics;
        EXPECT_TRUE(statistics.getStatisticsInfo({test::PORT_ID}).is_null());
        inTimerRun = false;
    }
    // The keys stand in the order of nicErrorFile. rx_errors is fixed at 0, so a line with a
    // receive error would not match.
    static std::string line(int64_t txPackets) {
        return "va: {\"tx_packets\": " + std::to_string(txPackets) + ", \"rx_errors\": 0}";
    }

    static constexpr int HELD = 3;
    // Being thread-local, the flag set in timerRun stays false on the retry thread, whose rounds
    // are counted even while a timer run is under way.
    static thread_local inline bool inTimerRun = false;
    std::mutex mutex;
    std::condition_variable changed;
    // Both rounds and released are shared by the test and the retry thread and are touched under
    // the mutex; changed is notified whenever either moves.
    int rounds = 0;
    bool released = false;
};

TEST_F(StatisticsErrorLog, ChangedCountersLoggedOnceAndEverySecondAfterACarrierFlip) {
    test::expectPassed(addressedVeth().run([&] {
        test::LogCapture captured(log::nicErrorLogger());
        setUpWorld();
        std::ofstream("/proc/sys/net/ipv6/conf/va/disable_ipv6") << "1\n";
        timerRun();
        EXPECT_EQ(captured.count(line(counter("va", "tx_packets"))), 1u) << "the first run logs the port";
        // Nothing was sent since the first run, so the second adds no line.
        timerRun();
        EXPECT_EQ(captured.records().size(), 1u);
        sendTraffic();
        timerRun();
        EXPECT_EQ(captured.count(line(counter("va", "tx_packets"))), 1u);
        EXPECT_EQ(captured.records().size(), 2u);
        // Changed counters alone start no retry thread; that takes a change of the carrier.
        EXPECT_EQ(roundsNow(), 0);

        // Taking the peer's end down removes the carrier of va while va itself stays up.
        ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"link", "set", "vb", "down"}), 0);
        timerRun();
        ASSERT_TRUE(waitRounds(HELD));
        EXPECT_EQ(captured.records().size(), 2u) << "counters unchanged while the link is down";
        ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"link", "set", "vb", "up"}), 0);
        // The second flip comes while the thread is held in its third round, so the count must
        // still be exactly 3. Another thread would have added rounds of its own.
        timerRun();
        EXPECT_EQ(roundsNow(), HELD) << "the running thread is prolonged, no second one starts";
        ASSERT_NO_FATAL_FAILURE(moreTraffic());
        release();
        // The flip grants ten rounds from where the thread stood, so it goes on to 3 + 10 = 13.
        // Without the extension it would end at 10 and this wait would time out.
        ASSERT_TRUE(waitRounds(HELD + 10));
        Statistics::resetForTest();
        EXPECT_EQ(roundsNow(), HELD + 10);
        // All ten rounds after the release could see the new counters, yet they are logged once:
        // two lines from before and this one make three.
        EXPECT_EQ(captured.count(line(counter("va", "tx_packets"))), 1u);
        EXPECT_EQ(captured.records().size(), 3u);
    }));
}

// A physical port id is a pair of addresses joined by one underscore, so a name without one or
// with a third part is refused. The byte counts are columns 1 and 9 of the row, here 12 and 34,
// even when the first is glued to the colon; a row cut short gives an empty list, not half a pair.
TEST(StatisticsPorts, PhysicalTypeAndNicBytes) {
    EXPECT_TRUE(Statistics::checkPhysicalType("0000:ff:00.0_0000:ff:00.1"));
    EXPECT_FALSE(Statistics::checkPhysicalType("team00"));
    EXPECT_FALSE(Statistics::checkPhysicalType("a_b_1"));
    EXPECT_EQ(Statistics::getNicBytes("  eth0:12 1 0 0 0 0 0 0 34 2 0 0 0 0 0 0", "eth0"),
              (std::vector<int64_t>{12, 34}));
    EXPECT_EQ(Statistics::getNicBytes("eth0:12 1 0 0 0 0 0 0 34 2 0 0 0 0 0 0", "eth0"), (std::vector<int64_t>{12, 34}));
    EXPECT_TRUE(Statistics::getNicBytes("  eth0: 12 1", "eth0").empty());
}

}  // namespace
}  // namespace kelo
