// The time texts of tasks: local date and time, "%Y-%m-%dT%H:%M:%S", and the
// UTC offset as sign, hours, colon, minutes (2024-05-06T07:08:09+08:00), the
// form the BMC shows.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <string>

namespace kelo {

// The local time of the time point (whole seconds), with its offset unless
// withOffset is false.
std::string localTimeText(Clock::SystemTime time, bool withOffset = true);

// "+hh:mm" or "-hh:mm" of an offset east of UTC in seconds.
std::string utcOffsetText(long secondsEast);

}  // namespace kelo
