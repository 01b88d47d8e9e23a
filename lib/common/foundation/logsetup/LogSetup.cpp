/*
 * Sets up a process's loggers once from an INI configuration chosen by process name, and
 * optionally copies their records to syslog. initLogger takes the set-up lock and calls setUp,
 * which picks the file with logConfigFor, turns it into a Built plan, and only then changes live
 * loggers, so a configuration error leaves their handlers and levels as they were. The dynamic
 * level control is created in the same pass and installed as each planned logger's filter. The
 * syslog handler comes last, because installing a plan clears the loggers' handlers first. Set-up,
 * level control and syslog each have their own mutex, and set-up holds its own while it takes
 * either of the others.
 */
#include "lib/common/foundation/logsetup/LogSetup.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/logsetup/LogHandlers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::log {

// A name listed here becomes its own section suffix: Manager takes its loggers and handlers from
// [loggers.Manager].
const std::vector<std::string> _DAEMON = {"Manager", "Monitor", "Kelo_RedfishMain", "zil"};
// These names share the one suffix _LOG_MODULE_CLI, so they all read the same [loggers.…] section;
// logConfigFor decides which file it comes from.
const std::vector<std::string> _NON_DAEMON = {"kelocli", "zilctl", "DiskHealth", "CfgMerge", "Tessaly", "OamRefresh"};

namespace {

// Drops one leading "./" so that the rest can be joined to the install root; other paths pass
// unchanged.
std::string stripDotSlash(std::string_view path) {
    if (path.substr(0, 2) == "./") path.remove_prefix(2);
    return std::string(path);
}

std::string trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Comma-separated names, trimmed, empty ones dropped.
std::vector<std::string> nameList(std::string_view text) {
    std::vector<std::string> names;
    size_t start = 0;
    // The bound is inclusive so that empty text or a trailing comma gives one last empty piece,
    // which is then dropped. For "a, ,b" the pieces are "a", " " and "b", and the result is a, b.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string name = trim(text.substr(start, comma - start));
        if (!name.empty()) names.push_back(std::move(name));
        start = comma + 1;
    }
    return names;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

// Throws when the section or the key is absent, which makes the whole set-up fail. A key that is
// present but empty is returned as empty text, not treated as missing.
std::string required(const ConfigParserAdv& cp, const std::string& section, const std::string& key, bool raw = false) {
    if (!cp.hasSection(section)) throw std::runtime_error("logging configuration lacks section [" + section + "]");
    auto value = cp.get(section, key, raw);
    if (!value) throw std::runtime_error("logging configuration lacks " + key + " in [" + section + "]");
    return *value;
}

// The where text goes only into the error message, so that a bad level can be traced to its
// section.
Level levelValue(const std::string& text, const std::string& where) {
    const auto level = levelFromName(trim(text));
    if (!level) throw std::runtime_error("unknown level " + quotedText(text) + " in " + where);
    return *level;
}

// What a configuration defines, built completely before any logger changes.
struct Built {
    // Handlers are shared: two loggers that name the same handler get the same object, so a level
    // change on it shows in both.
    std::map<std::string, std::shared_ptr<Handler>> handlers;
    struct LoggerPlan {
        std::string key;
        Logger* logger;
        // Unset means the section gives no level, and the logger then keeps the one it has.
        std::optional<Level> level;
        bool propagate = true;
        std::vector<std::shared_ptr<Handler>> handlers;
    };
    std::optional<Level> rootLevel;
    std::vector<std::shared_ptr<Handler>> rootHandlers;
    std::vector<LoggerPlan> loggers;
    Logger* defaultLogger = nullptr;
};

// Turns the parsed configuration into a plan without touching any logger's handlers or level.
// Formatters are built first, then handlers, then loggers, since each step looks up the results of
// the one before. Any unknown name, class or level throws.
Built buildConfiguration(ConfigParserAdv& cp, const std::optional<std::string>& suffix, Clock& clock) {
    // [loggers] keys must exist even when a suffix is given, although the suffix section's
    // allow_loggers then replaces the list.
    std::vector<std::string> loggerKeys = nameList(required(cp, "loggers", "keys"));
    std::vector<std::string> handlerKeys = nameList(cp.hasSection("handlers") ? cp.get("handlers", "keys").value_or("") : "");
    std::string defaultLoggerName = "root";
    if (suffix) {
        const std::string section = "loggers." + *suffix;
        loggerKeys = nameList(required(cp, section, "allow_loggers"));
        handlerKeys = nameList(required(cp, section, "allow_handlers"));
        defaultLoggerName = trim(required(cp, section, "default_logger"));
        const std::string defaultHandler = trim(required(cp, section, "default_handler"));
        if (!cp.hasSection("logger_root")) cp.addSection("logger_root");
        // The process's default handler replaces whatever handlers logger_root listed. It has to
        // be among allow_handlers too, because handlersOf finds only handlers built from that
        // list.
        cp.set("logger_root", "handlers", defaultHandler);
        cp.set("loggers", "keys", joinNames(loggerKeys));
        if (!cp.hasSection("handlers")) cp.addSection("handlers");
        cp.set("handlers", "keys", joinNames(handlerKeys));
    }

    Built built;
    std::map<std::string, std::shared_ptr<const Formatter>> formatters;
    if (cp.hasSection("formatters")) {
        for (const auto& name : nameList(cp.get("formatters", "keys").value_or(""))) {
            const std::string section = "formatter_" + name;
            if (!cp.hasSection(section)) throw std::runtime_error("logging configuration lacks section [" + section + "]");
            // Read raw because the pattern holds % fields of its own, which must reach the
            // Formatter unexpanded.
            const std::string format = cp.get(section, "format", true).value_or("%(message)s");
            const std::string dateFormat = cp.get(section, "datefmt", true).value_or("");
            try {
                formatters[name] = std::make_shared<const Formatter>(format, dateFormat);
            } catch (const std::invalid_argument& e) {
                // Rethrown with the formatter's name, as the original message alone would not tell
                // which section is wrong.
                throw std::runtime_error("formatter " + name + ": " + e.what());
            }
        }
    }
    for (const auto& name : handlerKeys) {
        const std::string section = "handler_" + name;
        std::string kind = trim(required(cp, section, "class"));
        // Only the part after the last dot selects the factory, so "a.b.StreamHandler" and
        // "StreamHandler" mean the same class.
        if (const size_t dot = kind.rfind('.'); dot != std::string::npos) kind = kind.substr(dot + 1);
        const auto factory = handlerFactory(kind);
        if (!factory) throw std::runtime_error("handler " + name + ": unknown handler class " + kind);
        std::shared_ptr<Handler> handler;
        try {
            // A handler without args is built from "()", that is, an empty argument array.
            handler = factory(parseHandlerArgs(cp.get(section, "args").value_or("()")), clock);
        } catch (const std::exception& e) {
            throw std::runtime_error("handler " + name + ": " + e.what());
        }
        if (auto level = cp.get(section, "level")) handler->setLevel(levelValue(*level, section));
        // A missing or blank formatter leaves the handler with its own default; a name not listed
        // in [formatters] keys is an error.
        if (auto formatter = cp.get(section, "formatter"); formatter && !trim(*formatter).empty()) {
            const auto it = formatters.find(trim(*formatter));
            if (it == formatters.end()) throw std::runtime_error("handler " + name + ": unknown formatter " + *formatter);
            handler->setFormatter(it->second);
        }
        built.handlers[name] = std::move(handler);
    }
    // Resolves a section's handlers line against built.handlers, so it may be called only after
    // the handler loop has filled that map. A missing or empty line gives a logger with no
    // handlers.
    auto handlersOf = [&](const std::string& section) {
        std::vector<std::shared_ptr<Handler>> out;
        for (const auto& name : nameList(cp.get(section, "handlers").value_or(""))) {
            const auto it = built.handlers.find(name);
            if (it == built.handlers.end()) throw std::runtime_error(section + ": handler " + name + " is not defined here");
            out.push_back(it->second);
        }
        return out;
    };
    if (cp.hasSection("logger_root")) {
        if (auto level = cp.get("logger_root", "level")) built.rootLevel = levelValue(*level, "logger_root");
        built.rootHandlers = handlersOf("logger_root");
    }
    for (const auto& key : loggerKeys) {
        // The root logger has no LoggerPlan; its settings were taken from logger_root just above.
        if (key == "root") continue;
        const std::string section = "logger_" + key;
        if (!cp.hasSection(section)) throw std::runtime_error("logging configuration lacks section [" + section + "]");
        Built::LoggerPlan plan;
        plan.key = key;
        // The section key and the logger's real name may differ: qualname gives the name, and the
        // key stands in when there is none. The plan keeps both, because the level tables and the
        // published table use the key.
        plan.logger = &getLogger(trim(cp.get(section, "qualname").value_or(key)));
        if (auto level = cp.get(section, "level")) plan.level = levelValue(*level, section);
        // Only "0" turns propagation off; any other text, even "False", leaves it on.
        if (auto propagate = cp.get(section, "propagate")) plan.propagate = trim(*propagate) != "0";
        plan.handlers = handlersOf(section);
        built.loggers.push_back(std::move(plan));
    }
    built.defaultLogger = &getLogger(defaultLoggerName);
    return built;
}

struct SetupState {
    std::mutex mutex;
    // Set before the first try and kept after a failure, so that a broken configuration is
    // reported once and not retried on each call.
    bool attempted = false;
    bool ready = false;
    // Every logger the set-up changed, root included, so that resetLoggerForTest can put exactly
    // these back.
    std::vector<Logger*> touched;
    std::shared_ptr<LogLevelControl> control;
};

SetupState& setupState() {
    // Allocated once and never freed, so code that still runs during process exit finds a live
    // mutex and state.
    static SetupState* state = new SetupState;
    return *state;
}

// Separate from the set-up mutex, which is held for the whole of setUp: readers of the current
// control wait only for a pointer copy, not for files to be read.
std::mutex controlMutex;
std::shared_ptr<LogLevelControl> currentControl;

std::string readPlainText(const std::string& path) {
    struct stat st {};
    // Checked before opening so that a missing file gets its own message, distinct from one that
    // exists but cannot be opened.
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("No such file or directory: " + quotedText(path));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + quotedText(path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs with state.mutex held by initLogger. Returns false after printing the reason to standard
// output; syslog trouble does not count as failure, since initSyslogRecord handles its own
// exceptions.
bool setUp(const LoggerSetupOptions& options, SetupState& state) {
    const std::string name = options.processName.empty() ? processName() : options.processName;
    const LogConfigChoice choice = logConfigFor(name);
    // With mask 027, a file created with mode 0666 ends up 0640: no write for the group and no
    // access for others. Both umask and working directory apply to the whole process.
    if (options.changeDirectory) {
        ::umask(027);
        if (::chdir(installRoot().c_str()) != 0) {
            // Paths below are absolute, so the set-up goes on.
        }
    }
    Clock& clock = options.clock ? *options.clock : Clock::real();
    try {
        ConfigParserAdv cp;
        cp.readString(readPlainText(installPath(stripDotSlash(choice.file))), choice.file);
        // Everything that can be wrong in the configuration throws here, before the first
        // clearHandlers below.
        Built built = buildConfiguration(cp, choice.sectionSuffix, clock);

        auto control = std::make_shared<LogLevelControl>(options.levelSources ? *options.levelSources
                                                                               : LogLevelSources::forThisProcess());
        std::map<std::string, int> initLevels;
        std::map<std::string, std::vector<std::shared_ptr<Handler>>> levelHandlers;
        for (const auto& plan : built.loggers) {
            // Each pass overwrites the last, so with handlers at 20 and then 40 the logger's
            // configured level is 40. A logger without handlers gets no entry, and the filter
            // drops its records.
            for (const auto& handler : plan.handlers) initLevels[plan.key] = static_cast<int>(handler->level());
            levelHandlers[plan.key] = plan.handlers;
        }
        control->configure(std::move(initLevels), std::move(levelHandlers));
        // One filter object serves all planned loggers, so they follow the same control.
        const auto filter = std::make_shared<CustomizeLogFilter>(control);

        // The root logger gets handlers and perhaps a level, but not the dynamic level filter,
        // which goes only on the loggers of the plan.
        Logger& root = rootLogger();
        root.clearHandlers();
        if (built.rootLevel) root.setLevel(*built.rootLevel);
        for (const auto& handler : built.rootHandlers) root.addHandler(handler);
        state.touched.push_back(&root);
        ProcessLoggers table;
        for (const auto& plan : built.loggers) {
            Logger& logger = *plan.logger;
            logger.clearHandlers();
            if (plan.level) logger.setLevel(*plan.level);
            logger.setPropagate(plan.propagate);
            for (const auto& handler : plan.handlers) logger.addHandler(handler);
            logger.setLevelFilter(filter);
            state.touched.push_back(&logger);
            table.allowed.emplace_back(plan.key, &logger);
        }
        table.defaultLogger = built.defaultLogger;
        // Published after the loop, so whoever looks a logger up in the table finds it with its
        // handlers and filter in place.
        publishProcessLoggers(std::move(table));
        state.control = control;
        {
            std::lock_guard lock(controlMutex);
            currentControl = control;
        }
        state.ready = true;
    } catch (const std::exception& e) {
        StdOutLogger::info("Failed to init logger! Error message: %r", std::string(e.what()));
        return false;
    }
    SyslogRecord::initSyslogRecord(options.syslogAddress);
    return true;
}

}  // namespace

// Maps a process name to its file and section suffix. The single-name tests must come before the
// list searches: zil is also in _DAEMON, and kelocli and zilctl are in _NON_DAEMON, where they
// would get the common file. An unlisted name gets no suffix, so the plain [loggers] and
// [handlers] keys apply.
LogConfigChoice logConfigFor(std::string_view name) {
    if (name == "zil") return {_ZIL_LOG_CFG, std::string(name)};
    if (std::find(_DAEMON.begin(), _DAEMON.end(), name) != _DAEMON.end()) return {_COMMON_LOG_CFG, std::string(name)};
    if (name == "kelocli") return {_CLI_LOG_CFG, std::string(_LOG_MODULE_CLI)};
    if (name == "zilctl") return {_ZIL_LOG_CFG, std::string(_LOG_MODULE_CLI)};
    if (std::find(_NON_DAEMON.begin(), _NON_DAEMON.end(), name) != _NON_DAEMON.end())
        return {_COMMON_LOG_CFG, std::string(_LOG_MODULE_CLI)};
    return {_COMMON_LOG_CFG, std::nullopt};
}

// The executable link gives the full file name. The fallback, comm, is cut by the kernel to 15
// characters and can be changed by the process. If both fail, the name is empty and logConfigFor
// treats it as unlisted.
std::string processName() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.filename().string();
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Reads a handler's args as a Python-style tuple of simple values: "('a.log', 10, None)" becomes
// an array of the text a.log, the number 10 and null. Nested lists, expressions and keyword
// arguments throw std::invalid_argument.
Value parseHandlerArgs(std::string_view text) {
    const std::string body = trim(text);
    if (body.size() < 2 || body.front() != '(' || body.back() != ')')
        throw std::invalid_argument("handler args must be a parenthesised list: " + body);
    Value out = Value::array();
    size_t i = 1;
    // Index of the closing parenthesis; every scan stops before it.
    const size_t end = body.size() - 1;
    auto skipBlanks = [&] {
        while (i < end && (body[i] == ' ' || body[i] == '\t')) ++i;
    };
    // True at the start and after a comma. It rejects two items without a comma, as in "('a'
    // 'b')", while a trailing comma as in "('a',)" simply ends the list.
    bool expectItem = true;
    while (true) {
        skipBlanks();
        if (i >= end) break;
        if (!expectItem) throw std::invalid_argument("handler args: ',' expected at " + std::to_string(i));
        const char c = body[i];
        if (c == '\'' || c == '"') {
            std::string value;
            ++i;
            while (i < end && body[i] != c) {
                // A backslash takes the next character literally except for n and t, so an escaped
                // quote does not end the text. One right before the closing parenthesis has
                // nothing to escape, and the text is then reported as unterminated.
                if (body[i] == '\\' && i + 1 < end) {
                    const char e = body[++i];
                    value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                } else {
                    value += body[i];
                }
                ++i;
            }
            if (i >= end) throw std::invalid_argument("handler args: unterminated text");
            ++i;
            out.push_back(value);
        } else {
            size_t j = i;
            while (j < end && body[j] != ',' && body[j] != ' ' && body[j] != '\t') ++j;
            const std::string word = body.substr(i, j - i);
            i = j;
            long long number = 0;
            const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
            // The whole word must be a number that fits: "10" passes, while "1.5" stops at the dot
            // and an overflowing value sets ec, and both end in the throw below. An empty word, as
            // in "(,)", ends there too.
            if (ec == std::errc() && ptr == word.data() + word.size()) out.push_back(number);
            else if (word == "None") out.push_back(nullptr);
            else if (word == "True") out.push_back(true);
            else if (word == "False") out.push_back(false);
            else if (word == "sys.stdout" || word == "sys.stderr") out.push_back(word);
            else throw std::invalid_argument("handler args: cannot read " + quotedText(word));
        }
        skipBlanks();
        if (i < end && body[i] == ',') {
            ++i;
            expectItem = true;
        } else {
            expectItem = false;
        }
    }
    return out;
}

// The process's normal entry. The exit hook is registered once however often this is called; the
// overload with options does not register it.
void initLogger() {
    static std::once_flag exitHook;
    std::call_once(exitHook, [] {
        // The real clock exists before the hook, so it outlives the timers.
        (void)Clock::real();
        std::atexit([] { LimitingRotatingFileHandler::stopAllTimers(); });
    });
    initLogger(LoggerSetupOptions{});
}

// Only the first call does any work. Later ones ignore their options and return its outcome, and
// concurrent callers wait for it on the mutex. That mutex is not recursive, so nothing inside
// setUp may call initLogger or loggerReady.
bool initLogger(const LoggerSetupOptions& options) {
    SetupState& state = setupState();
    std::lock_guard lock(state.mutex);
    if (state.ready) return true;
    if (state.attempted) return false;
    state.attempted = true;
    return setUp(options, state);
}

bool loggerReady() {
    SetupState& state = setupState();
    std::lock_guard lock(state.mutex);
    return state.ready;
}

// Undoes a set-up so that the next initLogger runs in full. Syslog is reset first and outside the
// set-up lock, while its handler is still attached to the loggers it recorded.
void resetLoggerForTest() {
    SyslogRecord::resetForTest();
    SetupState& state = setupState();
    std::lock_guard lock(state.mutex);
    // The table goes before the loggers are stripped, so that it no longer hands out loggers being
    // reset.
    clearProcessLoggers();
    for (Logger* logger : state.touched) {
        logger->clearHandlers();
        logger->setLevelFilter(nullptr);
        logger->setLevel(Level::Debug);
        logger->setPropagate(true);
    }
    state.touched.clear();
    state.control.reset();
    {
        std::lock_guard controlLock(controlMutex);
        currentControl.reset();
    }
    state.attempted = false;
    state.ready = false;
    LimitingRotatingFileHandler::resetProcessStateForTest();
}

void enableLogSuppress(bool mode) { LimitingRotatingFileHandler::enableLogSuppress(mode); }

void processInitComplete() { LimitingRotatingFileHandler::processInitComplete(); }

void collectLogUnsuppressFunc(std::string_view filepath, const std::vector<std::string>& functions) {
    LimitingRotatingFileHandler::registerUnsuppressFunc(filepath, functions);
}

// Returns a shared copy, which keeps the control alive for the caller even if a reset drops it
// meanwhile. Null until a set-up has succeeded.
std::shared_ptr<LogLevelControl> logLevelControl() {
    std::lock_guard lock(controlMutex);
    return currentControl;
}

// Gives nothing both when no set-up has succeeded and when the logger has no level in force. The
// control's own work runs after controlMutex is released.
std::optional<int> updateLogLevel(std::string_view loggerName) {
    const auto control = logLevelControl();
    if (!control) return std::nullopt;
    return control->updateLogLevel(loggerName);
}

// ---------------------------------------------------------------- syslog

namespace {

struct SyslogState {
    std::mutex mutex;
    std::shared_ptr<SysLogHandler> handler;
    // Holds only facility names: this default, or a configured one that facilityCode has accepted.
    std::string syslogType = "user";
    // Loggers to which handleSyslogHandler itself added the handler, so that the reset detaches it
    // from those alone.
    std::vector<Logger*> attached;
};

SyslogState& syslogState() {
    static SyslogState* state = new SyslogState;
    return *state;
}

}  // namespace

// Builds the handler without attaching it to any logger. The configuration is read before the lock
// is taken, to keep file work out of it.
void SyslogRecord::initSysLogHandler(const std::string& address) {
    const auto type = CommonMethods::getConfigValue("Kelo_syslog", "type", "config/syslog.ini");
    SyslogState& s = syslogState();
    std::lock_guard lock(s.mutex);
    // A missing or unknown type leaves the previous one in force, so the facilityCode result
    // dereferenced below has a value.
    if (type && SysLogHandler::facilityCode(*type)) s.syslogType = *type;
    auto handler = std::make_shared<SysLogHandler>(address, *SysLogHandler::facilityCode(s.syslogType), false);
    handler->setFormatter(std::make_shared<const Formatter>(SYSLOG_FORMAT));
    handler->addFilter(std::make_shared<SysLogFilter>());
    s.handler = std::move(handler);
}

void SyslogRecord::handleSyslogHandler(bool add) {
    std::vector<Logger*> loggers;
    // These accessors may return the same logger more than once, hence the duplicate check; they
    // are also called before the syslog lock is taken.
    for (Logger* logger : {&commonLogger(), &httpLogger(), &serviceLogger(), &zilLogger()})
        if (std::find(loggers.begin(), loggers.end(), logger) == loggers.end()) loggers.push_back(logger);
    SyslogState& s = syslogState();
    std::lock_guard lock(s.mutex);
    if (!s.handler) return;
    for (Logger* logger : loggers) {
        const auto handlers = logger->handlers();
        // Looking first makes the call repeatable: adding twice still leaves one copy of each
        // record, and removing when absent does nothing.
        const bool present = std::find(handlers.begin(), handlers.end(), s.handler) != handlers.end();
        if (add && !present) {
            logger->addHandler(s.handler);
            s.attached.push_back(logger);
        } else if (!add && present) {
            logger->removeHandler(s.handler);
            std::erase(s.attached, logger);
        }
    }
}

void SyslogRecord::initSyslogRecord(const std::string& address) {
    try {
        const auto value = CommonMethods::getConfigValue("Kelo_System", "Kelo_syslog");
        // Without the setting no handler is built at all. With any value other than true, the
        // handler and its type exist but stay unattached.
        if (!value) return;
        initSysLogHandler(address);
        std::string lower = *value;
        // Case does not matter, so "True" and "TRUE" both switch the copy on. The unsigned char
        // parameter is needed because tolower is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != "true") return;
        // Connected only when it is to be used, so a host without a syslog
        // daemon and with the copy switched off stays quiet.
        handler()->connect();
        // Comes after connect(), so if connecting throws, no logger is left with the handler.
        // handler() has released the syslog lock by now, which this call takes again.
        handleSyslogHandler(true);
    } catch (const std::exception& e) {
        commonLogger().error("init syslog has error:%s", std::string(e.what()));
    }
}

std::shared_ptr<SysLogHandler> SyslogRecord::handler() {
    SyslogState& s = syslogState();
    std::lock_guard lock(s.mutex);
    return s.handler;
}

std::string SyslogRecord::syslogType() {
    SyslogState& s = syslogState();
    std::lock_guard lock(s.mutex);
    return s.syslogType;
}

// Takes the handler off the recorded loggers before dropping it; otherwise they would keep their
// own reference and go on sending to it.
void SyslogRecord::resetForTest() {
    SyslogState& s = syslogState();
    std::lock_guard lock(s.mutex);
    for (Logger* logger : s.attached)
        if (s.handler) logger->removeHandler(s.handler);
    s.attached.clear();
    s.handler.reset();
    s.syslogType = "user";
}

}  // namespace kelo::log
