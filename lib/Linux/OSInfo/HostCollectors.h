// Adds the host collectors of this folder (models OS and Summary) to the
// collector factory table; the collector service calls it at its start.
#pragma once

namespace kelo::Linux {

void registerHostCollectors();

}  // namespace kelo::Linux
