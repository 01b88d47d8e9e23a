// The world of the route tests: a temporary install root with the shipped
// templates, a collector service of fixture collectors behind the real
// channel and dispatcher, and the Redfish server on a loopback port that
// reaches it over the channel.
#pragma once

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishChannelClient.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/tests/RedfishTestServer.h"
#include "testsupport/FixtureCollectorService.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelo::test {

// A timer table in which every resource the routes test for is enabled.
inline Value enabledTimers() {
    return Value{
        {"Nic", {{"action", {{"Nic_Dynamic", Value::object()}, {"OAM_Dynamic", Value::object()}}}}},
        {"Processor", {{"action", {{"Processor_Dynamic", Value::object()}}}}},
        {"Memory", {{"action", {{"Memory_Dynamic", Value::object()}}}}},
        {"GPU", {{"action", {{"GPU_Dynamic", Value::object()}}}}},
        {"NPU", {{"action", {{"NPU_Dynamic", Value::object()}}}}},
        {"Infiniband",
         {{"action", {{"Infiniband_Dynamic", Value::object()}, {"InfinibandSff_Dynamic", Value::object()}}}}},
    };
}

class ChannelRouteWorld {
public:
    static constexpr const char* PREFIX = "/redfish/v1/Sms/1/";

    // The root is prepared (templates removed, files written) before the
    // server reads its template tree.
    explicit ChannelRouteWorld(std::map<std::string, FixtureModel> models, Value timers = enabledTimers(),
                               const std::function<void(TempInstallRoot&)>& prepare = {},
                               const Value& realClasses = Value::object())
        : service(root, std::move(models), std::move(timers), realClasses) {
        if (prepare) prepare(root);
        RedfishGlobals::resetCachesForTest();
        setRedfishChannel(std::make_shared<RedfishChannelClient>(service.client()));
        server = std::make_unique<RedfishTestServer>(false);
    }
    ~ChannelRouteWorld() {
        server.reset();
        setRedfishChannel(nullptr);
        RedfishGlobals::resetCachesForTest();
    }

    static std::string token() { return FixtureCollectorService::token(); }
    static httplib::Headers withToken(const std::string& value = token()) { return {{"X-Auth-Token", value}}; }

    // Requests below /redfish/v1/Sms/1/ with the agent token (headers replace it).
    httplib::Result get(const std::string& sub, const httplib::Headers& headers = withToken()) {
        return server->client()->Get(PREFIX + sub, headers);
    }
    httplib::Result post(const std::string& sub, const std::string& body,
                         const httplib::Headers& headers = withToken()) {
        return server->client()->Post(PREFIX + sub, headers, body, "application/json");
    }
    httplib::Result patch(const std::string& sub, const std::string& body, const httplib::Headers& headers) {
        return server->client()->Patch(PREFIX + sub, headers, body, "application/json");
    }

    // The model requests the channel carried for one model.
    size_t requestsFor(const std::string& model) const { return service.requestsFor(model).size(); }

    TempInstallRoot root;
    FixtureCollectorService service;
    std::unique_ptr<RedfishTestServer> server;
};

inline Value json(const httplib::Result& result) {
    if (!result) return Value("<no answer>");
    return parseJsonText(result->body).value_or(Value("<not json: " + result->body + ">"));
}

}  // namespace kelo::test
