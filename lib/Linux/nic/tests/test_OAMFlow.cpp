// OAM link-fault supervision through the collector path: ports of the
// fixture tree backed by the real veth ends va and vc of a test namespace,
// kept by the model registry as the Nic timer keeps them, the real OAM
// library (its quick-start build) loaded from the test install root, and the
// OAM peer program on vb. Covers the services' START and STOP, the port
// and counter reads, the configuration changes and their lock.
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/OAMCLib.h"
#include "lib/Linux/nic/OAMCfg.h"
#include "lib/Linux/nic/tests/LinkWorld.h"
#include "lib/Linux/nic/tests/NicFixture.h"
#include "native/liblinkoam/include/linkoam.h"
#include "testsupport/RegistryFixture.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace kelo {
namespace {

using Library = Linux::OAMCLib;
using Model = Linux::OAMCfg;

constexpr const char* PORT_C = "0000:3b:00.1";
const std::string ID_A = test::PORT_ID;
// Built from the root and the PCI address like the ID it must match, so that it names the port
// that setUpWorld() adds with PORT_C.
const std::string ID_C = std::string(test::ROOT) + "_" + PORT_C;

// The first name of each pair is the end that backs a port. The other ends, vb and vd, are reached
// through the PEER namespace, where the tests run the peer program and take a link down.
test::TestNamespace twoLinks() {
    test::TestNamespaceOptions options;
    options.ownSys = true;
    options.veths = {test::TestVeth{"va", "vb"}, test::TestVeth{"vc", "vd"}};
    return test::TestNamespace(options);
}

// These times pass the configuration's check, so a test that wants a refusal changes one field of
// this record.
Value config(const std::string& list, bool enable = true) {
    return Value{{"Enable", enable},
                 {"EthernetInterfaceList", list},
                 {"PassiveMode", false},
                 {"SendPktIntervalMS", 100},
                 {"LostLinkTimeMS", 1000}};
}

Value pair(int code, const std::string& text) { return ResultPair{code, text}.toValue(); }

class OAMFlow : public test::NicFixture {
protected:
    // Inside the world: va up with link, vc up without (vd down), both
    // ports kept by the registry, the library in lib64.
    void setUpWorld() {
        nictest::installAs(root, "sim/linkoam/liblinkoam.so", "liblinkoam.so");
        Linux::Nic::registerClass();
        Linux::registerOAMCollectors();
        // The registry is filled from the shipped ClassMap.ini and Monitor.ini, so the tests run
        // against the real model and action entries and not against copies of them.
        const std::string shipped = test::TempInstallRoot::sourceDir() + "/config/";
        test::loadRegistry(root, *JsonFile::load(shipped + "ClassMap.ini"), *JsonFile::load(shipped + "Monitor.ini"));
        host.linkNet(addPort(), "va");
        host.linkNet(addPort(PORT_C), "vc");
        // A veth end loses its carrier when its peer goes down, so vc stays up but without link.
        // This has to happen before refreshPorts(), which puts the state of the ports into the
        // registry.
        ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"link", "set", "vd", "down"}), 0);
        refreshPorts();
        // The lookup must run inside the test namespace, because the indexes are valid only there.
        // A failed ASSERT in this helper leaves the helper, not the calling test.
        va = if_nametoindex("va");
        vc = if_nametoindex("vc");
        ASSERT_NE(va, 0u);
        ASSERT_NE(vc, 0u);
    }
    // One run of the Nic timer's port actions.
    void refreshPorts() {
        // Each run passes a higher cycle number than the one before. The All action goes first,
        // then Dynamic for each of the two ports.
        ++cycles;
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "All", true, nullptr, nullptr, {}, cycles)["status"], 200);
        for (const std::string& id : {ID_A, ID_C})
            ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, {id}, cycles)["status"],
                      200);
    }
    // Reads what the registry already holds and refreshes nothing, so a change shows only after
    // refreshPorts() or oamState() has run. A port that is not kept gives a null value.
    static Value kept(const std::string& model, const std::string& id) {
        const auto cached = LibAdapter::getExistResource(model, LibAdapter::ALL_SLOT, {id});
        return cached ? *cached : Value();
    }
    // One run of the OAM_Dynamic action for a port: its cached reply.
    static Value oamState(const std::string& id) {
        return LibAdapter::libTimerInterface("OAM", "Dynamic", false, nullptr, nullptr, {id});
    }
    // The counters are served from the record that oamState() leaves behind. Without an earlier
    // oamState() for the port the answer is 404.
    static Value counters(const std::string& id) { return LibAdapter::libRESTfulGetInterface("OAMStat", false, {id}); }
    static Value service(const std::string& model, const std::string& type) {
        return LibAdapter::libRequestInterface(model, type, nullptr);
    }
    // Asks the library itself, so that its view can be compared with the running list that the
    // configuration keeps.
    static bool registered(uint32_t ifindex) { return Library::libLinkOAMGetDiscoveryInfo(ifindex).has_value(); }
    static std::set<uint32_t> running() {
        const auto list = OAMCfg::OAMRunningIdxListGet();
        return {list.begin(), list.end()};
    }
    template <class Keys>
    static void expectAllEmpty(const Value& record, const Keys& keys) {
        ASSERT_TRUE(record.is_object());
        for (std::string_view key : keys) {
            // Presence is checked on its own, because value() with a null default would let a
            // missing key pass as an empty one.
            EXPECT_TRUE(record.contains(key)) << key;
            EXPECT_TRUE(record.value(key, Value()).is_null()) << key;
        }
    }

    int64_t cycles = 0;
    uint32_t va = 0;
    uint32_t vc = 0;
};

TEST_F(OAMFlow, ServicesStartOnTheConfiguredPortsAndThePortReadsShowTheLinkAndItsCounters) {
    test::expectPassed(twoLinks().run([&] {
        setUpWorld();
        // OAM has no configuration until OAMConfig has started, so this START is refused. The
        // order below, OAMConfig first and OAM second, is the one that works.
        EXPECT_EQ(service("OAM", "START"), (Value{{"status", 400}, {"message", "OAM configuration is empty."}}));
        EXPECT_EQ(kept("Nic", ID_A)["IsOAMEnabled"], false) << "no configuration yet";
        root.write("config/OAM.ini", toJsonText(config("vx, va,vc")));

        ASSERT_EQ(service("OAMConfig", "START")["status"], 200);
        ASSERT_TRUE(Library::isLoaded());
        ASSERT_EQ(service("OAM", "START")["status"], 200);
        EXPECT_EQ(running(), (std::set<uint32_t>{va, vc})) << "the absent vx skipped, vc kept without link";
        EXPECT_TRUE(registered(va) && registered(vc));
        // IsOAMEnabled is part of the cached port record, which still holds the false from before
        // the START. Another timer run is needed before it turns true.
        refreshPorts();
        EXPECT_EQ(kept("Nic", ID_A)["IsOAMEnabled"], true);
        EXPECT_EQ(kept("Nic", ID_C)["IsOAMEnabled"], true);

        EXPECT_EQ(counters(ID_A)["status"], 404) << "no OAM state read yet";
        test::ChildProcess peer({"/usr/sbin/ip", "netns", "exec", test::TestNamespace::PEER,
                                 test::TempInstallRoot::buildDir() + "/sim/kelo-oam-peer", "vb", "passive", "100",
                                 "1000"},
                                true);
        // An absent line becomes an empty string, which fails the comparison instead of throwing.
        ASSERT_EQ(peer.readLine(nictest::BOUND).value_or("").rfind("ready ", 0), 0u);
        Value state;
        EXPECT_TRUE(nictest::eventually([&] {
            state = oamState(ID_A);
            return state["status"] == 200 && state["message"]["OAMDiscoveryState"] == SEND_ANY;
        })) << state;
        Value shown;
        // Each round runs the state action first, since that is what renews the counters; polling
        // counters() alone would return the same record again and again. The is_number() test
        // comes before get(), which throws on a null value.
        EXPECT_TRUE(nictest::eventually([&] {
            oamState(ID_A);
            shown = counters(ID_A);
            return shown["status"] == 200 && shown["message"]["OAMSendPktCnt"].is_number() &&
                   shown["message"]["OAMSendPktCnt"].get<uint64_t>() > 0 &&
                   shown["message"]["OAMRecvPktCnt"].get<uint64_t>() > 0;
        })) << shown;
        const Value record = kept("OAM", ID_A);
        EXPECT_EQ(record["NICName"], "va");
        EXPECT_EQ(record["NICIndex"], va);
        EXPECT_EQ(record["IsOAMEnabled"], true);
        for (const char* key : {"OAMDiscoveryState", "OAMPktState", "OAMLostLinkState"})
            EXPECT_TRUE(record[key].is_number_unsigned()) << key;
        for (std::string_view key : oam::Statistics::COUNTERS) EXPECT_TRUE(shown["message"].contains(key)) << key;

        // The counters come from the record kept with the state: the library
        // no longer knows the port, the same counters are served.
        const Value before = counters(ID_A);
        // The port is taken from the library behind the model's back. Had counters() asked the
        // library, it would fail now, as the state read after it does.
        ASSERT_EQ(Library::libLinkOAMUnregister(va), 0);
        EXPECT_EQ(counters(ID_A), before);
        EXPECT_EQ(oamState(ID_A), (Value{{"status", 400}, {"message", "Failed to get discovery info."}}));
        // Registers va again, so that the STOP at the end has both ports to unregister.
        EXPECT_EQ(Library::libLinkOAMRegister(va), 0);

        // A port without link shows both resources empty.
        const Value down = oamState(ID_C);
        ASSERT_EQ(down["status"], 200) << down;
        expectAllEmpty(down["message"], OAM::ATTRIBUTES);
        const Value downCounters = counters(ID_C);
        ASSERT_EQ(downCounters["status"], 200) << downCounters;
        expectAllEmpty(downCounters["message"], oam::Statistics::COUNTERS);
        EXPECT_TRUE(downCounters["message"]["IsOAMEnabled"].is_null());

        // STOP clears the running list and the library's registrations together; the checks below
        // look at both, since either could be left behind alone.
        service("OAM", "STOP");
        EXPECT_TRUE(OAMCfg::OAMRunningIdxListGet().empty());
        EXPECT_FALSE(registered(va) || registered(vc));
        EXPECT_EQ(service("OAMConfig", "STOP")["status"], 200);
        EXPECT_TRUE(Library::isLoaded()) << "the library stays loaded";
    }));
}

TEST_F(OAMFlow, AChangeRestartsOamOrRunsTheFormerPortsAgain) {
    test::expectPassed(twoLinks().run([&] {
        setUpWorld();
        root.write("config/OAM.ini", toJsonText(config("va")));
        Model model;
        ASSERT_EQ(model.startRequest({}), pair(200, "OK."));
        ASSERT_EQ(service("OAM", "START")["status"], 200);
        ASSERT_EQ(running(), std::set<uint32_t>{va});
        // Computed from the stored configuration at the moment of the call, so it still matches
        // after earlier cases have changed that configuration.
        auto etag = [] { return Value(OAMCfg::GenerateETag(*OAMCfg::OAMCfgGet())); };
        auto storedList = [] { return (*OAMCfg::OAMCfgGet())["EthernetInterfaceList"]; };

        // The cases share one model and run in order, each starting from what the one before left.
        // A refused change must therefore leave the ports, their registration and the stored list
        // as they were.
        struct Case {
            const char* what;
            Value data;
            bool withETag;
            Value answer;
            std::set<uint32_t> runs;  // the running ports afterwards
            Value list;               // the stored list afterwards
        };
        Value badInterval = config("va");
        badInterval["SendPktIntervalMS"] = 150;
        Value textEnable = config("va");
        textEnable["Enable"] = "va";
        // With If-Match, one missing or linkless port refuses the whole change. Without it,
        // missing ports are dropped and a linkless one is kept, as long as some port remains:
        // "vx,va,, va ,vc" is stored as "va, vc". The next case sends "va,vc", which names the
        // same ports but differs as text, so it restarts OAM instead of answering "not changed".
        const std::vector<Case> cases = {
            {"same values", config("va"), true, pair(200, "OK, configuration not changed."), {va}, "va"},
            {"failed check", badInterval, true, pair(400, "OAM config check failed."), {va}, "va"},
            {"Enable as a text", textEnable, false, pair(400, "OAM config check failed."), {va}, "va"},
            {"a missing port with If-Match", config("va, vx"), true, pair(400, "NIC 'vx' does not exist."), {va},
             "va"},
            {"a down port with If-Match", config("va, vc"), true, pair(400, "NIC vc is not UP(NoLink)."), {va}, "va"},
            {"no port of the inventory", config("vx,vy"), false, pair(400, "No available interface configured."),
             {va}, "va"},
            {"repeated and empty names without If-Match", config("vx,va,, va ,vc"), false,
             pair(200, "OAM is running."), {va, vc}, "va, vc"},
            {"only blanks differ", config("va,vc"), false, pair(200, "OAM is running."), {va, vc}, "va, vc"},
            {"not enabled", config("va", false), true, pair(200, "OK, OAM is not enabled."), {}, "va"},
        };
        for (const Case& c : cases) {
            const Value answer = model.patchRequest({c.data, c.withETag ? etag() : Value()});
            EXPECT_EQ(answer, c.answer) << c.what;
            EXPECT_EQ(running(), c.runs) << c.what;
            EXPECT_EQ(storedList(), c.list) << c.what;
            // Both ports are checked against the expected set, so a port that runs without being
            // wanted fails as well as one that is missing.
            for (uint32_t port : {va, vc}) EXPECT_EQ(registered(port), c.runs.contains(port)) << c.what << " " << port;
        }

        const Value before = *OAMCfg::OAMCfgGet();
        // The tag does not match the stored configuration, so the change is refused before
        // anything is stored.
        EXPECT_EQ(model.patchRequest({config("vc"), "0123456789abcdef"}), pair(400, "If-Match value is invalid"));
        EXPECT_EQ(*OAMCfg::OAMCfgGet(), before);
        // The stored file: the last accepted record, sorted and hex-encoded.
        const std::string file = root.read("config/OAM.ini");
        EXPECT_EQ(file.find("Enable"), std::string::npos) << "hex-encoded";
        const auto loaded = JsonFile::load(root.file("config/OAM.ini"));
        ASSERT_TRUE(loaded);
        std::vector<std::string> keys;
        for (const auto& [key, value] : loaded->items()) {
            keys.push_back(key);
            // A key that is only in the file would be compared with null here; a key missing from
            // the file is caught by the count below.
            EXPECT_EQ(value, before.value(key, Value())) << key;
        }
        EXPECT_EQ(keys.size(), before.size());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }));
}

// A change held inside its start, on the first port's library calls (after
// it took the running list, before it stored the new one); a second change
// waits for it whole. Interleaved, the second's list would be overwritten by
// the first's although the second's configuration is the one stored.
struct Hold {
    // One mutex guards the flags and the events, and one condition variable announces changes to
    // them, because the test and both changing threads use them.
    std::mutex mutex;
    std::condition_variable changed;
    // True until the first port start, which clears it, so exactly one call is held and later ones
    // pass straight through.
    bool armed = true;
    bool holding = false;
    bool released = false;
    std::vector<std::string> events;

    void note(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

class HeldOAM : public Linux::OAM {
public:
    explicit HeldOAM(Hold& hold) : hold_(hold) {}
    void startOAMByPort(uint32_t ifindex, const Value& config) override {
        std::unique_lock lock(hold_.mutex);
        if (hold_.armed) {
            hold_.armed = false;
            hold_.holding = true;
            hold_.changed.notify_all();
            // Waiting gives up the mutex, so the other threads can still note events and count
            // them. The wait is bounded, so a test that does not release the hold cannot hang here
            // for good.
            hold_.changed.wait_for(lock, nictest::BOUND, [&] { return hold_.released; });
        }
        // The real start runs without the hold's mutex. Otherwise this mutex could keep the second
        // change back and hide a missing lock in the model.
        lock.unlock();
        Linux::OAM::startOAMByPort(ifindex, config);
    }

private:
    Hold& hold_;
};

class HeldModel : public Model {
public:
    explicit HeldModel(Hold& hold) : hold_(hold) {}
    ResultPair startOAMProcess(Value& config, bool ignoreUnavailable) override {
        // Noted before the start, with "started" noted after it returns, so anything the other
        // change did in between would show up between the two events.
        hold_.note("start " + config["EthernetInterfaceList"].get<std::string>());
        HeldOAM oam(hold_);
        const ResultPair result = oam.startOAM(config, ignoreUnavailable);
        hold_.note("started");
        return result;
    }
    void stopOAMProcess() override {
        hold_.note("stop");
        HeldOAM(hold_).stopOAM();
    }

private:
    // Refers to the test's Hold, which must outlive the model; the test declares it first for that
    // reason.
    Hold& hold_;
};

TEST_F(OAMFlow, ASecondChangeWaitsForTheWholeFirst) {
    test::expectPassed(twoLinks().run([&] {
        setUpWorld();
        // Another model object does the start. The changes below build on it because the
        // configuration is read through a static call and does not belong to one object.
        ASSERT_EQ(Model().startRequest({}), pair(200, "OK."));
        Hold hold;
        HeldModel model(hold);
        Value firstAnswer;
        Value secondAnswer;
        // Both changes come without If-Match, since vc has no link and would be refused with one.
        // The answers are read only after the threads have joined.
        std::thread first([&] { firstAnswer = model.patchRequest({config("va, vc"), Value()}); });
        {
            std::unique_lock lock(hold.mutex);
            ASSERT_TRUE(hold.changed.wait_for(lock, nictest::BOUND, [&] { return hold.holding; }));
        }
        // At this point "stop" and "start va, vc" are noted, so the count is 2. A third event
        // before the release could come only from the second change.
        const size_t heldAt = hold.count();
        std::thread second([&] { secondAnswer = model.patchRequest({config("vc"), Value()}); });
        // While the first is held the second gets nowhere (bounded look).
        EXPECT_FALSE(test::eventually([&] { return hold.count() > heldAt; }, std::chrono::milliseconds(300)));
        {
            std::lock_guard lock(hold.mutex);
            hold.released = true;
            hold.changed.notify_all();
        }
        first.join();
        second.join();
        EXPECT_EQ(firstAnswer, pair(200, "OAM is running."));
        EXPECT_EQ(secondAnswer, pair(200, "OAM is running."));
        // Each change leaves its three events in one block. The second one's "stop" comes after
        // the first one's "started", so it finds the complete list of va and vc to stop, and only
        // vc runs in the end.
        EXPECT_EQ(hold.events,
                  (std::vector<std::string>{"stop", "start va, vc", "started", "stop", "start vc", "started"}));
        EXPECT_EQ((*OAMCfg::OAMCfgGet())["EthernetInterfaceList"], "vc");
        EXPECT_EQ(running(), std::set<uint32_t>{vc});
        for (uint32_t port : {va, vc}) EXPECT_EQ(registered(port), running().contains(port)) << port;
    }));
}

}  // namespace
}  // namespace kelo
