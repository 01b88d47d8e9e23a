/*
 * Reads the OAM settings from the install root, checks them and sends them to the running service
 * in one request; the exit status tells how far it got. Nothing is sent unless the file exists,
 * parses and passes the check. The logger, the resources and the socket client are set up first,
 * because the later steps log and send through them. A refusal by the service is printed but still
 * ends with 0.
 */
#include "bin/oamrefresh/OamRefresh.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/nic/OAMCfg.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelo::OamRefresh {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The collector service restarts OAM detection before it answers.
constexpr KeloSocket::Timeout REQUEST_TIMEOUT = std::chrono::seconds(60);

void say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Logged as an error and printed.
void report(const std::string& text) {
    // The text goes in as an argument, so a percent sign in a path or reason is not read as a
    // format.
    logger().error("%s", text);
    say(text);
}

}  // namespace

int main() {
    log::initLogger();
    LibAdapter::initResources();

    KeloSocket::Client& client = KeloSocket::Client::process();
    // A client left uninitialised makes the request fail, and that reply is
    // what gets printed.
    client.initClient(KeloSocket::configuredPort(), true);

    const std::string path = installPath(std::string(OAMCfg::CFG_FILE));
    const std::string quoted = "'" + path + "'";
    std::error_code error;
    // With the error_code overload a path that cannot be examined also counts as absent and ends
    // with 127 instead of throwing.
    if (!std::filesystem::exists(path, error)) {
        report("OAM configuration file " + quoted + " does not exists.");
        return 127;
    }

    Value settings;
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            report("Failed to load OAM configuration file " + quoted + ".");
            return 1;
        }
        try {
            std::optional<Value> loaded = JsonFile::load(path);
            // Ends in the std::exception handler below, so a file removed after the existence test
            // gives status 1, not 127.
            if (!loaded) throw std::runtime_error("the file went away");
            settings = std::move(*loaded);
        } catch (const JsonDecodeError&) {
            logger().error("OAM configuration file is not JSON file.");
            say(quoted + " is not a JSON file.");
            return 1;
        } catch (const std::exception&) {
            logger().error("Failed to load OAM configuration file.");
            say("Failed to load OAM configuration file " + quoted + ".");
            return 1;
        }
    }

    const auto [valid, reason] = OAMCfg::OAMCfgSimpleCheck(settings);
    if (!valid) {
        report(reason);
        return 2;
    }

    const Value reply = LibRESTfulAdapter(REQUEST_TIMEOUT, client).libRESTfulInterface("OAMConfig", "PATCH", settings);
    if (!reply.is_object()) {
        report("Invalid response from socket server, try again later.");
        return 3;
    }
    if (LibRESTfulAdapter::checkStatusIsOk(reply)) {
        say("OK");
    } else {
        // A reply without a message yields a null Value, which goes through toDisplayText like
        // other non-string messages.
        const Value message = reply.value("message", Value());
        say("Failed, " + (message.is_string() ? message.get<std::string>() : toDisplayText(message)));
    }
    return 0;
}

}  // namespace kelo::OamRefresh
