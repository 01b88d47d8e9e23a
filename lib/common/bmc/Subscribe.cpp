/*
 * Subscribes the agent to the BMC's Redfish events and takes in the events that the BMC then
 * sends. A collector's URLs are recorded with its pid and posted in a body made from a template
 * file. A resource event makes the handler fetch the named URL and keep its content under that pid
 * until the collector picks it up; alerts go on to TarnAlert. recordMutex_ guards both the URL
 * record and the fetched contents, and it is released before a request goes to the BMC.
 */
#include "lib/common/bmc/Subscribe.h"

#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/bmc/TarnAlert.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <cctype>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Searching goes on behind the inserted text, so a value that contains its own placeholder is not
// expanded again. The empty check keeps the loop from running forever.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
}

// The unsigned char matters: std::tolower is undefined for the negative values that a plain char
// may hold.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The BMC's event body: a JSON text (as the receiver route forwards it) or
// the record; none when it is neither.
std::optional<Value> eventBody(const Value& data) {
    if (data.is_object()) return data;
    if (data.is_string()) {
        auto parsed = parseJsonText(data.get<std::string>());
        if (parsed && parsed->is_object()) return parsed;
    }
    return std::nullopt;
}

}  // namespace

Subscribe::Subscribe() : Subscribe(Context{}) {}

// A null clock is settled here; a null registration, regInfo or alert falls back to the shared
// instance at each use.
Subscribe::Subscribe(Context context) : context_(context), clock_(context.clock ? context.clock : &Clock::real()) {}

Subscribe::~Subscribe() { stop(); }

Subscribe& Subscribe::shared() {
    static Subscribe subscribe;
    return subscribe;
}

Register& Subscribe::registration() const {
    return context_.registration ? *context_.registration : Register::shared();
}
RegInfo& Subscribe::regInfo() const { return context_.regInfo ? *context_.regInfo : RegInfo::shared(); }
TarnAlert& Subscribe::alert() const { return context_.alert ? *context_.alert : TarnAlert::shared(); }

// Ends the pause between two token tries in waitForBmcToken early, so that a shutdown need not sit
// it out.
void Subscribe::stop() { stop_.request(); }

bool Subscribe::needLog(const std::string& message) {
    std::lock_guard lock(logMutex_);
    return CommonMethods::isNeedWriteLog(message, logMsgDict_, 3600, clock());
}

// Only reports the token: null until subscriptionToken has made one.
Value Subscribe::getSubscribeToken() const {
    std::lock_guard lock(tokenMutex_);
    return token_ ? Value(*token_) : Value();
}

// Makes the agent's token on first need and keeps it. The lock is held while it is generated, so
// two callers get the same one; a failed attempt leaves it unset, and the next call tries again.
std::optional<std::string> Subscribe::subscriptionToken() {
    std::lock_guard lock(tokenMutex_);
    if (!token_) {
        const auto dispatcher = agentSharedState();
        if (dispatcher) token_ = dispatcher->regernateToken();
    }
    return token_;
}

// Pauses between the tries but not after the last, so n tries have n - 1 pauses. A stop request
// during a pause ends in the same failure as running out of tries.
bool Subscribe::waitForBmcToken() {
    for (int tries = 1; tries <= TOKEN_TRIES; ++tries) {
        if (registration().refreshToken()) return true;
        if (tries < TOKEN_TRIES && stop_.waitFor(clock(), TOKEN_RETRY_INTERVAL)) break;
    }
    logger().error("Failed to get Tarn Token.");
    return false;
}

// Reads the template of the alert or the resource subscription and returns it only if it is a
// non-empty object. noteMissingPath changes just the wording of the warning. An exception while
// reading is logged and then treated like a missing file.
std::optional<Value> Subscribe::loadBody(bool isAlert, bool noteMissingPath) {
    const std::string path = installPath(std::string(isAlert ? ALERT_BODY_FILE : RESOURCE_BODY_FILE));
    std::optional<Value> body;
    try {
        body = JsonFile::load(path);
    } catch (const std::exception& e) {
        logger().warning("Failed to read %s. %s", path, e.what());
    }
    if (!body) {
        if (noteMissingPath) logger().warning("Path does not exists: %s.", path);
        else logger().warning("The subscription request body is empty.");
        return std::nullopt;
    }
    if (!body->is_object() || body->empty()) {
        logger().warning("The subscription request body is empty.");
        return std::nullopt;
    }
    return body;
}

std::string Subscribe::fillDestination(std::string destination) {
    std::string host = "127.0.0.1";
    if (registration().isVethMode().value_or(false)) {
        host = CommonMethods::getConfigValue("Kelo_System", "Kelo_http_server_ip").value_or("");
        // A colon marks an IPv6 address. It gets the interface as its zone, without which a
        // link-local address is ambiguous.
        if (host.find(':') != std::string::npos) host += "%veth";
    }
    const std::string port = CommonMethods::getConfigValue("Kelo_System", "Kelo_http_server_port").value_or("");
    replaceAll(destination, "_keloIP", host);
    replaceAll(destination, "_keloPort", port);
    // The slash is part of the replaced text, so any slash wanted there has to come with the id.
    replaceAll(destination, "/_SmsID", regInfo().getBmcSmsID());
    return destination;
}

std::string Subscribe::withHttpsScheme(const std::string& destination) {
    static constexpr std::string_view plain = "http://";
    if (destination.compare(0, plain.size(), plain) != 0) return destination;
    return "https://" + destination.substr(plain.size());
}

// Posts one subscription to the BMC: get its token, fill the template, send, judge the answer.
// Without recorded URLs the resource subscription has nothing to do and succeeds, while the alert
// one goes on, as it needs none. The URLs are copied first because the token wait can be long.
bool Subscribe::postSubscribeRegister(bool isAlert) {
    std::vector<std::string> urls;
    {
        std::lock_guard lock(recordMutex_);
        for (const auto& [url, pid] : resourceRecord_) urls.push_back(url);
    }
    if (urls.empty()) {
        logger().info(log::unSyslog, "There is no subscription registration request to be post.");
        if (!isAlert) return true;
    }
    if (!waitForBmcToken()) return false;
    // Read after the token wait, so that TarnToken is the refreshed one.
    const Value info = regInfo().getRegInfo();
    // Two tokens are in play: this one is the agent's and goes into HttpHeaders, which the BMC
    // sends along with its events, while TarnToken authorises the request to the BMC.
    const auto token = subscriptionToken();
    if (!token) {
        logger().error("Failed to get token.");
        return false;
    }
    if (isAlert) logger().info("Prepare to subscribe Tarn event resources.");
    auto body = loadBody(isAlert);
    if (!body) return false;

    const Value destinationValue = body->value("Destination", Value());
    std::string destination = fillDestination(destinationValue.is_string() ? destinationValue.get<std::string>() : "");
    if (registration().getHttpsFlag()) {
        destination = withHttpsScheme(destination);
        const std::string message = "Replace http with https, destination: " + destination + ".";
        if (needLog(message)) logger().info("%s", message);
    }
    (*body)["Destination"] = destination;
    // Indexing a missing key yields null, so this also covers a template without the entry; a
    // header cannot be set on a value that is not an object.
    if (!(*body)["HttpHeaders"].is_object()) (*body)["HttpHeaders"] = Value::object();
    (*body)["HttpHeaders"]["X-Auth-Token"] = *token;
    if (!isAlert) {
        const std::string message = "Subscription resources: " + toPrintedText(Value(urls)) + ".";
        if (needLog(message)) logger().info("%s", message);
        // Entries that the template already lists are kept, and the recorded URLs are added behind
        // them.
        if (!(*body)["OriginResources"].is_array()) (*body)["OriginResources"] = Value::array();
        for (const auto& url : urls) {
            Value origin = Value::object();
            origin["@odata.id"] = url;
            (*body)["OriginResources"].push_back(std::move(origin));
        }
    }

    const auto client = bmcRestClient();
    std::optional<BmcRestResponse> answer;
    // With no client installed the answer stays empty and is reported like a BMC that did not
    // respond.
    if (client) {
        answer = client->request("POST", info.value("TarnIpStr", ""), info.value("TarnPortStr", ""),
                                 std::string(SUBSCRIBE_URL), *body, info.value("TarnToken", ""), REQUEST_TIMEOUT);
    }
    if (!answer) {
        logger().error("Tarn did not respond.");
        return false;
    }
    return judgeAnswer(answer->statusCode, answer->body);
}

// True means that the subscription exists, whether just made (200, 201) or there before (409, or
// 400 and 404 with the ALREADY_EXISTS message). Other statuses fail without their body being
// parsed.
bool Subscribe::judgeAnswer(int status, const std::string& body) {
    if (status == 200 || status == 201) {
        logger().info("Subscription resources registered successfully.");
        return true;
    }
    if (status == 409) {
        logger().info("Subscription resources have been registered.");
        return true;
    }
    if (status != 400 && status != 404) {
        logger().error("Status code not in [200, 201]: %s.", Value::array({status, body}));
        return false;
    }
    const auto parsed = parseJsonText(body);
    const Value error = parsed && parsed->is_object() ? parsed->value("error", Value()) : Value();
    Value message = error.is_object() ? error.value("message", Value()) : Value();
    const Value extended = error.is_object() ? error.value("@Message.ExtendedInfo", Value()) : Value();
    // The first extended entry is more specific and replaces the general message, even if it has
    // no Message itself; the answer then counts as unreadable and fails.
    if (extended.is_array() && !extended.empty() && extended[0].is_object()) {
        message = extended[0].value("Message", Value());
    }
    if (!message.is_string()) {
        logger().debug("Failed to parse message from response: %s.", body);
        return false;
    }
    if (message.get<std::string>() == ALREADY_EXISTS) {
        logger().info("Subscription resources have been registered.");
        return true;
    }
    const std::string text =
        "Failed to subscribe resources, status code: " + std::to_string(status) + ". " + message.get<std::string>();
    if (needLog(text)) logger().error("%s", text);
    return false;
}

// Deletes the subscriptions at the BMC that point to this agent. Only an unreadable collection or
// an exception gives false; an entry that cannot be read or deleted is logged and passed over.
bool Subscribe::delHistorySubscription() {
    try {
        std::vector<std::string> destinations;
        for (const bool isAlert : {false, true}) {
            const auto body = loadBody(isAlert, true);
            if (!body) continue;
            const Value destination = body->value("Destination", Value());
            if (!destination.is_string()) continue;
            const std::string filled = fillDestination(destination.get<std::string>());
            destinations.push_back(filled);
            // Both schemes are looked for, since a subscription may date from a time when the
            // HTTPS flag was different.
            destinations.push_back(withHttpsScheme(filled));
        }
        const auto collection = alert().getTarnData(std::string(SUBSCRIBE_URL));
        if (!collection) {
            logger().warning("Failed to get Tarn event subscriptions.");
            return false;
        }
        const Value members = collection->is_object() ? collection->value("Members", Value()) : Value();
        if (!members.is_array()) return true;
        for (const auto& entry : members) {
            const Value id = entry.is_object() ? entry.value("@odata.id", Value()) : Value();
            if (!id.is_string()) continue;
            const std::string url = id.get<std::string>();
            const auto subscription = alert().getTarnData(url);
            if (!subscription) {
                logger().warning("Failed to get Tarn event subscription: %s.", url);
                continue;
            }
            const Value destination = subscription->is_object() ? subscription->value("Destination", Value()) : Value();
            // The destination must match exactly, so that subscriptions of other receivers are
            // left alone.
            if (!destination.is_string() ||
                std::find(destinations.begin(), destinations.end(), destination.get<std::string>()) ==
                    destinations.end()) {
                continue;
            }
            if (!alert().getTarnData(url, "DELETE")) {
                logger().warning("Failed to delete history subscription: %s.", url);
            } else {
                logger().info("Delete history subscription successfully: %s.", url);
            }
        }
        return true;
    } catch (const std::exception&) {
        logger().exception("Failed to delete history subscription.");
        return false;
    }
}

// Records which pid wants which URLs, then posts the resource subscription. A URL has one owner:
// registering it again hands it to the new pid. The post names everything recorded so far, so
// after "/a" and then "/b" the second one lists both.
bool Subscribe::BMCResourceSubscribeRegister(const Value& resourceList, const Value& pid) {
    if (resourceList.is_null() || pid.is_null()) {
        logger().error("Input parameter is null.");
        return false;
    }
    if (!CommonMethods::isListOfStrings(resourceList)) {
        logger().error("Input parameter is invalid.");
        return false;
    }
    {
        std::lock_guard lock(recordMutex_);
        for (const auto& url : resourceList) {
            const std::string text = url.get<std::string>();
            const auto it = std::find_if(resourceRecord_.begin(), resourceRecord_.end(),
                                         [&](const auto& entry) { return entry.first == text; });
            if (it == resourceRecord_.end()) resourceRecord_.emplace_back(text, pid);
            else it->second = pid;
        }
    }
    return postSubscribeRegister(false);
}

// Fetches the new content of each changed resource that a collector registered. An unsupported
// type, an unknown URL or a failed fetch skips just that event. A malformed event throws and gives
// false, but contents stored for the events before it stay.
bool Subscribe::BMCResourceSubscribeHandle(const Value& data) {
    try {
        const auto body = eventBody(data);
        if (!body) throw std::invalid_argument("the event body is not a JSON object");
        const Value& events = body->at("Events");
        if (!events.is_array()) throw std::invalid_argument("Events is not a list");
        for (const auto& event : events) {
            const Value type = event.at("EventType");
            if (type != "ResourceUpdated") {
                logger().error("Unsupported event type: %r.", type);
                continue;
            }
            const Value origin = event.at("OriginOfCondition").at("@odata.id");
            if (!origin.is_string()) throw std::invalid_argument("@odata.id is not a text");
            // Holds a copy of the record entry, so that the lock is released before the BMC is
            // asked, which may take seconds.
            std::optional<std::pair<std::string, Value>> match;
            {
                std::lock_guard lock(recordMutex_);
                const std::string wanted = lowered(origin.get<std::string>());
                for (const auto& entry : resourceRecord_) {
                    // Compared without regard to case, as the BMC may spell the path differently;
                    // the request then uses the recorded spelling.
                    if (lowered(entry.first) == wanted) {
                        match = entry;
                        break;
                    }
                }
            }
            if (!match) continue;
            const auto dispatcher = agentSharedState();
            // Without a dispatcher the answer is false, the same as when no response came, and
            // both end in the status check below.
            const Value answer = dispatcher ? dispatcher->redfishToBmcGet(match->first, 10, "GET", nullptr) : Value(false);
            const Value status = answer.is_object() ? answer.value("status_code", Value()) : Value();
            if (!status.is_number_integer()) {
                logger().error("Tarn did not respond.");
                continue;
            }
            const int64_t code = status.get<int64_t>();
            if (code == 400 || code == 404) {
                logger().error("Tarn does not support the URL: %s.", match->first);
            } else if (code != 200 && code != 201) {
                logger().error("Failed to get data from URL:%s, response: %s.", match->first, answer);
            } else {
                const Value content = answer.value("content", Value(""));
                const std::string text = content.is_string() ? content.get<std::string>() : toJsonText(content);
                std::lock_guard lock(recordMutex_);
                // One text is kept per pid: a newer one replaces one not yet picked up, also when
                // it belongs to another URL of that pid.
                const auto it = std::find_if(handleDataRecord_.begin(), handleDataRecord_.end(),
                                             [&](const auto& entry) { return entry.first == match->second; });
                if (it == handleDataRecord_.end()) handleDataRecord_.emplace_back(match->second, text);
                else it->second = text;
            }
        }
        return true;
    } catch (const std::exception&) {
        logger().exception("Failed to handle Tarn subscribe data: %s.", data);
        return false;
    }
}

// Passes pushed alerts to TarnAlert. Until doneGetBMCAlert is true they are dropped but still
// reported as handled. An event of another type ends the loop with false, while the alerts before
// it are already recorded.
bool Subscribe::TarnAlertSubscribeHandle(const Value& data) {
    if (!alert().doneGetBMCAlert()) return true;
    const auto body = eventBody(data);
    if (!body) return false;
    try {
        const Value events = body->value("Events", Value());
        if (!events.is_array()) return false;
        for (const auto& event : events) {
            const Value type = event.is_object() ? event.value("EventType", Value()) : Value();
            if (type != "Alert") {
                logger().warning("Event type is not alert: %s.", event);
                return false;
            }
            alert().recordAlert(event);
        }
        return true;
    } catch (const std::exception&) {
        logger().exception("Failed to handle Tarn event data: %s.", data);
        return false;
    }
}

// Hands out a content once: it is removed with the read, and the next call gives null until
// another event brings new data.
Value Subscribe::getResourceData(const Value& pid) {
    std::lock_guard lock(recordMutex_);
    const auto it = std::find_if(handleDataRecord_.begin(), handleDataRecord_.end(),
                                 [&](const auto& entry) { return entry.first == pid; });
    if (it == handleDataRecord_.end()) return nullptr;
    Value content = it->second;
    handleDataRecord_.erase(it);
    return content;
}

// Null means that no URL is recorded for the pid, false that nothing has been fetched yet, true
// that a content is waiting. After getResourceData has taken it, a registered pid is back at
// false.
Value Subscribe::checkIfDataAvailable(const Value& pid) {
    std::lock_guard lock(recordMutex_);
    const bool known = std::any_of(resourceRecord_.begin(), resourceRecord_.end(),
                                   [&](const auto& entry) { return entry.second == pid; });
    if (!known) return nullptr;
    return std::any_of(handleDataRecord_.begin(), handleDataRecord_.end(),
                       [&](const auto& entry) { return entry.first == pid; });
}

}  // namespace kelo
