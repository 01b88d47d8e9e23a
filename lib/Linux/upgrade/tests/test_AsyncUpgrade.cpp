// The asynchronous upgrade (model AsyncUpgrade) and the activation (model
// AsyncEffect) through the real request channel and dispatcher: admission
// by limit and type, the request members of their own, the package
// description, the processing after installation, and a signed software
// package from a real sshd that ends in the software inventory.
#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/upgrade/LinuxAsyncUpgrade.h"
#include "lib/Linux/upgrade/SoftwareInventory.h"
#include "lib/Linux/upgrade/tests/SigningFixture.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgrade/AsyncUpgrade.h"
#include "lib/common/upgrade/SoftwareScript.h"
#include "lib/common/upgrade/UpgradeResource.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/FakeEventReport.h"
#include "testsupport/FakeTools.h"
#include "testsupport/FixtureCollectors.h"
#include "testsupport/SshServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the asynchronous upgrade and the activation, mostly as requests over the dispatcher's
// channel. runWorld provides a test namespace with the account USER, Agent sets up the agent's
// static state inside it, and post sends a body with TOKEN. An admitted upgrade may still be
// working when its reply arrives, so the tests wait for the task counter to fall before they judge
// the outcome. Counters, names and status are shared by all requests, so a case takes back what it
// has put there. The package description and one driver refresh are tested on the upgrade object
// directly.
constexpr const char* USER = "keloasync";
constexpr const char* PASSWORD = "Async-upgr4de";
const std::string TOKEN(64, 'h');

struct Agent {
    test::TempInstallRoot root;
    // Stands in for /dev, so no CD-ROM drive is found and an admitted CDROM request ends soon
    // without touching the host.
    test::TempDir emptyDev{"/tmp/kelo-nodev-"};
    test::FakeTools tools;
    FakeClock clock;
    test::FixtureCollectors collectors;
    std::shared_ptr<test::FakeEventReport> events = std::make_shared<test::FakeEventReport>();
    test::DispatcherChannel dispatcher;
    // The fake reboot and shutdown append one line here per call. The initializer uses root, so
    // root must stay declared before it.
    std::string calls = root.file("power.calls");

    // Resets the static state first, since an earlier test may have left some, then registers the
    // collectors, and starts the dispatcher last, when requests can be answered. As this state is
    // static, two Agents must not live at the same time.
    Agent() {
        Task::resetForTest();
        UpgradeStatus::resetForTest();
        Upgrade::resetForTest();
        UpgradeResource::resetForTest();
        AsyncUpgradeSteps::maxUpgTaskNum().store(0);
        LibAdapter::resetForTest();
        Register::shared().setVethMode(true);
        tools.add("systemctl", "exit 0");
        tools.add("reboot", "echo \"reboot $*\" >> '" + calls + "'");
        tools.add("shutdown", "echo \"shutdown $*\" >> '" + calls + "'");
        collectors.install();
        Linux::LinuxAsyncUpgrade::registerCollector();
        Linux::LinuxAsyncEffect::registerCollector();
        Linux::SoftwareInventory::registerCollector();
        // The fixture entries are laid over the installed class map and win where a model is in
        // both. The merged file is stored before initResources runs.
        Value classMap = JsonFile::load(root.file("config/ClassMap.ini")).value_or(Value::object());
        const Value fixtures = test::FixtureCollectors::classMap();
        for (const auto& [model, entry] : fixtures.items()) classMap[model] = entry;
        JsonFile::store(root.file("config/ClassMap.ini"), classMap);
        LibAdapter::initResources();
        LibAdapter::setKELOToken(TOKEN);
        LibAdapter::setEventReport(events);
        Linux::HostPaths::setRootsForTest({.dev = emptyDev.path()});
        // The sleeper returns at once, so waits that go through it cost the tests no time.
        BaseLibClass::setSleeperForTest([](Clock::Duration) {});
        // The upgrade code keeps a pointer to a member of this object, so the destructor has to
        // clear it.
        Upgrade::setClockForTest(&clock);
        // A fatal assertion cannot be used in a constructor, so the failure is recorded and the
        // test goes on.
        if (!dispatcher.start()) ADD_FAILURE() << "channel";
    }
    // The order matters: upgrade threads are waited for first, as they may still use the clock and
    // the sleeper. Then the dispatcher stops taking requests, and the roots, the event report and
    // the static state are put back after that. The members themselves are destroyed last, when
    // nothing refers to them any more.
    ~Agent() {
        Upgrade::waitForThreads();
        Upgrade::setClockForTest(nullptr);
        dispatcher.stop();
        Task::shutdown();
        BaseLibClass::setSleeperForTest(nullptr);
        Linux::HostPaths::resetRootsForTest();
        LibAdapter::setEventReport(nullptr);
        LibAdapter::resetForTest();
        Upgrade::resetForTest();
        UpgradeResource::resetForTest();
        AsyncUpgradeSteps::maxUpgTaskNum().store(0);
        UpgradeStatus::resetForTest();
    }
    // Returns the whole reply, with its status and message. For an admitted upgrade that says
    // nothing about the outcome; callers wait with allCleanedUp or on the counter.
    Value post(const char* model, const Value& body) const {
        return dispatcher.channel->libRESTfulInterface(model, "POST", body, false, nullptr, nullptr, nullptr, nullptr,
                                                       TOKEN);
    }
    // The file does not exist until a fake tool has run, and a missing file gives an empty list,
    // so an empty result means that no restart was asked for.
    std::vector<std::string> powerCalls() const {
        std::vector<std::string> lines;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Every admitted upgrade has ended and been cleaned up.
    static bool allCleanedUp() {
        // Both conditions are needed: the counter covers all types, while the name list belongs to
        // Software. The callback changes nothing here; updateUpgTaskColl serves to read the list
        // and hands back the callback's answer.
        return test::eventually(
            [] {
                return Upgrade::getUpgTaskNum() == 0 &&
                       Upgrade::updateUpgTaskColl([](Value& d) { return d["Software"]["Name"].empty(); });
            },
            60s);
    }
};

// Runs the body in a test namespace that knows USER with PASSWORD, and expectPassed carries its
// outcome back to the calling test. An Agent is built inside the body, not around it.
void runWorld(const std::function<void()>& body) {
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{USER, PASSWORD}});
    test::expectPassed(test::TestNamespace(options).run(body));
}

// A CD-ROM request: admitted requests fail at once for want of a drive.
Value cdrom(const std::string& type, const Value& name = nullptr) {
    Value body{{"ImageURI", "pkg.zip"}, {"SignalURI", "pkg.zip.asc"}, {"ImageType", type},
               {"TransferProtocol", "CDROM"}, {"ActiveMethod", nullptr}, {"AllowStop", false}};
    // The type decides the form of the request: a shell comes as pkg.tar.gz, and a driver names
    // its Parameter. Name is added when given, so leaving it out makes the request without a Name.
    if (type == "Firmware_Shell") body["ImageURI"] = "pkg.tar.gz";
    if (type == "Driver") body["Parameter"] = "all";
    if (!name.is_null()) body["Name"] = name;
    return body;
}

// Takes the body by value, so a shared base request stays unchanged and calls can be nested to set
// several members. An existing member is replaced, a new one added.
Value with(Value body, const std::string& member, Value value) {
    body[member] = std::move(value);
    return body;
}

// The reply is compared whole, so an additional member fails a case just as a wrong text does.
Value refused(const std::string& message) { return Value{{"status", 400}, {"message", message}}; }

// Shows which running upgrades hold back a new one: ten of them in total, a second driver or
// shell, the agent in either direction, and software where the names overlap. From the Firmware
// case on nothing is running, and the requests are refused for their own members.
TEST(AsyncUpgradeTest, AdmissionByLimitAndType) {
    runWorld([] {
        Agent agent;
        // Running upgrades stand as counters and names; each case sets its own.
        struct Case {
            const char* what;
            std::vector<std::string> running;  // types counted in
            std::vector<std::string> names;    // software being upgraded
            Value body;
            Value reply;  // null: admitted
        };
        // The cases built on this are refused over DownloadViaTarn, so the host in the URI is not
        // contacted.
        const Value sftp = with(with(with(cdrom("Driver"), "TransferProtocol", "SFTP"), "ImageURI", "192.0.2.7/p.zip"),
                                "SignalURI", "192.0.2.7/p.zip.asc");
        // In the case "names against B" the request names A and B while B is running: the message
        // gives the overlap, ['B'], first and then the whole request, ['A', 'B']. C shares no name
        // with B and passes, although a Software upgrade is counted in.
        const std::vector<Case> cases{
            {"ten running", std::vector<std::string>(10, "Software"), {}, cdrom("Software", "C"),
             refused("The number of upgrade tasks is up to 10.")},
            {"a second driver", {"Driver"}, {}, cdrom("Driver"), refused("Driver is upgrading. Please try it later.")},
            {"a shell beside a driver", {"Driver"}, {}, cdrom("Firmware_Shell"), nullptr},
            {"a second shell", {"Firmware_Shell"}, {}, cdrom("Firmware_Shell"),
             refused("FPGA is upgrading. Please try it later.")},
            {"names against B", {"Software"}, {"B"}, cdrom("Software", "A,B"),
             refused("['B'] are upgrading. Can not upgrade ['A', 'B'] again. Please try it later.")},
            {"C alone", {"Software"}, {"B"}, cdrom("Software", "C"), nullptr},
            {"the agent beside a driver", {"Driver"}, {}, cdrom("Kelo"),
             refused("1 upgrade tasks are running. Please try it later.")},
            {"anything beside the agent", {"Kelo"}, {}, cdrom("Software", "C"),
             refused("Kelo is upgrading. Please try it later.")},
            {"Firmware", {}, {}, cdrom("Firmware"), refused("ImageType is not supported.")},
            {"no Name", {}, {}, cdrom("Software"),
             refused("Name:None is invalid. Type of Name must be string and Name can not be empty during software "
                     "upgrade.")},
            {"a bad name", {}, {}, cdrom("Software", "A,b/c"), refused("Checking the format of name[b/c] failed.")},
            {"SFTP without DownloadViaTarn", {}, {}, with(with(sftp, "User", USER), "Password", PASSWORD),
             refused("Type of DownloadViaTarn is null, not bool.")},
            {"a text DownloadViaTarn", {}, {},
             with(with(with(sftp, "User", USER), "Password", PASSWORD), "DownloadViaTarn", "yes"),
             refused("Type of DownloadViaTarn is text, not bool.")},
            {"AllowStop as a number", {}, {}, with(cdrom("Driver"), "AllowStop", 1),
             refused("Type of AllowStop is number, not bool.")},
            {"an unknown member", {}, {}, with(cdrom("Driver"), "Force", true), refused("Invalid parameter: Force.")},
            {"WarmReboot for a driver", {}, {}, with(cdrom("Driver"), "ActiveMethod", "WarmReboot"),
             refused("ImageType:Driver does not support ActiveMethod:WarmReboot.")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Counts one up per entry, so the list of ten "Software" entries brings the counter to
            // 10.
            for (const auto& type : c.running) Upgrade::setUpgTaskIncNum(type, 1);
            Upgrade::updateUpgTaskColl([&](Value& d) {
                for (const auto& name : c.names) d["Software"]["Name"].push_back(name);
            });
            const Value reply = agent.post("AsyncUpgrade", c.body);
            if (c.reply.is_null()) {
                ASSERT_EQ(reply["status"], 200) << reply;
                EXPECT_GT(reply["message"]["TaskId"].get<int64_t>(), 0);
                EXPECT_FALSE(reply["message"].contains("Password"));
            } else {
                EXPECT_EQ(reply, c.reply);
            }
            // The admitted one ends (no drive) and is cleaned up; then the
            // stand-ins go.
            ASSERT_TRUE(test::eventually(
                [&] { return Upgrade::getUpgTaskNum() == static_cast<int64_t>(c.running.size()); }, 60s));
            for (const auto& type : c.running) Upgrade::setUpgTaskIncNum(type, -1);
            Upgrade::updateUpgTaskColl([&](Value& d) { d["Software"]["Name"] = Value::array(); });
        }

        // B's own clean-up takes its names out of the list: A,B passes after it.
        ASSERT_EQ(agent.post("AsyncUpgrade", cdrom("Software", "B"))["status"], 200);
        // Without this wait the next request could meet B still in the list and be refused, as in
        // the case "names against B".
        ASSERT_TRUE(Agent::allCleanedUp());
        ASSERT_EQ(agent.post("AsyncUpgrade", cdrom("Software", "A,B"))["status"], 200);
        ASSERT_TRUE(Agent::allCleanedUp());

        // SimpleUpdate downloading holds every asynchronous upgrade.
        UpgradeStatus::setStatus(UpgradeStatus::s_uploading, 0);
        EXPECT_EQ(agent.post("AsyncUpgrade", cdrom("Driver")),
                  refused("SimpleUpdate task is running. The status is uploading."));
        // The status is set back first, so that the reply below is about the null body and not
        // about SimpleUpdate.
        UpgradeStatus::setStatus(UpgradeStatus::s_done, 0);
        EXPECT_EQ(agent.post("AsyncUpgrade", nullptr), refused("Request data is None."));
    });
}

TEST(AsyncUpgradeTest, ConfiguredZeroRefusesEveryRequestAndIsReadAgain) {
    runWorld([] {
        Agent agent;
        // The settings are loaded and stored again whole, so AsyncMaxNum is the one member that
        // differs from the installed file.
        Value config = *JsonFile::load(agent.root.file("lib/Linux/config/UpgradeResource.ini"));
        config["AsyncMaxNum"] = 0;
        JsonFile::store(agent.root.file("lib/Linux/config/UpgradeResource.ini"), config);
        EXPECT_EQ(agent.post("AsyncUpgrade", cdrom("Driver")), refused("The number of upgrade tasks is up to 0."));
        // The same request is sent twice because 0 is also what the Agent's reset stores as the
        // limit: a configured 0 must go on refusing and must not turn into the limit of 10 at the
        // second request.
        EXPECT_EQ(agent.post("AsyncUpgrade", cdrom("Driver")), refused("The number of upgrade tasks is up to 0."));
        EXPECT_EQ(AsyncUpgradeSteps::maxUpgTaskNum().load(), 0);
        // Without the member the limit is 10, and it is kept.
        UpgradeResource::resetForTest();
        config.erase("AsyncMaxNum");
        JsonFile::store(agent.root.file("lib/Linux/config/UpgradeResource.ini"), config);
        ASSERT_EQ(agent.post("AsyncUpgrade", cdrom("Driver"))["status"], 200);
        EXPECT_EQ(AsyncUpgradeSteps::maxUpgTaskNum().load(), 10);
        ASSERT_TRUE(Agent::allCleanedUp());
    });
}

// A software package unpacked in place: the description and the files.
struct Package {
    test::TempDir dir{"/tmp/kelo-swpkg-"};
    std::shared_ptr<Linux::LinuxAsyncUpgrade> upgrade = std::make_shared<Linux::LinuxAsyncUpgrade>();

    // Fills in by hand the members that checkXmlInfo works with, so the check can run without a
    // request or a download. The folder pkg is not created here but by the first write.
    Package() {
        upgrade->ImageType = "Software";
        upgrade->Name = Value::array({"disk tool", "net"});
        // The package is a subfolder of dir, which leaves room beside it for a file that lies
        // outside the package.
        upgrade->upgradePath = dir.file("pkg");
    }
    // A file of the package.
    std::string file(const std::string& name) const { return dir.file("pkg/" + name); }
    // An output stream does not create folders, so the parents are made first, for example pkg/a
    // for "a/install.sh".
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories(fs::path(file(name)).parent_path());
        std::ofstream(file(name)) << text;
    }
    // Puts the texts in as they are, without escaping, so they must not hold characters special to
    // XML. extra goes in before the closing tag, which is where SupportModel is added.
    static std::string entry(const std::string& name, const std::string& script, const std::string& extra = {},
                             const std::string& time = "600", const std::string& type = "Software") {
        return "<Package><OutterName>" + name + "</OutterName><FileType>" + type + "</FileType><UpgradeScript>" +
               script + "</UpgradeScript><MaxUpgradeTime>" + time + "</MaxUpgradeTime>" + extra + "</Package>";
    }
    // Linux stands second in a list of two systems, so these entries also show that it need not be
    // the only one supported.
    static std::string linuxEntry(const std::string& name, const std::string& script, const std::string& time = "600",
                                  const std::string& type = "Software") {
        return entry(name, script, "<SupportModel>VMware;Linux</SupportModel>", time, type);
    }
    static std::string xml(const std::string& entries) { return "<Root><Packages>" + entries + "</Packages></Root>"; }
};

// Works on files alone, so it needs neither an Agent nor the test namespace.
TEST(AsyncUpgradeTest, PackageDescription) {
    test::TempInstallRoot root;
    struct Case {
        const char* what;
        std::string file;  // "" for none
        std::string text;
        // Selects the checks: the success text also checks the members that were filled in,
        // another text must match exactly with code 400, and an empty one asks for code 400 alone.
        // The missing script is such a case, as its message holds a temporary path; that message
        // is compared after the loop.
        std::string message;
    };
    const std::string two = Package::linuxEntry("disk tool", "a/install.sh", "600") +
                            Package::linuxEntry("net", "b/install.sh", "30");
    const std::vector<Case> cases{
        {"software.xml only", "software.xml", Package::xml(two), "Parse XML file successfully."},
        {"neither file", "", "", "version or software xml not exist."},
        {"no Package", "version.xml", "<Root><Other/></Root>", "Package node is not exist."},
        {"a wrong type", "version.xml", Package::xml(Package::linuxEntry("net", "b/install.sh", "30", "Driver")),
         "File type:Driver not match Software."},
        {"no Linux", "version.xml", Package::xml(Package::entry("net", "b/install.sh", "<SupportModel>Windows</SupportModel>")),
         "Linux not in support OS list: Windows."},
        {"a name not requested", "version.xml", Package::xml(Package::linuxEntry("db", "b/install.sh")),
         "OutterName:db not in ['disk tool', 'net']"},
        {"a missing script", "version.xml", Package::xml(Package::linuxEntry("net", "c/install.sh")), ""},
        {"a script outside the package", "version.xml", Package::xml(Package::linuxEntry("net", "../install.sh")), ""},
        {"a time that is no whole number", "version.xml", Package::xml(Package::linuxEntry("net", "b/install.sh", "1.5")),
         "Failed to parse XML file: MaxUpgradeTime '1.5' is not a whole number."},
        {"an entity", "version.xml",
         "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><Root><Package><OutterName>&e;</OutterName>"
         "</Package></Root>",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new package for each case, so no description or member is left over from the one
        // before.
        Package pkg;
        pkg.write("a/install.sh", "#!/bin/sh\n");
        pkg.write("b/install.sh", "#!/bin/sh\n");
        // This is where "../install.sh" leads from pkg. The script does exist there, so that case
        // is refused for its place and not because the file is missing.
        std::ofstream(pkg.dir.file("install.sh")) << "#!/bin/sh\n";
        if (!c.file.empty()) pkg.write(c.file, c.text);
        const ResultPair result = pkg.upgrade->checkXmlInfo();
        if (c.message == "Parse XML file successfully.") {
            EXPECT_EQ(result, ResultPair(200, c.message));
            // The scripts are listed in the order of the entries, with their full paths in the
            // package.
            EXPECT_EQ(pkg.upgrade->installFile, (Value{pkg.file("a/install.sh"), pkg.file("b/install.sh")}));
            EXPECT_EQ(pkg.upgrade->packageNum, 2);
            // The time limits are added up: 600 for "disk tool" and 30 for "net" give 630.
            EXPECT_EQ(pkg.upgrade->TimeOut, 630);
        } else if (!c.message.empty()) {
            EXPECT_EQ(result, ResultPair(400, c.message));
        } else {
            EXPECT_EQ(result.code, 400) << result.message();
        }
    }
    // Requested names without an entry pass; the script's path is named whole.
    Package pkg;
    pkg.write("version.xml", Package::xml(Package::linuxEntry("net", "c/install.sh")));
    EXPECT_EQ(pkg.upgrade->checkXmlInfo(),
              ResultPair(400, "Upgrade script:" + pkg.file("c/install.sh") + " not exist."));
}

TEST(AsyncUpgradeTest, DriverUpgradeRefreshesCachedDriversWithoutEvents) {
    runWorld([] {
        Agent agent;
        LibAdapter::initResourceLock(Value{{"Nic", {{"action", {{"Nic_All", Value::object()}}}}}});
        agent.collectors.setList("Nic", Value::array({"0000:3b:00.0_0", "0000:5e:00.0"}));
        // Both items start with 1.0 in the cache and 2.0 at the collector, so the cached version
        // tells whether an item was read again.
        for (const char* item : {"0000:3b:00.0_0", "0000:5e:00.0"}) {
            LibAdapter::setResource(Value{{"DriverVersion", "1.0"}}, "Nic", LibAdapter::ALL_SLOT, false, nullptr,
                                    nullptr, {Value(item)});
            agent.collectors.setRecord("Nic", {item}, {{"DriverVersion", "2.0"}});
        }
        // Drops events pushed during the set-up, so that the check at the end sees those of the
        // refresh alone.
        agent.events->clear();
        Linux::LinuxAsyncUpgrade upgrade;
        upgrade.ImageType = "Driver";
        upgrade.postSoftwareUpgrade();
        // Gives null for an item that is not cached, so the comparison fails cleanly instead of
        // reading an empty result.
        const auto cached = [](const char* item) {
            const auto value = LibAdapter::getExistResource("Nic", LibAdapter::ALL_SLOT, {Value(item)});
            return value ? (*value)["DriverVersion"] : Value();
        };
        EXPECT_EQ(cached("0000:3b:00.0_0"), "2.0");
        // One "_" only: not a member of the refresh.
        EXPECT_EQ(cached("0000:5e:00.0"), "1.0");
        EXPECT_TRUE(agent.events->pushes().empty());
    });
}

TEST(AsyncUpgradeTest, EffectiveUpdateRestartsOnlyWhenNothingRuns) {
    runWorld([] {
        Agent agent;
        // A valid request; the refusals below change one member of it or one piece of running
        // state at a time.
        const Value body{{"ImageType", "Software"}, {"ActiveMethod", "OSRestart"}};
        EXPECT_EQ(agent.post("AsyncEffect", with(body, "ActiveMethod", "Immediately")),
                  refused("ActiveMethod:Immediately is not supported."));
        EXPECT_EQ(agent.post("AsyncEffect", with(body, "ImageType", "Firmware")),
                  refused("ImageType:Firmware is not supported."));
        EXPECT_EQ(agent.post("AsyncEffect", with(body, "TaskId", 3)), refused("Invalid parameter: TaskId."));
        // An asynchronous upgrade shows in the counter and a SimpleUpdate in the status. Either
        // one is enough to hold back the restart, with the same message.
        Upgrade::setUpgTaskIncNum("Software", 1);
        EXPECT_EQ(agent.post("AsyncEffect", body), refused("Upgrading task is running. Please try it later."));
        Upgrade::setUpgTaskIncNum("Software", -1);
        UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, 0);
        EXPECT_EQ(agent.post("AsyncEffect", body), refused("Upgrading task is running. Please try it later."));
        UpgradeStatus::setStatus(UpgradeStatus::s_done, 0);
        // Checked before the first accepted request, so a refusal that restarted the host all the
        // same would show here.
        EXPECT_TRUE(agent.powerCalls().empty());

        const Value reply = agent.post("AsyncEffect", body);
        ASSERT_EQ(reply["status"], 200) << reply;
        // There is no task to follow: the power call has been made by the time the reply is here,
        // so the next check needs no wait.
        EXPECT_EQ(reply["message"]["TaskId"], Value());
        // reboot gets no arguments, so the fake's echo leaves just the blank after the name. The
        // file keeps growing, which is why the last check lists both calls.
        EXPECT_EQ(agent.powerCalls(), std::vector<std::string>{"reboot "});
        ASSERT_EQ(agent.post("AsyncEffect", with(body, "ActiveMethod", "ServerRestart"))["status"], 200);
        EXPECT_EQ(agent.powerCalls(), (std::vector<std::string>{"reboot ", "shutdown -r now"}));
    });
}

// A driver package: its install script at the top.
std::string driverPackage(const test::SftpFolder& remote) {
    const std::string path = remote.file("driver.zip");
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // libzip does not copy the buffer but reads it when zip_close writes the archive, so the text
    // must live until then; a static does.
    static const std::string script = "#!/bin/sh\nexit 0\n";
    const zip_int64_t at = zip_file_add(zip, "install.sh", zip_source_buffer(zip, script.data(), script.size(), 0), 0);
    // With ZIP_OPSYS_UNIX the upper 16 bits hold the Unix mode. 0100755 is a regular file with
    // rwxr-xr-x, which lets an unpacker restore the execute bit.
    zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
    zip_close(zip);
    ::chmod(path.c_str(), 0644);
    return path;
}

// A signed software package: its description, its install script and the
// query script of the software it installs.
std::string softwarePackage(const test::SftpFolder& remote, const std::string& installed) {
    const std::string path = remote.file("software.zip");
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // Static for the same reason as the script in driverPackage, but assigned anew at each call,
    // since the text depends on installed.
    static std::string xml, install, query;
    xml = Package::xml(Package::linuxEntry("disk tool", "bin/install.sh", "60"));
    // Leaves a trace the test can look for. The path stands in single quotes, so it must not
    // contain one itself.
    install = "#!/bin/sh\necho installed > '" + installed + "'\n";
    // The software is called "disk tool", its query script disk_tool.sh, with an underscore for
    // the blank. The values printed here are the ones the test expects to find in the inventory.
    query = "#!/bin/sh\necho 'Name: disk tool'\necho 'Description: helper'\necho 'Version: 4.2'\n";
    const std::pair<const char*, const std::string*> files[] = {
        {"version.xml", &xml}, {"bin/install.sh", &install}, {"disk_tool.sh", &query}};
    for (const auto& [name, text] : files) {
        const zip_int64_t at = zip_file_add(zip, name, zip_source_buffer(zip, text->data(), text->size(), 0), 0);
        zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
    }
    zip_close(zip);
    ::chmod(path.c_str(), 0644);
    return path;
}

// Follows two signed packages through download, signature check and installation, using one server
// and one key. The software package must end up registered and listed, the driver package must
// renew the cached driver version.
TEST(AsyncUpgradeTest, SignedPackagesRegisterTheSoftwareAndRefreshTheDrivers) {
    // Checked outside runWorld, so the skip counts for this test itself.
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        Agent agent;
        const test::SigningFixture signing;
        // The fixture's key takes the place of the installed KEYS, so that signatures made with it
        // can be verified. It must be there before the first request.
        agent.root.write("lib/Linux/upgrade/KEYS", signing.publicKey(), 0640);
        test::SshServer server;
        test::SftpFolder remote;
        const std::string installed = agent.root.file("log/installed");
        const std::string package = softwarePackage(remote, installed);
        // The signature covers the finished archive, so a later change to the package would make
        // it invalid.
        signing.gpgSign(package, package + ".asc", true);
        ::chmod((package + ".asc").c_str(), 0644);
        // The package path is absolute and brings the slash, so appending it gives host, port and
        // path.
        const std::string at = "127.0.0.1:" + std::to_string(server.port());
        const Value body{{"ImageURI", at + package}, {"SignalURI", at + package + ".asc"},
                         {"ImageType", "Software"},  {"TransferProtocol", "SFTP"},
                         {"User", USER},             {"Password", PASSWORD},
                         {"DownloadViaTarn", false}, {"AllowStop", false},
                         {"Name", "disk tool"}};

        const Value reply = agent.post("AsyncUpgrade", body);
        ASSERT_EQ(reply["status"], 200) << reply;
        const int64_t task = reply["message"]["TaskId"].get<int64_t>();
        ASSERT_TRUE(Agent::allCleanedUp());
        EXPECT_EQ(test::readText(installed), "installed\n");
        EXPECT_EQ(UpgradeStatus::getStatus(task), UpgradeStatus::s_done);
        const std::string script = agent.root.file("config/exresource/disk_tool.sh");
        ASSERT_TRUE(fs::exists(script));
        // The mask keeps the nine permission bits. 0540 lets the owner read and run the script and
        // the group read it, with no write access for anyone; the folder's 0750 shuts out others.
        EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0540));
        EXPECT_EQ(fs::status(agent.root.file("config/exresource")).permissions() & fs::perms::all, fs::perms(0750));
        // The registry holds the name with the underscore and without ".sh". The inventory puts
        // "Software_" before it.
        EXPECT_EQ(JsonFile::load(agent.root.file(std::string(SoftwareScript::REGISTRY_FILE))).value_or(Value()),
                  (Value{{"Software", {"disk_tool"}}}));

        const Value listed = LibAdapter::getResourceInfo("SoftwareInventory", "All", true, false);
        EXPECT_EQ(listed["message"].back(), "Software_disk_tool") << listed;
        const Value member = LibAdapter::getResourceInfo("SoftwareInventory", "All", false, false,
                                                         {Value("Software_disk_tool")});
        // The 4.2 is printed by the query script alone, so finding it shows that the registered
        // script was run and its output read.
        EXPECT_EQ(member["message"]["Version"], "4.2") << member;
        EXPECT_EQ(member["message"]["Description"], "helper");

        // A driver package: the cached driver resources are read again after
        // the installation, without change events.
        LibAdapter::initResourceLock(Value{{"Nic", {{"action", {{"Nic_All", Value::object()}}}}}});
        agent.collectors.setList("Nic", Value::array({"0000:3b:00.0_0"}));
        LibAdapter::setResource(Value{{"DriverVersion", "1.0"}}, "Nic", LibAdapter::ALL_SLOT, false, nullptr, nullptr,
                                {Value("0000:3b:00.0_0")});
        agent.collectors.setRecord("Nic", {"0000:3b:00.0_0"}, {{"DriverVersion", "2.0"}});
        agent.events->clear();
        const std::string driver = driverPackage(remote);
        signing.gpgSign(driver, driver + ".asc", true);
        ::chmod((driver + ".asc").c_str(), 0644);
        // Keeps the login and transfer members of the software request and replaces what belongs
        // to the package. Name goes, and Parameter comes in, as in the driver requests of cdrom.
        Value driverBody = body;
        driverBody.erase("Name");
        driverBody["ImageType"] = "Driver";
        driverBody["Parameter"] = "all";
        driverBody["ImageURI"] = at + driver;
        driverBody["SignalURI"] = at + driver + ".asc";
        ASSERT_EQ(agent.post("AsyncUpgrade", driverBody)["status"], 200);
        ASSERT_TRUE(Agent::allCleanedUp());
        // The refresh belongs to the upgrade that was just waited for, so the cache can be read
        // without a further wait.
        const auto cached = LibAdapter::getExistResource("Nic", LibAdapter::ALL_SLOT, {Value("0000:3b:00.0_0")});
        ASSERT_TRUE(cached);
        EXPECT_EQ((*cached)["DriverVersion"], "2.0");
        EXPECT_TRUE(agent.events->pushes().empty());
    });
}

}  // namespace
}  // namespace kelo
