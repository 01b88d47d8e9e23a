// The cdevrelay program (its scaled test build, installed in a root of its
// own) against the BMC simulator's relay end at the device's fixed path in
// a private /dev: command line, start, heartbeats, reopening, signals.
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kelo::sim::BmcRelayEnd;
using kelo::sim::BmcSimulator;
using kelo::sim::RelayFraming;
using kelo::sim::RelayRecord;
using kelo::test::CacheTestRoot;
using kelo::test::eventually;
using kelo::test::TempInstallRoot;
using kelo::test::TestNamespace;
using namespace std::chrono_literals;

// Both types are compared with a message's first byte, see isType.
constexpr uint8_t TYPE_HEARTBEAT = 4;
constexpr uint8_t TYPE_INIT = 5;

std::string installRelay(const TempInstallRoot& root) { return kelo::test::installRelayProgram(root, "cdevrelay"); }

// The relay as a child process, at 20 times the speed.
using Relay = kelo::test::RelayProcess;

TestNamespace deviceWorld() {
    kelo::test::TestNamespaceOptions options;
    options.privateDev = true;
    return TestNamespace(options);
}

// A log that does not exist yet reads as empty text, so a test can poll it before the relay has
// written its first line.
std::string logOf(CacheTestRoot& cache) {
    return cache.root().exists("log/cdevrelay.log") ? cache.root().read("log/cdevrelay.log") : "";
}

// The text must stand right after the arrow, so it has to be the start of a logged message. What
// follows it is not compared, so a message may go on past the text.
bool logged(CacheTestRoot& cache, const std::string& text) { return logOf(cache).find(" -> " + text) != std::string::npos; }

void debugLines() {
    const std::string entry = "1767225600|cdevrelay:10";
    ASSERT_EQ(write_cache_data("kelo_debug", entry.c_str(), entry.size(), 600), 0);
}

// getline drops the newline that the kernel puts after the name. For a process that is gone the
// file does not open and the result is empty.
std::string readComm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Occupies a loopback port until the caller closes the returned descriptor. The checks are EXPECT
// and not ASSERT because ASSERT returns without a value, which a function with a result does not
// allow.
int holdPort(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

// The empty check comes first: without it, message[0] would read past the end of an empty record.
bool isType(const RelayRecord& record, uint8_t type) { return !record.message.empty() && record.message[0] == type; }

TEST(CdevRelayProgram, CommandLineErrorsEndWithStatusOneAndTheirMessage) {
    TempInstallRoot root(false);
    const std::string relay = installRelay(root);
    const std::string usage = "usage: " + relay + " <device> <listen_port> [bind_retry_count]\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each message is only the expected start of the output, so the number after "error code: "
    // stays open. The empty one, for no arguments at all, matches any start and leaves just the
    // usage line to be checked. 65536 is one above the largest 16-bit port.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"/dev/net_cdev"}, "Invalid number of parameter.\n"},
        {{"/dev/net_cdev", "8880", "1", "2"}, "Invalid number of parameter.\n"},
        {{"/dev/tty", "8880"}, "Failed to open device, error code: "},
        {{"/dev/net_cdev", "80"}, "listen_port is invalid.\n"},
        {{"/dev/lcd1", "65536"}, "listen_port is invalid.\n"},
        {{"/dev/net_cdev", "8880", "65536"}, "bind_retry_count is invalid.\n"},
        {{"/dev/net_cdev", "8880", "-1"}, "bind_retry_count is invalid.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {relay};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Relay run(arguments);
        EXPECT_EQ(run.wait(), 1) << c.message;
        const std::string errors = run.errors();
        EXPECT_EQ(errors.rfind(c.message, 0), 0u) << errors;
        // The sizes are compared first because the subtraction is unsigned: output shorter than
        // the usage line would wrap to a huge position, and compare would throw instead of failing
        // the check.
        EXPECT_TRUE(errors.size() >= usage.size() && errors.compare(errors.size() - usage.size(), usage.size(), usage) == 0)
            << errors;
    }
    // From the build folder, which another user may enter.
    Relay notRoot({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   TempInstallRoot::buildDir() + "/tests/cdevrelay_scaled", "/dev/net_cdev", "8880"});
    // setpriv also ends with 127 when it cannot find its program, but then it prints an error. The
    // empty output checked next tells the relay's own refusal from that.
    EXPECT_EQ(notRoot.wait(), 127);
    EXPECT_EQ(notRoot.errors(), "");
}

TEST(CdevRelayProgram, MissingDeviceEndsWithStatusZero) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  CacheTestRoot cache;
                  const std::string path = installRelay(cache.root());
                  // No relay end is created here, so the private /dev has nothing at this path.
                  // That ends with 0, unlike /dev/tty in the command line test, which ends with 1.
                  Relay run({path, "/dev/net_cdev", "8880"});
                  EXPECT_EQ(run.wait(), 0);
                  EXPECT_TRUE(logged(cache, path + " is starting ...")) << logOf(cache);
              }));
}

TEST(CdevRelayProgram, InitThenHeartbeatsOnTheNextFreePortUntilEachExitSignal) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  CacheTestRoot cache;
                  debugLines();
                  const std::string path = installRelay(cache.root());
                  BmcSimulator bmc("/run/ipmi.sock");
                  BmcRelayEnd end(bmc, "/dev/net_cdev", RelayFraming::Messages);
                  end.start();
                  // Taken before the first run and held through all three, so each relay finds
                  // 8880 busy and has to move on to 8881.
                  const int taken = holdPort(8880);
                  int opens = 0;
                  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
                      // The simulator keeps the records of earlier runs. Searching from the
                      // present count stops the second and third run from matching the INIT of the
                      // one before.
                      const size_t from = end.received().size();
                      Relay run({path, "/dev/net_cdev", "8880"});
                      // opens counts across the runs, so it is also the connection number of the
                      // present one, by which the heartbeats are filtered below.
                      ASSERT_TRUE(end.waitForOpens(++opens, 20s)) << signal;
                      const auto init = end.waitFor([](const RelayRecord& r) { return isType(r, TYPE_INIT); }, 20s, from);
                      ASSERT_TRUE(init);
                      EXPECT_EQ(init->message.size(), 32u);
                      EXPECT_EQ(init->message[1], 1);  // source: the host
                      std::vector<RelayRecord> beats;
                      ASSERT_TRUE(eventually(
                          [&] {
                              // Fetched afresh on each poll and stripped of other connections'
                              // heartbeats, so beats[0] and beats[1] are the first two of this
                              // run.
                              beats = end.received(TYPE_HEARTBEAT);
                              std::erase_if(beats, [&](const RelayRecord& r) { return r.connection != opens; });
                              return beats.size() >= 2;
                          },
                          20s));
                      // Ten seconds on the relay's clock: never sooner.
                      EXPECT_GE(beats[0].at - init->at, 350ms);
                      // Ten seconds at 20 times the speed are 500 ms of real time; the bound of
                      // 350 ms leaves 150 ms for uneven scheduling and delivery.
                      EXPECT_GE(beats[1].at - beats[0].at, 350ms);
                      EXPECT_EQ(readComm(run.pid()), "cdev.8881");

                      ASSERT_EQ(kill(run.pid(), signal), 0);
                      EXPECT_EQ(run.wait(), 0) << signal << run.errors();
                      // Read only after wait() has returned, when the relay can add no more
                      // teardown lines.
                      const std::string log = logOf(cache);
                      EXPECT_NE(log.find("Change name from [" + path + "] to [cdev.8881] successfully."), std::string::npos);
                      size_t at = 0;
                      for (const char* line : {"Stopped socket connection handler (0)", "Stopped CDEV heartbeat handler (0)",
                                               "Stopped CDEV request handler (0)", "Stopped CDEV handler (0)"}) {
                          // Each search starts where the last line was found, so the lines must
                          // come in this order. Once one is missing, at is npos and the later ones
                          // fail too.
                          at = log.find(line, at);
                          EXPECT_NE(at, std::string::npos) << line << " after signal " << signal;
                      }
                      // The next run writes its teardown lines after these.
                      cache.root().write("log/cdevrelay.log", "", 0640);
                      // The next relay starts only after the simulator has seen this one go, which
                      // keeps the connections of two runs from overlapping.
                      ASSERT_TRUE(eventually([&] { return !end.connected(); }, 20s));
                  }
                  close(taken);
              }));
}

TEST(CdevRelayProgram, UsbDeviceThatHangsUpOrGoesIsReopenedByTheNextPacketWrite) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  CacheTestRoot cache;
                  BmcSimulator bmc("/run/ipmi.sock");
                  BmcRelayEnd end(bmc, "/dev/lcd1", RelayFraming::Packets);
                  end.start();
                  // A retry count of 0 is accepted; the command line test has -1 and 65536
                  // refused.
                  Relay run({installRelay(cache.root()), "/dev/lcd1", "8880", "0"});
                  // Waits for a heartbeat on the given connection. No client connects in this
                  // test, so heartbeats are the traffic that makes the relay notice a lost device
                  // and open it again.
                  auto beatOn = [&](int connection) {
                      return end.waitFor(
                          [&](const RelayRecord& r) { return isType(r, TYPE_HEARTBEAT) && r.connection == connection; },
                          20s);
                  };
                  ASSERT_TRUE(end.waitForOpens(1, 20s));
                  ASSERT_TRUE(end.waitFor([](const RelayRecord& r) { return isType(r, TYPE_INIT); }, 20s));
                  ASSERT_TRUE(beatOn(1));

                  end.hangUp();
                  ASSERT_TRUE(end.waitForOpens(2, 20s));
                  EXPECT_TRUE(beatOn(2));

                  end.unplug();
                  // Error code 2 is ENOENT: the path itself is gone. Waiting for this line before
                  // plugging in again makes sure that an open really failed in between; otherwise
                  // the count at the end could find none.
                  ASSERT_TRUE(eventually([&] { return logged(cache, "Failed to open /dev/lcd1, error code: 2"); }, 20s))
                      << logOf(cache);
                  end.plugIn();
                  ASSERT_TRUE(end.waitForOpens(3, 20s));
                  EXPECT_TRUE(beatOn(3));
                  const std::string log = logOf(cache);
                  // On Linux errno 19 is ENODEV, the failed write that comes before a reopening.
                  EXPECT_NE(log.find("send: Failed to write usb, ret: -1, errno: 19 g_cdev_fd\xEF\xBC\x9A"), std::string::npos)
                      << log;
                  // A run of failed opens is logged once.
                  size_t failures = 0;
                  // Counts failed opens over the whole log, which was read after the third
                  // connection's heartbeat and so covers the entire time without a device.
                  for (size_t at = log.find("Failed to open /dev/lcd1"); at != std::string::npos;
                       at = log.find("Failed to open /dev/lcd1", at + 1))
                      ++failures;
                  EXPECT_EQ(failures, 1u);
                  EXPECT_EQ(kill(run.pid(), 0), 0);  // still running
              }));
}

}  // namespace
