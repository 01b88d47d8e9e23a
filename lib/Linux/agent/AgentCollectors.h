// Adds the agent's own models (DateTime, Kelo, KeloToken, ResetService) to
// the collector factory table; the collector service calls it at its start.
#pragma once

namespace kelo::Linux {

void registerAgentCollectors();

}  // namespace kelo::Linux
