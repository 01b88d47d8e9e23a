// The simulator as the agent sees it: frames over a real SOCK_SEQPACKET socket.
#include "sim/bmc/BmcSimulator.h"

#include "sim/bmc/BmcRedfish.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Talks to the simulated BMC the way the agent does, one frame per packet on a Unix socket, and
// compares its answers byte by byte. Link is the agent's end; small builders such as heartbeat,
// registerFrame and mappingFrame make the requests. The state handed to BmcSimulator shapes its
// answers, state() shows what it learned from the requests, and script() replaces the normal
// answer for a chosen command. The last two tests start the simulator as a program of its own,
// which inherits this environment, and read what it prints from a file.
extern char** environ;

namespace kelo::sim {
namespace {

using namespace std::chrono_literals;

// The agent's end of the link.
class Link {
public:
    explicit Link(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path stays terminated even if it
        // had to be cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // 500 tries 10 ms apart give a starting program about five seconds before the constructor
        // throws.
        for (int i = 0; i < 500; ++i) {
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            std::this_thread::sleep_for(10ms);  // a child program may still be starting
        }
        throw std::runtime_error("cannot connect to " + path);
    }
    ~Link() { ::close(fd_); }
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion; otherwise SIGPIPE would
    // end the test program.
    void send(const Frame& frame) { ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size())); }
    // The next frame, or nullopt after the wait (or when the peer closed).
    std::optional<Frame> receive(std::chrono::milliseconds wait = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        // Large enough for the longest answer used here, a label-file chunk of 10 + 241 + 1 = 252
        // bytes.
        uint8_t buffer[512];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        return Frame(buffer, buffer + n);
    }
    // Returns the next frame whatever it is, without matching numbers. With a delayed answer
    // outstanding, that may belong to an earlier request. No answer gives an empty frame.
    Frame ask(const Frame& frame) {
        send(frame);
        auto answer = receive();
        return answer ? *answer : Frame{};
    }

private:
    int fd_ = -1;
};

class BmcSimulatorTest : public ::testing::Test {
protected:
    // Runs after the test body's locals are gone, so simulator and links have closed their sockets
    // before the directory is removed.
    ~BmcSimulatorTest() override { std::filesystem::remove_all(dir); }

    static std::string makeDir() {
        // mkdtemp writes the final name over the X characters, which is why it gets the string's
        // own writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-sim-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }
    // Must be declared before path, as members are initialised in order of declaration and path is
    // built from it.
    std::string dir = makeDir();
    std::string path = dir + "/bmc.sock";
};

Frame heartbeat(uint8_t seq) {
    // Made at its full size: growing a listed frame draws a false
    // -Warray-bounds (GCC 12, -O3).
    Frame frame(37, 0);
    // Byte 1 counts what follows the first two bytes: 0x23 is 35, and the frame has 37. The
    // sequence number in byte 3 comes back in the answer.
    const uint8_t head[] = {0x01, 0x23, 0x18, seq, 0x58, 0xC5, 0x01, 0x01};
    std::copy(std::begin(head), std::end(head), frame.begin());
    return frame;
}

Frame registerFrame(uint8_t seq, bool reg) {
    Frame frame(37, 0);
    const uint8_t head[] = {0x01, 0x23, 0x18, seq, 0x58, 0xC4, 0x01};
    std::copy(std::begin(head), std::end(head), frame.begin());
    // Byte 10 tells registering from unregistering. Byte 11 holds the flags, 0x06 here, which the
    // simulator later reports as registerFlags.
    frame[10] = reg ? 1 : 0;
    frame[11] = 0x04 | 0x02;
    // The address field starts at byte 12 and the port at byte 28, high byte first: 0x1F9A is
    // 8090.
    frame[12] = 127, frame[13] = 0, frame[14] = 0, frame[15] = 1;
    frame[28] = 0x1F, frame[29] = 0x9A;  // 8090
    return frame;
}

TEST_F(BmcSimulatorTest, AnswersEveryCommandOfTheLink) {
    BmcState state;
    // OEM requests carry these three bytes and their answers repeat them. A request with another
    // id gets completion code 0xC1, as one of the cases below shows.
    state.vendorId = {0x11, 0x02, 0x00};
    state.bmcToken = "T0123456789abcdefghijklmnopqrstu";  // 32 characters
    state.meshSlotId = 3;
    state.meshBladeFours = 2;
    BmcSimulator bmc(path, state);
    bmc.start();
    Link link(path);

    // One exchange: the request and the complete answer expected for it, with a name for the
    // failure message.
    struct Case {
        const char* what;
        Frame request;
        Frame answer;
    };
    // An answer's third byte is the request's plus 4, so 0xC0 becomes 0xC4, and byte 5 is the
    // completion code. The length 0x27 is 39: nine head bytes and 32 token bytes, less the first
    // two.
    Frame tokenAnswer{0x01, 0x27, 0xC4, 0x03, 0x94, 0x00, 0x11, 0x02, 0x00};
    for (char c : state.bmcToken) tokenAnswer.push_back(static_cast<uint8_t>(c));
    Frame tokenRequest{0x01, 0x1F, 0xC0, 0x03, 0x94, 0x11, 0x02, 0x00, 0x39, 0x04, 0x01};
    tokenRequest.resize(30, 0);
    Frame registered{0x01, 0x18, 0x1C, 0x05, 0x58, 0x00, 0x01, 0x00, 169, 254, 0, 1};
    registered.resize(24, 0);
    registered.push_back(0x9D);  // 40443
    registered.push_back(0xFB);
    Frame meshReport{0x01, 0x1B, 0xC0, 0x16, 0x93, 0x11, 0x02, 0x00, 0x60, 0x07, 0x01, 0x02};
    meshReport.resize(28, 0);
    meshReport.push_back(0x05);
    // The order matters, for all cases share one simulator. The mode query yields 0 before the set
    // and 1 after it, the USB state falls from 1 to 0 after the unload, and the LAN address read
    // last is the one set just before.
    const Case cases[] = {
        {"Get Device ID", {0x01, 0x03, 0x18, 0x01, 0x01},
         {0x01, 0x0F, 0x1C, 0x01, 0x01, 0x00, 0x20, 0x01, 0x05, 0x10, 0x02, 0xBF, 0x11, 0x02, 0x00, 0x01, 0x00}},
        {"BMC version", {0x01, 0x08, 0xC0, 0x02, 0x90, 0x08, 0x00, 0x01, 0x00, 0xFF},
         {0x01, 0x0D, 0xC4, 0x02, 0x90, 0x00, 0x08, '5', '.', '0', '.', '1', '.', '2', 0x00}},
        {"board query", {0x01, 0x07, 0xC0, 0x02, 0x90, 0x59, 0x12, 0x00, 0x00},
         {0x01, 0x08, 0xC4, 0x02, 0x90, 0x00, 0x01, 0x0D, 0xFA, 0x00}},
        {"token request", tokenRequest, tokenAnswer},
        {"SMS id", {0x01, 0x0C, 0x18, 0x04, 0x58, 0xCA, 'K', 'e', 'l', 'o', 0, 0, 0, 0},
         {0x01, 0x0C, 0x1C, 0x04, 0x58, 0x00, 0x01, '/', 'S', 'm', 's', '/', '1', 0x00}},
        {"register", registerFrame(5, true), registered},
        {"heartbeat", heartbeat(6), {0x01, 0x06, 0x1C, 0x06, 0x58, 0x00, 0x01, 0x00}},
        {"HTTPS, older BMC",
         {0x01, 0x14, 0xC0, 0x07, 0x93, 0x11, 0x02, 0x00, 0x36, 0x88, 0x00, 0x01, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x79,
          0x01, 0x00, 0x01, 0x00},
         {0x01, 0x0D, 0xC4, 0x07, 0x93, 0x00, 0x11, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"HTTPS, third generation",
         {0x01, 0x11, 0x18, 0x08, 0x59, 0x80, 0xCD, 0x01, 0x01, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x79, 0x01, 0x00, 0x01,
          0x00},
         {0x01, 0x04, 0x1C, 0x08, 0x59, 0x00}},
        {"mode query", {0x01, 0x07, 0xC0, 0x09, 0x93, 0x11, 0x02, 0x00, 0x52},
         {0x01, 0x08, 0xC4, 0x09, 0x93, 0x00, 0x11, 0x02, 0x00, 0x00}},
        {"mode set", {0x01, 0x08, 0xC0, 0x0A, 0x93, 0x11, 0x02, 0x00, 0x51, 0x01},
         {0x01, 0x07, 0xC4, 0x0A, 0x93, 0x00, 0x11, 0x02, 0x00}},
        {"mode query after set", {0x01, 0x07, 0xC0, 0x0B, 0x93, 0x11, 0x02, 0x00, 0x52},
         {0x01, 0x08, 0xC4, 0x0B, 0x93, 0x00, 0x11, 0x02, 0x00, 0x01}},
        {"USB state", {0x01, 0x09, 0xC0, 0x0C, 0x92, 0x11, 0x02, 0x00, 0x25, 0x01, 0x00},
         {0x01, 0x09, 0xC4, 0x0C, 0x92, 0x00, 0x11, 0x02, 0x00, 0x00, 0x01}},
        {"USB unload", {0x01, 0x09, 0xC0, 0x0D, 0x92, 0x11, 0x02, 0x00, 0x25, 0x03, 0x00},
         {0x01, 0x08, 0xC4, 0x0D, 0x92, 0x00, 0x11, 0x02, 0x00, 0x00}},
        {"USB state after unload", {0x01, 0x09, 0xC0, 0x0E, 0x92, 0x11, 0x02, 0x00, 0x25, 0x01, 0x00},
         {0x01, 0x09, 0xC4, 0x0E, 0x92, 0x00, 0x11, 0x02, 0x00, 0x00, 0x00}},
        {"get LAN address", {0x01, 0x07, 0x30, 0x0F, 0x02, 0x01, 0x03, 0x00, 0x00},
         {0x01, 0x09, 0x34, 0x0F, 0x02, 0x00, 0x11, 192, 168, 1, 10}},
        {"set LAN address", {0x01, 0x09, 0x30, 0x10, 0x01, 0x09, 0x03, 10, 1, 2, 3}, {0x01, 0x04, 0x34, 0x10, 0x01, 0x00}},
        {"get LAN address after set", {0x01, 0x07, 0x30, 0x11, 0x02, 0x09, 0x03, 0x00, 0x00},
         {0x01, 0x09, 0x34, 0x11, 0x02, 0x00, 0x11, 10, 1, 2, 3}},
        {"mesh slot id", {0x01, 0x08, 0xC0, 0x14, 0x91, 0x11, 0x02, 0x00, 0x20, 0x01},
         {0x01, 0x08, 0xC4, 0x14, 0x91, 0x00, 0x11, 0x02, 0x00, 0x03}},
        {"mesh blade count", {0x01, 0x08, 0xC0, 0x15, 0x93, 0x11, 0x02, 0x00, 0x60, 0x08},
         {0x01, 0x08, 0xC4, 0x15, 0x93, 0x00, 0x11, 0x02, 0x00, 0x02}},
        {"mesh link-status report", meshReport, {0x01, 0x08, 0xC4, 0x16, 0x93, 0x00, 0x11, 0x02, 0x00, 0x00}},
        {"OEM request with another manufacturer id", {0x01, 0x07, 0xC0, 0x12, 0x93, 0xE9, 0x7D, 0x00, 0x52},
         {0x01, 0x04, 0xC4, 0x12, 0x93, 0xC1}},
        {"unknown command", {0x01, 0x03, 0x18, 0x13, 0x77}, {0x01, 0x04, 0x1C, 0x13, 0x77, 0xC1}},
    };
    // Comparing whole frames also checks the length byte and the repeated sequence number.
    for (const auto& c : cases) EXPECT_EQ(link.ask(c.request), c.answer) << c.what;

    // Now the other direction: what the simulator took from the requests, such as the agent's
    // address and port from registerFrame.
    const BmcState learned = bmc.state();
    EXPECT_TRUE(learned.registered);
    EXPECT_EQ(learned.registerFlags, 0x06);
    EXPECT_EQ(learned.agentPort, 8090);
    EXPECT_EQ(learned.agentAddress[0], 127);
    EXPECT_EQ(learned.heartbeatCount, 1);
    EXPECT_EQ(learned.networkMode, 1);
    EXPECT_EQ(learned.usbState, 0);
    EXPECT_EQ(learned.meshReports, (std::vector<Frame>{meshReport}));
    // The refused requests count as received too, so the total equals the number of cases.
    EXPECT_EQ(bmc.received().size(), std::size(cases));
    EXPECT_EQ(bmc.received(Command::Heartbeat).size(), 1u);

    // registerFrame with false uses the same command but clears byte 10. Code 0 accepts it, and
    // the state then shows one unregistration.
    EXPECT_EQ(link.ask(registerFrame(0x14, false))[5], 0x00);
    EXPECT_FALSE(bmc.state().registered);
    EXPECT_EQ(bmc.state().unregisterCount, 1);
}

// A port-mapping request of the agent (the collector base's frame) for
// 10.1.2.3 and the port.
Frame mappingFrame(uint8_t seq, bool add, uint16_t port) {
    Frame frame(49, 0);
    // The length 47 is the frame's 49 bytes less the first two.
    const uint8_t head[] = {0x01, 47, 0xC0, seq, 0x94, 0xE9, 0x7D, 0x00, 0x3A};
    std::copy(std::begin(head), std::end(head), frame.begin());
    frame[9] = add ? 1 : 0;
    frame[10] = 0xFF;
    frame[12] = 127, frame[15] = 1;
    frame[28] = 0xFF, frame[29] = 0xFF;
    frame[31] = 10, frame[32] = 1, frame[33] = 2, frame[34] = 3;
    // High byte first: port 2222 is 0x08AE, so 08 and then AE.
    frame[47] = static_cast<uint8_t>(port >> 8), frame[48] = static_cast<uint8_t>(port & 0xFF);
    return frame;
}

// Builds the 28-byte answer expected for a mapping. The address starts at byte 10 in a field of 16
// bytes, of which IPv4 fills four, and the port follows in bytes 26 and 27.
Frame mappingAnswer(uint8_t seq, std::array<uint8_t, 4> address, uint16_t port) {
    Frame frame{0x01, 26, 0xC4, seq, 0x94, 0x00, 0xE9, 0x7D, 0x00, 0x00};
    frame.insert(frame.end(), address.begin(), address.end());
    // Zeros fill the rest of the address field. This has to come between address and port, or the
    // port would land at the wrong offset.
    frame.resize(26, 0);
    frame.push_back(static_cast<uint8_t>(port >> 8));
    frame.push_back(static_cast<uint8_t>(port & 0xFF));
    return frame;
}

TEST_F(BmcSimulatorTest, PortMappingsFromItsState) {
    BmcSimulator bmc(path);
    bmc.start();
    Link link(path);
    // Relay ports are handed out from 42000 upwards. Asking again for the same service port
    // returns the port already given, so 2222 gets 42001 and not 42002.
    EXPECT_EQ(link.ask(mappingFrame(1, true, 22)), mappingAnswer(1, {169, 254, 0, 1}, 42000));
    EXPECT_EQ(link.ask(mappingFrame(2, true, 22)), mappingAnswer(2, {169, 254, 0, 1}, 42000));  // the same one
    EXPECT_EQ(link.ask(mappingFrame(3, true, 2222)), mappingAnswer(3, {169, 254, 0, 1}, 42001));
    BmcState state = bmc.state();
    // Each mapping is also entered in relayPorts, the table in which a relay end looks up the
    // service behind a port.
    ASSERT_EQ(state.relayPorts.count(42000), 1u);
    EXPECT_EQ(state.relayPorts[42000].servicePort, 22);
    EXPECT_EQ(state.relayPorts[42001].servicePort, 2222);

    // A removal is answered with zeros for address and port. It takes away the entry for port 22
    // alone; the mapping of 2222 stays.
    EXPECT_EQ(link.ask(mappingFrame(4, false, 22)), mappingAnswer(4, {0, 0, 0, 0}, 0));
    state = bmc.state();
    EXPECT_EQ(state.relayPorts.count(42000), 0u);
    EXPECT_EQ(state.portMappings.size(), 1u);
    EXPECT_EQ(bmc.received(Command::PortMapping).size(), 4u);
}

// An agent that registered IPv6 gets its answer in IPv6, which it checks,
// with the IPv4 BMC's address in the IPv4-mapped form.
TEST_F(BmcSimulatorTest, PortMappingAnswersInTheAgentsFamily) {
    BmcSimulator bmc(path);
    bmc.start();
    Link link(path);
    Frame ipv6Agent = mappingFrame(1, true, 22);
    // Byte 11 names the address family, and 1 stands for IPv6.
    ipv6Agent[11] = 1;
    Frame answer = link.ask(ipv6Agent);
    ASSERT_EQ(answer.size(), 28u);
    EXPECT_EQ(answer[9], 1);
    // An IPv4-mapped address: ten zero bytes, two of 0xFF, then the four IPv4 bytes. It fills the
    // 16-byte field, so the answer keeps its 28 bytes.
    EXPECT_EQ(Frame(answer.begin() + 10, answer.begin() + 26),
              (Frame{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 169, 254, 0, 1}));
    // Registered as IPv6: the registration's family holds.
    Frame reg = registerFrame(2, true);
    // Bit 0x01 of the registration flags marks the agent as IPv6.
    reg[11] |= 0x01;
    ASSERT_EQ(link.ask(reg)[5], 0x00);
    // This request has 0 in its family byte, yet the answer is IPv6: the family given at
    // registration wins over the request's own.
    answer = link.ask(mappingFrame(3, true, 2222));
    ASSERT_EQ(answer.size(), 28u);
    EXPECT_EQ(answer[9], 1);
}

// The front panel's requests by their sub-command bytes, beside the requests
// of the same commands that mean something else.
TEST(BmcSimulatorClassify, FrontPanelRequestsApartFromTheirNeighbours) {
    // Puts an eight-byte OEM head before the given bytes. The length byte is set last, after any
    // padding, because it is derived from the final size.
    auto oem = [](uint8_t cmd, std::initializer_list<uint8_t> data, size_t size = 0) {
        Frame frame{0x01, 0x00, 0xC0, 0x05, cmd, 0xE9, 0x7D, 0x00};
        frame.insert(frame.end(), data);
        if (frame.size() < size) frame.resize(size, 0);
        frame[1] = static_cast<uint8_t>(frame.size() - 2);
        return frame;
    };
    Frame start = oem(0x93, {0x35, 0x54, 0x00, 0x01, 0, 0, 0, 0xFF, 0xFF, 0, 0x01, 0, 0x01, 0, 0, 0x01, 0x01});
    Frame stop = start;
    // Byte 24, the last one, is all that separates a stop from a start, which is why a frame cut
    // off before it is classified as Unknown.
    stop[24] = 0x00;
    // Several requests share a command byte, so the bytes after the id decide. Under 0x40 0x02 the
    // next byte selects label, list or lookup by address; under 0x0A 0x00 0x2A the last one
    // selects prepare (0), read (1) or finish (3), and 2 is Unknown.
    const std::pair<Frame, Command> cases[] = {
        {start, Command::LightStart},
        {stop, Command::LightStop},
        {oem(0x93, {0x40, 0x02, 0x00, 0x01, 0x00}), Command::LitLabel},
        {oem(0x93, {0x40, 0x02, 0x04, 0x01, 0x00}), Command::LitList},
        {oem(0x93, {0x40, 0x02, 0x03, 0x02, 'a', 'b'}), Command::LabelByAddress},
        {oem(0x93, {0x40, 0x08, 0x02, 0x01}), Command::Unknown},  // product information
        {oem(0x93, {0x36}), Command::HttpsV2},
        {oem(0x93, {0x51, 0x01}), Command::ModeSet},
        {oem(0x93, {0x52}), Command::ModeQuery},
        {oem(0x93, {0x35, 0x54}), Command::Unknown},  // too short to say start or stop
        {oem(0x92, {0x0A, 0x00, 0x2A, 0x00}), Command::LabelFilePrepare},
        {oem(0x92, {0x0A, 0x00, 0x2A, 0x01, 0, 0, 0, 0, 241}), Command::LabelFileRead},
        {oem(0x92, {0x0A, 0x00, 0x2A, 0x03}), Command::LabelFileFinish},
        {oem(0x92, {0x0A, 0x00, 0x2A, 0x02}), Command::Unknown},
        {oem(0x92, {0x25, 0x03}), Command::UsbPartition},
        {oem(0x92, {0x25, 0x01}), Command::UsbPartition},
    };
    // On a mismatch the message shows the frame in hex and the command it was taken for.
    for (const auto& [frame, command] : cases)
        EXPECT_EQ(classify(frame), command) << BmcSimulator::hex(frame) << " gave " << commandName(classify(frame));
}

TEST_F(BmcSimulatorTest, FrontPanelFollowsTheHostsLedsAndServesTheLabelFile) {
    // Three files stand in for the places where the host's LED state can be seen, one for each
    // kind of LedSource.
    const std::string emMessage = dir + "/em_message";
    const std::string storelibLeds = dir + "/leds.json";
    const std::string arcconfCalls = dir + "/arcconf.calls";
    // Replaces the file's content. The stream is a temporary, closed at the end of the statement,
    // so the text is in the file before the next request goes out.
    auto put = [](const std::string& file, const std::string& text) { std::ofstream(file) << text; };
    BmcState state;
    // Each slot has a label, an address that may be empty, and the source that says whether its
    // LED is lit. Only the first slot has an address, and the lookup further down uses it.
    state.frontPanel.slots = {{"HDDPlaneDisk0", "0000:3b:00.0_0", LedSource::emMessage(emMessage)},
                              {"HDDPlaneDisk1", "", LedSource::storelib(storelibLeds, "0x00000001:7")},
                              {"HDDPlaneDisk2", "", LedSource::arcconf(arcconfCalls, "1 0 3")}};
    state.frontPanel.labelFile = std::string(300, 'x');
    BmcSimulator bmc(path, state);
    bmc.start();
    Link link(path);
    const Frame head{0x00, 0xE9, 0x7D, 0x00};
    // Skips the nine bytes before the payload: the answer's head with its completion code, and the
    // three id bytes.
    auto data = [&](const Frame& answer) { return Frame(answer.begin() + 9, answer.end()); };
    // Builds, sends and receives one request of command 0x93, computing the length byte from the
    // final size.
    auto ask = [&](uint8_t seq, std::initializer_list<uint8_t> sub) {
        Frame frame{0x01, 0x00, 0xC0, seq, 0x93, 0xE9, 0x7D, 0x00};
        frame.insert(frame.end(), sub);
        frame[1] = static_cast<uint8_t>(frame.size() - 2);
        return link.ask(frame);
    };
    auto text = [](const std::string& t) { return Frame(t.begin(), t.end()); };

    // None of the three files exists yet, and that counts as dark, not as an error. The list then
    // holds two zero bytes and the single label is just its closing zero.
    EXPECT_EQ(data(ask(1, {0x40, 0x02, 0x04, 0x01, 0x00})), (Frame{0, 0}));
    EXPECT_EQ(data(ask(2, {0x40, 0x02, 0x00, 0x01, 0x00})), (Frame{0}));
    // The value 524288 lights the first slot, and the 0 written later puts it out.
    put(emMessage, "524288\n");
    put(storelibLeds, R"({"0x00000001:7": {"on": true, "parameter": 0}})");
    // This file is a log of calls, and the last one for the device decides. Start followed by stop
    // leaves the third slot dark; further down a lone start lights it.
    put(arcconfCalls, "identify 1 device 0 3 start\nidentify 1 device 0 3 stop\n");
    // Both opening bytes are 2 with two slots lit, where the empty list had two zeros. The 13 is
    // the length of the first label.
    Frame twoLit{2, 2, 13};
    for (const char* label : {"HDDPlaneDisk0", "HDDPlaneDisk1"}) {
        // Each label follows its own length. The first length is in the initial value already, so
        // this adds only the second one.
        if (twoLit.size() > 3) twoLit.push_back(13);
        const Frame t = text(label);
        twoLit.insert(twoLit.end(), t.begin(), t.end());
    }
    EXPECT_EQ(data(ask(3, {0x40, 0x02, 0x04, 0x01, 0x00})), twoLit);
    put(emMessage, "0\n");
    put(storelibLeds, R"({"0x00000001:7": {"on": false, "parameter": 0}})");
    put(arcconfCalls, "identify 1 device 0 3 start\n");
    Frame one = text("HDDPlaneDisk2");
    // Asked for a single label, the BMC sends the text with a closing zero and no length.
    one.push_back(0);
    EXPECT_EQ(data(ask(4, {0x40, 0x02, 0x00, 0x01, 0x00})), one);
    EXPECT_EQ(bmc.state().frontPanel.litLabels(), std::vector<std::string>{"HDDPlaneDisk2"});

    // The lookup by address does not depend on the LED: slot 0 was put out above and its label is
    // still found.
    Frame byAddress = text("HDDPlaneDisk0");
    byAddress.push_back(0);
    const Frame known = text("0000:3b:00.0_0");
    // The address is sent with its length in front.
    Frame request{0x40, 0x02, 0x03, static_cast<uint8_t>(known.size())};
    request.insert(request.end(), known.begin(), known.end());
    Frame frame{0x01, 0x00, 0xC0, 5, 0x93, 0xE9, 0x7D, 0x00};
    frame.insert(frame.end(), request.begin(), request.end());
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    EXPECT_EQ(data(link.ask(frame)), byAddress);

    // Lighting: the completion code from the state, then from a script.
    Frame lightStart{0x01, 0x17, 0xC0, 6, 0x93, 0xE9, 0x7D, 0x00, 0x35, 0x54, 0, 0x01, 0, 0, 0, 0xFF, 0xFF, 0, 0x01,
                     0,    0x01, 0,    0, 0x01, 0x01};
    // Byte 5 is the completion code, which comes from the state's startCode when no script
    // applies.
    EXPECT_EQ(link.ask(lightStart)[5], 0x00);
    EXPECT_TRUE(bmc.state().frontPanel.lighting);
    // A scripted failure comes before the state and is used up by one request. The code set in the
    // state afterwards stays in force.
    bmc.script(Command::LightStart, Behaviour::fail(0xD5).once());
    EXPECT_EQ(link.ask(lightStart)[5], 0xD5);
    bmc.updateState([](BmcState& s) { s.frontPanel.startCode = 0xCE; });
    EXPECT_EQ(link.ask(lightStart)[5], 0xCE);
    // Clearing byte 24 turns the same frame into a stop. It is answered with 0 although startCode
    // is still 0xCE, so that code concerns starts only.
    lightStart[24] = 0x00;
    EXPECT_EQ(link.ask(lightStart)[5], 0x00);
    EXPECT_FALSE(bmc.state().frontPanel.lighting);

    // The label file: refused until ready, then in chunks, the last marked.
    auto file = [&](uint8_t seq, uint8_t step, uint32_t offset) {
        Frame f{0x01, 25, 0xC0, seq, 0x92, 0xE9, 0x7D, 0x00, 0x0A, 0x00, 0x2A, step};
        // Only a read carries an offset and a chunk size. The offset is written low byte first:
        // 241 becomes F1 00 00 00.
        if (step == 1) {
            for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(offset >> (8 * i)));
            f.push_back(241);
        }
        return link.ask(f);
    };
    // In the answer to a prepare request, byte 9 is 1 while the file is not ready and 0 once it
    // is.
    EXPECT_EQ(file(7, 0, 0)[9], 0x01);
    bmc.updateState([](BmcState& s) { s.frontPanel.labelFileReady = true; });
    EXPECT_EQ(file(8, 0, 0)[9], 0x00);
    // In a read answer byte 9 marks the last chunk instead. The 300-byte file comes as 241 bytes
    // and then the remaining 59, each with ten bytes in front and one behind.
    const Frame first = file(9, 1, 0);
    EXPECT_EQ(first[9], 0x00);
    EXPECT_EQ(first.size(), 10u + 241u + 1u);
    const Frame last = file(10, 1, 241);
    EXPECT_EQ(last[9], 0x01);
    EXPECT_EQ(last.size(), 10u + 59u + 1u);
    bmc.updateState([](BmcState& s) { s.frontPanel.labelFileNeverLast = true; });
    // Offset 482 lies beyond the file's 300 bytes. With labelFileNeverLast set even this chunk is
    // not marked as the last, which lets an agent meet a file that seems endless.
    EXPECT_EQ(file(11, 1, 482)[9], 0x00);
    EXPECT_EQ(file(12, 3, 0)[5], 0x00);
}

TEST_F(BmcSimulatorTest, ScriptedBehaviours) {
    BmcSimulator bmc(path);
    bmc.start();
    Link link(path);
    // The scripts for one command form a queue. Each of these five is used by one heartbeat, in
    // the order given here, and the sixth heartbeat gets the normal answer.
    bmc.script(Command::Heartbeat, Behaviour::fail(0xC3).once());
    bmc.script(Command::Heartbeat, Behaviour::garbage().once());
    bmc.script(Command::Heartbeat, Behaviour::offline().once());
    bmc.script(Command::Heartbeat, Behaviour::rawAnswer({0x01, 0x02, 0x03, 0x00, 0x05, 0x06}).once());
    bmc.script(Command::Heartbeat, Behaviour::silence().once());
    EXPECT_EQ(link.ask(heartbeat(1)), (Frame{0x01, 0x04, 0x1C, 0x01, 0x58, 0xC3}));
    EXPECT_EQ(link.ask(heartbeat(2)), (Frame{0x01, 0x06, 0x1C, 0x02, 0x58, 0x00, 0xDE, 0xAD}));
    // Offline is not a failure code: the answer is a normal one with 1 in its last byte, where a
    // usual heartbeat answer has 0.
    EXPECT_EQ(link.ask(heartbeat(3)), (Frame{0x01, 0x06, 0x1C, 0x03, 0x58, 0x00, 0x01, 0x01}));
    // The raw bytes are sent as given, apart from byte 3, which takes the request's sequence
    // number: the scripted 0x00 arrives as 0x04.
    EXPECT_EQ(link.ask(heartbeat(4)), (Frame{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));  // its own number
    link.send(heartbeat(5));
    EXPECT_EQ(link.receive(200ms), std::nullopt);
    EXPECT_EQ(link.ask(heartbeat(6)), (Frame{0x01, 0x06, 0x1C, 0x06, 0x58, 0x00, 0x01, 0x00}));  // script used up

    // A delayed answer leaves later answers free to overtake it.
    bmc.script(Command::GetDeviceId, Behaviour::answer().after(300ms).once());
    link.send({0x01, 0x03, 0x18, 0x07, 0x01});
    // The heartbeat sent second is answered first, within the 300 ms. The agent therefore has to
    // match answers by sequence number and not by order.
    EXPECT_EQ(link.ask(heartbeat(8))[3], 0x08);
    const auto late = link.receive();
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)[3], 0x07);

    bmc.script(Command::Heartbeat, Behaviour::close().once());
    link.send(heartbeat(9));
    EXPECT_EQ(link.receive(), std::nullopt);  // closed
    // receive() gives nullopt for a silent peer as well; this check shows that the connection is
    // really gone.
    EXPECT_FALSE(bmc.connected());
}

TEST_F(BmcSimulatorTest, ScriptFromJson) {
    // The simulator is not started yet: scripts can be loaded before the first connection, and the
    // one accepted below is still in place after start().
    BmcSimulator bmc(path);
    EXPECT_EQ(bmc.scriptFromJson(Value::object()), "the script is not a list");
    EXPECT_EQ(bmc.scriptFromJson(parseJsonText(R"([{"command": "Nothing"}])").value()), "unknown command: Nothing");
    EXPECT_EQ(bmc.scriptFromJson(parseJsonText(R"([{"command": "Heartbeat", "action": "x"}])").value()),
              "unknown action: x");
    // 256 is the first value that no longer fits into a byte.
    EXPECT_EQ(bmc.scriptFromJson(parseJsonText(R"([{"command": "Heartbeat", "action": "fail", "code": 256}])").value()),
              "code is not a byte");
    // A raw answer has to reach at least to byte 3, where the request's sequence number is written
    // in.
    EXPECT_EQ(bmc.scriptFromJson(parseJsonText(R"([{"command": "Heartbeat", "action": "raw", "bytes": [1, 2]}])").value()),
              "a raw answer needs at least 4 bytes");
    EXPECT_EQ(bmc.scriptFromJson(parseJsonText(
                  R"([{"command": "Heartbeat", "action": "fail", "code": 195, "times": 1},
                      {"command": "SmsId", "action": "raw", "bytes": [1, 4, 28, 0, 88, 0]}])")
                                     .value()),
              "");
    bmc.start();
    Link link(path);
    // 195 is 0xC3. That the first heartbeat meets this code shows that none of the refused scripts
    // was queued.
    EXPECT_EQ(link.ask(heartbeat(1))[5], 0xC3);
    // The raw answer for SmsId was given with 0 as its fourth byte and comes back with the
    // request's 0x09 there.
    EXPECT_EQ(link.ask({0x01, 0x0C, 0x18, 0x09, 0x58, 0xCA, 'K', 'e', 'l', 'o', 0, 0, 0, 0}),
              (Frame{0x01, 0x04, 0x1C, 0x09, 0x58, 0x00}));
}

TEST_F(BmcSimulatorTest, TokenRequestOfTheBmcIsCheckedAgainstTheAnswer) {
    BmcState state;
    state.vendorId = {0x11, 0x02, 0x00};
    BmcSimulator bmc(path, state);
    bmc.start();
    Link link(path);
    // connect() can succeed before the simulator has accepted the connection, and the simulator
    // needs one to send its request on.
    ASSERT_TRUE(bmc.waitForConnections(1, 5s));
    // Here the BMC asks and the agent answers. The returned sequence number ties request, answer
    // and the later check together.
    const uint8_t seq = bmc.requestAgentToken();
    const auto request = link.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (Frame{0x01, 0x09, 0xC0, seq, 0x94, 0x11, 0x02, 0x00, 0x39, 0x04, 0x01}));

    // In this answer the length byte must be the size of the whole frame: 9 + 32 = 41, or 0x29.
    // The usual count without the first two bytes would be 39, and that is what the second half of
    // the test sends to be turned down.
    Frame answer{0x01, 0x29, 0xC4, seq, 0x94, 0x00, 0x11, 0x02, 0x00};
    for (uint8_t i = 0; i < 32; ++i) answer.push_back(i);
    link.send(answer);
    const auto check = bmc.waitForTokenAnswer(seq, 5s);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->valid) << check->problem;
    // The 32 token bytes 0 to 31 are reported as 64 lowercase hex digits.
    EXPECT_EQ(check->token, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

    const uint8_t second = bmc.requestAgentToken();
    ASSERT_TRUE(link.receive());
    // The answer has to carry the number of the new request, so that the length byte is the one
    // thing wrong with it.
    answer[3] = second;
    answer[1] = 39;  // the counted length instead of the whole frame's
    link.send(answer);
    const auto bad = bmc.waitForTokenAnswer(second, 5s);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->valid);
    EXPECT_EQ(bad->problem, "wrong head or length byte");
}

TEST_F(BmcSimulatorTest, ANewConnectionReplacesTheOldAndAnswersStayWithTheirConnection) {
    BmcSimulator bmc(path);
    bmc.start();
    auto first = std::make_unique<Link>(path);
    ASSERT_TRUE(bmc.waitForConnections(1, 5s));
    // The delay keeps this answer pending while a second connection takes over.
    bmc.script(Command::GetDeviceId, Behaviour::answer().after(200ms).once());
    first->send({0x01, 0x03, 0x18, 0x01, 0x01});
    // The request must have reached the simulator before the second Link connects, or there would
    // be no pending answer to test.
    ASSERT_TRUE(bmc.waitFor(Command::GetDeviceId, 5s));
    Link second(path);
    // The count covers all connections so far, including the replaced one.
    ASSERT_TRUE(bmc.waitForConnections(2, 5s));
    EXPECT_EQ(first->receive(), std::nullopt);           // closed by the BMC
    // 400 ms is twice the scripted delay, so an answer sent to the wrong connection would have
    // arrived by now.
    EXPECT_EQ(second.receive(400ms), std::nullopt);       // the old answer is not sent here
    EXPECT_EQ(second.ask({0x01, 0x03, 0x18, 0x02, 0x01})[3], 0x02);
    // Connections are numbered from 1, and each received frame notes which one it came in on.
    EXPECT_EQ(bmc.received().back().connection, 2);

    bmc.dropConnection();
    EXPECT_FALSE(bmc.connected());
    EXPECT_EQ(second.receive(), std::nullopt);
}

TEST_F(BmcSimulatorTest, StartRefusesToReplaceAFileThatIsNotASocket) {
    // An ordinary file at the socket's path must make start() throw and must still be there
    // afterwards; otherwise a mistyped path would cost someone a file.
    const std::string other = dir + "/plain";
    { std::ofstream(other) << "data"; }
    BmcSimulator bmc(other);
    EXPECT_THROW(bmc.start(), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(other));
}

// The simulator program with its standard output in a file.
class SimulatorProgram {
public:
    // Starts the program with its standard output going to the file out. A failed start does not
    // throw; it shows in started().
    SimulatorProgram(std::vector<std::string> args, std::string out) : out_(std::move(out)) {
        const std::string program = test::TempInstallRoot::buildDir() + "/bin/kelo-bmc-sim";
        // The program name goes in before the pointers below are taken, because inserting later
        // could move the strings they point to.
        args.insert(args.begin(), program);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        // These pointers refer to the strings in args, which live until the spawn is done. The
        // list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // 0 stands for no process. It keeps the destructor from calling stop(), where kill with
        // pid 0 would signal the test's whole process group.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends the program when a test returns early through a failed ASSERT, so that it does not
    // outlive the test.
    ~SimulatorProgram() {
        if (pid_ > 0) stop();
    }
    bool started() const { return pid_ > 0; }
    // SIGTERM; the exit status, -1 when it did not exit normally.
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, 0);
        // waitpid has collected the child, and its number may now be reused. Clearing it keeps the
        // destructor from signalling a stranger.
        pid_ = 0;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Opens the file anew each time and so sees whatever the program has written up to now.
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The output once it holds the text (what it holds after the wait otherwise).
    std::string waitForOutput(const std::string& text, std::chrono::milliseconds wait = 10s) const {
        // Reads the file every 20 ms until the text is there or the time is up. Running out of
        // time is not an error here: the caller gets the output as it stands and does its own
        // check.
        const auto until = std::chrono::steady_clock::now() + wait;
        std::string now = output();
        while (now.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            now = output();
        }
        return now;
    }

private:
    std::string out_;
    pid_t pid_ = 0;
};

TEST_F(BmcSimulatorTest, ProgramServesTheSocketAndPrintsTheFrames) {
    // The ids are given in hex: 11,2,0 comes back as 0x11 0x02 0x00 in bytes 12 to 14 of the
    // device answer.
    SimulatorProgram program({"--socket", path, "--vendor-id", "11,2,0"}, dir + "/out.txt");
    ASSERT_TRUE(program.started());
    {
        // The inner block closes the link before the program is told to stop.
        Link link(path);
        const Frame answer = link.ask({0x01, 0x03, 0x18, 0x05, 0x01});
        ASSERT_GE(answer.size(), 15u);
        EXPECT_EQ((Frame(answer.begin() + 12, answer.begin() + 15)), (Frame{0x11, 0x02, 0x00}));
    }
    // Status 0 means that the program handled SIGTERM and left by itself; death by the signal
    // would give -1. The output is read after this, when it is complete.
    EXPECT_EQ(program.stop(), 0);
    const std::string text = program.output();
    // A line with < is a frame the program received, one with > a frame it sent.
    EXPECT_NE(text.find("< 01 03 18 05 01\n"), std::string::npos) << text;
    EXPECT_NE(text.find("> 01 0F 1C 05 01 00"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(path));  // removed at the end
}

// What a local run reads off the program: where its Redfish side listens,
// and each agent token its token requests fetched, once per new token.
TEST_F(BmcSimulatorTest, ProgramServesItsRedfishSideAndPrintsEachNewAgentToken) {
    // With port 0 the system chooses the Redfish port, so the test has to take it from the line
    // the program prints.
    SimulatorProgram program({"--socket", path, "--vendor-id", "11,2,0", "--token-request-every", "1",
                              "--redfish-port", "0", "--bmc-token", "the-bmc-token"},
                             dir + "/out.txt");
    ASSERT_TRUE(program.started());
    const std::string prefix = "kelo-bmc-sim: Redfish on https://127.0.0.1:";
    const std::string started = program.waitForOutput(prefix);
    const size_t at = started.find(prefix);
    ASSERT_NE(at, std::string::npos) << started;
    // atoi reads the digits right after the prefix and stops at the first other character.
    const int port = std::atoi(started.c_str() + at + prefix.size());
    ASSERT_GT(port, 0);
    httplib::SSLClient client("127.0.0.1", port);
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto systems = client.Get(BmcRedfish::SYSTEMS, {{"X-Auth-Token", "the-bmc-token"}});
    ASSERT_TRUE(systems);
    EXPECT_EQ(systems->status, 200);

    Link link(path);
    // Answers the next token request with 32 bytes counting up from first. The sequence number is
    // copied from the request, and the length 0x29 is the whole frame's 41 bytes. A failed ASSERT
    // in here leaves only the lambda.
    const auto answerWith = [&](uint8_t first) {
        const auto request = link.receive(5s);
        ASSERT_TRUE(request);
        ASSERT_GE(request->size(), 9u);
        ASSERT_EQ((*request)[8], 0x39);
        Frame answer{0x01, 0x29, 0xC4, (*request)[3], 0x94, 0x00, 0x11, 0x02, 0x00};
        for (uint8_t i = 0; i < 32; ++i) answer.push_back(static_cast<uint8_t>(first + i));
        link.send(answer);
    };
    // The same token twice and then a new one: three answers, but two printed lines expected.
    answerWith(0);
    answerWith(0);
    answerWith(1);
    const std::string second = "kelo-bmc-sim: agent token 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n";
    // The line for the new token comes after both answers with the old one have been handled, so
    // by then a repeated first line would already be in the text.
    const std::string text = program.waitForOutput(second);
    const std::string first = "kelo-bmc-sim: agent token 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
    const size_t firstAt = text.find(first);
    ASSERT_NE(firstAt, std::string::npos) << text;
    // The search starts one character past the first hit and so finds only a second copy.
    EXPECT_EQ(text.find(first, firstAt + 1), std::string::npos) << "an unchanged token is printed once";
    EXPECT_NE(text.find(second), std::string::npos) << text;
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace kelo::sim
