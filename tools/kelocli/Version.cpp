/*
 * Asks the Kelo model for the agent's versions and turns its reply into two lines of text.
 * KeloVersionHandle registers the model's class, initialises the resources and then requests the
 * information, in that order; an exception in these steps is logged and answered as an internal
 * error. The reply goes to fromReply, which works on the value alone and checks each level before
 * it reads the next.
 */
#include "tools/kelocli/Version.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/agent/Kelo.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "tools/kelocli/CommonFunc.h"

namespace kelo::cli {
namespace {

// Labels are padded on the right to 30 columns, so the colons of both lines stand below each
// other.
constexpr const char* LINE_FORMAT = "%-30s: %s";

ResultPair failure(const char* text) { return {CommonFunc::RET_INTERNAL_ERROR, text}; }

}  // namespace

int Version::addParser(SubParsers& verbs) {
    auto& parser = verbs.addParser(VERB, "show Kelo version information");
    parser.setDefaults(&Version::KeloVersionHandle);
    return 0;
}

std::optional<ResultPair> Version::KeloVersionHandle(const ArgNamespace&) {
    Value reply;
    try {
        // Static registration does not survive the static libraries: the
        // one class this verb calls is registered here.
        Linux::Kelo::registerClass();
        LibAdapter::initResources();
        reply = LibAdapter::getResourceInfo("Kelo", "All");
    } catch (const std::exception& e) {
        log::cliLogger().exception("version info has fail, message:%s", e.what());
        return failure("Get version has error.");
    }
    return fromReply(reply);
}

ResultPair Version::fromReply(const Value& reply) {
    // A reply without a status yields null here, which differs from 200 and so fails too.
    if (!reply.is_object() || reply.value("status", Value()) != 200)
        return failure("Failed to get Kelo application and driver information.");
    const Value message = reply.value("message", Value());
    const Value application = message.is_object() ? message.value("FirmwareVersion", Value()) : Value();
    if (!application.is_string()) return failure("Kelo application version is invalid.");
    // The message is known to be an object here: otherwise the application version would not have
    // been a string.
    const Value drivers = message.value("DriverInfo", Value());
    if (!drivers.is_array() || drivers.empty()) return failure("Failed to get Kelo driver information.");
    const Value first = drivers.front();
    const Value driver = first.is_object() ? first.value("DriverVersion", Value()) : Value();
    // A missing driver version is shown as empty text, not as a failure; only the first driver is
    // read.
    const std::string driverVersion = driver.is_string() ? driver.get<std::string>() : "";
    return {CommonFunc::RET_OK, format(LINE_FORMAT, "Kelo application version", application) + "\n" +
                                    format(LINE_FORMAT, "Kelo driver version", driverVersion)};
}

}  // namespace kelo::cli
