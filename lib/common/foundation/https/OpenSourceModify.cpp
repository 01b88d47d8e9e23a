/*
 * Builds the server's start-up line and decides which log lines are dropped, by plain substring
 * search after the query strings are cut out.
 */
#include "lib/common/foundation/https/OpenSourceModify.h"

#include "lib/common/foundation/values/Format.h"

namespace kelo {

std::string HttpServerStartupCustomization::startupLine(bool hasTls, std::string_view host, int port) {
    std::string shownHost(host);
    // "fe80::1" becomes "[fe80::1]", so the port's colon stays distinguishable.
    if (shownHost.find(':') != std::string::npos) shownHost = "[" + shownHost + "]";
    return kelo::format(" * Running on %s://%s:%d", hasTls ? "https" : "http", shownHost, static_cast<int64_t>(port));
}

void HttpServerStartupCustomization::logStartup(log::Logger& logger, bool hasTls, std::string_view host, int port) {
    logger.info("%s", startupLine(hasTls, host, port));
}

bool MaskHTTPLogRequestHandler::isMasked(std::string_view line) {
    // Drop every query string: from "?" up to the blank that ends the target.
    std::string text;
    text.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        const auto query = line.find('?', i);
        if (query == std::string_view::npos) {
            text.append(line.substr(i));
            break;
        }
        text.append(line.substr(i, query - i));
        const auto blank = line.find_first_of(" \"", query);
        if (blank == std::string_view::npos) break;
        // Resuming at the blank itself keeps it in the text: "GET /Drives?x=1 HTTP/1.1" shrinks to
        // "GET /Drives HTTP/1.1" and still matches "Drives HTTP". A query without an end drops the
        // rest of the line.
        i = blank;
    }
    for (const auto keyword : KEYWORDS) {
        if (text.find(keyword) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kelo
