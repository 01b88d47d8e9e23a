// The process's logging set-up: which configuration file and section apply to
// the running program, the loggers, handlers and line formats they define,
// the dynamic debug levels and the optional copy to syslog.
#pragma once

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogLevels.h"
#include "lib/common/foundation/logsetup/SyslogHandler.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::log {

inline constexpr const char* _COMMON_LOG_CFG = "./config/logging.cfg";
inline constexpr const char* _ZIL_LOG_CFG = "./tools/zil/logging.cfg";
inline constexpr const char* _CLI_LOG_CFG = "./config/logging_cli.cfg";
inline constexpr const char* _LOG_MODULE_CLI = "cli";
// Programs with a section of their own, and those that use the "cli" section.
extern const std::vector<std::string> _DAEMON;
extern const std::vector<std::string> _NON_DAEMON;

// The configuration file (relative to the install root) and the process
// section's suffix; no suffix: every logger of the file, the root logger as
// the default.
struct LogConfigChoice {
    std::string file;
    std::optional<std::string> sectionSuffix;
};
LogConfigChoice logConfigFor(std::string_view processName);
// The base name of the running program as the system reports it.
std::string processName();

// A handler's `args`: a parenthesised, comma-separated list of quoted texts,
// integers, None, True, False and names such as sys.stdout, as a JSON array.
// Throws std::invalid_argument for anything else.
Value parseHandlerArgs(std::string_view text);

struct LoggerSetupOptions {
    // Empty: the running program's name.
    std::string processName;
    // Sets the umask 027 and makes the install root the working directory.
    bool changeDirectory = true;
    std::string syslogAddress = std::string(SYSLOG_ADDRESS);
    // The clock of the suppressing handlers; nullptr: the real one.
    Clock* clock = nullptr;
    // Where the debug-level entry comes from; default: this process's own.
    std::optional<LogLevelSources> levelSources;
};

// The set-up, once per process: program entries call it first thing. A
// failure is printed ("Failed to init logger! …") and never retried; the
// accessors then answer loggers that write warnings to stderr.
void initLogger();
bool initLogger(const LoggerSetupOptions& options);
bool loggerReady();
// Undoes the set-up (tests): handlers detached, accessors back to plain loggers.
void resetLoggerForTest();

// Forwarded to the suppressing handlers.
void enableLogSuppress(bool mode);
void processInitComplete();
// White-lists functions of a module against suppression: the module is the
// path's base name without extension, or a module name given as it is.
void collectLogUnsuppressFunc(std::string_view filepath, const std::vector<std::string>& functions);

// The process's dynamic levels (null before a successful set-up).
std::shared_ptr<LogLevelControl> logLevelControl();
// The level in force for a logger; nothing without a set-up or a level.
std::optional<int> updateLogLevel(std::string_view loggerName);

// The copy of the main loggers' records to syslog.
class SyslogRecord {
public:
    // Builds the handler: facility from config/syslog.ini, SYSLOG_FORMAT,
    // SysLogFilter. Throws when the settings cannot be read.
    static void initSysLogHandler(const std::string& address = std::string(SYSLOG_ADDRESS));
    // Attaches the handler to (or detaches it from) the common, http,
    // service and zil loggers, each once; nothing without a handler.
    static void handleSyslogHandler(bool add = true);
    // Both, from Kelo_syslog of config/Kelo.ini; failures are logged.
    static void initSyslogRecord(const std::string& address = std::string(SYSLOG_ADDRESS));
    static std::shared_ptr<SysLogHandler> handler();
    static std::string syslogType();
    static void resetForTest();
};

}  // namespace kelo::log
