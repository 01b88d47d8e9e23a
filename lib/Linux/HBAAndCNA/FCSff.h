// Models FCSff and FCSffDiag on Linux: the optical module of a Fibre Channel
// port and its diagnostics, one resource per port id of model FC. FCSff
// fetches the module EEPROM from the HBA (the Emulex tool's dump, the
// QLogic sysfs file) and has the optical-module library decode it; FCSffDiag
// reads nothing itself but the record FCSff keeps.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/nic/SffCLib.h"
#include "lib/common/nic/SffCommon.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class FCSff : public BaseLibClass, public kelo::Sff {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.HBAAndCNA.FCSff.FCSff";
    static constexpr std::string_view MODEL = "FCSff";
    // Byte ranges of the dump that the Emulex tool carries pair-swapped.
    static constexpr size_t waveLenAddr = 60;
    static constexpr size_t waveLenAddrLen = 2;
    static constexpr size_t threValAddr = 256;
    static constexpr size_t threValAddrLen = 40;
    static constexpr size_t curValAddr = 352;
    static constexpr size_t curValAddrLen = 10;
    static constexpr std::string_view localPciPathPre = "/sys/bus/pci/devices/";
    static constexpr std::string_view sysPath = "/sys/class/fc_host/";
    static constexpr std::string_view EMULEX_DRIVER = "lpfc";
    static constexpr std::string_view QLOGIC_DRIVER = "qla2xxx";
    static constexpr std::string_view HBA_TOOL = "hbacmd";

    FCSff();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    // A copy of the kept decoded record, taken under the attribute lock.
    std::optional<SffInfoStruct> keptRecord() const;

    // The bytes of the Emulex tool's output, the three ranges swapped back.
    static std::vector<uint8_t> emulexBytes(const std::string& output);
    static void swapRange(std::vector<uint8_t>& bytes, size_t offset, size_t count);
    // Every byte as two lower-case digits and a blank.
    static std::string qlogicText(const std::string& bytes);
    // The speed names of a transceiver text ("16GFC;8GFC" gives 16G and 8G).
    static std::vector<std::string> speedsOf(const Value& transceiverType);

    static void registerClass();

private:
    ResultPair dynamicInfo(const Value& portId);
    std::optional<FCInfo> getEmulexInfo(const Value& port);
    std::optional<FCInfo> getQLogicInfo(const Value& port);
    void resetRecord();
    void setBasicInfo(const SffInfoStruct& record);
    void setStaticInfo();

    std::optional<SffInfoStruct> kept_;  // guarded by the attribute lock
    bool online_ = false;
};

class FCSffDiag : public BaseLibClass, public kelo::Diag {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.HBAAndCNA.FCSff.FCSffDiag";

    FCSffDiag();

    Value getAllInfo(const CallArgs& items);

    static void registerClass();

private:
    ResultPair diagInfo(const Value& portId);
    void resetRecord();
};

}  // namespace kelo::Linux
