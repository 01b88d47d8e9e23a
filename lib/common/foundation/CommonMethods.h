// Common helper methods shared by every program of the agent.
#pragma once

#include "lib/common/foundation/Result.h"
#include "lib/common/foundation/Value.h"

#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace kelo {

struct CommonMethods {
    static constexpr int OK = 200;
    static constexpr int ERROR = 400;
    static constexpr int UNAUTHORIZED_ERROR = 401;
    static constexpr int NOT_EXIST = 404;
    static constexpr int INTERNAL_ERROR = 500;
    static constexpr int INSUFFICIENT_STORAGE = 507;
    static constexpr int IGNORE_ERROR = 800;

    static constexpr std::string_view HTTPS = "https";
    static constexpr int64_t FILE_SIZE_LIMIT_BYTES = 6442450944;  // 6 GiB
    static constexpr int64_t FILE_NUMBERS_LIMIT = FILE_SIZE_LIMIT_BYTES / 1024;
    static constexpr mode_t FILE_RIGHT = 0640;
    static constexpr std::string_view MOUNTED_ON = "MountedOn";
    static constexpr std::string_view AVAILABLE = "Available";

    // A reply object {"status": status, "message": message}.
    static Value getJsonError(int64_t status, Value message);

    // Turns a result pair (or whatever an operation returned) into a reply
    // object. Only 404 and 440 pass through; every other failure code becomes
    // 400, while 0 and 200 keep defaultStatus.
    static Value getJsonErrorByArray(const Value& result, int64_t defaultStatus = OK);
    static Value getJsonErrorByArray(const ResultPair& result, int64_t defaultStatus = OK) {
        return getJsonErrorByArray(result.toValue(), defaultStatus);
    }
};

}  // namespace kelo
