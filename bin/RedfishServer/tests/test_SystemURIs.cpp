// The system, summary, processor and memory routes over the real channel,
// dispatcher and registry with fixture collectors.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/Linux/OSInfo/HostCollectors.h"
#include "lib/Linux/OSInfo/OSInfo.h"
#include "lib/Linux/OSInfo/Summary.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/JsonFile.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// Drives the routes end to end: each test builds a ChannelRouteWorld from a map of model names to
// fixtures, sends requests with paths that leave out the /redfish/v1/Sms/1 prefix, and compares
// status and parsed JSON. A world may also take a timer table, which decides the links the system
// resource shows, and a class map that puts real collectors in place of fixtures. Where it matters
// whether a request got past the route, the tests count what the collector service recorded. The
// last test uses class-wide collector registration, so it resets that state before and after.
const Value OS = {{"HostName", "host-1"}, {"OSVersion", "Debian 12"}, {"KernelVersion", "6.1.0"},
                  {"Description", nullptr}, {"FaultDetailStatus", 1}, {"ReadOnlyFileSystemList", {"sda1"}}};

// A resource counts as disabled in three ways here, and each must remove its link: a flag on one
// action (GPU), no entry in the timer table (Processor) and a flag on the whole model (NPU).
// Resources left alone keep theirs.
TEST(SystemURIs, SystemDropsTheLinksOfDisabledResourcesOnly) {
    Value timers = test::enabledTimers();
    timers["GPU"]["action"]["GPU_Dynamic"]["disableResource"] = true;
    // Erasing the entry differs from setting a flag: the code that builds the links must cope with
    // a model the table does not mention.
    timers.erase("Processor");
    timers["NPU"]["disableResource"] = true;
    ChannelRouteWorld world({{"OS", FixtureModel::single(OS)}}, timers);
    httplib::Result system = world.get("Systems/1");
    ASSERT_EQ(system->status, 200) << system->body;
    const Value body = json(system);
    for (const char* gone : {"GPUs", "Processors", "NPUs"}) EXPECT_FALSE(body.contains(gone)) << gone;
    for (const char* kept : {"Storage", "Power", "Memory", "EthernetInterfaces", "InfiniBands", "Summary"}) {
        EXPECT_TRUE(body.contains(kept)) << kept;
    }
    EXPECT_EQ(body["Storage"]["@odata.id"], "/redfish/v1/Sms/1/Systems/1/Storage");
    EXPECT_EQ(body["HostName"], "host-1");
    // The fixture holds its members flat. HostName stays at the top level of the answer, while
    // ReadOnlyFileSystemList moves under Oem.Tovane.
    EXPECT_EQ(body["Oem"]["Tovane"]["ReadOnlyFileSystemList"], Value::array({"sda1"}));
    EXPECT_EQ(body["@odata.id"], "/redfish/v1/Sms/1/Systems/1");

    httplib::Result systems = world.get("Systems");
    EXPECT_EQ(json(systems)["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/Systems/1");
    // Two GETs were sent but the count is one: Systems/1 asked the OS model, and the Systems list
    // was answered without it.
    EXPECT_EQ(world.requestsFor("OS"), 1u);
}

// Uses the timer table from the source tree instead of enabledTimers(), so an edit to that
// configuration which disables Memory makes this test fail.
TEST(SystemURIs, ShippedTimerTableKeepsTheMemoryLinkAndItsCollection) {
    const std::optional<Value> shipped = JsonFile::load(test::TempInstallRoot::sourceDir() + "/config/Monitor.ini");
    // Stops here if the table did not load, because *shipped is dereferenced below. Despite its
    // .ini name, the file has to hold a JSON object.
    ASSERT_TRUE(shipped && shipped->is_object());
    ChannelRouteWorld world({{"OS", FixtureModel::single(OS)},
                             {"Memory", FixtureModel::collection({{"DIMM000", {{"Name", "DIMM000"}}}})}},
                            *shipped);
    httplib::Result system = world.get("Systems/1");
    ASSERT_EQ(system->status, 200) << system->body;
    EXPECT_EQ(json(system)["Memory"]["@odata.id"], "/redfish/v1/Sms/1/Systems/1/Memory");
    // Follows the link just checked, to show that it leads to a working collection and is not
    // merely present.
    httplib::Result memory = world.get("Systems/1/Memory");
    ASSERT_EQ(memory->status, 200) << memory->body;
    EXPECT_EQ(json(memory)["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/Systems/1/Memory/DIMM000");
}

TEST(SystemURIs, SummaryAndMemoryCollections) {
    ChannelRouteWorld world({{"Summary", FixtureModel::single({{"TotalCPUUsage", 12.5}, {"MemUsage", 40}})},
                          {"Memory", FixtureModel::single(Value::object())}});
    httplib::Result summary = world.get("Systems/1/Summary");
    EXPECT_EQ(json(summary)["TotalCPUUsage"], 12.5);
    // The fixture sets no Id, so this value is added on the way to the client.
    EXPECT_EQ(json(summary)["Id"], "Summary");

    httplib::Result empty = world.get("Systems/1/Memory");
    ASSERT_EQ(empty->status, 200);
    EXPECT_EQ(json(empty)["Members@odata.count"], 0);
    EXPECT_EQ(json(empty)["Members"], Value::array({Value::object()}));

    // Replaces the model inside the running world, so the same route goes from no members to two
    // without a restart.
    world.service.setModel("Memory", FixtureModel::collection({{"DIMM000", {{"Name", "DIMM000"}}},
                                                               {"DIMM001", {{"Name", "DIMM001"}}}}));
    const Value two = json(world.get("Systems/1/Memory"));
    EXPECT_EQ(two["Members@odata.count"], 2);
    // Arrays compare in order, so this also fixes the order of the links: DIMM000 before DIMM001.
    EXPECT_EQ(two["Members"], (Value::array({Value{{"@odata.id", "/redfish/v1/Sms/1/Systems/1/Memory/DIMM000"}},
                                             Value{{"@odata.id", "/redfish/v1/Sms/1/Systems/1/Memory/DIMM001"}}})));
}

// Separates two failures: a well-formed id that names nothing gives 404, and an id with blank or
// control characters gives 400 before any request is made.
TEST(SystemURIs, MemoryItemsComeFromTheReplyAndBadIdsNeverReachTheChannel) {
    ChannelRouteWorld world({{"Memory", FixtureModel::collection({{"DIMM000",
                                                                {{"Name", "DIMM000"},
                                                                 {"CapacityMiB", 32768},
                                                                 {"MemoryLocation", {{"Socket", 1}, {"Slot", 2}}}}}})}});
    httplib::Result item = world.get("Systems/1/Memory/DIMM000");
    ASSERT_EQ(item->status, 200) << item->body;
    const Value body = json(item);
    EXPECT_EQ(body["Name"], "DIMM000");
    EXPECT_EQ(body["CapacityMiB"], 32768);
    EXPECT_EQ(body["MemoryLocation"], (Value{{"Socket", 1}, {"Slot", 2}}));
    // The handler puts no id into the link.
    EXPECT_EQ(body["@odata.id"], "/redfish/v1/Sms/1/Systems/1/Memory");

    // DIMM9 has an acceptable form, so it fails only because the collection has no such item.
    httplib::Result unknown = world.get("Systems/1/Memory/DIMM9");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(json(unknown), (Value{{"status", 404}, {"message", "The resource does not exist."}}));

    // Drops the requests recorded by the two lookups above, so that the zero at the end speaks for
    // the refused ids alone.
    world.service.clearRequests();
    // The escapes decode to a space, a tab and an escape character. DIMM%20000, for example, is
    // "DIMM 000", because only the two digits after the percent sign belong to the escape.
    for (const char* bad : {"DIMM%20000", "DIMM%09x", "DIMM%1B"}) {
        httplib::Result refused = world.get(std::string("Systems/1/Memory/") + bad);
        EXPECT_EQ(refused->status, 400) << bad;
        EXPECT_EQ(json(refused), (Value{{"status", 400}, {"message", "Parameter is invalid"}})) << bad;
    }
    EXPECT_EQ(world.requestsFor("Memory"), 0u);
}

// The HTTP status comes from the outer code of the collector's result, while the status member in
// the body comes from the inner code if there is one.
TEST(SystemURIs, MemoryOfflineShowsTheCollectorsInnerCode) {
    ChannelRouteWorld world({{"Memory", FixtureModel::single(Value::object())}});
    // One row: what the fixture collector returns, the text posted, then the HTTP status and the
    // body the client must see.
    struct Case {
        Value result;
        std::string body;
        int status;
        Value answer;
    };
    // With [400, [3, text]] the client gets HTTP 400 and a body status of 3. With [400, "Failed."]
    // there is no inner pair, so both are 400. On success the collector's own text is replaced by
    // "OK".
    const std::vector<Case> cases = {
        {Value::array({200, "Isolate memory successfully."}), R"({"MemoryAddress": 4096})", 200,
         Value{{"status", 200}, {"message", "OK"}}},
        {Value::array({400, Value::array({3, "Parameter error: MemoryAddress."})}), R"({"MemoryAddress": -1})", 400,
         Value{{"status", 3}, {"message", "Parameter error: MemoryAddress."}}},
        {Value::array({400, Value::array({1, "The OS does not support memory isolation."})}),
         R"({"MemoryAddress": 4096})", 400, Value{{"status", 1}, {"message", "The OS does not support memory isolation."}}},
        {Value::array({400, "Failed."}), R"({"MemoryAddress": 1})", 400, Value{{"status", 400}, {"message", "Failed."}}},
        // Refused by the collector service before the collector sees it.
        {Value::array({200, "never"}), "not json", 400, Value{{"status", 400}, {"message", "Request data is not json."}}},
        {Value::array({200, "never"}), R"({"MemoryAddress": 1, "MemoryAddress": 2})", 400,
         Value{{"status", 400}, {"message", "Duplicate attributes: MemoryAddress."}}},
    };
    // Each row installs a new model but keeps the world, so the handler calls add up over the
    // whole table.
    for (const Case& c : cases) {
        FixtureModel memory;
        memory.post = FixtureModel::answer(c.result);
        world.service.setModel("Memory", memory);
        httplib::Result answer = world.post("Systems/1/Memory/Actions/Memory.Offline", c.body);
        // A Result is false when no response arrived, and the lines below dereference it.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << c.body;
        EXPECT_EQ(json(answer), c.answer) << c.body;
    }
    // The body reached the collector as the object the dispatcher checked.
    const std::vector<Value> calls = world.service.handlerCalls();
    // Six rows but four calls: the last two bodies were refused before the handler ran. Index 1 is
    // thus the second row, the one with -1.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], (Value::array({"Memory", "postRequest", Value{{"MemoryAddress", -1}}})));
}

// The world has no models at all, so the collection and the single item give the same 404. Its
// message names the model, unlike the one for an unknown item in a registered model.
TEST(SystemURIs, ProcessorRoutesAnswerAsTheRegistryDictates) {
    ChannelRouteWorld world({});
    for (const char* path : {"Systems/1/Processors", "Systems/1/Processors/CPU1"}) {
        httplib::Result answer = world.get(path);
        EXPECT_EQ(answer->status, 404) << path;
        EXPECT_EQ(json(answer), (Value{{"status", 404}, {"message", "Model name:Processor is not found."}})) << path;
    }
}

TEST(SystemURIs, ProcessorsFromARegisteredCollector) {
    ChannelRouteWorld world({{"Processor", FixtureModel::collection({{"CPU1", {{"Id", "CPU1"}, {"TotalCores", 32}}}})}});
    EXPECT_EQ(json(world.get("Systems/1/Processors"))["Members"][0]["@odata.id"],
              "/redfish/v1/Sms/1/Systems/1/Processors/CPU1");
    const Value cpu = json(world.get("Systems/1/Processors/CPU1"));
    EXPECT_EQ(cpu["Id"], "CPU1");
    EXPECT_EQ(cpu["TotalCores"], 32);
    // The id decodes to "CPU 1" and is refused for its space, as the memory ids are.
    EXPECT_EQ(world.get("Systems/1/Processors/CPU%201")->status, 400);
}

// Runs the real OS and Summary collectors, so the expected values have to come from the host the
// test runs on.
TEST(SystemURIs, SystemAndSummaryFromTheHostCollectors) {
    // The order matters: clear earlier registrations, register the host collectors, then build the
    // world whose class map names them.
    BaseLibClass::resetClassStateForTest();
    Linux::registerHostCollectors();
    ChannelRouteWorld world({}, test::enabledTimers(), {},
                            Value{{"OS", Linux::OSInfo::CLASS_PATH}, {"Summary", Linux::Summary::CLASS_PATH}});
    httplib::Result system = world.get("Systems/1");
    ASSERT_EQ(system->status, 200) << system->body;
    const Value body = json(system);
    // The expected text is read with the same kind of command at run time, which keeps the test
    // independent of the machine.
    EXPECT_EQ(body["Oem"]["Tovane"]["KernelVersion"], CommandManage::execCommand({"uname", "-r"}).data);
    EXPECT_EQ(body["HostName"], CommandManage::execCommand({"hostname"}).data);
    EXPECT_TRUE(body["Oem"]["Tovane"]["ReadOnlyFileSystemList"].is_array());

    httplib::Result summary = world.get("Systems/1/Summary");
    ASSERT_EQ(summary->status, 200) << summary->body;
    // Memory size and disks differ between hosts, so only the JSON types are checked.
    EXPECT_TRUE(json(summary)["TotalSystemMemoryGiB"].is_number()) << summary->body;
    EXPECT_TRUE(json(summary)["Storage"].is_array());
    BaseLibClass::resetClassStateForTest();
}

}  // namespace
}  // namespace kelo
