// Installation and what follows, on upgrade objects of the Linux class: the
// install scripts are real child processes from packages the tests build,
// moving on only when the test tells them; the watches and timers run on a
// fake clock; reboot and shutdown are recording stand-ins.
#include "lib/Linux/upgrade/LinuxUpgrade.h"
#include "lib/Linux/upgrade/tests/StepScript.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeTools.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// The flag ends up as the Unix mode of the archive member, which is what lets an unpacked script
// be started.
struct Entry {
    std::string name, content;
    bool executable = false;
};

void writeZip(const std::string& path, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& e : entries) {
        // libzip does not copy the buffer and reads it in zip_close(), so the entries must outlive
        // the whole function. They do, as the caller owns the vector.
        const zip_int64_t at = zip_file_add(zip, e.name.c_str(), zip_source_buffer(zip, e.content.data(), e.content.size(), 0), 0);
        // For a member marked as Unix, the upper 16 bits of the external attributes hold the file
        // mode, hence the shift. 0100755 is a regular file that may be executed, 0100644 one that
        // may not.
        zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, (e.executable ? 0100755u : 0100644u) << 16);
    }
    zip_close(zip);
}

using test::Steps;
using test::stepScript;

// Everything one test needs around an upgrade: install root, recorded power commands, fake clock
// and clean process-wide state. It is built per test or per table row, so no slot, task or counter
// carries over.
struct World {
    test::TempInstallRoot root;
    test::FakeTools tools;
    FakeClock clock;
    // Initialised from root, so root must stay declared before it.
    std::string calls = root.file("power.calls");

    World() {
        Task::resetForTest();
        UpgradeStatus::resetForTest();
        Upgrade::resetForTest();
        Upgrade::setClockForTest(&clock);
        tools.add("reboot", "echo \"reboot $*\" >> '" + calls + "'");
        tools.add("shutdown", "echo \"shutdown $*\" >> '" + calls + "'\nexit 1");
    }
    ~World() {
        // The threads must end first, while the clock they may be using is still installed and
        // alive. Only then can the clock be taken away, the tasks stopped and the shared state
        // cleared.
        Upgrade::waitForThreads();
        Upgrade::setClockForTest(nullptr);
        Task::shutdown();
        Upgrade::resetForTest();
        UpgradeStatus::resetForTest();
    }
    // A package unpacked into the download directory of slot 0.
    std::shared_ptr<Linux::LinuxUpgrade> upgrade(const std::string& type, const std::vector<Entry>& entries) {
        auto up = std::make_shared<Linux::LinuxUpgrade>();
        up->ImageType = type;
        up->imageSuffix = ".zip";
        up->upgradePath = installPath("log/tmp/upgrade");
        std::filesystem::create_directories(up->upgradePath);
        up->ImageURI = up->upgradePath + "/imageURI.zip";
        // Only the archive is written here. The scripts in it reach the disk when the upgrade
        // unpacks it, so the entries also exercise that step.
        writeZip(up->ImageURI.get<std::string>(), entries);
        return up;
    }
    // One poll of the watch sleeping on the clock.
    bool poll(std::chrono::seconds step = 5s) {
        // The clock may move only once the watch is asleep on it. Moved earlier, the step would be
        // over before the sleep began, and the watch would then wait for a time nobody advances
        // to. The 60000 ms are real time and only bound a hanging test.
        if (!clock.awaitSleepers(1, 60000ms)) return false;
        clock.advance(step);
        return true;
    }
    // A file that was never written gives an empty list, which is what rows without a power
    // command expect.
    std::vector<std::string> powerCalls() const {
        std::vector<std::string> lines;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

Value slot(int64_t id = 0) { return UpgradeStatus::getUpgradeInfo(id); }

// The slot is written by other threads, so the value is awaited and not read once. A missing
// member compares as null.
bool slotShows(const std::string& member, const Value& value, int64_t id = 0) {
    return test::eventually([&] { return slot(id).value(member, Value()) == value; }, 60s);
}

TEST(UpgradeInstallTest, DriverWatchFollowsProgressAndResultFiles) {
    World world;
    // The script waits for the test: step() has it write a file whose name is the first line and
    // whose content is the rest, and exit() ends it with the given status.
    Steps steps(world.root.file("ctl"));
    auto up = world.upgrade("Driver", {{"install.sh", stepScript(steps.ctl), true}});
    up->Parameter = "nic&fc";
    // execAndWatchUpgrade() returns only when the script has ended, so it needs a thread of its
    // own while the test drives script and clock.
    auto done = std::async(std::launch::async, [&] { return up->execAndWatchUpgrade(); });
    // The script writes the members of an object without the braces around them. Process fits a
    // count from zero: with a Total of 4, Process 1 shows as (1 + 1) / 4 = 50 percent and Process
    // 3 as 100.
    const std::string line = R"("File":"a.ko","DriverName":"nic","Total":4,"Process":)";
    ASSERT_TRUE(steps.step("progress.txt\n" + line + "0"));
    ASSERT_TRUE(world.poll());
    ASSERT_TRUE(steps.step("progress.txt\n" + line + "1"));
    ASSERT_TRUE(world.poll());
    ASSERT_TRUE(slotShows("Progress", "50"));
    EXPECT_EQ(slot()["Message"], "nic is upgrading.");
    // Each line of the result file becomes one numbered entry of the log, starting at Index_1. The
    // last line cannot be read as an object and is left out without spoiling the others.
    ASSERT_TRUE(steps.step("result.txt\n\"Name\":\"nic\",\"Result\":\"ok\"\n\"Name\":\"fc\"\nnot an object"));
    ASSERT_TRUE(world.poll());
    ASSERT_TRUE(slotShows("Log", Value{{"Index_1", {{"Name", "nic"}, {"Result", "ok"}}}, {"Index_2", {{"Name", "fc"}}}}));
    // Total and Process come as strings this time, and must count just like the numbers before.
    ASSERT_TRUE(steps.step("progress.txt\n\"File\":\"b.ko\",\"DriverName\":\"fc\",\"Total\":\"4\",\"Process\":\"3\""));
    ASSERT_TRUE(world.poll());
    ASSERT_TRUE(slotShows("Message", "Upgrade completely."));
    EXPECT_EQ(slot()["Progress"], "100");
    ASSERT_TRUE(steps.exit(0));
    // The end of the script, not the progress of 100, sets the final status: the message changes
    // from "Upgrade completely." to "Upgrade successfully." only now.
    EXPECT_EQ(done.get(), ResultPair(200, "Execute upgrade successfully."));
    EXPECT_EQ(slot()["Status"], "tobeactived");
    EXPECT_EQ(slot()["Message"], "Upgrade successfully.");
    EXPECT_EQ(steps.args(), "install nic&fc dir " + installPath("log/tmp/log") + "\n");
    // The downloaded archive is deleted once it has been installed.
    EXPECT_FALSE(std::filesystem::exists(up->ImageURI.get<std::string>()));
}

TEST(UpgradeInstallTest, DriverArgumentsAndExitStatus) {
    // A null Parameter means the same as "all". The status of a failing script appears in both the
    // result and the slot message.
    const struct {
        Value parameter;
        int status;
        std::string which;
        ResultPair result;
    } rows[] = {
        {"all", 0, "all", {200, "Execute upgrade successfully."}},
        {nullptr, 0, "all", {200, "Execute upgrade successfully."}},
        {"nic", 3, "nic", {400, "Execute upgrade failed, error code:3."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.parameter.dump());
        World world;
        Steps steps(world.root.file("ctl"));
        auto up = world.upgrade("Driver", {{"install.sh", stepScript(steps.ctl), true}});
        up->Parameter = row.parameter;
        auto done = std::async(std::launch::async, [&] { return up->execAndWatchUpgrade(); });
        // The clock does not move in this test, so the return of done.get() shows that the end of
        // a script is noticed without waiting for the next poll.
        ASSERT_TRUE(steps.exit(row.status));
        EXPECT_EQ(done.get(), row.result);
        EXPECT_EQ(steps.args(), "install " + row.which + " dir " + installPath("log/tmp/log") + "\n");
        EXPECT_EQ(slot()["Status"], row.status == 0 ? "tobeactived" : "error");
        EXPECT_EQ(slot()["Message"], row.status == 0 ? "Upgrade successfully." : row.result.message());
    }
}

TEST(UpgradeInstallTest, ComponentWatchSumsNeverFallsAndTimesOut) {
    World world;
    Steps a(world.root.file("ctl-a")), b(world.root.file("ctl-b"));
    auto up = world.upgrade("Firmware", {{"a.sh", stepScript(a.ctl), true}, {"b.sh", stepScript(b.ctl), true}});
    // The scripts run one after the other in this order, so b can be stepped only after a has been
    // told to exit.
    up->installFile = Value::array({up->upgradePath + "/a.sh", up->upgradePath + "/b.sh"});
    // The shown progress is the sum over the packages divided by this number: (100 + 0) / 2 = 50
    // after a, then (100 + 60) / 2 = 80.
    up->packageNum = 2;
    // In seconds. Three polls of 5 s pass before the loop below takes the clock on to the limit of
    // 300 s.
    up->TimeOut = 100;
    auto done = std::async(std::launch::async, [&] { return up->execAndWatchUpgrade(); });
    ASSERT_TRUE(a.step("progress_a.txt\n{\"message\":\"a done\",\"progress\":100}"));
    ASSERT_TRUE(a.exit(0));
    ASSERT_TRUE(world.poll());
    ASSERT_TRUE(slotShows("Progress", "50"));
    EXPECT_EQ(slot()["Message"], "Upgrading");
    ASSERT_TRUE(b.step("progress_b.txt\n{\"message\":\"b\",\"progress\":60}"));
    ASSERT_TRUE(world.poll());
    ASSERT_TRUE(slotShows("Progress", "80"));
    ASSERT_TRUE(b.step("progress_b.txt\n{\"message\":\"b\",\"progress\":40}"));
    ASSERT_TRUE(world.poll());
    // b still counts 60 after its fall.
    ASSERT_TRUE(test::eventually([&] { return slot()["Log"].dump().find("60") != std::string::npos; }, 60s));
    // With the new value of 40 the average would be (100 + 40) / 2 = 70. The highest value seen
    // for a package is kept, so the display does not go backwards.
    EXPECT_EQ(slot()["Progress"], "80");
    // The limit is 3 × 100 s; the script runs on past it.
    // The watch writes the time-out after the clock moved and then ends, so
    // the clock moves only while the watch sleeps and the slot tells the end.
    ASSERT_TRUE(test::eventually(
        [&] {
            if (slot()["Message"] == "Upgrade timeout.") return true;
            if (world.clock.sleepers() > 0) world.clock.advance(5s);
            return false;
        },
        60s));
    EXPECT_EQ(slot()["Status"], "error");
    // The time-out ends the watch and marks the slot, but the script is not killed and the call is
    // still waiting for it.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(b.exit(0));
    // The result follows the exit status of the scripts, even after the slot has shown the
    // time-out.
    EXPECT_EQ(done.get(), ResultPair(200, "Execute upgrade successfully."));
    EXPECT_EQ(a.args(), installPath("log/tmp/log") + "\n");
}

TEST(UpgradeInstallTest, ActivationMethods) {
    const struct {
        std::string method;
        // How many upgrade tasks are counted as running. One does not stop a restart, as the
        // second row shows; with two, the command is not sent and the message gives their number.
        int64_t running;
        std::string status, progress, message;
        std::vector<std::string> calls;
    } rows[] = {
        {"Immediately", 0, "activing", "100", "Active command send successfully.", {}},
        {"OSRestart", 1, "activing", "100", "Active command send successfully.", {"reboot "}},
        {"ServerRestart", 0, "error", "0", "Active command send failed.", {"shutdown -r now"}},
        {"OSRestart", 2, "error", "0",
         "2 AsynchronousUpdate tasks are running, try to active through EffectiveUpdate URI later.", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + std::to_string(row.running));
        World world;
        for (int64_t i = 0; i < row.running; ++i) Upgrade::setUpgTaskIncNum("Driver", 1);
        // No package is needed: activation uses the type, the method and the download directory,
        // which exists here so that its removal can be seen.
        auto up = std::make_shared<Linux::LinuxUpgrade>();
        up->ImageType = "Driver";
        up->ActiveMethod = row.method;
        up->upgradePath = installPath("log/tmp/upgrade");
        std::filesystem::create_directories(up->upgradePath);
        up->activeUpgrade();
        EXPECT_EQ(slot()["Status"], row.status);
        EXPECT_EQ(slot()["Progress"], row.progress);
        EXPECT_EQ(slot()["Message"], row.message);
        EXPECT_EQ(slot()["Log"], row.message);
        EXPECT_EQ(world.powerCalls(), row.calls);
        // After activation a clean-up sleeps on the clock. When clearTimeOut has passed it sets
        // the slot to done and removes the download directory, in the rows that failed as well.
        ASSERT_TRUE(world.poll(UpgradeStatus::clearTimeOut));
        ASSERT_TRUE(slotShows("Status", "done"));
        EXPECT_FALSE(std::filesystem::exists(up->upgradePath));
    }
}

TEST(UpgradeInstallTest, AgentInstallLogDecidesTheSlot) {
    const std::string failed(UpgradeStatus::KeloUpgradeFailed), success(UpgradeStatus::KeloUpgradeSuccessFlag);
    // In a text of two lines, the phrase becomes the message and the other line the log; a phrase
    // on its own serves as both. An unchanged version counts as finished. Null stands for a member
    // that was not set, and an unknown text leaves the slot at done.
    const struct {
        std::string text;
        Value status, progress, message, log;
    } rows[] = {
        {failed + "\n" + std::string(UpgradeStatus::NotAllowedUpgrade), "error", nullptr, failed,
         std::string(UpgradeStatus::NotAllowedUpgrade)},
        {success + "\nNo space left on device", "finished", "100", success, "No space left on device"},
        {std::string(UpgradeStatus::KeloUpgradeVerNoChange), "finished", "100",
         std::string(UpgradeStatus::KeloUpgradeVerNoChange), std::string(UpgradeStatus::KeloUpgradeVerNoChange)},
        {std::string(UpgradeStatus::KeloUpgradeNoSupport), "error", nullptr,
         std::string(UpgradeStatus::KeloUpgradeNoSupport), std::string(UpgradeStatus::KeloUpgradeNoSupport)},
        {"nothing known", "done", nullptr, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        World world;
        auto up = std::make_shared<Linux::LinuxUpgrade>();
        up->setKeloUpgStatus(row.text, 0);
        EXPECT_EQ(slot()["Status"], row.status);
        EXPECT_EQ(slot()["Progress"], row.progress);
        EXPECT_EQ(slot()["Message"], row.message);
        EXPECT_EQ(slot()["Log"], row.log);
    }
}

TEST(UpgradeInstallTest, AgentScriptOutcome) {
    const struct {
        std::string phrase;
        ResultPair result;
        Value status;
    } rows[] = {
        {std::string(UpgradeStatus::KeloUpgradeSuccessFlag), {200, "Execute upgrade successfully."}, "finished"},
        {std::string(UpgradeStatus::KeloUpgradeFailed), {400, "Kelo upgraded failed"}, "error"},
        // The script ends without a word: four polls without its process.
        {"", {400, "Kelo upgraded failed"}, "error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.phrase);
        World world;
        // The script insists on -u as its first argument and otherwise ends without writing its
        // phrase, so a wrong call would make the success row fail.
        const std::string script = "#!/bin/sh\n[ \"$1\" = -u ] || exit 2\n" +
                                   (row.phrase.empty() ? std::string()
                                                       : "echo '" + row.phrase + "' > '" +
                                                             installPath("log/KeloUpgradeLog") + "'\n");
        // A log from an earlier run lies in the way. The outcome must come from what this run
        // writes, and in the row without a phrase nothing new is written.
        world.root.write("log/KeloUpgradeLog", "left from before");
        auto up = world.upgrade("Kelo", {{"Kelo2.0/install.sh", script, true}, {"Kelo2.0/config/Kelo.ini", "[Kelo]\n"}});
        // The package's architecture check needs the host inventory.
        up->osType = "test";
        auto done = std::async(std::launch::async, [&] { return up->execAndWatchUpgrade(); });
        // Each poll of the watch waits 5 s on the clock.
        while (done.wait_for(0s) != std::future_status::ready) {
            // The clock moves only while something sleeps on it. The number of polls depends on
            // the row, so the loop runs until the call returns instead of counting them.
            if (world.clock.sleepers() > 0) world.clock.advance(5s);
            std::this_thread::yield();
        }
        EXPECT_EQ(done.get(), row.result) << slot().dump();
        EXPECT_EQ(slot()["Status"], row.status);
        // A script that says nothing is shown with the general failure phrase, so the slot still
        // gets a message.
        EXPECT_EQ(slot()["Message"], row.phrase.empty() ? std::string(UpgradeStatus::KeloUpgradeFailed) : row.phrase);
    }
}

TEST(UpgradeInstallTest, StartCheckShowsTheOutcomeThenCleansUp) {
    World world;
    // The state an agent finds when it starts after its own upgrade: the log with the outcome and
    // a download directory that is still there.
    world.root.write("log/KeloUpgradeLog", std::string(UpgradeStatus::KeloUpgradeSuccessFlag) + "\n");
    world.root.write("log/tmp/upgrade/left", "x");
    auto up = std::make_shared<Linux::LinuxUpgrade>();
    // The answer is OK at once, while the outcome is shown in slot 0 and in the slot under
    // KeloAsyncID. The latter is awaited because its work ends in the background.
    EXPECT_EQ(up->startRequest({}), ResultPair(200, "OK").toValue());
    EXPECT_EQ(slot()["Status"], "finished");
    ASSERT_TRUE(slotShows("Status", "done", UpgradeStatus::KeloAsyncID));
    EXPECT_EQ(slot(UpgradeStatus::KeloAsyncID)["Message"], std::string(UpgradeStatus::KeloUpgradeSuccessFlag));
    EXPECT_NE(Task::getTaskObj("1001"), nullptr);
    // The counter must be back at zero, or the finished upgrade would count as running when a
    // later one asks for a restart.
    EXPECT_EQ(Upgrade::getUpgTaskNum(), 0);
    EXPECT_FALSE(world.root.exists("log/KeloUpgradeLog"));
    EXPECT_FALSE(world.root.exists("log/tmp/upgrade"));
    // Log and directory are already gone, yet slot 0 keeps the outcome readable until clearTimeOut
    // has passed on the clock.
    EXPECT_EQ(slot()["Status"], "finished");
    ASSERT_TRUE(world.poll(UpgradeStatus::clearTimeOut));
    ASSERT_TRUE(slotShows("Status", "done"));

    // Without a log: a leftover download directory goes, slot 0 stays done.
    world.root.write("log/tmp/upgrade/left", "x");
    auto again = std::make_shared<Linux::LinuxUpgrade>();
    EXPECT_EQ(again->startRequest({}), ResultPair(200, "OK").toValue());
    // The directory is removed in the background, so its absence is awaited. This needs no step of
    // the clock.
    ASSERT_TRUE(test::eventually([&] { return !world.root.exists("log/tmp/upgrade"); }, 60s));
    EXPECT_EQ(slot()["Status"], "done");
}

}  // namespace
}  // namespace kelo
