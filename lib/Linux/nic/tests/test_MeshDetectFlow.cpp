// Mesh link detection through the collector path: a fixture port backed by
// the real veth end va of a test namespace (sysfs linked whole, so the VLAN
// 4094 interface the start makes shows), the board name through the
// dmidecode stand-in, the BMC simulator on the real IPMI channel, and in
// lib64/ either the recording stand-in of the mesh library or the real one
// with the peer program as the other blade on vb.
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/Linux/nic/MeshDetect.h"
#include "lib/Linux/nic/MeshDetectCLib.h"
#include "lib/Linux/nic/MeshDetectCfg.h"
#include "lib/Linux/nic/NicVlan.h"
#include "lib/Linux/nic/tests/LinkWorld.h"
#include "lib/Linux/nic/tests/NicFixture.h"
#include "native/libmeshprobe/include/meshprobe.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace kelo {
namespace {

using Cfg = Linux::MeshDetectCfg;
using namespace std::chrono_literals;

const std::string ID_A = test::PORT_ID;
// Eleven characters, of which the first eight, "KRD7VBNC", serve as the shorter key in the lookup
// cases.
constexpr const char* BOARD = "KRD7VBNC X1";

// The starts answer with a Value, so expected results are brought into the same form before they
// are compared.
Value pair(int code, const std::string& text) { return ResultPair{code, text}.toValue(); }

// The settings file for the board entries (board name → port table); short
// windows and no debounce, so that tests poll a few times only.
Value meshFile(const Value& boards, int64_t interval = 50) {
    return Value{{"EthernetInterfaceList", boards}, {"SendPktIntervalMS", interval}, {"LostPktAlarmTimeMS", 300},
                 {"LostPktCleanTimeMS", 600},       {"ErrPktAlarmTimeMS", 3600000},  {"ErrPktCleanTimeMS", 21600000},
                 {"IgnoreDetectPeriod", 0}};
}

// The poll object with the BMC heartbeat in the test's hand.
class PolledMesh : public Linux::MeshDetect {
public:
    // 1 stands for a present heartbeat and 0 for a lost one; a test changes it between two polls.
    int heart = 1;

protected:
    int heartStatus() const override { return heart; }
};

// The controls of the recording library stand-in, reached through the
// handle the binding loaded.
struct Stub {
    template <class F>
    static F* control(const char* name) {
        void* handle = MeshDetectCLib::getLibHandle();
        void* symbol = handle ? ::dlsym(handle, name) : nullptr;
        if (!symbol) throw std::runtime_error(std::string("no stand-in control ") + name);
        return reinterpret_cast<F*>(symbol);
    }
    static std::vector<std::string> calls() {
        auto* read = control<size_t(char*, size_t)>("meshstub_calls");
        // The first call, without a buffer, only asks for the length; the extra byte leaves room
        // for the terminator, and the second call fills the text.
        std::string text(read(nullptr, 0) + 1, '\0');
        read(text.data(), text.size());
        std::vector<std::string> lines;
        // Each call ends in a newline, so "a\nb\n" gives "a" and "b"; what follows the last
        // newline, such as the spare zero byte, is dropped.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }
    // The code stays in force until reset(), so a test scripts it after the reset and not before.
    static void script(const char* call, int code) { control<void(const char*, int)>("meshstub_script")(call, code); }
    static void record(uint32_t port, const MESHDETECT_STATISTIC_INFO_S& info) {
        control<void(uint32_t, const MESHDETECT_STATISTIC_INFO_S*)>("meshstub_set_record")(port, &info);
    }
    static void reset() { control<void()>("meshstub_reset")(); }
};

// Slots count from 1: the first value goes to index 1 and index 0 stays zero. Each slot named gets
// 10 packets received of 20 needed; slots not named keep zeros throughout.
MESHDETECT_STATISTIC_INFO_S statistics(std::initializer_list<uint64_t> slotStatus) {
    MESHDETECT_STATISTIC_INFO_S info{};
    size_t slot = 1;
    for (uint64_t v : slotStatus) {
        info.linkStatus[slot] = v;
        info.slotReceivePkt[slot] = 10;
        info.slotNeedReceivePkt[slot] = 20;
        ++slot;
    }
    return info;
}

class MeshDetectFlow : public test::NicFixture {
protected:
    // Inside the world: the port va kept by the registry, sysfs linked
    // whole, the library file and the simulator's channel.
    void setUpWorld(const std::string& library) {
        // The library file must be in place before initCLib() at the end of this set-up loads it.
        nictest::installAs(root, library, "libmeshprobe.so");
        BaseLibClass::setClockForTest(&clock);
        host.linkClassNetToNamespace();
        Linux::Nic::registerClass();
        Linux::registerMeshDetectCollectors();
        const std::string shipped = test::TempInstallRoot::sourceDir() + "/config/";
        test::loadRegistry(root, *JsonFile::load(shipped + "ClassMap.ini"), *JsonFile::load(shipped + "Monitor.ini"));
        // Ties the fixture's PCI function to the real veth end, so that the Nic timer run that
        // follows finds ID_A with the interface va.
        host.linkNet(addPort(), "va");
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "All", true, nullptr, nullptr, {}, 1)["status"], 200);
        // Interface indexes belong to a network namespace, so this one is read here, inside the
        // test's world, and not in SetUp().
        va = if_nametoindex("va");
        ASSERT_NE(va, 0u);
        tools.answer("dmidecode", "t2", std::string("Base Board Information\n\tProduct Name: ") + BOARD + "\n");
        useVlanStandIn();
        // The simulator gives the blade count in fours: 1 means 4 blades, 2 means 8 and 3 means
        // 12. The own slot is 1, which appears as such in the registration and in the reports.
        simulator.updateState([](sim::BmcState& s) {
            s.meshSlotId = 1;
            s.meshBladeFours = 1;
        });
        simulator.start();
        // The channel connects to the simulator's socket, so the simulator is started first, and
        // the wait below makes sure the connection stands before a test uses it.
        device = std::make_shared<Linux::CharDevice>(CharDeviceSettings{socketPath, "cdev"});
        ASSERT_TRUE(device->startRequest().ok());
        ASSERT_TRUE(simulator.waitForConnections(1, 30s));
        ASSERT_EQ(Linux::MeshDetectCLib::initCLib(), (ResultPair{200, "OK."}));
    }
    void TearDown() override {
        // The device is null when the set-up did not get as far as making it. It is stopped before
        // the simulator it is connected to.
        if (device) device->stopRequest();
        simulator.stop();
        test::NicFixture::TearDown();
    }
    void useVlanStandIn() {
        tools.addTool("ip");
        tools.write("ip", "procfs", host.proc());
    }
    // Goes through the dispatcher, whose answer is an object with "status" and "message"; start()
    // below gives the bare code and text instead.
    static Value service(const std::string& model, const std::string& type) {
        return LibAdapter::libRequestInterface(model, type, nullptr);
    }
    void writeFile(const Value& file) { root.write("config/MeshDetect.ini", toJsonText(file)); }
    // The two starts in the collector service's order, called on the
    // objects (the dispatcher answers a success with the attributes).
    static Value start() {
        Cfg settings;
        // Only the code is checked, because the message differs once the library is loaded
        // already.
        EXPECT_EQ(settings.startRequest({})[0], 200);
        Linux::MeshDetect mesh;
        return mesh.startRequest({});
    }
    // The calls expected for one port, in order: register, set the periods, enable. In the first,
    // 3 is the port's value in the settings file, 1 the own slot and the last number the blade
    // count.
    std::vector<std::string> registration(uint32_t blades = 4) const {
        const std::string port = std::to_string(va);
        return {"register_eth_port " + port + " 3 1 " + std::to_string(blades),
                "set_time_config " + port + " 50 300 600 3600000 21600000", "set_enable_by_port " + port + " 1"};
    }

    // The declaration order matters: the socket path is built from the directory and the simulator
    // from the path, and destruction runs the other way, so the directory goes after the
    // simulator.
    test::TempDir dir{"/tmp/kelo-meshflow-"};
    std::string socketPath = dir.file("ipmi.sock");
    sim::BmcSimulator simulator{socketPath};
    std::shared_ptr<Linux::CharDevice> device;
    FakeClock clock;
    uint32_t va = 0;
};

TEST_F(MeshDetectFlow, TheBoardsEntryStartsItsPortsOnTheirVlanInterface) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpWorld("sim/meshstub/libmeshprobe.so");
        EXPECT_EQ(service("MeshDetectCfg", "START")["status"], 200);
        // No settings file is written yet: the settings start still answers 200, and it is the
        // detection start that refuses the empty configuration.
        EXPECT_EQ(service("MeshDetect", "START"),
                  (Value{{"status", 400}, {"message", "MeshDetect configuration is empty."}}));
        struct Case {
            const char* what;
            Value boards;
            Value answer;
            bool registers;
        };
        const Value port{{ID_A, 3}};
        // In the first case both keys match, but the short one lists only an unknown port, so
        // "running" shows that the whole name wins. Seven characters or the tail "X1" do not
        // match. An unknown port in the table changes the message but does not keep the good port
        // from starting.
        const std::vector<Case> cases = {
            {"the whole name", Value{{BOARD, port}, {"KRD7VBNC", Value{{"other", 1}}}},
             pair(200, "MeshDetect is running."), true},
            {"its first 8 characters", Value{{"KRD7VBNC", port}}, pair(200, "MeshDetect is running."), true},
            {"no entry", Value{{"KRD7VBN", port}, {"X1", port}}, pair(400, "MeshDetect configuration check failed."),
             false},
            {"an empty entry", Value{{BOARD, Value::object()}}, pair(400, "Invalid EthernetInterfaceList {}."), false},
            {"a port of no interface", Value{{BOARD, Value{{ID_A, 3}, {"0000:3a:00.0_0000:3b:00.7", 3}}}},
             pair(200, "MeshDetect not running all nic."), true},
        };
        for (const Case& c : cases) {
            Cfg::resetForTest();
            Stub::reset();
            writeFile(meshFile(c.boards));
            EXPECT_EQ(start(), c.answer) << c.what;
            EXPECT_EQ(Stub::calls(), c.registers ? registration() : std::vector<std::string>{}) << c.what;
            EXPECT_EQ(Cfg::getRunningBdfIdxDict(), (c.registers ? std::map<std::string, uint32_t>{{ID_A, va}}
                                                                : std::map<std::string, uint32_t>{}))
                << c.what;
        }
        // The VLAN was made once, then found in the table and set up again.
        const auto ipCalls = tools.calls("ip");
        // Three of the five cases get as far as the port, the first, second and last: the first
        // adds the interface, and all three set it up, hence 1 and 3.
        EXPECT_EQ(std::count(ipCalls.begin(), ipCalls.end(), "link add link va name va.4094 type vlan id 4094"), 1);
        EXPECT_EQ(std::count(ipCalls.begin(), ipCalls.end(), "link set dev va.4094 up"), 3);
        EXPECT_EQ(Linux::NicVlan::checkVlanExist("va", "va.4094", "4094"),
                  (ResultPair{1, "VLANId: 4094 already exists."}));
        EXPECT_NE(test::runToolOutput({"/usr/sbin/ip", "-o", "link", "show", "va.4094"}).second.find(",UP"),
                  std::string::npos);
        // A second start finds the port running and leaves it.
        Stub::reset();
        writeFile(meshFile(Value{{BOARD, port}}));
        Cfg::resetForTest();
        EXPECT_EQ(start(), pair(200, "MeshDetect is running."));
        // Settings and running ports are kept since the start before, so this one succeeds without
        // a further library call.
        EXPECT_EQ(service("MeshDetect", "START")["status"], 200);
        EXPECT_EQ(Stub::calls(), registration()) << "registered once";
        service("MeshDetect", "STOP");
        EXPECT_EQ(Stub::calls().back(), "stop_work");
    }));
}

TEST_F(MeshDetectFlow, APortLeftOutIsStartedAgainByThePollOnceAMinute) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpWorld("sim/meshstub/libmeshprobe.so");
        writeFile(meshFile(Value{{BOARD, Value{{ID_A, 3}}}}));
        PolledMesh poll;
        std::filesystem::remove(tools.dir() + "/ip");
        EXPECT_EQ(poll.startByBDF("va", va, 3), (ResultPair{400, "Add vlan failed."})) << "the kernel's own ip";
        struct Case {
            const char* what;
            std::function<void()> arrange;
            Value answer;
            std::vector<std::string> calls;
        };
        // The cases build on each other and their order matters: the second puts back the blade
        // count that the first changed, and the third brings back the ip that the second removed.
        // Twelve blades are refused before any port is tried, unlike the 4 and 8 used elsewhere.
        const std::vector<Case> cases = {
            {"a blade count of 12", [&] { simulator.updateState([](sim::BmcState& s) { s.meshBladeFours = 3; }); },
             pair(400, "OK, MeshDetect is not enabled or board not support."), {}},
            {"the kernel's own ip", [&] {
                 simulator.updateState([](sim::BmcState& s) { s.meshBladeFours = 1; });
                 tools.remove("ip", "procfs");
                 std::filesystem::remove(tools.dir() + "/ip");
             },
             pair(200, "MeshDetect not running all nic."), {}},
            {"periods refused", [&] {
                 useVlanStandIn();
                 // The refusal ends the sequence at its second call, so no enable call follows and
                 // the port does not count as running.
                 Stub::script("set_time_config", MESHDETECT_ERR_INVALID);
             },
             pair(200, "MeshDetect not running all nic."), {registration()[0], registration()[1]}},
        };
        for (const Case& c : cases) {
            // Comes before arrange(), since a reset afterwards would wipe the code that the last
            // case scripts.
            Stub::reset();
            c.arrange();
            EXPECT_EQ(start(), c.answer) << c.what;
            EXPECT_EQ(Stub::calls(), c.calls) << c.what;
        }
        EXPECT_EQ(poll.startByBDF("vx", 99, 3), (ResultPair{400, "Add vlan failed."})) << "no such parent";

        // The library answers again; the poll's retry waits a minute.
        Stub::reset();
        // Two fours make 8 blades, so the registration below ends in 8, which shows that the retry
        // reads the count anew.
        simulator.updateState([](sim::BmcState& s) { s.meshBladeFours = 2; });
        poll.getAllInfo({});
        // The clock has stood still since the last start, so this is exactly 60 s, which is not
        // yet enough; the further second, 61 s in all, lets the retry through.
        clock.advance(60s);
        poll.getAllInfo({});
        EXPECT_TRUE(Stub::calls().empty()) << "within the minute";
        clock.advance(1s);
        poll.getAllInfo({});
        EXPECT_EQ(Stub::calls(), registration(8));
        EXPECT_TRUE(Cfg::isInit());
        EXPECT_FALSE(Cfg::isFirstStart());
    }));
}

TEST_F(MeshDetectFlow, ABoardWithoutAnEntryIsLoggedOnceAndNeverStarts) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpWorld("sim/meshstub/libmeshprobe.so");
        writeFile(meshFile(Value{{"OTHER", Value{{ID_A, 3}}}}));
        test::LogCapture log;
        EXPECT_EQ(start(), pair(400, "MeshDetect configuration check failed."));
        PolledMesh poll;
        // Each step of 61 s is past the retry's minute, so all three polls are free to try again;
        // the single log line counted below covers the start and these polls together.
        for (int minute = 0; minute < 3; ++minute) {
            clock.advance(61s);
            poll.getAllInfo({});
        }
        EXPECT_FALSE(Cfg::isFirstStart()) << "the poll tried again";
        EXPECT_EQ(log.count("Board is not support."), 1u);
        EXPECT_TRUE(log.contains("Board is not support.", log::Level::Info));
        EXPECT_TRUE(Stub::calls().empty());
    }));
}

TEST_F(MeshDetectFlow, ThePollReportsWhatTheUpPortReadsAndResendsAfterALostHeartbeat) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpWorld("sim/meshstub/libmeshprobe.so");
        writeFile(meshFile(Value{{BOARD, Value{{ID_A, 3}}}}));
        ASSERT_EQ(start(), pair(200, "MeshDetect is running."));
        PolledMesh poll;
        // Slots 5 to 8 are set on purpose although there are only 4 blades: their values must not
        // show up in the report.
        Stub::record(va, statistics({0, 1, 0, 1, 1, 1, 1, 1}));
        auto reports = [&] { return simulator.state().meshReports.size(); };

        poll.getAllInfo({});
        EXPECT_EQ(reports(), 0u) << "first seen: waits";
        poll.getAllInfo({});
        ASSERT_EQ(reports(), 1u);
        const auto frame = simulator.state().meshReports[0];
        ASSERT_EQ(frame.size(), 29u);
        EXPECT_EQ(frame[10], 1) << "own slot";
        // Slot n has its byte at 11 + 2n, so slots 1 to 5 are at 13, 15, 17, 19 and 21. The record
        // holds 0, 1, 0, 1, 1 for them, but slot 5 is beyond the 4 blades and reads 0.
        EXPECT_EQ((std::vector<uint8_t>{frame[13], frame[15], frame[17], frame[19], frame[21]}),
                  (std::vector<uint8_t>{0, 1, 0, 1, 0})) << "slots up to the blade count";
        poll.getAllInfo({});
        EXPECT_EQ(reports(), 1u) << "no change";

        // The statistics stay the same from here on, so the second report can only come from the
        // heartbeat's loss and return; while it is lost nothing is sent.
        poll.heart = 0;
        poll.getAllInfo({});
        EXPECT_EQ(reports(), 1u);
        poll.heart = 1;
        poll.getAllInfo({});
        ASSERT_EQ(reports(), 2u) << "sent in full again";
        EXPECT_EQ(simulator.state().meshReports[1][19], 1);
        EXPECT_EQ(simulator.state().meshReports[1][28], 1) << "sequence";

        // Down: its values leave, nothing is read or sent.
        ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"link", "set", "vb", "down"}), 0);
        // Taking vb down removes the carrier of va, but not necessarily at once; polling before
        // the change shows could still read the port as up.
        ASSERT_TRUE(nictest::eventually([] { return Cfg::getNicLinkStatusByName("va") == Cfg::LINK_DOWN; }));
        // Clears the calls of the earlier polls, so that the empty log below speaks for the poll
        // of the downed port alone.
        Stub::reset();
        poll.getAllInfo({});
        EXPECT_TRUE(Stub::calls().empty());
        EXPECT_TRUE(MeshDetect::getLinkStatus().empty());
        EXPECT_EQ(reports(), 2u);
    }));
}

// The real library on va as slot 1 of 4, the peer program as slot 2 on vb;
// the VLAN stand-in ip makes va.4094 during the start and the relays carry
// VLAN 4094 on both ends.
TEST_F(MeshDetectFlow, TheRealLibraryReportsThePeersSlotSoundAndTheEmptySlotsLost) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpWorld("lib64/libmeshprobe.so");
        writeFile(meshFile(Value{{BOARD, Value{{ID_A, 0}}}}));
        // This start also makes va.4094, which the relay on this side needs, so it precedes the
        // relays.
        ASSERT_EQ(start(), pair(200, "MeshDetect is running."));
        const std::string peer = test::TestNamespace::PEER;
        const auto shown = test::runToolOutput({"/usr/sbin/ip", "-n", peer, "-o", "link", "show", "vb"});
        const auto at = shown.second.find("link/ether ");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(test::ipIn(peer, {"tuntap", "add", "dev", "vb.4094", "mode", "tap"}), 0);
        // "link/ether " is 11 characters long and a MAC in text form 17, six pairs and five
        // colons; vb.4094 thus gets the address of vb.
        ASSERT_EQ(test::ipIn(peer, {"link", "set", "dev", "vb.4094", "address", shown.second.substr(at + 11, 17)}), 0);
        ASSERT_EQ(test::ipIn(peer, {"link", "set", "dev", "vb.4094", "up"}), 0);
        const std::string bin = test::TempInstallRoot::buildDir() + "/bin/";
        test::ChildProcess relayHere({bin + "kelo-vlan-relay", "va"}, true);
        test::ChildProcess relayThere({"/usr/sbin/ip", "netns", "exec", peer, bin + "kelo-vlan-relay", "vb"}, true);
        // Slot 2 of 4, with the same 50, 300 and 600 ms as the settings file, so both ends probe
        // and judge by the same windows.
        test::ChildProcess other(
            {"/usr/sbin/ip", "netns", "exec", peer, bin + "kelo-mesh-peer", "vb", "2", "4", "50", "300", "600"}, true);
        // Each program prints "ready" once it is set up; without these waits the polls could begin
        // before the peer can be heard.
        ASSERT_EQ(relayHere.readLine(nictest::BOUND).value_or(""), "ready");
        ASSERT_EQ(relayThere.readLine(nictest::BOUND).value_or(""), "ready");
        ASSERT_EQ(other.readLine(nictest::BOUND).value_or(""), "ready");

        PolledMesh poll;
        sim::Frame seen;
        EXPECT_TRUE(nictest::eventually([&] {
            poll.getAllInfo({});
            // Looks through all reports so far, since an early one may still show the peer's slot
            // as lost and a report is sent only on a change.
            for (const auto& frame : simulator.state().meshReports) {
                // The size check comes first and guards the indexes. By 11 + 2n, byte 15 is the
                // peer's slot 2, which must be clear, and bytes 17 and 19 are the empty slots 3
                // and 4.
                if (frame.size() == 29 && frame[15] == 0 && (frame[17] & 1) && (frame[19] & 1)) {
                    seen = frame;
                    return true;
                }
            }
            return false;
        })) << "reports: " << simulator.state().meshReports.size();
        EXPECT_EQ(seen[10], 1);
        EXPECT_TRUE(std::any_of(seen.begin() + 13, seen.begin() + 28, [](uint8_t b) { return b != 0; }));
        service("MeshDetect", "STOP");
    }));
}

}  // namespace
}  // namespace kelo
