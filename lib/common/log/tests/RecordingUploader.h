// A hand-over for the package in place of the upload: notes each package
// with its mode, size and the task at that moment, and answers a set result.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/log/LogUploader.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kelo {

class RecordingUploader : public LogUploader {
public:
    static constexpr std::string_view UNAVAILABLE = "Failed to upload log collection package, no upload is available.";

    struct HandOver {
        std::string packagePath;
        mode_t mode = 0;
        int64_t size = -1;
        // The task's public fields at the hand-over.
        Value task;
        // Where the copy went, when a keep folder is set.
        std::string keptCopy;
    };

    explicit RecordingUploader(ResultPair answer = {400, std::string(UNAVAILABLE)},
                               std::optional<std::string> keepFolder = std::nullopt);

    ResultPair uploadFile(const LogCollect& collection, const std::string& packagePath) override;
    std::vector<HandOver> handOvers() const;

private:
    mutable std::mutex mutex_;
    ResultPair answer_;
    std::optional<std::string> keepFolder_;
    std::vector<HandOver> handOvers_;
};

}  // namespace kelo
