// The gatekeeping members of RedfishGlobals: the token test, the plug-in
// name and id, the table of disabled resources, the requester record and the
// id check.
#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/auth/TokenGate.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <map>
#include <memory>
#include <mutex>

namespace kelo {

namespace {

// The mutex guards the fields below and is released before a channel request, so a slow collector
// service does not block requests that need just the held values.
struct GateState {
    std::mutex mutex;
    // [plugin name, plugin id] as the collector service reported it.
    std::optional<Value> smsInfo;
    // When a pair fetch was last started by the name and id check, whatever its outcome. Fetches
    // made for the token gate do not set it.
    std::optional<Clock::SteadyTime> lastSmsFetch;
    // The collector service's timer table; a failure reply is never kept.
    std::shared_ptr<const Value> timers;
    // Module and action names alike: true is the shield, false enabled.
    std::map<std::string, bool, std::less<>> decisions;
    Clock* clock = &Clock::real();
};

GateState& gate() {
    static GateState state;
    return state;
}

enum class Fetch { Stored, NotAList, Refused };

// One fetch of the plug-in pair with the request's token. A channel failure
// is thrown (the 500 reply), a refusal leaves nothing stored.
Fetch fetchSmsInfo(const Value& token) {
    // Asked without the mutex. The two early returns below leave a pair stored earlier in place.
    // The refusal test sees non-empty lists alone; other replies count as NotAList.
    Value reply = redfishChannel()->getTarnSmsInfo(token);
    if (!reply.is_array() || reply.empty()) return Fetch::NotAList;
    if (isTokenRefusal(reply)) return Fetch::Refused;
    std::lock_guard lock(gate().mutex);
    gate().smsInfo = std::move(reply);
    return Fetch::Stored;
}

// Entries after the second are ignored, and a name or id that is not a text is a mismatch rather
// than an exception from get().
bool pairMatches(const Value& pair, const std::string& name, const std::string& id) {
    return pair.is_array() && pair.size() >= 2 && pair[0].is_string() && pair[1].is_string() &&
           pair[0].get<std::string>() == name && pair[1].get<std::string>() == id;
}

// Returns a copy, so the caller can compare it without the lock while another request replaces the
// pair.
std::optional<Value> heldSmsInfo() {
    std::lock_guard lock(gate().mutex);
    return gate().smsInfo;
}

// At most one fetch per interval after a mismatch, so a caller with a stale
// path cannot make every request a channel round trip.
bool claimRefetch() {
    GateState& state = gate();
    std::lock_guard lock(state.mutex);
    const Clock::SteadyTime now = state.clock->monotonic();
    // Test and update share one lock, so of several requests that mismatch together one gets the
    // claim. The time is set before the fetch, so a fetch that fails uses up the interval as well.
    if (state.lastSmsFetch && now - *state.lastSmsFetch < RedfishGlobals::PLUGIN_REFETCH_INTERVAL) return false;
    state.lastSmsFetch = now;
    return true;
}

void noteFetch() {
    GateState& state = gate();
    std::lock_guard lock(state.mutex);
    state.lastSmsFetch = state.clock->monotonic();
}

Clock& gateClock() {
    std::lock_guard lock(gate().mutex);
    return *gate().clock;
}

// The token gate, and the collector service asked when the gate says so.
// A confirmation is the plug-in pair, kept as any fetch of it.
TokenGate::Verdict tokenVerdict(const std::string& token, bool fresh) {
    // Asking about a token also stores the pair, so the name and id check that follows in the same
    // request usually finds it held and needs no second request. A ChannelFailure passes through
    // admit() to the caller.
    return TokenGate::process().admit(token, fresh, gateClock(), [](const std::string& asked) {
        switch (fetchSmsInfo(asked)) {
            case Fetch::Stored: return TokenGate::Answer::Confirmed;
            case Fetch::Refused: return TokenGate::Answer::Refused;
            case Fetch::NotAList: break;
        }
        return TokenGate::Answer::None;
    });
}

std::string hostText(const std::string& address) {
    // Brackets keep the colons of an IPv6 address apart from the port that follows, as in
    // [::1]:443.
    return RedfishGlobals::IPFormatChk(address) == 1 ? address : "[" + address + "]";
}

}  // namespace

void RedfishGlobals::resetCachesForTest() {
    GateState& state = gate();
    std::lock_guard lock(state.mutex);
    state.smsInfo.reset();
    state.lastSmsFetch.reset();
    state.timers.reset();
    state.decisions.clear();
    // Takes the token gate's mutex while holding this one. That order cannot deadlock with a
    // running check, because the token gate releases its mutex before its callback locks this one.
    TokenGate::process().clear();
}

void RedfishGlobals::setClockForTest(Clock* clock) {
    std::lock_guard lock(gate().mutex);
    gate().clock = clock ? clock : &Clock::real();
}

bool RedfishGlobals::checkToken(const Value& token) {
    if (!token.is_string()) return false;
    // Stricter than passesTokenGate(): Unanswered fails here too, and the kept token is asked
    // again once its confirmation is too old.
    return tokenVerdict(token.get<std::string>(), true) == TokenGate::Verdict::Pass;
}

bool RedfishGlobals::passesTokenGate(const std::string& token) {
    // An answer that is no plug-in pair leaves the token to the route's own request.
    return tokenVerdict(token, false) != TokenGate::Verdict::Refuse;
}

RedfishGlobals::PluginCheck RedfishGlobals::isPluginNameAndIDValid(const std::string& name, const std::string& id,
                                                                  const Value& token) {
    // A held pair that matches settles the check without a channel request, and the token is then
    // not looked at. It is used just for a first fetch or a refetch.
    std::optional<Value> pair = heldSmsInfo();
    if (!pair) {
        // Noted before the first fetch, so a wrong path that arrives right after it is refused
        // from the held pair instead of causing another fetch.
        noteFetch();
        switch (fetchSmsInfo(token)) {
            case Fetch::Refused: return PluginCheck::Unauthorized;
            case Fetch::NotAList: return PluginCheck::Invalid;
            case Fetch::Stored: break;
        }
        // Read back from the shared state, since fetchSmsInfo() returns just the outcome. Another
        // request may have stored a newer pair meanwhile, which is then the one compared.
        pair = heldSmsInfo();
        if (pair && pairMatches(*pair, name, id)) return PluginCheck::Valid;
        return PluginCheck::Invalid;
    }
    if (pairMatches(*pair, name, id)) return PluginCheck::Valid;
    // A new registration may have renamed the plug-in since the pair was kept.
    if (!claimRefetch()) return PluginCheck::Invalid;
    switch (fetchSmsInfo(token)) {
        case Fetch::Refused: return PluginCheck::Unauthorized;
        case Fetch::NotAList: return PluginCheck::Invalid;
        case Fetch::Stored: break;
    }
    pair = heldSmsInfo();
    return pair && pairMatches(*pair, name, id) ? PluginCheck::Valid : PluginCheck::Invalid;
}

std::optional<RfResponse> RedfishGlobals::checkEffective(const std::string& name, const std::string& id,
                                                         const Value& token) {
    // An empty result lets the request go on. A refused token becomes a 401, while a wrong name or
    // id gets the plug-in URL error that names both.
    switch (isPluginNameAndIDValid(name, id, token)) {
        case PluginCheck::Valid: return std::nullopt;
        case PluginCheck::Unauthorized: return make401Resp();
        case PluginCheck::Invalid: break;
    }
    return makeErrorPlugInURLResp(name, id);
}

void RedfishGlobals::getKeloTimers() {
    Value reply;
    try {
        // Requested without the lock, so two first requests may both fetch, and the later table
        // stays. On failure the table held before, if there is one, remains in use.
        reply = redfishChannel()->getTimersCfg();
    } catch (const ChannelFailure& failure) {
        log::httpLogger().error("Failed to get the timer configuration: %s", failure.what());
        return;
    }
    // A failure reply is not a timer table: keeping it would hide every
    // resource until the next start.
    if (!reply.is_object() || isReplyObject(reply)) {
        log::httpLogger().error("Failed to get the timer configuration: %s", toDisplayText(redactSecrets(reply)));
        return;
    }
    // The table is shared as const and replaced whole, so a reader goes on with its snapshot, and
    // iterators into it stay valid, while a new one is put in place.
    auto table = std::make_shared<const Value>(std::move(reply));
    std::lock_guard lock(gate().mutex);
    gate().timers = std::move(table);
}

std::optional<RfResponse> RedfishGlobals::checkResourceEffective(const std::string& modName,
                                                                 const std::string& actionName) {
    // An empty result means the resource may be served; a response is the 404 to send instead. The
    // lambdas below each lock the mutex, which is not recursive, so none may be called with it
    // held.
    if (modName.empty()) return std::nullopt;
    GateState& state = gate();
    auto snapshot = [&] {
        std::lock_guard lock(state.mutex);
        return state.timers;
    };
    std::shared_ptr<const Value> timers = snapshot();
    if (!timers) {
        getKeloTimers();
        timers = snapshot();
        if (!timers) return std::nullopt;  // asked again at the next check
    }
    auto decided = [&](const std::string& key) -> std::optional<bool> {
        std::lock_guard lock(state.mutex);
        const auto it = state.decisions.find(key);
        if (it == state.decisions.end()) return std::nullopt;
        return it->second;
    };
    auto record = [&](const std::string& key, bool shielded) {
        std::lock_guard lock(state.mutex);
        state.decisions[key] = shielded;
    };

    log::Logger& logger = log::httpLogger();
    // decided() has three states: an empty optional equals neither true nor false, so an undecided
    // module passes both this test and the one for false further down. A shielded module hides its
    // actions too.
    if (decided(modName) == true) return make404ErrorShield();
    const auto entry = timers->find(modName);
    if (entry == timers->end()) {
        logger.info("Resource %s is not configured.", modName);
        record(modName, true);
        return make404ErrorShield();
    }
    // A malformed entry lets the resource through and records no decision, so the error is logged
    // again at the next check.
    if (!entry->is_object()) {
        logger.error("Resource %s has an invalid timer entry.", modName);
        return std::nullopt;
    }
    if (!actionName.empty()) {
        // An action is recorded as enabled after its module has passed as well, so a known
        // decision can answer without reading the module's flag.
        if (std::optional<bool> known = decided(actionName)) {
            if (*known) return make404ErrorShield();
            return std::nullopt;
        }
        const auto actions = entry->find("action");
        if (actions == entry->end() || !actions->is_object()) {
            logger.error("Resource %s has no action table.", modName);
            return std::nullopt;
        }
        const auto action = actions->find(actionName);
        // An action missing from the table is treated like one whose disableResource is true. An
        // entry without that flag counts as enabled.
        bool disabled = action == actions->end();
        if (!disabled) {
            if (!action->is_object()) {
                logger.error("Resource %s action %s has an invalid entry.", modName, actionName);
                return std::nullopt;
            }
            disabled = action->value("disableResource", Value(false)) == Value(true);
        }
        if (disabled) {
            logger.info("Resource %s action %s is not configured or disabled.", modName, actionName);
            record(actionName, true);
            return make404ErrorShield();
        }
    }
    // A module is recorded as enabled by a check without an action name. An action that passes
    // here is not recorded itself and is looked up in the table again next time.
    if (decided(modName) == false) return std::nullopt;
    if (entry->value("disableResource", Value(false)) == Value(true)) {
        logger.info("Resource %s is disabled.", modName);
        record(modName, true);
        return make404ErrorShield();
    }
    // Recorded under the narrowest name checked: with an action given, the module stays undecided,
    // and its flag is read again for the next undecided action.
    record(actionName.empty() ? modName : actionName, false);
    return std::nullopt;
}

bool RedfishGlobals::popDisabledResource(const std::string& sms, const std::string& smsID, const std::string& modName,
                                         const std::string& actionName, Value& respJson, const std::string& linkName) {
    // The 404 itself is dropped; its presence alone says that the resource is disabled. The result
    // is true even when respJson had no such link to remove.
    if (!checkResourceEffective(modName, actionName)) return false;
    if (respJson.is_object() && respJson.contains(linkName)) {
        respJson.erase(linkName);
        log::httpLogger().debug("Resource %s/%s: link %s of %s %s removed.", sms, smsID, linkName, modName,
                                actionName);
    }
    return true;
}

void RedfishGlobals::recordRequesterInfo(const RfRequest& request) {
    try {
        const std::string text = kelo::format("'%s://%s:%d%s' [%s]", request.https ? "https" : "http",
                                              hostText(request.localAddr), static_cast<int64_t>(request.localPort),
                                              request.target, request.method);
        // A missing User-Agent is logged as a null value, so the line keeps its shape.
        const Value userAgent = request.header("User-Agent") ? Value(*request.header("User-Agent")) : Value();
        std::string line;
        // A Requester-Addr header takes the place of the connection's address, and the label in
        // the line tells which of the two was logged.
        if (std::optional<std::string> origin = request.header("Requester-Addr")) {
            line = kelo::format("Showing requester important info. Request: %s, User-Agent: %s, %s: %s.", text,
                                userAgent, "Requester-Addr", *origin);
        } else {
            line = kelo::format("Showing requester important info. Request: %s, User-Agent: %s, REMOTE_ADDR: %s.",
                                text, userAgent, request.remoteAddr);
        }
        // The line holds text from the request, so it is passed as an argument: a percent sign in
        // a header is not read as a format directive. The catch below keeps a logging failure from
        // failing the request.
        log::httpLogger().info("%s", CommonMethods::replaceBlank(line));
    } catch (...) {
        log::httpLogger().exception("Record requester info has exception.");
    }
}

bool RedfishGlobals::isLegalOfInputParam(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        // Explicit ASCII ranges do not depend on the locale. "node-1.2:a" passes; "a/b", "a b" and
        // non-ASCII bytes fail.
        const bool legal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == ':' || c == '.';
        if (!legal) return false;
    }
    return true;
}

RedfishGlobals::CheckedPara RedfishGlobals::checkPara(std::string_view paraName, const Value& value) {
    CheckedPara checked;
    // A value that is not a text is checked in its display form. The text is filled in even when
    // the check fails, so callers must look at error before using it.
    checked.text = value.is_string() ? value.get<std::string>() : toDisplayText(value);
    if (!isLegalOfInputParam(checked.text)) {
        log::httpLogger().error("Parameter %s is invalid: %r.", paraName, checked.text);
        checked.error = makeParameterResp();
    }
    return checked;
}

}  // namespace kelo
