// kelocli version: the agent's version and its host-link driver's, read in
// this process through the model registry (no collector service needed).
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/util/ArgParse.h"

#include <optional>

namespace kelo::cli {

class Version {
public:
    static constexpr const char* VERB = "version";
    static int addParser(SubParsers& verbs);
    static std::optional<ResultPair> KeloVersionHandle(const ArgNamespace& args);
    // The result for a reply of the Kelo model.
    static ResultPair fromReply(const Value& reply);
};

}  // namespace kelo::cli
