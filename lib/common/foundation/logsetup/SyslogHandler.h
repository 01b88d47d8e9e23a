// Records copied to the local syslog over its datagram socket.
#pragma once

#include "lib/common/foundation/log/Log.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::log {

// The line after "<PRI>": logger, level, source file, function and line.
inline constexpr std::string_view SYSLOG_FORMAT =
    "Kelo: %(name)s %(levelname)s %(filename)s[%(funcName)s %(lineno)d] %(message)s";
inline constexpr std::string_view SYSLOG_ADDRESS = "/dev/log";

class SysLogHandler : public Handler {
public:
    // connectNow: connect at once and throw std::system_error when the
    // socket is not there; otherwise connect at the first record.
    SysLogHandler(std::string address, int facility, bool connectNow);
    ~SysLogHandler() override;

    void handle(const Record& record) override;
    // (Re)connects; throws std::system_error when the socket is not there.
    void connect();
    int facility() const { return facility_; }
    const std::string& address() const { return address_; }

    // The facility code of a lower-case syslog facility name.
    static std::optional<int> facilityCode(std::string_view name);
    // DEBUG debug, INFO info, WARNING warning, ERROR err, CRITICAL crit.
    static int severity(Level level);

private:
    void connectSocket();
    void closeSocket();

    std::string address_;
    int facility_;
    std::mutex socketMutex_;
    int fd_ = -1;
};

// Keeps DEBUG records and records marked notLogToSysLog out of syslog.
class SysLogFilter : public RecordFilter {
public:
    bool filter(const Record& record) override;
};

// A handler kind of the logging configuration: args (address, facility
// name), both optional ("/dev/log", "user"); connects at the first record.
std::shared_ptr<Handler> makeSysLogHandler(const Value& args);

}  // namespace kelo::log
