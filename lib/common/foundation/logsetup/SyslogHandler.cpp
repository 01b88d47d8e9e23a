/*
 * Sends log records to the local syslog daemon as datagrams, each a formatted line behind a
 * priority number. The factory turns configuration arguments into a handler that connects lazily;
 * handling a record formats it first, then sends it under the socket mutex, reconnecting once if
 * needed. The descriptor is the shared state: -1 means not connected, and the mutex guards it
 * between logging threads.
 */
#include "lib/common/foundation/logsetup/SyslogHandler.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace kelo::log {
namespace {

struct FacilityName {
    std::string_view name;
    int code;
};

const FacilityName kFacilities[] = {
    {"kern", 0},     {"user", 1},    {"mail", 2},     {"daemon", 3},   {"auth", 4},     {"syslog", 5},
    {"lpr", 6},      {"news", 7},    {"uucp", 8},     {"cron", 9},     {"authpriv", 10}, {"ftp", 11},
    {"ntp", 12},     {"security", 13}, {"console", 14}, {"local0", 16}, {"local1", 17},  {"local2", 18},
    {"local3", 19},  {"local4", 20}, {"local5", 21},  {"local6", 22},  {"local7", 23},
};

}  // namespace

std::optional<int> SysLogHandler::facilityCode(std::string_view name) {
    for (const auto& f : kFacilities)
        if (f.name == name) return f.code;
    return std::nullopt;
}

int SysLogHandler::severity(Level level) {
    switch (level) {
        case Level::Debug: return 7;
        case Level::Info: return 6;
        case Level::Warning: return 4;
        case Level::Error: return 3;
        case Level::Critical: return 2;
        case Level::NotSet: break;
    }
    // Reached by NotSet and by values outside the enumeration, which thus count as warnings.
    return 4;
}

SysLogHandler::SysLogHandler(std::string address, int facility, bool connectNow)
    : address_(std::move(address)), facility_(facility) {
    sockaddr_un probe{};
    // The path and its terminating zero must fit into sun_path, since connectSocket copies size()
    // + 1 bytes.
    if (address_.empty() || address_.size() >= sizeof(probe.sun_path))
        throw std::invalid_argument("bad syslog socket path: " + address_);
    // If this throws, the destructor does not run; connectSocket has closed its own descriptor by
    // then.
    if (connectNow) connect();
}

SysLogHandler::~SysLogHandler() { closeSocket(); }

void SysLogHandler::connect() {
    std::lock_guard lock(socketMutex_);
    connectSocket();
}

// Callers hold socketMutex_. On failure fd_ stays -1, so the next record tries again.
void SysLogHandler::connectSocket() {
    closeSocket();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "syslog socket");
    // A stalled syslog daemon must not stall the threads that log.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.c_str(), address_.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, so the cause is kept first.
        const int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "cannot connect to syslog at " + address_);
    }
    fd_ = fd;
}

void SysLogHandler::closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SysLogHandler::handle(const Record& record) {
    // Appended piece by piece: GCC 12 at -O3 reports a false overlap
    // (-Wrestrict) for a literal + a temporary string.
    std::string line = "<";
    // Facility times eight plus severity: user (1) with an error (3) gives "<11>".
    line += std::to_string(facility_ * 8 + severity(record.level));
    line += '>';
    try {
        line += formatLine(record);
    } catch (const std::exception& e) {
        // A record that cannot be formatted is reported and dropped before the socket is touched.
        reportError(record, e.what());
        return;
    }
    std::lock_guard lock(socketMutex_);
    // One reconnect: the daemon may have restarted and made a new socket.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            // True for the first record of a lazy handler and again after a failed send, whose
            // closeSocket makes the second attempt reconnect.
            if (fd_ < 0) connectSocket();
            if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) return;
            const int saved = errno;
            closeSocket();
            if (attempt == 1) reportError(record, std::string("syslog send failed: ") + std::strerror(saved));
        } catch (const std::exception& e) {
            // A first failure stays silent because the second attempt may still succeed.
            if (attempt == 1) reportError(record, e.what());
        }
    }
}

bool SysLogFilter::filter(const Record& record) {
    return record.level != Level::Debug && record.forSyslog;
}

std::shared_ptr<Handler> makeSysLogHandler(const Value& args) {
    std::string address(SYSLOG_ADDRESS);
    int facility = 1;
    // Arguments that are no array, or an empty one, leave the defaults in place.
    if (args.is_array() && !args.empty()) {
        if (!args[0].is_string()) throw std::invalid_argument("SysLogHandler address must be a text");
        address = args[0].get<std::string>();
    }
    if (args.is_array() && args.size() > 1) {
        // A facility that is not a text ends in the same exception as an unknown name; "local0"
        // gives 16.
        const auto code = args[1].is_string() ? SysLogHandler::facilityCode(args[1].get<std::string>()) : std::nullopt;
        if (!code) throw std::invalid_argument("SysLogHandler facility must be a syslog facility name");
        facility = *code;
    }
    // Connecting is deferred, so a missing socket does not make the configuration fail.
    return std::make_shared<SysLogHandler>(address, facility, false);
}

}  // namespace kelo::log
