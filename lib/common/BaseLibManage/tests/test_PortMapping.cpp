/*
 * Exercises the port mapping of BaseLibClass: a destination becomes a request frame to the BMC,
 * and the answer becomes a record of address and port. Creating and deleting count the users of
 * one destination in a shared table, and a different destination has to wait until that mapping is
 * gone. Outside veth mode the mapped port is forwarded once more by the network service, which a
 * fake replaces here. Waiting runs on a fake clock that the sleeper moves on, so busy limits pass
 * without real delay.
 */
#include "lib/common/BaseLibManage/BaseLibClass.h"

#include "testsupport/CollectorTestBase.h"
#include "testsupport/FakeAgentRegistration.h"
#include "testsupport/LogCapture.h"
#include "testsupport/StandInRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelo {
namespace {

constexpr std::string_view SERVICE_CLASS = "test.portmap.NetworkService";

// The network service as port mapping calls it: records its calls and
// answers the local forwarding port the test sets.
class FakeNetworkService : public Collector, public NetworkServiceApi {
public:
    // The service object is made through the factory, out of a test's reach, so its state is
    // static. The lock guards the state where service calls and test code may meet.
    static inline std::mutex mutex;
    static inline std::vector<Value> calls;
    // The code comes first, then the local port as text.
    static inline Value answer = Value::array({0, "50001"});
    // What the relays of a started port are, as the relay manager lists them.
    static inline MappedRelays relays;

    Value createObject(const CallArgs&) { return nullptr; }
    // Recorded in argument order, so [true, false, "40022", null] is a TCP start and [true, true,
    // "40022", null] the matching stop.
    Value setupNtkService(bool isTcp, bool isStop, const Value& reqPort, const Value& switchToCdev) override {
        std::lock_guard lock(mutex);
        calls.push_back(Value::array({isTcp, isStop, reqPort, switchToCdev}));
        return answer;
    }
    MappedRelays mappedRelays(bool isTcp, const Value& reqPort, const std::string& localPort) override {
        std::lock_guard lock(mutex);
        // The leading "relays" sets these entries apart from setupNtkService calls, which begin
        // with a bool.
        calls.push_back(Value::array({"relays", isTcp, reqPort, localPort}));
        return relays;
    }
};

class PortMappingTest : public test::CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        setAgentRegistration(registration);
        BaseLibClass::setClockForTest(&clock);
        // Every wait of the create loop moves the fake clock on.
        BaseLibClass::setSleeperForTest([this](Clock::Duration d) {
            // The clock moves before the hook runs, so a hook sees the time after the pause.
            clock.advance(d);
            if (onPause) onPause();
        });
        // The factory entry and the class map below must carry the same class name, or the lookup
        // finds no service.
        CollectorFactory::add<FakeNetworkService>(std::string(SERVICE_CLASS),
                                                  {{"createObject", &FakeNetworkService::createObject}});
        root.write("config/ClassMap.ini",
                   kelo::format(R"({"NetworkService": {"class": "%s", "keys": ""}})", std::string(SERVICE_CLASS)));
        // Static state outlives a test, so calls, answer and relays left by the one before are
        // cleared here.
        std::lock_guard lock(FakeNetworkService::mutex);
        FakeNetworkService::calls.clear();
        FakeNetworkService::answer = Value::array({0, "50001"});
        FakeNetworkService::relays.clear();
    }
    void TearDown() override {
        CollectorFactory::remove(SERVICE_CLASS);
        CollectorTestBase::TearDown();
    }
    static std::vector<Value> serviceCalls() {
        std::lock_guard lock(FakeNetworkService::mutex);
        return FakeNetworkService::calls;
    }

    // The BMC's answer to a port-mapping request.
public:
    // Static, so that a responder without captures can build answers too.
    static IpmiFrame mappingAnswer(std::vector<uint8_t> address, uint16_t port, uint8_t completion = 0) {
        return test::portMappingAnswer(address, port, completion);
    }
    static IpmiFrame deleteAnswer() { return test::portMappingDeleteAnswer(); }

    // BaseLibClass gets only the address of this clock, so it has to live as long as the test uses
    // port mapping.
    FakeClock clock;
    // Runs on each pause of a waiting create; empty means that only time passes.
    std::function<void()> onPause;
    std::shared_ptr<test::FakeAgentRegistration> registration = std::make_shared<test::FakeAgentRegistration>();
};

TEST_F(PortMappingTest, Ipv4FrameAndRecordGolden) {
    ipmi->queueAnswer(mappingAnswer({169, 254, 0, 1}, 40022));
    const ResultPair result = BaseLibClass::requstMappingPort(true, "10.1.2.3", 22);
    EXPECT_EQ(result, ResultPair(200, (Value{{"ServerIPAddress", "169.254.0.1"}, {"ServerPort", "40022"}})));
    IpmiFrame expected{1, 47, 0xC0, 0x3F, 0x94, 0xE9, 0x7D, 0x00, 0x3A, 1, 0xFF, 0, 192, 168, 10, 2};
    // Address fields are 16 bytes wide for both families. The agent's IPv4 address fills bytes 12
    // to 15 and zeros pad it up to byte 27.
    expected.resize(28, 0);
    expected.insert(expected.end(), {0xFF, 0xFF, 0, 10, 1, 2, 3});
    // The destination starts at byte 31 and is padded the same way, so the port stands at bytes 47
    // and 48, high byte first.
    expected.resize(47, 0);
    expected.insert(expected.end(), {0, 22});
    ASSERT_EQ(ipmi->sent().size(), 1u);
    EXPECT_EQ(ipmi->sent()[0], expected);
}

TEST_F(PortMappingTest, Ipv6FrameAndRecordGolden) {
    registration->setAddress({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x9e, 0x7d, 0xa3, 0xff, 0xfe, 0x28, 0x6f, 0xfa});
    ipmi->queueAnswer(
        mappingAnswer({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x9e, 0x7d, 0xa3, 0xff, 0xfe, 0x28, 0x6f, 0xf9}, 8443));
    // The port may come as text. A delete returns a message naming the requested destination, not
    // a record built from the answer.
    const ResultPair result = BaseLibClass::requstMappingPort(false, "fd00::5", "443");
    EXPECT_EQ(result, ResultPair(200, "Delete port mapping to [fd00::5:443] successfully."));
    // Byte 9 is 0 for a delete, where the frame above has 1 for a create, and byte 11 as well as
    // the byte before the destination is 1 for IPv6.
    IpmiFrame expected{1, 47, 0xC0, 0x3F, 0x94, 0xE9, 0x7D, 0x00, 0x3A, 0, 0xFF, 1,
                       0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x9e, 0x7d, 0xa3, 0xff, 0xfe, 0x28, 0x6f, 0xfa,
                       0xFF, 0xFF, 1, 0xfd, 0x00};
    // "fd00::5" expands to FD 00, thirteen zeros and 05, which ends at byte 46. Port 443 follows
    // as 01 BB.
    expected.resize(46, 0);
    expected.insert(expected.end(), {5, 0x01, 0xBB});
    ASSERT_EQ(ipmi->sent().size(), 1u);
    EXPECT_EQ(ipmi->sent()[0], expected);

    ipmi->queueAnswer(
        mappingAnswer({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x9e, 0x7d, 0xa3, 0xff, 0xfe, 0x28, 0x6f, 0xf9}, 8443));
    // A create turns the same answer into a record, with the address written out as eight full
    // groups in upper case.
    EXPECT_EQ(BaseLibClass::requstMappingPort(true, "fd00::5", 443).data,
              (Value{{"ServerIPAddress", "FE80:0000:0000:0000:9E7D:A3FF:FE28:6FF9"}, {"ServerPort", "8443"}}));
}

TEST_F(PortMappingTest, RequestsThatNeverReachTheBmc) {
    // A port must be digits and lie between 1 and 65535. The long digit text passes the first test
    // and is too large for a 64-bit integer, yet it must be refused like 70000. Host names are not
    // accepted as addresses. In the messages texts are quoted and numbers are not.
    const std::vector<std::pair<std::pair<Value, Value>, ResultPair>> cases = {
        {{22, 22}, {400, "Server IP or port is invalid."}},
        {{"10.1.2.3", "22a"}, {400, "Server port is invalid."}},
        {{"10.1.2.3", 0}, {400, "Server IP or port is invalid('10.1.2.3'/0)."}},
        {{"10.1.2.3", 70000}, {400, "Server IP or port is invalid('10.1.2.3'/70000)."}},
        {{"10.1.2.3", "99999999999999999999999"},
         {400, "Server IP or port is invalid('10.1.2.3'/'99999999999999999999999')."}},
        {{"10.1.2.300", 22}, {400, "Server IP or port is invalid('10.1.2.300'/22)."}},
        {{"fd00:::1", 22}, {400, "Server IP or port is invalid('fd00:::1'/22)."}},
        {{"host.example", 22}, {400, "Server IP or port is invalid('host.example'/22)."}},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(BaseLibClass::requstMappingPort(true, args.first, args.second), expected) << expected.message();
    EXPECT_TRUE(ipmi->sent().empty());
}

TEST_F(PortMappingTest, AnswersThatAreRefused) {
    // The refused answers below are this good one with a single thing changed, so each shows one
    // check.
    auto ok = mappingAnswer({169, 254, 0, 1}, 40022);
    auto wrongId = ok;
    wrongId[6] = 0x11;
    auto failed = mappingAnswer({169, 254, 0, 1}, 40022, 0xC1);
    auto v6 = mappingAnswer(std::vector<uint8_t>(16, 1), 1);
    const std::vector<std::pair<IpmiFrame, std::string>> cases = {
        {{}, "Port mapping response is invalid [[]]."},
        {{1, 2, 3}, "Port mapping response is invalid [[1, 2, 3]]."},
        {wrongId, "Port mapping response error:["},
        {failed, "Port mapping response error:["},
        {v6, "Port mapping failed, Kelo is IPv4, not match to Tarn mapping reply:["},
    };
    for (const auto& [answer, message] : cases) {
        ipmi->queueAnswer(answer);
        const ResultPair r = BaseLibClass::requstMappingPort(true, "10.1.2.3", 22);
        EXPECT_EQ(r.code, 400);
        // rfind from position 0 tests for a prefix; the rest of the message lists the bytes of the
        // answer.
        EXPECT_EQ(r.message().rfind(message, 0), 0u) << r.message();
    }
    // The mismatch the other way round: the agent now has an IPv6 address and the answer an IPv4
    // one.
    registration->setAddress(std::vector<uint8_t>(16, 0xfd));
    ipmi->queueAnswer(ok);
    EXPECT_EQ(BaseLibClass::requstMappingPort(true, "10.1.2.3", 22).message().rfind(
                  "Port mapping failed, Kelo is IPv6, not match to Tarn mapping reply:[[1, 26, 196", 0),
              0u);
}

TEST_F(PortMappingTest, ReferenceCountedTableInVethMode) {
    EXPECT_EQ(BaseLibClass::deleteMappingPort("10.1.2.3", 22), ResultPair(200, "There is no port mapping record."));
    ipmi->queueAnswer(mappingAnswer({169, 254, 0, 1}, 40022));
    const Value record{{"ServerIPAddress", "169.254.0.1"}, {"ServerPort", "40022"}};
    // The first create sends the frame and stores the record with a count of 1. The second only
    // raises the count to 2 and returns the same record.
    EXPECT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22), ResultPair(200, record));
    EXPECT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22), ResultPair(200, record));
    EXPECT_EQ(ipmi->sent().size(), 1u);
    EXPECT_EQ(BaseLibClass::portMapDict(), (Value{{"10.1.2.3:22", Value::array({2, record})}}));

    // Deleting an unknown destination still returns 200, and so does a delete while others hold
    // the mapping.
    EXPECT_EQ(BaseLibClass::deleteMappingPort("10.9.9.9", 22),
              ResultPair(200, "10.9.9.9:22 is not in ['10.1.2.3:22'], cannot delete."));
    // The message gives the count before this delete, which lowers it from 2 to 1 and sends
    // nothing.
    EXPECT_EQ(BaseLibClass::deleteMappingPort("10.1.2.3", 22),
              ResultPair(200, "There are 2 port mapping existing, cannot delete."));
    EXPECT_EQ(ipmi->sent().size(), 1u);
    ipmi->queueAnswer(deleteAnswer());
    // The last user lets go, so the delete goes to the BMC. False means that nothing is left
    // pending for the task.
    EXPECT_FALSE(BaseLibClass::updateMappingDelFlag("10.1.2.3", 22, "task-1"));
    ASSERT_EQ(ipmi->sent().size(), 2u);
    EXPECT_EQ(ipmi->sent()[1][9], 0);  // a delete
    EXPECT_EQ(BaseLibClass::portMapDict(), Value::object());
    EXPECT_TRUE(serviceCalls().empty());  // veth: no local port
}

TEST_F(PortMappingTest, AnotherDestinationWaitsThenGetsItsTurnOrIsBusy) {
    ipmi->queueAnswer(mappingAnswer({169, 254, 0, 1}, 40022));
    ASSERT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22).code, 200);

    // The first holder lets go while the second waits.
    int waits = 0;
    // The hook runs on the thread of the waiting create, so that create must not hold a lock here
    // that the delete needs. The answers are queued in the order of use: first the delete's, then
    // the one for the create that has been waiting.
    onPause = [&] {
        if (++waits == 2) {
            ipmi->queueAnswer(deleteAnswer());
            BaseLibClass::deleteMappingPort("10.1.2.3", 22);
            ipmi->queueAnswer(mappingAnswer({169, 254, 0, 1}, 40023));
        }
    };
    EXPECT_EQ(BaseLibClass::createMappingPort("10.7.7.7", 2222).data["ServerPort"], "40023");
    EXPECT_EQ(waits, 2);

    // Nobody lets go: refused after the busy limit, nothing sent for it.
    onPause = nullptr;
    const size_t before = ipmi->sent().size();
    const auto start = clock.monotonic();
    EXPECT_EQ(BaseLibClass::createMappingPort("10.8.8.8", 22), ResultPair(400, "Port mapping is busy."));
    // The pauses add up to the limit exactly, with no overshoot.
    EXPECT_EQ(clock.monotonic() - start, BaseLibClass::PORT_MAP_BUSY_LIMIT);
    EXPECT_EQ(ipmi->sent().size(), before);
}

TEST_F(PortMappingTest, CharacterDeviceModeForwardsLocally) {
    registration->setVethMode(false);
    ipmi->queueAnswer(mappingAnswer({169, 254, 0, 1}, 40022));
    const ResultPair created = BaseLibClass::createMappingPort("10.1.2.3", 22);
    // The caller gets the local address and port, while the BMC's port is kept as OrigServerPort.
    // The stop recorded below needs that one, 40022 and not 50001.
    EXPECT_EQ(created, ResultPair(200, (Value{{"ServerIPAddress", "127.0.0.1"},
                                              {"ServerPort", "50001"},
                                              {"OrigServerPort", "40022"}})));
    ipmi->queueAnswer(deleteAnswer());
    EXPECT_EQ(BaseLibClass::deleteMappingPort("10.1.2.3", 22).code, 200);
    EXPECT_EQ(serviceCalls(), (std::vector<Value>{Value::array({true, false, "40022", nullptr}),
                                                  Value::array({"relays", true, "40022", "50001"}),
                                                  Value::array({true, true, "40022", nullptr})}));

    // An answer that is no port leaves the BMC-side address.
    {
        // The braces release the lock before the call below, in which the fake service takes the
        // same mutex.
        std::lock_guard lock(FakeNetworkService::mutex);
        FakeNetworkService::answer = Value::array({0, ""});
    }
    EXPECT_EQ(BaseLibClass::translateNetworkInfo(Value{{"ServerIPAddress", "169.254.0.1"}, {"ServerPort", "1"}}),
              (Value{{"ServerIPAddress", "169.254.0.1"}, {"ServerPort", "1"}}));
}

TEST_F(PortMappingTest, MissingNetworkServiceIsLookedUpOnce) {
    // A null mode counts as not veth, so the service is looked for. As it cannot be made, the
    // record comes back unchanged.
    registration->setVethMode(Value());  // not settled: not veth
    root.write("config/ClassMap.ini", R"({"NetworkService": {"class": "no.such.Class", "keys": ""}})");
    const Value record{{"ServerIPAddress", "169.254.0.1"}, {"ServerPort", "1"}};
    EXPECT_EQ(BaseLibClass::translateNetworkInfo(record), record);
    root.write("config/ClassMap.ini",
               kelo::format(R"({"NetworkService": {"class": "%s", "keys": ""}})", std::string(SERVICE_CLASS)));
    // The class map is right by now, but the failed lookup is remembered and not tried again.
    EXPECT_EQ(BaseLibClass::getNetworkServiceObj(), nullptr);
    EXPECT_TRUE(serviceCalls().empty());
}

TEST_F(PortMappingTest, FailedDeleteStopsTheLocalPortAndIsSentAgain) {
    registration->setVethMode(false);
    ipmi->queueAnswer(mappingAnswer({169, 254, 0, 1}, 40022));
    ASSERT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22).code, 200);

    ipmi->queueAnswer({});  // the BMC does not answer the delete
    // True means that the delete is still pending. The local port is already stopped and the
    // record stays in the table.
    EXPECT_TRUE(BaseLibClass::updateMappingDelFlag("10.1.2.3", 22, "task-7"));
    EXPECT_EQ(serviceCalls().size(), 3u);  // started, its relays listed, stopped
    EXPECT_EQ(BaseLibClass::portMapDict().size(), 1u);

    // A create of the same destination waits for the delete to go through.
    EXPECT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22), ResultPair(400, "Port mapping is busy."));

    // The refused create lies before this count, so the retry must account for exactly one more
    // frame.
    const size_t before = ipmi->sent().size();
    ipmi->queueAnswer(deleteAnswer());
    EXPECT_FALSE(BaseLibClass::updateMappingDelFlag("10.1.2.3", 22, "task-7"));
    ASSERT_EQ(ipmi->sent().size(), before + 1);
    EXPECT_EQ(ipmi->sent().back()[9], 0);
    EXPECT_EQ(serviceCalls().size(), 3u);  // the local port is not stopped twice
    EXPECT_EQ(BaseLibClass::portMapDict(), Value::object());
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

class PortMappingThreadsTest : public PortMappingTest {
protected:
    void listRelays(MappedRelays relays) {
        std::lock_guard lock(FakeNetworkService::mutex);
        FakeNetworkService::relays = std::move(relays);
        // Cleared together with the new list, so the next comparison sees only the calls made
        // after this step.
        FakeNetworkService::calls.clear();
    }
    void answerPort(const std::string& port) {
        std::lock_guard lock(FakeNetworkService::mutex);
        FakeNetworkService::answer = Value::array({0, port});
    }
};

// A relay of a mapping that another user still holds died: the mapping's
// next use finds it, says so once, and makes the local port again; a
// cdevrelay that died takes the port's relay with it.
TEST_F(PortMappingThreadsTest, ARelayThatDiedIsMadeAgainAtTheMappingsNextUse) {
    // Relays exist only outside veth mode, where the port is forwarded locally.
    registration->setVethMode(false);
    test::StandInRelay tcp("tcprelay"), cdev("cdevrelay");
    // Listed before the create, because the create asks for the relays right after starting the
    // port.
    listRelays({tcp.relay(), cdev.relay()});
    ipmi->queueAnswer(mappingAnswer({169, 254, 0, 1}, 40022));
    ASSERT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22).data["ServerPort"], "50001");
    EXPECT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22).data["ServerPort"], "50001");  // both alive

    tcp.end();
    test::StandInRelay tcp2("tcprelay");
    listRelays({tcp2.relay(), cdev.relay()});
    answerPort("50002");
    test::LogCapture logs;
    EXPECT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22),
              ResultPair(200, (Value{{"ServerIPAddress", "127.0.0.1"},
                                     {"ServerPort", "50002"},
                                     {"OrigServerPort", "40022"}})));
    // The cdevrelay is still alive, so the port is started again without a stop before it.
    EXPECT_EQ(serviceCalls(), (std::vector<Value>{Value::array({true, false, "40022", nullptr}),
                                                  Value::array({"relays", true, "40022", "50002"})}));
    EXPECT_EQ(logs.countContaining("of port mapping 10.1.2.3:22 ended"), 1u);
    EXPECT_TRUE(logs.contains("The tcprelay (process " + std::to_string(tcp.relay().pid) +
                                  ") of port mapping 10.1.2.3:22 ended; its local port 50001 is made again.",
                              log::Level::Warning));
    // The new relays were taken over with the remade port, so this use finds them alive and calls
    // no service.
    listRelays({tcp2.relay(), cdev.relay()});
    EXPECT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22).data["ServerPort"], "50002");
    EXPECT_TRUE(serviceCalls().empty());  // said once, made once

    cdev.end();
    test::StandInRelay tcp3("tcprelay"), cdev3("cdevrelay");
    listRelays({tcp3.relay(), cdev3.relay()});
    EXPECT_EQ(BaseLibClass::createMappingPort("10.1.2.3", 22).data["ServerPort"], "50002");
    // With the cdevrelay gone the port is stopped first and then started, although the tcprelay
    // had not ended by itself.
    EXPECT_EQ(serviceCalls(), (std::vector<Value>{Value::array({true, true, "40022", nullptr}),
                                                  Value::array({true, false, "40022", nullptr}),
                                                  Value::array({"relays", true, "40022", "50002"})}));
    EXPECT_EQ(logs.countContaining("of port mapping 10.1.2.3:22 ended"), 2u);
}

TEST_F(PortMappingThreadsTest, ConcurrentCreatesAndDeletesOfOneDestinationShareOneMapping) {
    // The answer depends on byte 9 of the request, so nothing has to be queued for an order of
    // threads that is not known beforehand.
    ipmi->setResponder([](const IpmiFrame& request) {
        return request[9] == 1 ? PortMappingTest::mappingAnswer({169, 254, 0, 1}, 40022)
                               : PortMappingTest::mappingAnswer({0, 0, 0, 0}, 0);
    });
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            if (BaseLibClass::createMappingPort("10.1.2.3", 22).code == 200) ++created;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), kThreads);
    EXPECT_EQ(ipmi->sent().size(), 1u);
    // One frame served eight creates, and each of them is counted as a user.
    EXPECT_EQ(BaseLibClass::portMapDict()["10.1.2.3:22"][0], kThreads);

    threads.clear();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([] { EXPECT_EQ(BaseLibClass::deleteMappingPort("10.1.2.3", 22).code, 200); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ipmi->sent().size(), 2u);  // one add, one delete
    EXPECT_EQ(BaseLibClass::portMapDict(), Value::object());
}

}  // namespace
}  // namespace kelo
