/*
 * Gives handlers case-blind access to the headers of a request and response, the path variables
 * and the token, and builds JSON or text responses. Lookups walk the stored pairs in order and
 * return the first match.
 */
#include "bin/RedfishServer/RfHttp.h"

namespace kelo {

// Folds only A to Z, so the result doesn't depend on the locale; other bytes must be equal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> RfRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

// Names match by exact case; a missing variable gives the same empty string as an empty one.
std::string RfRequest::pathVar(std::string_view name) const {
    for (const auto& [key, value] : pathVars) {
        if (key == name) return value;
    }
    return {};
}

Value RfRequest::token() const {
    std::optional<std::string> value = header("X-Auth-Token");
    // Null means no header was sent, which callers can tell from an empty token.
    if (!value) return nullptr;
    return *value;
}

RfResponse RfResponse::json(int status, const Value& body) {
    RfResponse response;
    response.status = status;
    response.body = toJsonText(body);
    return response;
}

RfResponse RfResponse::text(int status, std::string body, std::string_view contentType) {
    RfResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = std::string(contentType);
    return response;
}

void RfResponse::setHeader(std::string_view name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (equalsIgnoreCase(key, name)) {
            // Setting "etag" over "ETag" replaces the value but keeps the first spelling, so no
            // second field appears.
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> RfResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace kelo
