// The response builders of RedfishGlobals: template fill, reply judging,
// named answers, action parameters, schemas and configuration reads.
#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RfResource.h"
#include "bin/RedfishServer/route/RouteSteps.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo {

namespace {

// Keys that replaceKVList() keeps as the template has them, even when the reply holds members of
// the same name. Without this, a reply's own "@odata.id" would overwrite the link of the resource
// being answered.
constexpr std::string_view FILTER_LIST[] = {"@odata.type", "@odata.context", "@odata.id", "Members@odata.count"};

bool filtered(std::string_view key) {
    for (std::string_view name : FILTER_LIST) {
        if (name == key) return true;
    }
    return false;
}

// The first member of that name: an object's own members first, then each
// member value depth first; a list element by element.
const Value* findMember(const Value& source, const std::string& name) {
    if (source.is_object()) {
        // An own member wins over a deeper one: in {"A": {"Id": 1}, "Id": 2} the name "Id" finds
        // 2. A member whose value is null still counts as found. The pointer leads into source, so
        // it holds only while source lives and is not changed.
        const auto own = source.find(name);
        if (own != source.end()) return &*own;
        for (const auto& [key, value] : source.items()) {
            if (const Value* found = findMember(value, name)) return found;
        }
    } else if (source.is_array()) {
        for (const Value& element : source) {
            if (const Value* found = findMember(element, name)) return found;
        }
    }
    return nullptr;
}

// Decides whether an optional part of an error answer is filled in. Null, false, "", [] and {}
// count as empty; a number does not, so 0 is non-empty.
bool isNonEmpty(const Value& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    if (value.is_boolean()) return value.get<bool>();
    return true;
}

// Signs, blanks and the empty text fail, so "12" passes while "-1" and "" do not.
bool digitsOnly(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A string is returned without JSON quotes, so an id can be put straight into a link.
std::string textOf(const Value& value) { return value.is_string() ? value.get<std::string>() : toDisplayText(value); }

// Builds the error skeleton with exactly one entry in "@Message.ExtendedInfo";
// makeErrorResponseOfRequest() relies on that entry being at index 0. Fields it gets no value for
// stay as set here.
Value generalErrorObject() {
    Value entry = Value::object();
    entry["@odata.type"] = "/redfish/v1/$metadata#MessageRegistry.1.0.0.MessageRegistry";
    entry["MessageId"] = "Kelo.RequestFailed";
    entry["RelatedProperties"] = Value::array();
    entry["Message"] = "";
    entry["MessageArgs"] = Value::array();
    entry["Severity"] = "Warning";
    entry["Resolution"] = "";
    Value error = Value::object();
    error["code"] = "Base.1.0.GeneralError";
    error["message"] = "A general error has occurred. See ExtendedInfo for more information.";
    error["@Message.ExtendedInfo"] = Value::array({entry});
    Value body = Value::object();
    body["error"] = std::move(error);
    return body;
}

// Fills in the action name but leaves _ParamName_ standing, because combinatePostJson() copies
// this entry once per missing parameter and fills that placeholder each time.
Value missingParameterEntry(std::string_view actionName) {
    Value entry = Value::object();
    entry["@odata.type"] = "/redfish/v1/$metadata#MessageRegistry.1.0.0.MessageRegistry";
    entry["MessageId"] = "Base.1.0.ActionParameterMissing";
    entry["RelatedProperties"] = Value::array();
    entry["Message"] = RedfishGlobals::replaceAll(
        "The action _ActionName_ requires the parameter _ParamName_ to be present in the request body.",
        "_ActionName_", actionName);
    entry["MessageArgs"] = Value::array({std::string(actionName)});
    entry["Severity"] = "Critical";
    entry["Resolution"] = "Supply the action with the required parameter in the request body when the request is "
                          "resubmitted.";
    return entry;
}

// Turns a status from a reply into the HTTP status line. Integers and digit strings from 100 to
// 599 pass, so 404 and "404" both give 404; 700, "abc" or null throw.
int httpStatusOf(const Value& status) {
    if (status.is_number_integer()) {
        const int64_t code = status.get<int64_t>();
        if (code >= 100 && code <= 599) return static_cast<int>(code);
    } else if (status.is_string()) {
        const std::string& text = status.get_ref<const std::string&>();
        int code = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
        // from_chars stops at the first character it cannot use, so the end check is what rejects
        // a text such as "200x".
        if (error == std::errc() && end == text.data() + text.size() && code >= 100 && code <= 599) return code;
    }
    throw std::runtime_error("A reply status that is not an HTTP status: " + toDisplayText(status));
}

// Matches part of a name without regard to ASCII case, so "NewPassword" and "X-Auth-Token" both
// count. A wide match hides a harmless member at worst.
bool isSecretName(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos ||
           lower.find("passwd") != std::string::npos;
}

}  // namespace

// --- Template fill ----------------------------------------------------------

std::string RedfishGlobals::replaceAll(std::string text, std::string_view from, std::string_view to) {
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty()) return text;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Steps past the inserted text, so a replacement that contains the search text is not
        // replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
        at += to.size();
    }
    return text;
}

// Sets the member even when the template did not have it, unlike replaceKVList(). On false the
// template is unchanged.
bool RedfishGlobals::replaceKV(Value& templ, const std::string& name, const Value& source) {
    const Value* found = findMember(source, name);
    if (!found || !templ.is_object()) return false;
    templ[name] = *found;
    return true;
}

// Walks the template, not the source, so the names already in the template decide what is taken
// over. With {"Name": null, "Status": {"Health": null}} and the source {"Name": "A", "Health":
// "OK"}, Name becomes "A"; Status is not found, so the walk enters it and sets Health to "OK".
void RedfishGlobals::replaceKVList(Value& templ, const Value& source) {
    if (templ.is_array()) {
        for (Value& element : templ) replaceKVList(element, source);
        return;
    }
    if (!templ.is_object() || !source.is_object()) return;
    for (auto& [key, value] : templ.items()) {
        if (filtered(key)) continue;
        if (const Value* found = findMember(source, key)) {
            // A hit replaces the whole value, nested template members included, and the walk does
            // not go into it.
            value = *found;
        } else if (value.is_object() || value.is_array()) {
            // The full source is passed down, not a matching part of it. A name that stands at two
            // depths of the template therefore gets the same first match in both places.
            replaceKVList(value, source);
        }
    }
}

// Appends only to a list that already exists under that name; in other cases the object stays as
// it is and the caller is not told.
void RedfishGlobals::addItmes(Value& object, const std::string& name, const Value& item) {
    if (!object.is_object()) return;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_array()) return;
    it->push_back(item);
}

namespace {

// Every text below the value, filled in place.
template <class Fill>
void fillTexts(Value& value, const Fill& fill) {
    // Strings are replaced at any depth, while member names stay untouched.
    if (value.is_string()) {
        value = fill(value.get<std::string>());
    } else if (value.is_object() || value.is_array()) {
        for (Value& member : value) fillTexts(member, fill);
    }
}

// The resource's own link and its action targets name the resource: a
// placeholder left in a target sends the client's action to a path that
// does not exist.
template <class Fill>
void fillOwnLinks(Value& templ, const Fill& fill) {
    const auto link = templ.find("@odata.id");
    if (link != templ.end() && link->is_string()) *link = fill(link->get<std::string>());
    const auto actions = templ.find("Actions");
    if (actions != templ.end()) fillTexts(*actions, fill);
}

}  // namespace

// With id "7" a link ending in "/oDataID" ends in "/7". Links outside the own "@odata.id" and
// "Actions" keep their placeholders.
void RedfishGlobals::replaceId(Value& templ, const std::string& id) {
    templ["Id"] = id;
    fillOwnLinks(templ, [&](const std::string& text) { return replaceAll(text, "oDataID", id); });
}

// Fills parent and own id in one pass: "/oDataPrefixID/x/oDataID" with "1" and "2" becomes
// "/1/x/2". Only the own id goes into "Id".
void RedfishGlobals::replaceTwoLevelId(Value& templ, const std::string& parentId, const std::string& id) {
    templ["Id"] = id;
    fillOwnLinks(templ, [&](const std::string& text) {
        return replaceAll(replaceAll(text, "oDataPrefixID", parentId), "oDataID", id);
    });
}

std::string RedfishGlobals::replacePluginNameAndID(std::string text, std::string_view name, std::string_view id) {
    // The placeholder stands inside JSON texts: the pair is escaped as a JSON
    // string would hold it, so a name from the BMC can never break the reply.
    std::string pair = toJsonText(Value(std::string(name) + "/" + std::string(id)));
    // Cuts off the quotes that the JSON form puts around the text. The name a"b with id 1 becomes
    // a\"b/1, which fits inside a string that is already quoted.
    pair = pair.substr(1, pair.size() - 2);
    return replaceAll(std::move(text), PLUGIN_PLACEHOLDER, pair);
}

// Fills the placeholder in the "@odata.id" of one named link object. If the link or its target is
// absent or of another type, the template is left alone without an error.
void RedfishGlobals::replaceLinkId(Value& templ, std::string_view linkName, std::string_view placeholder,
                                   std::string_view id) {
    if (!templ.is_object()) return;
    const auto link = templ.find(linkName);
    if (link == templ.end() || !link->is_object()) return;
    const auto target = link->find("@odata.id");
    if (target == link->end() || !target->is_string()) return;
    *target = replaceAll(target->get<std::string>(), placeholder, id);
}

// --- Reply judging --------------------------------------------------------

bool RedfishGlobals::isReplyObject(const Value& reply) {
    // Checks only that both members exist, not their types. Code that reads reply["status"] or
    // reply["message"] from a const reply needs this check first, since a const lookup does not
    // create a missing member.
    return reply.is_object() && reply.contains("status") && reply.contains("message");
}

// Reads 200 and "200" alike, so callers can compare with a number. There is no range check here;
// that is left to httpStatusOf(), which throws. A reply of the wrong shape gives nothing, which
// compares unequal to any status.
std::optional<int> RedfishGlobals::replyStatus(const Value& reply) {
    if (!isReplyObject(reply)) return std::nullopt;
    const Value& status = reply["status"];
    if (status.is_number_integer()) return static_cast<int>(status.get<int64_t>());
    if (status.is_string()) {
        const std::string& text = status.get_ref<const std::string&>();
        int code = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
        if (error == std::errc() && end == text.data() + text.size()) return code;
    }
    return std::nullopt;
}

// Needs a reply that passed isReplyObject(), as judgeReply() ensures. A 404 is not logged as an
// error; a status that cannot be read is. Only the log line is redacted, while the answer carries
// the reply as received.
RfResponse RedfishGlobals::retDictIsErrorProc(const Value& reply, std::string_view errorText) {
    const std::optional<int> status = replyStatus(reply);
    if (status != 404) log::httpLogger().error("%s %s", errorText, toDisplayText(redactSecrets(reply)));
    return RfResponse::json(httpStatusOf(reply["status"]), reply);
}

// Used when the reply has no usable shape: errorText goes to the log and the client gets just the
// general 500 body.
RfResponse RedfishGlobals::retDictIsExceptionProc(std::string_view errorText) {
    log::httpLogger().error("%s", errorText);
    return make500Resp();
}

namespace {

// The common head of the three judges: the answer for a failed reply, or
// nothing when the reply is a 200 reply object.
std::optional<RfResponse> judgeReply(const Value& reply, std::string_view errorText) {
    // The order matters: the reply is logged before it is judged, so a malformed one shows up in
    // the debug log too, and its shape is checked before its status is read.
    RedfishGlobals::logChannelReply(errorText, reply);
    if (!RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::retDictIsExceptionProc(errorText);
    if (RedfishGlobals::replyStatus(reply) != 200) return RedfishGlobals::retDictIsErrorProc(reply, errorText);
    return std::nullopt;
}

// Fills the plugin placeholder in the finished JSON text, which reaches every link of the template
// at once without walking it. The status is fixed at 200, so failed replies must be turned away
// before this call.
RfResponse answerTemplate(const Value& templ, std::string_view name, std::string_view id) {
    return RfResponse::text(200, RedfishGlobals::replacePluginNameAndID(toJsonText(templ), name, id));
}

}  // namespace

// A failed reply is answered before the template is touched; on 200 the reply's message fills the
// template by member name.
RfResponse RedfishGlobals::updateJsonOfList(Value templ, const Value& reply, std::string_view errorText,
                                            std::string_view name, std::string_view id) {
    if (std::optional<RfResponse> failed = judgeReply(reply, errorText)) return *failed;
    replaceKVList(templ, reply["message"]);
    return answerTemplate(templ, name, id);
}

// Expects a list of ids as the message and builds one member link per id. With the ids ["1", "2"]
// and a pattern ending in "/entityID" the count is 2 and the links end in "/1" and "/2".
RfResponse RedfishGlobals::updateJsonOfMemCountAndOdataId(Value templ, const Value& reply, std::string_view errorText,
                                                          std::string_view name, std::string_view id,
                                                          std::string_view prefixId) {
    if (std::optional<RfResponse> failed = judgeReply(reply, errorText)) return *failed;
    const Value& ids = reply["message"];
    if (!ids.is_array()) throw std::runtime_error("The member list is not a list.");
    Value& members = templ.at("Members");
    // The first member serves as the pattern for all links, so a template without one is a server
    // mistake and throws instead of giving a client answer.
    if (!members.is_array() || members.empty() || !members[0].is_object()) {
        throw std::runtime_error("The collection template has no member pattern.");
    }
    templ["Members@odata.count"] = ids.size();
    if (ids.empty()) {
        members[0].erase("@odata.id");
        return answerTemplate(templ, name, id);
    }
    // The pattern is copied out before the first member is filled. Taken afterwards, it would no
    // longer hold "entityID" and the later members would all repeat the first link.
    std::string pattern = members[0].at("@odata.id").get<std::string>();
    if (!prefixId.empty()) pattern = replaceAll(std::move(pattern), "oDataPrefixID", prefixId);
    members[0]["@odata.id"] = replaceAll(pattern, "entityID", textOf(ids[0]));
    for (size_t i = 1; i < ids.size(); ++i) {
        Value member = Value::object();
        member["@odata.id"] = replaceAll(pattern, "entityID", textOf(ids[i]));
        members.push_back(std::move(member));
    }
    return answerTemplate(templ, name, id);
}

// Like the collection builder, but the message is a list of records, and each record fills a whole
// entry of "Items" by member name.
RfResponse RedfishGlobals::updateJsonOfItemListAndOdataId(Value templ, const Value& reply, std::string_view errorText,
                                                          std::string_view name, std::string_view id) {
    if (std::optional<RfResponse> failed = judgeReply(reply, errorText)) return *failed;
    const Value& records = reply["message"];
    if (!records.is_array()) throw std::runtime_error("The item list is not a list.");
    Value& items = templ.at("Items");
    if (!items.is_array() || items.empty()) throw std::runtime_error("The template has no item pattern.");
    if (records.empty()) {
        // Without records the pattern entry is removed, so the client gets an empty list and not
        // an entry of unfilled template values.
        items.erase(items.begin());
        return answerTemplate(templ, name, id);
    }
    // The pattern entry itself becomes the first item, so the loop starts at 1 and three records
    // give three items.
    replaceKVList(items[0], records[0]);
    for (size_t i = 1; i < records.size(); ++i) {
        Value copy = items[0];  // a deep copy of the filled first entry
        replaceKVList(copy, records[i]);
        items.push_back(std::move(copy));
    }
    return answerTemplate(templ, name, id);
}

// --- Answers ---------------------------------------------------------------

RfResponse RedfishGlobals::makeResponse(const Value& info, const Value& status) {
    // An object is sent as the body itself, and status then appears only as the HTTP status. Other
    // values are wrapped: "OK" with 200 becomes {"status": 200, "message": "OK"}.
    if (info.is_object()) return RfResponse::json(httpStatusOf(status), info);
    return RfResponse::json(httpStatusOf(status), Value{{"status", status}, {"message", info}});
}

// When message is a list of two or more, its first two elements become the status and message of
// the body, while the HTTP status still comes from the status argument. Message ["E1", "text"]
// with status 400 gives HTTP 400 and a body status of "E1".
RfResponse RedfishGlobals::makeSimpleErrorResponse(const Value& status, const Value& message) {
    if (message.is_array() && message.size() >= 2) {
        return RfResponse::json(httpStatusOf(status), Value{{"status", message[0]}, {"message", message[1]}});
    }
    return RfResponse::json(httpStatusOf(status), Value{{"status", status}, {"message", message}});
}

// Reduces a reply to a short answer: on 200 the text under "_message", or "OK" when there is none.
// Other content of a successful message is dropped.
RfResponse RedfishGlobals::makeSimpleResponse(const Value& reply) {
    if (!isReplyObject(reply)) return makeSimpleErrorResponse(500, INTERNAL_ERROR_TEXT);
    if (replyStatus(reply) == 200) {
        const Value& message = reply["message"];
        Value text = "OK";
        if (message.is_object() && message.contains("_message")) text = message["_message"];
        return makeResponse(text, 200);
    }
    return makeSimpleErrorResponse(reply["status"], reply["message"]);
}

// Reads with at(), so a reply without status or message throws and is not turned into an error
// answer here.
RfResponse RedfishGlobals::makePowerResponse(const Value& reply) {
    const Value& status = reply.at("status");
    const Value& message = reply.at("message");
    if (replyStatus(reply) != 200) {
        return RfResponse::json(httpStatusOf(status), Value{{"status", status}, {"message", message}, {"FreqLimit", false}});
    }
    if (!message.is_object()) throw std::runtime_error("The power reply holds no object.");
    Value body = Value::object();
    body["status"] = 200;
    body["message"] = message.contains("_message") ? message["_message"] : Value("OK");
    // A successful reply without "FreqLimit" yields null, while a failed reply above yields false,
    // so the member is present in both answers.
    body["FreqLimit"] = message.contains("FreqLimit") ? message["FreqLimit"] : Value();
    return RfResponse::json(200, body);
}

// A 200 reply must carry a "TaskId" inside its message, or the client gets a 500. Failures become
// a general error whose arguments come from the reply; the message parameter is used only for
// them, and successText only for a started task.
RfResponse RedfishGlobals::makeResponseOfTask(const Value& reply, const Value& message, std::string_view successText) {
    if (!isReplyObject(reply)) return makeErrorResponseOfRequest(500, Value::array({INTERNAL_ERROR_TEXT}));
    const Value& content = reply["message"];
    if (replyStatus(reply) == 200) {
        if (!content.is_object() || !content.contains("TaskId")) {
            return makeErrorResponseOfRequest(500, Value::array({INTERNAL_ERROR_TEXT}));
        }
        const std::string taskId = textOf(content["TaskId"]);
        Value answer = reply;
        // A task id made of digits means a started task: successText replaces the message object
        // and the id moves to the top level as text, so {"TaskId": "12"} gives "TaskId": "12"
        // beside "message". Any other id leaves the message in place, less the two members erased
        // below.
        if (digitsOnly(taskId)) {
            answer["message"] = std::string(successText);
            answer["TaskId"] = taskId;
            return RfResponse::json(200, answer);
        }
        // Credentials of the request never travel back to the BMC.
        answer["message"].erase("User");
        answer["message"].erase("Password");
        return RfResponse::json(200, answer);
    }
    // A list is passed on as the arguments unchanged; anything else is turned into text and
    // wrapped as a list of one.
    const Value args = content.is_array() ? content : Value::array({textOf(content)});
    return makeErrorResponseOfRequest(httpStatusOf(reply["status"]), args, message);
}

// Handles the one case where a 200 reply says outright that no task was started, by a "TaskId"
// that is present but null. The given message is used only then; a real id, a missing id or a
// failure goes through makeResponseOfTask() with its default texts.
RfResponse RedfishGlobals::makeResponseWithoutTaskId(const Value& reply, const Value& message) {
    if (isReplyObject(reply) && replyStatus(reply) == 200) {
        const Value& content = reply["message"];
        if (content.is_object() && content.contains("TaskId") && content["TaskId"].is_null()) {
            Value answer = reply;
            answer["message"] = message;
            answer["TaskId"] = nullptr;
            return RfResponse::json(200, answer);
        }
    }
    return makeResponseOfTask(reply);
}

RfResponse RedfishGlobals::makeErrorResponseOfRequest(int status, const Value& messageArgs, const Value& message,
                                                      const Value& resolution) {
    Value body = generalErrorObject();
    // A reference into body, so the assignments below change the answer itself. A copy would lose
    // them.
    Value& entry = body["error"]["@Message.ExtendedInfo"][0];
    if (isNonEmpty(message)) entry["Message"] = message;
    if (isNonEmpty(messageArgs)) {
        // "MessageArgs" is a list in the answer, so a single value is wrapped: "x" becomes ["x"].
        entry["MessageArgs"] = messageArgs.is_array() ? messageArgs : Value::array({textOf(messageArgs)});
    }
    if (isNonEmpty(resolution)) entry["Resolution"] = resolution;
    return RfResponse::json(status, body);
}

// sourceText goes only to the log, in front of the text; the client sees the text and the code.
RfResponse RedfishGlobals::makeResOfInputError(std::string_view text, int code, std::string_view sourceText) {
    log::httpLogger().error("%s %s", sourceText, text);
    return makeResponse(std::string(text), code);
}

RfResponse RedfishGlobals::make401Resp() {
    return RfResponse::json(401, Value{{"status", 401}, {"message", UNAUTHORIZED_TEXT}});
}

// The body carries the status as the text "404", unlike the numeric status of the 401, 500 and 400
// answers. A client that compares types would notice a change.
RfResponse RedfishGlobals::make404ErrorResp() {
    return RfResponse::json(404, Value{{"status", "404"}, {"message", NOT_FOUND_TEXT}});
}

RfResponse RedfishGlobals::make404ErrorShield() {
    return RfResponse::json(404, Value{{"status", "404"}, {"message", SHIELD_TEXT}});
}

RfResponse RedfishGlobals::make500Resp() {
    return RfResponse::json(500, Value{{"status", 500}, {"message", INTERNAL_ERROR_TEXT}});
}

RfResponse RedfishGlobals::makeParameterResp() {
    return RfResponse::json(400, Value{{"status", 400}, {"message", PARAMETER_INVALID_TEXT}});
}

// The rejected name and id appear only in the log; the client gets the same answer as for any
// unknown resource.
RfResponse RedfishGlobals::makeErrorPlugInURLResp(const std::string& name, const std::string& id) {
    log::httpLogger().error(log::unSyslog, "The requested URL %s %s is invalid.", quotedText(name), quotedText(id));
    return make404ErrorResp();
}

// Adds a "Link" header that names the schema, with the plugin pair and the schema name filled in.
// An empty etag means that no "ETag" header is set.
RfResponse RedfishGlobals::makeResponseWithSchemaHeader(const Value& body, std::string_view name, std::string_view id,
                                                        std::string_view schemaName, std::string_view etag) {
    RfResponse response = makeResponse(body, 200);
    std::string link = replaceAll(std::string(RfConstCommon::SCHEMA_HEADER_CONTENT), PLUGIN_PLACEHOLDER,
                                  std::string(name) + "/" + std::string(id));
    response.setHeader("Link", replaceAll(std::move(link), "_SchemaId", schemaName));
    if (!etag.empty()) response.setHeader("ETag", std::string(etag));
    return response;
}

// --- Actions, schemas, configuration --------------------------------------

std::pair<Value, bool> RedfishGlobals::combinatePostJson(const std::vector<std::string>& names,
                                                         std::string_view actionName, const Value& entry,
                                                         const Value& parsedBody) {
    Value error = Value::object();
    error["code"] = "Base.1.0.GeneralError";
    error["Message"] = "a general error has occurred. see ExtendedInfo for more information.";
    error["@Message.ExtendedInfo"] = Value::array();
    // The error body is built in either case, so this flag, and not the body, tells the caller
    // whether a parameter is missing.
    bool missing = false;
    for (const std::string& name : names) {
        // Only presence counts: for the names A and B and the body {"A": null}, A passes and a
        // single entry for B is added. A parsed body that is not an object lacks every name.
        if (parsedBody.is_object() && parsedBody.contains(name)) continue;
        // Works on a copy, so that _ParamName_ still stands in the entry for the next missing
        // name.
        Value one = entry;
        one["Message"] = replaceAll(one["Message"].get<std::string>(), "_ParamName_", name);
        one["MessageArgs"] = Value::array({std::string(actionName), name});
        error["@Message.ExtendedInfo"].push_back(std::move(one));
        missing = true;
    }
    Value body = Value::object();
    body["error"] = std::move(error);
    return {std::move(body), missing};
}

// The first value tells how to read the second: 0 means the parsed request body, 400 means an
// error body ready to send. Callers must check it before using the second value.
std::pair<int, Value> RedfishGlobals::checkPostActionParam(const std::string& body, std::string_view actionName,
                                                           const std::vector<std::string>& required) {
    const Value entry = missingParameterEntry(actionName);
    // An empty body is treated as an object without members, so the client is told each required
    // name and not that the text is no JSON.
    if (body.empty()) return {400, combinatePostJson(required, actionName, entry, Value::object()).first};
    std::optional<Value> parsed = parseJsonText(body);
    // Only an object can carry the parameters by name.
    if (!parsed || !parsed->is_object()) return {400, Value{{"status", 400}, {"message", NOT_JSON_TEXT}}};
    auto [missingObject, anyMissing] = combinatePostJson(required, actionName, entry, *parsed);
    if (anyMissing) return {400, std::move(missingObject)};
    return {0, std::move(*parsed)};
}

std::optional<Value> RedfishGlobals::loadSchemaFile(const std::string& schemaName) {
    // Schema names come from the server's own tables; a path in one is refused.
    if (!isLegalOfInputParam(schemaName) || schemaName.find("..") != std::string::npos) {
        log::httpLogger().error("The requested file %s does not exist.", schemaName);
        return std::nullopt;
    }
    const std::string file = installPath(std::string(RfConstCommon::SCHEMA_PATH) + "/" + schemaName +
                                         std::string(RfConstCommon::SCHEMA_SUFFIX));
    std::error_code error;
    // Accepts regular files only, so a directory of that name is refused, and the error code keeps
    // a failed lookup from throwing.
    if (!std::filesystem::is_regular_file(file, error)) {
        log::httpLogger().error("The requested file %s does not exist.", file);
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<Value> parsed;
    // A file that cannot be opened leaves parsed empty and so shares the error path below with
    // text that is not JSON.
    if (in && !in.bad()) parsed = parseJsonText(text.str());
    if (!parsed) {
        log::httpLogger().error("Failed to load json file: %s", file);
        return std::nullopt;
    }
    return parsed;
}

// The parameters go before the function name. Nearly everything here is a Value, so the compiler
// would not notice two swapped arguments.
Value RedfishGlobals::executeFuncWithToken(const Value& modelName, const Value& params, const Value& funcName,
                                           const Value& token) {
    return redfishChannel()->libRESTfulFuncWithToken(modelName, params, funcName, token);
}

// Asks in two steps: first whether the configuration changed, then, if that settles nothing, for
// the content itself. Both calls get the same id and ETag flag.
Value RedfishGlobals::rpcGetCfgInfo(const std::string& cfgId, bool wantETag, const Value& token) {
    const Value items = Value::array({cfgId, wantETag});
    Value result = executeFuncWithToken(std::string(RfConstCommon::CONFIG_FILE_CLASS_NAME), items,
                                        "checkModificationTime", token);
    // Only these three codes end the request early, and their result is returned as received for
    // the caller to interpret. Any other code, or a result that is no result pair, leads on to the
    // load.
    if (std::optional<ResultPair> pair = ResultPair::fromValue(result)) {
        if (pair->code == RfErrorCode::CONFIG_NOT_EXIST_ERROR || pair->code == RfErrorCode::LOAD_FILE_FAILED_ERROR ||
            pair->code == RfErrorCode::NO_CONTENT_CHANGE) {
            return result;
        }
    }
    return executeFuncWithToken(std::string(RfConstCommon::CONFIG_FILE_CLASS_NAME), items, "load", token);
}

// Wraps content in the shape that isReplyObject() accepts with status 200, so local content can
// pass through the same builders as a channel reply.
Value RedfishGlobals::prepareSuccessContent(const Value& content) {
    return Value{{"status", 200}, {"message", content}};
}

// Schema and instance may each be a value or JSON text. A string is taken as JSON text and parsed,
// so a plain word fails the conversion.
Value RedfishGlobals::rpcSchemaValidate(const Value& schema, const Value& instance, bool writeFlag,
                                        const Value& token) {
    auto asObject = [](const Value& value) -> std::optional<Value> {
        if (!value.is_string()) return value;
        return parseJsonText(value.get<std::string>());
    };
    std::optional<Value> schemaObject = asObject(schema);
    std::optional<Value> instanceObject = asObject(instance);
    if (!schemaObject || !instanceObject) {
        // A body that is not JSON is the dispatcher's to refuse.
        log::httpLogger().error("Failed to convert content to dict.");
        return true;
    }
    return executeFuncWithToken("SchemaValidator", Value::array({*schemaObject, *instanceObject, writeFlag}),
                                "executeSchema", token);
}

// Loads the schema, inlines its references and has the channel validate the content. The content
// must already be known to be JSON, because rpcSchemaValidate() answers true for text it cannot
// parse. The first value of the result is OK only on success; the second is the matching text.
std::pair<int, std::string> RedfishGlobals::validContentWithSchema(const std::string& schemaName,
                                                                   const Value& content, const Value& token) {
    std::optional<Value> schema = loadSchemaFile(schemaName);
    // An empty schema is treated like a missing one, since it would state no rule for the content
    // to break.
    if (!schema || schema->empty()) {
        log::httpLogger().error("Failed to get schema file.");
        return {RfErrorCode::ERROR, std::string(RfErrorCode::ERROR_INFO)};
    }
    Value inlined = *schema;
    CommonMethods::replaceContentInfo(inlined, inlined, RfConstCommon::SCHEMA_JSON_POINTER);
    // Only the validator's own true passes: a refused token or a failure
    // reply is no proof that the content is valid.
    if (rpcSchemaValidate(inlined, content, false, token) != Value(true)) {
        log::httpLogger().error("Schema validation failed.");
        return {RfErrorCode::SCHEMA_VALIDATE_FAILED_ERROR, std::string(RfErrorCode::SCHEMA_VALIDATE_FAILED_ERRINFO)};
    }
    return {RfErrorCode::OK, std::string(RfErrorCode::OK_INFO)};
}

// Returns a copy for logging and leaves the original intact. Redaction goes by member name:
// {"Password": {"a": 1}} becomes {"Password": "******"}, nested content included, while a secret
// under another name or as a bare list element stays readable.
Value RedfishGlobals::redactSecrets(const Value& value) {
    if (value.is_object()) {
        Value copy = Value::object();
        for (const auto& [key, member] : value.items()) {
            copy[key] = isSecretName(key) ? Value("******") : redactSecrets(member);
        }
        return copy;
    }
    if (value.is_array()) {
        Value copy = Value::array();
        for (const Value& element : value) copy.push_back(redactSecrets(element));
        return copy;
    }
    return value;
}

void RedfishGlobals::logChannelReply(std::string_view what, const Value& reply) {
    log::Logger& logger = log::httpLogger();
    // The reply is copied and printed only when a debug line would be written.
    if (!logger.wants(log::Level::Debug)) return;
    logger.debug("Channel reply (%s): %s", what, toJsonText(redactSecrets(reply)));
}

// --- Common GETs -----------------------------------------------------------

namespace {

// The names are views, so the texts behind spec.idNames must stay alive until readRoute() returns.
route::RouteRead readSpec(const RfServiceRoot& root, const RfRequest& request, const RedfishGlobals::ReadSpec& spec,
                          bool needList) {
    const std::vector<std::string_view> names(spec.idNames.begin(), spec.idNames.end());
    return route::readRoute(&root, request, spec.node, spec.model, needList, names);
}

}  // namespace

// Reads the route, puts the resource's id into the template and then fills it from the reply. An
// error from the read step is returned at once, before the reply or the template is used.
RfResponse RedfishGlobals::readResource(const RfServiceRoot& root, const RfRequest& request, const ReadSpec& spec) {
    route::RouteRead read = readSpec(root, request, spec, false);
    if (read.error) return *read.error;
    // Takes the last path id as the resource's own and guards back() against an empty list. This
    // runs before the fill, and "Id" is not in FILTER_LIST, so an "Id" in the reply's message
    // replaces the one set here, while the own link keeps the path id.
    if (spec.replaceOwnId && !read.ids.empty() && replyStatus(read.reply) == 200) replaceId(read.templ, read.ids.back());
    return updateJsonOfList(std::move(read.templ), read.reply, spec.errorText, request.pathVar("sms"),
                            request.pathVar("smsID"));
}

// Here the last path id names the parent of the collection, not a member. It fills the
// collection's own link here and is passed on as the prefix for the member links. Without path ids
// the prefix is empty and both steps are skipped.
RfResponse RedfishGlobals::readCollection(const RfServiceRoot& root, const RfRequest& request, const ReadSpec& spec) {
    route::RouteRead read = readSpec(root, request, spec, true);
    if (read.error) return *read.error;
    const std::string prefix = read.ids.empty() ? std::string() : read.ids.back();
    if (!prefix.empty() && replyStatus(read.reply) == 200) route::replaceOwnLink(read.templ, "oDataPrefixID", prefix);
    return updateJsonOfMemCountAndOdataId(std::move(read.templ), read.reply, spec.errorText, request.pathVar("sms"),
                                          request.pathVar("smsID"), prefix);
}

}  // namespace kelo
