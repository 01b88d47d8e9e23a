// The agent resource on Linux, model `Kelo`: beside the collector base's
// common members, FirmwareVersion (the agent's version), DateTimeLocalOffset,
// DriverInfo (one entry per host-link driver name of lib.ini, all with the
// version of the last name, the driver in use) and the PCI ids of the
// devices that driver is bound to, one line per device.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/agent/Kelo.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class Kelo : public BaseLibClass, public kelo::Kelo {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.agent.Kelo.Kelo";
    static constexpr std::string_view DRIVER_NAME_KEY = "DriverName";
    static constexpr std::string_view MODULE_DIR = "/sys/module/";

    Kelo();

    // getStaticInfo, then getDynamicInfo.
    Value getAllInfo(const CallArgs& items);
    Value getStaticInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    void getDriverInfo();

    // A kernel module name as it may appear in a sysfs path.
    static bool isModuleName(std::string_view name);

    static void registerClass();

private:
    // The four ids of the devices bound to the driver.
    void readDeviceIds(const std::string& driver);
};

}  // namespace kelo::Linux
