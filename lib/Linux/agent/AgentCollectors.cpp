/*
 * Runs each agent model's own registerClass by an explicit call, so a further model needs its own
 * line here.
 */
#include "lib/Linux/agent/AgentCollectors.h"

#include "lib/Linux/agent/DateTime.h"
#include "lib/Linux/agent/Kelo.h"
#include "lib/Linux/agent/KeloToken.h"
#include "lib/common/agent/ResetService.h"

namespace kelo::Linux {

void registerAgentCollectors() {
    DateTime::registerClass();
    Kelo::registerClass();
    KeloToken::registerClass();
    ResetService::registerClass();
}

}  // namespace kelo::Linux
