/*
 * Drives RfWebApp without a socket: each test hands a request straight to handle() and looks at
 * the status, headers and body that come back. The fixture fills the route table once per test
 * with handlers that report their own name and the path variables they received, so the body tells
 * which route won. The last test uses handlers that throw, to see how failures are turned into a
 * reply.
 */
#include "bin/RedfishServer/RfWebApp.h"
#include "bin/RedfishServer/tests/FakeRedfishChannel.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// The name is captured by value, so the handler stays valid after this function has returned.
RfHandler named(const std::string& name) {
    return [name](const RfRequest& request) {
        Value vars = Value::object();
        for (const auto& [key, value] : request.pathVars) vars[key] = value;
        return RfResponse::json(200, Value{{"route", name}, {"vars", vars}});
    };
}

class RoutingTest : public ::testing::Test {
protected:
    RoutingTest() {
        RoutesOf(app.routes());
    }
    void RoutesOf(RouteTable& routes) {
        routes.add("/redfish/v1/odata", {"GET"}, AuthKind::None, auth, named("odata"));
        routes.add("/redfish/v1/<sms>", {"GET"}, AuthKind::None, auth, named("sms"));
        // The variable route is added before its fixed neighbour Team, while for Monitors the
        // fixed Overview comes first. Both fixed routes must win, so the order of registration
        // cannot be what decides.
        routes.addPlugin("Systems/1/EthernetInterfaces/<ethId>", {"GET"}, AuthKind::None, auth, named("port"));
        routes.addPlugin("Systems/1/EthernetInterfaces/Team", {"GET", "POST"}, AuthKind::None, auth, named("team"));
        routes.addPlugin("Managers/Kelo/Monitors/Overview", {"GET", "PATCH"}, AuthKind::None, auth, named("overview"));
        routes.addPlugin("Managers/Kelo/Monitors/<timerId>", {"GET", "PATCH"}, AuthKind::None, auth, named("timer"));
        // This route and the next both match Team/t1 but share no method: DELETE belongs to the
        // fixed segment, GET to the variable one.
        routes.addPlugin("Team/<teamId>", {"DELETE"}, AuthKind::None, auth, named("teamDelete"));
        routes.addPlugin("<x>/<teamId>", {"GET"}, AuthKind::None, auth, named("anyGet"));
    }
    // A wrong status is recorded without ending the test, and a body that is not JSON comes back
    // as a default Value.
    Value answer(const std::string& method, const std::string& path, int expected = 200) {
        RfRequest request;
        request.method = method;
        request.path = path;
        const RfResponse response = app.handle(request);
        EXPECT_EQ(response.status, expected) << method << " " << path;
        return parseJsonText(response.body).value_or(Value());
    }
    // Declared before app and therefore destroyed after it, so the object given to the routes
    // outlives the table that received it.
    RfHTTPBasicOrTokenAuth auth;
    RfWebApp app;
};

TEST_F(RoutingTest, SlashTwinsAndFixedSegmentsFirst) {
    EXPECT_EQ(answer("GET", "/redfish/v1/odata")["route"], "odata");
    EXPECT_EQ(answer("GET", "/redfish/v1/odata/")["route"], "odata");
    EXPECT_EQ(answer("GET", "/redfish/v1/Sms/")["vars"]["sms"], "Sms");
    EXPECT_EQ(answer("GET", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/Team")["route"], "team");
    // Colons, dots and the underscore reach the variable unchanged, and the trailing slash is not
    // part of its value.
    EXPECT_EQ(answer("GET", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/0000:3b:00.0_0000:3c:00.0/")["vars"]["ethId"],
              "0000:3b:00.0_0000:3c:00.0");
    EXPECT_EQ(answer("PATCH", "/redfish/v1/Sms/1/Managers/Kelo/Monitors/Overview")["route"], "overview");
    EXPECT_EQ(answer("GET", "/redfish/v1/Sms/1/Managers/Kelo/Monitors/Nic")["vars"]["timerId"], "Nic");
    // A fixed segment whose route lacks the method gives way to a variable route that has it.
    EXPECT_EQ(answer("GET", "/redfish/v1/Sms/1/Team/t1")["route"], "anyGet");
    // The route was registered for GET alone, yet it also answers HEAD.
    EXPECT_EQ(answer("HEAD", "/redfish/v1/odata")["route"], "odata");
}

TEST_F(RoutingTest, NotFoundAndMethodNotAllowed) {
    const Value notFound = answer("GET", "/redfish/v1/odata/extra", 404);
    // The status in this body is a string, whereas the 500 reply further down carries a number.
    EXPECT_EQ(notFound, parseJsonText(R"({"status": "404", "message": "The requested URL was not found on the server."})").value());
    // Only one trailing slash is forgiven: a doubled slash is not collapsed, and an empty segment
    // does not count as a value for <sms>.
    answer("GET", "/redfish/v1//", 404);
    answer("GET", "/redfish//v1", 404);
    answer("GET", "/nothing", 404);
    answer("GET", "", 404);
    answer("POST", "/redfish/v1/odata", 405);
    // Both Team and <ethId> match this path and neither has DELETE, so the answer is 405 and not
    // 404.
    answer("DELETE", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/Team", 405);
    RfRequest request;
    request.method = "PUT";
    request.path = "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/Team";
    // GET is held by both matching routes but is named once.
    EXPECT_EQ(app.handle(request).header("Allow"), "GET, POST");
}

TEST_F(RoutingTest, DuplicateRouteIsAProgrammingError) {
    // The constructor has already added this path without the slash, and the two spellings count
    // as one route.
    EXPECT_THROW(app.routes().add("/redfish/v1/odata/", {"GET"}, AuthKind::None, auth, named("again")),
                 std::logic_error);
    EXPECT_THROW(app.routes().add("relative", {"GET"}, AuthKind::None, auth, named("x")), std::logic_error);
}

TEST(WebApp, HandlerFailuresBecomeThe500Reply) {
    RfHTTPBasicOrTokenAuth auth;
    RfWebApp app;
    app.routes().add("/throw", {"GET"}, AuthKind::None, auth,
                     [](const RfRequest&) -> RfResponse { throw std::runtime_error("bad template"); });
    app.routes().add("/channel", {"GET"}, AuthKind::None, auth,
                     [](const RfRequest&) -> RfResponse { throw ChannelFailure("timed out"); });
    // Both exception types must give the same body, which does not contain the text of the
    // exception.
    for (const char* path : {"/throw", "/channel"}) {
        RfRequest request;
        request.method = "GET";
        request.path = path;
        const RfResponse response = app.handle(request);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(response.body, R"({"status": 500, "message": "Internal server error"})");
    }
}

}  // namespace
}  // namespace kelo
