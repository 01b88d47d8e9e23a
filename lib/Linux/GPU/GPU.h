// Model GPU on Linux: graphics processors found by their PCI class, with the
// name and version of the bound kernel driver (for AMD drivers the version
// the DRM library reads from the driver).
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/GPU/GPU.h"

#include <string_view>

namespace kelo::Linux {

class GPU : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.GPU.GPU.GPU";

    GPU();

    // Without an id the member list (items); with one the member. Null, or
    // the 404 pair for an unknown or one-part id.
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    void _getDriverInfo();

    static void registerClass();
};

// Adds models GPU and GPUSummary to the collector factory table.
void registerGpuCollectors();

}  // namespace kelo::Linux
