/*
 * Wraps a route's handler so that a request passes a fixed sequence first: token present, slot
 * taken, token admitted, plug-in pair checked, write recorded. A step that refuses gives the
 * answer itself and the handler is not called. Slots are counted in one process-wide atomic, and a
 * taken slot is given back by its destructor.
 */
#include "bin/RedfishServer/auth/RedfishAuth.h"

#include "bin/RedfishServer/RedfishGlobals.h"

namespace kelo {

namespace {

std::atomic<int>& slotsInUse() {
    static std::atomic<int> count{0};
    return count;
}

}  // namespace

HTTPAuth::HTTPAuth() {
    basic_error_handler([]() -> std::variant<std::string, RfResponse> { return RedfishGlobals::make401Resp(); });
}

void HTTPAuth::basic_error_handler(ErrorCallback callback) { callback_ = std::move(callback); }

RfResponse HTTPAuth::authError() const {
    std::variant<std::string, RfResponse> result = callback_();
    RfResponse response;
    if (std::holds_alternative<std::string>(result)) {
        response = RfResponse::text(401, std::get<std::string>(result));
    } else {
        response = std::get<RfResponse>(std::move(result));
    }
    // A header set by the callback is kept; otherwise the virtual call supplies the value, or
    // leaves the header out when it returns nothing.
    if (!response.header("WWW-Authenticate")) {
        if (std::optional<std::string> value = authenticate_header()) response.setHeader("WWW-Authenticate", *value);
    }
    return response;
}

std::optional<std::string> RfHTTPBasicOrTokenAuth::authenticate_header() const {
    return scheme.value_or("Basic") + " realm=\"" + realm + "\"";
}

std::optional<std::string> RfHTTPBasicOrTokenAuth::getRfToken(const RfRequest& request) {
    std::optional<std::string> token = request.header("X-Auth-Token");
    if (!token || token->empty()) return std::nullopt;
    return token;
}

std::function<RfHandler(RfHandler)> RfHTTPBasicOrTokenAuth::rfAuthRequired(bool onlyCheckSms) const {
    return [this, onlyCheckSms](RfHandler handler) -> RfHandler {
        // The wrapper captures this, so the auth object must outlive the handlers it has wrapped.
        return [this, onlyCheckSms, handler = std::move(handler)](const RfRequest& request) -> RfResponse {
            const std::optional<std::string> token = getRfToken(request);
            if (!token) return authError();
            // The slot lives until this lambda returns, so it covers the gate's own channel
            // requests as well as the handler, and the early returns below release it too.
            std::optional<RequestSlots::Slot> slot = RequestSlots::tryTake();
            if (!slot) return RequestSlots::busyResponse();
            const bool admitted =
                onlyCheckSms ? RedfishGlobals::passesTokenGate(*token) : RedfishGlobals::checkToken(*token);
            if (!admitted) return RedfishGlobals::make401Resp();
            // The pair is taken by position, so a route with two or more path variables must have
            // the plug-in name and id first.
            if (request.pathVars.size() >= 2) {
                std::optional<RfResponse> refused =
                    RedfishGlobals::checkEffective(request.pathVars[0].second, request.pathVars[1].second, *token);
                if (refused) return *refused;
            }
            if (request.method == "POST" || request.method == "PATCH" || request.method == "DELETE") {
                RedfishGlobals::recordRequesterInfo(request);
            }
            return handler(request);
        };
    };
}

RequestSlots::Slot::~Slot() {
    if (held_) slotsInUse().fetch_sub(1);
}

std::optional<RequestSlots::Slot> RequestSlots::tryTake() {
    int current = slotsInUse().load();
    while (current < MAX_CONCURRENT) {
        // A failed exchange reloads current, so the cap is tested again: with 63 taken, one of two
        // callers gets the last slot and the other sees 64 and leaves.
        if (slotsInUse().compare_exchange_weak(current, current + 1)) return Slot();
    }
    return std::nullopt;
}

RfResponse RequestSlots::busyResponse() {
    return RfResponse::json(503, Value{{"status", 503}, {"message", RedfishGlobals::SERVICE_BUSY_TEXT}});
}

int RequestSlots::inUse() { return slotsInUse().load(); }

}  // namespace kelo
