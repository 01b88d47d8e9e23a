// The agent-token model on Linux: the KeloToken timer runs its All getter,
// which renews the agent token; the resource itself has no members. The
// subscriptions call its generator through the dispatcher for a token of
// their own.
#pragma once

#include "lib/common/agent/KeloToken.h"
#include "lib/common/collector/Collector.h"

#include <string_view>

namespace kelo::Linux {

class KeloToken : public Collector, public kelo::KeloToken {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.agent.KeloToken.KeloToken";

    // Renews the token; null in every case (a failed renewal keeps the old
    // token and is not the resource's failure).
    Value getAllInfo(const CallArgs& items);
    // A new token text, or null; nothing is installed.
    Value regernateTokenOperation(const CallArgs& items);

    static void registerClass();
};

}  // namespace kelo::Linux
