/*
 * Answers requests about PCI graphics devices: without an id it lists the members, with one it
 * fills in the name and version of the kernel driver bound to that device. An id has to pass the
 * address checks before anything is read from the device's folder. The version comes from the DRM
 * library when the driver name contains "amd", otherwise from the module's version file.
 */
#include "lib/Linux/GPU/GPU.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/GPU/GPUSummary.h"
#include "lib/Linux/GPU/GpuCLib.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"

namespace kelo::Linux {

GPU::GPU() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::GPU::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void GPU::registerClass() {
    CollectorFactory::add<GPU>(std::string(CLASS_PATH),
                               {{"getAllInfo", &GPU::getAllInfo}, {"getDynamicInfo", &GPU::getDynamicInfo}});
}

void registerGpuCollectors() {
    GPU::registerClass();
    GPUSummary::registerClass();
}

Value GPU::getAllInfo(const CallArgs& items) {
    if (callArg(items, 0).is_null()) {
        getBdfInfo();
        return Value();
    }
    return getDynamicInfo(items);
}

Value GPU::getDynamicInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    // The type test comes first because get<std::string>() throws on other types. An onboard id
    // such as 0000:00:02.0 is listed as a member but has one address, so it ends here with 404.
    if (!id.is_string() || !checkBdf(id.get<std::string>()) || !textAttribute("RootBDF") || !textAttribute("BDF"))
        return resourceNotExist().toValue();
    _getDriverInfo();
    return Value();
}

void GPU::_getDriverInfo() {
    const std::string dir = localBdfPath();
    const auto driver = HostPaths::resolve(dir + "/driver");
    if (!driver) {
        setAttribute("DriverName", nullptr);
        setAttribute("DriverVersion", nullptr);
        return;
    }
    // Keeps the last component of the resolved link: a path ending in /drivers/nvidia gives
    // "nvidia".
    const size_t slash = driver->rfind('/');
    const std::string name = slash == std::string::npos ? *driver : driver->substr(slash + 1);
    setAttribute("DriverName", name);
    if (text::contains(text::lower(name), "amd")) {
        setTextAttribute("DriverVersion", GpuCLib(name).getDriverVersion());
    } else if (HostPaths::exists(dir + "/driver/module/version")) {
        setTextAttribute("DriverVersion", getFileContent(HostPaths::path(dir + "/driver/module/version")));
    }
}

}  // namespace kelo::Linux
