// The log lines of the download class. Every one is exempt from the
// suppression of repeated messages: a retry logs the same text on purpose.
#pragma once

#include "lib/common/foundation/log/Log.h"

namespace kelo::transfer {

inline log::Logger& logger() { return log::commonLogger(); }

template <class... A>
void logInfo(log::Fmt f, const A&... a) {
    logger().info(log::unLimitedLog, f, a...);
}
template <class... A>
void logError(log::Fmt f, const A&... a) {
    logger().error(log::unLimitedLog, f, a...);
}

}  // namespace kelo::transfer
