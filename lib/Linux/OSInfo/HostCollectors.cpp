/*
 * Registers OSInfo and Summary by calling the registerClass of each in turn.
 */
#include "lib/Linux/OSInfo/HostCollectors.h"

#include "lib/Linux/OSInfo/OSInfo.h"
#include "lib/Linux/OSInfo/Summary.h"

namespace kelo::Linux {

void registerHostCollectors() {
    OSInfo::registerClass();
    Summary::registerClass();
}

}  // namespace kelo::Linux
