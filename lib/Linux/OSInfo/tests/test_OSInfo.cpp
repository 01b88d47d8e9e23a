/*
 * Tests the operating-system collector against an invented host: release files are written below a
 * temporary etc root, and uname, hostname, domainname, dmidecode and mount are replaced by scripts
 * with fixed answers. A test lays out such files and answers, runs one step or a whole collection
 * on an OSInfo object, and compares its attributes. The order of collections on one object
 * matters, because values of an earlier run stay on it and a change of the root file system is
 * judged against them. The last test leaves the fixture aside and compares with the real machine's
 * commands and files.
 */
#include "lib/Linux/OSInfo/OSInfo.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/FakeTools.h"
#include "testsupport/HostFixture.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

// Host paths and commands are redirected before a test body runs, so the results depend on what
// the test writes and not on the machine it runs on.
class OSInfoTest : public test::CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
        // The fake uname knows two calls: -rp gives the kernel release and the processor on one
        // line, -m gives the machine name. Tests replace it to reach the other outcomes.
        tools.add("uname", "case \"$1\" in -rp) echo '5.10.0-21-amd64 x86_64';; -m) echo x86_64;; esac");
        tools.addPrinting("hostname", "node-1\n");
        tools.addPrinting("domainname", "(none)\n");
        tools.addPrinting("dmidecode", "\tUUID: 4C4C4544-0042-1234-8056-B4C04F595432\n\tOther: 1\n");
        // A writable root is the default, so tests that are not about mounts start from fault
        // status 0.
        mountSequence({"/dev/vda on / type ext4 (rw,relatime)"});
    }
    // The roots are static and outlive the object, so they are put back here; the real-host test
    // at the end depends on the true paths.
    void TearDown() override {
        HostPaths::resetRootsForTest();
        CollectorTestBase::TearDown();
    }
    // Each run of mount prints the next line of the sequence; the last repeats.
    void mountSequence(const std::vector<std::string>& lines) {
        // The sequence is kept in a file because each run of the fake mount is a new process that
        // remembers nothing of the run before.
        const std::string seq = tools.dir() + "/mount.seq";
        std::ofstream(seq, std::ios::trunc) << text::join(lines, "\n") << "\n";
        // The script prints the first line and writes the others back, except when none are left,
        // which is why the last one repeats: {ro, rw} answers ro, rw, rw. The /proc line ahead of
        // it makes the collector pick out the root entry instead of taking the first line it sees.
        tools.add("mount", "f='" + seq + "'\nline=$(head -n1 \"$f\")\nrest=$(tail -n +2 \"$f\")\n"
                           "[ -n \"$rest\" ] && printf '%s\\n' \"$rest\" > \"$f\"\n"
                           "echo 'proc on /proc type proc (rw)'\necho \"$line\"");
    }

    test::HostFixture host;
    test::FakeTools tools;
};

TEST_F(OSInfoTest, ReleaseFilesOfTheDistributions) {
    struct Case {
        std::string file, content, debianVersion;
        Value vendor, osVersion, major, minor;
    };
    // The versions are compared as texts, so "20.04" gives minor "04" with its zero, while a
    // version without a second part gives "0". "15-SP2" splits into "15" and "2", and "V7Update6"
    // into "7" and "6". The old SuSE file has its level on a line of its own, which also ends up
    // in OSVersion as "SP4". For Debian the os-release file says just "12", and the minor "11"
    // comes from debian_version. With no file at all the vendor and both numbers are null, but
    // OSVersion is an empty text.
    const std::vector<Case> cases = {
        {"", "", "", nullptr, "", nullptr, nullptr},
        {"redhat-release", "Red Hat Enterprise Linux Server release 7.6 (Maipo)\n", "", "Red Hat",
         "Red Hat Enterprise Linux Server release 7.6 (Maipo)", "7", "6"},
        {"centos-release", "CentOS Linux release 7.9.2009 (Core)", "", "CentOS",
         "CentOS Linux release 7.9.2009 (Core)", "7", "9"},
        {"os-release",
         "NAME=\"Ubuntu\"\nVERSION=\"20.04.4 LTS (Focal Fossa)\"\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 20.04.4 LTS\"\n"
         "VERSION_ID=\"20.04\"\n",
         "", "Ubuntu", "Ubuntu 20.04.4 LTS", "20", "04"},
        {"os-release", "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 20\"\nVERSION_ID=\"20\"\n", "", "Ubuntu", "Ubuntu 20",
         "20", "0"},
        {"os-release", "NAME=\"Foo Linux\"\nPRETTY_NAME=\"Foo Linux 3\"\nVERSION_ID=\"3\"\n", "", "Foo Linux",
         "Foo Linux 3", "3", "0"},
        {"os-release", "NAME=\"SLES\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP2\"\nVERSION_ID=\"15-SP2\"\n",
         "", "SUSE", "SUSE Linux Enterprise Server 15 SP2", "15", "2"},
        {"SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\nPATCHLEVEL = 4\n", "", "SUSE",
         "SUSE Linux Enterprise Server 11 SP4", "11", "4"},
        {"os-release",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.11\n",
         "Debian", "Debian GNU/Linux 12 (bookworm)", "12", "11"},
        {"redhat-release", "Linx 6.0.80 release 1", "", "Linx", "Linx 6.0.80 release 1", "6", "0"},
        {"neokylin-release", "NeoKylin Linux Advanced Server release V7Update6", "", "NeoKylin",
         "NeoKylin Linux Advanced Server release V7Update6", "7", "6"},
    };
    for (const auto& c : cases) {
        // The whole directory is emptied for each row, since a release file left from the row
        // before could be the one that is read.
        host.remove("etc");
        host.mkdir("etc");
        if (!c.file.empty()) host.write("etc/" + c.file, c.content);
        if (!c.debianVersion.empty()) host.write("etc/debian_version", c.debianVersion);
        // A new object per row keeps the attributes of the previous distribution from hiding a
        // value that was not set.
        OSInfo os;
        os.getOSVersionInfo();
        EXPECT_EQ(os.attribute("Vendor"), c.vendor) << c.content;
        EXPECT_EQ(os.attribute("OSVersion"), c.osVersion) << c.content;
        EXPECT_EQ(os.attribute("MajorVersion"), c.major) << c.content;
        EXPECT_EQ(os.attribute("MinorVersion"), c.minor) << c.content;
    }
}

TEST_F(OSInfoTest, KernelArchitectureUuidAndNames) {
    host.write("etc/os-release", "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04\"\nVERSION_ID=\"22.04\"\n");
    OSInfo os;
    // A null reply is the sign of success here; the figures themselves are read from the object.
    EXPECT_TRUE(os.getAllInfo({}).is_null());
    const Value json = os.getJsonInfo();
    EXPECT_EQ(json["KernelVersion"], "5.10.0-21-amd64");
    EXPECT_EQ(json["Arch"], "x86_64");
    EXPECT_EQ(json["UUID"], "4C4C4544-0042-1234-8056-B4C04F595432");
    EXPECT_EQ(json["HostName"], "node-1");
    EXPECT_EQ(json["Domain"], "(none)");
    EXPECT_EQ(json["FaultDetailStatus"], 0);
    EXPECT_EQ(json["ReadOnlyFileSystemList"], Value::array());
    for (const char* never : {"Description", "SpMajorVersion", "SpMinorVersion"}) EXPECT_TRUE(json[never].is_null());
    // The common attributes of every collector are there too.
    EXPECT_TRUE(json.contains("SerialNumber"));

    // When the second word of the -rp answer is "unknown", the architecture is taken from uname -m
    // instead, here aarch64. The kernel release is still the first word.
    tools.add("uname", "case \"$1\" in -rp) echo '5.10.0 unknown';; -m) echo aarch64;; esac");
    os.getAllInfo({});
    EXPECT_EQ(os.attribute("KernelVersion"), "5.10.0");
    EXPECT_EQ(os.attribute("Arch"), "aarch64");

    // A failing uname fails a fresh object's collection, not a kept one's.
    tools.add("uname", "exit 1");
    // The kept object already has its kernel and architecture, so the failing command leaves them
    // as they were.
    EXPECT_TRUE(os.getAllInfo({}).is_null());
    EXPECT_EQ(os.attribute("Arch"), "aarch64");
    OSInfo fresh;
    EXPECT_ANY_THROW(fresh.getAllInfo({}));
    // An answer without a blank cannot be split into release and processor, which on an object
    // with no earlier values is as fatal as a failing command.
    tools.add("uname", "echo nospace");
    OSInfo again;
    EXPECT_ANY_THROW(again.getAllInfo({}));
}

TEST_F(OSInfoTest, ReadOnlyRootIsConfirmedThreeTimes) {
    const std::string ro = "/dev/vda on / type ext4 (ro,relatime)";
    const std::string rw = "/dev/vda on / type ext4 (rw,relatime,errors=remount-ro)";
    // The option has to be "ro" itself: "errors=remount-ro" ends in the same letters but describes
    // what happens on an error, not the present state.
    EXPECT_EQ(OSInfo::judReadOnly("errors=remount-ro"), 0);
    EXPECT_EQ(OSInfo::judReadOnly("rw,relatime"), 0);
    EXPECT_EQ(OSInfo::judReadOnly("ro,relatime"), 1);

    OSInfo os;
    test::LogCapture logs;
    mountSequence({rw});
    os.getDynamicInfo({});
    EXPECT_TRUE(logs.contains("Root file system status hasn't changed.", log::Level::Debug));
    const auto quiet = recordedPauses();
    // A reading that agrees with the known state needs no confirmation, so the collection must not
    // spend a single confirming pause.
    EXPECT_EQ(std::count(quiet.begin(), quiet.end(), Clock::Duration(OSInfo::CONFIRM_PAUSE)), 0);

    // One of the confirming readings differs: nothing changes.
    mountSequence({ro, ro, rw, ro});
    os.getDynamicInfo({});
    EXPECT_EQ(os.attribute("FaultDetailStatus"), 0);

    {
        // The list of pauses is shared and guarded by its mutex. It is emptied so that the count
        // below covers the next collection alone and not the confirmation that was broken off
        // above.
        std::lock_guard lock(pausesMutex);
        pauses.clear();
    }
    // One reading finds the change and three more, each after a pause, confirm it; the count of 3
    // below is those pauses.
    mountSequence({ro});
    os.getDynamicInfo({});
    const auto confirming = recordedPauses();
    EXPECT_EQ(os.attribute("FaultDetailStatus"), 1);
    EXPECT_EQ(os.attribute("ReadOnlyFileSystemList"), Value::array({"/dev/vda"}));
    EXPECT_EQ(std::count(confirming.begin(), confirming.end(), Clock::Duration(OSInfo::CONFIRM_PAUSE)), 3);
    EXPECT_EQ(logs.count("Root file system (path: /dev/vda) status has changed to read-only."), 1u);

    // The root is still read-only and the object already knows it, so the message stays at one
    // instead of being logged at every collection.
    os.getDynamicInfo({});
    EXPECT_EQ(logs.count("Root file system (path: /dev/vda) status has changed to read-only."), 1u);

    // The way back is a change too: it clears the fault bit and the device list and is logged at
    // Info level.
    mountSequence({rw});
    os.getDynamicInfo({});
    EXPECT_EQ(os.attribute("FaultDetailStatus"), 0);
    EXPECT_EQ(os.attribute("ReadOnlyFileSystemList"), Value::array());
    EXPECT_TRUE(logs.contains("Root file system (path: /dev/vda) status has changed to read-write.", log::Level::Info));

    // No root line: the check ends with nothing changed.
    mountSequence({"overlay / mounted (ro)"});
    EXPECT_EQ(OSInfo::getSystemFileInfo(), ResultPair(1, "Failed to get file system info."));
}

TEST_F(OSInfoTest, ControllerBoardAlarmBits) {
    const std::string alarm =
        "[fan]\nalarm_state = fault\n[psu]\nalarm_state = normal\n[temp]\nalarm_state = Fault\n";
    host.write("sys/ctrlboard/ctrl_board_alarm.ini", alarm);
    // The digest is SHA-256 although the name of the file it is stored in speaks of md5.
    const auto digest = CommonMethods::getChecksumData(host.sys() + "/ctrlboard/ctrl_board_alarm.ini", "sha256");
    // The line break at the end must not spoil the comparison with the computed digest.
    host.write("sys/ctrlboard/ctrl_board_alarm_md5.ini", *digest + "\n");
    // The configuration gives the bit number of each section of the alarm file. "gone" has a bit
    // but no section there.
    root.write("config/AlarmCfg.ini", R"({"CtrlBoard": {"fan": 3, "psu": 4, "temp": 5, "gone": 6}})");

    OSInfo os;
    // Bits 4, 5 and 6 are set beforehand, 112 in all. The fan fault sets bit 3, the normal psu
    // clears bit 4, "Fault" keeps bit 5 whatever its case, and bit 6 stays because the alarm file
    // says nothing about it: 8 + 32 + 64 = 104.
    os.setAttribute("FaultDetailStatus", (1 << 4) | (1 << 5) | (1 << 6));
    os.getDynamicInfo({});
    EXPECT_EQ(os.attribute("FaultDetailStatus"), (1 << 3) | (1 << 5) | (1 << 6));

    // A checksum that does not match changes no bit.
    host.write("sys/ctrlboard/ctrl_board_alarm_md5.ini", std::string(64, '0'));
    OSInfo mismatch;
    mismatch.getDynamicInfo({});
    EXPECT_EQ(mismatch.attribute("FaultDetailStatus"), 0);

    // Files that pass with a configuration lacking CtrlBoard fail the collection.
    host.write("sys/ctrlboard/ctrl_board_alarm_md5.ini", *digest);
    root.write("config/AlarmCfg.ini", R"({"Other": {}})");
    OSInfo broken;
    EXPECT_ANY_THROW(broken.getDynamicInfo({}));
}

// This machine: its own release files, kernel and host name.
TEST(OSInfoRealHost, DebianReleaseKernelAndHostName) {
    test::TempInstallRoot root;
    BaseLibClass::resetClassStateForTest();
    // Without the fixture the pauses would be real, so they are replaced by an empty function
    // until the collection is done.
    BaseLibClass::setSleeperForTest([](Clock::Duration) {});
    OSInfo os;
    EXPECT_TRUE(os.getAllInfo({}).is_null());
    BaseLibClass::setSleeperForTest(nullptr);

    const ResultPair release = CommandManage::execCommand({"uname", "-r"});
    const ResultPair hostname = CommandManage::execCommand({"hostname"});
    EXPECT_EQ(os.attribute("KernelVersion"), release.data);
    EXPECT_EQ(os.attribute("HostName"), hostname.data);
    EXPECT_FALSE(os.attribute("Arch").is_null());
    // The checks above hold on any Linux host; those below need Debian's own version file, and the
    // test is skipped where it is absent.
    std::ifstream debian("/etc/debian_version");
    if (!debian) GTEST_SKIP() << "not a Debian host";
    std::string version;
    std::getline(debian, version);
    // "12.11" gives the parts "12" and "11"; a file with just "12" has one part, and the minor
    // version is then expected to be "0".
    const auto parts = text::split(text::strip(version), ".");
    EXPECT_EQ(os.attribute("Vendor"), "Debian");
    EXPECT_EQ(os.attribute("MajorVersion"), parts[0]);
    EXPECT_EQ(os.attribute("MinorVersion"), parts.size() > 1 ? Value(parts[1]) : Value("0"));
}

}  // namespace
}  // namespace kelo::Linux
