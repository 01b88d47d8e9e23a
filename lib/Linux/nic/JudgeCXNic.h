// Which Ethernet ports are ConnectX adapters (PCI vendor "0x15b3"), whose
// modules the optical-module library may fail to read. A port is judged
// once, until its judgement is forgotten.
#pragma once

#include <string>
#include <string_view>

namespace kelo::Linux {

class JudgeCXNic {
public:
    static constexpr std::string_view CX_VENDOR_ID = "0x15b3";

    // True when the port (its full PCI address) is judged a ConnectX port,
    // judging it first by the vendor id text when it never was.
    static bool isCXRoCEMode(const std::string& bdf, const std::string& vendorID);
    // True when the port is judged a ConnectX port; judges nothing.
    static bool isJudgedCXRoCE(const std::string& bdf);
    // Forgets the port's judgement when it was judged a ConnectX port.
    static void clearCXRoCESffInfoFailedNicItem(const std::string& bdf);

    // Test seam: forgets every judgement.
    static void resetForTest();
};

}  // namespace kelo::Linux
