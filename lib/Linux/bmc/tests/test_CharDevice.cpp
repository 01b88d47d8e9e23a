// The IPMI channel against the BMC simulator on a real SOCK_SEQPACKET socket.
#include "lib/Linux/bmc/CharDevice.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/ClockSteps.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using sim::Behaviour;
using sim::BmcSimulator;
using sim::Command;

const ipmi::VendorId VENDOR{0x11, 0x02, 0x00};
const std::string AGENT_TOKEN = "00112233445566778899aabbccddeeff0123456789abcdef0fedcba987654321";

IpmiFrame heartbeatFrame() {
    // Made at its full size: growing a list-made vector draws a false
    // -Warray-bounds from GCC 12 at -O3.
    IpmiFrame frame(37, 0x00);
    const uint8_t head[] = {0x01, 0x23, 0x18, 0x00, 0x58, 0xC5, 0x01, 0x01};
    std::copy(std::begin(head), std::end(head), frame.begin());
    return frame;
}

IpmiSendOptions waitUpTo(double seconds) {
    IpmiSendOptions options;
    options.timeoutSeconds = seconds;
    return options;
}

// A channel whose polls fail a given number of times first.
class FailingPollDevice : public Linux::CharDevice {
public:
    FailingPollDevice(CharDeviceSettings settings, Clock& clock, int failures)
        : Linux::CharDevice(std::move(settings), clock), failuresLeft_(failures) {}
    int polls() const { return polls_.load(); }
    bool readErrorSet() const { return readError_.load(); }

protected:
    int pollOnce(int epfd, epoll_event* events, int maxEvents, int timeoutMs) override {
        ++polls_;
        if (failuresLeft_.load() > 0) {
            --failuresLeft_;
            errno = EIO;
            return -1;
        }
        return Linux::CharDevice::pollOnce(epfd, events, maxEvents, timeoutMs);
    }

private:
    std::atomic<int> failuresLeft_;
    std::atomic<int> polls_{0};
};

class CharDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        simulator.updateState([](sim::BmcState& s) { s.vendorId = VENDOR; });
        simulator.start();
    }
    void TearDown() override {
        if (device) device->stopRequest();
        setIpmiTransport(nullptr);
    }

    template <class Device = Linux::CharDevice, class... Extra>
    std::shared_ptr<Device> startDevice(Clock& clock, const std::string& networkType = "cdev", Extra... extra) {
        auto dev = std::make_shared<Device>(CharDeviceSettings{socketPath, networkType}, clock, extra...);
        dev->setVendorIdProvider([] { return VENDOR; });
        dev->setAgentTokenProvider([this] {
            std::lock_guard lock(tokenMutex);
            return agentToken;
        });
        device = dev;
        const auto started = dev->startRequest();
        EXPECT_EQ(started, ResultPair(200, "Start char device thread successfully."));
        EXPECT_TRUE(simulator.waitForConnections(1, 5s));
        return dev;
    }

    void setAgentToken(std::string token) {
        std::lock_guard lock(tokenMutex);
        agentToken = std::move(token);
    }

    // Moves a frozen clock on in small steps until the condition holds.
    template <class Pred>
    bool advanceUntil(FakeClock& clock, Pred done, Clock::Duration step = 50ms) {
        return test::advanceUntil(clock, done, step);
    }

    // Clocks outlive the channel, whose threads pause on them.
    FakeClock frozen;
    test::ScaledClock fast{20};
    test::ScaledClock faster{50};
    test::ScaledClock realTime{1};
    test::TempDir dir{"/tmp/kelo-ipmi-"};
    std::string socketPath = dir.file("ipmi.sock");
    BmcSimulator simulator{socketPath};
    std::shared_ptr<kelo::CharDevice> device;
    std::mutex tokenMutex;
    std::string agentToken = AGENT_TOKEN;
};

TEST_F(CharDeviceTest, RoundTripThroughTheInstalledTransport) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    ASSERT_EQ(ipmiTransport().get(), static_cast<IpmiTransport*>(dev.get()));
    const IpmiFrame answer = sendIpmiCmd(ipmi::getDeviceIdRequest());
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(answer[5], 0x00);
    EXPECT_EQ((ipmi::VendorId{answer[12], answer[13], answer[14]}), VENDOR);
    const auto frames = simulator.received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, (IpmiFrame{0x01, 0x03, 0x18, answer[3], 0x01}));
    EXPECT_TRUE(dev->stopRequest().ok());
    EXPECT_EQ(ipmiTransport(), nullptr);
}

TEST_F(CharDeviceTest, WithoutADeviceNothingIsQueuedAndSendFailsAtOnce) {
    test::LogCapture logs;
    auto dev = std::make_shared<Linux::CharDevice>(CharDeviceSettings{dir.file("missing"), "cdev"});
    device = dev;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(30)).empty());
    EXPECT_EQ(dev->startRequest(), ResultPair(400, "Start char device failed."));
    EXPECT_TRUE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(30)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(dev->queuedFrames(), 0u);
    EXPECT_FALSE(dev->keepRunning());
    EXPECT_EQ(logs.count("Char device open failed"), 1u);
    EXPECT_EQ(dev->stopRequest(), ResultPair(200, "Char device already stopped."));
}

TEST_F(CharDeviceTest, AFrameTooShortIsRefused) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    test::LogCapture logs;
    EXPECT_TRUE(dev->sendCmd({0x01, 0x02, 0x18}).empty());
    EXPECT_EQ(logs.count("Trying to send invalid data: [1, 2, 24]"), 1u);
    EXPECT_EQ(dev->queuedFrames(), 0u);
    // The next frame is the first the BMC sees.
    ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest()).empty());
    EXPECT_EQ(simulator.received().size(), 1u);
}

TEST_F(CharDeviceTest, ShortFramesFromTheBmcAreDropped) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    test::LogCapture logs;
    simulator.sendRaw({0x01, 0x02, 0x1C, 0x00});
    ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest()).empty());
    EXPECT_EQ(logs.count("Data too short for response header: [1, 2, 28, 0]."), 1u);
}

TEST_F(CharDeviceTest, HeartbeatQueuedBehindTenLowFramesGoesOutFirst) {
    auto& clock = frozen;  // the writer sleeps until the test moves time on
    auto dev = startDevice(clock);
    // The open thread and the writer are asleep; the reader waits on the socket.
    ASSERT_TRUE(clock.awaitSleepers(2));

    std::vector<std::future<IpmiFrame>> callers;
    // On a failed assertion the stop releases the callers before their futures wait.
    struct Stop {
        kelo::CharDevice& dev;
        ~Stop() { dev.stopRequest(); }
    } stop{*dev};
    for (uint8_t i = 0; i < 10; ++i) {
        callers.push_back(std::async(std::launch::async, [&, i] {
            IpmiFrame frame{0x01, 0x04, 0x18, 0x00, 0x01, i};  // Get Device ID, told apart by byte 5
            return dev->sendCmd(frame, waitUpTo(3600));
        }));
        ASSERT_TRUE(advanceUntil(clock, [&] { return dev->queuedFrames() == i + 1u; }, 0ms));
    }
    IpmiSendOptions high = waitUpTo(3600);
    high.priority = IpmiPriority::High;
    callers.push_back(std::async(std::launch::async, [&] { return dev->sendCmd(heartbeatFrame(), high); }));
    ASSERT_TRUE(advanceUntil(clock, [&] { return dev->queuedFrames() == 11u; }, 0ms));

    // The reader too pauses on the frozen clock between frames.
    ASSERT_TRUE(advanceUntil(clock, [&] {
        return std::all_of(callers.begin(), callers.end(),
                           [](auto& c) { return c.wait_for(0ms) == std::future_status::ready; });
    }));
    for (auto& caller : callers) EXPECT_FALSE(caller.get().empty());
    const auto frames = simulator.received();
    EXPECT_EQ(frames[0].command, Command::Heartbeat);
    for (uint8_t i = 0; i < 10; ++i) {
        EXPECT_EQ(frames[1 + i].command, Command::GetDeviceId);
        EXPECT_EQ(frames[1 + i].bytes[5], i);
    }
}

TEST_F(CharDeviceTest, SequenceNumbersWrapFrom63ToZero) {
    auto& clock = faster;
    auto dev = startDevice(clock);
    for (int i = 0; i < 66; ++i) ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(60)).empty()) << i;
    const auto frames = simulator.received();
    ASSERT_EQ(frames.size(), 66u);
    for (int i = 0; i < 66; ++i) EXPECT_EQ(frames[i].bytes[3], i % 64);
}

TEST_F(CharDeviceTest, ALateAnswerNeverReachesAnotherCaller) {
    auto& clock = faster;
    auto dev = startDevice(clock);
    test::LogCapture logs;
    // The first Get Device ID is answered long after its caller gave up, with
    // a device id of its own so that it could be recognised.
    IpmiFrame late{0x01, 0x0F, 0x1C, 0x00, 0x01, 0x00, 0x77, 0x01, 0x05, 0x10, 0x02, 0xBF, 0x11, 0x02, 0x00, 0x01, 0x00};
    simulator.script(Command::GetDeviceId, Behaviour::rawAnswer(late).after(2000ms).once());
    IpmiSendOptions shortWait;  // the channel's logs name the sender
    shortWait.timeoutSeconds = 1;
    EXPECT_TRUE(dev->sendCmd(ipmi::getDeviceIdRequest(), shortWait).empty());
    EXPECT_EQ(logs.count(kelo::format("Failed to send cmd in 'TestBody[%d]'", shortWait.where.line())), 1u);
    const uint8_t lateSeq = simulator.received().at(0).bytes[3];

    // Walk the numbers round until the next caller holds the late one's
    // number again, then wait there (with another command) for the late answer.
    for (int i = 0; i < 63; ++i) ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(60)).empty());
    simulator.script(Command::Heartbeat, Behaviour::answer().after(3000ms).once());
    const IpmiFrame answer = dev->sendCmd(heartbeatFrame(), waitUpTo(600));
    const auto heartbeat = simulator.received(Command::Heartbeat);
    ASSERT_EQ(heartbeat.size(), 1u);
    EXPECT_EQ(heartbeat[0].bytes[3], lateSeq);
    ASSERT_GE(answer.size(), 8u);
    EXPECT_EQ(answer[4], 0x58);  // its own answer, not the late Get Device ID
    EXPECT_EQ(logs.count(kelo::format("Failed to notify ipmi caller, seq: %d", lateSeq)), 1u);
}

TEST_F(CharDeviceTest, WhenAllSequenceNumbersAreInUseTheNextCallerGivesUpInTime) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    simulator.script(Command::Heartbeat, Behaviour::silence());
    std::vector<std::future<IpmiFrame>> waiting;
    struct Stop {
        kelo::CharDevice& dev;
        ~Stop() { dev.stopRequest(); }
    } stop{*dev};
    for (int i = 0; i < 64; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return dev->sendCmd(heartbeatFrame(), waitUpTo(3600)); }));
    ASSERT_TRUE(simulator.waitFor(Command::Heartbeat, 20s, 63));  // the 64th

    const auto before = clock.monotonic();
    EXPECT_TRUE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(2)).empty());
    EXPECT_GE(clock.monotonic() - before, 2s);
    EXPECT_TRUE(simulator.received(Command::GetDeviceId).empty());  // nothing was sent under a number in use
    std::set<uint8_t> numbers;
    for (const auto& frame : simulator.received()) numbers.insert(frame.bytes[3]);
    EXPECT_EQ(numbers.size(), 64u);
}

TEST_F(CharDeviceTest, AFrameHeldPastItsWaitIsNeverSentLater) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    simulator.dropConnection();
    simulator.stop();  // the device stays away
    EXPECT_TRUE(dev->sendCmd(ipmi::getDeviceIdRequest()).empty());  // this write fails

    // Held while the device is broken, then given up after its wait.
    const auto before = clock.monotonic();
    EXPECT_TRUE(dev->sendCmd(heartbeatFrame(), waitUpTo(1)).empty());
    EXPECT_GE(clock.monotonic() - before, 1s);
    EXPECT_LE(clock.monotonic() - before, 1s + kelo::CharDevice::QUEUE_WAIT_MARGIN + 2s);
    EXPECT_EQ(dev->queuedFrames(), 0u);

    simulator.start();
    ASSERT_TRUE(simulator.waitForConnections(2, 10s));
    for (int i = 0; i < 5000 && !dev->isOpen(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(60)).empty());
    EXPECT_TRUE(simulator.received(Command::Heartbeat).empty());
}

TEST_F(CharDeviceTest, BmcTokenRequestGetsTheFortyOneByteAnswer) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    const uint8_t seq = simulator.requestAgentToken();
    const auto check = simulator.waitForTokenAnswer(seq, 5s);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->valid) << check->problem;
    EXPECT_EQ(check->token, AGENT_TOKEN);
    IpmiFrame expected{0x01, 0x29, 0xC4, seq, 0x94, 0x00, 0x11, 0x02, 0x00};
    for (uint8_t b : ipmi::formatTokenToIntList(AGENT_TOKEN)) expected.push_back(b);
    EXPECT_EQ(check->frame, expected);
}

TEST_F(CharDeviceTest, TokenRequestIsNeverHandedToAWaitingCaller) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    simulator.script(Command::GetDeviceId, Behaviour::silence().once());
    auto caller = std::async(std::launch::async, [&] { return dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(40)); });
    const auto request = simulator.waitFor(Command::GetDeviceId, 5s);
    ASSERT_TRUE(request);
    // The BMC's token request carries the number the caller waits under.
    const uint8_t seq = simulator.requestAgentToken(request->bytes[3]);
    const auto check = simulator.waitForTokenAnswer(seq, 5s);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->valid) << check->problem;
    EXPECT_TRUE(caller.get().empty());
}

TEST_F(CharDeviceTest, WithoutAnAgentTokenNoAnswerIsWritten) {
    auto& clock = fast;
    setAgentToken("");
    auto dev = startDevice(clock);
    const uint8_t first = simulator.requestAgentToken();
    // A frame sent after the request is seen by the BMC only after any answer
    // to it would have been.
    ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest()).empty());
    EXPECT_FALSE(simulator.waitForTokenAnswer(first, 300ms));
    setAgentToken("not hexadecimal");
    EXPECT_FALSE(simulator.waitForTokenAnswer(simulator.requestAgentToken(), 300ms));
    EXPECT_TRUE(simulator.received(Command::TokenAnswer).empty());
}

TEST_F(CharDeviceTest, TokenAnswerStillQueuedAfterOneSecondIsDropped) {
    auto& clock = frozen;
    auto dev = startDevice(clock);
    ASSERT_TRUE(clock.awaitSleepers(2));
    test::LogCapture logs;
    simulator.requestAgentToken();
    // The answer waits in the queue while the writer sleeps on the frozen clock.
    ASSERT_TRUE(advanceUntil(clock, [&] { return dev->queuedFrames() == 1u; }, 0ms));
    clock.advance(1100ms);
    ASSERT_TRUE(advanceUntil(clock, [&] { return logs.countContaining("ipmi cmd has expired") == 1; }, 10ms));
    EXPECT_EQ(dev->queuedFrames(), 0u);
    EXPECT_TRUE(simulator.received(Command::TokenAnswer).empty());
}

TEST_F(CharDeviceTest, ReopenAfterTheBmcClosedItsEndAndQueuedFramesGoOut) {
    auto& clock = frozen;
    auto dev = startDevice(clock);
    ASSERT_TRUE(clock.awaitSleepers(2));
    auto send = [&] {
        return std::async(std::launch::async, [&] { return dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(600)); });
    };
    auto first = send();
    ASSERT_TRUE(advanceUntil(clock, [&] { return first.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_FALSE(first.get().empty());
    simulator.dropConnection();

    // The next write fails and marks the device for the open thread.
    auto failing = send();
    ASSERT_TRUE(advanceUntil(clock, [&] { return failing.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_TRUE(failing.get().empty());
    const auto failedAt = clock.monotonic();

    // Queued meanwhile: it goes out once the device is open again.
    auto queued = send();
    ASSERT_TRUE(advanceUntil(clock, [&] { return dev->queuedFrames() == 1u; }, 0ms));
    ASSERT_TRUE(advanceUntil(clock, [&] { return simulator.connectionCount() == 2; }));
    // The open thread's turn comes within its interval; a few steps of the
    // test's clock pass before the simulator reports the new connection.
    EXPECT_LE(clock.monotonic() - failedAt, kelo::CharDevice::OPEN_INTERVAL + 250ms);
    ASSERT_TRUE(advanceUntil(clock, [&] { return queued.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_FALSE(queued.get().empty());
    EXPECT_EQ(simulator.received().back().connection, 2);
    EXPECT_EQ(simulator.received(Command::GetDeviceId).size(), 2u);  // the failed write never arrived
}

// Only the host-link device (or the socket of its stand-in) is opened; what
// else stands at the path is refused with a line naming it, as a start
// failure like a missing device.
TEST_F(CharDeviceTest, WhatIsNoDeviceIsRefusedAtStart) {
    const std::string file = dir.file("plain");
    std::ofstream(file).close();
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    const std::string link = dir.file("link");
    std::filesystem::create_symlink(file, link);
    struct Case {
        std::string path, kind;
    };
    for (const Case& c : {Case{file, "a regular file"}, Case{fifo, "a FIFO"}, Case{folder, "a directory"},
                          Case{link, "a regular file"}}) {
        test::LogCapture logs;
        auto dev = std::make_shared<Linux::CharDevice>(CharDeviceSettings{c.path, "cdev"}, fast);
        EXPECT_EQ(dev->startRequest(), ResultPair(400, "Start char device failed.")) << c.path;
        EXPECT_EQ(logs.count("Char device path " + c.path + " is " + c.kind + ", not a character device: refused."),
                  1u)
            << c.path;
        EXPECT_FALSE(dev->keepRunning());
    }
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// The socket gone and a plain file left at its path: the file is refused at
// every turn of the open thread (logged once) and never written; once the
// BMC is back the channel opens it within one turn.
TEST_F(CharDeviceTest, AFileLeftAtThePathIsRefusedUntilTheBmcIsBack) {
    auto& clock = frozen;
    auto dev = startDevice(clock);
    ASSERT_TRUE(clock.awaitSleepers(2));
    test::LogCapture logs;
    auto send = [&] {
        return std::async(std::launch::async, [&] { return dev->sendCmd(heartbeatFrame(), waitUpTo(5)); });
    };
    auto first = send();
    ASSERT_TRUE(advanceUntil(clock, [&] { return first.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_FALSE(first.get().empty());

    simulator.stop();
    std::ofstream(socketPath).close();
    auto failing = send();
    ASSERT_TRUE(advanceUntil(clock, [&] { return failing.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_TRUE(failing.get().empty());
    const std::string refusal = "Char device path " + socketPath + " is a regular file, not a character device: refused.";
    ASSERT_TRUE(advanceUntil(clock, [&] { return logs.count(refusal) == 1; }));
    // Three more turns, and heartbeats meanwhile: nothing reaches the file.
    std::vector<std::future<IpmiFrame>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(send());
        clock.advance(kelo::CharDevice::OPEN_INTERVAL);
        ASSERT_TRUE(advanceUntil(clock, [&] { return held.back().wait_for(0ms) == std::future_status::ready; }));
    }
    for (auto& h : held) EXPECT_TRUE(h.get().empty());
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(logs.count(refusal), 1u);
    EXPECT_EQ(std::filesystem::file_size(socketPath), 0u);

    std::filesystem::remove(socketPath);
    simulator.start();
    const auto back = clock.monotonic();
    ASSERT_TRUE(advanceUntil(clock, [&] { return simulator.connectionCount() == 2; }));
    EXPECT_LE(clock.monotonic() - back, kelo::CharDevice::OPEN_INTERVAL + 250ms);
    auto answered = send();
    ASSERT_TRUE(advanceUntil(clock, [&] { return answered.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_FALSE(answered.get().empty());
    EXPECT_EQ(simulator.received().back().connection, 2);
}

// A device that cannot be polled (epoll_ctl refuses /dev/null) takes every
// write and never answers: its failed reads alone reopen it.
TEST_F(CharDeviceTest, AChannelWhoseReadsFailIsReopenedWhileWritesSucceed) {
    const std::string link = dir.file("host-link");
    std::filesystem::create_symlink("/dev/null", link);
    test::LogCapture logs;
    auto dev = std::make_shared<Linux::CharDevice>(CharDeviceSettings{link, "cdev"}, fast);
    device = dev;
    ASSERT_EQ(dev->startRequest(), ResultPair(200, "Start char device thread successfully."));
    ASSERT_TRUE(test::eventually([&] { return logs.count("Reader thread failed, try reopen character device ...") >= 1; }));
    EXPECT_EQ(logs.count("Failed to read char device, Operation not permitted."), 1u);

    // The stand-in's socket at the path now: the next reopen reaches it.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(socketPath, link);
    ASSERT_TRUE(simulator.waitForConnections(1, 10s));
    ASSERT_TRUE(test::eventually([&] { return dev->isOpen(); }));
    EXPECT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(60)).empty());
}

TEST_F(CharDeviceTest, NineteenFailedPollsThenASuccessKeepTheDevice) {
    auto& clock = fast;
    test::LogCapture logs;
    auto dev = startDevice<FailingPollDevice>(clock, "cdev", 19);
    // Wait until the failures are used up and a good poll has followed.
    for (int i = 0; i < 5000 && dev->polls() < 20; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(dev->polls(), 20);
    ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(60)).empty());
    EXPECT_FALSE(dev->readErrorSet());
    EXPECT_EQ(simulator.connectionCount(), 1);
    EXPECT_EQ(logs.countContaining("read error 20 times"), 0u);
}

TEST_F(CharDeviceTest, TwentyFailedPollsInARowReopenTheDevice) {
    auto& clock = fast;
    test::LogCapture logs;
    auto dev = startDevice<FailingPollDevice>(clock, "cdev", 20);
    ASSERT_TRUE(simulator.waitForConnections(2, 10s));
    for (int i = 0; i < 5000 && !dev->isOpen(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(logs.countContaining("read error 20 times, stop wait"), 1u);
    EXPECT_GE(logs.count("Reader thread failed, try reopen character device ..."), 1u);
    ASSERT_FALSE(dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(60)).empty());
    EXPECT_EQ(logs.count("Char device recovered"), 1u);
    EXPECT_EQ(simulator.received().back().connection, 2);
}

TEST_F(CharDeviceTest, UsbModeReadsAndWrites) {
    auto& clock = fast;
    auto dev = startDevice(clock, "usb");
    EXPECT_TRUE(dev->isUsbMode());
    const IpmiFrame answer = dev->sendCmd(ipmi::smsIdRequest("Kelo", true));
    ASSERT_GE(answer.size(), 8u);
    EXPECT_EQ(ipmi::answerText(answer, 7), "/Sms/1");
    EXPECT_EQ(simulator.received().at(0).bytes.size(), 16u);
}

TEST_F(CharDeviceTest, StopReleasesWaitingCallersAtOnce) {
    auto& clock = realTime;
    auto dev = startDevice(clock);
    simulator.script(Command::GetDeviceId, Behaviour::silence());
    auto caller = std::async(std::launch::async, [&] { return dev->sendCmd(ipmi::getDeviceIdRequest(), waitUpTo(3600)); });
    ASSERT_TRUE(simulator.waitFor(Command::GetDeviceId, 5s));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->stopRequest(), ResultPair(200, "Stop char device successfully."));
    EXPECT_TRUE(caller.get().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->stopRequest(), ResultPair(200, "Char device already stopped."));
    EXPECT_TRUE(dev->sendCmd(ipmi::getDeviceIdRequest()).empty());
    // A new start opens the device again.
    EXPECT_TRUE(dev->startRequest().ok());
    EXPECT_TRUE(simulator.waitForConnections(2, 5s));
}

TEST_F(CharDeviceTest, DispatcherEntryWritesOnlyToTheOpenDescriptor) {
    auto& clock = fast;
    auto dev = startDevice(clock);
    EXPECT_EQ(dev->getAllInfo("send", "3", Value::binary({1, 2})), ResultPair(400, "invalid parameter."));
    EXPECT_EQ(dev->getAllInfo("send", 1, Value::binary({1, 2})), ResultPair(400, "invalid parameter."));
    EXPECT_EQ(dev->getAllInfo("send", 5, Value::array({1, 2})), ResultPair(400, "invalid parameter."));
    EXPECT_EQ(dev->getAllInfo("receive", 5, nullptr), ResultPair(404, "no handler for request ['receive']."));
}

TEST_F(CharDeviceTest, SettingsComeFromTheConfigurationAtStart) {
    test::TempInstallRoot root;
    auto& clock = fast;
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_network_type", "usb");
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_usb", socketPath);
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_cdev", dir.file("missing"));
    auto dev = std::make_shared<Linux::CharDevice>(clock);
    device = dev;
    ASSERT_TRUE(dev->startRequest().ok());
    EXPECT_TRUE(dev->isUsbMode());
    EXPECT_TRUE(simulator.waitForConnections(1, 5s));
    dev->stopRequest();
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_network_type", "cdev");
    EXPECT_EQ(dev->startRequest(), ResultPair(400, "Start char device failed."));
}

TEST(CharDeviceSettingsTest, UsbTypeTakesTheUsbDevice) {
    EXPECT_EQ(CharDeviceSettings::select("usb", "/dev/a", "/dev/b").devicePath, "/dev/b");
    EXPECT_EQ(CharDeviceSettings::select("cdev", "/dev/a", "/dev/b").devicePath, "/dev/a");
    EXPECT_EQ(CharDeviceSettings::select("veth", "/dev/a", "/dev/b").devicePath, "/dev/a");
}

}  // namespace
}  // namespace kelo
