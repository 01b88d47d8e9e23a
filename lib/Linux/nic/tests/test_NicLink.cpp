// Ports backed by the real veth end "va" of a test namespace (its peer "vb"
// in the namespace "peer"), read with the real ip and ethtool, each run
// recorded by a wrapper on the tool search path.
#include "lib/Linux/nic/tests/NicFixture.h"

#include "native/libopticmod/tests/ProbeWorld.h"
#include "sim/optics/ModuleImages.h"
#include "testsupport/FakeTools.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace kelo {
namespace {

using test::PORT;
using test::PORT_ID;

using test::vethWorld;

// The real tool behind a wrapper that records each call's arguments.
class RecordedTools {
public:
    RecordedTools() {
        // The arguments are joined by spaces into one line per call, so "ip addr show" is recorded
        // as "addr show". The exec then hands over to the real tool, keeping its output and exit
        // code; the absolute path keeps the wrapper from finding itself again.
        for (const char* tool : {"ip", "ethtool"})
            tools_.add(tool, "printf '%s\\n' \"$*\" >> '" + tools_.dir() + "/" + tool + ".calls'\nexec /usr/sbin/" +
                                 tool + " \"$@\"");
    }
    // A tool that has not run has no file, the stream fails to open and the list is empty, so
    // callers need no special case for zero calls.
    std::vector<std::string> calls(const std::string& tool) const {
        std::vector<std::string> lines;
        std::ifstream in(tools_.dir() + "/" + tool + ".calls");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Whole lines are compared: a count for "va" leaves out a call that passes an option before
    // the port name.
    size_t count(const std::string& tool, const std::string& arguments) const {
        const auto all = calls(tool);
        return static_cast<size_t>(std::count(all.begin(), all.end(), arguments));
    }
    // The wrappers append and create the file anew when it is missing, so removing it is enough to
    // restart the count. Removing a file that is not there does no harm.
    void clear() const {
        for (const char* tool : {"ip", "ethtool"}) std::remove((tools_.dir() + "/" + tool + ".calls").c_str());
    }

private:
    test::FakeTools tools_;
};

// The first entry with the address decides. Null comes back both when no entry has it and when the
// entry has no Gateway.
Value entryGateway(const Value& list, const std::string& address) {
    for (const Value& entry : list)
        if (entry.value("Address", Value()) == address) return entry.value("Gateway", Value());
    return Value();
}

class NicLink : public test::NicFixture {
protected:
    // Call this inside the namespace and before port(), so that the port is already tied to va
    // when it is read.
    void portOnVeth() {
        host.linkNet(addPort(), "va");
        listed();
    }
    // The cycle number decides whether listings are reused: a repeated nonzero number may be
    // served from the earlier run. Tests that change the port between reads therefore pass a
    // higher number each time.
    static void refresh(Linux::Nic& nic, int64_t cycles) {
        nic.setLocalCyclesTimes(cycles);
        EXPECT_TRUE(nic.getAllInfo({PORT_ID}).is_null());
    }
};

// The link has three outcomes: LinkUp, LinkDown when the port lacks the UP flag, and NoLink when
// the flag is set but the peer gives no carrier.
TEST_F(NicLink, LinkStateFromTheFlagsAndTheLinkQuery) {
    test::expectPassed(vethWorld().run([&] {
        RecordedTools tools;
        portOnVeth();
        auto nic = port();
        refresh(*nic, 1);
        EXPECT_EQ(nic->attribute("Name"), "va");
        EXPECT_EQ(nic->attribute("LinkStatus"), "LinkUp");
        EXPECT_EQ(nic->attribute("MTUSize"), 1500);
        EXPECT_EQ(nic->attribute("DriverName"), "veth");
        EXPECT_EQ(nic->attribute("FullDuplex"), true);
        // The sysfs file ends in a line break. A MAC address is 17 characters long, six pairs of
        // digits and five colons, so the cut drops just that ending.
        EXPECT_EQ(nic->attribute("MACAddress"), test::readText("/sys/class/net/va/address").substr(0, 17));
        EXPECT_TRUE(nic->attribute("NICIndex").is_number_integer());

        ASSERT_EQ(test::ip({"link", "set", "va", "mtu", "1400"}), 0);
        refresh(*nic, 2);
        EXPECT_EQ(nic->attribute("MTUSize"), 1400);

        ASSERT_EQ(test::ip({"link", "set", "va", "down"}), 0);
        // Cleared right before the refresh, so the counts below belong to this one read.
        tools.clear();
        refresh(*nic, 3);
        EXPECT_EQ(nic->attribute("LinkStatus"), "LinkDown");
        EXPECT_EQ(tools.count("ethtool", "va"), 0u) << "no link query without the UP flag";
        EXPECT_EQ(nic->attribute("FullDuplex"), true) << "kept while the link is down";

        ASSERT_EQ(test::ip({"link", "set", "va", "up"}), 0);
        // Taking the peer down leaves the UP flag of va set and removes its carrier. That is why
        // the link query runs again, and why the answer is NoLink instead of LinkDown.
        ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"link", "set", "vb", "down"}), 0);
        tools.clear();
        refresh(*nic, 4);
        EXPECT_EQ(nic->attribute("LinkStatus"), "NoLink");
        EXPECT_EQ(tools.count("ethtool", "va"), 1u);
    }));
}

TEST_F(NicLink, OneCycleRunsTheListingsOnceACallOutsideTheTimersEveryTime) {
    test::expectPassed(vethWorld().run([&] {
        RecordedTools tools;
        portOnVeth();
        struct Case {
            int64_t cycles;
            size_t runs;
        };
        // Both reads of a case go through their own port() call, so a single run in cycle 7 shows
        // that the listing is shared between reads and not tied to one call. Cycle 0 stands for a
        // call outside the timers: two reads, two runs.
        for (const Case& c : {Case{7, 1}, Case{0, 2}}) {
            tools.clear();
            for (int call = 0; call < 2; ++call) refresh(*port(), c.cycles);
            EXPECT_EQ(tools.count("ip", "addr show"), c.runs) << c.cycles;
            EXPECT_EQ(tools.count("ip", "route"), c.runs) << c.cycles;
            EXPECT_EQ(tools.count("ip", "-6 route"), c.runs) << c.cycles;
        }
    }));
}

// The ip stand-in of the local run first on the tool path: the port is
// served with what the real tools show, and a change of the port is
// refused and recorded, the host left as it was.
TEST_F(NicLink, TheLocalRunsIpStandInPassesReadsAndRefusesChanges) {
    test::expectPassed(vethWorld().run([&] {
        test::FakeTools standIn;
        std::filesystem::create_directories(standIn.dir() + "/scenario");
        std::filesystem::create_symlink(test::TempInstallRoot::sourceDir() + "/sim/hosttools/readonly-ip",
                                        standIn.dir() + "/ip");
        ASSERT_EQ(test::ip({"addr", "add", "198.51.100.5/24", "dev", "va"}), 0);
        ASSERT_EQ(test::ip({"route", "add", "default", "via", "198.51.100.254", "dev", "va"}), 0);
        portOnVeth();
        auto nic = port();
        refresh(*nic, 1);

        // The expected values are asked from the real tool at run time, so the test does not
        // depend on the state or speed the kernel gives a veth.
        const auto shown = parseJsonText(test::runToolOutput({"/usr/sbin/ip", "-j", "addr", "show", "va"}).second);
        ASSERT_TRUE(shown && shown->is_array() && shown->size() == 1u);
        EXPECT_EQ(nic->attribute("LinkStatus"), (*shown)[0]["operstate"] == "UP" ? "LinkUp" : "LinkDown");
        std::vector<std::string> real, served;
        // The listing mixes both families; IPv6 is filtered out because the port serves it apart
        // from IPv4Addresses. The vectors are compared in order, so the port must also keep the
        // order of ip.
        for (const Value& info : (*shown)[0]["addr_info"])
            if (info["family"] == "inet") real.push_back(info["local"].get<std::string>());
        for (const Value& entry : nic->attribute("IPv4Addresses")) served.push_back(entry["Address"].get<std::string>());
        EXPECT_EQ(served, real);
        EXPECT_EQ(entryGateway(nic->attribute("IPv4Addresses"), "198.51.100.5"), Value::array({"198.51.100.254"}));
        const std::string ethtool = test::runToolOutput({"/usr/sbin/ethtool", "va"}).second;
        const size_t at = ethtool.find("Speed: ");
        ASSERT_NE(at, std::string::npos) << ethtool;
        // The 7 is the length of "Speed: ". stoll stops at the first character that is not a
        // digit, so "10000Mb/s" would give 10000.
        EXPECT_EQ(nic->attribute("SpeedMbps"), std::stoll(ethtool.substr(at + 7)));

        const ResultPair flushed = Linux::Nic::flushIP("va");
        EXPECT_NE(flushed.code, 0);
        EXPECT_NE(test::runToolOutput({"/usr/sbin/ip", "addr", "show", "va"}).second.find("198.51.100.5/24"),
                  std::string::npos);
        // The whole record is compared: the reads made by the refresh left no line, and the
        // refused flush left exactly one.
        EXPECT_EQ(test::readText(standIn.dir() + "/scenario/ip.calls"), "addr flush dev va\n");
    }));
}

// ip takes its batch and force options in abbreviations (the real ip is
// the oracle of which): the stand-in refuses and records every one, so a
// batch file's changes never reach the host, and passes the reads it
// resembles.
TEST_F(NicLink, TheIpStandInRefusesBatchAndForceInEverySpellingIpTakes) {
    test::expectPassed(vethWorld().run([&] {
        test::FakeTools standIn;
        std::filesystem::create_directories(standIn.dir() + "/scenario");
        const std::string ip = standIn.dir() + "/ip";
        std::filesystem::create_symlink(test::TempInstallRoot::sourceDir() + "/sim/hosttools/readonly-ip", ip);
        const std::string shows = standIn.dir() + "/shows", reads = standIn.dir() + "/reads",
                          changes = standIn.dir() + "/changes";
        // Three batch files with different jobs: shows succeeds, reads fails on its first line and
        // succeeds on its second, and changes would set the MTU to 1400 if it ever ran.
        std::ofstream(shows) << "link show lo\n";
        std::ofstream(reads) << "link show nosuchlink\nlink show lo\n";
        std::ofstream(changes) << "link set dev va mtu 1400\n";
        const std::string mtu = test::readText("/sys/class/net/va/mtu");

        // Collects the expected record in the order of the refused calls, to be compared as one
        // text at the end.
        std::string recorded;
        for (const std::string batch : {"-b", "-ba", "-bat", "-batc", "-batch", "--b", "--ba", "--batch"}) {
            // The real ip runs the file with it, and stops at its first error.
            EXPECT_NE(test::runToolOutput({"/usr/sbin/ip", batch, shows}).second.find("lo:"), std::string::npos)
                << batch;
            // The error on the first line keeps lo from being shown, which proves that this
            // spelling means batch without force. The same file tells the two options apart in the
            // next loop.
            EXPECT_EQ(test::runToolOutput({"/usr/sbin/ip", batch, reads}).second.find("lo:"), std::string::npos)
                << batch;
            EXPECT_EQ(test::runToolOutput({ip, batch, changes}).first, 2) << batch;
            recorded += batch + " " + changes + "\n";
        }
        // The list starts at "-fo" because "-f" already means the family option, which is among
        // the reads passed through at the end.
        for (const std::string force : {"-fo", "-for", "-forc", "-force", "--fo", "--force"}) {
            // With force the real ip goes on after an error of the file.
            EXPECT_NE(test::runToolOutput({"/usr/sbin/ip", force, "-b", reads}).second.find("lo:"), std::string::npos)
                << force;
            // Force is tried behind the batch file here and in front of a plain read below. Both
            // are refused with exit code 2, so neither its position nor a harmless command after
            // it lets the option through.
            EXPECT_EQ(test::runToolOutput({ip, "-b", changes, force}).first, 2) << force;
            EXPECT_EQ(test::runToolOutput({ip, force, "link", "show", "va"}).first, 2) << force;
            recorded += "-b " + changes + " " + force + "\n" + force + " link show va\n";
        }
        EXPECT_EQ(test::readText("/sys/class/net/va/mtu"), mtu);
        EXPECT_EQ(test::readText(standIn.dir() + "/scenario/ip.calls"), recorded);
        // What only reads still goes through: brief output, a family.
        for (const std::vector<std::string>& read :
             {std::vector<std::string>{ip, "-br", "link", "show", "va"}, {ip, "-f", "link", "addr", "show", "va"}}) {
            const auto shown = test::runToolOutput(read);
            EXPECT_EQ(shown.first, 0) << read[1];
            EXPECT_NE(shown.second.find("va"), std::string::npos) << read[1];
        }
    }));
}

TEST_F(NicLink, ProbeThroughTheModuleLibraryAtMostOnceAMinute) {
    test::loadOpticModLibrary();
    test::expectPassed(vethWorld().run([&] {
        portOnVeth();
        FakeClock clock;
        // The probe interval is measured on this clock, so a minute can pass without waiting. The
        // clock is local to this block, which is why the pointer is set back to null at the end.
        BaseLibClass::setClockForTest(&clock);
        test::ShimFolder shim;
        ::setenv("KELO_OPTICS_SHIM", shim.path().c_str(), 1);

        auto nic = port();
        refresh(*nic, 1);
        EXPECT_EQ(nic->attribute("IsNoSffPhyInterface"), true) << "the bare veth has no module";
        // Without a module the attribute stays null, which is different from false.
        EXPECT_EQ(nic->attribute("IsSupportSff"), Value());

        shim.module("va", optics::srSfp().binary());
        shim.link("va", "4 5 12 43");
        // Link and driver are the same as at the first probe, so the new module is noticed only
        // once the interval has passed. The extra second puts the time clearly beyond the limit.
        clock.advance(Linux::Nic::PROBE_INTERVAL + std::chrono::seconds(1));
        refresh(*nic, 2);
        EXPECT_EQ(nic->attribute("IsNoSffPhyInterface"), false);
        EXPECT_EQ(nic->attribute("IsSupportSff"), true);
        EXPECT_EQ(nic->getNicDrvSupporSff(), true);
        EXPECT_EQ(nic->getSffType(), "SFP/SFP+/SFP28");
        // The record is the third way to the same answer, after the attribute and the getter; it
        // holds the support flag as the number 1 where the others give true.
        const auto record = nic->getNicPortInfo();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->support_sff, 1u);

        shim.clearRequests();
        // Thirty seconds after the last probe is still within the interval. The requests were
        // cleared just before, so an empty list means that this refresh asked the library nothing.
        clock.advance(std::chrono::seconds(30));
        refresh(*nic, 3);
        EXPECT_EQ(shim.requests(), std::vector<std::string>{}) << "same link and driver within a minute";

        // The clock is not advanced here, so the time since the last probe is still 30 seconds and
        // the changed link state is the one reason left for a new probe.
        ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"link", "set", "vb", "down"}), 0);
        refresh(*nic, 4);
        EXPECT_EQ(nic->attribute("LinkStatus"), "NoLink");
        EXPECT_FALSE(shim.requests().empty()) << "a changed link is probed at once";
        ::unsetenv("KELO_OPTICS_SHIM");
        BaseLibClass::setClockForTest(nullptr);
    }));
}

}  // namespace
}  // namespace kelo
