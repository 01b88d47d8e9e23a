// The web core: the queue of route groups, the six root routes of the
// Redfish tree, and the run operation that binds and serves.
#pragma once

#include "bin/RedfishServer/RfHttpServer.h"
#include "bin/RedfishServer/RfResource.h"
#include "bin/RedfishServer/RfWebApp.h"
#include "bin/RedfishServer/RouteGroup.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelo {

class RedfishURIs {
public:
    // Shared texts of the route groups.
    static constexpr std::string_view PARAMETER_INVALID_TEXT = "Parameter is invalid";
    static constexpr int PARAMETER_INVALID_CODE = 400;
    static constexpr std::string_view INTERNAL_ERROR_TEXT = "Internal server error";
    static constexpr std::string_view QUERY_FAILED_TEXT = "Failed to query the information.";
    static constexpr std::string_view NETWORK_CONFIG_FAILED_TEXT = "Network configuration failed.";

    // Appends a group to the queue (start-up, before rfApi_KeloServer).
    static void registerBluePrint(std::shared_ptr<RouteGroup> group);
    // Takes the queued groups out, in queue order.
    static std::vector<std::shared_ptr<RouteGroup>> takeQueuedGroups();

    // The application: the queued groups in queue order, then the root routes.
    static std::unique_ptr<RfWebApp> buildApp(const RfServiceRoot& root, const RfServiceVersions& versions);
    static void addRootRoutes(RouteTable& routes, const RfServiceRoot& root, const RfServiceVersions& versions);

    // Binds the configured address and port: 0, or 1 after the failure was
    // logged and printed as the start-result line.
    static int bindServer(RfHttpServer& server);
    // Builds the application and serves on the configured address and port
    // (bound first unless the server is bound); host and port serve the
    // first log line. Returns only after a failure, which it has printed as
    // the start-result line: the exit status.
    static int rfApi_KeloServer(const RfServiceRoot& root, const RfServiceVersions& versions, RfHttpServer& server,
                                const std::string& host, int64_t port);
    // The bind host: an IPv6 address with "%" and the NIC name when there is one.
    static std::string bindHost(const std::string& address, const std::string& nicName);

    // The Ethernet interface template's links (VLANs, Statistics, Sff) set or
    // emptied from the port's reply.
    static Value& removeNode(Value& templ, bool vlansDisabled, const std::string& portId, const Value& reply);
};

// The route groups in their fixed order of registration, each new.
std::vector<std::shared_ptr<RouteGroup>> registerAppList();

}  // namespace kelo
