// The shared members of the Redfish server: its start-up parameters and
// address checks, the gatekeeping that runs before every handler (token
// test, plug-in name and id, disabled resources, requester record, id
// check) and the response builders with which every route handler shapes
// its answer from a template and one channel reply.
//
// The standard handler sequence, as the route groups use it:
//   1. authentication, plug-in check, requester record: the web core, before
//      the handler (RouteTable kinds S and T);
//   2. each path id through checkPara (an illegal id answers the parameter reply);
//   3. the node's template: root->node("...")->copyTemplate(), no data: make404ErrorResp();
//   4. checkResourceEffective / popDisabledResource for disabled parts;
//   5. link ids ("entityID", "oDataID", "oDataPrefixID") in the links;
//   6. one channel request with the request's X-Auth-Token (redfishChannel());
//   7. isTokenRefusal(reply): make401Resp();
//   8. on status 200: replaceId / replaceTwoLevelId and removals the data rules out;
//   9. updateJsonOfList / updateJsonOfMemCountAndOdataId / updateJsonOfItemListAndOdataId;
//  10. actions: checkPostActionParam, the channel POST, step 7, then
//      makeResponseOfTask, makeResponseWithoutTaskId, makeSimpleResponse or makePowerResponse;
//  11. configuration resources: rpcGetCfgInfo, fill, validContentWithSchema,
//      makeResponseWithSchemaHeader.
// readResource() and readCollection() run steps 2 to 9 for the common GETs.
#pragma once

#include "bin/RedfishServer/RfHttp.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class RfServiceRoot;

// The server's parameters, read once at start from config/Kelo.ini.
struct HttpServerParams {
    int64_t port = 8090;
    std::string user;
    std::string ipAddr;
    // Read only for an IPv4 server address.
    std::optional<std::string> bmcIpAddr;
    std::optional<std::string> keloNetMask;
    std::optional<std::string> bmcNetMask;
    bool https = true;
    std::string nicName;
    // Never set on this platform.
    Value nicIndex = nullptr;
    // The collector service's network mode: true for veth, false for cdev and usb.
    bool veth = true;
};

class RedfishGlobals {
public:
    // --- Named texts ---------------------------------------------------
    static constexpr std::string_view INTERNAL_ERROR_TEXT = "Internal server error";
    static constexpr std::string_view PARAMETER_INVALID_TEXT = "Parameter is invalid";
    static constexpr std::string_view NOT_FOUND_TEXT = "The requested URL was not found on the server.";
    static constexpr std::string_view SHIELD_TEXT = "The requested URL was shield";
    static constexpr std::string_view UNAUTHORIZED_TEXT = "Unauthorized Access.";
    static constexpr std::string_view NOT_JSON_TEXT = "Request data is not json.";
    static constexpr std::string_view TASK_CREATED_TEXT = "A task is created.";
    static constexpr std::string_view DEFAULT_QUERY_ERROR = "Failed to query the information.";
    static constexpr std::string_view PLUGIN_PLACEHOLDER = "_SoftwareName/_SoftwareID";
    static constexpr std::string_view SERVICE_BUSY_TEXT = "Service busy.";

    // --- Server parameters -----------------------------------------------
    static constexpr int64_t DEFAULT_HTTP_PORT = 8090;

    static void setServerParams(HttpServerParams params);
    static HttpServerParams serverParams();
    static int64_t getHttpPort();
    static std::string getHttpUser();
    static std::string getHttpIPAddr();
    static void setHttpIPAddr(const std::string& address);
    static std::optional<std::string> getBMCIPAddr();
    static std::optional<std::string> getKeloNetMask();
    static std::optional<std::string> getBMCNetMask();
    static bool getHttpsFlag();
    static std::string getHttpNicName();
    static Value getKeloNicIndex();
    static bool isNetworkVethType();

    // --- Address checks ----------------------------------------------------
    // The checks of AddressFormat (lib/common/foundation), which the layers
    // below the server use directly.
    static int IPFormatChk(const std::optional<std::string>& address);
    static bool netmaskFormatChk(const std::optional<std::string>& netmask);
    // True when /proc/sys/net/ipv6/conf/veth/disable_ipv6 says IPv6 is off.
    static bool checkIpv6Disable();
    static void setProcRootForTest(const std::string& procRoot);

    // --- Gatekeeping ---------------------------------------------------------
    // Seconds between two fetches of the plug-in pair after a mismatch.
    static constexpr std::chrono::seconds PLUGIN_REFETCH_INTERVAL{5};

    // The token test of the routes answered from templates alone: true when
    // the collector service accepts the token (the token gate's kept token,
    // confirmed within a second, or asked now). Throws ChannelFailure.
    static bool checkToken(const Value& token);
    // The token gate in front of the routes whose own channel request has the
    // token checked again: false when the collector service refused the
    // token, or the gate refuses it without asking (auth/TokenGate.h).
    // Throws ChannelFailure.
    static bool passesTokenGate(const std::string& token);

    enum class PluginCheck { Valid, Invalid, Unauthorized };
    static PluginCheck isPluginNameAndIDValid(const std::string& name, const std::string& id, const Value& token);
    // Nothing when the pair matches; else the 404 reply (logged) or the 401 reply.
    static std::optional<RfResponse> checkEffective(const std::string& name, const std::string& id,
                                                    const Value& token);

    // Nothing when the resource is enabled; else the shield reply.
    static std::optional<RfResponse> checkResourceEffective(const std::string& modName,
                                                            const std::string& actionName = {});
    // Drops linkName from respJson when the resource is disabled; true then.
    static bool popDisabledResource(const std::string& sms, const std::string& smsID, const std::string& modName,
                                    const std::string& actionName, Value& respJson, const std::string& linkName);
    // Fetches the collector service's timer table; a failure stores nothing.
    static void getKeloTimers();

    static void recordRequesterInfo(const RfRequest& request);

    struct CheckedPara {
        std::string text;
        std::optional<RfResponse> error;  // the parameter reply for an illegal id
    };
    static CheckedPara checkPara(std::string_view paraName, const Value& value);
    static bool isLegalOfInputParam(std::string_view text);

    // Forgets the plug-in pair, the timer table and the decisions (tests).
    static void resetCachesForTest();
    static void setClockForTest(Clock* clock);

    // --- Template fill -----------------------------------------------------
    static bool replaceKV(Value& templ, const std::string& name, const Value& source);
    static void replaceKVList(Value& templ, const Value& source);
    static void addItmes(Value& object, const std::string& name, const Value& item);
    // Id, and the placeholders of @odata.id and of every action target.
    static void replaceId(Value& templ, const std::string& id);
    static void replaceTwoLevelId(Value& templ, const std::string& parentId, const std::string& id);
    static std::string replacePluginNameAndID(std::string text, std::string_view name, std::string_view id);
    // Replaces every occurrence of a placeholder in the text.
    static std::string replaceAll(std::string text, std::string_view from, std::string_view to);
    // Replaces the placeholder in the "@odata.id" of member linkName (an
    // object holding it); nothing when the link or its id is missing.
    static void replaceLinkId(Value& templ, std::string_view linkName, std::string_view placeholder,
                              std::string_view id);

    // --- Reply judging -----------------------------------------------------
    static RfResponse updateJsonOfList(Value templ, const Value& reply, std::string_view errorText,
                                       std::string_view name, std::string_view id);
    static RfResponse updateJsonOfMemCountAndOdataId(Value templ, const Value& reply, std::string_view errorText,
                                                     std::string_view name, std::string_view id,
                                                     std::string_view prefixId = {});
    static RfResponse updateJsonOfItemListAndOdataId(Value templ, const Value& reply, std::string_view errorText,
                                                     std::string_view name, std::string_view id);
    static RfResponse retDictIsErrorProc(const Value& reply, std::string_view errorText);
    static RfResponse retDictIsExceptionProc(std::string_view errorText);
    // A reply object: an object with both status and message.
    static bool isReplyObject(const Value& reply);
    // The status of a reply object as a number (a digit text counts); nullopt otherwise.
    static std::optional<int> replyStatus(const Value& reply);

    // --- Answers -----------------------------------------------------------
    static RfResponse makeResponse(const Value& info, const Value& status);
    static RfResponse makeSimpleErrorResponse(const Value& status, const Value& message);
    static RfResponse makeSimpleResponse(const Value& reply);
    static RfResponse makePowerResponse(const Value& reply);
    static RfResponse makeResponseOfTask(const Value& reply, const Value& message = "",
                                         std::string_view successText = TASK_CREATED_TEXT);
    static RfResponse makeResponseWithoutTaskId(const Value& reply, const Value& message = "");
    static RfResponse makeErrorResponseOfRequest(int status, const Value& messageArgs = nullptr,
                                                 const Value& message = nullptr, const Value& resolution = nullptr);
    static RfResponse makeResOfInputError(std::string_view text, int code, std::string_view sourceText);
    static RfResponse make401Resp();
    static RfResponse make404ErrorResp();
    static RfResponse make404ErrorShield();
    static RfResponse make500Resp();
    static RfResponse makeParameterResp();
    static RfResponse makeErrorPlugInURLResp(const std::string& name, const std::string& id);
    static RfResponse makeResponseWithSchemaHeader(const Value& body, std::string_view name, std::string_view id,
                                                   std::string_view schemaName, std::string_view etag = {});

    // --- Actions, schemas, configuration -------------------------------------
    // [0, parsed body] or [400, error body].
    static std::pair<int, Value> checkPostActionParam(const std::string& body, std::string_view actionName,
                                                      const std::vector<std::string>& required);
    // [missing-parameter object, whether any is missing].
    static std::pair<Value, bool> combinatePostJson(const std::vector<std::string>& names,
                                                    std::string_view actionName, const Value& entry,
                                                    const Value& parsedBody);
    static std::optional<Value> loadSchemaFile(const std::string& schemaName);
    static Value executeFuncWithToken(const Value& modelName, const Value& params, const Value& funcName,
                                      const Value& token);
    static Value rpcGetCfgInfo(const std::string& cfgId, bool wantETag, const Value& token);
    static Value prepareSuccessContent(const Value& content);
    static Value rpcSchemaValidate(const Value& schema, const Value& instance, bool writeFlag, const Value& token);
    static std::pair<int, std::string> validContentWithSchema(const std::string& schemaName, const Value& content,
                                                              const Value& token);

    // Debug log of a channel reply; members named like a password or token
    // are shown as "******".
    static void logChannelReply(std::string_view what, const Value& reply);
    static Value redactSecrets(const Value& value);

    // --- Common GETs (steps 2 to 9) -------------------------------------------
    struct ReadSpec {
        // Node from the service root ("systems.system1.gpuColl.gpu").
        std::string node;
        std::string model;
        // Path variables checked with checkPara and passed as item 1 to 4, in order.
        std::vector<std::string> idNames;
        std::string errorText = std::string(DEFAULT_QUERY_ERROR);
        // For an item: replaceId with the last id on a 200 reply.
        bool replaceOwnId = true;
    };
    // One resource: the template filled from the model's reply for the path's ids.
    static RfResponse readResource(const RfServiceRoot& root, const RfRequest& request, const ReadSpec& spec);
    // A collection: member ids of the model (needList), the parent id (the
    // last path id) as prefix.
    static RfResponse readCollection(const RfServiceRoot& root, const RfRequest& request, const ReadSpec& spec);
};

}  // namespace kelo
