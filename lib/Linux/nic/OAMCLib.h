// The Linux half of the OAM library binding: loads lib64/liblinkoam.so of
// the install root by its path. An absent file turns OAM off.
#pragma once

#include "lib/common/nic/OAMCLib.h"

namespace kelo::Linux {

class OAMCLib : public kelo::OAMCLib {
public:
    // [200, "OK."] when loaded or when the file is absent (the handle stays
    // empty), [200, "OAM library is already initialized."] once loaded,
    // [400, "OAM library init failed."] when the file does not load.
    static ResultPair OAMCLibInit();
};

}  // namespace kelo::Linux
