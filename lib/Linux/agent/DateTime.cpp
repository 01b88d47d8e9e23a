/*
 * Builds the host's local time as text from two sources: the in-process clock gives date and time,
 * the external date tool gives the UTC offset. getDynamicInfo stores the joined text as an
 * attribute, while Kelo uses timeZoneFormat alone.
 */
#include "lib/Linux/agent/DateTime.h"

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/CommandManage.h"

#include <ctime>

namespace kelo::Linux {
namespace {

// The date tool answers at once; a hung one must not hold a request thread.
constexpr double DATE_TIMEOUT_SECONDS = 10;

}  // namespace

std::optional<std::string> DateTime::timeZoneFormat() {
    CommandOptions options;
    options.timeout = DATE_TIMEOUT_SECONDS;
    const ResultPair result = CommandManage::execCommand({"date", "+%:z"}, std::nullopt, false, {}, options);
    if (result.code != 0 || !result.data.is_string()) return std::nullopt;
    return result.data.get<std::string>();
}

std::string DateTime::currentDateTime() {
    const std::time_t now = std::chrono::system_clock::to_time_t(Clock::real().now());
    std::tm local{};
    // localtime_r fills the caller's own struct; localtime would share one static buffer between
    // threads.
    localtime_r(&now, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%T", &local);
    // The format yields 19 characters for a four-digit year; with +08:00 the result has 25. A
    // failed tool adds nothing.
    return std::string(text, n) + timeZoneFormat().value_or("");
}

Value DateTime::getDynamicInfo(const CallArgs&) {
    setAttribute("DateTime", currentDateTime());
    return nullptr;
}

void DateTime::registerClass() {
    CollectorFactory::add<DateTime>(std::string(CLASS_PATH), {{"getAllInfo", &DateTime::getAllInfo},
                                                             {"getDynamicInfo", &DateTime::getDynamicInfo}});
}

}  // namespace kelo::Linux
