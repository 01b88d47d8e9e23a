// Model Battery on Linux: the neutral battery logic over the Linux
// collector base; nothing of its own.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

#include <string_view>

namespace kelo::Linux {

class Battery : public BaseLibClass, public kelo::Battery {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.Battery.Battery";

    Battery();
    static void registerClass();

protected:
    kelo::BaseLibClass& self() override { return *this; }
    // Keeps every key: a query that stops early shows the last values.
    void initWithoutDriver() override {}
};

}  // namespace kelo::Linux
