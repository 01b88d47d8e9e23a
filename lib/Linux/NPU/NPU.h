// Model NPU on Linux: neural processors of the maker's Virnok family found
// by their PCI class (compression engines sharing the class left out), with
// the chip, driver and firmware facts of the maker's tool accelctl and the
// description line of lspci.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/NPU/NPU.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

// One chip as the tool lists it.
struct NPUChipInfo {
    std::string bdf;  // lower case, domain included
    std::string npuId;
    std::string chipId;
    std::string chipType;
    std::string chipName;
};

class NPU : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.NPU.NPU.NPU";
    static constexpr std::string_view NPU_TOOL = "accelctl";
    static constexpr std::string_view CHIP_FAMILY = "Virnok";
    static constexpr double CHIP_MAPPING_TIMEOUT = 60;
    static constexpr int CHIP_WORKERS = 3;
    static constexpr std::chrono::milliseconds SLEEP_TIME{100};

    NPU();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    // Fills the chip map from the tool, three chips at a time.
    static void buildChipMapping();
    static void procOneChipIdMap(const std::string& npuId, const std::string& chipId);
    void getDrvAndFwInfo();
    void getStaticInfo(const std::string& id);

    static std::optional<NPUChipInfo> chipInfo(const std::string& bdf);
    static bool chipMapEmpty();

    static void registerClass();
    // Forgets the chip map (tests).
    static void resetForTest();
};

// Adds models NPU and NPUSummary to the collector factory table.
void registerNpuCollectors();

}  // namespace kelo::Linux
