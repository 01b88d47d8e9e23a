// The logger of the log collection and the text of the failure being
// handled. Every line of the collection is exempt from the suppression of
// repeated messages (log::unLimitedLog at each call).
#pragma once

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"

#include <string>

namespace kelo::collectlog {

inline log::Logger& logger() { return log::commonLogger(); }

// Call inside a catch block.
inline std::string errorText() { return currentErrorText(); }

}  // namespace kelo::collectlog
