/*
 * Turns a time point into the host's local date and time text, and an offset in seconds into the
 * sign, hours and minutes appended to it.
 */
#include "lib/common/task/TaskTime.h"

#include "lib/common/foundation/values/Format.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace kelo {

std::string localTimeText(Clock::SystemTime time, bool withOffset) {
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // The host's zone as it is now, not as it was at the first call.
    tzset();
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return "";
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(text, n);
    if (withOffset) out += utcOffsetText(local.tm_gmtoff);
    return out;
}

std::string utcOffsetText(long secondsEast) {
    const char sign = secondsEast < 0 ? '-' : '+';
    // The sign is taken apart from the magnitude: -1800 becomes 30 minutes and "-00:30", where a
    // signed hour of 0 would lose the minus.
    const long minutes = std::labs(secondsEast) / 60;
    return kelo::format("%s%02d:%02d", std::string(1, sign), minutes / 60, minutes % 60);
}

}  // namespace kelo
