// Models AsyncUpgrade and AsyncEffect on a Linux host: the asynchronous flow
// over the Linux installation and activation commands of LinuxUpgrade.
#pragma once

#include "lib/Linux/upgrade/LinuxUpgrade.h"
#include "lib/common/upgrade/AsyncUpgrade.h"

#include <string_view>

namespace kelo::Linux {

class LinuxAsyncUpgrade : public AsyncUpgrade<LinuxUpgrade> {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.upgrade.LinuxAsyncUpgrade.LinuxAsyncUpgrade";
    static void registerCollector();
};

class LinuxAsyncEffect : public AsyncEffect<LinuxAsyncUpgrade> {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.upgrade.LinuxAsyncUpgrade.LinuxAsyncEffect";
    static void registerCollector();
};

}  // namespace kelo::Linux
