// The port action and the port VLANs as the dispatcher hands them over: a fixture port backed by
// the real veth end "va" of a test namespace and kept by the registry as the
// Nic timer keeps it, tasks of the real task registry, real ip and route,
// the nmcli stand-in of sim/hosttools with its connection state. A hook
// before every ifcfg write holds or breaks a worker.
#include "lib/Linux/nic/tests/NicFixture.h"

#include "lib/Linux/nic/NicVlan.h"
#include "lib/Linux/nic/Team.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/UrlResource.h"

#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/nic/NetworkConfigure.h"
#include "lib/common/task/Task.h"
#include "testsupport/RegistryFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using Linux::Nic;

// Limit for both waits of WriteGate. If the other side does not signal, the waiting thread goes on
// after 60 seconds instead of hanging the test run.
constexpr auto BOUND = std::chrono::seconds(60);
const std::string ID = test::PORT_ID;
// The OS record SetUp stores. Tests of the OS check put other records in its place and then set
// this one again, because the slot is shared by every request.
const Value RED_HAT_8{{"Vendor", "Red Hat"}, {"MajorVersion", "8"}, {"KernelVersion", "4.18.0"}};

// Without a gateway the key is left out altogether, so the request looks like one whose sender did
// not name a gateway, not like one that sent an empty text.
Value entry(const std::string& address, const std::string& mask, const std::string& gateway = "") {
    Value e{{"AddressOrigin", "Static"}, {"Address", address}, {"SubnetMask", mask}};
    if (!gateway.empty()) e["Gateway"] = gateway;
    return e;
}
Value addresses(Value list) { return Value{{"IPv4Addresses", std::move(list)}}; }

// Gives Task one unchanging time, so nothing a task records depends on the clock of the machine.
// SetUp installs it and TearDown takes it out again with a null pointer.
class FixedDateTime : public DateTimeQuery {
public:
    std::string getDateTime() override { return "2026-12-27T10:00:00+00:00"; }
};

// Holds the workers that reach an ifcfg write until released.
class WriteGate {
public:
    // Runs on the worker's thread, called from the write hook. It reports the arrival first and
    // then waits, and the wait gives up the mutex so that release() can take it. After a release
    // the condition already holds, so later writes pass without stopping. The result of the wait
    // is dropped: after BOUND the worker simply continues.
    void hold() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, BOUND, [&] { return released_; });
    }
    // False means that no worker came to a write within BOUND. An arrival before this call is not
    // lost, since reached_ stays set and the condition is tested before waiting.
    bool waitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, BOUND, [&] { return reached_; });
    }
    // Opens the gate for good: released_ is not set back, so one gate can hold up a worker once
    // and a test that wants a second stop needs a new one.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // Guards both flags, which the test's thread and the worker's thread share.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

// Base of the port, VLAN and team tests. Registered classes, the registry, the write hook and the
// flag reader are process-wide, so whatever a test sets there has to be undone in TearDown. A body
// that changes real interfaces runs inside vethWorld().run, starts with setUpPort() or a helper
// that calls it, and ends with finish().
class NicConfigTasks : public test::NicFixture {
protected:
    // The OS record is stored after the registry is loaded. LibAdapter::resetForTest drops that
    // record, so a test that resets the registry has to call setOs again before a request can pass
    // the OS check.
    void SetUp() override {
        NicFixture::SetUp();
        Nic::registerClass();
        Task::registerCollector();
        Task::setDateTimeQuery(std::make_shared<FixedDateTime>());
        const std::string shipped = test::TempInstallRoot::sourceDir() + "/config/";
        test::loadRegistry(root, *JsonFile::load(shipped + "ClassMap.ini"), *JsonFile::load(shipped + "Monitor.ini"));
        setOs(RED_HAT_8);
    }
    // Workers are joined before the hook and the flag reader are cleared, because a running worker
    // may still call them. The base goes last, in reverse of SetUp, as the files the workers use
    // belong to its tree.
    void TearDown() override {
        Nic::joinConfigTasks();
        Nic::setConfigWriteHookForTest(nullptr);
        Linux::BaseLibClass::setIfaceFlagsForTest(nullptr);
        Task::shutdown();
        Task::resetForTest();
        Task::setDateTimeQuery(nullptr);
        LibAdapter::resetForTest();
        NicFixture::TearDown();
    }
    // The end of a world's body: no task thread or task timer outlives it.
    static void finish() {
        // Joining comes first, so each worker can still write its end state into its task before
        // Task is shut down.
        Nic::joinConfigTasks();
        Task::shutdown();
    }
    // A later call replaces the record, which lets one test walk through several systems.
    static void setOs(const Value& os) { LibAdapter::setResource(os, "OS", LibAdapter::ALL_SLOT, false); }

    // Inside the world: the port kept by the registry, an ifcfg file of its
    // own, the nmcli stand-in knowing the port's active connection.
    void setUpPort() {
        // The port must be in the fixture's tree and linked to the interface before the timer's
        // "All" run looks for it. The ASSERTs in this helper and in refreshPort() leave only the
        // helper that holds them, so the test body carries on after such a failure.
        host.linkNet(addPort(), "va");
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "All", true, nullptr, nullptr, {}, 1)["status"], 200);
        refreshPort();
        // Starts with DHCP, a comment line and a NAME that differs from the device. Later
        // comparisons show which of these lines a rewrite keeps and which it replaces.
        host.write("etc/sysconfig/network-scripts/ifcfg-va",
                   "# the lab's port\nNAME=gateway-lan\nDEVICE=va\nBOOTPROTO=dhcp\nONBOOT=yes\n");
        tools.addTool("nmcli");
        // The fields include the device, va, and the address method, manual. A change to DHCP
        // shows up here as "va auto".
        tools.write("nmcli", "state", "lan-va 0b3c6f0e-59a4-4c39-9d7e-3f1b0f2d5a11 va manual yes\n");
    }
    // One run of the Nic timer's action for the port.
    void refreshPort() {
        // Raised before the call, so each run of the timer gets a higher number than the one
        // before it.
        ++cycles;
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, {ID}, cycles)["status"],
                  200);
    }
    // A POST through the dispatcher: its reply.
    static Value post(const Value& body, const std::string& id = ID) {
        return LibAdapter::libRequestInterface("Nic", "POST", body, {id});
    }
    // The handler's own pair, on a fresh object as the dispatcher makes one.
    static Value handle(const Value& body, const std::string& id = ID) {
        // Answers an array of code and text, such as [400, "..."], where post() gives an object
        // with status and message. The refusal tests use this form to compare code and text in one
        // step.
        Nic handler;
        return handler.postRequest({body, id});
    }
    static Value taskInfo(const Value& reply) {
        // The reply carries the id as an integer, while the lookup takes text, hence the
        // conversion. An id without a task gives a null Value.
        const auto task = Task::getTaskObj(toDisplayText(reply["message"]["TaskId"]));
        return task ? task->getTaskInfo() : Value();
    }
    // Posts, waits for the task and answers its final state.
    static Value runTask(const Value& body) {
        const Value reply = post(body);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a
        // refusal the function therefore goes on and the later checks fail as well.
        EXPECT_EQ(reply["status"], 200) << reply;
        // Without the join the state read next could still be "Running".
        Nic::joinConfigTasks();
        return taskInfo(reply);
    }
    static std::string show(const std::vector<std::string>& arguments) {
        // The full path avoids the simulated ip that some tests put on the tool path, so the
        // answer comes from the kernel. Only the output is kept; the exit code, the first of the
        // pair, is dropped.
        std::vector<std::string> all{"/usr/sbin/ip"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return test::runToolOutput(all).second;
    }
    std::string ifcfg() const { return test::readText(host.etc() + "/sysconfig/network-scripts/ifcfg-va"); }

    // Starts at 1 because setUpPort() passes 1 itself for the "All" run. The first refreshPort()
    // is therefore run 2.
    int64_t cycles = 1;
};

// Takes one port through three changes in a row: two static addresses, then "none", then DHCP.
// Each step starts from the addresses and the file the step before it left, so their order
// matters.
TEST_F(NicConfigTasks, AcceptedRequestRunsAsATaskThatChangesThePortAndItsFile) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpPort();
        WriteGate gate;
        // The hook refers to the local gate, so it has to be taken off while the gate still
        // exists. This body does that before its second request.
        Nic::setConfigWriteHookForTest([&](const std::string&) { gate.hold(); });
        // The second entry has no gateway and carries the unknown key Extra. The request is
        // accepted all the same and Extra does not reach the file, whereas an unknown key at the
        // top of a body is refused, as the Speed row of the refusal test shows.
        const Value body = addresses(Value::array(
            {entry("198.51.100.5", "255.255.255.0", "198.51.100.254"),
             Value{{"AddressOrigin", "Static"}, {"Address", "192.0.2.7"}, {"SubnetMask", "255.255.255.128"},
                   {"Extra", "x"}}}));
        const Value reply = post(body);
        ASSERT_EQ(reply["status"], 200) << reply;
        const Value id = reply["message"]["TaskId"];
        ASSERT_TRUE(id.is_number_integer()) << reply;
        // Integer division: an id from 8000 to 8999 gives 8, so the test fixes the thousand these
        // tasks are numbered in and leaves the last three digits open.
        EXPECT_EQ(id.get<int64_t>() / 1000, 8);
        // From here the worker stands in the hook. That is what makes "Running" and progress 0
        // below certain and not a matter of timing.
        ASSERT_TRUE(gate.waitReached());
        Value info = taskInfo(reply);
        EXPECT_EQ(info["Name"], "Configuration Task");
        EXPECT_EQ(info["TaskState"], "Running");
        EXPECT_EQ(info["Progress"], 0);
        EXPECT_EQ(info["Resolution"], std::string(NetworkConfigure::taskResolution));
        EXPECT_EQ(info["MessageId"], std::string(NetworkConfigure::taskMessageId));

        // The port is busy until the first task has ended.
        EXPECT_EQ(handle(body), Value::array({400, "Task ID: " + id.dump() + " is running."}));
        // Must come before the join, which would otherwise wait for a worker that the gate is
        // still holding.
        gate.release();
        Nic::joinConfigTasks();
        info = taskInfo(reply);
        EXPECT_EQ(info["TaskState"], "Completed");
        EXPECT_EQ(info["Progress"], 100);
        EXPECT_EQ(info["Severity"], "OK");
        EXPECT_EQ(info["MessageArgs"], Value::array({"Modify IP successfully."}));
        // True means that the port is not being refreshed. The worker's refresh sets it to false
        // for as long as it runs.
        EXPECT_TRUE(Nic::isConfigure()) << "the refresh's pause ended with it";

        const std::string shown = show({"addr", "show", "va"});
        EXPECT_NE(shown.find("198.51.100.5/24"), std::string::npos) << shown;
        EXPECT_NE(shown.find("192.0.2.7/25"), std::string::npos) << shown;
        EXPECT_NE(show({"route"}).find("default via 198.51.100.254 dev va"), std::string::npos);
        // The whole file is compared, order included. The comment, NAME, DEVICE and ONBOOT stay
        // where they were, the old BOOTPROTO line is gone and the new one follows at the end. Two
        // addresses give numbered keys, and there is no GATEWAY1 because the second entry has no
        // gateway.
        EXPECT_EQ(ifcfg(), "# the lab's port\nNAME=gateway-lan\nDEVICE=va\nONBOOT=yes\nBOOTPROTO=static\n"
                           "IPADDR0=198.51.100.5\nNETMASK0=255.255.255.0\nGATEWAY0=198.51.100.254\n"
                           "IPADDR1=192.0.2.7\nNETMASK1=255.255.255.128\n");
        const auto calls = tools.calls("nmcli");
        ASSERT_FALSE(calls.empty());
        // The file is of use to the manager only once it has read it again, so the reload has to
        // be the last call.
        EXPECT_EQ(calls.back(), "con reload");
        const auto kept = LibAdapter::getExistResource("Nic", LibAdapter::ALL_SLOT, {ID});
        ASSERT_TRUE(kept);
        EXPECT_EQ((*kept)["IPv4Addresses"].size(), 2u) << "the refresh stored the new addresses";

        // "none" removes both, the gateway first; DHCP hands the port to the
        // manager. The body as text, the form the Redfish service sends.
        Nic::setConfigWriteHookForTest(nullptr);
        info = runTask(Value(toJsonText(addresses(Value::array({Value{{"AddressOrigin", "none"}}})))));
        EXPECT_EQ(info["TaskState"], "Completed") << info;
        // The option -4 limits the output to IPv4, so an IPv6 link address that the kernel adds by
        // itself cannot disturb the check.
        EXPECT_EQ(show({"-4", "addr", "show", "va"}).find("inet "), std::string::npos);
        EXPECT_EQ(show({"route"}).find("default"), std::string::npos);
        // Here the keys carry no number, unlike IPADDR0 and IPADDR1 after the request with two
        // addresses.
        EXPECT_NE(ifcfg().find("BOOTPROTO=none\nIPADDR=0.0.0.0\nNETMASK=255.255.255.255\n"), std::string::npos)
            << ifcfg();

        info = runTask(addresses(Value::array({Value{{"AddressOrigin", "DHCP"}}})));
        EXPECT_EQ(info["TaskState"], "Completed") << info;
        // The method field has changed from manual to auto, so the change went through the manager
        // and not only into the file.
        EXPECT_NE(test::readText(tools.dir() + "/scenario/nmcli/state").find(" va auto yes"), std::string::npos);
        EXPECT_NE(ifcfg().find("BOOTPROTO=dhcp\n"), std::string::npos) << ifcfg();
        // The search text is also the start of IPADDR0 and IPADDR1, so a numbered line left over
        // from the first step would be found too.
        EXPECT_EQ(ifcfg().find("IPADDR"), std::string::npos) << ifcfg();
        finish();
    }));
}

// Makes the worker fail in three ways and checks that each ends in the same kind of task result,
// with the port free for the next request.
TEST_F(NicConfigTasks, AWorkerThatFailsEndsItsTaskInExceptionAndFreesThePort) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpPort();
        const Value body = addresses(Value::array({entry("198.51.100.5", "255.255.255.0")}));
        const std::string file = host.etc() + "/sysconfig/network-scripts/ifcfg-va";
        struct Case {
            std::string what;
            std::function<void()> arrange;
            Value request;
        };
        // The order of the rows matters, because each arrange step also clears away the failure of
        // the row before: the second removes the throwing hook, the third removes the folder.
        const std::vector<Case> cases = {
            {"a writer that throws",
             [] { Nic::setConfigWriteHookForTest([](const std::string&) { throw std::runtime_error("disk gone"); }); },
             body},
            {"a folder in place of the file",
             [&] {
                 Nic::setConfigWriteHookForTest(nullptr);
                 fs::remove_all(file);
                 // A folder at this path makes opening it for writing fail even for root, whom
                 // permission bits on a plain file would not stop.
                 fs::create_directory(file);
             },
             body},
            {"a /32 mask the ip tool refuses", [&] { fs::remove_all(file); },
             addresses(Value::array({entry("198.51.100.9", "255.255.255.255")}))},
        };
        for (const Case& c : cases) {
            c.arrange();
            const Value info = runTask(c.request);
            // A failed task also ends at progress 100. Progress tells that the work is over, and
            // only the state and the severity tell how it went.
            EXPECT_EQ(info["TaskState"], "Exception") << c.what << info;
            EXPECT_EQ(info["Progress"], 100) << c.what;
            EXPECT_EQ(info["Severity"], "Warning") << c.what;
            EXPECT_EQ(info["MessageArgs"].size(), 1u) << c.what;
            // The pause must end on the failure path too, or the port would stay marked as being
            // refreshed.
            EXPECT_TRUE(Nic::isConfigure()) << c.what;
            // Nothing is rolled back; the timer shows what the failed task left.
            refreshPort();
        }
        fs::remove_all(file);
        // The same body that failed in the first two rows now passes. It would be refused with "is
        // running" if a failed worker kept hold of the port.
        EXPECT_EQ(runTask(body)["TaskState"], "Completed") << "the port takes the next request";
        finish();
    }));
}

// Each refusal has to come from the handler itself, before a task exists. That is why the answers
// are compared directly and the list of tasks must still be empty after the last refusal.
TEST_F(NicConfigTasks, RefusedRequestsCreateNoTask) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpPort();
        struct Case {
            Value os;
            Value body;
            std::string id;
            Value answer;
        };
        // A body that is valid by itself, so that a row using it can fail only because of its
        // system or its port.
        const Value good = addresses(Value::array({entry("198.51.100.5", "255.255.255.0")}));
        const std::vector<Case> cases = {
            {Value{{"Vendor", "Debian"}, {"MajorVersion", "12"}}, good, ID,
             Value::array({404, "The Debian system does not support network configuration."})},
            {Value{{"Vendor", "Red Hat"}, {"MajorVersion", "6"}}, good, ID,
             Value::array({404, "Red Hat system main version: 6 does not support network configuration."})},
            {Value{{"Vendor", "VelmarOS"}, {"KernelVersion", "5.10.0"}}, good, ID,
             Value::array({404, "VelmarOS system kernel: 5.10.0 does not support network configuration."})},
            {RED_HAT_8, Value(), ID, Value::array({400, "The request data cannot be empty."})},
            {RED_HAT_8, good, std::string(test::ROOT) + "_0000:3b:00.7", Value::array({404, "The resource does not exist."})},
            {RED_HAT_8, Value{{"Speed", 10}}, ID, Value::array({400, "Invalid parameter: Speed."})},
            {RED_HAT_8, addresses(Value::array({entry("198.51.100.5", "255.255.255.0"), Value{{"AddressOrigin", "DHCP"}}})),
             ID, Value::array({400, "DHCP configuration does not allow multiple IP addresses."})},
            {RED_HAT_8, addresses(Value::array({entry("192.168.1.5", "255.255.255.0", "10.0.0.1")})), ID,
             Value::array({400, "The IPv4 address and gateway are not on the same network segment."})},
        };
        for (const Case& c : cases) {
            setOs(c.os);
            EXPECT_EQ(handle(c.body, c.id), c.answer) << c.body;
        }
        setOs(RED_HAT_8);
        // Reports va as a member of a bond without building one. Other names get no flags at all.
        Linux::BaseLibClass::setIfaceFlagsForTest([](const std::string& name) -> std::optional<int> {
            return name == "va" ? std::optional<int>(Linux::BaseLibClass::IFF_SLAVE_FLAG) : std::nullopt;
        });
        EXPECT_EQ(handle(good), Value::array({400, "va is the slave port of a bond, doesn't support configuration."}));
        // Checked before the next request, which is the first here to create a task.
        EXPECT_TRUE(Task::taskIds().empty());
        Linux::BaseLibClass::setIfaceFlagsForTest(nullptr);
        // The same body passes once the flag reader is back to normal, so the flag alone caused
        // the refusal.
        EXPECT_EQ(handle(good), Value::array({200, "New task is created."}));
        finish();
    }));
}

// Calls the shared create and delete paths directly with a model name, without the checks that
// belong to a port's own POST.
TEST_F(NicConfigTasks, CreationAndRemovalTakeTheSamePath) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpPort();
        Nic handler;
        // Name and Mode are the known keys. The body gives Mode only, and Name is in the list of
        // needed ones, so the call ends before any task is made.
        const Value table{{"Name", nullptr}, {"Mode", nullptr}};
        EXPECT_EQ(handler.postRequestWithModelName(Value{{"Mode", "1"}}, table, {"Name"}, "Nic", {ID}).toValue(),
                  Value::array({400, "Invalid parameter, Name is needed."}));
        // A removal has no body and no bond test.
        Linux::BaseLibClass::setIfaceFlagsForTest(
            [](const std::string&) -> std::optional<int> { return Linux::BaseLibClass::IFF_SLAVE_FLAG; });
        // The flag reader still calls every interface a bond member, and yet the removal is
        // accepted.
        ASSERT_EQ(handler.deleteRequestWithModelName("Nic", {ID}).toValue(),
                  Value::array({200, "New task is created."}));
        Nic::joinConfigTasks();
        // The id is read from the handler's own attribute, because this answer holds only a code
        // and a text. The same object must therefore be used for the request and the lookup.
        const auto task = Task::getTaskObj(toDisplayText(handler.attribute("TaskId")));
        ASSERT_TRUE(task);
        EXPECT_EQ(task->getTaskInfo()["TaskState"], "Exception") << "a port has no removal worker";
        EXPECT_EQ(task->getTaskInfo()["MessageArgs"], Value::array({"Nic resources cannot be removed."}));
        finish();
    }));
}

// The registry is reset and loaded again to drop the OS record that SetUp stored. The first check
// then finds none, which gives code 1 and not the 404 of a system that is known but not supported.
TEST_F(NicConfigTasks, TheGateNeedsAnOsRecord) {
    LibAdapter::resetForTest();
    const std::string shipped = test::TempInstallRoot::sourceDir() + "/config/";
    test::loadRegistry(root, *JsonFile::load(shipped + "ClassMap.ini"), *JsonFile::load(shipped + "Monitor.ini"));
    EXPECT_EQ(Nic::checkOSSupport().toValue(), Value::array({1, "Failed to get OS info."}));
    // Kernel 3.10 is accepted with its "-1160" suffix, where the refusal test turns down 5.10.0
    // for the same vendor.
    setOs(Value{{"Vendor", "VelmarOS"}, {"KernelVersion", "3.10.0-1160"}});
    EXPECT_EQ(Nic::checkOSSupport().code, 0);
    // The major version may also come as a number; the other Red Hat records here give it as text.
    setOs(Value{{"Vendor", "Red Hat"}, {"MajorVersion", 7}});
    EXPECT_EQ(Nic::checkOSSupport().code, 0);
}

// The pause has to last as long as at least one ConfigureRefresh object lives. A plain flag
// cleared by whichever object ends first would fail this test.
TEST_F(NicConfigTasks, OverlappingRefreshesKeepThePauseOffUntilTheLastEnds) {
    EXPECT_TRUE(Nic::isConfigure());
    {
        // Held by pointer so that it can end before the second one. Plain local objects end in
        // reverse order and could not overlap this way.
        auto first = std::make_unique<Nic::ConfigureRefresh>();
        {
            const Nic::ConfigureRefresh second;
            first.reset();
            EXPECT_FALSE(Nic::isConfigure()) << "the first to end does not end the other's";
        }
        EXPECT_TRUE(Nic::isConfigure());
    }
    // Unwinding destroys the object before the handler is entered, so the pause is over by the
    // time the check below runs.
    try {
        const Nic::ConfigureRefresh refreshing;
        throw std::runtime_error("refresh failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(Nic::isConfigure()) << "a refresh that throws restores it";
}

// Works on files of the fixture alone, so it needs neither a world nor setUpPort().
TEST_F(NicConfigTasks, InterfaceListsAndFileRemoval) {
    // Two header lines, then one name before each colon, with or without a space after it. The
    // names come back sorted, eth0, lo, va, and not in the order of the file.
    host.write("proc/net/dev",
               "Inter-|   Receive\n face |bytes    packets\n    lo: 0 0\n  va:12 3\n  eth0: 1 2\n");
    EXPECT_EQ(Nic::getIfaceList().toValue(), Value::array({0, Value::array({"eth0", "lo", "va"})}));
    host.write("proc/net/dev", "  eth0: 1 2\n  __tmp123: 0 0\n");
    // One such name makes the whole listing fail; eth0 is not returned as a partial result.
    EXPECT_EQ(Nic::getIfaceList().message(),
              "An interface starting with __tmp (__tmp123) was encountered.'This cannot safely continue.");

    // The DEVICE line decides and not the file's name: ifcfg-lan names va and is deleted.
    // ifcfg-va.5 stays although its device begins with va, so the comparison is with the whole
    // value.
    host.write("etc/sysconfig/network-scripts/ifcfg-lan", "DEVICE=va\n");
    host.write("etc/sysconfig/network-scripts/ifcfg-va", "DEVICE=va\n");
    host.write("etc/sysconfig/network-scripts/ifcfg-va.5", "DEVICE=va.5\nVLAN=yes\n");
    Nic nic;
    EXPECT_EQ(nic.deleteConfigurationFile("va", false).toValue(), Value::array({0, "Delete cfg file successfully."}));
    EXPECT_FALSE(fs::exists(host.etc() + "/sysconfig/network-scripts/ifcfg-lan"));
    EXPECT_FALSE(fs::exists(host.etc() + "/sysconfig/network-scripts/ifcfg-va"));
    EXPECT_TRUE(fs::exists(host.etc() + "/sysconfig/network-scripts/ifcfg-va.5"));
    EXPECT_EQ(nic.deleteConfigurationFile("va", false).code, 0) << "none left is no failure";
    EXPECT_EQ(nic.getAddedLocation("Team", "team-x", nullptr).toValue(),
              Value::array({1, "Failed to get location of Team."}));
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

using Linux::NicVlan;

// VLANs of the fixture port on "va": the VLAN stand-in ip first on the tool
// path (this kernel has no 802.1Q), sys/class/net linked whole to the
// namespace's, the shipped URL table and a registration giving the plug-in
// path.
class NicVlanTasks : public NicConfigTasks {
protected:
    // The base comes first because it loads the registry. The server id set at the end shows up in
    // the location of a new VLAN, as /redfish/v1/Sms/1/Systems/1 and so on.
    void SetUp() override {
        NicConfigTasks::SetUp();
        NicVlan::registerClass();
        const std::string source = test::TempInstallRoot::sourceDir();
        UrlResource::setTableForTest(*JsonFile::load(source + "/lib/common/config/URLModule.ini"));
        RegInfo::shared().setBmcReginfo("192.0.2.1", "443", 1);
        RegInfo::shared().setBmcSmsID("/Sms/1");
    }
    void TearDown() override {
        RegInfo::shared().setBmcReginfo("", "", 0);
        RegInfo::shared().setBmcSmsID("");
        UrlResource::setTableForTest(Value::object());
        NicConfigTasks::TearDown();
    }
    // With standIn false the system's own ip does the work and adding a VLAN fails, which one test
    // wants. keepVlans() runs last, when the port and the still empty VLAN table are in place.
    void setUpVlans(bool standIn = true) {
        host.linkClassNetToNamespace();
        setUpPort();
        host.write("proc/net/vlan/config",
                   "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n");
        if (standIn) {
            tools.addTool("ip");
            // Tells the simulated ip where the fixture's proc tree is, so that the VLAN table it
            // keeps is the one the code under test reads.
            tools.write("ip", "procfs", host.proc());
        }
        keepVlans();
    }
    // One run of the timer's VLAN action for the port.
    void keepVlans() {
        // Shares the counter with refreshPort(), so runs of both actions stay in rising order.
        ++cycles;
        ASSERT_EQ(LibAdapter::libTimerInterface("NicVlan", "All", true, nullptr, nullptr, {ID}, cycles)["status"],
                  200);
    }
    // The items choose the operation: the port alone for a create, port and VLAN id for a delete,
    // and "POSTACTION" as a third item for a change.
    static Value vlanRequest(const std::string& type, const Value& body, const LibAdapter::Items& items) {
        const Value reply = LibAdapter::libRequestInterface("NicVlan", type, body, items);
        EXPECT_EQ(reply["status"], 200) << reply;
        Nic::joinConfigTasks();
        return taskInfo(reply);
    }
    // A request's fresh object, read as the dispatcher reads it.
    static Value read(const Value& vlanId = Value()) {
        // Null from getDynamicInfo means success; anything else is an error answer and is passed
        // on as it is. Without a VLAN id the result is the list of ids, with one it is that VLAN's
        // data.
        NicVlan vlan;
        vlan.setLocalBdfKeys("0x0200");
        const Value answer = vlan.getDynamicInfo({ID, vlanId});
        if (!answer.is_null()) return answer;
        return vlanId.is_null() ? vlan.items() : vlan.getJsonInfo();
    }
    // A file that does not exist gives an empty text, so tests can check a removal by comparing
    // with "".
    std::string vlanIfcfg(const std::string& name) const {
        const std::string file = host.etc() + "/sysconfig/network-scripts/ifcfg-" + name;
        return fs::exists(file) ? test::readText(file) : "";
    }
    // Looks in the real /sys and not below host.sys(), so it tells whether the kernel has the
    // interface.
    static bool interfaceExists(const std::string& name) { return fs::exists("/sys/class/net/" + name); }
};

// Follows one VLAN from creation to removal. After each step it compares the interface, the ifcfg
// file and what a fresh object reads.
TEST_F(NicVlanTasks, ACreatedVlanReadsChangesAndGoes) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpVlans();
        EXPECT_EQ(read(), Value::array());
        // The body has no Name, so the interface is named after the port and the id: va and 100
        // give va.100.
        Value info = vlanRequest("POST", Value{{"VLANId", 100}, {"VLANEnable", true}}, {ID});
        ASSERT_EQ(info["TaskState"], "Completed") << info;
        EXPECT_EQ(info["MessageArgs"],
                  Value::array({"location:/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/" + ID + "/VLANs/100"}));
        ASSERT_TRUE(interfaceExists("va.100"));
        std::vector<std::string> keys;
        for (const std::string& line : text::lines(vlanIfcfg("va.100"))) keys.push_back(line.substr(0, line.find('=')));
        // Only the first six keys and their order are fixed; what follows them is left open. A
        // shorter file would be filled up with empty texts and fail the comparison.
        keys.resize(6);
        EXPECT_EQ(keys, (std::vector<std::string>{"ONBOOT", "DEVICE", "VLAN", "PHYSDEV", "VLAN_ID", "NAME"}))
            << vlanIfcfg("va.100");
        EXPECT_NE(vlanIfcfg("va.100").find("PHYSDEV=va\n"), std::string::npos);

        // The list gives the id as text, while the VLAN's own data below gives it as the number
        // 100.
        EXPECT_EQ(read(), Value::array({"100"}));
        Value vlan = read("100");
        EXPECT_EQ(vlan["Name"], "va.100");
        EXPECT_EQ(vlan["VLANId"], 100);
        EXPECT_EQ(vlan["PortType"], "Virtual");
        EXPECT_EQ(vlan["VLANEnable"], true) << "up, from the interface's own flags";
        EXPECT_EQ(vlan["LinkStatus"], "NoLink") << "nothing attached: no carrier";
        // Compares keys and not values: each key of the sample reply must be present, and further
        // keys are allowed.
        const Value shipped = *JsonFile::load(test::TempInstallRoot::sourceDir() +
                                             "/bin/RedfishServer/tests/fixtures/replies/NicVlan.json");
        for (const auto& [key, value] : shipped.items()) EXPECT_TRUE(vlan.contains(key)) << key;

        // The priority from the per-VLAN file: all mappings 0, then 3 to 5.
        const std::string zeros = "va.100  VID: 100\t REORDER_HDR: 1  dev->priv_flags: 1\n"
                                  "INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:0  6:0 7:0\n"
                                  " EGRESS priority mappings: \n";
        host.write("proc/net/vlan/va.100", zeros);
        EXPECT_EQ(read("100")["VLANPriority"], "Disable");
        // One ingress mapping other than 0 is enough for "Enable", even with the egress list
        // empty.
        std::string ingress = zeros;
        ingress.replace(ingress.find("3:0"), 3, "3:5");
        host.write("proc/net/vlan/va.100", ingress);
        EXPECT_EQ(read("100")["VLANPriority"], "Enable");
        EXPECT_EQ(read("200"), NicVlan::resourceNotExist().toValue());

        // A second create of that id is refused before a task exists.
        EXPECT_EQ(LibAdapter::libRequestInterface("NicVlan", "POST", Value{{"VLANId", 100}, {"VLANEnable", true}},
                                                  {ID}),
                  (Value{{"status", 400}, {"message", "VLANId: 100 already exists."}}));

        // Disabling works on both sides: the running interface goes down, and ONBOOT=no keeps it
        // down at the next start.
        info = vlanRequest("POST", Value{{"VLANEnable", false}}, {ID, "100", "POSTACTION"});
        EXPECT_EQ(info["MessageArgs"], Value::array({"Modify vlan successfully."})) << info;
        EXPECT_EQ(read("100")["VLANEnable"], false);
        EXPECT_NE(vlanIfcfg("va.100").find("ONBOOT=no\n"), std::string::npos) << vlanIfcfg("va.100");

        info = vlanRequest("DELETE", Value(), {ID, "100"});
        EXPECT_EQ(info["MessageArgs"], Value::array({"Delete vlan successfully."})) << info;
        EXPECT_FALSE(interfaceExists("va.100"));
        EXPECT_EQ(vlanIfcfg("va.100"), "");
        EXPECT_EQ(read(), Value::array());
        EXPECT_EQ(read("100"), NicVlan::resourceNotExist().toValue());
        finish();
    }));
}

// Fails a create at two points, when the interface is added and when its file is written. Neither
// may leave anything behind.
TEST_F(NicVlanTasks, AFailedCreateLeavesNoInterfaceAndNoFile) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpVlans(false);
        // The kernel's own ip: no VLAN support here.
        Value info = vlanRequest("POST", Value{{"VLANId", 7}, {"VLANEnable", true}}, {ID});
        EXPECT_EQ(info["TaskState"], "Exception");
        EXPECT_NE(toDisplayText(info["MessageArgs"]).find("Failed to add va.7. Cause: Error: Unknown device type."),
                  std::string::npos)
            << info;
        EXPECT_FALSE(interfaceExists("va.7"));
        EXPECT_EQ(vlanIfcfg("va.7"), "");

        // The stand-in makes it, the ifcfg write fails: taken back.
        tools.addTool("ip");
        tools.write("ip", "procfs", host.proc());
        // By the time this throws the interface exists already, so here the create has to take
        // back something it really made.
        Nic::setConfigWriteHookForTest([](const std::string&) { throw std::runtime_error("disk full"); });
        info = vlanRequest("POST", Value{{"VLANId", 7}, {"VLANEnable", true}, {"Name", "lab7"}}, {ID});
        EXPECT_EQ(info["TaskState"], "Exception") << info;
        EXPECT_FALSE(interfaceExists("lab7"));
        EXPECT_EQ(vlanIfcfg("lab7"), "");
        // Code 0 means that neither the name nor the id is taken on va, so the same create could
        // be tried again.
        EXPECT_EQ(NicVlan::checkVlanExist("va", "lab7", "7").code, 0) << "the table line went with it";
        finish();
    }));
}

TEST_F(NicVlanTasks, ATeamsVlanIsRemovedWithItsFile) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpVlans();
        // The position in the list gives the team's name: the first entry is team00, which is why
        // team05 below is unknown.
        Linux::Team::setTeamItemsDict({"va"});  // "va" stands for the team's interface
        // Made directly and not by a request, so no ifcfg file comes with it; the next step writes
        // one by hand.
        ASSERT_EQ(test::runToolOutput({tools.dir() + "/ip", "link", "add", "link", "va", "name", "va.5", "type",
                                       "vlan", "id", "5"})
                      .first,
                  0);
        host.write("etc/sysconfig/network-scripts/ifcfg-va.5", "DEVICE=va.5\nVLAN=yes\n");
        Linux::VirtualVlan vlan;
        ASSERT_TRUE(vlan.getDynamicInfo({"team00", "5"}).is_null());
        // An unknown team is refused without touching anything, as the successful delete right
        // after it shows.
        EXPECT_EQ(vlan.deleteVlan("team05", "5"), NicVlan::resourceNotExist());
        EXPECT_EQ(vlan.deleteVlan("team00", "5"), (ResultPair{0, "ok"}));
        EXPECT_FALSE(interfaceExists("va.5"));
        EXPECT_EQ(vlanIfcfg("va.5"), "");
        Linux::Team::resetForTest();
        finish();
    }));
}

// Bonds made by the nmcli stand-in in the fixture class/net, beside the
// veth port va.
class TeamTasks : public NicVlanTasks {
protected:
    // Both team classes are registered before the timer's first "Team" run. Needs no VLAN setup,
    // so it calls setUpPort() and not setUpVlans().
    void setUpTeams() {
        Linux::Team::registerClass();
        Linux::VirtualVlan::registerClass();
        Linux::Team::resetForTest();
        setUpPort();
        // Lets the simulated nmcli create and remove bonds in the fixture's own tree.
        tools.write("nmcli", "sysroot", host.root());
        // Lists vb beside va, so that tests have a second member to move to or add.
        host.write("proc/net/dev", "Inter-|   Receive\n face |bytes\n    va: 0 0\n    vb: 0 0\n");
        ASSERT_EQ(LibAdapter::libTimerInterface("Team", "All", true)["status"], 200);
    }
    static Value teamRequest(const std::string& type, const Value& body, const LibAdapter::Items& items = {}) {
        const Value reply = LibAdapter::libRequestInterface("Team", type, body, items);
        EXPECT_EQ(reply["status"], 200) << reply;
        Nic::joinConfigTasks();
        return taskInfo(reply);
    }
    std::string state() const { return test::readText(tools.dir() + "/scenario/nmcli/state"); }
    // The calls since the last look.
    std::vector<std::string> newCalls() {
        // The log of calls only grows, and seen_ marks how much of it was handed out. A call whose
        // result is ignored therefore sets the mark for the next one.
        const auto all = tools.calls("nmcli");
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    void TearDown() override {
        Linux::Team::resetForTest();
        NicVlanTasks::TearDown();
    }

private:
    size_t seen_ = 0;
};

// Creates a bond, reads it back, then deletes it twice: first stopped by a VLAN, then for real.
// The exact lists of nmcli calls fix the order of the steps.
TEST_F(TeamTasks, ABondIsCreatedReadAndDeletedThroughTheManager) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpTeams();
        newCalls();
        const Value body{{"Name", "bond0"}, {"WorkMode", "1"}, {"MIILinkMonitoringFrequencyMS", 100},
                         {"Ports", Value::array({"va"})}};
        Value info = teamRequest("POST", body);
        ASSERT_EQ(info["TaskState"], "Completed") << info;
        EXPECT_EQ(info["MessageArgs"],
                  Value::array({"location:/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/Team/team00"}));
        // An old connection named bond-slave-va is deleted before a new one is added, so a
        // leftover cannot clash with it. The member is brought up before the bond.
        EXPECT_EQ(newCalls(), (std::vector<std::string>{
                                  "con add type bond con-name bond0 ifname bond0 mode 1 miimon 100",
                                  "con delete bond-slave-va",
                                  "con add type bond-slave con-name bond-slave-va ifname va master bond0",
                                  "device show bond0",
                                  "con mod bond0 +connection.autoconnect yes",
                                  "device show bond0",
                                  "con mod bond0 ipv4.method manual ipv4.addresses 0.0.0.0",
                                  "con reload",
                                  "con up bond-slave-va",
                                  "con up bond0",
                                  "con reload",
                              }));
        Linux::Team team;
        ASSERT_TRUE(team.getDynamicInfo({"team00"}).is_null());
        EXPECT_EQ(team.getJsonInfo()["Ports"], Value::array({"va"}));
        // Comes back as text although the request gave the number 100.
        EXPECT_EQ(team.getJsonInfo()["MIILinkMonitoringFrequencyMS"], "100");

        // A VLAN the cache lists but no object serves stops the delete first.
        LibAdapter::setResource(Value::array({"5"}), "TeamVlan", LibAdapter::ITEMS_SLOT, false, nullptr, nullptr,
                                {"team00"});
        info = teamRequest("DELETE", Value(), {"team00"});
        EXPECT_EQ(info["TaskState"], "Exception");
        EXPECT_EQ(info["MessageArgs"], Value::array({"The resource not exists."}));
        // The VLAN check comes before the first delete call, so a refused delete leaves the bond
        // whole.
        EXPECT_NE(state().find("bond0 "), std::string::npos) << "nothing deleted";

        LibAdapter::setResource(Value::array(), "TeamVlan", LibAdapter::ITEMS_SLOT, false, nullptr, nullptr,
                                {"team00"});
        newCalls();
        info = teamRequest("DELETE", Value(), {"team00"});
        ASSERT_EQ(info["TaskState"], "Completed") << info;
        EXPECT_EQ(info["MessageArgs"], Value::array({"Delete bond successfully."}));
        // The member's connection goes before the bond's, the reverse of the creation.
        EXPECT_EQ(newCalls(), (std::vector<std::string>{"device show va", "con delete bond-slave-va",
                                                        "device show bond0", "con delete bond0", "con reload",
                                                        "con reload"}));
        EXPECT_EQ(state().find("bond"), std::string::npos) << state();
        EXPECT_FALSE(fs::exists(host.sys() + "/class/net/bond0"));
        finish();
    }));
}

// Replaces the member and the interval in one request, then tests the wait for a member that the
// kernel lists late.
TEST_F(TeamTasks, AChangeMovesThePortsAndTheInterval) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpTeams();
        Value info = teamRequest("POST", Value{{"Name", "bond0"}, {"WorkMode", "balance-rr"},
                                               {"MIILinkMonitoringFrequencyMS", 100}, {"Ports", Value::array({"va"})}});
        ASSERT_EQ(info["TaskState"], "Completed") << info;
        ASSERT_EQ(LibAdapter::libTimerInterface("Team", "Dynamic", false, nullptr, nullptr, {"team00"})["status"], 200);
        host.write("etc/sysconfig/network-scripts/ifcfg-bond0", "DEVICE=bond0\nONBOOT=yes\n");
        newCalls();
        // The interval is text here and a number in the create above; both forms are accepted.
        info = teamRequest("POST", Value{{"Ports", Value::array({"vb"})}, {"MIILinkMonitoringFrequencyMS", "200"}},
                           {"team00", "POSTACTION"});
        ASSERT_EQ(info["TaskState"], "Completed") << info;
        EXPECT_EQ(info["MessageArgs"], Value::array({"Modify bond information successfully."}));
        // The old member leaves before the new one joins. The bond itself is brought up once,
        // after the member and the interval have both been changed.
        EXPECT_EQ(newCalls(), (std::vector<std::string>{
                                  "device show bond0",
                                  "device show bond0",
                                  "con mod bond0 +connection.autoconnect yes",
                                  "con reload",
                                  "device show va",
                                  "con delete bond-slave-va",
                                  "con delete bond-slave-vb",
                                  "con add type bond-slave con-name bond-slave-vb ifname vb master bond0",
                                  "con up bond-slave-vb",
                                  "con mod bond0 +bond.options miimon=200",
                                  "con reload",
                                  "con up bond0",
                                  "con reload",
                              }));
        // The code pauses one second between looks at the member list, so a count of 0 means that
        // it did not have to look twice.
        const auto pauses = recordedPauses();
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), std::chrono::seconds(1)), 0)
            << "the members were there at the first look";
        EXPECT_EQ(test::readText(host.sys() + "/class/net/bond0/bonding/slaves"), "vb\n");
        const auto kept = LibAdapter::getExistResource("Team", LibAdapter::ALL_SLOT, {"team00"});
        ASSERT_TRUE(kept);
        EXPECT_EQ((*kept)["Ports"], Value::array({"vb"}));

        // The kernel shows the new member only after three looks.
        tools.write("nmcli", "unlisted", "");
        int looks = 0;
        // Takes the place of the real pause, so the wait costs no time. On the third pause of one
        // second it writes the member file, and the next look finds both ports. Pauses of other
        // lengths are not counted.
        Linux::BaseLibClass::setSleeperForTest([&](Clock::Duration d) {
            if (d == std::chrono::seconds(1) && ++looks == 3)
                host.write("sys/class/net/bond0/bonding/slaves", "vb va\n");
        });
        info = teamRequest("POST", Value{{"Ports", Value::array({"va", "vb"})}}, {"team00", "POSTACTION"});
        ASSERT_EQ(info["TaskState"], "Completed") << info;
        // A plain int is enough, since teamRequest() joins the workers before this line reads it.
        EXPECT_EQ(looks, 3);
        // The order is that of the kernel's file, "vb va", and not that of the request.
        EXPECT_EQ((*LibAdapter::getExistResource("Team", LibAdapter::ALL_SLOT, {"team00"}))["Ports"],
                  Value::array({"vb", "va"}));
        // The earlier function refers to the local counter, so it has to be replaced before the
        // counter goes out of scope.
        Linux::BaseLibClass::setSleeperForTest([](Clock::Duration) {});
        finish();
    }));
}

// The interval against the present one: equal numbers make no call; a
// team device has none, so the manager is asked and its refusal ends it.
TEST_F(TeamTasks, TheIntervalChangesOnlyWhenItDiffers) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpTeams();
        // Makes the simulated nmcli refuse commands that begin with this text; changes to other
        // connections still work.
        tools.write("nmcli", "refuse", "con mod tm0 +bond.options\n");
        // The values are compared as numbers: "100" equals "100\n" with its line end, and 100
        // equals "0100". Null stands for a device without an interval, where the call is made and
        // its refusal comes back as code 10.
        const struct {
            Value requested, present;
            ResultPair answer;
            size_t calls;
        } rows[] = {
            {"100", "100\n", {0, "No need change miimon."}, 0},
            {100, "0100", {0, "No need change miimon."}, 0},
            {"200", "100", {0, "Modify miimon successfully."}, 1},
            {"100", Value(), {10, "Failed to modify miimon. Cause: Error: refused: con mod tm0 +bond.options."}, 1},
        };
        for (const auto& row : rows) {
            Linux::Team team;
            newCalls();
            const std::string connection = row.present.is_null() ? "tm0" : "lan-va";
            EXPECT_EQ(team.changBondMiimon(connection, row.requested, row.present), row.answer) << row.requested;
            EXPECT_EQ(newCalls().size(), row.calls) << row.requested;
            // A new activation is needed only after a call that succeeded. The last row also makes
            // one call, but it is refused, so the flag stays off.
            EXPECT_EQ(team.getIsNeedActivate(), row.answer.code == 0 && row.calls == 1);
        }
        finish();
    }));
}

// The create named after the port: the slave add fails and only the
// connection the create made goes; the port's own stays.
TEST_F(TeamTasks, AFailedCreateRemovesOnlyWhatItMade) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpTeams();
        // Matches adding a member but not "con add type bond con-name", so the bond itself is made
        // first and the failure comes one step later.
        tools.write("nmcli", "refuse", "con add type bond-slave\n");
        const Value info = teamRequest("POST", Value{{"Name", "va"}, {"WorkMode", "802.3ad"},
                                                     {"MIILinkMonitoringFrequencyMS", "0"},
                                                     {"Ports", Value::array({"vb"})}});
        EXPECT_EQ(info["TaskState"], "Exception");
        EXPECT_NE(toDisplayText(info["MessageArgs"]).find("Failed to add bond slave. Cause: Error: refused"),
                  std::string::npos)
            << info;
        // The bond was named va like the port's device, so a clean-up by that name could hit the
        // wrong connection. The port's own line is recognised by its name and UUID.
        EXPECT_NE(state().find("lan-va 0b3c6f0e-59a4-4c39-9d7e-3f1b0f2d5a11 va"), std::string::npos) << state();
        EXPECT_EQ(state().find(" bond"), std::string::npos) << state();
        finish();
    }));
}

// Does not call setUpPort(), so nmcli is not among the tools. The empty change body gets the same
// 400, which shows that the manager is looked for before the body is examined.
TEST_F(NicConfigTasks, TeamRequestsNeedTheNetworkManager) {
    Linux::Team::registerClass();
    Linux::Team team;
    const Value refused = Value::array({400, std::string(Linux::Team::NMCLI_MISSING)});
    EXPECT_EQ(team.postRequest({Value{{"Name", "bond0"}}}), refused);
    EXPECT_EQ(team.postRequest({Value::object(), "team00", "POSTACTION"}), refused);
    EXPECT_EQ(team.deleteRequest({Value(), "team00"}), refused);
}

// Checks the values alone, without fixture, registry or world.
TEST(NicVlanChecks, CreateRequestsAreCheckedBeforeAnyTask) {
    // Ids that are not whole positive numbers, such as -1, "x" and true, are "incorrect", while 0
    // and 4095 are read and found out of range. A null Name is built from port and id before its
    // length is checked: "0123456789a" has 11 characters, and the dot and 4094 make 16, one more
    // than Linux allows.
    const struct {
        Value body;
        ResultPair answer;
    } rows[] = {
        {Value{{"VLANId", 1}, {"VLANEnable", true}, {"Name", "v.1"}}, {0, ""}},
        {Value{{"VLANId", "4094"}, {"VLANEnable", false}, {"Name", "v_4094-a"}}, {0, ""}},
        {Value{{"VLANId", 0}, {"VLANEnable", true}}, {1, "VLANId: 0  must be in the range of [1-4094]."}},
        {Value{{"VLANId", 4095}, {"VLANEnable", true}}, {1, "VLANId: 4095  must be in the range of [1-4094]."}},
        {Value{{"VLANId", -1}, {"VLANEnable", true}}, {1, "Parameter VLANId: -1 is incorrect."}},
        {Value{{"VLANId", "x"}, {"VLANEnable", true}}, {1, "Parameter VLANId: x is incorrect."}},
        {Value{{"VLANId", true}, {"VLANEnable", true}}, {1, "Parameter VLANId: True is incorrect."}},
        {Value{{"VLANId", 5}, {"VLANEnable", "true"}}, {1, "Parameter VLANEnable: true is not a Boolean value."}},
        {Value{{"VLANId", 5}, {"VLANEnable", true}, {"Name", "abcdefghijklmnop"}},
         {1, "The length of Name: abcdefghijklmnop exceeds 15 characters."}},
        {Value{{"VLANId", 4094}, {"VLANEnable", true}, {"Name", nullptr}},
         {1, "The length of Name: 0123456789a.4094 exceeds 15 characters."}},
        {Value{{"VLANId", 5}, {"VLANEnable", true}, {"Name", "-x"}}, {1, "Parameter Name: -x is incorrect."}},
        {Value{{"VLANId", 5}, {"VLANEnable", true}, {"Name", "a b"}}, {1, "Parameter Name: a b is incorrect."}},
        {Value{{"VLANId", 5}, {"VLANEnable", true}, {"Name", "../x"}}, {1, "Parameter Name: ../x is incorrect."}},
        {Value{{"VLANId", 5}, {"VLANEnable", true}, {"Name", ".."}}, {1, "Parameter Name: .. is incorrect."}},
    };
    for (const auto& row : rows) {
        NicVlan vlan;
        // The defaults go in first and the row's keys over them, so a row without a Name is
        // checked with null there.
        Value table{{"Name", nullptr}, {"IPv4Addresses", Value::array()}, {"OnBoot", "yes"}};
        for (const auto& [key, value] : row.body.items()) table[key] = value;
        // Must be set before the check, which builds the default name from it.
        vlan.setBdfNicName("0123456789a");
        const ResultPair answer = vlan.checkPostInfo(table);
        // For accepted rows only the code counts; the text is not compared.
        if (row.answer.code == 0) {
            EXPECT_EQ(answer.code, 0) << row.body << " " << answer.message();
        } else {
            EXPECT_EQ(answer.toValue(), row.answer.toValue()) << row.body;
        }
    }
}

}  // namespace
}  // namespace kelo
