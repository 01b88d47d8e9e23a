// Every route of the event, system, power, GPU, NPU, InfiniBand, log, task,
// update and manager groups, listed here from their descriptions (apart from
// the groups' own tables), each checked for what its kind promises: the
// token demanded, the plug-in pair compared, the slash twin answered alike,
// and the token verified up front (T) or left to the collector service (S,
// none).
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/common/ConfigStore/ConfigStoreCollectors.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// In the test of single routes T and S are expected to look the same from outside. None differs in
// three places: its 401 has no WWW-Authenticate header, another plug-in pair is still answered,
// and a wrong token reaches the collector service. T and S are told apart only by the path counts
// at the end.
enum class Kind { T, S, None };

// One row of the table, and one test case. The path has no leading slash because it is appended to
// a prefix that ends with the plug-in pair, and the body is sent only for POST and PATCH.
struct Route {
    std::string path;  // below /redfish/v1/<sms>/<smsID>/
    std::string method;
    Kind kind;
    std::string body;
    bool ifMatch = false;
    // The answer to a wrong token once the plug-in pair is held (a body is
    // never read for a wrong token, so every write with one is 401).
    int wrongTokenStatus = 401;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Route.
// Failures then print, for instance, "GET Systems/1" in place of the raw bytes of the struct.
void PrintTo(const Route& route, std::ostream* out) { *out << route.method << " " << route.path; }

// CARD and PORT appear both in the request paths and as keys of the fixture collections in
// everyModel(). The two uses must agree, or the routes for single devices would find no entry.
const std::string CARD = "0000:3b:00.0";
const std::string PORT = "0000:5e:00.0_0000:5e:00.1";

std::string subscriptionBody() {
    return R"({"Destination": "/redfish/v1/Events", "EventTypes": ["ResourceUpdated"],)"
           R"( "HttpHeaders": [{"X-Auth-Token": "e"}]})";
}

// Adding a row here usually calls for a model in everyModel() as well, because each row must
// answer 200 when the right token is sent.
std::vector<Route> routes() {
    const std::string event = R"({"Events": [{"EventType": "Alert", "OriginOfCondition": {"@odata.id": "/x"}}]})";
    const std::string upgrade = R"({"ImageURI": "a", "SignalURI": "b", "ImageType": "Kelo", "TransferProtocol": "HTTPS",)"
                                R"( "ActiveMethod": "Immediately", "Parameter": ""})";
    const std::string collect = R"({"Type": "Kelo", "TargetDevice": "192.0.2.1", "MaxLogSizeMib": 0, "Protocol": "SFTP",)"
                                R"( "Port": 22, "User": "u", "Password": "p", "LogPath": "/tmp"})";
    return {
        // Event
        {"EventService", "GET", Kind::T, ""},
        {"EventService/Subscriptions", "GET", Kind::S, ""},
        {"EventService/Subscriptions", "POST", Kind::S, subscriptionBody()},
        {"EventService/Subscriptions/1", "GET", Kind::S, ""},
        {"UpdateService", "GET", Kind::S, ""},
        {"EventService/EventReceiver", "POST", Kind::None, event},
        {"EventService/EventReceiverAlert", "POST", Kind::None, event},
        // System
        {"Systems", "GET", Kind::T, ""},
        {"Systems/1", "GET", Kind::S, ""},
        {"Systems/1/Summary", "GET", Kind::S, ""},
        {"Systems/1/Processors/CPU1", "GET", Kind::S, ""},
        {"Systems/1/Memory", "GET", Kind::S, ""},
        {"Systems/1/Memory/DIMM0", "GET", Kind::S, ""},
        {"Systems/1/Memory/Actions/Memory.Offline", "POST", Kind::S, R"({"MemoryAddress": 4096})"},
        // Power
        {"Systems/1/Power", "GET", Kind::T, ""},
        {"Systems/1/Power/1", "GET", Kind::T, ""},
        {"Systems/1/Power/1/Actions/PowerCapping.Configure", "POST", Kind::S, R"({"PowerCappingEnabled": false})"},
        // GPU, NPU
        {"Systems/1/GPUs", "GET", Kind::S, ""},
        {"Systems/1/GPUs/" + CARD, "GET", Kind::S, ""},
        {"Systems/1/GPUs/" + CARD + "/Summary", "GET", Kind::S, ""},
        {"Systems/1/NPUs", "GET", Kind::S, ""},
        {"Systems/1/NPUs/" + CARD, "GET", Kind::S, ""},
        {"Systems/1/NPUs/" + CARD + "/Summary", "GET", Kind::S, ""},
        // InfiniBand
        {"Systems/1/InfiniBands", "GET", Kind::S, ""},
        {"Systems/1/InfiniBands/" + PORT, "GET", Kind::S, ""},
        {"Systems/1/InfiniBands/" + PORT + "/Sff", "GET", Kind::S, ""},
        {"Systems/1/InfiniBands/" + PORT + "/Sff/Diagnostic", "GET", Kind::S, ""},
        // Log
        {"Systems/1/LogServices", "GET", Kind::T, ""},
        {"Systems/1/LogServices/Kelo", "GET", Kind::T, ""},
        {"Systems/1/LogServices/Kelo/Actions/LogService.CollectLog", "POST", Kind::S, collect},
        {"Systems/1/Processors", "GET", Kind::S, ""},
        // Task
        {"TaskService", "GET", Kind::T, ""},
        {"TaskService/Tasks", "GET", Kind::S, ""},
        {"TaskService/Tasks/7", "GET", Kind::S, ""},
        {"TaskService/Tasks/Actions/TaskService.StopTask", "POST", Kind::S, R"({"TaskId": 7})"},
        // Update
        {"UpdateService/FirmwareInventory", "GET", Kind::S, ""},
        {"UpdateService/FirmwareInventory/Kelo", "GET", Kind::S, ""},
        {"UpdateService/Progress", "GET", Kind::S, ""},
        {"UpdateService/SoftwareInventory", "GET", Kind::S, ""},
        {"UpdateService/SoftwareInventory/Kelo", "GET", Kind::S, ""},
        {"UpdateService/Actions/UpdateService.SimpleUpdate", "POST", Kind::S, upgrade},
        {"UpdateService/Actions/UpdateService.AsynchronousUpdate", "POST", Kind::S, upgrade},
        {"UpdateService/Actions/UpdateService.EffectiveUpdate", "POST", Kind::S,
         R"({"ImageType": "Kelo", "ActiveMethod": "Immediately"})"},
        // Manager
        {"Managers", "GET", Kind::T, ""},
        {"Managers/SyslogService", "GET", Kind::S, ""},
        {"Managers/SyslogService", "PATCH", Kind::S, "{}", true},
        {"Managers/SyslogService/Actions/Manager.Reset", "POST", Kind::S, "{}"},
        {"Managers/Kelo", "GET", Kind::S, ""},
        {"Managers/Kelo/DateTime", "GET", Kind::S, ""},
        {"Managers/Kelo/WatchDog", "GET", Kind::S, ""},
        {"Managers/Kelo/WatchDog", "PATCH", Kind::S, R"({"Enable": true, "FeedTime": 5, "TimeOut": 60})", true},
        {"Managers/Kelo/OAM", "GET", Kind::S, ""},
        {"Managers/Kelo/OAM", "PATCH", Kind::S, R"({"Enable": true})", true},
        {"Managers/Kelo/Actions/Manager.Reset", "POST", Kind::S, R"({"ResetType": "ForceRestart"})"},
    };
}

// Fixture collectors under which every route above answers 200.
std::map<std::string, FixtureModel> everyModel() {
    // The reply shared by the writes that have nothing more to return than a status and a text.
    auto ok = FixtureModel::answer(Value::array({200, "OK"}));
    // Stands for a collector that starts a task: the id is left in the collector's TaskId
    // attribute and the call itself returns null. The id is captured by value because the inner
    // function runs long after withTask has returned.
    auto withTask = [](Value id) {
        return [id](Collector& self, const Value&, const CallArgs&) -> Value {
            self.setAttribute("TaskId", id);
            return nullptr;
        };
    };
    std::map<std::string, FixtureModel> models;
    models["OS"] = FixtureModel::single({{"HostName", "h"}});
    models["Summary"] = FixtureModel::single({{"TotalCPUUsage", 1}});
    // The outer key of a collection is the id at the end of the path: CPU1 here serves
    // Systems/1/Processors/CPU1, and "7" below serves TaskService/Tasks/7.
    models["Processor"] = FixtureModel::collection({{"CPU1", {{"Id", "CPU1"}}}});
    models["Memory"] = FixtureModel::collection({{"DIMM0", {{"Name", "DIMM0"}}}});
    // Set after the assignment above, which replaces the whole model and would discard a post
    // function set earlier.
    models["Memory"].post = ok;
    // Indexing the map creates the entry, so a model that is only written to needs no data of its
    // own.
    models["Power"].post = ok;
    for (const std::string kind : {"GPU", "NPU"}) {
        models[kind] = FixtureModel::collection({{CARD, {{"Name", kind}}}});
        // The summary is a separate model, GPUSummary or NPUSummary, keyed by the same card as the
        // device itself.
        models[kind + "Summary"] = FixtureModel::collection({{CARD, {{"Utilization", Value::object()}}}});
    }
    for (const std::string model : {"Infiniband", "InfinibandSff", "InfinibandSffDiag"}) {
        models[model] = FixtureModel::collection({{PORT, {{"Name", "ib0"}}}});
    }
    models["LogCollect"].post = withTask(3);
    models["Task"] = FixtureModel::collection({{"7", {{"TaskState", "Running"}}}});
    models["Task"].post = ok;
    models["FirmwareInventory"] = FixtureModel::collection({{"Kelo", {{"Version", "1"}}}});
    models["SoftwareInventory"] = FixtureModel::collection({{"Kelo", {{"Version", "1"}}}});
    models["StatusInquiry"] = FixtureModel::single({{"Status", "Idle"}});
    models["Upgrade"].post = ok;
    models["AsyncUpgrade"].post = withTask(4);
    // A null id covers the case where the collector accepts the request without naming a task; the
    // route must still answer 200.
    models["AsyncEffect"].post = withTask(nullptr);
    // The ETag values s, w and o in these models must equal what etagOf() returns for the same
    // resources, since the PATCH requests send them back in If-Match.
    models["Syslog"] = FixtureModel::single({{"ServiceEnabled", true}, {"ETag", "s"}});
    models["Syslog"].post = ok;
    // Map keys are case-sensitive, so this is a different entry from "Syslog" above: the PATCH
    // function sits under the lower-case name, the data and the POST function under the other.
    models["syslog"].patch = ok;
    models["Kelo"] = FixtureModel::single({{"FirmwareVersion", "1"}});
    models["DateTime"] = FixtureModel::single({{"DateTime", "2024-01-01T00:00:00+00:00"}});
    models["watchDog"] = FixtureModel::single({{"Enable", true}, {"FeedTime", 5}, {"TimeOut", 60}, {"ETag", "w"}});
    models["watchDog"].patch = ok;
    models["OAMConfig"] = FixtureModel::single({{"Enable", true}, {"ETag", "o"}});
    models["OAMConfig"].patch = ok;
    models["ResetService"].post = ok;
    return models;
}

class RouteList : public ::testing::TestWithParam<Route> {
protected:
    // Sends the request of the current row to any path, so the same method, body and headers can
    // be tried on the slash twin and on another plug-in pair. An empty token means that no
    // X-Auth-Token header is sent at all, which is not the same as an empty header. A method other
    // than GET or POST goes out as PATCH.
    httplib::Result send(ChannelRouteWorld& world, const std::string& path, const std::optional<std::string>& token) {
        const Route& route = GetParam();
        httplib::Headers headers;
        if (token) headers.emplace("X-Auth-Token", *token);
        if (route.ifMatch) headers.emplace("If-Match", route.method == "PATCH" ? etagOf(route.path) : "");
        const auto client = world.server->client();
        if (route.method == "GET") return client->Get(path, headers);
        if (route.method == "POST") return client->Post(path, headers, route.body, "application/json");
        return client->Patch(path, headers, route.body, "application/json");
    }
    // Takes the path as written in the table, without prefix. A path that is not listed gets "s",
    // the ETag of the Syslog model.
    static std::string etagOf(const std::string& path) {
        if (path == "Managers/Kelo/WatchDog") return "w";
        if (path == "Managers/Kelo/OAM") return "o";
        return "s";
    }
};

TEST_P(RouteList, BehavesAsItsKindPromises) {
    const Route& route = GetParam();
    // Registered before the world is built, because the world is given this class by its path as
    // the SchemaValidator.
    SchemaValidatorCollector::registerClass();
    // Each row gets a world of its own, so no task, token or recorded request carries over from
    // another route. The requests then run in a fixed order: no token, the right one, another
    // pair, and a wrong token last.
    ChannelRouteWorld world(everyModel(), test::enabledTimers(), {},
                            Value{{"SchemaValidator", SchemaValidatorCollector::CLASS_PATH}});
    const std::string path = std::string(ChannelRouteWorld::PREFIX) + route.path;
    const std::string good = ChannelRouteWorld::token();

    // No token.
    httplib::Result bare = send(world, path, std::nullopt);
    // A Result without a response must not be dereferenced, so each one is asserted before its
    // status is read.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    // The inner parentheses keep the commas of the braced list from being taken as separators
    // between macro arguments.
    EXPECT_EQ(json(bare), (Value{{"status", 401}, {"message", "Unauthorized Access."}}));
    if (route.kind == Kind::None) {
        EXPECT_FALSE(bare->has_header("WWW-Authenticate"));  // the collector service refused it
    } else {
        EXPECT_EQ(bare->get_header_value("WWW-Authenticate"), "Basic realm=\"Authentication Required\"");
    }

    // The right token: the route and its slash twin answer alike.
    httplib::Result plain = send(world, path, good);
    // With the path Systems/1 this asks for Systems/1/ and compares the whole body, so links in
    // the reply may not depend on how the URL was spelled.
    httplib::Result twin = send(world, path + "/", good);
    ASSERT_TRUE(plain && twin);
    EXPECT_EQ(plain->status, 200) << plain->body;
    EXPECT_EQ(twin->status, plain->status);
    EXPECT_EQ(twin->body, plain->body);
    // Both names are needed: "oDataPrefixID" does not contain "oDataID", so searching for one
    // would miss the other.
    for (const char* placeholder : {"oDataID", "oDataPrefixID"})
        EXPECT_EQ(plain->body.find(placeholder), std::string::npos) << plain->body;

    // Another plug-in pair.
    httplib::Result other = send(world, "/redfish/v1/Sms/2/" + route.path, good);
    ASSERT_TRUE(other);
    if (route.kind == Kind::None) {
        // Routes of this kind do not compare the pair, so Sms/2 gets the same success as the pair
        // in the prefix.
        EXPECT_EQ(other->status, 200) << other->body;
    } else {
        // The right token does not help here: a foreign pair looks like an unknown URL, with the
        // same body as a path that matches no route.
        EXPECT_EQ(other->status, 404);
        EXPECT_EQ(json(other), (Value{{"status", "404"}, {"message", "The requested URL was not found on the server."}}));
    }

    // A wrong token once the pair is held.
    world.service.clearRequests();
    httplib::Result wrong = send(world, path, std::string(64, 'f'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, route.wrongTokenStatus) << wrong->body;
    size_t modelRequests = 0;
    for (const std::string& text : world.service.requests()) {
        const SocketModel record = SocketModel::getSockModel(parseJsonText(text).value_or(Value::object()));
        // These two methods are left out of the count, so they may occur without failing the test.
        // Zero therefore means that no request for a model reached the service.
        if (record.method != "getTarnSmsInfo" && record.method != "getTimersCfg") ++modelRequests;
    }
    if (route.kind == Kind::None) {
        EXPECT_GT(modelRequests, 0u) << "the collector service verifies the subscription token";
    } else {
        // Kind S too: the token gate refuses it before the handler (and the body).
        EXPECT_EQ(modelRequests, 0u) << "the token is verified before the handler";
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteList, ::testing::ValuesIn(routes()),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique. "GET" with Systems/1/GPUs/0000:3b:00.0 becomes
                             // GET_Systems_1_GPUs_0000_3b_00_0, and the leading method keeps the
                             // GET and the POST of one path apart.
                             std::string name = info.param.method + "_" + info.param.path;
                             for (char& c : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// All thirteen groups together, without the web core's root routes.
TEST(RouteGroups, HoldTheirPathsByKind) {
    test::TempInstallRoot root;
    RfServiceRoot tree(profileDirectory());
    RouteTable routes;
    for (const std::shared_ptr<RouteGroup>& group : registerAppList()) {
        // Each group is given the template tree before it registers its routes. The tree is a
        // local declared ahead of the table, so the pointer stays valid for the whole test.
        group->root = &tree;
        group->registerRoutes(routes);
    }
    // The three counts by kind add up to the total, 11 + 91 + 2 = 104, so no path is counted under
    // two kinds. A new or removed path changes the total and one of the kinds.
    EXPECT_EQ(routes.pathCount(), 104u);
    EXPECT_EQ(routes.pathCount(AuthKind::T), 11u);
    EXPECT_EQ(routes.pathCount(AuthKind::S), 91u);
    EXPECT_EQ(routes.pathCount(AuthKind::None), 2u);
}

}  // namespace
}  // namespace kelo
