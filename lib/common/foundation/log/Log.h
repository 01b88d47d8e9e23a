// Named loggers. Every module logs through one of these; the process's
// logging set-up (LogSetup.h) decides where the records go.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/log/SourceLocation.h"

#include <atomic>
#include <concepts>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::log {

enum class Level : int { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view levelName(Level level);
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET"; nothing else.
std::optional<Level> levelFromName(std::string_view name);

// Marks a caller adds at the logging call: logger.info(unSyslog, "…", x).
struct Marks {
    bool notLogToSysLog = false;
    bool notLimitedLog = false;
};
inline constexpr Marks unSyslog{true, false};
inline constexpr Marks unLimitedLog{false, true};
constexpr Marks operator|(Marks a, Marks b) {
    return {a.notLogToSysLog || b.notLogToSysLog, a.notLimitedLog || b.notLimitedLog};
}

struct Record {
    std::string loggerName;
    Level level = Level::Info;
    std::string message;
    // Source path of the logging call; suppression keys its slots by it.
    const char* file = "";
    int line = 0;
    // The compiler's signature of the calling function.
    const char* function = "";
    Clock::SystemTime time;
    // False for records that must stay out of syslog (notLogToSysLog).
    bool forSyslog = true;
    // False for records exempt from suppression (notLimitedLog).
    bool limited = true;

    // Base name of the source file, and that without its extension.
    std::string_view fileName() const;
    std::string_view moduleName() const;
    // Bare name of the calling function ("patchRequest").
    std::string functionName() const;
};

// The bare function name from a compiler signature such as
// "int kelo::ConfigFile::patchRequest(const Value&)"; a lambda counts as the
// function it is written in.
std::string shortFunctionName(std::string_view signature);

// A filter on whole records, run by a handler.
class RecordFilter {
public:
    virtual ~RecordFilter() = default;
    virtual bool filter(const Record& record) = 0;
};

// A logger's filter; it sees only the logger and level, so that a dropped
// record is never formatted.
class LevelFilter {
public:
    virtual ~LevelFilter() = default;
    virtual bool allows(std::string_view loggerName, Level level) = 0;
};

// A line format with %(field)s placeholders: name, levelno, levelname,
// pathname, filename, module, funcName, lineno, created, msecs, asctime,
// process, thread, message. Flags, width and precision as in "%(levelname)-8s".
class Formatter {
public:
    // Throws std::invalid_argument for an unknown field or a broken placeholder.
    explicit Formatter(std::string_view format = "%(message)s", std::string dateFormat = "");
    std::string format(const Record& record) const;

private:
    struct Piece {
        std::string literal;
        std::string field;  // empty: literal only
        std::string spec;   // "%-8s"
    };
    std::string asctime(const Record& record) const;
    std::vector<Piece> pieces_;
    std::string dateFormat_;
    bool usesAsctime_ = false;
};

class Handler {
public:
    virtual ~Handler() = default;
    // Writes a record that passed this handler's level and filters.
    virtual void handle(const Record& record) = 0;
    virtual void flush() {}

    // The logger's entry: the handler's level and filters, then handle()
    // under the handler's lock. A handler that rewrites the record for the
    // handlers after it (suppression counts) overrides this.
    virtual void process(Record& record);

    void setLevel(Level level) { level_.store(static_cast<int>(level)); }
    Level level() const { return static_cast<Level>(level_.load()); }
    void addFilter(std::shared_ptr<RecordFilter> filter);
    void setFormatter(std::shared_ptr<const Formatter> formatter);
    // The record as this handler writes it (the message alone without a formatter).
    std::string formatLine(const Record& record) const;

protected:
    bool passesFilters(const Record& record) const;
    std::mutex& handlerLock() { return lock_; }
    // A failed write: reported on stderr with the record; the record is lost.
    static void reportError(const Record& record, std::string_view what);

private:
    std::atomic<int> level_{static_cast<int>(Level::NotSet)};
    std::mutex lock_;
    mutable std::mutex configMutex_;
    std::vector<std::shared_ptr<RecordFilter>> filters_;
    std::shared_ptr<const Formatter> formatter_;
};

// Writes lines to stdout or stderr.
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE* stream) : stream_(stream) {}
    void handle(const Record& record) override;
    void flush() override;

private:
    std::FILE* stream_;
};

// A message pattern with the place that logs it (suppression works per file).
struct Fmt {
    std::string_view text;
    SourceLocation where;
    template <class T>
        requires std::convertible_to<const T&, std::string_view>
    Fmt(const T& t, SourceLocation w = SourceLocation::current()) : text(t), where(w) {}
};

class Logger {
public:
    explicit Logger(std::string name, Logger* parent = nullptr) : name_(std::move(name)), parent_(parent) {}

    const std::string& name() const { return name_; }
    void setLevel(Level level) { level_.store(static_cast<int>(level)); }
    Level level() const { return static_cast<Level>(level_.load()); }
    bool isEnabledFor(Level level) const { return static_cast<int>(level) >= level_.load(); }
    // Records also go to the parent's (the root logger's) handlers.
    void setPropagate(bool propagate) { propagate_.store(propagate); }
    bool propagate() const { return propagate_.load(); }

    void addHandler(std::shared_ptr<Handler> handler);
    void removeHandler(const std::shared_ptr<Handler>& handler);
    void clearHandlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;
    void setLevelFilter(std::shared_ptr<LevelFilter> filter);

    // True when a record of that level would be made (level and filter).
    bool wants(Level level) const;
    void emit(Level level, std::string message, const SourceLocation& where, Marks marks = {});
    // Hands an already made record to the handlers (and the parent's).
    void callHandlers(Record& record) const;

    template <class... A>
    void debug(Fmt f, const A&... a) { logf(Level::Debug, {}, f, a...); }
    template <class... A>
    void info(Fmt f, const A&... a) { logf(Level::Info, {}, f, a...); }
    template <class... A>
    void warning(Fmt f, const A&... a) { logf(Level::Warning, {}, f, a...); }
    template <class... A>
    void error(Fmt f, const A&... a) { logf(Level::Error, {}, f, a...); }
    template <class... A>
    void critical(Fmt f, const A&... a) { logf(Level::Critical, {}, f, a...); }
    template <class... A>
    void debug(Marks m, Fmt f, const A&... a) { logf(Level::Debug, m, f, a...); }
    template <class... A>
    void info(Marks m, Fmt f, const A&... a) { logf(Level::Info, m, f, a...); }
    template <class... A>
    void warning(Marks m, Fmt f, const A&... a) { logf(Level::Warning, m, f, a...); }
    template <class... A>
    void error(Marks m, Fmt f, const A&... a) { logf(Level::Error, m, f, a...); }
    template <class... A>
    void critical(Marks m, Fmt f, const A&... a) { logf(Level::Critical, m, f, a...); }
    // Error level, followed by the exception being handled (call in a catch).
    template <class... A>
    void exception(Fmt f, const A&... a) { exceptionf({}, f, a...); }
    template <class... A>
    void exception(Marks m, Fmt f, const A&... a) { exceptionf(m, f, a...); }
    // A record that stays out of syslog.
    template <class... A>
    void local(Level level, Fmt f, const A&... a) { logf(level, unSyslog, f, a...); }
    template <class... A>
    void log(Level level, Fmt f, const A&... a) { logf(level, {}, f, a...); }

private:
    template <class... A>
    void logf(Level level, Marks marks, const Fmt& f, const A&... a) {
        if (!wants(level)) return;
        if constexpr (sizeof...(A) == 0) emit(level, std::string(f.text), f.where, marks);
        else emit(level, kelo::format(f.text, a...), f.where, marks);
    }
    template <class... A>
    void exceptionf(Marks marks, const Fmt& f, const A&... a) {
        if (!wants(Level::Error)) return;
        emit(Level::Error, kelo::format(f.text, a...) + currentExceptionText(), f.where, marks);
    }
    static std::string currentExceptionText();

    std::string name_;
    Logger* parent_;
    std::atomic<int> level_{static_cast<int>(Level::Debug)};
    std::atomic<bool> propagate_{true};
    mutable std::shared_mutex handlersMutex_;
    std::vector<std::shared_ptr<Handler>> handlers_;
    std::shared_ptr<LevelFilter> levelFilter_;
};

// Always writes to standard output, whatever the logging configuration did:
// the start-result line a child program prints for its supervisor goes here.
class StdOutLogger {
public:
    template <class... A>
    static void info(std::string_view pattern, const A&... a) {
        if constexpr (sizeof...(A) == 0) writeLine(std::string(pattern));
        else writeLine(kelo::format(pattern, a...));
    }
    static void writeLine(const std::string& message);
};

// The root logger: the parent of every named logger.
Logger& rootLogger();
// The process's logger of that name, made on first use ("root" is the root logger).
Logger& getLogger(std::string_view name);

// The named loggers. After the logging set-up, a name this process's
// configuration doesn't allow answers the process's default logger.
Logger& commonLogger();
Logger& httpLogger();
Logger& serviceLogger();
Logger& nicErrorLogger();
Logger& zilLogger();
Logger& cliLogger();
Logger& alertLogger();
Logger& alertSysLogger();
Logger& kmsgLogger();

// What the set-up allowed: logger name to logger, and the logger for the rest.
// Published once per process (tests may publish again or clear).
struct ProcessLoggers {
    std::vector<std::pair<std::string, Logger*>> allowed;
    Logger* defaultLogger = nullptr;
};
void publishProcessLoggers(ProcessLoggers loggers);
void clearProcessLoggers();
// The allowed logger of that name, else the default logger; before (or
// without) a successful set-up, the plain logger of that name.
Logger& namedLogger(std::string_view name);

}  // namespace kelo::log
