// The addresses a task works out in each network mode, the mapping request
// it sends, and the rules it refuses to run.
#include "tools/zil/ForwardTask.h"

#include "lib/common/foundation/values/ConstCommon.h"
#include "testsupport/FixtureCollectorService.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kelo::zil {
namespace {

// A complete server rule. The tests below replace or remove one member at a time, so a changed
// result can come from that member alone.
Value serverRule(Value listenIP = Value::array({"127.0.0.1"})) {
    return Value{{"Type", "bmcAsServer"}, {"Enable", true},     {"TransProtocol", "TCP"}, {"ListenPort", 8443},
                 {"DestPort", 443},        {"ListenIP", listenIP}, {"WhiteList", Value::array()}};
}

Value clientRule() {
    return Value{{"Type", "bmcAsClient"}, {"TransProtocol", "UDP"}, {"ListenPort", 514},
                 {"DestIP", "203.0.113.5"}, {"DestPort", 514},       {"BmcEnable", true}};
}

TEST(ForwardTaskAddresses, VethModeTakesTheLinkAddressesFromKeloIni) {
    const std::string linkLocal(ConstCommon::DEFAULT_BMC_LINK_LOCAL);
    struct Case {
        std::string settings;
        std::optional<std::string> server;  // the address a server task relays to
        std::optional<std::string> client;  // the address a client task listens on
    };
    // An empty Tarn_ip counts as none, so row two gives the server the default link-local address
    // scoped with %veth. The server takes the interface from Kelo_NIC or Kelo_nic, the client only
    // from Kelo_nic: with the same fe80::2, row two leaves the client without an address and row
    // three gives it fe80::2%veth. An empty interface adds no scope.
    const std::vector<Case> cases = {
        {"Tarn_ip=192.0.2.1\nKelo_http_server_ip=192.0.2.10\n", "192.0.2.1", "192.0.2.10"},
        {"Tarn_ip=\nKelo_NIC=veth\nKelo_http_server_ip=fe80::2\n", linkLocal + "%veth", std::nullopt},
        {"Kelo_nic=veth\nKelo_http_server_ip=fe80::2\n", linkLocal + "%veth", "fe80::2%veth"},
        {"Kelo_nic=\nKelo_http_server_ip=fe80::2\n", linkLocal, "fe80::2"},
        {"Tarn_ip=192.0.2.1\n", "192.0.2.1", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each row gets an install root of its own, so no setting of an earlier row remains.
        test::TempInstallRoot root(false);
        root.write("config/Kelo.ini", "[Kelo_System]\n" + c.settings);
        BmcServerTask server("server.443", serverRule(), true);
        EXPECT_TRUE(server.getBmcIP());
        EXPECT_EQ(server.bmcVethIP, c.server) << c.settings;
        EXPECT_EQ(server.destPort, 443);
        BmcClientTask client("client.1", clientRule(), true);
        EXPECT_EQ(client.getVethIp(), c.client.has_value()) << c.settings;
        EXPECT_EQ(client.vethIP, c.client) << c.settings;
    }
}

TEST(ForwardTaskAddresses, OtherModesListenOnLoopbackWithoutAMapping) {
    // False and null are separate modes, but both give a client the fixed loopback address.
    for (const Value& mode : {Value(false), Value()}) {
        BmcClientTask client("client.1", clientRule(), mode);
        EXPECT_TRUE(client.getVethIp());
        EXPECT_EQ(client.vethIP, "127.0.0.1");
    }
}

// The mapping comes from the network service of a collector service with
// fixture models.
TEST(ForwardTaskMapping, CharacterDeviceModesRelayToTheMappedLocalPort) {
    test::TempInstallRoot root;
    std::mutex mutex;
    Value answer;
    std::vector<Value> calls;
    test::FixtureModel network;
    network.functions["setupNtkService"] = [&](Collector&, const CallArgs& items) -> Value {
        std::lock_guard lock(mutex);
        calls.push_back(Value(items));
        return answer;
    };
    test::FixtureCollectorService service(root, {{"NetworkService", network}});
    // The tasks are handed no connection, so the process-wide client must be connected before the
    // first of them asks for a mapping.
    ASSERT_EQ(KeloSocket::Client::process().initClient(service.port(), true).code, 0);
    struct Case {
        Value reply;
        std::optional<int> mapped;
    };
    // A reply is a code and a port as text. A mapping needs code 0 and a port made of digits:
    // "8881" becomes 8881, while an empty text, "88a1", a null reply and code 1 each make getBmcIP
    // return false.
    const std::vector<Case> cases = {
        {{0, "8881"}, 8881}, {{0, ""}, std::nullopt},    {{0, "88a1"}, std::nullopt},
        {nullptr, std::nullopt}, {{1, "8881"}, std::nullopt},
    };
    for (const Case& c : cases) {
        {
            // The lock ends with this block because getBmcIP leads to the fixture function, which
            // takes the same mutex; holding it across that call would block the test.
            std::lock_guard lock(mutex);
            answer = c.reply;
            calls.clear();
        }
        for (const Value& mode : {Value(false), Value()}) {
            BmcServerTask task("server.443", serverRule(), mode);
            EXPECT_EQ(task.getBmcIP(), c.mapped.has_value()) << c.reply.dump();
            if (c.mapped) {
                EXPECT_EQ(task.bmcVethIP, "127.0.0.1");
                EXPECT_EQ(task.destPort, *c.mapped);
            }
            // A successful mapping moves destPort to 8881, but requestPort keeps the rule's 443,
            // the port named in the request.
            EXPECT_EQ(task.requestPort, 443);
        }
        std::lock_guard lock(mutex);
        // One request for each of the two modes; calls was emptied at the start of the row.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], Value::array({true, false, 443}));
    }
    Value rule = serverRule();
    rule["TransProtocol"] = nullptr;
    BmcServerTask other("server.443", rule, false);
    other.setupNetworkMapping(true);
    std::lock_guard lock(mutex);
    // A null TransProtocol turns the first member false, where the TCP rule gave true; the second
    // is true after setupNetworkMapping(true).
    EXPECT_EQ(calls.back(), Value::array({false, true, 443}));
}

TEST(ForwardTaskRules, IncompleteRulesNameTheirFirstMissingField) {
    struct Case {
        Value rule;
        std::optional<std::string> missing;
    };
    Value noListenPort = serverRule();
    noListenPort.erase("ListenPort");
    Value nullListenPort = serverRule();
    nullListenPort["ListenPort"] = nullptr;
    Value textPort = clientRule();
    textPort["DestPort"] = "514";
    Value badList = serverRule(Value::array({"127.0.0.1", 7}));
    Value noDestIP = clientRule();
    noDestIP.erase("DestIP");
    // Ports outside 1..65535, as a local file or the BMC's table may hold them.
    const auto withPort = [](Value rule, const char* member, Value port) {
        rule[member] = std::move(port);
        return rule;
    };
    // An absent ListenPort is reported, a null one is not. The bounds are inclusive, so 1 and
    // 65535 pass while 0 and 65536 fail, and the largest 64-bit number must fail too, not wrap. A
    // port given as text is refused, and a single element that is not text makes the whole
    // ListenIP count as missing.
    const std::vector<Case> cases = {
        {withPort(serverRule(), "ListenPort", 99999), "ListenPort"},
        {withPort(serverRule(), "ListenPort", 0), "ListenPort"},
        {withPort(serverRule(), "ListenPort", 65535), std::nullopt},
        {withPort(serverRule(), "DestPort", 65536), "DestPort"},
        {withPort(serverRule(), "DestPort", -443), "DestPort"},
        {withPort(clientRule(), "ListenPort", 70000), "ListenPort"},
        {withPort(clientRule(), "DestPort", 18446744073709551615u), "DestPort"},
        {withPort(clientRule(), "DestPort", 1), std::nullopt},
        {serverRule(), std::nullopt}, {clientRule(), std::nullopt}, {noListenPort, "ListenPort"},
        {nullListenPort, std::nullopt}, {textPort, "DestPort"},    {badList, "ListenIP"},
        {noDestIP, "DestIP"},
        {Value{{"Type", "other"}, {"TransProtocol", "TCP"}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ForwardTask::missingField(c.rule), c.missing) << c.rule.dump();
    // No missing field does not promise a task: an unknown Type passes missingField, yet make
    // returns null, so callers must test the pointer.
    EXPECT_EQ(ForwardTask::make("x", Value{{"Type", "other"}}, true), nullptr);
}

}  // namespace
}  // namespace kelo::zil
