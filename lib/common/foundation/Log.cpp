/*
 * Turns log calls into records and passes them to the handlers of a named logger. The level is
 * checked in the templates before a message is formatted, so emit does no filtering of its own.
 * Loggers live in one registry guarded by a mutex, and repeated requests for a name share one
 * object and its handler list. That list has its own reader-writer lock, which is released before
 * a handler runs.
 */
#include "lib/common/foundation/Log.h"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

namespace kelo::log {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
        case Level::NotSet: break;
    }
    // NotSet and numbers outside the enumeration both end here.
    return "NOTSET";
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
    std::unique_lock lock(handlersMutex_);
    handlers_.push_back(std::move(handler));
}

// A thread already in emit holds its own copy of the list, so a handler may still get a record
// after this returns.
void Logger::clearHandlers() {
    std::unique_lock lock(handlersMutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::shared_lock lock(handlersMutex_);
    return handlers_;
}

void Logger::emit(Level level, std::string message, const std::source_location& where, bool forSyslog) {
    Record record;
    record.loggerName = name_;
    record.level = level;
    record.message = std::move(message);
    record.file = where.file_name();
    record.line = static_cast<int>(where.line());
    record.function = where.function_name();
    record.time = Clock::real().now();
    record.forSyslog = forSyslog;
    // Handlers are copied out so no lock is held while they write.
    const auto targets = handlers();
    // This depends on this logger's own list only; records below Warning are dropped here.
    if (targets.empty()) {
        // Before the set-up, as a last resort, warnings and worse reach stderr.
        if (level >= Level::Warning)
            std::fprintf(stderr, "%s:%s:%s\n", levelName(level).data(), name_.c_str(), record.message.c_str());
        return;
    }
    for (const auto& handler : targets) handler->handle(record);
}

// Rethrows the exception in flight to learn its type. The text starts with a line break because it
// is appended to the message; outside a catch block it is empty.
std::string Logger::currentExceptionText() {
    const auto current = std::current_exception();
    if (!current) return {};
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return std::string("\n") + e.what();
    } catch (...) {
        return "\nunknown exception";
    }
}

Logger& getLogger(std::string_view name) {
    static std::mutex mutex;
    // The map owns each logger through a pointer, so returned references stay valid as entries are
    // added. std::less<> lets find take the string_view without building a string.
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::lock_guard lock(mutex);
    auto it = loggers.find(name);
    if (it == loggers.end())
        it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

// The static reference limits the locked registry lookup to the first call; the accessors below do
// the same.
Logger& commonLogger() { static Logger& l = getLogger("commonLogger"); return l; }
Logger& httpLogger() { static Logger& l = getLogger("httpLogger"); return l; }
Logger& serviceLogger() { static Logger& l = getLogger("serviceLogger"); return l; }
Logger& nicErrorLogger() { static Logger& l = getLogger("nicErrorLogger"); return l; }
Logger& zilLogger() { static Logger& l = getLogger("zilLogger"); return l; }
Logger& cliLogger() { static Logger& l = getLogger("cliLogger"); return l; }
Logger& alertLogger() { static Logger& l = getLogger("alertLogger"); return l; }
Logger& alertSysLogger() { static Logger& l = getLogger("alertSysLogger"); return l; }
Logger& kmsgLogger() { static Logger& l = getLogger("kmsgLogger"); return l; }

}  // namespace kelo::log
