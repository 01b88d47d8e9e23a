/*
 * Turns requests for the agent's configuration into calls to the configuration store and answers
 * with resources that passed their schema. A GET copies a template, reads the store, puts the
 * plug-in pair and the configuration values into the copy and has it validated. A PATCH goes
 * through patchConfig, which hands the body to the store and then runs the GET builder of the same
 * resource for its answer. No configuration is kept between requests, so each answer rests on a
 * fresh read. File names and Redfish names of timers, options and loggers are matched through
 * tables.
 */
#include "bin/RedfishServer/ManagerConfigURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Result.h"

#include <algorithm>
#include <initializer_list>

namespace kelo {

namespace {

using RG = RedfishGlobals;
using RC = RfConstCommon;

// Names under which templateOf finds the templates. Without its template a resource answers 404,
// to a GET as well as to a PATCH.
constexpr std::string_view BASE_NODE = "managers.managerKelo.base";
constexpr std::string_view MONITOR_NODE = "managers.managerKelo.monitor";
constexpr std::string_view TIMER_NODE = "managers.managerKelo.monitor.timer";
constexpr std::string_view OVERVIEW_NODE = "managers.managerKelo.monitor.overview";
constexpr std::string_view LOGS_NODE = "managers.managerKelo.logs";

// Base, Monitors and Logs give the validator just the schema name. The timer and overview schemas
// are loaded here instead, because their interval bounds are filled in for each request.
constexpr std::string_view SCHEMA_KELO = "RfKELO";
constexpr std::string_view SCHEMA_MONITOR = "RfMonitor";
constexpr std::string_view SCHEMA_TIMER = "RfMonitorTimer";
constexpr std::string_view SCHEMA_OVERVIEW = "RfMonitorOverview";
constexpr std::string_view SCHEMA_LOGGING = "RfLogging";

log::Logger& logger() { return log::httpLogger(); }

using route::sms;
using route::smsID;

// Content from the store carries its ETag as an ordinary member, under a key made of a fixed
// prefix and the configuration id. Code that walks the content has to reckon with it.
std::string etagMember(std::string_view id) { return std::string(RC::RESOURCE_ETAG) + std::string(id); }

// The answer to a failed read: the code with the table's text for it.
RfResponse readFailure(int64_t code) {
    // A code without a text in the table gets a null message rather than an empty one.
    const std::string_view text = RfErrorCode::statusText(static_cast<int>(code));
    return RG::makeSimpleErrorResponse(code, text.empty() ? Value() : Value(std::string(text)));
}

// An unchanged configuration counts as a good read too. The PATCH path does not use this test and
// accepts OK alone.
bool readSucceeded(int64_t code) { return code == RfErrorCode::OK || code == RfErrorCode::NO_CONTENT_CHANGE; }

// One configuration read as a result pair; nullopt when the reply is none.
std::optional<ResultPair> readConfig(std::string_view id, const Value& token) {
    const Value reply = RG::rpcGetCfgInfo(std::string(id), true, token);
    RG::logChannelReply("ConfigFile", reply);
    return ResultPair::fromValue(reply);
}

// The content without its ETag member: empty when nothing else is in it.
bool contentIsEmpty(const Value& content, std::string_view id) {
    // Anything that is not an object counts as empty. Callers that pass this check can therefore
    // use find and items on the content.
    if (!content.is_object()) return true;
    for (const auto& [key, value] : content.items()) {
        if (key != etagMember(id)) return false;
    }
    return true;
}

// A missing ETag, or one that is not a string, gives an empty string and not an error.
std::string etagOf(const Value& content, std::string_view id) {
    if (!content.is_object()) return {};
    const auto it = content.find(etagMember(id));
    return it != content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The template's text with the plug-in pair in place, parsed again.
std::optional<Value> withPlugin(const Value& templ, const RfRequest& request, std::string_view extraFrom = {},
                                std::string_view extraTo = {}) {
    // The replacement works on the whole JSON text, so placeholders are filled wherever they
    // stand, in links as well as in values. Text that no longer parses gives nullopt, which the
    // GET builders turn into an error answer.
    std::string text = RG::replacePluginNameAndID(toJsonText(templ), sms(request), smsID(request));
    if (!extraFrom.empty()) {
        // The timer id is whitelisted, so it never needs escaping in JSON text.
        text = RG::replaceAll(std::move(text), extraFrom, extraTo);
    }
    return parseJsonText(text);
}

// A schema read from the store with its references inlined.
std::optional<Value> inlinedSchema(std::string_view name) {
    std::optional<Value> schema = RG::loadSchemaFile(std::string(name));
    // An empty schema is treated like a missing one, so that no resource is validated against a
    // schema without rules.
    if (!schema || schema->empty()) {
        logger().error("%s", ManagerConfigURIs::SCHEMA_FILE_ERROR);
        return std::nullopt;
    }
    // The schema is both the document being changed and the source of the definitions. Afterwards
    // nodeAt can walk it by plain member names, with no reference in between to follow.
    CommonMethods::replaceContentInfo(*schema, *schema, RC::SCHEMA_JSON_POINTER);
    return schema;
}

// A node of an object by its member path; null when any step is missing.
Value* nodeAt(Value& root, std::initializer_list<std::string_view> path) {
    // The pointer leads into the caller's object, so writes through it change that object, and it
    // is valid just as long as the object keeps its structure. With the path {"a", "b"}, {"a":
    // {"b": 1}} gives the node 1, while {"a": 5} gives null because 5 has no members.
    Value* node = &root;
    for (std::string_view step : path) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(std::string(step));
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

RfResponse validationFailure(const std::pair<int, std::string>& result) {
    return RG::makeSimpleErrorResponse(result.first, result.second);
}

// Validation against an already loaded schema: only the validator's own true passes.
bool validWithSchema(const Value& schema, const Value& resource, const Value& token) {
    // The schema itself is sent, not its name, because the caller may have changed the interval
    // bounds in this copy.
    if (RG::rpcSchemaValidate(schema, resource, false, token) == Value(true)) return true;
    logger().error("%s", RfErrorCode::SCHEMA_VALIDATE_FAILED_ERRINFO);
    return false;
}

RfResponse schemaValidateFailure() {
    return RG::makeSimpleErrorResponse(RfErrorCode::SCHEMA_VALIDATE_FAILED_ERROR,
                                       std::string(RfErrorCode::SCHEMA_VALIDATE_FAILED_ERRINFO));
}

RfResponse schemaFileFailure() {
    return RG::makeSimpleErrorResponse(RfErrorCode::ERROR, std::string(RfErrorCode::ERROR_INFO));
}

// The Redfish name of a Kelo.ini option; the option's own name outside the table.
std::string redfishName(const std::string& option) {
    const std::string_view* name = lookup(RC::KELO_CONFIG_REDFISH_FORMAT, option);
    return name ? std::string(*name) : option;
}

// The result is empty for a level that is no string or whose name is not in the table;
// handleLoggingLevel then shows the level as it was stored.
std::optional<int> levelNumber(const Value& level) {
    if (!level.is_string()) return std::nullopt;
    const int* number = lookup(RC::LOGGING_LEVEL, level.get_ref<const std::string&>());
    return number ? std::optional<int>(*number) : std::nullopt;
}

}  // namespace

// --- Registration ------------------------------------------------------------

void ManagerConfigURIs::registerRoutes(RouteTable& routes) {
    // The handlers are captured through this, so the group must live as long as the table can call
    // them.
    routes.addPlugin("Managers/Kelo/Base", {"GET", "PATCH"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfHandleKeloBase(r); });
    routes.addPlugin("Managers/Kelo/Monitors", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfHandleKeloMonitor(r); });
    // Overview also fits the <timerId> pattern of the next route, but it needs its own handler:
    // the two resources use different templates and schemas.
    routes.addPlugin("Managers/Kelo/Monitors/Overview", {"GET", "PATCH"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfHandleExtendedMonitor(r); });
    routes.addPlugin("Managers/Kelo/Monitors/<timerId>", {"GET", "PATCH"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfHandleKeloMonitorTimer(r); });
    routes.addPlugin("Managers/Kelo/Logs", {"GET", "PATCH"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfHandleKeloLogging(r); });
}

std::optional<Value> ManagerConfigURIs::templateOf(std::string_view node) const {
    return route::templateOf(root, node);
}

// --- Handlers ------------------------------------------------------------------

RfResponse ManagerConfigURIs::rfHandleKeloBase(const RfRequest& request) const {
    if (request.method == "PATCH") {
        // The template is checked before the store is called. Otherwise a change could be written
        // to a resource that this server cannot show and answers with 404 on a GET.
        if (!templateOf(BASE_NODE)) return RG::make404ErrorResp();
        return patchConfig(request, RC::KELO_BASE, std::nullopt);
    }
    return getKeloBASEConfig(request);
}

RfResponse ManagerConfigURIs::rfHandleKeloMonitor(const RfRequest& request) const {
    return getMonitorCollection(request);
}

RfResponse ManagerConfigURIs::rfHandleKeloMonitorTimer(const RfRequest& request) const {
    const std::string timerId = request.pathVar("timerId");
    // The id comes from the path and is later put into JSON text unescaped, so it has to pass the
    // whitelist before anything else uses it.
    if (!isWhitelistedTimer(timerId)) return RG::make404ErrorResp();
    if (request.method == "PATCH") {
        if (!templateOf(TIMER_NODE)) return RG::make404ErrorResp();
        return patchConfig(request, RC::KELO_MONITOR, timerId);
    }
    return getMonitorTimerConfig(request, timerId);
}

RfResponse ManagerConfigURIs::rfHandleExtendedMonitor(const RfRequest& request) const {
    if (request.method == "PATCH") {
        if (!templateOf(OVERVIEW_NODE)) return RG::make404ErrorResp();
        // The store gets the same configuration id as for a single timer; the sub-resource name is
        // what tells the two kinds of change apart.
        return patchConfig(request, RC::KELO_MONITOR, std::string(RC::MONITOR_OVERVIEW));
    }
    return getMonitorOverviewConfig(request);
}

RfResponse ManagerConfigURIs::rfHandleKeloLogging(const RfRequest& request) const {
    if (request.method == "PATCH") {
        if (!templateOf(LOGS_NODE)) return RG::make404ErrorResp();
        return patchConfig(request, RC::KELO_LOGGING, std::nullopt);
    }
    return getKeloLoggingConfig(request);
}

// Runs in a fixed order: If-Match, store call, token refusal, status, read back. Each step returns
// at its first failure, and up to the store call nothing has been changed.
RfResponse ManagerConfigURIs::patchConfig(const RfRequest& request, std::string_view configId,
                                          const std::optional<std::string>& subResource) const {
    const std::optional<std::string> ifMatch = request.header(RC::IF_MATCH_KEY);
    // A missing header and an empty one are refused alike, so no change reaches the store without
    // an ETag to compare.
    if (!ifMatch || ifMatch->empty()) {
        logger().error("%s", IF_MATCH_SYNTAX_ERROR);
        return RG::makeSimpleErrorResponse(RfErrorCode::IF_MATCH_ERROR, std::string(RfErrorCode::IF_MATCH_ERRINFO));
    }
    // An empty body is no body: the store refuses it by name.
    const Value body = request.body.empty() ? Value() : Value(request.body);
    const Value reply = redfishChannel()->libRESTfulInterface(
        std::string(RC::CONFIG_FILE_CLASS_NAME), "PATCH", body, false, *ifMatch, std::string(configId),
        subResource ? Value(*subResource) : Value(), nullptr, request.token());
    RG::logChannelReply("ConfigFile PATCH", reply);
    // The refusal is tested first, since a later step would pass the store's own message and
    // status on instead of a 401.
    if (isTokenRefusal(reply)) return RG::make401Resp();
    const std::optional<int> status = RG::replyStatus(reply);
    // A reply without a readable status says nothing about the outcome, so it becomes a 500 and
    // not a success.
    if (!status) return RG::make500Resp();
    if (*status != RfErrorCode::OK) return RG::makeResponse(reply["message"], reply["status"]);

    // The answer is the resource as it now stands, with its new ETag.
    RfResponse changed = configId == RC::KELO_BASE      ? getKeloBASEConfig(request)
                         : configId == RC::KELO_LOGGING ? getKeloLoggingConfig(request)
                         : subResource == RC::MONITOR_OVERVIEW
                             ? getMonitorOverviewConfig(request)
                             : getMonitorTimerConfig(request, subResource.value_or(std::string()));
    if (changed.status == RfErrorCode::OK) return changed;
    // The change has landed: the answer says so even when the resource
    // cannot be shown right now.
    logger().error("The %s PATCH succeeded, but the resource could not be read back (%d).", configId,
                   static_cast<int64_t>(changed.status));
    return RG::makeResponse(reply["message"], reply["status"]);
}

// --- Base ------------------------------------------------------------------------

RfResponse ManagerConfigURIs::getKeloBASEConfig(const RfRequest& request) const {
    std::optional<Value> templ = templateOf(BASE_NODE);
    if (!templ) return RG::make404ErrorResp();
    const std::optional<ResultPair> read = readConfig(RC::KELO_BASE, request.token());
    if (!read) return RG::make500Resp();
    if (!readSucceeded(read->code)) return readFailure(read->code);
    const Value& content = read->data;

    std::optional<Value> resource = withPlugin(*templ, request);
    if (!resource) return RG::make500Resp();

    Value properties = Value::object();
    // Copies one section into properties under the Redfish names. A missing section adds nothing,
    // and when two options end up with the same name the later one wins, so the order of the two
    // calls counts.
    auto addSection = [&](std::string_view section) {
        if (!content.is_object()) return;
        const auto options = content.find(std::string(section));
        if (options == content.end() || !options->is_object()) return;
        for (const auto& [option, value] : options->items()) properties[redfishName(option)] = value;
    };
    addSection(RC::KELO_SECTION_NAME);
    // The agent's user is a name even when it reads like a number.
    const auto user = properties.find("User");
    // A missing or null user becomes empty text, and a number such as 1001 becomes text. This runs
    // before the second section is added and so works on the options of the first alone.
    if (user == properties.end() || user->is_null()) {
        properties["User"] = "";
    } else if (!user->is_string()) {
        *user = toDisplayText(*user);
    }
    addSection(RC::Kelo_MONITOR_SECTION_NAME);
    if (!properties.empty()) RG::replaceKVList(*resource, properties);

    // The check comes after all values are in place, so a value in the file that breaks the schema
    // makes the GET fail instead of reaching the client.
    const std::pair<int, std::string> valid =
        RG::validContentWithSchema(std::string(SCHEMA_KELO), *resource, request.token());
    if (valid.first != RfErrorCode::OK) return validationFailure(valid);
    return RG::makeResponseWithSchemaHeader(*resource, sms(request), smsID(request), SCHEMA_KELO,
                                            etagOf(content, RC::KELO_BASE));
}

// --- Monitors ----------------------------------------------------------------------

bool ManagerConfigURIs::isWhitelistedTimer(std::string_view timerId) {
    // The comparison is exact, so an id in another letter case is unknown.
    const auto& list = RC::MONITOR_TIMER_WHITELIST;
    return std::find(list.begin(), list.end(), timerId) != list.end();
}

// Just one timer has a different name in the file; other ids pass through unchanged.
// getMonitorCollection makes the opposite translation, so a further renamed timer has to be added
// in both places.
std::string ManagerConfigURIs::timerFileKey(const std::string& timerId) {
    return timerId == RC::TIMER_LOCALEVENT ? std::string(RC::TIMER_EVENTCHECK) : timerId;
}

RfResponse ManagerConfigURIs::getMonitorCollection(const RfRequest& request) const {
    std::optional<Value> templ = templateOf(MONITOR_NODE);
    if (!templ) return RG::make404ErrorResp();
    const std::optional<ResultPair> read = readConfig(RC::KELO_MONITOR, request.token());
    if (!read) return RG::make500Resp();
    if (!readSucceeded(read->code)) return readFailure(read->code);
    // A timer table without timers is one the store could not make sense of.
    if (contentIsEmpty(read->data, RC::KELO_MONITOR)) return readFailure(RfErrorCode::LOAD_FILE_FAILED_ERROR);

    // Only timers that have a resource are listed, so that every member
    // link answers and the count matches what a client can fetch.
    Value ids = Value::array();
    for (const auto& [name, entry] : read->data.items()) {
        // The file's name is translated before the whitelist test, because the whitelist holds
        // Redfish ids: the entry EventCheck is tested and listed as LocalEvent. Keys outside the
        // whitelist drop out.
        const std::string id = name == RC::TIMER_EVENTCHECK ? std::string(RC::TIMER_LOCALEVENT) : name;
        if (isWhitelistedTimer(id)) ids.push_back(id);
    }
    // The overview is added whatever timers were found, so three listed timers make four members.
    ids.push_back(std::string(RC::MONITOR_OVERVIEW));
    // The helper expects a reply in the collector's form, so the ids are wrapped as a successful
    // one.
    const Value members = RG::prepareSuccessContent(ids);
    RfResponse answer = RG::updateJsonOfMemCountAndOdataId(std::move(*templ), members, RG::DEFAULT_QUERY_ERROR,
                                                           sms(request), smsID(request));
    std::optional<Value> resource = parseJsonText(answer.body);
    // The helper returns finished body text, which is parsed again for validation. A failed
    // answer, or one whose body does not parse, goes out as it is.
    if (answer.status != RfErrorCode::OK || !resource) return answer;

    const std::pair<int, std::string> valid =
        RG::validContentWithSchema(std::string(SCHEMA_MONITOR), *resource, request.token());
    if (valid.first != RfErrorCode::OK) return validationFailure(valid);
    return RG::makeResponseWithSchemaHeader(*resource, sms(request), smsID(request), SCHEMA_MONITOR);
}

// Writes into the resource in place. Values that are missing or null in the entry leave what the
// template had there.
void ManagerConfigURIs::handleTimerInfo(Value& resource, const Value& entry) {
    if (!resource.is_object() || !entry.is_object()) return;
    for (const auto& [key, name] : RC::MONITOR_CONFIG_REDFISH_FORMAT) {
        const auto value = entry.find(std::string(key));
        if (value != entry.end() && !value->is_null()) resource[std::string(name)] = *value;
    }
    const auto actions = entry.find(std::string(RC::TIMER_ACTION));
    // A single action shows its state like several do: the client cannot
    // otherwise tell whether the only action of a timer is switched off.
    if (actions == entry.end() || !actions->is_object() || actions->empty()) return;
    Value status = Value::object();
    for (const auto& [actionKey, action] : actions->items()) {
        // The part before the first underscore names the action: "abc_1" gives "abc", and a key
        // without an underscore is used whole. Two keys with the same first part share one member,
        // and the later one stays.
        const std::string model = actionKey.substr(0, actionKey.find('_'));
        Value enabled;
        if (action.is_object()) {
            const auto disabled = action.find(std::string(RC::TIMER_DISABLE_ORI));
            // The file stores whether an action is disabled and the resource shows whether it is
            // enabled, so true becomes false. A value that is not a boolean is passed on
            // unchanged, and an action without the flag shows null.
            if (disabled != action.end()) enabled = disabled->is_boolean() ? Value(!disabled->get<bool>()) : *disabled;
        }
        status[model] = Value{{std::string(RC::TIMER_ENABLE_REDFISH), enabled}};
    }
    resource[std::string(RC::TIMER_ACTION_ENABLED)] = std::move(status);
}

void ManagerConfigURIs::setIntervalBounds(Value& intervalNode, const Value& minimum, const Value& maximum) {
    // The bounds are set as a pair or not at all. If either is no number, the schema keeps the
    // limits it came with.
    if (!intervalNode.is_object() || !minimum.is_number() || !maximum.is_number()) return;
    intervalNode["minimum"] = minimum;
    intervalNode["maximum"] = maximum;
}

RfResponse ManagerConfigURIs::getMonitorTimerConfig(const RfRequest& request, const std::string& timerId) const {
    // The whitelist is tested here again because patchConfig and other callers can reach this
    // builder without the route handler.
    if (!isWhitelistedTimer(timerId)) return RG::make404ErrorResp();
    std::optional<Value> templ = templateOf(TIMER_NODE);
    if (!templ) return RG::make404ErrorResp();
    const std::optional<ResultPair> read = readConfig(RC::KELO_MONITOR, request.token());
    if (!read) return RG::make500Resp();
    if (!readSucceeded(read->code)) return readFailure(read->code);
    if (contentIsEmpty(read->data, RC::KELO_MONITOR)) return readFailure(RfErrorCode::LOAD_FILE_FAILED_ERROR);

    std::optional<Value> resource = withPlugin(*templ, request, RC::MONITOR_TIMERID, timerId);
    if (!resource) return RG::make500Resp();
    // The table is searched under the file's key, not the id from the path. A timer whose entry is
    // missing, null or empty answers 404 even though its id is whitelisted.
    const auto entry = read->data.find(timerFileKey(timerId));
    if (entry == read->data.end() || entry->is_null() || (entry->is_structured() && entry->empty())) {
        logger().error("%s", TIMER_INFO_ERROR);
        return RG::make404ErrorResp();
    }
    // The ETag is computed from this timer's entry alone, so a change to another timer leaves it
    // as it was.
    const std::string etag = CommonMethods::generateETag(*entry);
    handleTimerInfo(*resource, *entry);

    std::optional<Value> schema = inlinedSchema(SCHEMA_TIMER);
    if (!schema) return schemaFileFailure();
    // The bounds are read from the resource, so handleTimerInfo has to run first. With a minimum
    // of 60 and a maximum of 3600, an interval of 30 then fails the validation that follows.
    if (Value* interval = nodeAt(*schema, {"definitions", "MonitorTimer", "properties", "IntervalInSeconds"})) {
        setIntervalBounds(*interval, resource->value("MinIntervalInSeconds", Value()),
                          resource->value("MaxIntervalInSeconds", Value()));
    }
    if (!validWithSchema(*schema, *resource, request.token())) return schemaValidateFailure();
    return RG::makeResponseWithSchemaHeader(*resource, sms(request), smsID(request), SCHEMA_TIMER, etag);
}

RfResponse ManagerConfigURIs::getMonitorOverviewConfig(const RfRequest& request) const {
    std::optional<Value> templ = templateOf(OVERVIEW_NODE);
    if (!templ) return RG::make404ErrorResp();
    std::optional<Value> resource = withPlugin(*templ, request);
    if (!resource) return RG::make500Resp();
    const std::optional<ResultPair> read = readConfig(RC::KELO_MONITOR, request.token());
    if (!read) return RG::make500Resp();
    if (!readSucceeded(read->code)) return readFailure(read->code);
    if (contentIsEmpty(read->data, RC::KELO_MONITOR)) return readFailure(RfErrorCode::LOAD_FILE_FAILED_ERROR);
    const Value& content = read->data;

    // Treats missing, null and empty entries alike as absent, by the same test as the single timer
    // resource. The pointer leads into the content read above, which must stay unchanged while it
    // is in use.
    auto entryOf = [&](std::string_view timer) -> const Value* {
        const auto entry = content.find(timerFileKey(std::string(timer)));
        if (entry == content.end() || entry->is_null() || (entry->is_structured() && entry->empty())) return nullptr;
        return &*entry;
    };
    for (const std::string_view timer : RC::MONITOR_TIMER_WHITELIST) {
        const std::string name(timer);
        const Value* entry = entryOf(timer);
        if (!entry) {
            // A timer without an entry is taken out, since the template's placeholder values would
            // otherwise look like its configuration.
            resource->erase(name);
        } else if (resource->contains(name)) {
            handleTimerInfo((*resource)[name], *entry);
        }
    }

    std::optional<Value> schema = inlinedSchema(SCHEMA_OVERVIEW);
    if (!schema) return schemaFileFailure();
    for (const std::string_view timer : RC::MONITOR_TIMER_WHITELIST) {
        const Value* entry = entryOf(timer);
        Value* interval =
            nodeAt(*schema, {"definitions", "MonitorOverview", "properties", timer, "properties", "IntervalInSeconds"});
        if (!entry || !interval || !entry->is_object()) continue;
        // The bounds come from the file's own member names here, while the single timer takes them
        // from its finished resource. They must be set before the validation below, which uses
        // this changed schema.
        setIntervalBounds(*interval, entry->value("minIntervalTime", Value()), entry->value("maxIntervalTime", Value()));
    }
    if (!validWithSchema(*schema, *resource, request.token())) return schemaValidateFailure();
    // This ETag is the store's own for the whole monitor configuration, unlike the one of a single
    // timer, which is computed from its entry.
    return RG::makeResponseWithSchemaHeader(*resource, sms(request), smsID(request), SCHEMA_OVERVIEW,
                                            etagOf(content, RC::KELO_MONITOR));
}

// --- Logs --------------------------------------------------------------------------

std::optional<Value> ManagerConfigURIs::rpcGetLoggingCfgInfo(const Value& token) {
    std::optional<ResultPair> main = readConfig(RC::KELO_LOGGING, token);
    if (!main) return std::nullopt;
    // The failed pair itself is returned, so the caller can answer with the store's code. The
    // second file is not read in that case.
    if (!readSucceeded(main->code)) {
        logger().error("Failed to get %s config info.", RC::KELO_LOGGING);
        return main->toValue();
    }
    std::optional<ResultPair> zil = readConfig(RC::KELO_LOGGING_ZIL, token);
    if (!zil) return std::nullopt;
    // Both files make the resource: a missing one is a failed read, never
    // half a resource shown as whole.
    if (!readSucceeded(zil->code)) {
        logger().error("Failed to get %s config info.", RC::KELO_LOGGING_ZIL);
        return zil->toValue();
    }
    // With nothing in one file, the other stands alone and no merge is needed.
    if (!zil->data.is_object() || zil->data.empty()) return ResultPair(RfErrorCode::OK, main->data).toValue();
    if (!main->data.is_object() || main->data.empty()) return ResultPair(RfErrorCode::OK, zil->data).toValue();
    Value merged = main->data;
    for (const auto& [key, value] : zil->data.items()) {
        const auto held = merged.find(key);
        // The main file wins unless its value is missing, null or empty. Merging {"a": "", "b": 1}
        // with {"a": 2, "b": 3} gives {"a": 2, "b": 1}; a false or a 0 in the main file counts as
        // a value and stays.
        if (held == merged.end() || held->is_null() || (held->is_structured() && held->empty()) ||
            (held->is_string() && held->get_ref<const std::string&>().empty())) {
            merged[key] = value;
        }
    }
    return ResultPair(RfErrorCode::OK, std::move(merged)).toValue();
}

Value ManagerConfigURIs::handleLoggingLevel(const Value& content, std::string_view loggerId) {
    Value result;
    std::optional<int> loggerLevel;
    std::optional<int> handlerLevel;
    auto readSection = [&](const std::string& section, std::optional<int>& number) {
        if (!content.is_object()) return;
        const auto it = content.find(section);
        if (it == content.end()) return;
        const Value level = it->is_object() ? it->value(std::string(RC::LOGGING_LEVEL_ORI), Value()) : Value();
        // A known level is kept as a number for the comparison below. An unknown one goes straight
        // into the result, where the handler's replaces the logger's because it is read second. A
        // missing section changes nothing.
        if (std::optional<int> known = levelNumber(level)) {
            number = known;
        } else {
            result = level;
        }
    };
    readSection("logger_" + std::string(loggerId) + "Logger", loggerLevel);
    readSection("handler_" + std::string(loggerId) + "Handler", handlerLevel);
    // Both numbers are needed. If just one section has a known level, the result is the other
    // section's raw value, or null when that section is missing.
    if (loggerLevel && handlerLevel) {
        // The record passes both filters: the stricter of the two is what shows.
        const int effective = *loggerLevel < *handlerLevel ? *handlerLevel : *loggerLevel;
        for (const auto& [name, number] : RC::LOGGING_LEVEL) {
            if (number == effective) result = std::string(name);
        }
    }
    return result;
}

RfResponse ManagerConfigURIs::getKeloLoggingConfig(const RfRequest& request) const {
    // The configuration is read before the template is looked up, so a failed read is reported
    // even when the template is missing too.
    const std::optional<Value> readValue = rpcGetLoggingCfgInfo(request.token());
    const std::optional<ResultPair> read = readValue ? ResultPair::fromValue(*readValue) : std::nullopt;
    if (!read) return RG::make500Resp();
    if (!readSucceeded(read->code)) return readFailure(read->code);
    const Value& content = read->data;

    std::optional<Value> templ = templateOf(LOGS_NODE);
    std::optional<Value> resource = templ ? withPlugin(*templ, request) : std::nullopt;
    Value* levels = resource ? nodeAt(*resource, {RC::LOGGING_LOG_LEVEL}) : nullptr;
    // The template has to bring a filled level object, as the loop below writes into it. An
    // unusable template is answered with 404 like a missing one.
    if (!levels || !levels->is_object() || levels->empty()) {
        logger().error("%s", TEMPLATE_ERROR);
        return RG::make404ErrorResp();
    }
    for (const auto& [loggerId, name] : RC::LOGGING_CONFIG_REDFISH_FORMAT) {
        (*levels)[std::string(name)] = handleLoggingLevel(content, loggerId);
    }

    const std::pair<int, std::string> valid =
        RG::validContentWithSchema(std::string(SCHEMA_LOGGING), *resource, request.token());
    if (valid.first != RfErrorCode::OK) return validationFailure(valid);
    // The resource comes from two files, so its ETag is made from both of theirs, joined in a
    // fixed order. A new ETag on either file gives the resource a new one as well.
    const std::string etag =
        CommonMethods::generateETag(Value(etagOf(content, RC::KELO_LOGGING) + etagOf(content, RC::KELO_LOGGING_ZIL)));
    return RG::makeResponseWithSchemaHeader(*resource, sms(request), smsID(request), SCHEMA_LOGGING, etag);
}

}  // namespace kelo
