// The models of the collector service's own services and of the process
// resource, in the collector factory: PlatformProc (the measurements, stops
// and wake-ups of the agent's processes), the log rotation (LoggerWatch) and
// archival (LogZip) services that only the collector service runs, and the
// IPMI channel (CharDevice) with the manufacturer id (ProductInfo), which
// must run before the registration starts.
#pragma once

#include <string_view>

namespace kelo {

inline constexpr std::string_view PLATFORM_PROC_CLASS = "lib.common.foundation.LinuxProcess.LinuxProcess";
inline constexpr std::string_view LOGGER_WATCH_CLASS = "lib.common.foundation.LoggerWatch.LinuxLoggerWatch";
inline constexpr std::string_view LOG_ZIP_CLASS = "lib.common.archive.LogZip.LogZip";
inline constexpr std::string_view CHAR_DEVICE_CLASS = "lib.Linux.bmc.CharDevice.CharDevice";
inline constexpr std::string_view PRODUCT_INFO_CLASS = "lib.common.bmc.ProductInfo.ProductInfo";

// PlatformProc only: what the supervisor calls in its own process.
void registerPlatformProcModel();
// LoggerWatch and LogZip, each one process-wide service object.
void registerLogServiceModels();
// CharDevice (one channel per process, answering the BMC's token requests
// with the agent token and writing OEM frames with the current manufacturer
// id) and ProductInfo.
void registerIpmiServiceModels();

}  // namespace kelo
