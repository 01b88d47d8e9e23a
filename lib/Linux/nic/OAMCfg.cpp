#include "lib/Linux/nic/OAMCfg.h"

#include "lib/Linux/nic/OAMCLib.h"

namespace kelo::Linux {

Value OAMCfg::startRequest(const CallArgs&) {
    const ResultPair loaded = OAMCfgInit();
    if (loaded.code != 200) return loaded.toValue();
    return OAMCLib::OAMCLibInit().toValue();
}

}  // namespace kelo::Linux
