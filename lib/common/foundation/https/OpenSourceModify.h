// What the agent changes in the HTTP server framework that carries the
// Redfish service: no start-up banner (the framework prints none), its own
// start-up line, and an access log that leaves out the BMC's polling.
#pragma once

#include "lib/common/foundation/log/Log.h"

#include <array>
#include <string>
#include <string_view>

namespace kelo {

struct HttpServerStartupCustomization {
    // " * Running on https://[fe80::1%veth]:8090": http without a TLS
    // context; a host holding a colon (IPv6, with its zone) in brackets.
    static std::string startupLine(bool hasTls, std::string_view host, int port);
    // Logs that line at info level through the server's log.
    static void logStartup(log::Logger& logger, bool hasTls, std::string_view host, int port);
};

struct MaskHTTPLogRequestHandler {
    // The BMC's periodic polling of summaries, statistics, optical modules
    // and OData documents, the PCIE_SSD and Drives collections (their request
    // line goes on with a blank and the protocol), and the framework's hint
    // on how to stop the server.
    static constexpr std::array<std::string_view, 7> KEYWORDS{
        "Summary", "odata", "Statistics", "Sff", "PCIE_SSD HTTP", "Drives HTTP", "CTRL+C"};

    // True when the log line (an access-log line or the request line in it)
    // is dropped. Query strings are left out of the match, so a query such
    // as "?odata" cannot hide a request from the log.
    static bool isMasked(std::string_view line);
};

}  // namespace kelo
