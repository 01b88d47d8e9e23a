// The one place where the collector service learns every collector class:
// static self-registration does not survive the static libraries, so each
// area provides a registration function and it is called here, before the
// model registry is loaded.
#pragma once

namespace kelo {

void registerAllCollectors();

}  // namespace kelo
