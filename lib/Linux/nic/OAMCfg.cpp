/*
 * Runs the two loads of the service start in order, and passes OAM starts and stops to a
 * short-lived OAM object.
 */
#include "lib/Linux/nic/OAMCfg.h"

#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/OAMCLib.h"

namespace kelo::Linux {

Value OAMCfg::startRequest(const CallArgs&) {
    const ResultPair loaded = OAMCfgInit();
    // Without a configuration the library is not loaded.
    if (loaded.code != 200) return loaded.toValue();
    return OAMCLib::OAMCLibInit().toValue();
}

ResultPair OAMCfg::startOAMProcess(Value& config, bool ignoreUnavailable) {
    OAM oam;
    return oam.startOAM(config, ignoreUnavailable);
}

void OAMCfg::stopOAMProcess() {
    OAM oam;
    oam.stopOAM();
}

}  // namespace kelo::Linux
