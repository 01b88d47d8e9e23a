// Model OAM: one collector object per Ethernet port (its OAM discovery
// state), and the stop of OAM on every port it runs on. The platform makes
// the per-port library calls.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <mutex>

namespace kelo {

class OAM : public BaseLibClass {
public:
    OAM();

    // Held across a whole OAM START, OAM STOP and OAMConfig PATCH, and only
    // at those entry points: interleaved ones would replace the running
    // index list under each other, leaving ports registered but not listed.
    static std::mutex& operationMutex();

    // Fetches and clears the running index list, then stops each port in it,
    // so that a port is stopped once even when stops overlap.
    void stopOAM();

    virtual void startOAMByPort(uint32_t ifindex, const Value& config) = 0;
    virtual void stopOAMByPort(uint32_t ifindex) = 0;
};

}  // namespace kelo
