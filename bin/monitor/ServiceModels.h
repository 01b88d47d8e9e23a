// The models of the collector service's own services and of the process
// resource, in the collector factory: PlatformProc (the measurements, stops
// and wake-ups of the agent's processes), and the log rotation (LoggerWatch)
// and archival (LogZip) services that only the collector service runs.
#pragma once

#include <string_view>

namespace kelo {

inline constexpr std::string_view PLATFORM_PROC_CLASS = "lib.common.foundation.LinuxProcess.LinuxProcess";
inline constexpr std::string_view LOGGER_WATCH_CLASS = "lib.common.foundation.LoggerWatch.LinuxLoggerWatch";
inline constexpr std::string_view LOG_ZIP_CLASS = "lib.common.archive.LogZip.LogZip";

// PlatformProc only: what the supervisor calls in its own process.
void registerPlatformProcModel();
// LoggerWatch and LogZip, each one process-wide service object.
void registerLogServiceModels();

}  // namespace kelo
