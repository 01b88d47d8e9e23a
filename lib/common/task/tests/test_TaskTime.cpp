/*
 * Checks how a UTC offset and a point in time are written as text, switching the process's TZ
 * variable to see that local time follows it.
 */
#include "lib/common/task/TaskTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kelo {
namespace {

TEST(TaskTime, OffsetIsSignHoursColonMinutes) {
    // For example, 19800 s is 5 * 3600 + 1800, hence "+05:30". Negative values check that the sign
    // appears once, in front of the hours.
    const std::pair<long, std::string> cases[] = {
        {0, "+00:00"}, {28800, "+08:00"}, {19800, "+05:30"}, {-3600, "-01:00"}, {-12600, "-03:30"}, {50400, "+14:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(utcOffsetText(seconds), text) << seconds;
}

TEST(TaskTime, LocalTimeFollowsTheZone) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    const Clock::SystemTime at{std::chrono::seconds(1714979289)};  // 2024-05-06T07:08:09Z
    ::setenv("TZ", "UTC0", 1);
    EXPECT_EQ(localTimeText(at), "2024-05-06T07:08:09+00:00");
    // POSIX zone strings count west of UTC: this one is 5 h 30 min east.
    ::setenv("TZ", "IST-5:30", 1);
    EXPECT_EQ(localTimeText(at), "2024-05-06T12:38:09+05:30");
    EXPECT_EQ(localTimeText(at, false), "2024-05-06T12:38:09");
    ::setenv("TZ", "XST3:30", 1);
    EXPECT_EQ(localTimeText(at), "2024-05-06T03:38:09-03:30");
    if (saved) ::setenv("TZ", before.c_str(), 1);
    else ::unsetenv("TZ");
    // The C library keeps its own copy of the zone, so it has to read the restored TZ again.
    tzset();
}

}  // namespace
}  // namespace kelo
