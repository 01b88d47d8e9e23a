// Test collectors and the fixture registry shared by the registry's suites.
#pragma once

#include "lib/common/adapter/LibAdapter.h"
#include "testsupport/FakeEventReport.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kelo {
namespace {

using test::okReply;

// The host a test collector reads: what the collection holds and how each
// member looks. Guarded, since timers and requests read it from many threads.
struct World {
    // Guards all the fields below. It is not recursive, and record() and callsOf() take it
    // themselves, so neither may be called while it is held.
    std::mutex mutex;
    Value members = Value::array({"a", "b"});
    // Looked up by id, independently of members: a test can list an id that has no record, and
    // reading it then gives the 404 pair.
    Value records = Value{{"a", {{"Id", "a"}, {"Health", "OK"}, {"Slot", 1}}},
                          {"b", {{"Id", "b"}, {"Health", "OK"}, {"Slot", 2}}}};
    Value postResult = Value::array({0, "done"});
    Value summary = Value{{"Name", "host"}, {"Health", "OK"}, {"Temps", {3, 1, 2}}};
    // One array per call, the operation name first and its arguments after it.
    std::vector<Value> calls;

    // Repeats the initial values above, because the object lives as long as the process and would
    // otherwise carry one test's changes into the next. A change to a default has to be made in
    // both places.
    void reset() {
        std::lock_guard lock(mutex);
        members = Value::array({"a", "b"});
        records = Value{{"a", {{"Id", "a"}, {"Health", "OK"}, {"Slot", 1}}},
                        {"b", {{"Id", "b"}, {"Health", "OK"}, {"Slot", 2}}}};
        postResult = Value::array({0, "done"});
        summary = Value{{"Name", "host"}, {"Health", "OK"}, {"Temps", {3, 1, 2}}};
        calls.clear();
    }
    // A read of drive "a" is stored as ["Drives.getAllInfo", "a"]; a call without arguments leaves
    // just the name.
    void record(const std::string& op, const CallArgs& args) {
        std::lock_guard lock(mutex);
        Value call = Value::array({op});
        for (const auto& a : args) call.push_back(a);
        calls.push_back(call);
    }
    // Compares the whole name, tag included, so "Drives.getAllInfo" does not count calls recorded
    // as "DriveDetail.getAllInfo".
    size_t callsOf(const std::string& op) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const Value& c) { return c[0] == op; }));
    }
};

// The unnamed namespace gives each source that includes this header its own World.
inline World& world() {
    static World w;
    return w;
}

// A collector written the way real ones are: a class with member operations.
class Echo : public Collector {
public:
    // Mirrors what the instance was handed (items, keys and cycle count) into attributes, so that
    // a test can see what reached the operation.
    Value getAllInfo(const CallArgs& items) {
        world().record("Echo.getAllInfo", items);
        setAttribute("Args", Value(items));
        setAttribute("Keys", localBdfKeys());
        setAttribute("Cycles", localCyclesTimes());
        setAttribute("_local_secret", "never in a reply");
        return nullptr;
    }
    // Returns a bare true, an operation's own result rather than attributes or a status pair.
    Value isVethMode(const CallArgs&) { return true; }
    // Fails by throwing, in contrast to the drive collectors, which return a [404, text] pair.
    Value boom(const CallArgs&) { throw std::runtime_error("boom"); }
};

// Registers the same four operations under any class path. The tag is captured by value because
// the lambdas outlive this call, and it tells apart the recorded calls of classes that share one
// World.
inline void installDrives(const std::string& classPath, const std::string& tag) {
    test::installClass(
        classPath,
        {{"getAllInfo",
          [tag](Collector& self, const CallArgs& items) -> Value {
              // Must come before the lock below: record() takes the same mutex, so the reverse
              // order would deadlock.
              world().record(tag + ".getAllInfo", items);
              std::lock_guard lock(world().mutex);
              // Without items this is the collection read and yields the ids; with one it reads
              // the single record named by the first item.
              if (items.empty()) {
                  self.setItems(world().members);
                  return nullptr;
              }
              const std::string id = toDisplayText(items[0]);
              // Checked before indexing, because operator[] on a non-const object would insert a
              // null record for an unknown id.
              if (!world().records.contains(id)) return Value::array({404, "The resource does not exist."});
              for (const auto& [k, v] : world().records[id].items()) self.setAttribute(k, v);
              return nullptr;
          }},
         {"getDynamicInfo",
          [tag](Collector& self, const CallArgs& items) -> Value {
              world().record(tag + ".getDynamicInfo", items);
              std::lock_guard lock(world().mutex);
              const std::string id = items.empty() ? "" : toDisplayText(items[0]);
              if (!world().records.contains(id)) return Value::array({404, "The resource does not exist."});
              // Sets only the changing part: for "a" that is Health "OK", while Id and Slot stay
              // unset.
              self.setAttribute("Health", world().records[id]["Health"]);
              return nullptr;
          }},
         {"postRequest",
          [tag](Collector& self, const CallArgs& args) -> Value {
              world().record(tag + ".postRequest", args);
              // The request data comes first in a handler's arguments; keeping it as an attribute
              // shows what was posted.
              self.setAttribute("Posted", callArg(args, 0));
              std::lock_guard lock(world().mutex);
              // Copied out under the lock. A test can replace postResult beforehand to make the
              // handler report another outcome.
              return world().postResult;
          }},
         {"startRequest", [tag](Collector&, const CallArgs& args) -> Value {
              world().record(tag + ".startRequest", args);
              return Value::array({0, "started"});
          }}});
}

// A single resource without members: items are recorded but do not affect the result, so there is
// no 404 case.
inline void installSummary() {
    test::installClass("fixture.host.Summary",
                       {{"getAllInfo",
                         [](Collector& self, const CallArgs& items) -> Value {
                             world().record("Summary.getAllInfo", items);
                             std::lock_guard lock(world().mutex);
                             for (const auto& [k, v] : world().summary.items()) self.setAttribute(k, v);
                             return nullptr;
                         }},
                        {"getDynamicInfo", [](Collector& self, const CallArgs& items) -> Value {
                             world().record("Summary.getDynamicInfo", items);
                             std::lock_guard lock(world().mutex);
                             self.setAttribute("Health", world().summary["Health"]);
                             return nullptr;
                         }}});
}

// Missing and Ghost name classes that SetUp does not install, which gives tests models that are
// registered but have no collector. BeforeTimer and AfterTimer hold plain text instead of a class
// record.
const Value kClassMap = {
    {"Drives", {{"class", "fixture.storage.Drives"}, {"keys", "0106"}}},
    {"DriveDetail", {{"class", "fixture.storage.DriveDetail"}, {"keys", ""}}},
    {"Echo", {{"class", "fixture.host.Echo"}, {"keys", "0300"}}},
    {"Summary", {{"class", "fixture.host.Summary"}}},
    {"CharDevice", {{"class", "fixture.bmc.CharDevice"}, {"keys", ""}}},
    {"Missing", {{"class", "fixture.host.Missing"}}},
    {"Ghost", {{"class", "nowhere.mod.Thing"}}},
    {"BeforeTimer", "Drives"},
    {"AfterTimer", ""}};

// Action names join model and slot, as in "Summary_Dynamic". Local is marked isLocal, so its Echo
// model gets no lock and is not cached, while Drives, CharDevice, Summary and DriveDetail are.
// "_Bad" has nothing before the underscore to serve as a model name.
const Value kTimers = {
    {"Storage", {{"intervalTime", 10}, {"action", {{"Drives_All", {{"hasList", true}}}, {"CharDevice_All", Value::object()},
                                                 {"Summary_Dynamic", Value::object()}}}}},
    {"Local", {{"isLocal", true}, {"action", {{"Echo_All", Value::object()}}}}},
    {"Detail", {{"action", {{"DriveDetail_All", Value::object()}, {"_Bad", Value::object()}}}}}};

class LibAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().reset();
        installDrives("fixture.storage.Drives", "Drives");
        installDrives("fixture.storage.DriveDetail", "DriveDetail");
        installDrives("fixture.bmc.CharDevice", "CharDevice");
        installSummary();
        // Echo is registered through the factory with member function pointers, the others as
        // lambdas through installClass, so both forms are in use.
        CollectorFactory::add<Echo>("fixture.host.Echo", {{"getAllInfo", &Echo::getAllInfo},
                                                          {"isVethMode", &Echo::isVethMode},
                                                          {"boom", &Echo::boom}});
        test::loadRegistry(root, kClassMap, kTimers);
        // Without a report every push would count as refused; the test keeps its own pointer to
        // the same object to inspect it.
        LibAdapter::setEventReport(report);
    }
    // Registry state is shared by the process, so cached values, kept instances, queued events and
    // timers would reach the next test without this.
    void TearDown() override { LibAdapter::resetForTest(); }

    // As a fixture member it is created before SetUp and destroyed after TearDown, so the install
    // root exists for the whole test.
    test::TempInstallRoot root;
    std::shared_ptr<test::FakeEventReport> report = std::make_shared<test::FakeEventReport>();
};

}  // namespace
}  // namespace kelo
