/*
 * Reports agent events to the BMC and tracks whether it still answers. A push resolves the
 * resource URL from the registration data and the model's template, reads the event configuration
 * from the dispatcher, and posts a small JSON body through one ClassREST client kept for the
 * object's lifetime. That client calls back into setfailNumCount during its tries, and enough
 * unanswered tries in a row make RegInfo hear that the BMC is offline and clear the event
 * configuration. A stop request cuts short the pauses between tries.
 */
#include "lib/common/bmc/EventRequest.h"

#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/bmc/UrlResource.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string itemText(const Value& item) {
    if (item.is_null()) return "";
    return item.is_string() ? item.get<std::string>() : toDisplayText(item);
}

// A record that is no object, a missing member and a null one all give empty text, which resolve
// treats as a failure. A port stored as a number still passes, through toDisplayText.
std::string textMember(const Value& record, const char* name) {
    const Value v = record.is_object() ? record.value(name, Value()) : Value();
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : toDisplayText(v);
}

}  // namespace

EventRequest::EventRequest() : EventRequest(Context{}) {}

// The clock falls back to the real one here, once, while a missing RegInfo falls back to the
// shared one at each use in regInfo().
EventRequest::EventRequest(Context context) : context_(context), clock_(context.clock ? context.clock : &Clock::real()) {}

EventRequest::~EventRequest() { stop(); }

EventRequest& EventRequest::shared() {
    static EventRequest request;
    return request;
}

RegInfo& EventRequest::regInfo() const { return context_.regInfo ? *context_.regInfo : RegInfo::shared(); }

// Only raises the signal that PostEvent's pauses wait on; it does not wait for a running push to
// return.
void EventRequest::stop() { stop_.request(); }

// On failure the result is empty and the text says why. The word "template" is a marker and not a
// message: both callers test for it and put their own text in its place, so changing it here means
// changing it there.
std::optional<EventRequest::Target> EventRequest::resolve(const std::string& modelName, const Value& item1,
                                                          const Value& item2, std::string& failure) const {
    const Value info = regInfo().getAllInfo();
    Target target{textMember(info, "TarnIP"), textMember(info, "TarnPort"), textMember(info, "TarnSmsID"), {}};
    if (target.ip.empty() || target.port.empty() || target.smsId.empty()) {
        failure = "Get Tarn ip or port or smsid failed.";
        return std::nullopt;
    }
    const auto urlTemplate = UrlResource::getUrlByModuleNmae(modelName);
    if (!urlTemplate || urlTemplate->empty()) {
        failure = "template";
        return std::nullopt;
    }
    target.url = UrlResource::realUrl(*urlTemplate, target.smsId, itemText(item1), itemText(item2));
    return target;
}

// Gives {0, url} or {1, reason}. It needs neither the event configuration nor the client, so it
// works without a subscription.
ResultPair EventRequest::getRealUrl(const std::string& modelName, const Value& item1, const Value& item2) {
    std::string failure;
    const auto target = resolve(modelName, item1, item2, failure);
    if (!target) {
        if (failure == "template") failure = kelo::format("Get URI by model name:%s failed.", modelName);
        return {1, failure};
    }
    return {0, target->url};
}

// The first two items fill the URL template; the last two appear only in the log line for a
// missing template. True means that the BMC answered 200, and false covers both a push given up
// before posting and one whose tries failed.
bool EventRequest::restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                            const std::array<Value, 4>& items) {
    {
        // The lock makes simultaneous first pushes share one client. The hooks hold this object's
        // address and that of its stop signal, so the client must not outlive it.
        std::lock_guard lock(clientMutex_);
        if (!client_) {
            ClassREST::EventPushHooks hooks;
            hooks.clock = clock_;
            hooks.stop = &stop_;
            hooks.setfailNumCount = [this](int flag) { setfailNumCount(flag); };
            client_ = std::make_unique<ClassREST>(std::move(hooks));
        }
    }
    std::string failure;
    const auto target = resolve(modelName, items[0], items[1], failure);
    if (!target) {
        if (failure == "template") {
            logger().debug("Get URI by model name:%s, item3:%s, item4:%s failed", modelName, items[2], items[3]);
        } else {
            logger().debug("%s", failure);
        }
        return false;
    }
    const auto dispatcher = agentSharedState();
    const Value conf = dispatcher ? dispatcher->getEventReportConf() : Value();
    // A null or empty configuration ends the push before anything is sent, which is also the
    // outcome once the configuration has been cleared and reads back so.
    if (!conf.is_object() || conf.empty()) {
        logger().debug("Get event configuration failed.");
        return false;
    }
    const auto token = conf.find("X-Auth-Token");
    const auto types = conf.find("EventTypes");
    if (token == conf.end() || token->is_null() || types == conf.end() || types->is_null()) {
        logger().debug("Event configuration is invalid.");
        return false;
    }
    const bool subscribed =
        types->is_array() && std::find(types->begin(), types->end(), Value(eventType)) != types->end();
    if (!subscribed) logger().debug("Event type:%s is not subscribed.", eventType);

    // The destination is a path on the BMC: anything else would make the
    // URL name another host.
    const Value destination = conf.value("Destination", Value());
    if (!destination.is_string() || destination.get_ref<const std::string&>().empty() ||
        destination.get_ref<const std::string&>().front() != '/') {
        logger().debug("Event configuration Destination is invalid.");
        return false;
    }

    // The body has the form {"Events": [{"EventType": type, "OriginOfCondition": {"@odata.id":
    // url}}]}, always with one event. The resolved URL only names the resource concerned; the post
    // itself goes to the configured destination.
    Value origin = Value::object();
    origin["@odata.id"] = target->url;
    Value event = Value::object();
    event["EventType"] = eventType;
    event["OriginOfCondition"] = std::move(origin);
    Value body = Value::object();
    body["Events"] = Value::array({std::move(event)});

    const std::string destURL = destination.get<std::string>();
    Value result;
    {
        // One client for all pushes; each writes the token of the same
        // subscription before it posts.
        ClassREST* client = nullptr;
        {
            // The lock covers only the pointer read, so a slow push with its pauses does not hold
            // up others. The pointer stays valid because client_ is set once and not replaced.
            std::lock_guard lock(clientMutex_);
            client = client_.get();
        }
        client->setToken(token->is_string() ? token->get<std::string>() : toDisplayText(*token));
        result = client->PostEvent({target->ip, target->port}, destURL, body);
    }
    if (result.value("status_code", Value()) == 200) {
        logger().info("Event report successfully, destURL:%s, payload:%s.", destURL, body);
        return true;
    }
    logger().warning("Event report failed, destURL:%s, payload:%s.", destURL, body);
    return false;
}

// Called after a try, not after a whole push, so one push with three unanswered tries adds three.
// The lock stays held during the calls to RegInfo, which keeps its reports in the order of the
// count changes.
void EventRequest::setfailNumCount(int flag) {
    std::lock_guard lock(failNumCountMutex);
    if (flag == 0) {
        logger().debug("Event upload success tell reginfo.");
        // RegInfo hears of a success only when it ends a run of failures; repeated successes stay
        // silent.
        if (failNumCount_ != 0) {
            regInfo().getOfflineInfo(0);
            failNumCount_ = 0;
        }
        return;
    }
    logger().debug("Event upload failed tell reginfo fail Count:%s.", failNumCount_);
    // The cap keeps the count from growing without end during a long outage. It must not lie below
    // OFFLINE_FAILURES, or the test that follows could never match.
    if (failNumCount_ < FAILURE_COUNT_CAP) ++failNumCount_;
    // The test is for equality, so failures that take the count beyond the threshold do not report
    // again. A success sets the count to zero, and a new run of failures can then report once
    // more.
    if (failNumCount_ == OFFLINE_FAILURES) {
        logger().info("Event upload failed tell reginfo.");
        regInfo().getOfflineInfo(1);
        if (const auto dispatcher = agentSharedState()) dispatcher->setEventReportConf(nullptr);
    }
}

int EventRequest::failNumCount() const {
    std::lock_guard lock(failNumCountMutex);
    return failNumCount_;
}

}  // namespace kelo
