#include "lib/common/foundation/https/OpenSourceModify.h"

#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(HttpServerStartupCustomization, StartupLine) {
    struct Case {
        bool tls;
        const char* host;
        int port;
        const char* line;
    };
    const Case cases[] = {
        {true, "fe80::1%veth", 8090, " * Running on https://[fe80::1%veth]:8090"},
        {true, "192.0.2.10", 443, " * Running on https://192.0.2.10:443"},
        {false, "127.0.0.1", 8080, " * Running on http://127.0.0.1:8080"},
        {false, "::1", 80, " * Running on http://[::1]:80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpServerStartupCustomization::startupLine(c.tls, c.host, c.port), c.line);
    }
    test::LogCapture capture(log::httpLogger());
    HttpServerStartupCustomization::logStartup(log::httpLogger(), true, "fe80::1%veth", 8090);
    EXPECT_TRUE(capture.contains(" * Running on https://[fe80::1%veth]:8090", log::Level::Info));
}

TEST(MaskHTTPLogRequestHandler, DropsThePollingOnly) {
    struct Case {
        const char* line;
        bool masked;
    };
    const Case cases[] = {
        {"GET /redfish/v1/Sms/1/Systems/1/Storages/RAIDStorage0/Drives HTTP/1.1", true},
        {"GET /redfish/v1/Sms/1/Systems/1/Storages/RAIDStorage0/Drives/1 HTTP/1.1", false},
        {"GET /redfish/v1/Sms/1/Systems/1/Storages/PCIE_SSD HTTP/1.1", true},
        {"GET /redfish/v1/Sms/1/Systems/1/Summary HTTP/1.1", true},
        {"GET /redfish/v1/Sms/1/Systems/1/EthernetInterfaces/0000:01:00.0/Statistics HTTP/1.1", true},
        {"GET /redfish/v1/Sms/1/Systems/1/Sff/1 HTTP/1.1", true},
        {"GET /redfish/v1/odata HTTP/1.1", true},
        {"GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1", false},
        {"PATCH /redfish/v1/Sms/1/Managers/Kelo HTTP/1.1", false},
        // A query string cannot hide a request from the log...
        {"GET /redfish/v1/Sms/1/Managers/Kelo?odata HTTP/1.1", false},
        {"POST /redfish/v1/Sms/1/Systems/1/Actions?x=Summary&y=Drives HTTP/1.1", false},
        // ...nor make a polled collection show up.
        {"GET /redfish/v1/Sms/1/Systems/1/Storages/RAIDStorage0/Drives?$top=5 HTTP/1.1", true},
        // A whole access-log line, and the framework's stop hint.
        {"127.0.0.1 - - [01/Jan/2025 10:00:00] \"GET /redfish/v1/Sms/1/Systems/1?odata HTTP/1.1\" 200 -", false},
        {"127.0.0.1 - - [01/Jan/2025 10:00:00] \"GET /redfish/v1/Sms/1/Systems/1/Summary HTTP/1.1\" 200 -", true},
        {"Press CTRL+C to quit", true},
        {"Drives", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskHTTPLogRequestHandler::isMasked(c.line), c.masked) << c.line;
    }
}

}  // namespace
}  // namespace kelo
