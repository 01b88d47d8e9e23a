/*
 * Carries a log message from the call to the handlers. Logger::emit builds a Record, callHandlers
 * offers it to the logger's own handlers and then to its parent's, and Handler::process checks
 * level and filters before handle() writes it, with a Formatter laying out the line if one is set.
 * Loggers come from a registry that never drops one; namedLogger looks first in the table last
 * published, so publishing redirects names without touching the registry. Settings are copied out
 * under short locks, so filters and handlers run without holding those.
 */
#include "lib/common/foundation/log/Log.h"

#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelo::log {

// The views are of string literals, so data() ends in a NUL; callHandlers passes it to a %s and
// depends on that. A value outside the enum answers "NOTSET".
std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
        case Level::NotSet: break;
    }
    return "NOTSET";
}

std::optional<Level> levelFromName(std::string_view name) {
    for (Level level : {Level::NotSet, Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical})
        if (levelName(level) == name) return level;
    return std::nullopt;
}

// ---------------------------------------------------------------- records

std::string_view Record::fileName() const {
    const std::string_view path(file ? file : "");
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Record::moduleName() const {
    const std::string_view base = fileName();
    const size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? base : base.substr(0, dot);
}

std::string Record::functionName() const { return shortFunctionName(function ? function : ""); }

std::string shortFunctionName(std::string_view signature) {
    // Depth of open template brackets. A parenthesis inside them belongs to a type, so the search
    // takes the first one at depth 0: "kelo::Foo::bar()::<lambda()>" stops after bar, which gives
    // a lambda its enclosing function's name.
    int angle = 0;
    size_t open = std::string_view::npos;
    for (size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        else if (c == '(' && angle == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos) return std::string(signature);
    size_t start = open;
    auto isName = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '~';
    };
    while (start > 0 && isName(signature[start - 1])) --start;
    // No name character stands before the parenthesis, as in "operator==(", so everything up to it
    // is kept rather than an empty name.
    if (start == open) return std::string(signature.substr(0, open));
    return std::string(signature.substr(start, open - start));
}

// -------------------------------------------------------------- formatter

namespace {

const char* const kFields[] = {"name",   "levelno", "levelname", "pathname", "filename", "module",  "funcName",
                               "lineno", "created", "msecs",     "asctime",  "process",  "thread",  "message"};

bool knownField(std::string_view field) {
    for (const char* known : kFields)
        if (field == known) return true;
    return false;
}

double epochSeconds(const Record& record) {
    return std::chrono::duration<double>(record.time.time_since_epoch()).count();
}

// From the integer clock, so that ",007" never prints as ",006".
double millisecondsPart(const Record& record) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(record.time.time_since_epoch()).count();
    return static_cast<double>(ns % 1000000000) / 1e6;
}

// The kernel's thread id, the one that ps and top show, not the C library's pthread_t.
long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace

// Splits the format once, so that format() only walks the pieces and a bad format fails here
// rather than at a log call. Each piece is the text before a placeholder plus that placeholder:
// "%(levelname)-8s|" gives field "levelname" with spec "%-8s", and the "|" opens the next piece.
Formatter::Formatter(std::string_view format, std::string dateFormat) : dateFormat_(std::move(dateFormat)) {
    Piece current;
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            current.literal += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            current.literal += '%';
            i += 2;
            continue;
        }
        if (i + 1 >= format.size() || format[i + 1] != '(')
            throw std::invalid_argument("format placeholder without a field name at offset " + std::to_string(i));
        const size_t close = format.find(')', i + 2);
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed format field");
        const std::string field(format.substr(i + 2, close - i - 2));
        if (!knownField(field)) throw std::invalid_argument("unknown format field: " + field);
        size_t j = close + 1;
        // Rebuilds the conversion without the field name: "%(msecs)03d" becomes "%03d", the 0 read
        // as a flag and the 3 as the width.
        std::string spec = "%";
        while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
            spec += format[j++];
        while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
        if (j < format.size() && format[j] == '.') {
            spec += format[j++];
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
        }
        if (j >= format.size() || std::string_view("sdifrxX").find(format[j]) == std::string_view::npos)
            throw std::invalid_argument("bad conversion for format field: " + field);
        spec += format[j++];
        current.field = field;
        current.spec = std::move(spec);
        if (field == "asctime") usesAsctime_ = true;
        pieces_.push_back(std::move(current));
        current = Piece{};
        i = j;
    }
    // Text after the last placeholder becomes a piece with an empty field, which format() takes as
    // literal only.
    if (!current.literal.empty()) pieces_.push_back(std::move(current));
}

std::string Formatter::asctime(const Record& record) const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[128];
    const char* pattern = dateFormat_.empty() ? "%Y-%m-%d %H:%M:%S" : dateFormat_.c_str();
    // strftime returns 0 when the result doesn't fit and leaves the buffer unspecified, so the
    // text is built from the count and comes out empty.
    const size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
    std::string text(buffer, n);
    // Milliseconds follow only the default pattern: 7 ms past the second appends ",007", while a
    // date format of "%Y" stays at the year alone.
    if (dateFormat_.empty()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
        text += kelo::format(",%03d", static_cast<long long>(ms));
    }
    return text;
}

std::string Formatter::format(const Record& record) const {
    std::string out;
    out.reserve(record.message.size() + 96);
    for (const Piece& piece : pieces_) {
        out += piece.literal;
        if (piece.field.empty()) continue;
        const std::string& f = piece.field;
        const std::string& spec = piece.spec;
        // Plain "%s" of a text needs no formatting machinery.
        auto text = [&](std::string_view value) {
            if (spec == "%s") out.append(value);
            else out += kelo::format(spec, std::string(value));
        };
        if (f == "message") text(record.message);
        else if (f == "name") text(record.loggerName);
        else if (f == "levelname") text(levelName(record.level));
        else if (f == "levelno") out += kelo::format(spec, static_cast<int>(record.level));
        else if (f == "pathname") text(record.file ? record.file : "");
        else if (f == "filename") text(record.fileName());
        else if (f == "module") text(record.moduleName());
        else if (f == "funcName") text(record.functionName());
        else if (f == "lineno") out += kelo::format(spec, record.line);
        else if (f == "created") out += kelo::format(spec, epochSeconds(record));
        else if (f == "msecs") out += kelo::format(spec, millisecondsPart(record));
        else if (f == "asctime") text(asctime(record));
        else if (f == "process") out += kelo::format(spec, static_cast<long long>(::getpid()));
        else if (f == "thread") out += kelo::format(spec, static_cast<long long>(threadId()));
    }
    return out;
}

// --------------------------------------------------------------- handlers

void Handler::process(Record& record) {
    // The level is atomic and checked before the lock, so a refused record never waits for another
    // thread's write.
    if (record.level < level()) return;
    // Held through the filters and handle(), so records pass one at a time. The mutex isn't
    // recursive: neither a filter nor handle() may log back into this same handler.
    std::lock_guard lock(lock_);
    if (!passesFilters(record)) return;
    handle(record);
}

void Handler::addFilter(std::shared_ptr<RecordFilter> filter) {
    std::lock_guard lock(configMutex_);
    filters_.push_back(std::move(filter));
}

void Handler::setFormatter(std::shared_ptr<const Formatter> formatter) {
    std::lock_guard lock(configMutex_);
    formatter_ = std::move(formatter);
}

bool Handler::passesFilters(const Record& record) const {
    std::vector<std::shared_ptr<RecordFilter>> filters;
    {
        std::lock_guard lock(configMutex_);
        if (filters_.empty()) return true;
        // Filters run on a copy, outside configMutex_, so a filter may itself call addFilter; the
        // addition counts from the next record.
        filters = filters_;
    }
    for (const auto& filter : filters)
        if (!filter->filter(record)) return false;
    return true;
}

std::string Handler::formatLine(const Record& record) const {
    std::shared_ptr<const Formatter> formatter;
    {
        std::lock_guard lock(configMutex_);
        formatter = formatter_;
    }
    return formatter ? formatter->format(record) : record.message;
}

void Handler::reportError(const Record& record, std::string_view what) {
    // Goes straight to stderr, so a failing handler isn't called again for its own error. The
    // precision is needed because a string_view need not end in a NUL.
    std::fprintf(stderr, "--- Logging error ---\n%.*s\nMessage: %s\nLogger: %s, %s:%d\n", static_cast<int>(what.size()),
                 what.data(), quotedText(record.message).c_str(), record.loggerName.c_str(),
                 record.file ? record.file : "", record.line);
}

void StreamHandler::handle(const Record& record) {
    // The newline joins the text before the write, so the line goes out in one fwrite; stdio locks
    // the stream for each call, which keeps lines apart when handlers share a stream.
    const std::string line = formatLine(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

void StreamHandler::flush() { std::fflush(stream_); }

void StdOutLogger::writeLine(const std::string& message) {
    // Three stdio calls make up one line; without the mutex another thread's writeLine could land
    // between text and newline.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ----------------------------------------------------------------- logger

void Logger::addHandler(std::shared_ptr<Handler> handler) {
    std::unique_lock lock(handlersMutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
    std::unique_lock lock(handlersMutex_);
    std::erase(handlers_, handler);
}

void Logger::clearHandlers() {
    std::unique_lock lock(handlersMutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::shared_lock lock(handlersMutex_);
    return handlers_;
}

void Logger::setLevelFilter(std::shared_ptr<LevelFilter> filter) {
    std::unique_lock lock(handlersMutex_);
    levelFilter_ = std::move(filter);
}

bool Logger::wants(Level level) const {
    // The level goes first because it needs no lock. The filter then runs through a copy of its
    // pointer, outside handlersMutex_; without a filter the level alone decides.
    if (!isEnabledFor(level)) return false;
    std::shared_ptr<LevelFilter> filter;
    {
        std::shared_lock lock(handlersMutex_);
        filter = levelFilter_;
    }
    return !filter || filter->allows(name_, level);
}

// Doesn't ask wants() itself: logf and exceptionf do so before they format, and a direct caller
// skips level and filter. The record dies when this call returns, so a handler that keeps records
// must copy them.
void Logger::emit(Level level, std::string message, const SourceLocation& where, Marks marks) {
    Record record;
    record.loggerName = name_;
    record.level = level;
    record.message = std::move(message);
    record.file = where.file_name();
    record.line = static_cast<int>(where.line());
    record.function = where.function_name();
    record.time = Clock::real().now();
    record.forSyslog = !marks.notLogToSysLog;
    record.limited = !marks.notLimitedLog;
    callHandlers(record);
}

void Logger::callHandlers(Record& record) const {
    // Handlers are copied out so no logger lock is held while they write.
    auto targets = handlers();
    // Only one step up: the parent's handlers are used, but its level, its filter and its own
    // parent aren't consulted. A handler attached to both loggers gets the record twice.
    if (parent_ && propagate()) {
        auto more = parent_->handlers();
        targets.insert(targets.end(), more.begin(), more.end());
    }
    if (targets.empty()) {
        // Before the set-up, as a last resort, warnings and worse reach stderr.
        if (record.level >= Level::Warning)
            std::fprintf(stderr, "%s:%s:%s\n", levelName(record.level).data(), name_.c_str(), record.message.c_str());
        return;
    }
    // The handlers share one record object, own ones first, so a change made in process() is seen
    // by those after it.
    for (const auto& handler : targets) handler->process(record);
}

// Rethrows the current exception to reach its what(), since an exception_ptr can't be inspected
// directly. Outside a catch the text is empty.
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

namespace {

// Loggers live for the whole process: records may be logged from static
// destructors and from threads that outlive main.
struct Registry {
    std::mutex mutex;
    // std::less<> lets find() take a string_view without building a string. Entries are never
    // erased, so the references getLogger hands out stay valid.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::atomic<const ProcessLoggers*> published{nullptr};

// Every table ever published: another thread may still read an old one, so
// none is freed (only tests publish more than one).
std::vector<std::unique_ptr<ProcessLoggers>>& publishedTables() {
    static auto* tables = new std::vector<std::unique_ptr<ProcessLoggers>>;
    return *tables;
}
std::mutex publishMutex;

}  // namespace

Logger& rootLogger() {
    static Logger* root = new Logger("root");
    return *root;
}

Logger& getLogger(std::string_view name) {
    // Answered before the registry; otherwise a second logger called "root" would be made, with
    // the real one as its parent.
    if (name == "root") return rootLogger();
    Registry& r = registry();
    // Search and insertion share one lock, so two threads asking for a new name get the same
    // logger.
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it == r.loggers.end())
        it = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name), &rootLogger())).first;
    return *it->second;
}

void publishProcessLoggers(ProcessLoggers loggers) {
    std::lock_guard lock(publishMutex);
    auto& tables = publishedTables();
    tables.push_back(std::make_unique<ProcessLoggers>(std::move(loggers)));
    // Release pairs with the acquire in namedLogger: a reader that sees the pointer sees the
    // filled table. A growing vector moves only the unique_ptrs, so the tables keep their
    // addresses.
    published.store(tables.back().get(), std::memory_order_release);
}

void clearProcessLoggers() { published.store(nullptr, std::memory_order_release); }

Logger& namedLogger(std::string_view name) {
    const ProcessLoggers* table = published.load(std::memory_order_acquire);
    if (table) {
        // Entries are dereferenced unchecked, so a table must not hold a null logger. An unlisted
        // name in a table without a default goes on to getLogger.
        for (const auto& [allowedName, logger] : table->allowed)
            if (allowedName == name) return *logger;
        if (table->defaultLogger) return *table->defaultLogger;
    }
    return getLogger(name);
}

// These accessors look the name up at each call, so a reference stored before publishing keeps
// naming the earlier logger.
Logger& commonLogger() { return namedLogger("commonLogger"); }
Logger& httpLogger() { return namedLogger("httpLogger"); }
Logger& serviceLogger() { return namedLogger("serviceLogger"); }
Logger& nicErrorLogger() { return namedLogger("nicErrorLogger"); }
Logger& zilLogger() { return namedLogger("zilLogger"); }
Logger& cliLogger() { return namedLogger("cliLogger"); }
Logger& alertLogger() { return namedLogger("alertLogger"); }
Logger& alertSysLogger() { return namedLogger("alertSysLogger"); }
Logger& kmsgLogger() { return namedLogger("kmsgLogger"); }

}  // namespace kelo::log
