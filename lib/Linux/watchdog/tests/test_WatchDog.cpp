// Model watchDog against the recording device: the PATCH steps and their
// answers, the feeder's sequence on the device step by step of its sleeper,
// the device check through the tool path and the dev root, start-up from and
// writes to WatchDog.ini, shut-down.
#include "lib/Linux/watchdog/WatchDog.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/watchdog/WatchDogConf.h"
#include "lib/Linux/watchdog/WatchDogResource.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/HostFixture.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingWatchdogDevice.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/SimHostTools.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kelo::Linux {
namespace {

using namespace std::chrono_literals;

// The feeder's wait, one step at a time: each step passes only when the test
// lets it, so "within a second" is "at the next step".
class StepSleeper {
public:
    // Blocks the feeder until a ticket or a stop arrives. A stop request does not notify changed_,
    // which is why the wait wakes every millisecond to look at the stop signal.
    void sleep(StopSignal& stop) {
        std::unique_lock lock(mutex_);
        ++asleep_;
        changed_.notify_all();
        while (tickets_ == 0 && !stop.requested()) changed_.wait_for(lock, 1ms);
        // A sleep ended by a stop may hold no ticket, so the count is tested before it is lowered.
        if (tickets_ > 0) --tickets_;
        // asleep_ falls and taken_ rises in the same hold of the lock, so an awaitAsleep that
        // follows a step waits for the next sleep and cannot mistake the finished one for it.
        --asleep_;
        ++taken_;
        changed_.notify_all();
    }
    // Waits until the feeder sleeps in a step.
    bool awaitAsleep() {
        std::unique_lock lock(mutex_);
        // The limit turns a feeder that never sleeps into a failed test instead of a hang.
        return changed_.wait_for(lock, 10s, [&] { return asleep_ > 0; });
    }
    // Lets one step pass and waits until the feeder sleeps again (or ended).
    void step() {
        ASSERT_TRUE(awaitAsleep());
        std::unique_lock lock(mutex_);
        // Read under the same lock that issues the ticket, so the step cannot be taken before it
        // is counted.
        const int before = taken_;
        ++tickets_;
        changed_.notify_all();
        // Returns once the step is taken, while the feeder may still be at work. Tests that expect
        // a feed after it call awaitAsleep before they look at the recorded events.
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return taken_ > before; }));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int tickets_ = 0;
    int asleep_ = 0;
    int taken_ = 0;
};

// A result pair, or a code no operation answers when the value is none.
ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

// An lsmod listing with softdog among the loaded modules, which lets the device check accept an
// existing /dev/watchdog.
const std::string SOFTDOG_LSMOD = "Module                  Size  Used by\nsoftdog                16384  2\n";

// Gives each test a temporary install root, a simulated host and tools, a recorder in place of the
// device and a sleeper that moves only on request.
class WatchDogTest : public ::testing::Test {
protected:
    void SetUp() override {
        WatchDog::resetForTest();
        HostRoots roots;
        // The device path is resolved below this root, so the feeder opens host.dev() +
        // "/watchdog" and the events carry that path.
        roots.dev = host.dev();
        HostPaths::setRootsForTest(roots);
        WatchDogFeed::setDeviceFactoryForTest(recorder->factory());
        WatchDogFeed::setStepSleeperForTest([this](StopSignal& stop, Clock::Duration) { sleeper.sleep(stop); });
    }
    // The installed sleeper captures this fixture, so it has to be taken out before the fixture is
    // destroyed. An empty function brings back the real device and the real wait.
    void TearDown() override {
        WatchDog::resetForTest();
        WatchDogFeed::setDeviceFactoryForTest(nullptr);
        WatchDogFeed::setStepSleeperForTest(nullptr);
        HostPaths::resetRootsForTest();
    }

    // A host that passes the device check without modprobe: the device, its numbered twin and the
    // loaded module are all there.
    void softdogHost() {
        host.write("dev/watchdog", "");
        host.write("dev/watchdog0", "");
        tools.answer("lsmod", "lsmod", SOFTDOG_LSMOD);
    }
    // Every call uses a new WatchDog, so whatever carries over from one request to the next must
    // live in shared state or in the settings file. A null ifMatch stands for a request without
    // the header.
    static ResultPair patch(const Value& body, const Value& ifMatch = Value()) {
        WatchDog w;
        return pairOf(w.patchRequest({body, ifMatch}));
    }
    static Value get() {
        WatchDog w;
        EXPECT_EQ(pairOf(w.getAllInfo({})), (ResultPair{200, "OK"}));
        return w.getJsonInfo();
    }
    static std::string currentEtag() { return get()["ETag"].get<std::string>(); }
    // Takes the time-out before the feed time, whereas WatchDog::etagOf takes the feed time first:
    // settings(true, 20, 5) belongs to etagOf(true, 5, 20).
    static Value settings(bool enable, int64_t timeOut, int64_t feedTime) {
        return Value{{"Enable", enable}, {"TimeOut", timeOut}, {"FeedTime", feedTime}};
    }
    std::string iniPath() const { return root.file("lib/Linux/config/WatchDog.ini"); }
    // The raw bytes, read without JsonFile, so that tests can see the encoding and detect a
    // rewrite.
    std::string iniBytes() const {
        std::ifstream in(iniPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Start-up done, with the stored defaults.
    void initialised() { WatchDogResource::setWatchdogInitStatus(true); }
    // Enabled through the BMC and fed once; the feeder sleeps.
    void enabled(int64_t timeOut, int64_t feedTime) {
        softdogHost();
        initialised();
        // The tag is fetched first because, with start-up marked as done, a PATCH without the
        // current tag is refused.
        ASSERT_EQ(patch(settings(true, timeOut, feedTime), currentEtag()), (ResultPair{200, "OK"}));
        // The close event ends the first feed, and the sleep after it means no further event can
        // come until the test lets a step pass.
        ASSERT_TRUE(recorder->waitFor("close"));
        ASSERT_TRUE(sleeper.awaitAsleep());
    }

    test::TempInstallRoot root;
    test::HostFixture host;
    test::SimHostTools tools;
    std::shared_ptr<test::WatchdogRecorder> recorder = std::make_shared<test::WatchdogRecorder>();
    StepSleeper sleeper;
};

TEST_F(WatchDogTest, EtagOfTheDefaults) {
    const Value info = get();
    // The tag is made from the enable flag, the feed time and the time-out joined as text: False,
    // 180 and 900 give "False180900".
    EXPECT_EQ(info, (Value{{"Enable", false},
                           {"TimeOut", 900},
                           {"FeedTime", 180},
                           {"ETag", CommonMethods::generateETag(Value("False180900"))}}));
    EXPECT_EQ(info["ETag"].get<std::string>().size(), 16u);
    // Swapping the two times gives another tag, which pins the argument order with the feed time
    // before the time-out.
    EXPECT_NE(WatchDog::etagOf(false, 900, 180), info["ETag"]);
}

TEST_F(WatchDogTest, ParameterChecksAnswerInOrder) {
    struct Case {
        Value body;
        ResultPair answer;
    };
    // Several bodies hold more than one error or sit on a boundary. Equal times of 180 fail
    // because the time-out must be strictly greater; a TimeOut of 0 is reported ahead of the bad
    // FeedTime beside it; 900.0 is refused although its value is whole; an ETag counts towards the
    // three members but does not replace FeedTime. The last body is JSON text, which is parsed
    // before it is checked.
    const Case cases[] = {
        {Value(), {400, "Request data is None."}},
        {settings(true, 180, 180), {400, "Timeout must be greater than FeedTime"}},
        {Value{{"Enable", true}, {"TimeOut", 0}, {"FeedTime", "x"}}, {400, "TimeOut is invalid"}},
        {Value{{"Enable", true}, {"TimeOut", 900.0}, {"FeedTime", 180}}, {400, "TimeOut is invalid"}},
        {Value{{"Enable", true}, {"TimeOut", 900}, {"FeedTime", -1}}, {400, "FeedTime is invalid"}},
        {Value{{"Enable", "yes"}, {"TimeOut", 900}, {"FeedTime", 180}}, {400, "The parameter of Enable is invalid"}},
        {Value{{"Enable", true}, {"TimeOut", 900}, {"FeedTime", 180}, {"Foo", 1}}, {400, "Invalid parameter: Foo."}},
        {Value{{"Enable", true}, {"TimeOut", 900}, {"FeedTime", 180}, {"_message", ""}},
         {400, "Invalid parameter: _message."}},
        {Value{{"Enable", true}, {"TimeOut", 900}}, {400, "Invalid parameter, need 3 parameters at least."}},
        {Value{{"Enable", true}, {"TimeOut", 900}, {"ETag", "x"}}, {400, "Invalid parameter, FeedTime is needed."}},
        {Value("{\"Enable\": true, \"TimeOut\": 5, \"FeedTime\": 9}"), {400, "Timeout must be greater than FeedTime"}},
    };
    // The host would pass the device check, so each refusal must come from the parameters.
    softdogHost();
    const std::string shipped = iniBytes();
    for (const auto& c : cases) EXPECT_EQ(patch(c.body), c.answer) << toJsonText(c.body);
    // None of them started the watchdog's set-up.
    EXPECT_FALSE(WatchDogResource::getWatchdogInitStatus());

    initialised();
    // The two messages differ only in the case of one letter: "invalid" answers an absent tag,
    // "Invalid" one that does not match.
    EXPECT_EQ(patch(settings(true, 20, 5)), (ResultPair{400, "If-Match value invalid"}));
    EXPECT_EQ(patch(settings(true, 20, 5), "0123456789abcdef"), (ResultPair{400, "If-Match value Invalid"}));
    // Neither the device, the file nor the stored settings may have been touched by a refused
    // request.
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_EQ(iniBytes(), shipped);
    EXPECT_EQ(get()["Enable"], false);
}

TEST_F(WatchDogTest, EnableArmsFeedsAndWritesTheFileHexEncoded) {
    enabled(20, 5);
    // A first feed follows the order in enableWatchDogFeed: arm, set the time-out, keep alive. The
    // close has no magic character before it, so the device stays armed.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"open " + host.dev() + "/watchdog",
                                                            "SETOPTIONS ENABLECARD", "SETTIMEOUT 20", "KEEPALIVE",
                                                            "close"}));
    EXPECT_TRUE(WatchDogResource::getFeedThreadStatus());
    const Value info = get();
    EXPECT_EQ(info["Enable"], true);
    EXPECT_EQ(info["ETag"], WatchDog::etagOf(true, 5, 20));

    const std::string bytes = iniBytes();
    ASSERT_FALSE(bytes.empty());
    // Hex digits never include a brace, so finding one would mean the object was written as plain
    // JSON.
    EXPECT_EQ(bytes.find('{'), std::string::npos) << "written in plain form";
    EXPECT_EQ(*JsonFile::load(iniPath()), settings(true, 20, 5));

    // Fed again after the feed time, without re-arming.
    recorder->clear();
    // The feeder already sleeps in the first of its five steps. Four steps bring it into the fifth
    // sleep without a feed, and the fifth step leads to the next one.
    for (int i = 0; i < 4; ++i) sleeper.step();
    EXPECT_EQ(recorder->count("KEEPALIVE"), 0u);
    sleeper.step();
    ASSERT_TRUE(sleeper.awaitAsleep());
    EXPECT_EQ(recorder->events(),
              (std::vector<std::string>{"open " + host.dev() + "/watchdog", "KEEPALIVE", "close"}));
}

TEST_F(WatchDogTest, FeedTimeChangePickedUpAtTheNextStep) {
    enabled(20, 5);
    recorder->clear();
    // The tag belongs to the stored values, 5 and 20, not to the new ones in the body.
    ASSERT_EQ(patch(settings(true, 30, 3), WatchDog::etagOf(true, 5, 20)), (ResultPair{200, "OK"}));
    EXPECT_TRUE(recorder->events().empty()) << "the running feeder re-arms, the request does not";
    // One step is enough although four of the old feed time remain, because the wait ends as soon
    // as it sees the change flag.
    sleeper.step();
    ASSERT_TRUE(sleeper.awaitAsleep());
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"open " + host.dev() + "/watchdog",
                                                            "SETOPTIONS ENABLECARD", "SETTIMEOUT 30", "KEEPALIVE",
                                                            "close"}));
    recorder->clear();
    // The new feed time of 3 counts from the re-arming feed: two steps pass quietly and the third
    // brings a keep-alive.
    sleeper.step();
    sleeper.step();
    EXPECT_EQ(recorder->count("KEEPALIVE"), 0u);
    sleeper.step();
    ASSERT_TRUE(sleeper.awaitAsleep());
    EXPECT_EQ(recorder->count("KEEPALIVE"), 1u);
    // The flag was cleared when the feeder took the settings, so this feed does not set the
    // time-out again.
    EXPECT_EQ(recorder->count("SETTIMEOUT 30"), 0u);
}

TEST_F(WatchDogTest, EnableUnchangedWhileFeedingTouchesNothing) {
    enabled(20, 5);
    recorder->clear();
    // With the file gone, any write by the request would show as a new file.
    std::filesystem::remove(iniPath());
    EXPECT_EQ(patch(settings(true, 20, 5), WatchDog::etagOf(true, 5, 20)), (ResultPair{200, "OK"}));
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_FALSE(std::filesystem::exists(iniPath()));
    EXPECT_TRUE(tools.calls("modprobe").empty());
}

TEST_F(WatchDogTest, DisableWhileFeedingStopsTheFeederWhichDisarms) {
    struct Case {
        const char* name;
        test::WatchdogRecorder::Refusals refusals;
        std::vector<std::string> disarm;
        ResultPair answer;
    };
    const std::string open = "open " + host.dev() + "/watchdog";
    // The device is closed between feeds, so each disarm starts with an open of its own. Where the
    // option request is refused, the magic character still disarms and the answer stays 200; where
    // the open itself is refused, nothing can disarm and the answer is 400.
    const Case cases[] = {
        {"option request", {}, {open, "SETOPTIONS DISABLECARD", "close"}, {200, "OK"}},
        {"magic character", {.setOptions = ENOTTY},
         {open, "SETOPTIONS DISABLECARD refused", "write V", "close"}, {200, "OK"}},
        {"disarm fails", {.open = EACCES}, {open + " refused"}, {400, "Failed to disable watchdog."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchDog::resetForTest();
        // Refusals from the case before must be lifted here, or enabled() could not arm the
        // device.
        recorder->refuse({});
        enabled(20, 5);
        recorder->clear();
        // Set only after the first feed, so that the disarm alone meets them.
        recorder->refuse(c.refusals);
        // Answered once the feeder has ended; no device check.
        EXPECT_EQ(patch(settings(false, 20, 5), WatchDog::etagOf(true, 5, 20)), c.answer);
        EXPECT_EQ(recorder->events(), c.disarm);
        // These hold for the failed disarm too: the feeder has ended, and both the stored settings
        // and the file say disabled.
        EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
        EXPECT_EQ(get()["Enable"], false);
        EXPECT_EQ((*JsonFile::load(iniPath()))["Enable"], false);
        EXPECT_TRUE(tools.calls("lsmod").size() == 1) << "only the enable checked the device";
        // The log of calls outlives WatchDog::resetForTest, so it is removed for the next case to
        // count from zero again.
        std::filesystem::remove(tools.dir() + "/scenario/lsmod.calls");
    }
}

TEST_F(WatchDogTest, DisableWithoutFeeder) {
    initialised();
    // Removing the file shows whether the request writes: it must stay absent when nothing changed
    // and come back when the times do.
    std::filesystem::remove(iniPath());
    // Unchanged time values: nothing to do.
    EXPECT_EQ(patch(settings(false, 900, 180), currentEtag()), (ResultPair{200, "OK"}));
    EXPECT_FALSE(std::filesystem::exists(iniPath()));
    // New time values: stored and written, the device untouched.
    EXPECT_EQ(patch(settings(false, 1000, 100), currentEtag()), (ResultPair{200, "OK"}));
    EXPECT_EQ(*JsonFile::load(iniPath()), settings(false, 1000, 100));
    EXPECT_EQ(get()["TimeOut"], 1000);
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
}

TEST_F(WatchDogTest, DeviceCheckThroughToolPathAndDevRoot) {
    struct Case {
        const char* name;
        std::function<void()> host;
        ResultPair answer;
    };
    const std::string dev = host.dev();
    // Each function sets up the host just before its request. The first has modprobe create the
    // device files, the second makes modprobe exit with 1, and the others start with a device
    // present but the wrong driver or one device too many.
    const Case cases[] = {
        {"softdog loaded by modprobe",
         [&] { tools.write("modprobe", "softdog.creates", dev + "/watchdog\n" + dev + "/watchdog0\n"); },
         {200, "OK"}},
        {"modprobe fails",
         [&] { tools.answer("modprobe", "softdog", "modprobe: FATAL: Module softdog not found.", 1); },
         {400, "Failed to load module softdog"}},
        {"another driver's device",
         [&] {
             host.write("dev/watchdog", "");
             tools.answer("lsmod", "lsmod", "Module                  Size  Used by\niTCO_wdt 16384 0\n");
         },
         {400, "Failed to set watchdog configure because /dev/watchdog was not created by softdog."}},
        {"several devices",
         [&] {
             softdogHost();
             host.write("dev/watchdog1", "");
         },
         {400,
          "Failed to set watchdog configure because there are multiple watchdog devices that may cause conflicts."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchDog::resetForTest();
        // The simulated host and tools are shared by all cases, so devices, prepared answers and
        // call logs left by one would decide the outcome of the next.
        for (const char* f : {"dev/watchdog", "dev/watchdog0", "dev/watchdog1"}) host.remove(f);
        for (const char* t : {"modprobe", "lsmod"}) {
            std::filesystem::remove_all(tools.dir() + "/scenario/" + t);
            std::filesystem::remove(tools.dir() + "/scenario/" + std::string(t) + ".calls");
        }
        recorder->clear();
        c.host();
        // No If-Match is sent: start-up is not marked as done in these cases, and until then the
        // tag is not checked.
        EXPECT_EQ(patch(settings(true, 20, 5)), c.answer);
        if (c.answer.code == 200) {
            // Exactly one call, with the module name as its argument.
            EXPECT_EQ(tools.calls("modprobe"), std::vector<std::string>{"softdog"});
            // The feed happens on the feeder's thread, so the event may come after the answer.
            ASSERT_TRUE(recorder->waitFor("KEEPALIVE"));
        } else {
            // A refused device check must leave the device unopened and no feeder marked as
            // running.
            EXPECT_TRUE(recorder->events().empty());
            EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
        }
    }
    // On the other driver's host a disable answers 200 and changes nothing.
    WatchDog::resetForTest();
    host.remove("dev/watchdog1");
    initialised();
    EXPECT_EQ(patch(settings(false, 900, 180), currentEtag()), (ResultPair{200, "OK"}));
    EXPECT_TRUE(recorder->events().empty());
}

TEST_F(WatchDogTest, StartUpArmsFromTheFileWithoutRewritingIt) {
    softdogHost();
    {
        std::ofstream out(iniPath(), std::ios::trunc);
        // Written as plain JSON on purpose: the reader accepts it, and a rewrite would turn it
        // into hex, which the byte comparison below would catch.
        out << R"({"Enable": true, "FeedTime": 5, "TimeOut": 20})";
    }
    const std::string before = iniBytes();
    WatchDog w;
    EXPECT_EQ(pairOf(w.startRequest({Value()})), (ResultPair{200, "OK"}));
    ASSERT_TRUE(recorder->waitFor("KEEPALIVE"));
    EXPECT_EQ(recorder->count("SETTIMEOUT 20"), 1u);
    EXPECT_TRUE(WatchDogResource::getWatchdogInitStatus());
    EXPECT_EQ(iniBytes(), before);

    // Shut-down disarms and leaves Enable true in the file.
    ASSERT_TRUE(sleeper.awaitAsleep());
    recorder->clear();
    // A second object ends the feeder that the first one started, since the feeder belongs to the
    // class and not to one instance.
    WatchDog stopping;
    EXPECT_TRUE(stopping.stopRequest({Value()}).is_null());
    // The events are compared right after stopRequest without waiting, so it must not return
    // before the disarm is complete.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"open " + host.dev() + "/watchdog",
                                                            "SETOPTIONS DISABLECARD", "close"}));
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
    EXPECT_EQ(get()["Enable"], false);
    // The file keeps the configured wish while the shared state says disabled, so the next
    // start-up from this file arms the watchdog again.
    EXPECT_EQ((*JsonFile::load(iniPath()))["Enable"], true);
}

TEST_F(WatchDogTest, StartUpOutcomes) {
    // No file: start-up not done, so the BMC's next PATCH skips the ETag
    // check, and is written.
    test::LogCapture log;
    std::filesystem::remove(iniPath());
    WatchDog w;
    EXPECT_EQ(pairOf(w.startRequest({Value()})), (ResultPair{400, "Internal error"}));
    EXPECT_TRUE(log.containsAny("Failed to read Watchdog.ini, request data:None."));
    EXPECT_FALSE(WatchDogResource::getWatchdogInitStatus());
    // The tag "stale" matches nothing, so the 200 proves that the check was skipped.
    EXPECT_EQ(patch(settings(false, 1000, 100), "stale"), (ResultPair{200, "OK"}));
    EXPECT_EQ(*JsonFile::load(iniPath()), settings(false, 1000, 100));
    // A successful PATCH completes start-up in place of the unreadable file, so later requests
    // need a matching tag.
    EXPECT_TRUE(WatchDogResource::getWatchdogInitStatus());

    // A file that says disabled: done at once.
    WatchDog::resetForTest();
    // Stored with the same arguments as writeWatchDogConf uses, so start-up reads the file in its
    // hex form.
    JsonFile::store(iniPath(), settings(false, 900, 180), false, std::nullopt, true);
    EXPECT_EQ(pairOf(WatchDog().startRequest({Value()})),
              (ResultPair{200, "No need to start feed thread."}));
    EXPECT_TRUE(WatchDogResource::getWatchdogInitStatus());

    // A file without a member cannot be used.
    WatchDog::resetForTest();
    // FeedTime is left out, which makes readWatchDogConf answer none just as it does for an absent
    // file.
    JsonFile::store(iniPath(), Value{{"Enable", true}, {"TimeOut", 900}});
    EXPECT_EQ(pairOf(WatchDog().startRequest({Value()})), (ResultPair{400, "Internal error"}));

    // Shut-down while disabled does nothing.
    EXPECT_TRUE(WatchDog().stopRequest({Value()}).is_null());
    EXPECT_TRUE(recorder->events().empty());
}

TEST_F(WatchDogTest, FailedFeederDisarmsAndAnEnableStartsAnother) {
    softdogHost();
    initialised();
    // Opening and arming still work; only the keep-alive fails, so the feeder ends in its first
    // pass.
    recorder->refuse({.keepAlive = EIO});
    // The request answers 200 although the feed fails, because feeding happens later on the
    // thread.
    ASSERT_EQ(patch(settings(true, 20, 5), currentEtag()), (ResultPair{200, "OK"}));
    // A failed feed does not close the device, so the first close comes from the exit path.
    ASSERT_TRUE(recorder->waitFor("close"));
    const auto feeder = WatchDog::feedThread();
    ASSERT_TRUE(feeder);
    // The running mark is cleared after the close, so the join is needed before it can be checked.
    feeder->join();
    // A single open appears: the exit path disarms through the device that the failed feed left
    // open.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"open " + host.dev() + "/watchdog",
                                                            "SETOPTIONS ENABLECARD", "SETTIMEOUT 20",
                                                            "KEEPALIVE refused", "SETOPTIONS DISABLECARD", "close"}));
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
    // A feeder that fails leaves the stored setting alone, so enabled does not imply that one is
    // running.
    EXPECT_EQ(get()["Enable"], true);

    recorder->refuse({});
    recorder->clear();
    // The values are the same as before, yet this time the request starts a feeder because none is
    // running.
    ASSERT_EQ(patch(settings(true, 20, 5), WatchDog::etagOf(true, 5, 20)), (ResultPair{200, "OK"}));
    ASSERT_TRUE(recorder->waitFor("KEEPALIVE"));
    EXPECT_NE(WatchDog::feedThread(), feeder);

    // Shut-down with a feeder that is gone starts one that only disarms.
    WatchDog::feedThread()->stop();
    WatchDog::feedThread()->join();
    // Enabled in the shared state with no feeder alive, as after a failed feed.
    WatchDogResource::setWatchdogInfo(true, 20, 5);
    recorder->clear();
    EXPECT_TRUE(WatchDog().stopRequest({Value()}).is_null());
    // The device must be disarmed without being armed or fed first.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"open " + host.dev() + "/watchdog",
                                                            "SETOPTIONS DISABLECARD", "close"}));
}

// The shipped file carries the same values as the defaults in WatchDogResource, so start-up from
// it changes none of them.
TEST_F(WatchDogTest, ShippedSettingsFile) {
    const auto conf = WatchDogConf::readWatchDogConf();
    ASSERT_TRUE(conf);
    EXPECT_EQ((*conf)["Enable"], false);
    EXPECT_EQ((*conf)["TimeOut"], 900);
    EXPECT_EQ((*conf)["FeedTime"], 180);
}

}  // namespace
}  // namespace kelo::Linux

namespace kelo::Linux {
namespace {

// As the collector service serves it: the shipped registry names the model,
// the route's PATCH brings the If-Match value as the first item.
TEST_F(WatchDogTest, ThroughTheShippedRegistry) {
    // Registration has to come before the registry is loaded and the model is called by its name.
    registerWatchDogCollectors();
    test::loadRegistry(root, *JsonFile::load(root.file("config/ClassMap.ini")),
                       *JsonFile::load(root.file("config/Monitor.ini")));
    softdogHost();
    // The shipped settings are disabled, so START succeeds without a feeder, and the tag check
    // applies from here on.
    EXPECT_EQ(LibAdapter::libRequestInterface("watchDog", "START", Value())["status"], 200);
    const Value got = LibAdapter::libRESTfulGetInterface("watchDog");
    ASSERT_EQ(got["status"], 200);
    EXPECT_EQ(got["message"]["ETag"], WatchDog::etagOf(false, 180, 900));

    const std::string body = toJsonText(settings(true, 20, 5));
    // The body travels as JSON text and the list's first item is the tag; a wrong one must be
    // refused before the correct one is tried.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("watchDog", "PATCH", body, false, {"0000000000000000"}),
              (Value{{"status", 400}, {"message", "If-Match value Invalid"}}));
    const Value patched = LibAdapter::libRESTfulInterface("watchDog", "PATCH", body, false, {got["message"]["ETag"]});
    EXPECT_EQ(patched["status"], 200) << toJsonText(patched);
    ASSERT_TRUE(recorder->waitFor("KEEPALIVE"));
    // The feeder must have finished its feed and be asleep, so that STOP meets it in its wait.
    ASSERT_TRUE(sleeper.awaitAsleep());

    EXPECT_EQ(LibAdapter::libRequestInterface("watchDog", "STOP", Value())["status"], 200);
    // One disarm and no more: STOP ends the running feeder and does not start another.
    EXPECT_EQ(recorder->count("SETOPTIONS DISABLECARD"), 1u);
    EXPECT_EQ(JsonFile::load(root.file("config/ClassMap.ini"))->value("AfterTimer", ""), "Register,watchDog,Drives,OAMConfig,OAM,MeshDetectCfg,MeshDetect");
    // The fixture's TearDown does not reset LibAdapter, so the registry loaded here would
    // otherwise reach later tests.
    LibAdapter::resetForTest();
}

}  // namespace
}  // namespace kelo::Linux
