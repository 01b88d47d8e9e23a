// The relay manager over the real relays (scaled test builds under the
// shipped names) in a test world: its own /sys with the link modules'
// stand-ins, the BMC's relay end at /dev/net_cdev and /dev/lcd1.
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>

namespace {

using kelo::sim::BmcRelayEnd;
using kelo::sim::BmcSimulator;
using kelo::sim::RelayFraming;
using namespace kelo::test;
using namespace std::chrono_literals;

// One-second checks take a quarter second; a relay still has ample time to
// name itself before the last check.
constexpr const char* kClock = "4";
// With no relay running, the list consists of this line alone. Its columns line up with the widths
// used in listLine.
const std::string kHeader = "CMD              PID    LISTEN-PORT  REQUEST-PORT\n";

TestNamespace managerWorld() {
    TestNamespaceOptions options;
    options.privateDev = true;
    options.linkModules = true;
    return TestNamespace(options);
}

// Standard output and error are kept apart because the tests tell them apart: start prints the
// listen port on the first, complaints go to the second.
struct ManagerRun {
    int status;
    std::string output;
    std::string errors;
};

struct RunningRelay {
    std::string kind;
    pid_t pid;
    std::string name;
    std::string device;  // cdevrelay's first argument
};

// Both relay ends are started whatever the mode, so a cdevrelay finds its device under either
// name. The constructor's body runs after the members below are built, and the programs are in
// place before the first run.
struct ManagerWorld {
    ManagerWorld() {
        installRelayPrograms(root);
        netCdev.start();
        usb.start();
    }

    // Runs one manager command to its end and collects what it printed; relays it started live on
    // and are seen through relays(). The arguments are taken by value, so putting the program's
    // path in front leaves the caller's vector as it was.
    ManagerRun run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), root.file("bin/manager"));
        RelayProcess manager(arguments, {}, kClock);
        const int status = manager.wait();
        return {status, manager.output(), manager.errors()};
    }

    // The relays of this root that run, by /proc as the manager finds them.
    std::vector<RunningRelay> relays() const {
        std::vector<RunningRelay> found;
        for (const auto& entry : namesIn("/proc")) {
            // Process directories have names made of digits alone; the rest of /proc is skipped.
            if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
            char exe[4096];
            const ssize_t n = ::readlink(("/proc/" + entry + "/exe").c_str(), exe, sizeof exe - 1);
            // The link cannot be read for a process that has just ended or for a kernel thread,
            // and such an entry is skipped rather than failing the scan.
            if (n <= 0) continue;
            std::string path(exe, static_cast<size_t>(n));
            const std::string bin = root.file("bin/");
            // Comparing with this root's bin directory keeps relays of other roots out of the
            // result.
            if (path.rfind(bin, 0) != 0) continue;
            std::string kind = path.substr(bin.size());
            // The link of a running program whose file was removed ends in " (deleted)": "tcprelay
            // (deleted)" is cut at the blank to "tcprelay". Without a blank, find gives npos and
            // the whole name stays.
            kind = kind.substr(0, kind.find(' '));
            // The manager lives in the same directory but is no relay; counting it would spoil the
            // checks for an empty result.
            if (kind == "manager") continue;
            std::string name = readText("/proc/" + entry + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            const std::string cmdline = readText("/proc/" + entry + "/cmdline");
            // Arguments in cmdline are separated by NUL bytes: from "<path>\0/dev/net_cdev\0..."
            // the part after the first NUL is taken and then cut at the next one, which leaves
            // "/dev/net_cdev".
            const size_t first = cmdline.find('\0');
            std::string device = first == std::string::npos ? "" : cmdline.substr(first + 1);
            device = device.substr(0, device.find('\0'));
            found.push_back({kind, static_cast<pid_t>(std::stoi(entry)), name, device});
        }
        return found;
    }

    // Scans /proc anew at each call, so a result kept by a test is a snapshot while a fresh call
    // shows the processes as they are now.
    std::vector<RunningRelay> relays(const std::string& kind) const {
        std::vector<RunningRelay> some;
        for (const auto& relay : relays())
            if (relay.kind == kind) some.push_back(relay);
        return some;
    }

    // A line holds the arguments of one modprobe call, such as "-r lnk_cdevnet" for an unload. The
    // record grows throughout a test, so later checks compare the whole sequence so far.
    std::vector<std::string> modprobeCalls() const {
        std::vector<std::string> calls;
        std::istringstream text(readText("/run/kelo-modprobe.calls"));
        for (std::string line; std::getline(text, line);) calls.push_back(line);
        return calls;
    }

    TempInstallRoot root{false};
    // bmc has to stand before the two relay ends, whose initialisers take it: members are built in
    // this order and destroyed in the reverse one.
    BmcSimulator bmc{"/run/ipmi.sock"};
    BmcRelayEnd netCdev{bmc, "/dev/net_cdev", RelayFraming::Messages};
    BmcRelayEnd usb{bmc, "/dev/lcd1", RelayFraming::Packets};
};

// Compared in full with the manager's error output, so each blank counts. The program appears in
// it under the full path by which it was run.
std::string usageOf(const std::string& program) {
    return "usage:\n      " + program +
           " <stop|start> <request-port|all> [tcp|udp]     -- start/stop TCP/UDP server (default: TCP)\n      " +
           program + " <switch> <veth|cdev>                          -- switch network type\n      " + program +
           " <list>                                        -- list all servers\n";
}

// An empty port is still padded to 12 characters, so cdevrelay's line ends in blanks before its
// newline, and the expected text needs them as well.
std::string listLine(const std::string& kind, pid_t pid, const std::string& listen, const std::string& request) {
    char line[128];
    std::snprintf(line, sizeof line, "%-16s %-6d %-12s %-12s\n", kind.c_str(), static_cast<int>(pid), listen.c_str(),
                  request.c_str());
    return line;
}

TEST(RelayManager, StartMapsPortsThroughOneCdevrelayAndStopEndsItWithTheLastRelay) {
    expectPassed(managerWorld().run([] {
        ManagerWorld world;
        ManagerRun start = world.run({"start", "40443", "tcp", "cdev"});
        ASSERT_EQ(start.status, 0) << start.errors;
        // cdevrelay listens on 8880, so the first TCP relay gets 8881. Names follow listen port,
        // then request port: "tcp.8881.40443" has 14 characters and fits the 15 that Linux keeps
        // in comm.
        EXPECT_EQ(start.output, "8881\n");
        auto cdev = world.relays("cdevrelay");
        auto tcp = world.relays("tcprelay");
        ASSERT_EQ(cdev.size(), 1u);
        EXPECT_EQ(cdev[0].name, "cdev.8880");
        EXPECT_EQ(cdev[0].device, "/dev/net_cdev");
        ASSERT_EQ(tcp.size(), 1u);
        EXPECT_EQ(tcp[0].name, "tcp.8881.40443");

        // Once more: the same port, nothing new.
        start = world.run({"start", "40443", "tcp"});
        EXPECT_EQ(start.status, 0) << start.errors;
        EXPECT_EQ(start.output, "8881\n");
        ASSERT_EQ(world.relays("tcprelay").size(), 1u);
        // Equal process ids show that the running relays were reused; a count of one alone would
        // also hold if they had been stopped and started again.
        EXPECT_EQ(world.relays("tcprelay")[0].pid, tcp[0].pid);
        EXPECT_EQ(world.relays("cdevrelay")[0].pid, cdev[0].pid);

        // UDP ports are a space of their own: the first one after cdevrelay's.
        start = world.run({"start", "40443", "udp", "cdev"});
        EXPECT_EQ(start.status, 0) << start.errors;
        EXPECT_EQ(start.output, "8881\n");
        const auto udp = world.relays("udprelay");
        ASSERT_EQ(udp.size(), 1u);
        EXPECT_EQ(udp[0].name, "udp.8881.40443");

        const ManagerRun list = world.run({"list"});
        EXPECT_EQ(list.status, 0);
        // The process ids come from the /proc scans above, which ties the printed list to the
        // processes that really run.
        EXPECT_EQ(list.output, kHeader + listLine("cdevrelay", cdev[0].pid, "8880", "") +
                                   listLine("tcprelay", tcp[0].pid, "8881", "40443") +
                                   listLine("udprelay", udp[0].pid, "8881", "40443"));

        // The registration's stop at unregister names veth: the tcp relay
        // goes, cdevrelay stays for the udp one.
        EXPECT_EQ(world.run({"stop", "40443", "tcp", "veth"}).status, 0);
        EXPECT_TRUE(world.relays("tcprelay").empty());
        EXPECT_EQ(world.relays("cdevrelay").size(), 1u);
        EXPECT_EQ(world.run({"stop", "40443", "udp"}).status, 0);
        // The scan follows the command directly, so stop may not return before the relays,
        // cdevrelay included, have gone.
        EXPECT_TRUE(world.relays().empty());
        // No relay for the port is no error.
        EXPECT_EQ(world.run({"stop", "40443"}).status, 0);
        EXPECT_EQ(world.run({"list"}).output, kHeader);
    }));
}

TEST(RelayManager, NewCdevrelayOpensTheDeviceOfTheMode) {
    expectPassed(managerWorld().run([] {
        ManagerWorld world;
        struct Step {
            std::vector<std::string> start;
            std::string device;
            bool stopAllAfter;
        };
        // The second step leaves its relays running, so the third asks for usb but finds a
        // cdevrelay already on /dev/net_cdev and keeps it. The other steps start with nothing
        // running and show which device a new cdevrelay opens; veth uses the same one as cdev.
        const std::vector<Step> steps = {
            {{"start", "40443", "tcp", "usb"}, "/dev/lcd1", true},
            {{"start", "40443", "tcp", "cdev"}, "/dev/net_cdev", false},
            {{"start", "40444", "tcp", "usb"}, "/dev/net_cdev", true},  // the running one is kept
            {{"start", "40443", "tcp", "veth"}, "/dev/net_cdev", true},
        };
        for (const auto& step : steps) {
            const ManagerRun start = world.run(step.start);
            EXPECT_EQ(start.status, 0) << step.start[1] << " " << step.start[3] << start.errors;
            const auto cdev = world.relays("cdevrelay");
            // For the third step this also shows that a second mapping shares the running
            // cdevrelay instead of adding another.
            ASSERT_EQ(cdev.size(), 1u) << step.start[3];
            EXPECT_EQ(cdev[0].device, step.device) << step.start[1] << " " << step.start[3];
            if (step.stopAllAfter) {
                EXPECT_EQ(world.run({"stop", "all"}).status, 0);
                EXPECT_TRUE(world.relays().empty());
            }
        }
    }));
}

TEST(RelayManager, CommandLineErrorsPrintTheirMessageAndTheUsage) {
    expectPassed(managerWorld().run([] {
        ManagerWorld world;
        const std::string usage = usageOf(world.root.file("bin/manager"));
        struct Case {
            std::vector<std::string> arguments;
            std::string message;
        };
        // Messages are compared byte for byte, down to the blank before the newline that some have
        // and others lack. "all" is a valid port for stop but not for start, and takes no
        // protocol; 0 and 65536 lie just outside the port range 1 to 65535.
        const std::vector<Case> cases = {
            {{}, ""},
            {{"start"}, "Invalid number of parameter. \n"},
            {{"start", "1", "tcp", "cdev", "x"}, "Invalid number of parameter. \n"},
            {{"stop"}, "Invalid number of parameter.\n"},
            {{"stop", "all", "tcp"}, "Invalid number of parameter.\n"},
            {{"start", "all"}, "request-port is invalid.\n"},
            {{"start", "0"}, "request-port is invalid.\n"},
            {{"stop", "65536", "tcp"}, "request-port is invalid.\n"},
            {{"start", "40443", "sctp"}, "protocol is invalid.\n"},
            {{"start", "40443", "tcp", "wifi"}, "transmit device is invalid.\n"},
            {{"switch"}, "Invalid number of parameter. \n"},
            {{"switch", "wifi"}, "Invalid mode\n"},
            {{"list", "all"}, "Invalid number of parameter. \n"},
            {{"restart"}, "Need a vaild option\n"},
        };
        for (const auto& c : cases) {
            const ManagerRun run = world.run(c.arguments);
            const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.errors, c.message + usage) << what;
            // Nothing may reach standard output, where a successful start prints its port: whoever
            // reads the port from there must not pick up an error text.
            EXPECT_EQ(run.output, "") << what;
        }
        // One check after the loop is enough, since a relay or a module call left by a refused
        // command would still show here.
        EXPECT_TRUE(world.relays().empty());
        EXPECT_TRUE(world.modprobeCalls().empty());
    }));
    // Only root: said before anything else.
    RelayProcess notRoot({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          TempInstallRoot::buildDir() + "/tests/manager_scaled", "list"});
    // This refusal has a status of its own, 127, apart from the 1 of command line errors, and
    // comes without the usage.
    EXPECT_EQ(notRoot.wait(), 127);
    EXPECT_EQ(notRoot.errors(), "Only root can run this program.\n");
    EXPECT_EQ(notRoot.output(), "");
}

// The flags file holds a hexadecimal text and IFF_UP is its lowest bit: 0x1003 means up, 0x1002
// down. An interface without the file counts as down.
bool interfaceUp(const std::string& name) {
    const std::string flags = readText("/sys/class/net/" + name + "/flags");
    return !flags.empty() && (std::stoul(flags, nullptr, 16) & IFF_UP) != 0;
}

TEST(RelayManager, SwitchLoadsAndUnloadsTheLinkModules) {
    expectPassed(managerWorld().run([] {
        ManagerWorld world;
        const auto loaded = [](const std::string& name) {
            return std::filesystem::is_directory("/sys/module/" + name);
        };
        // Nothing loaded: nothing to unload, no modprobe at all.
        EXPECT_EQ(world.run({"switch", "usb"}).status, 0);
        EXPECT_TRUE(world.modprobeCalls().empty());

        EXPECT_EQ(world.run({"switch", "cdev"}).status, 0);
        EXPECT_TRUE(loaded("lnk_cdevnet"));
        EXPECT_EQ(world.modprobeCalls(), std::vector<std::string>{"lnk_cdevnet"});
        // Leaves a cdevrelay running, so that the switch to veth below has one to end.
        ASSERT_EQ(world.run({"start", "40443"}).status, 0);

        // veth: cdevrelay goes, the modules swap, the interface comes up.
        EXPECT_EQ(world.run({"switch", "veth"}).status, 0);
        EXPECT_TRUE(world.relays("cdevrelay").empty());
        EXPECT_FALSE(loaded("lnk_cdevnet"));
        EXPECT_TRUE(loaded("lnk_veth"));
        EXPECT_TRUE(interfaceUp("veth"));
        // The order matters here: lnk_cdevnet is unloaded before lnk_veth is loaded.
        EXPECT_EQ(world.modprobeCalls(), (std::vector<std::string>{"lnk_cdevnet", "-r lnk_cdevnet", "lnk_veth"}));
        // Again: already loaded, already up.
        EXPECT_EQ(world.run({"switch", "veth"}).status, 0);
        // Still the three calls from before, so repeating the switch ran no modprobe.
        EXPECT_EQ(world.modprobeCalls().size(), 3u);

        EXPECT_EQ(world.run({"switch", "usb"}).status, 0);
        EXPECT_FALSE(loaded("lnk_veth"));
        EXPECT_FALSE(std::filesystem::exists("/sys/class/net/veth"));

        // A module that does not load fails the switch.
        std::filesystem::create_directories("/run/kelo-modprobe");
        std::ofstream("/run/kelo-modprobe/lnk_cdevnet.rc") << "1\n";
        const ManagerRun failed = world.run({"switch", "cdev"});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.errors, "Failed to load module lnk_cdevnet\n");
        world.run({"stop", "all"});
    }));
}

TEST(RelayManager, RelayWhoseProgramWasReplacedIsStillFound) {
    expectPassed(managerWorld().run([] {
        ManagerWorld world;
        ASSERT_EQ(world.run({"start", "40443"}).status, 0);
        // at() throws when no relay is found, where [] would read past the end of an empty vector.
        const pid_t old = world.relays("tcprelay").at(0).pid;
        // An upgrade lays a new file in place; the running one is " (deleted)".
        std::filesystem::remove(world.root.file("bin/tcprelay"));
        // The old file is removed first, so the new one is a different file under the same path
        // and the running relay keeps the old one. Writing over a program in use would be refused
        // by the system.
        installRelayProgram(world.root, "tcprelay");
        EXPECT_NE(world.run({"list"}).output.find(listLine("tcprelay", old, "8881", "40443")), std::string::npos);
        // As the registration stops its mapping at unregister: the last
        // relay takes cdevrelay with it.
        EXPECT_EQ(world.run({"stop", "40443", "tcp", "veth"}).status, 0);
        // relays() strips the " (deleted)" suffix itself, so an old relay that survived the stop
        // would be seen here.
        EXPECT_TRUE(world.relays().empty());
    }));
}

TEST(RelayManager, SimultaneousStartsForOnePortLeaveOneRelay) {
    expectPassed(managerWorld().run([] {
        ManagerWorld world;
        const std::vector<std::string> start = {world.root.file("bin/manager"), "start", "40443", "tcp", "cdev"};
        RelayProcess first(start, {}, kClock);
        // Started without waiting for the first, so the two managers overlap. Whichever comes
        // second must find the other's relay and report its port as its own success.
        RelayProcess second(start, {}, kClock);
        EXPECT_EQ(first.wait(), 0);
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(first.output(), "8881\n");
        EXPECT_EQ(second.output(), "8881\n");
        EXPECT_EQ(world.relays("tcprelay").size(), 1u);
        EXPECT_EQ(world.relays("cdevrelay").size(), 1u);
        // Relays outlive the manager that started them, so the test ends them itself.
        world.run({"stop", "all"});
    }));
}

}  // namespace
