// kelocli service: status, start, stop and restart of the agent's service
// through the host's own service tool.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/util/ArgParse.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo::cli {

class ServiceOp {
public:
    static constexpr const char* VERB = "service";
    static int addParser(SubParsers& verbs);
    static std::optional<ResultPair> serviceHandle(const ArgNamespace& args);

    // The argument list of an operation on a host type; empty when the type
    // has none for it (restart on Windows).
    static std::vector<std::string> serviceCommand(const std::string& osType, const std::string& operate);
    static ResultPair handleKelo(const std::string& operate);

private:
    static ResultPair windowsStartStop(const std::string& operate);
};

}  // namespace kelo::cli
