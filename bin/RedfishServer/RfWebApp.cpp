/*
 * Routes live in a tree of path segments: add() walks or creates nodes for a path and stores one
 * wrapped handler per method, and match() walks the same tree for a request. A request can be
 * matched twice, first by answerBeforeBody(), which can refuse it while its body is still unread,
 * and then by handle(), which passes the path variables on and runs the handler. Authentication
 * and the slot limit sit in the wrapper that add() puts around the handler, so handle() has no
 * token check of its own. Routes keep a pointer to their group's authentication object, which must
 * outlive the table.
 */
#include "bin/RedfishServer/RfWebApp.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <stdexcept>

namespace kelo {

namespace {

// Segments of an absolute path; one trailing slash is the slash twin.
std::optional<std::vector<std::string_view>> splitPath(std::string_view path) {
    // The returned views point into the caller's text, so that text must outlive them. "/a/b" and
    // "/a/b/" both give a, b, and "/" gives an empty list, which stands for the root node. A path
    // without a leading slash gives nullopt, which add() treats as a programming error and match()
    // as not found.
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> segments;
    if (path.empty()) return segments;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        // Two slashes in a row leave an empty segment in the list: "/a//b" gives a, "", b. It is
        // kept on purpose, since add() throws on it and collect() stops at it.
        segments.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// The size test keeps "<>" from being a variable without a name; it counts as a fixed segment.
bool isVariable(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

}  // namespace

// The wrapper is chosen once per call and copied into the entry of each method. Calling add()
// again for the same path with other methods reuses the node, so GET and POST of one path may have
// different kinds and handlers.
void RouteTable::add(std::string_view path, const std::vector<std::string>& methods, AuthKind kind,
                     const RfHTTPBasicOrTokenAuth& auth, RfHandler handler) {
    std::optional<std::vector<std::string_view>> segments = splitPath(path);
    if (!segments) throw std::logic_error("Route path must begin with a slash: " + std::string(path));
    Node* node = &root_;
    for (std::string_view segment : *segments) {
        if (segment.empty()) throw std::logic_error("Empty segment in route " + std::string(path));
        // Variables are told apart by name: routes with <a> and <b> in the same place get two
        // sibling nodes, and match() tries them in the order they were added. The same name again
        // continues in the existing node.
        if (isVariable(segment)) {
            const std::string name(segment.substr(1, segment.size() - 2));
            auto it = std::find_if(node->variables.begin(), node->variables.end(),
                                   [&](const auto& entry) { return entry.first == name; });
            if (it == node->variables.end()) {
                node->variables.emplace_back(name, std::make_unique<Node>());
                it = std::prev(node->variables.end());
            }
            node = it->second.get();
        } else {
            auto it = node->fixed.find(segment);
            if (it == node->fixed.end()) it = node->fixed.emplace(std::string(segment), std::make_unique<Node>()).first;
            node = it->second.get();
        }
    }
    // This must run before the handlers are stored, because an empty handler map is the sign of a
    // path not seen before. A path with GET of kind S and POST of kind T raises paths_ by one and
    // the count of both kinds by one; a second S method raises nothing.
    if (node->handlers.empty()) {
        ++paths_;
        ++kindCounts_[kind];
    } else if (std::find(node->kinds.begin(), node->kinds.end(), kind) == node->kinds.end()) {
        ++kindCounts_[kind];
    }
    node->kinds.push_back(kind);

    RfHandler wrapped;
    switch (kind) {
        case AuthKind::S: wrapped = auth.rfAuthRequired(true)(std::move(handler)); break;
        case AuthKind::T: wrapped = auth.rfAuthRequired(false)(std::move(handler)); break;
        case AuthKind::None:
            // Routes without authentication are limited here by request slots. The slot is a local
            // of the wrapper, so it is held until the handler has returned; with no slot free the
            // busy reply goes out and the handler is not called.
            wrapped = [handler = std::move(handler)](const RfRequest& request) {
                std::optional<RequestSlots::Slot> slot = RequestSlots::tryTake();
                if (!slot) return RequestSlots::busyResponse();
                return handler(request);
            };
            break;
    }
    for (const std::string& method : methods) {
        if (!node->handlers.emplace(method, Route{wrapped, kind, &auth}).second) {
            throw std::logic_error("Route " + std::string(path) + " has " + method + " twice.");
        }
    }
}

void RouteTable::addPlugin(std::string_view subPath, const std::vector<std::string>& methods, AuthKind kind,
                           const RfHTTPBasicOrTokenAuth& auth, RfHandler handler) {
    add(std::string(PLUGIN_PREFIX) + std::string(subPath), methods, kind, auth, std::move(handler));
}

size_t RouteTable::pathCount(AuthKind kind) const {
    const auto it = kindCounts_.find(kind);
    return it == kindCounts_.end() ? 0 : it->second;
}

// Depth-first search that gathers every node fitting the path, not just the first, so that match()
// can go on to a later one when the method is missing. For the routes /a/b and /a/<x>, the path
// /a/b finds the fixed node first and then the variable one with x = b.
void RouteTable::collect(
    const Node& node, const std::vector<std::string_view>& segments, size_t index,
    std::vector<std::pair<std::string, std::string>>& vars,
    std::vector<std::pair<const Node*, std::vector<std::pair<std::string, std::string>>>>& found) const {
    if (index == segments.size()) {
        // A node without handlers is only a step on the way to longer routes and does not count as
        // a path. The variables are copied here because the search goes on changing vars.
        if (!node.handlers.empty()) found.emplace_back(&node, vars);
        return;
    }
    const std::string_view segment = segments[index];
    if (segment.empty()) return;
    if (const auto it = node.fixed.find(segment); it != node.fixed.end()) {
        collect(*it->second, segments, index + 1, vars, found);
    }
    for (const auto& [name, child] : node.variables) {
        // vars holds the variables of the current branch only; the pop after the call undoes the
        // push, so that a sibling branch starts from the same state.
        vars.emplace_back(name, std::string(segment));
        collect(*child, segments, index + 1, vars, found);
        vars.pop_back();
    }
}

RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
    Match result;
    std::optional<std::vector<std::string_view>> segments = splitPath(path);
    if (!segments) return result;
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::pair<const Node*, std::vector<std::pair<std::string, std::string>>>> found;
    collect(root_, *segments, 0, vars, found);
    // HEAD is a GET whose body is not sent.
    const std::string lookup = method == "HEAD" ? "GET" : std::string(method);
    // The first node in search order that has the method wins. If /a/b has only GET and /a/<x> has
    // POST, then POST /a/b is answered by the second. The handler pointer in the result points
    // into the table and lives no longer than it.
    for (auto& [node, nodeVars] : found) {
        const auto handler = node->handlers.find(lookup);
        if (handler != node->handlers.end()) {
            result.outcome = Outcome::Matched;
            result.handler = &handler->second.handler;
            result.kind = handler->second.kind;
            result.auth = handler->second.auth;
            result.vars = std::move(nodeVars);
            return result;
        }
        // Methods of nodes passed over are merged without duplicates. A later node may still
        // match, which leaves names in allowed, so the list has meaning only with the outcome
        // MethodNotAllowed.
        for (const auto& [name, unused] : node->handlers) {
            if (std::find(result.allowed.begin(), result.allowed.end(), name) == result.allowed.end()) {
                result.allowed.push_back(name);
            }
        }
    }
    if (!found.empty()) result.outcome = Outcome::MethodNotAllowed;
    return result;
}

RfResponse RfWebApp::tooLargeResponse() {
    return RfResponse::json(413, Value{{"status", 413}, {"message", "Content Too Large"}});
}

RfResponse RfWebApp::methodNotAllowed(const std::vector<std::string>& allowed) {
    RfResponse response =
        RfResponse::json(405, Value{{"status", 405}, {"message", "The method is not allowed for the requested URL."}});
    std::string list;
    // The separator is chosen by whether list already has text: GET and POST give "GET, POST".
    for (const std::string& method : allowed) list += (list.empty() ? "" : ", ") + method;
    response.setHeader("Allow", list);
    return response;
}

// Nullopt means go on and read the body. An exception from a check ends in the 500 reply below, so
// a failed check does not let the request through.
std::optional<RfResponse> RfWebApp::answerBeforeBody(const RfRequest& request, bool beforeContinue) const {
    try {
        const RouteTable::Match found = routes_.match(request.method, request.path);
        switch (found.outcome) {
            case RouteTable::Outcome::NotFound: return RedfishGlobals::make404ErrorResp();
            case RouteTable::Outcome::MethodNotAllowed: return methodNotAllowed(found.allowed);
            case RouteTable::Outcome::Matched: break;
        }
        const std::optional<std::string> token = RfHTTPBasicOrTokenAuth::getRfToken(request);
        if (found.kind == AuthKind::None) {
            // Without authentication nothing is asked unless the client waits for the go-ahead;
            // only then are a missing token and a refused one answered with 401 here.
            if (!beforeContinue) return std::nullopt;
            if (!token) return RedfishGlobals::make401Resp();
            // An answer that is no refusal leaves the token to the handler.
            if (isTokenRefusal(redfishChannel()->checkSubscribeToken(*token))) return RedfishGlobals::make401Resp();
            return std::nullopt;
        }
        // A missing token is answered by the group's own authentication object, a token that is
        // not admitted by the common 401 reply. The two kinds use different checks: T goes through
        // checkToken, S through passesTokenGate.
        if (!token) return found.auth->authError();
        const bool admitted = found.kind == AuthKind::T ? RedfishGlobals::checkToken(*token)
                                                        : RedfishGlobals::passesTokenGate(*token);
        if (!admitted) return RedfishGlobals::make401Resp();
        return std::nullopt;
    } catch (const std::exception& error) {
        log::httpLogger().exception("Request %s %r failed: %s", request.method, request.path, error.what());
    }
    return RedfishGlobals::make500Resp();
}

RfResponse RfWebApp::handle(RfRequest& request) const {
    log::Logger& logger = log::httpLogger();
    try {
        RouteTable::Match found = routes_.match(request.method, request.path);
        switch (found.outcome) {
            case RouteTable::Outcome::NotFound:
                logger.debug("No route for %r.", request.path);
                return RedfishGlobals::make404ErrorResp();
            case RouteTable::Outcome::MethodNotAllowed:
                return methodNotAllowed(found.allowed);
            case RouteTable::Outcome::Matched: break;
        }
        // The handler reads its ids through pathVar, so the variables must be in the request
        // before the call.
        request.pathVars = std::move(found.vars);
        // This calls the wrapper built in add(), so the token or slot check comes first and the
        // group's handler after it.
        return (*found.handler)(request);
    } catch (const ChannelFailure& failure) {
        logger.error("Request %s %r failed on the request channel: %s", request.method, request.path, failure.what());
    } catch (const std::exception& error) {
        logger.exception("Request %s %r failed: %s", request.method, request.path, error.what());
    } catch (...) {
        logger.exception("Request %s %r failed.", request.method, request.path);
    }
    return RedfishGlobals::make500Resp();
}

}  // namespace kelo
