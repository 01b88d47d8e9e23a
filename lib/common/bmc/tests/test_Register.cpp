// The registration's frames, its judgement of the BMC's answers, the agent's
// address, the white list and the network mode, against a scripted IPMI
// channel and a recording network service.
#include "lib/common/bmc/Register.h"

#include "lib/common/bmc/RegInfo.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "testsupport/ClockSteps.h"
#include "testsupport/FakeIpmiTransport.h"
#include "testsupport/FakeRegistrationPeers.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/StandInRelay.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Stands at bytes 5 to 7 of the mode query and mode set frames, and at bytes 6 to 8 of the mode
// and token answers.
const ipmi::VendorId VENDOR{0x11, 0x02, 0x00};

// The first six bytes of an answer, ending with the completion code at byte 5. The length byte
// stays 0 even in answers the tests expect to be accepted, so what counts is the real size of the
// vector.
IpmiFrame head(uint8_t netFnByte, uint8_t cmd, uint8_t cc) { return {0x01, 0x00, netFnByte, 0x00, cmd, cc}; }

// A register answer: cc, software id, family, address, port.
IpmiFrame registerAnswer(uint8_t cc, uint8_t swId, bool ipv6, std::vector<uint8_t> address, uint16_t port) {
    // The full answer has 6 + 2 + 16 + 2 = 26 bytes. An IPv4 address fills the first four of the
    // 16 address bytes and zeros the rest. The port goes high byte first: 40443 becomes 0x9D,
    // 0xFB.
    IpmiFrame answer = head(0x1C, 0x58, cc);
    answer.push_back(swId);
    answer.push_back(ipv6 ? 1 : 0);
    address.resize(16, 0);
    for (uint8_t b : address) answer.push_back(b);
    answer.push_back(static_cast<uint8_t>(port >> 8));
    answer.push_back(static_cast<uint8_t>(port & 0xFF));
    return answer;
}

// Eight bytes, with the state at 6 and the offline flag at 7. An answer that ends after the state
// is judged as no heartbeat.
IpmiFrame heartbeatAnswer(uint8_t cc, uint8_t state, uint8_t offline) {
    IpmiFrame answer = head(0x1C, 0x58, cc);
    answer.push_back(state);
    answer.push_back(offline);
    return answer;
}

// The token starts at byte 9, behind the vendor id, and the resize to 41 leaves it 32 bytes: a
// shorter one is filled up with zeros, a longer one would be cut. The id is a parameter so that a
// test can answer as another vendor.
IpmiFrame tokenAnswer(const std::string& token, ipmi::VendorId id = VENDOR) {
    IpmiFrame answer = head(0xC4, 0x94, 0x00);
    for (uint8_t b : id) answer.push_back(b);
    for (char c : token) answer.push_back(static_cast<uint8_t>(c));
    answer.resize(41, 0x00);
    return answer;
}

// The mode follows the vendor id, at byte 9, which makes ten bytes in all.
IpmiFrame modeAnswer(uint8_t cc, uint8_t mode) {
    IpmiFrame answer = head(0xC4, 0x93, cc);
    for (uint8_t b : VENDOR) answer.push_back(b);
    answer.push_back(mode);
    return answer;
}

// The size test comes first because byte 4 is read after it. The predicates below rely on it and
// test for the longer frames they index into.
bool isCommand(const IpmiFrame& frame, uint8_t netFn, uint8_t cmd) {
    return frame.size() > 4 && frame[2] == netFn && frame[4] == cmd;
}
// Register, heartbeat and SMS id requests share 0x18 and 0x58 and differ in byte 5: 0xC4, 0xC5 and
// 0xCA. Unregistering matches here as well, since just byte 10 tells it (0) from registering (1).
bool isRegisterFrame(const IpmiFrame& f) { return isCommand(f, 0x18, 0x58) && f.size() > 10 && f[5] == 0xC4; }
// Query and set share the command 0x93; byte 8 separates them, 0x52 against 0x51, and the set
// frame has one byte more for the mode.
bool isModeQuery(const IpmiFrame& f) { return isCommand(f, 0xC0, 0x93) && f.size() == 9 && f[8] == 0x52; }
bool isModeSet(const IpmiFrame& f) { return isCommand(f, 0xC0, 0x93) && f.size() == 10 && f[8] == 0x51; }

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        setIpmiTransport(bmc);
        setAgentSharedState(shared);
        setBmcRestClient(rest);
        setBmcSubscriptions(subscriptions);
        setConfig("Kelo_http_server_ip", "169.254.0.2");
        std::filesystem::create_directories(toolDir);
        // The test's own directory comes first, so the fake modinfo is found before one of the
        // system.
        CommandManage::setToolSearchPath({toolDir, "/usr/bin", "/bin"});
    }
    void TearDown() override {
        // The registration goes first, because its context holds a plain pointer to regInfo. Both
        // go before the peers are taken away, so neither is left running with peers set to null.
        registration.reset();
        regInfo.reset();
        setIpmiTransport(nullptr);
        setAgentSharedState(nullptr);
        setBmcRestClient(nullptr);
        setBmcSubscriptions(nullptr);
        CommandManage::setToolSearchPath({"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"});
    }

    void setConfig(const std::string& key, const std::string& value) {
        CommonMethods::setIniFieldValue("Kelo_System", key, value);
    }
    void removeNetworkType() {
        // setConfig can set a key but not remove one, so the whole file is replaced by a section
        // without Kelo_network_type.
        std::string text = root.read("config/Kelo.ini");
        // setIniFieldValue writes the file hex-encoded; write a plain one.
        text = "[Kelo_System]\nKelo_http_server_ip=169.254.0.2\nKelo_http_server_port=8090\nKelo_support_https=true\n";
        root.write("config/Kelo.ini", text);
    }
    // A fake modinfo that finds (or does not find) the link driver.
    void installModinfo(bool found) {
        const std::string path = toolDir + "/modinfo";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete before it can be run. The exit status is its whole answer: 0 for found, 1 for
        // not found.
        std::ofstream(path) << "#!/bin/sh\nexit " << (found ? 0 : 1) << "\n";
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

    // Builds a fresh RegInfo and a Register that points to it. A second call replaces both, so a
    // reference from an earlier call must not be used any more, and state set on the old RegInfo,
    // such as the SMS id, has to be set again.
    Register& make(Clock& withClock) {
        RegInfo::Context infoContext;
        infoContext.clock = &withClock;
        infoContext.isBmcV3 = [] { return false; };
        infoContext.vendorId = [] { return VENDOR; };
        regInfo = std::make_unique<RegInfo>(infoContext);
        Register::Context context;
        context.clock = &withClock;
        context.regInfo = regInfo.get();
        context.vendorId = [] { return VENDOR; };
        context.channelRunning = [] { return true; };
        // Points into the temporary root so that the test does not touch the system's interface
        // file.
        context.ifcfgVethFile = root.file("ifcfg-veth");
        // Stands in for the network service: it records its four arguments and gives setupAnswer
        // as it is at the time of the call. A test can thus change the answer between two calls on
        // the same Register.
        context.networkSetup = [this](bool isTcp, bool isStop, const Value& port,
                                      const Value& driver) -> std::optional<std::string> {
            setupCalls.record(Value::array({isTcp, isStop, port, driver}));
            return setupAnswer;
        };
        context.relayLookup = [this](const Value& port, const std::string& localPort) {
            // Goes into the same list as the setup calls, marked with "relays", so that one
            // comparison checks the order of both kinds.
            setupCalls.record(Value::array({"relays", port, localPort}));
            return relaysAnswer;
        };
        registration = std::make_unique<Register>(context);
        return *registration;
    }
    Register& make() { return make(clock); }

    // Looks at the fixture's own bmc. A test that installs another transport has to count on that
    // one instead.
    size_t sentCount(bool (*which)(const IpmiFrame&)) const {
        size_t n = 0;
        for (const auto& f : bmc->sent()) n += which(f) ? 1 : 0;
        return n;
    }

    // Declared first because toolDir takes its path from it. The clock, too, stands before the two
    // objects at the end that hold pointers to it, so it outlives them.
    test::TempInstallRoot root;
    std::string toolDir = root.file("tools-bin");
    FakeClock clock;
    std::shared_ptr<test::FakeIpmiTransport> bmc = std::make_shared<test::FakeIpmiTransport>();
    std::shared_ptr<test::FakeAgentSharedState> shared = std::make_shared<test::FakeAgentSharedState>();
    std::shared_ptr<test::FakeBmcRestClient> rest = std::make_shared<test::FakeBmcRestClient>();
    std::shared_ptr<test::FakeBmcSubscriptions> subscriptions = std::make_shared<test::FakeBmcSubscriptions>();
    test::RecordedCalls setupCalls;
    // "OK" is no port number, so no relay lookup follows a setup. A test that wants a mapping
    // answers with a number as text, such as "8881"; nullopt stands for a failed call.
    std::optional<std::string> setupAnswer = std::string("OK");
    MappedRelays relaysAnswer;
    std::unique_ptr<RegInfo> regInfo;
    std::unique_ptr<Register> registration;
};

// ================================================================ addresses

TEST_F(RegisterTest, AddressTexts) {
    // The empty vector means refused. 256 does not fit a byte, three or five parts are the wrong
    // count, and "1..3.4" has the right count but an empty part.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> v4 = {
        {"10.0.0.1", {10, 0, 0, 1}}, {"255.255.255.255", {255, 255, 255, 255}}, {"10.0.0.256", {}},
        {"1.2.3", {}},              {"1.2.3.4.5", {}},                          {"1.2.3.-4", {}},
        {"1.2.3.x", {}},            {"", {}},                                   {"1..3.4", {}},
    };
    for (const auto& [text, bytes] : v4) EXPECT_EQ(Register::ip4strToList(text), bytes) << text;

    std::vector<uint8_t> fe801(16, 0);
    fe801[0] = 0xFE;
    fe801[1] = 0x80;
    fe801[15] = 1;
    std::vector<uint8_t> loopback(16, 0);
    loopback[15] = 1;
    std::vector<uint8_t> full = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0xAB, 0xCD};
    // For "1::" the group 1 is the 16-bit value 0x0001, so the 1 lands in byte 1, not in byte 0.
    std::vector<uint8_t> trailing(16, 0);
    trailing[1] = 1;
    // "::" stands for as many zero groups as are lacking and may come once. Refused are a second
    // "::", ":::", too few or too many groups, a group of five digits, a single colon at either
    // end, "::" beside eight full groups, and a zone suffix such as "%veth".
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> v6 = {
        {"fe80::1", fe801},         {"::1", loopback},          {"::", std::vector<uint8_t>(16, 0)},
        {"1:2:3:4:5:6:7:abcd", full}, {"1::", trailing},        {"1:2:3", {}},
        {"1::2::3", {}},            {"1:::2", {}},              {"1:2:3:4:5:6:7:8:9", {}},
        {"12345::1", {}},           {"fe80::g", {}},            {"1:2::3:", {}},
        {":1::2", {}},              {"1:2:3:4:5:6:7:8::", {}},  {"fe80::1%veth", {}},
    };
    for (const auto& [text, bytes] : v6) EXPECT_EQ(Register::ip6strToList(text), bytes) << text;
}

TEST_F(RegisterTest, AgentConfiguration) {
    struct Case {
        std::string ip, port, https;
        bool ok;
        size_t addressBytes;
        bool v4, httpsFlag;
        int portNum;
    };
    const std::vector<Case> cases = {
        {"169.254.0.2", "8090", "true", true, 4, true, true, 8090},
        {"fe80::9e7d:a3ff:fe28:6ffa", "8090", "TRUE", true, 16, false, true, 8090},
        {"169.254.0.2", "8090", "false", true, 4, true, false, 8090},
        {"169.254.0.2", "8090", "False", true, 4, true, false, 8090},
        // Anything but "false" keeps HTTPS: a typo never turns it off.
        {"169.254.0.2", "8090", "yes", true, 4, true, true, 8090},
        {"169.254.0.2", "70000", "true", false, 4, true, true, 0},
        {"169.254.0.2", "0", "true", false, 4, true, true, 0},
        {"169.254.0.2", "80a", "true", false, 4, true, true, 0},
        {"169.254.0.300", "8090", "true", false, 0, true, true, 8090},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip + "/" + c.port + "/" + c.https);
        setConfig("Kelo_http_server_ip", c.ip);
        setConfig("Kelo_http_server_port", c.port);
        setConfig("Kelo_support_https", c.https);
        // A new object for each case, so that no address or port of the case before can show
        // through.
        Register& r = make();
        EXPECT_EQ(r.initKeloConfig(), c.ok);
        EXPECT_EQ(r.Kelo_IP_ARRAY().size(), c.addressBytes);
        EXPECT_EQ(r.Kelo_ISIPV4(), c.v4);
        EXPECT_EQ(r.getHttpsFlag(), c.httpsFlag);
        EXPECT_EQ(r.Kelo_PORT_NUM(), c.portNum);
    }
}

TEST_F(RegisterTest, StartRefusals) {
    setConfig("Kelo_http_server_port", "70000");
    Register& r = make();
    EXPECT_EQ(r.startRequest(), ResultPair(400, "Can not read IP/port from configuration file."));
    // This file has no port key at all; a missing key ends in the same refusal as the port out of
    // range above.
    root.write("config/Kelo.ini", "[Kelo_System]\nKelo_http_server_ip=169.254.0.2\n");
    EXPECT_EQ(r.startRequest(), ResultPair(400, "Can not read IP/port from configuration file."));

    Register::Context context;
    context.regInfo = regInfo.get();
    context.channelRunning = [] { return false; };
    // A local object next to the fixture's own registration; it borrows regInfo and ends with the
    // test body, before TearDown frees that.
    Register idle(context);
    EXPECT_EQ(idle.startRequest(), ResultPair(400, "Char device is not running, no need to register."));
    // Covers all three refusals: each is given before a frame goes to the BMC.
    EXPECT_TRUE(bmc->sent().empty());
}

// ================================================================ frames

TEST_F(RegisterTest, RegisterCommandCarriesAddressPortAndFlags) {
    struct Case {
        const char* name;
        std::string ip, https;
        std::optional<std::string> mode;  // NetworkType
        uint8_t flags;
    };
    // The flags add up from bits: 0x01 for an IPv6 agent, 0x02 for HTTPS, 0x04 for cdev or auto
    // without veth, 0x08 for usb. The last case is 0x08 + 0x02 + 0x01 = 0x0B.
    const std::vector<Case> cases = {
        {"veth ipv4 https", "169.254.0.2", "true", "veth", 0x02},
        {"veth ipv4 http", "169.254.0.2", "false", "veth", 0x00},
        {"veth ipv6 https", "fe80::2", "true", "veth", 0x03},
        {"cdev ipv4", "169.254.0.2", "true", "cdev", 0x06},
        {"auto without veth", "169.254.0.2", "true", "auto", 0x06},
        {"usb ipv6", "fe80::2", "true", "usb", 0x0B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setConfig("Kelo_http_server_ip", c.ip);
        setConfig("Kelo_support_https", c.https);
        setConfig("Kelo_network_type", *c.mode);
        Register& r = make();
        ASSERT_TRUE(r.initKeloConfig());
        // The mode word alone does not choose the link: "auto" can end in either, so the test
        // settles it by hand, and here auto runs without veth.
        r.setVethMode(*c.mode == "veth");
        auto transport = std::make_shared<test::FakeIpmiTransport>();
        setIpmiTransport(transport);
        r.sendRegCmd(true);
        r.sendRegCmd(false);
        const auto sent = transport->sent();
        ASSERT_EQ(sent.size(), 2u);
        IpmiFrame expected = Register::registerCommand(true, c.flags, r.Kelo_IP_ARRAY(), 8090);
        EXPECT_EQ(sent[0], expected);
        // Byte 1 reads 0x23, which is 35, the bytes after itself: 37 - 2.
        EXPECT_EQ(sent[0].size(), 37u);
        // The two frames differ in purpose by byte 10: 1 registers, 0 unregisters.
        EXPECT_EQ(sent[0][10], 1);
        EXPECT_EQ(sent[1][10], 0);
        EXPECT_EQ(sent[0][11], c.flags);
        // The port follows the 16 address bytes at 12 to 27, high byte first: 8090 is 31 * 256 +
        // 154, so 0x1F and 0x9A.
        EXPECT_EQ(sent[0][28], 0x1F);
        EXPECT_EQ(sent[0][29], 0x9A);
        EXPECT_EQ(transport->sentOptions()[0].priority, IpmiPriority::High);
    }
    // The layout written out once by hand, because the cases above take their expected frame from
    // the same function. 443 is 0x01BB, an IPv4 address leaves twelve zeros behind it, and seven
    // zeros fill the frame up to 37 bytes.
    EXPECT_EQ(Register::registerCommand(true, 2, {10, 0, 0, 1}, 443),
              (IpmiFrame{0x01, 0x23, 0x18, 0x00, 0x58, 0xC4, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 10, 0, 0,
                         1,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x01, 0xBB,
                         0,    0,    0,    0,    0,    0,    0}));
}

TEST_F(RegisterTest, UsbModePadsSmsIdAndTokenRequests) {
    setConfig("Kelo_network_type", "usb");
    Register& r = make();
    r.setVethMode(false);
    r.sendSmsIdReq();
    r.sendTokenReq();
    // The configured type is still usb here; being in veth mode is enough to drop the padding.
    r.setVethMode(true);
    r.sendSmsIdReq();
    r.sendTokenReq();
    const auto sent = bmc->sent();
    ASSERT_EQ(sent.size(), 4u);
    // Two bytes more than the 14 of veth mode, while byte 1 reads 0x0C, 12, the count of the
    // 14-byte request. The token request differs: it grows from 30 to 33 bytes and its byte 1,
    // 0x1F, is 31 and counts the padding.
    EXPECT_EQ(sent[0].size(), 16u);
    EXPECT_EQ(sent[0][1], 0x0C);
    EXPECT_EQ(sent[1].size(), 33u);
    EXPECT_EQ(sent[1][1], 0x1F);
    EXPECT_EQ(sent[2].size(), 14u);
    EXPECT_EQ(sent[3].size(), 30u);
    EXPECT_EQ(std::string(sent[2].begin() + 6, sent[2].begin() + 10), "Kelo");
    EXPECT_EQ(bmc->sentOptions()[1].priority, IpmiPriority::High);
}

TEST_F(RegisterTest, TokenAndSmsIdAnswers) {
    Register& r = make();
    // An empty frame is how a silent BMC shows up; it has to be refused without reading any byte
    // of it.
    EXPECT_FALSE(r.checkTokenResp({}));
    EXPECT_FALSE(r.checkTokenResp(tokenAnswer("tok", {0xE9, 0x7D, 0x00})));
    IpmiFrame failed = tokenAnswer("tok");
    // Byte 5 is the completion code; the vendor id and the token are still good, so the code alone
    // causes the refusal.
    failed[5] = 0xC1;
    EXPECT_FALSE(r.checkTokenResp(failed));
    EXPECT_TRUE(r.checkTokenResp(tokenAnswer("  bmc-token  ")));
    EXPECT_EQ(regInfo->getRegInfo()["TarnToken"], "bmc-token");
    // An empty token is a valid answer, and it replaces the one stored before instead of leaving
    // it in place.
    EXPECT_TRUE(r.checkTokenResp(tokenAnswer("")));
    EXPECT_EQ(regInfo->getRegInfo()["TarnToken"], "");

    // The path starts at byte 7 and ends at the first zero byte, so the 'x' behind the zero must
    // not show up in the stored id.
    IpmiFrame sms = head(0x1C, 0x58, 0x00);
    sms.push_back(0x01);
    for (char c : std::string("/Sms/5")) sms.push_back(static_cast<uint8_t>(c));
    sms.push_back(0x00);
    sms.push_back('x');
    EXPECT_TRUE(r.checkSmsIdResp(sms));
    EXPECT_EQ(regInfo->getBmcSmsID(), "/Sms/5");
    EXPECT_EQ(shared->calls("setTARNSmsInfo").back(), Value::array({"setTARNSmsInfo", {"Sms", "5"}}));
    // Right code and long enough, but the path itself is empty; that is refused, so the id stored
    // above would stay.
    IpmiFrame empty = head(0x1C, 0x58, 0x00);
    for (uint8_t b : {0x01, 0x00, 0x00}) empty.push_back(b);
    EXPECT_FALSE(r.checkSmsIdResp(empty));
    IpmiFrame refused = sms;
    refused[5] = 0xC1;
    EXPECT_FALSE(r.checkSmsIdResp(refused));
    EXPECT_FALSE(r.checkSmsIdResp(head(0x1C, 0x58, 0x00)));
}

TEST_F(RegisterTest, RegisterAnswerByMode) {
    std::vector<uint8_t> v6(16);
    // Gives FE80::A: bytes 0 and 1 are 0xFE and 0x80, byte 15 is 0x0A, the rest zero.
    for (size_t i = 0; i < 16; ++i) v6[i] = static_cast<uint8_t>(i == 0 ? 0xFE : i == 1 ? 0x80 : i == 15 ? 0x0A : 0);
    const IpmiFrame ipv4Bmc = registerAnswer(0, 7, false, {169, 254, 0, 1}, 40443);
    const IpmiFrame ipv6Bmc = registerAnswer(0, 7, true, v6, 443);

    Register& r = make();
    ASSERT_TRUE(r.initKeloConfig());  // IPv4 agent
    r.setVethMode(true);
    // In veth mode the BMC must answer in the agent's own address family, and the agent is IPv4
    // here.
    EXPECT_FALSE(r.processRegReply(ipv6Bmc));
    EXPECT_FALSE(r.processRegReply(registerAnswer(0xC1, 7, false, {169, 254, 0, 1}, 40443)));
    // One byte short of the full 26: the low half of the port is missing.
    EXPECT_FALSE(r.processRegReply(IpmiFrame(ipv4Bmc.begin(), ipv4Bmc.begin() + 25)));
    EXPECT_TRUE(r.processRegReply(ipv4Bmc));
    Value info = regInfo->getRegInfo();
    EXPECT_EQ(info["TarnIpStr"], "169.254.0.1");
    EXPECT_EQ(info["TarnPortStr"], "40443");
    EXPECT_EQ(regInfo->getBmcSwID(), 7);

    // Not veth: the family is not checked and the BMC is reached through the
    // mapped local port.
    setConfig("Kelo_network_type", "cdev");
    r.setVethMode(false);
    setupAnswer = "8881";
    // The mapping has to exist before the register answer is judged, because that answer stores
    // the mapped port in the registration state.
    ASSERT_TRUE(r.setupService(false).first);
    EXPECT_EQ(r.BMCHttpPortMapped(), 8881);
    EXPECT_TRUE(r.processRegReply(ipv6Bmc));
    EXPECT_EQ(r.BMCHttpPort(), 443);
    info = regInfo->getRegInfo();
    EXPECT_EQ(info["TarnIpStr"], "127.0.0.1");
    EXPECT_EQ(info["TarnPortStr"], "8881");

    // An IPv6 agent in veth mode takes the IPv6 answer, written in full.
    setConfig("Kelo_http_server_ip", "fe80::2");
    // The agent's address is read from the configuration just here, so the new one counts after
    // this call.
    ASSERT_TRUE(r.initKeloConfig());
    r.setVethMode(true);
    EXPECT_FALSE(r.processRegReply(ipv4Bmc));
    EXPECT_TRUE(r.processRegReply(ipv6Bmc));
    // No shortening with "::": eight groups of four upper-case digits, so the last one reads 000A.
    EXPECT_EQ(regInfo->getRegInfo()["TarnIpStr"], "FE80:0000:0000:0000:0000:0000:0000:000A");
}

TEST_F(RegisterTest, HeartbeatCarriesSoftwareIdAndOfflineFlag) {
    Register& r = make();
    regInfo->setBmcReginfo("169.254.0.1", "40443", 9);
    regInfo->getOfflineInfo(1);
    r.sendHeartbeat();
    ASSERT_EQ(bmc->sent().size(), 1u);
    // Byte 6 carries the software id 9 and byte 7 the offline flag set just above. The bytes
    // behind the listed start are zeros up to the 37 of a register frame.
    IpmiFrame expected(37, 0);
    const IpmiFrame start{0x01, 0x23, 0x18, 0x00, 0x58, 0xC5, 0x09, 0x01, 0x00, 0x00, 0x01};
    std::copy(start.begin(), start.end(), expected.begin());
    EXPECT_EQ(bmc->sent()[0], expected);
    EXPECT_EQ(bmc->sentOptions()[0].priority, IpmiPriority::High);

    using HS = Register::HeartbeatStatus;
    EXPECT_EQ(Register::checkHeartbeatResp(heartbeatAnswer(0, 2, 1)), (HS{true, 2, 1}));
    EXPECT_EQ(Register::checkHeartbeatResp(heartbeatAnswer(0xC1, 2, 1)), (HS{}));
    // Seven bytes: the state is there but the offline flag is not, so nothing of the answer is
    // used.
    EXPECT_EQ(Register::checkHeartbeatResp({0x01, 0x05, 0x1C, 0x00, 0x58, 0x00, 0x01}), (HS{}));
    EXPECT_EQ(Register::checkHeartbeatResp({}), (HS{}));
}

TEST_F(RegisterTest, OfflineIsLookedAtFirstAndUnregistersAtMostThreeTimes) {
    Register& r = make();
    ASSERT_TRUE(r.initKeloConfig());
    r.setVethMode(true);
    // The BMC refuses every unregister.
    bmc->setResponder([](const IpmiFrame&) { return registerAnswer(0xC1, 1, false, {}, 0); });
    test::LogCapture logs;
    // The state is 2 but the offline flag is 1, and the flag decides. The result is true here and
    // false for the other states tried below.
    EXPECT_TRUE(r.checkIdleState({true, 2, 1}));
    // The agent counts itself as unregistered although the BMC refused all three requests;
    // otherwise a refusing BMC would hold it in the registered state.
    EXPECT_FALSE(r.registered());
    EXPECT_EQ(sentCount(isRegisterFrame), 3u);
    for (const auto& f : bmc->sent()) EXPECT_EQ(f[10], 0);
    EXPECT_EQ(shared->calls("setTARNRegInfo").back(),
              Value::array({"setTARNRegInfo", {{"registered", false}, {"offline", true}}}));
    EXPECT_EQ(logs.count("Tarn is in offline status, register after 5 minutes."), 1u);

    // Accepted at once: one unregister; the initial state is not silent.
    auto accepting = std::make_shared<test::FakeIpmiTransport>();
    accepting->setResponder([](const IpmiFrame&) { return registerAnswer(0, 1, false, {}, 0); });
    setIpmiTransport(accepting);
    // State 0 is that of a BMC that has just started: it leads to an unregister like the offline
    // flag does, but the shared record keeps offline at false and the result is false.
    EXPECT_FALSE(r.checkIdleState({true, 0, 0}));
    EXPECT_EQ(accepting->sent().size(), 1u);
    EXPECT_EQ(shared->calls("setTARNRegInfo").back(),
              Value::array({"setTARNRegInfo", {{"registered", false}, {"offline", false}}}));

    // Missed and recovered are logged once per change.
    logs.clear();
    EXPECT_FALSE(r.checkIdleState({true, 1, 0}));
    EXPECT_FALSE(r.checkIdleState({true, 1, 0}));
    EXPECT_EQ(r.heartStatus(), 1);
    // A default status is what a failed or missing answer gives; it sets heartStatus back to 0,
    // and the second one in a row adds no log line.
    EXPECT_FALSE(r.checkIdleState({}));
    EXPECT_FALSE(r.checkIdleState({}));
    EXPECT_EQ(r.heartStatus(), 0);
    EXPECT_EQ(logs.count("Heart beat is recovered."), 1u);
    EXPECT_EQ(logs.count("Heart beat is missed."), 1u);
}

// The link's changes reach the collector service's own log file when they
// happen, however often: past a source file's first 15 lines the log's
// limits would keep a repeat within 300 s out of it.
TEST_F(RegisterTest, LinkChangesPassTheLogLimitsOfTheCollectorService) {
    log::LoggerSetupOptions options;
    options.processName = "Monitor";
    options.changeDirectory = false;
    // The log runs on the same fake clock as the registration, so its 300 s window moves with the
    // steps below.
    options.clock = &clock;
    log::LogLevelSources sources;
    sources.clock = &clock;
    sources.readEntry = [] { return std::optional<std::string>(); };
    sources.deleteEntry = [] {};
    options.levelSources = std::move(sources);
    ASSERT_TRUE(log::initLogger(options));
    // A guard object, because a failed ASSERT leaves the function early and the logger must still
    // be reset for the next test.
    struct Reset {
        ~Reset() { log::resetLoggerForTest(); }
    } reset;
    log::processInitComplete();
    Register& r = make();
    ASSERT_TRUE(r.initKeloConfig());
    r.setVethMode(true);
    bmc->setResponder([](const IpmiFrame&) { return registerAnswer(0, 1, false, {}, 0); });
    // Ten cycles 30 s apart start within 270 s, so each repeat falls inside the 300 s window and
    // would be held back if the limits applied.
    constexpr int CYCLES = 10;
    for (int i = 0; i < CYCLES; ++i) {
        ASSERT_TRUE(r.processRegReply(registerAnswer(0, 1, false, {169, 254, 0, 1}, 40443)));
        EXPECT_FALSE(r.checkIdleState({true, 1, 0}));
        EXPECT_FALSE(r.checkIdleState({}));
        EXPECT_FALSE(r.checkIdleState({true, 1, 0}));
        // This also sets the heart state back to 0, which is why the next cycle's first beat
        // counts as recovered again.
        EXPECT_FALSE(r.checkIdleState({true, 0, 0}));  // the BMC restarted: register again
        clock.advance(30s);
    }
    const std::string text = root.read("log/common.log");
    auto lines = [&](const std::string& message) {
        size_t n = 0;
        for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("Kelo register to Tarn successfully(169.254.0.1/40443)."), size_t{CYCLES}) << text;
    // Two per cycle: once after the registration and once after the missed beat, so 20 in all
    // against 10 missed.
    EXPECT_EQ(lines("Heart beat is recovered."), size_t{2 * CYCLES});
    EXPECT_EQ(lines("Heart beat is missed."), size_t{CYCLES});
    EXPECT_EQ(lines("Tarn is in initial status, register again."), size_t{CYCLES});
    EXPECT_EQ(lines("Kelo unregister to Tarn successfully."), size_t{CYCLES});
    // No line may report held-back repeats either.
    EXPECT_EQ(lines("repeated"), 0u);
}

TEST_F(RegisterTest, BmcRestartInUsbModeRestartsTheNetworkService) {
    setConfig("Kelo_network_type", "usb");
    Register& r = make();
    ASSERT_TRUE(r.initKeloConfig());
    r.setVethMode(false);
    bmc->setResponder([](const IpmiFrame&) { return registerAnswer(0, 1, false, {}, 0); });
    EXPECT_FALSE(r.checkIdleState({true, 0, 0}));
    // A stop in the current mode, then a start with the driver switch; the
    // BMC's mode is neither queried nor set in usb mode.
    EXPECT_EQ(setupCalls.calls(), (std::vector<Value>{Value::array({true, true, 40443, nullptr}),
                                                      Value::array({true, false, 40443, true})}));
    EXPECT_EQ(sentCount(isModeQuery), 0u);
    EXPECT_EQ(sentCount(isRegisterFrame), 1u);
    const auto frames = bmc->sent();
    // Byte 11 holds the flags, and the unregister frame carries the usb bit just like a register
    // frame.
    EXPECT_EQ(frames.back()[11] & Register::FLAG_USB, Register::FLAG_USB);
}

// ================================================================ network mode

TEST_F(RegisterTest, ModeDecisionAtStart) {
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        bool modinfoFinds;
        IpmiFrame queryAnswer;  // to the mode query
        ResultPair result;
        std::optional<std::string> networkType;
        std::vector<Value> setup;  // calls of the network service
        size_t modeSets;
    };
    const Value n;
    // In the mode answers 1 means cdev is already on: "cdev already" sends no set, while "veth"
    // has to. A setup call {true, true, 40443, false} stops the service, {true, false, 40443,
    // true} starts it. When the BMC lacks the mode, cdev fails but auto falls back to veth. A
    // silent BMC does not stop cdev; it just gets no set frame.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, true, {}, {200, "OK"}, "veth", {}, 0},
        {"no driver", "cdev", false, {}, {200, "OK"}, "veth", {}, 0},
        {"unknown word", "wifi", true, {}, {400, "Unrecognized network type: wifi."}, std::nullopt, {}, 0},
        {"veth", "veth", true, modeAnswer(0, 1), {200, "OK"}, "veth", {Value::array({true, true, 40443, false})}, 1},
        {"cdev", "cdev", true, modeAnswer(0, 0), {200, "OK"}, "cdev", {Value::array({true, false, 40443, true})}, 1},
        {"cdev already", "cdev", true, modeAnswer(0, 1), {200, "OK"}, "cdev", {Value::array({true, false, 40443, true})}, 0},
        {"cdev unsupported", "cdev", true, modeAnswer(0xC1, 0), {400, "CDEV mode is not supported by Tarn"}, std::nullopt, {}, 0},
        {"auto unsupported", "auto", true, modeAnswer(0xC1, 0), {200, "OK"}, "veth", {Value::array({true, true, 40443, false})}, 0},
        {"auto", "auto", true, modeAnswer(0, 0), {200, "OK"}, "auto", {Value::array({true, false, 40443, true})}, 1},
        {"cdev silent BMC", "cdev", true, {}, {200, "OK"}, "cdev", {Value::array({true, false, 40443, true})}, 0},
        {"usb", "usb", true, {}, {200, "OK"}, "usb", {Value::array({true, false, 40443, true})}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.configured) {
            setConfig("Kelo_network_type", *c.configured);
        } else {
            removeNetworkType();
        }
        installModinfo(c.modinfoFinds);
        auto transport = std::make_shared<test::FakeIpmiTransport>();
        transport->setResponder([&](const IpmiFrame& request) {
            if (isModeQuery(request)) return c.queryAnswer;
            // Echoes the mode that was asked for at byte 9, so a set counts as accepted whichever
            // way it goes.
            if (isModeSet(request)) return modeAnswer(0, request[9]);
            return IpmiFrame{};
        });
        setIpmiTransport(transport);
        // The list belongs to the fixture and would otherwise still hold the calls of the case
        // before.
        setupCalls.clear();
        Register& r = make();
        EXPECT_EQ(r.initNetworkMode(), c.result);
        EXPECT_EQ(r.NetworkType(), c.networkType);
        EXPECT_EQ(setupCalls.calls(), c.setup);
        size_t sets = 0, queries = 0;
        for (const auto& f : transport->sent()) {
            sets += isModeSet(f);
            queries += isModeQuery(f);
        }
        EXPECT_EQ(sets, c.modeSets);
        // The BMC is asked once, and just when the answer can matter: not without a configured
        // type or the driver, not for usb, and not for an unknown word.
        const bool asksBmc = c.configured && c.modinfoFinds && *c.configured != "usb" && *c.configured != "wifi";
        EXPECT_EQ(queries, asksBmc ? 1u : 0u);
        // The type keeps the configured word "auto" while the link in use is not veth, so the two
        // have to be checked apart.
        if (c.networkType == std::optional<std::string>("auto")) {
            EXPECT_EQ(r.isVethMode(), false);
            EXPECT_TRUE(r.isAutoMode());
        }
    }
}

TEST_F(RegisterTest, ModeSetFrameAndFailures) {
    EXPECT_EQ(Register::modeQueryCommand(VENDOR), (IpmiFrame{0x01, 0x07, 0xC0, 0x00, 0x93, 0x11, 0x02, 0x00, 0x52}));
    EXPECT_EQ(Register::modeSetCommand(VENDOR, 1),
              (IpmiFrame{0x01, 0x08, 0xC0, 0x00, 0x93, 0x11, 0x02, 0x00, 0x51, 0x01}));
    Register& r = make();
    // Mode 0 differs from the cdev asked for by false, so a set frame follows, and the second
    // queued answer is the one for it.
    bmc->queueAnswer(modeAnswer(0, 0));
    // Nine bytes, and the third id byte is 0xCC instead of 0x00, so despite the good completion
    // code the set counts as refused.
    bmc->queueAnswer({0x01, 0x05, 0xC4, 0x00, 0x93, 0x00, 0x11, 0x02, 0xCC});
    const auto refused = r.setNetworkMode(false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Failed to set Tarn network type to CDEV");
    // Code 0 but no vendor id and no mode. The message tells that the query failed, so the set was
    // not reached.
    bmc->queueAnswer(head(0xC4, 0x93, 0x00));
    const auto shortQuery = r.setNetworkMode(false);
    EXPECT_EQ(shortQuery.message, "Failed to query Tarn network type");
}

TEST_F(RegisterTest, MappedPortFollowsTheServiceText) {
    setConfig("Kelo_network_type", "cdev");
    Register& r = make();
    setupAnswer = "8881";
    EXPECT_EQ(r.setupService(false), std::make_pair(true, std::string("OK")));
    EXPECT_EQ(r.BMCHttpPortMapped(), 8881);
    // An empty text is a success without a port: the mapping from before stays at 8881.
    setupAnswer = "";
    EXPECT_TRUE(r.setupService(false).first);
    EXPECT_EQ(r.BMCHttpPortMapped(), 8881);
    // A failed call keeps the old mapping too; just a text that is a number replaces it.
    setupAnswer = std::nullopt;
    EXPECT_EQ(r.setupService(false), std::make_pair(false, std::string("Network mode is not configurable")));
    EXPECT_EQ(r.BMCHttpPortMapped(), 8881);
}

// The relay manager starts the relays of the BMC's port and keeps nothing
// of them: the registration's check finds one that died, says so once and
// maps the port again; a failed new mapping is tried again 30 s later.
TEST_F(RegisterTest, ARelayOfTheBmcPortThatEndedIsMappedAgainAtTheNextCheck) {
    setConfig("Kelo_network_type", "cdev");
    Register& r = make();
    r.setVethMode(false);
    test::StandInRelay tcp("tcprelay"), cdev("cdevrelay");
    // Set before the setup, because the lookup follows it at once and what it finds is what the
    // later checks watch.
    relaysAnswer = {tcp.relay(), cdev.relay()};
    setupAnswer = "8881";
    ASSERT_TRUE(r.setupService(false).first);
    // The lookup gets the BMC's port as a number and the local port as the text the service gave.
    EXPECT_EQ(setupCalls.calls().back(), Value::array({"relays", 40443, "8881"}));
    setupCalls.clear();
    r.checkMappedRelays();
    EXPECT_TRUE(setupCalls.calls().empty());  // both run

    test::LogCapture logs;
    tcp.end();
    // The replacement must stand ready before the check, since that one call finds the loss, maps
    // the port again and looks up the new relays.
    test::StandInRelay tcp2("tcprelay");
    relaysAnswer = {tcp2.relay(), cdev.relay()};
    setupAnswer = "8882";
    r.checkMappedRelays();
    // The cdevrelay still runs, so a single start is enough, with null for the driver. The local
    // port may change with it, here from 8881 to 8882.
    EXPECT_EQ(setupCalls.calls(), (std::vector<Value>{Value::array({true, false, 40443, nullptr}),
                                                      Value::array({"relays", 40443, "8882"})}));
    EXPECT_EQ(r.BMCHttpPortMapped(), 8882);
    // Names the old local port 8881 and the process that ended, so it is built from the values
    // before the new mapping.
    EXPECT_TRUE(logs.contains("The tcprelay (process " + std::to_string(tcp.relay().pid) +
                                  ") of local port 8881, the BMC's port 40443, ended; the port is mapped again.",
                              log::Level::Warning));
    EXPECT_TRUE(logs.contains("The BMC's port 40443 is mapped to local port 8882 again.", log::Level::Info));
    setupCalls.clear();
    r.checkMappedRelays();
    EXPECT_TRUE(setupCalls.calls().empty());

    // A cdevrelay that ended takes the port's relay with it; the new one
    // opens the device of the mode. The manager fails first.
    cdev.end();
    setupAnswer = std::nullopt;
    r.checkMappedRelays();
    // With the cdevrelay gone the service is stopped first and then started with the driver
    // switch. No "relays" entry follows, because the start failed.
    const std::vector<Value> remap{Value::array({true, true, 40443, nullptr}), Value::array({true, false, 40443, true})};
    EXPECT_EQ(setupCalls.calls(), remap);
    EXPECT_TRUE(logs.contains("Failed to map the BMC's port 40443 again; it is tried again every 30 s.",
                              log::Level::Error));
    setupCalls.clear();
    // 29 s after the failure nothing may happen; the further second makes it 30 and the same stop
    // and start come again, this time followed by a lookup.
    clock.advance(29s);
    r.checkMappedRelays();
    EXPECT_TRUE(setupCalls.calls().empty());
    clock.advance(1s);
    test::StandInRelay tcp3("tcprelay"), cdev3("cdevrelay");
    relaysAnswer = {tcp3.relay(), cdev3.relay()};
    setupAnswer = "8882";
    r.checkMappedRelays();
    std::vector<Value> remapped = remap;
    remapped.push_back(Value::array({"relays", 40443, "8882"}));
    EXPECT_EQ(setupCalls.calls(), remapped);
    // One for the tcprelay and one for the cdevrelay: the second attempt at 30 s does not announce
    // the same loss again.
    EXPECT_EQ(logs.countContaining("ended; the port is mapped again."), 2u);  // once per relay that ended
    EXPECT_EQ(logs.countContaining("Failed to map the BMC's port"), 1u);

    // veth mode has no relays to look after.
    setupCalls.clear();
    // This relay was in use until now, so its end would lead to a new mapping if the mode were
    // still cdev.
    tcp3.end();
    r.setVethMode(true);
    r.checkMappedRelays();
    EXPECT_TRUE(setupCalls.calls().empty());
}

TEST_F(RegisterTest, IfcfgFileFollowsTheMode) {
    Register& r = make();
    root.write("ifcfg-veth", "DEVICE=veth\nONBOOT=yes\nBOOTPROTO=static\n", 0644);
    setConfig("Kelo_network_type", "cdev");
    r.setVethMode(false);
    r.handleIfcfgVethFile();
    // Just the ONBOOT line changes; the lines around it and the file's mode of 0644 stay as they
    // were.
    EXPECT_EQ(root.read("ifcfg-veth"), "DEVICE=veth\nONBOOT=no\nBOOTPROTO=static\n");
    EXPECT_EQ(std::filesystem::status(root.file("ifcfg-veth")).permissions(), std::filesystem::perms(0644));
    r.setVethMode(true);
    r.handleIfcfgVethFile();
    EXPECT_EQ(root.read("ifcfg-veth"), "DEVICE=veth\nONBOOT=yes\nBOOTPROTO=static\n");
    std::filesystem::remove(root.file("ifcfg-veth"));
    // A missing file is left missing: the call neither fails nor creates one.
    r.handleIfcfgVethFile();
    EXPECT_FALSE(root.exists("ifcfg-veth"));
}

// ================================================================ white list

TEST_F(RegisterTest, WhiteListTextWithTheSmsId) {
    Register& r = make();
    // Set after make(), which has just built a new RegInfo holding the default id.
    regInfo->setBmcSmsID("/Sms/3");
    const auto [dest, text] = r.getWhiteURLList();
    // The id loses its leading slash when it takes the place of _SmsID, so /Sms/3 gives
    // "/v1/Sms/3/" without a double slash.
    EXPECT_EQ(dest, "/redfish/v1/Sms/3/URIWhiteList");
    // The list is written as one text in brackets with single quotes, and each backslash is
    // doubled. In the second file below, the JSON text "\\d" is one backslash and comes out as
    // two.
    EXPECT_EQ(text,
              R"(['^/redfish/v1/Sms/3/UpdateService(?!(.*(/\\.).*|.*(/%2e).*)).*$', )"
              R"('^/redfish/v1/Sms/3/TaskService(?!(.*(/\\.).*|.*(/%2e).*)).*$'])");
    // Kept for the process.
    regInfo->setBmcSmsID("/Sms/4");
    EXPECT_EQ(r.getWhiteURLList().first, dest);

    root.write("lib/common/config/WhiteURLList.ini", R"({"destURL": "/x/_SmsID/W", "whiteList": ["^/a/_SmsID/b\\d$"]})");
    // The kept text belongs to the object, so a new Register reads the file again and takes the id
    // that is current by then.
    Register& other = make();
    regInfo->setBmcSmsID("/Sms/4");
    EXPECT_EQ(other.getWhiteURLList(), std::make_pair(std::string("/x/Sms/4/W"), std::string(R"(['^/a/Sms/4/b\\d$'])")));

    root.write("lib/common/config/WhiteURLList.ini", R"({"destURL": "/x"})");
    Register& lacking = make();
    // The file has a destURL but no whiteList, and then the defaults replace both: "/x" is not
    // used. The id is Sms/1 again because make() built a new RegInfo.
    EXPECT_EQ(lacking.getWhiteURLList().first, "/redfish/v1/Sms/1/URIWhiteList");
}

TEST_F(RegisterTest, ShippedWhiteListMatchesTheDefaults) {
    setConfig("Kelo_network_type", "veth");
    Register& shipped = make();
    const auto withFile = shipped.getWhiteURLList();
    std::filesystem::remove(root.file("lib/common/config/WhiteURLList.ini"));
    Register& defaults = make();
    // Holds the file and the built-in list together: whoever changes one has to change the other.
    EXPECT_EQ(defaults.getWhiteURLList(), withFile);
}

// ================================================================ white-list tries

// A BMC behind a scripted channel: answers SMS id, register, heartbeat and,
// unless told otherwise, the token request.
class WhiteListTriesTest : public RegisterTest {
protected:
    void SetUp() override {
        // Runs first because it installs bmc as the transport and sets the agent's address,
        // without which startRequest would be refused.
        RegisterTest::SetUp();
        bmc->setResponder([this](const IpmiFrame& request) -> IpmiFrame {
            if (isCommand(request, 0x18, 0x58) && request[5] == 0xCA) {
                IpmiFrame answer = head(0x1C, 0x58, 0x00);
                // The escape \x01 ends at the slash, so this gives byte 6 as 0x01 and then the
                // path from byte 7 on, as the SMS id check expects.
                for (char c : std::string("\x01/Sms/1")) answer.push_back(static_cast<uint8_t>(c));
                answer.push_back(0x00);
                return answer;
            }
            if (isRegisterFrame(request)) return registerAnswer(0, 1, false, {169, 254, 0, 1}, 40443);
            if (isCommand(request, 0x18, 0x58) && request[5] == 0xC5) return heartbeatAnswer(0, 1, 0);
            if (isCommand(request, 0xC0, 0x94) && request[8] == 0x39) {
                // Counted before the outcome is chosen, so requests left unanswered are included.
                tokenRequests++;
                return tokenFails ? IpmiFrame{} : tokenAnswer("bmc-token");
            }
            return {};
        });
    }

    // Moves the fake clock on (the registration's heartbeats and the
    // white-list pauses both sleep on it) until the condition holds.
    template <class Pred>
    bool runUntil(Pred done) {
        return test::advanceUntil(clock, done, 1s);
    }
    // Moves in steps of one second with a short real pause after each, so that threads woken by a
    // step can act and go back to sleep before the next. One jump of 300 s would give them a
    // single wake-up.
    void runFor(Clock::Duration d) {
        for (auto t = Clock::Duration::zero(); t < d; t += 1s) {
            clock.advance(1s);
            std::this_thread::sleep_for(1ms);
        }
    }

    // Atomic because the responder can run on the registration's thread while the test reads or
    // sets them. TearDown ends the registration before these members are gone.
    std::atomic<int> tokenRequests{0};
    std::atomic<bool> tokenFails{false};
};

TEST_F(WhiteListTriesTest, FailingPostsStopAfterTheEleventhTry) {
    rest->setAnswer([](const Value&) { return BmcRestResponse{500, "busy"}; });
    Register& r = make();
    ASSERT_EQ(r.startRequest(), ResultPair(200, "OK"));
    // Waits for the exact count first; the 300 s after it then show that no twelfth try follows.
    ASSERT_TRUE(runUntil([&] { return rest->count("request") == 11; }));
    runFor(300s);
    EXPECT_EQ(rest->count("request"), 11u);
    // The subscriptions are still set up.
    EXPECT_TRUE(runUntil([&] { return subscriptions->count("postSubscribeRegister") == 1; }));
    EXPECT_TRUE(r.registered());
}

// The reason of a failed try reaches the log at info once, and again only
// when it changes; a BMC that never answers is named as such.
TEST_F(WhiteListTriesTest, TheReasonOfAFailureIsLoggedOncePerChange) {
    rest->queueAnswer(BmcRestResponse{500, "busy"});
    rest->queueAnswer(BmcRestResponse{500, "busy"});
    rest->queueAnswer(BmcRestResponse{401, ""});
    // Answers every request after the three queued ones; nullopt stands for a BMC that does not
    // respond.
    rest->setAnswer([](const Value&) { return std::nullopt; });
    test::LogCapture logs;
    Register& r = make();
    ASSERT_EQ(r.startRequest(), ResultPair(200, "OK"));
    // This line comes at the end of the tries, so the records are complete when they are collected
    // below.
    ASSERT_TRUE(runUntil([&] { return logs.count("Register URL list failed.") == 1; }));
    std::vector<std::string> reasons;
    for (const auto& record : logs.records()) {
        if (record.message.rfind("Register URL list not taken", 0) == 0) {
            EXPECT_EQ(record.level, log::Level::Info);
            reasons.push_back(record.message);
        }
    }
    // Try 2 repeats status 500 and stays out. Try 3 brings 401 and try 4 silence, each a new
    // reason; tries 5 to 11 are silent as well and add nothing.
    EXPECT_EQ(reasons, (std::vector<std::string>{"Register URL list not taken (try 1 of 11): Tarn answered status 500.",
                                                 "Register URL list not taken (try 3 of 11): Tarn answered status 401.",
                                                 "Register URL list not taken (try 4 of 11): Tarn did not respond."}));
    EXPECT_EQ(rest->count("request"), 11u);
}

TEST_F(WhiteListTriesTest, FirstAcceptedPostIsTheOnlyOne) {
    rest->setAnswer([](const Value&) { return BmcRestResponse{201, ""}; });
    Register& r = make();
    ASSERT_EQ(r.startRequest(), ResultPair(200, "OK"));
    // The subscriptions follow the white list, so their call shows that the tries are over.
    ASSERT_TRUE(runUntil([&] { return subscriptions->count("postSubscribeRegister") == 1; }));
    runFor(120s);
    EXPECT_EQ(rest->count("request"), 1u);
    // The seventh argument of the request is the token, which shows that the one from the token
    // answer is used for the POST.
    EXPECT_EQ(rest->calls("request")[0][6], "bmc-token");
}

TEST_F(WhiteListTriesTest, TokenFailuresCountAsTries) {
    tokenFails = true;
    Register& r = make();
    ASSERT_EQ(r.startRequest(), ResultPair(200, "OK"));
    ASSERT_TRUE(runUntil([&] { return tokenRequests.load() == 11; }));
    runFor(300s);
    EXPECT_EQ(tokenRequests.load(), 11);
    // Without a token no POST goes out, yet each failed request uses up one of the eleven tries.
    EXPECT_EQ(rest->count("request"), 0u);
}

TEST_F(WhiteListTriesTest, StopEndsTheTriesAtOnce) {
    rest->setAnswer([](const Value&) { return BmcRestResponse{500, ""}; });
    Register& r = make();
    ASSERT_EQ(r.startRequest(), ResultPair(200, "OK"));
    // After the second failure the registration waits on the fake clock for the third try, and
    // nobody moves that clock until the stop below.
    ASSERT_TRUE(runUntil([&] { return rest->count("request") == 2; }));
    // Taken from the real clock on purpose: the fake one stands still, so the stop has to break
    // the pause itself instead of waiting for it to run out.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(r.stopRequest(), ResultPair(200, "OK"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // A thread that had survived the stop would get its third try in this minute.
    runFor(60s);
    EXPECT_EQ(rest->count("request"), 2u);
}

}  // namespace
}  // namespace kelo
