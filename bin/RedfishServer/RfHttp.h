// The request and the answer as route handlers see them. The web core fills
// an RfRequest from the HTTP server and writes the RfResponse back; handlers
// never touch the HTTP server library.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RfRequest {
    std::string method;
    // The path, percent-decoded, without the query.
    std::string path;
    // The request target as it came on the request line.
    std::string target;
    std::string version;
    HeaderList headers;
    std::string body;
    std::string remoteAddr;
    int remotePort = 0;
    std::string localAddr;
    int localPort = 0;
    bool https = false;
    // The route's path variables, in path order.
    std::vector<std::pair<std::string, std::string>> pathVars;

    // The first header of that name (names compared without letter case).
    std::optional<std::string> header(std::string_view name) const;
    // The variable of the matched route; empty when the route has none of that name.
    std::string pathVar(std::string_view name) const;
    // X-Auth-Token as the channel carries it: its text, or null when absent.
    Value token() const;
};

struct RfResponse {
    static constexpr std::string_view JSON_TYPE = "application/json";

    int status = 200;
    std::string body;
    std::string contentType = std::string(JSON_TYPE);
    HeaderList headers;

    // A JSON body written the way every reply is written: one line, ", " and
    // ": ", non-ASCII escaped.
    static RfResponse json(int status, const Value& body);
    // A body text sent as it is, with the JSON content type unless told otherwise.
    static RfResponse text(int status, std::string body, std::string_view contentType = JSON_TYPE);

    // Replaces a header of that name (without letter case) or adds it.
    void setHeader(std::string_view name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace kelo
