// The agent's configuration resources below its manager resource: Base
// (config/Kelo.ini), Monitors with one resource per collection timer and
// their Overview (config/Monitor.ini), and Logs (the two logging files).
// They belong to the manager side of the tree ("Manager") and register as a
// route group of their own beside the other manager routes.
//
// The server never opens these files: it reads them from the collector
// service's configuration store (model ConfigFile) and has every resource it
// builds checked by the schema validator (model SchemaValidator), both over
// the request channel. A GET answers an ETag; a PATCH must send it back in
// If-Match and the store refuses the change when the file moved on since.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"
#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class ManagerConfigURIs : public RouteGroup {
public:
    static constexpr std::string_view IF_MATCH_SYNTAX_ERROR = "Invalid input syntax for If-Match key.";
    static constexpr std::string_view TIMER_INFO_ERROR = "Failed to obtain timer information from config file.";
    static constexpr std::string_view SCHEMA_FILE_ERROR = "Failed to get schema file.";
    static constexpr std::string_view TEMPLATE_ERROR = "Invalid json template.";

    ManagerConfigURIs() : RouteGroup("Manager") {}

    // Adds the five paths (each with and without a trailing slash), kind S.
    void registerRoutes(RouteTable& routes) override;

    // Route handlers: GET, and PATCH where the resource is writable.
    RfResponse rfHandleKeloBase(const RfRequest& request) const;
    RfResponse rfHandleKeloMonitor(const RfRequest& request) const;
    RfResponse rfHandleKeloMonitorTimer(const RfRequest& request) const;
    RfResponse rfHandleExtendedMonitor(const RfRequest& request) const;
    RfResponse rfHandleKeloLogging(const RfRequest& request) const;

    // GET builders.
    RfResponse getKeloBASEConfig(const RfRequest& request) const;
    RfResponse getMonitorCollection(const RfRequest& request) const;
    RfResponse getMonitorTimerConfig(const RfRequest& request, const std::string& timerId) const;
    RfResponse getMonitorOverviewConfig(const RfRequest& request) const;
    RfResponse getKeloLoggingConfig(const RfRequest& request) const;

    // Both logging files read and merged: [200, merged content] or the first
    // failed read's pair; nullopt when a reply is no result pair.
    static std::optional<Value> rpcGetLoggingCfgInfo(const Value& token);

    // The timer table's key for a Redfish timer id (LocalEvent is EventCheck).
    static std::string timerFileKey(const std::string& timerId);
    static bool isWhitelistedTimer(std::string_view timerId);

    // Sets the six timer properties and TimerActionStatus of a resource from
    // one entry of the timer table.
    static void handleTimerInfo(Value& resource, const Value& entry);
    // The level a logger shows: its logger and handler sections combined.
    static Value handleLoggingLevel(const Value& content, std::string_view loggerId);
    // Interval bounds of one timer node of a schema, from the timer entry.
    static void setIntervalBounds(Value& intervalNode, const Value& minimum, const Value& maximum);

private:
    // The common PATCH sequence; subResource is the timer id or Overview.
    RfResponse patchConfig(const RfRequest& request, std::string_view configId,
                           const std::optional<std::string>& subResource) const;
    // A private copy of the node's template, or nullopt without data.
    std::optional<Value> templateOf(std::string_view node) const;
};

}  // namespace kelo
