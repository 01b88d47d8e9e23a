// The web application: the route table of every group and the dispatch of
// one request to exactly one handler, guard or error answer.
//
// Route groups add their routes with the path, the methods, the
// authentication kind and their group's authentication object:
//
//   routes.addPlugin("Systems/1/GPUs/<GPUId>", {"GET"}, AuthKind::S, auth_,
//                    [this](const RfRequest& r) { return rfComputerSystemGPU(r); });
//
// Every path answers with and without a trailing slash; a variable matches
// one non-empty segment; a fixed segment wins over a variable in the same
// place. A path that no route matches gets the 404 reply, a path whose
// routes lack the method 405.
#pragma once

#include "bin/RedfishServer/auth/RedfishAuth.h"
#include "bin/RedfishServer/RfHttp.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

enum class AuthKind { None, S, T };

class RouteTable {
public:
    static constexpr std::string_view PLUGIN_PREFIX = "/redfish/v1/<sms>/<smsID>/";

    // path begins with "/"; "<name>" segments are variables. A method given
    // twice for one path is a programming error (std::logic_error).
    void add(std::string_view path, const std::vector<std::string>& methods, AuthKind kind,
             const RfHTTPBasicOrTokenAuth& auth, RfHandler handler);
    // The same below "/redfish/v1/<sms>/<smsID>/".
    void addPlugin(std::string_view subPath, const std::vector<std::string>& methods, AuthKind kind,
                   const RfHTTPBasicOrTokenAuth& auth, RfHandler handler);

    enum class Outcome { Matched, NotFound, MethodNotAllowed };
    struct Match {
        Outcome outcome = Outcome::NotFound;
        const RfHandler* handler = nullptr;
        AuthKind kind = AuthKind::None;
        const RfHTTPBasicOrTokenAuth* auth = nullptr;
        std::vector<std::pair<std::string, std::string>> vars;
        std::vector<std::string> allowed;  // for 405
    };
    Match match(std::string_view method, std::string_view path) const;

    // Number of distinct paths (without their slash twins).
    size_t pathCount() const { return paths_; }
    // Paths by authentication kind (each counted once).
    size_t pathCount(AuthKind kind) const;

private:
    struct Route {
        RfHandler handler;
        AuthKind kind;
        const RfHTTPBasicOrTokenAuth* auth;
    };
    struct Node {
        std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
        std::vector<std::pair<std::string, std::unique_ptr<Node>>> variables;
        std::map<std::string, Route> handlers;
        std::vector<AuthKind> kinds;
    };
    void collect(const Node& node, const std::vector<std::string_view>& segments, size_t index,
                 std::vector<std::pair<std::string, std::string>>& vars,
                 std::vector<std::pair<const Node*, std::vector<std::pair<std::string, std::string>>>>& found) const;

    Node root_;
    size_t paths_ = 0;
    std::map<AuthKind, size_t> kindCounts_;
};

class RfWebApp {
public:
    static constexpr size_t MAX_CONTENT_LENGTH = 104857600;  // 100 MiB

    RouteTable& routes() { return routes_; }
    const RouteTable& routes() const { return routes_; }

    // Answers one request; never throws. A channel failure anywhere gives
    // the 500 reply.
    RfResponse handle(RfRequest& request) const;

    // The answer a request gets before any byte of its body is read, or
    // nothing when the body may be read: the 404 and 405 answers, and on a
    // route with authentication the 401 answers for a token that is absent
    // or that the collector service does not take. An unauthenticated
    // client never makes the server read or hold its body. With
    // beforeContinue (the client waits for the go-ahead) an event receiver's
    // token, which its handler leaves to the collector service, is asked
    // too: a refused sender is never invited to send.
    std::optional<RfResponse> answerBeforeBody(const RfRequest& request, bool beforeContinue = false) const;

    static RfResponse tooLargeResponse();
    static RfResponse methodNotAllowed(const std::vector<std::string>& allowed);

private:
    RouteTable routes_;
};

}  // namespace kelo
