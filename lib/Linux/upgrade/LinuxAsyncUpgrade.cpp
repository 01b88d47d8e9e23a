/*
 * Registers the two asynchronous models with the collector factory, each under its own CLASS_PATH
 * and with postRequest as its callable method.
 */
#include "lib/Linux/upgrade/LinuxAsyncUpgrade.h"

namespace kelo::Linux {

void LinuxAsyncUpgrade::registerCollector() {
    CollectorFactory::add<LinuxAsyncUpgrade>(std::string(CLASS_PATH), {{"postRequest", &LinuxAsyncUpgrade::postRequest}});
}

void LinuxAsyncEffect::registerCollector() {
    CollectorFactory::add<LinuxAsyncEffect>(std::string(CLASS_PATH), {{"postRequest", &LinuxAsyncEffect::postRequest}});
}

}  // namespace kelo::Linux
