// The operating system collector of Linux hosts, model `OS`: vendor,
// version, kernel, architecture, system UUID, host and domain name, and two
// health signals in FaultDetailStatus: bit 0 for a root file system turned
// read-only, further bits for the controller board's alarms.
//
// Other subsystems read the cached resource's Vendor, Arch, KernelVersion,
// MajorVersion and MinorVersion; their forms are a contract.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/OSInfo/OSInfo.h"

#include <chrono>
#include <optional>
#include <string>

namespace kelo::Linux {

class OSInfo : public BaseLibClass, public kelo::OSInfo {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.OSInfo.OSInfo.OSInfo";
    static constexpr std::string_view ALARM_FILE = "/sys/ctrlboard/ctrl_board_alarm.ini";
    static constexpr std::string_view ALARM_SUM_FILE = "/sys/ctrlboard/ctrl_board_alarm_md5.ini";
    static constexpr std::string_view ALARM_CFG = "config/AlarmCfg.ini";
    static constexpr std::chrono::milliseconds CONFIRM_PAUSE{500};
    static constexpr int CONFIRM_READINGS = 3;

    OSInfo();

    // The registry's operations: null on success; a failure of the whole
    // collection throws (the registry answers 500).
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    void getOSVersionInfo();
    bool parseOSVersion(const std::optional<std::string>& releaseNumber);
    void getCtrlAlertInfo();
    void checkFileReadOnly();
    // [0, [mark, device]] or a failure pair.
    static ResultPair getSystemFileInfo();
    void setSystemFileAttr(int64_t mark, const std::string& device);
    static int judReadOnly(const std::string& options);

    // Adds the class to the factory table.
    static void registerClass();

protected:
    Collector& osInfoBag() override { return *this; }

private:
    // The release text of the first readable release file ("" for none).
    static std::string readReleaseText();

    std::optional<Value> alarmCfg_;
};

}  // namespace kelo::Linux
