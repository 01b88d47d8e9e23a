/*
 * Starts each battery object with the attributes of the general battery model and registers its
 * full and dynamic readings with the collector factory under the class path.
 */
#include "lib/Linux/raidAndDisk/Battery.h"

namespace kelo::Linux {

Battery::Battery() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Battery::initialAttributes();
        // Copying name by name leaves other attributes already in the bag untouched.
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void Battery::registerClass() {
    CollectorFactory::add<Battery>(std::string(CLASS_PATH), {{"getAllInfo", &Battery::getAllInfo},
                                                             {"getDynamicInfo", &Battery::getDynamicInfo}});
}

}  // namespace kelo::Linux
