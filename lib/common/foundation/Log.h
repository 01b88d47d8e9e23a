// Named loggers. Every module logs through one of these; the process's
// logging set-up decides where the records go.
#pragma once

#include "lib/common/foundation/Clock.h"
#include "lib/common/foundation/Format.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::log {

enum class Level : int { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view levelName(Level level);

struct Record {
    std::string loggerName;
    Level level = Level::Info;
    std::string message;
    const char* file = "";
    int line = 0;
    const char* function = "";
    Clock::SystemTime time;
    // False for records that must stay out of syslog.
    bool forSyslog = true;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void handle(const Record& record) = 0;
    virtual void flush() {}
};

// A message pattern with the place that logs it (suppression works per file).
struct Fmt {
    std::string_view text;
    std::source_location where;
    template <class T>
    Fmt(const T& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void setLevel(Level level) { level_.store(static_cast<int>(level)); }
    Level level() const { return static_cast<Level>(level_.load()); }
    bool isEnabledFor(Level level) const { return static_cast<int>(level) >= level_.load(); }

    void addHandler(std::shared_ptr<Handler> handler);
    void clearHandlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;

    void emit(Level level, std::string message, const std::source_location& where, bool forSyslog = true);

    template <class... A>
    void debug(Fmt f, const A&... a) { logf(Level::Debug, true, f, a...); }
    template <class... A>
    void info(Fmt f, const A&... a) { logf(Level::Info, true, f, a...); }
    template <class... A>
    void warning(Fmt f, const A&... a) { logf(Level::Warning, true, f, a...); }
    template <class... A>
    void error(Fmt f, const A&... a) { logf(Level::Error, true, f, a...); }
    template <class... A>
    void critical(Fmt f, const A&... a) { logf(Level::Critical, true, f, a...); }
    // Error level, followed by the exception being handled (call in a catch).
    template <class... A>
    void exception(Fmt f, const A&... a) {
        if (!isEnabledFor(Level::Error)) return;
        emit(Level::Error, kelo::format(f.text, a...) + currentExceptionText(), f.where);
    }
    // A record that stays out of syslog.
    template <class... A>
    void local(Level level, Fmt f, const A&... a) { logf(level, false, f, a...); }

private:
    template <class... A>
    void logf(Level level, bool forSyslog, const Fmt& f, const A&... a) {
        if (!isEnabledFor(level)) return;
        if constexpr (sizeof...(A) == 0) emit(level, std::string(f.text), f.where, forSyslog);
        else emit(level, kelo::format(f.text, a...), f.where, forSyslog);
    }
    static std::string currentExceptionText();

    std::string name_;
    std::atomic<int> level_{static_cast<int>(Level::Debug)};
    mutable std::shared_mutex handlersMutex_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The process's logger of that name, made on first use.
Logger& getLogger(std::string_view name);

Logger& commonLogger();
Logger& httpLogger();
Logger& serviceLogger();
Logger& nicErrorLogger();
Logger& zilLogger();
Logger& cliLogger();
Logger& alertLogger();
Logger& alertSysLogger();
Logger& kmsgLogger();

}  // namespace kelo::log
