/*
 * Writes log records to files that rotate by size or stop at a cap, holds back repeated messages,
 * and builds handlers by class name. In the suppressing handler a record passes emit, which either
 * hands it to writeRecord or only counts it in the slot of its source file. A timer thread later
 * flushes those counts through the same writeRecord. The suppression switches, the white list and
 * the lock around emit and flush are shared by the whole process, so suppressing handlers take
 * turns even when they write different files.
 */
#include "lib/common/foundation/logsetup/LogHandlers.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/logsetup/SyslogHandler.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo::log {
namespace {

std::system_error fileError(const std::string& what, const std::string& path) {
    return std::system_error(errno, std::generic_category(), what + " " + path);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// One write may take only part of the data: of 100 bytes it may accept 60, and the loop then sends
// the other 40. A call interrupted by a signal is repeated; other errors are thrown.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Process-wide state of every suppressing handler.
struct SuppressionState {
    // emitPreCheck takes this lock while slotOperationLock is held, so code holding this one must
    // not go on to take slotOperationLock.
    std::mutex whiteListOperationLock;
    std::map<std::string, std::set<std::string>, std::less<>> whiteListFunc;
    std::atomic<bool> processInitFlag{false};
    std::mutex externalOperationLock;
    std::atomic<bool> externalEnableSuppress{true};
    // Switch-offs not yet taken back; suppression is on only while this is 0.
    int externalOperationCount = 0;
    // Held over every emit and flush, including the file write. It is not recursive, so nothing
    // called under it may call emit again.
    std::mutex slotOperationLock;
    std::mutex liveMutex;
    std::set<LimitingRotatingFileHandler*> live;
};

SuppressionState& suppression() {
    // Never destroyed: records may arrive from threads that outlive main.
    static SuppressionState* state = new SuppressionState;
    return *state;
}

long long wholeSeconds(Clock::Duration d) {
    return static_cast<long long>(std::floor(std::chrono::duration<double>(d).count()));
}

}  // namespace

// ------------------------------------------------------ rotating handler

SecurityRotatingFileHandler::SecurityRotatingFileHandler(FileHandlerArgs args) : args_(std::move(args)) {
    // The arguments are checked before the file is touched, so a refused configuration neither
    // creates nor truncates a file.
    if (args_.filename.empty()) throw std::invalid_argument("log handler without a file name");
    if (args_.mode.empty() || (args_.mode[0] != 'a' && args_.mode[0] != 'w'))
        throw std::invalid_argument("unsupported log file mode: " + args_.mode);
    if (args_.encoding && *args_.encoding != "utf-8" && *args_.encoding != "utf8" && *args_.encoding != "UTF-8")
        throw std::invalid_argument("unsupported log file encoding: " + *args_.encoding);
    if (args_.maxBytes < 0 || args_.backupCount < 0) throw std::invalid_argument("negative log size or backup count");
    path_ = args_.filename;
    // A rotating file always appends; "w" truncates once at the first open.
    truncateOnOpen_ = args_.mode[0] == 'w' && args_.maxBytes == 0;
    if (!args_.delay) openFile();
}

SecurityRotatingFileHandler::~SecurityRotatingFileHandler() { closeFile(); }

// Sets fd_ only when every step has succeeded, so after a throw it is still -1 and the next record
// tries again. The old descriptor must be closed before the call, or it would leak.
void SecurityRotatingFileHandler::openFile() {
    // O_APPEND puts each write at the current end even after another process has cut the file;
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (truncateOnOpen_) flags |= O_TRUNC;
    const int fd = ::open(path_.c_str(), flags, LOG_FILE_PERMISSION);
    if (fd < 0) throw fileError("cannot open log file", path_);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        throw fileError("not a regular file:", path_);
    }
    // O_NONBLOCK only kept a FIFO from blocking the open.
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    // The owner may differ (a process after its privilege drop); the mode
    // it has then is the one root gave it.
    if (::fchmod(fd, LOG_FILE_PERMISSION) != 0 && errno != EPERM) {
        ::close(fd);
        throw fileError("cannot set the mode of", path_);
    }
    // Cleared only after a successful open, so a failed first try still truncates later, while
    // reopens after that append.
    truncateOnOpen_ = false;
    fd_ = fd;
}

void SecurityRotatingFileHandler::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SecurityRotatingFileHandler::reopenIfReplaced() {
    // Another process may have rotated the file away; writing on would fill
    // its read-only backup.
    struct stat onDisk {}, open {};
    // Device and inode together identify a file. When the path is gone or names another file, the
    // reopen creates or picks up the one at the path.
    if (::lstat(path_.c_str(), &onDisk) == 0 && ::fstat(fd_, &open) == 0 && onDisk.st_dev == open.st_dev &&
        onDisk.st_ino == open.st_ino)
        return;
    closeFile();
    openFile();
}

bool SecurityRotatingFileHandler::shouldRollover(size_t lineBytes) {
    if (args_.maxBytes <= 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    // An empty file is never rolled: a single long line would otherwise push
    // every backup out and leave empty ones.
    if (st.st_size == 0) return false;
    // Reaching the limit already rolls: with maxBytes 1000, a file of 950 bytes and a line of 50
    // give 1000, so the line goes into a new file.
    return static_cast<long long>(st.st_size) + static_cast<long long>(lineBytes) >= args_.maxBytes;
}

void SecurityRotatingFileHandler::rotate(const std::string& source, const std::string& dest) {
    if (!pathExists(source)) return;
    if (::rename(source.c_str(), dest.c_str()) != 0) throw fileError("cannot rename log file", source);
    const int fd = ::open(dest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fileError("cannot open log backup", dest);
    const int rc = ::fchmod(fd, _BAK_FILE_PERMISSION);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        throw fileError("cannot set the mode of", dest);
    }
}

// Moves the backups up by one, highest number first, so that none lands on one not yet moved. With
// backupCount 3, .2 becomes .3 in place of the old one, .1 becomes .2 and the log becomes .1. With
// no backups the file is only closed and opened again. A throw on the way leaves fd_ at -1, and
// writeRecord then reopens the log.
void SecurityRotatingFileHandler::doRollover() {
    closeFile();
    if (args_.backupCount > 0) {
        auto backup = [&](int i) { return path_ + "." + std::to_string(i); };
        for (int i = args_.backupCount - 1; i >= 1; --i) {
            const std::string from = backup(i), to = backup(i + 1);
            if (!pathExists(from)) continue;
            if (pathExists(to) && ::unlink(to.c_str()) != 0) throw fileError("cannot remove log backup", to);
            if (::rename(from.c_str(), to.c_str()) != 0) throw fileError("cannot rename log backup", from);
        }
        const std::string first = backup(1);
        if (pathExists(first) && ::unlink(first.c_str()) != 0) throw fileError("cannot remove log backup", first);
        rotate(path_, first);
    }
    openFile();
}

std::string SecurityRotatingFileHandler::noteLine(const Record& record, std::string message) const {
    Record note = record;
    note.level = Level::Warning;
    note.message = std::move(message);
    note.file = __FILE__;
    note.line = __LINE__;
    note.function = __PRETTY_FUNCTION__;
    return formatLine(note) + '\n';
}

// Lines may fill the file up to the cap less CAP_NOTE_ROOM: with the default cap of 10485760 that
// is 10484736 bytes, which leaves 1024 for the notes. If the size cannot be read, the line is
// admitted.
bool SecurityRotatingFileHandler::admitUnderCap(const Record& record, size_t lineBytes) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return true;
    const long long size = st.st_size;
    const long long cap = args_.unrotatedCap;
    if (size + static_cast<long long>(lineBytes) <= cap - CAP_NOTE_ROOM) {
        if (atCap_) {
            // The hourly cut (or the daily one) made room again.
            writeAll(fd_, noteLine(record, kelo::format("%d log lines were dropped while this file was at its cap "
                                                        "of %d bytes.",
                                                        droppedLines_, cap)));
            atCap_ = false;
            droppedLines_ = 0;
        }
        return true;
    }
    // Only the first line that does not fit writes the note; the ones after it are just counted,
    // so a flood adds nothing more.
    if (!atCap_) {
        atCap_ = true;
        const std::string note =
            noteLine(record, kelo::format("This log file reached its cap of %d bytes: its lines are dropped until "
                                          "it is cut.",
                                          cap));
        if (size + static_cast<long long>(note.size()) <= cap) writeAll(fd_, note);
    }
    ++droppedLines_;
    return false;
}

// The order matters: the descriptor must belong to the file now at the path before its size is
// measured, and the size must be checked before the line is added. A std::exception ends in
// reportError and does not reach the code that logged.
void SecurityRotatingFileHandler::writeRecord(const Record& record) {
    try {
        std::string line = formatLine(record);
        line += '\n';
        if (fd_ < 0) openFile();
        else reopenIfReplaced();
        if (shouldRollover(line.size())) doRollover();
        // Nothing else bounds an unrotated file between the hourly cuts of
        // the log folder; a flood of lines must not fill the disk first.
        if (!rotates() && !admitUnderCap(record, line.size())) return;
        writeAll(fd_, line);
    } catch (const std::exception& e) {
        reportError(record, e.what());
        // A rollover or reopen that failed left the file closed. This opens it for the next
        // record; the present one is not written again.
        if (fd_ < 0) {
            try {
                openFile();
            } catch (const std::exception&) {
                // Reported with the next record.
            }
        }
    }
}

void SecurityRotatingFileHandler::handle(const Record& record) { writeRecord(record); }

// ------------------------------------------------------------ slot items

void LogItem::renewLogValue(std::optional<int> count, std::optional<int> preCount,
                            std::optional<Clock::SystemTime> time) {
    if (count) recordCount_ = *count;
    if (preCount) preRecordCount_ = *preCount;
    if (time) recordTime_ = *time;
}

LogItem* SlotItem::getLogItem(const std::string& hashVal) {
    const auto it = logDict_.find(hashVal);
    return it == logDict_.end() ? nullptr : &it->second;
}

// After 15 distinct messages the next new ones share the overflow key, so the map holds at most 16
// items. An item already stored under the chosen key is replaced.
void SlotItem::addLogItem(const Record& record, const std::string& hashVal) {
    const bool full = logDict_.size() >= static_cast<size_t>(LimitingRotatingFileHandler::_SLOT_MAX_RECORD_CNT);
    const std::string& key = full ? LimitingRotatingFileHandler::_SLOT_MAX_KEY : hashVal;
    logDict_.insert_or_assign(key, LogItem(record, record.time));
}

void SlotItem::removeLogItem(const std::string& hashVal) { logDict_.erase(hashVal); }

// Leaves items younger than 300 seconds alone. A count of 1 means no repeat, and a count equal to
// the one at the last flush means none since; both kinds are erased. Otherwise the count is
// written: an item with count 5 gives "[repeated 5 times] [FLUSH]" and keeps 5 as its
// preRecordCount, so the next flush erases it if no repeat follows.
void SlotItem::flushLogItem(Clock::SystemTime curTime) {
    for (auto it = logDict_.begin(); it != logDict_.end();) {
        LogItem& item = it->second;
        if (item.getRecordTime() + LimitingRotatingFileHandler::_LIMIT_DURATION > curTime) {
            ++it;
            continue;
        }
        if (item.getRecordCount() == 1 || item.getRecordCount() == item.getPreRecordCount()) {
            it = logDict_.erase(it);
            continue;
        }
        Record out = item.getRecord();
        out.time = curTime;
        out.message += kelo::format(" - [repeated %d times] [FLUSH]", item.getRecordCount());
        try {
            emitFunc_(out);
        } catch (...) {
            // A lost flush line is not retried; the count is still reported.
        }
        item.setPreRecordCount(item.getRecordCount());
        ++it;
    }
}

// ---------------------------------------------------- limiting handler

LimitingRotatingFileHandler::LimitingRotatingFileHandler(FileHandlerArgs args, Clock& clock)
    : SecurityRotatingFileHandler(std::move(args)), clock_(clock), initTime_(clock.monotonic()), ownerPid_(::getpid()) {
    {
        std::lock_guard lock(suppression().liveMutex);
        suppression().live.insert(this);
    }
    // Started last, because the loop uses the other members from its own thread.
    timer_ = std::thread([this] { timerLoop(); });
}

LimitingRotatingFileHandler::~LimitingRotatingFileHandler() {
    {
        std::lock_guard lock(suppression().liveMutex);
        suppression().live.erase(this);
    }
    // The timer must have ended before slotDict_ and the base class's file go away, because a
    // flush uses both.
    stopTimer();
}

void LimitingRotatingFileHandler::timerLoop() {
    Clock::Duration delay = _MAX_STARTUP_DURATION + _LIMIT_DURATION;
    while (!stop_.waitFor(clock_, delay)) {
        try {
            flushSlotItem();
        } catch (...) {
            // The timer runs for the life of the process whatever a flush did.
        }
        delay = _LIMIT_DURATION;
    }
}

// May be called again, as the destructor does after stopAllTimers. The caller must not hold
// slotOperationLock: a flush in progress needs it to finish, and the join would wait for ever.
void LimitingRotatingFileHandler::stopTimer() {
    stop_.request();
    if (!timer_.joinable()) return;
    if (::getpid() != ownerPid_) {
        // The thread lives in the parent only: nothing to join or detach
        // here, and a joinable std::thread must not be destroyed.
        new std::thread(std::move(timer_));
        return;
    }
    if (timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

void LimitingRotatingFileHandler::stopAllTimers() {
    // Under the list's lock, so a handler being destroyed meanwhile waits to
    // leave the list and then joins nothing twice.
    std::lock_guard lock(suppression().liveMutex);
    // All handlers are asked first, so their timers wind down side by side. The timer loop does
    // not take liveMutex, so the joins below can run while it is held.
    for (auto* handler : suppression().live) handler->stop_.request();
    for (auto* handler : suppression().live) handler->stopTimer();
}

void LimitingRotatingFileHandler::processInitComplete() { suppression().processInitFlag.store(true); }

// Switch-offs nest: after two of them, one switch-on leaves the count at 1 and suppression off,
// and the second brings it to 0 and turns suppression on again.
void LimitingRotatingFileHandler::enableLogSuppress(bool mode) {
    SuppressionState& s = suppression();
    std::lock_guard lock(s.externalOperationLock);
    if (!mode) {
        ++s.externalOperationCount;
        s.externalEnableSuppress.store(false);
        return;
    }
    // An unpaired switch-on leaves the count at 0 rather than below it, so
    // that the next switch-off and its switch-on still pair up.
    if (s.externalOperationCount > 0) --s.externalOperationCount;
    if (s.externalOperationCount == 0) s.externalEnableSuppress.store(true);
}

// Reduces the path to the module name: "a/b/ConfigFile.cpp" gives "ConfigFile", and "x.y.cpp"
// gives "x.y" since only the last extension is cut. Names are added to those the module already
// has.
void LimitingRotatingFileHandler::registerUnsuppressFunc(std::string_view filepath,
                                                         const std::vector<std::string>& functions) {
    std::string_view module = filepath;
    const size_t slash = module.rfind('/');
    if (slash != std::string_view::npos) module.remove_prefix(slash + 1);
    const size_t dot = module.rfind('.');
    if (dot != std::string_view::npos) module = module.substr(0, dot);
    if (module.empty()) return;
    SuppressionState& s = suppression();
    std::lock_guard lock(s.whiteListOperationLock);
    auto& names = s.whiteListFunc[std::string(module)];
    for (const auto& name : functions)
        if (!name.empty()) names.insert(name);
}

void LimitingRotatingFileHandler::resetProcessStateForTest() {
    SuppressionState& s = suppression();
    {
        std::lock_guard lock(s.whiteListOperationLock);
        s.whiteListFunc.clear();
    }
    std::lock_guard lock(s.externalOperationLock);
    s.externalOperationCount = 0;
    s.externalEnableSuppress.store(true);
    s.processInitFlag.store(false);
}

SlotItem* LimitingRotatingFileHandler::getSlotItem(const std::string& path) {
    const auto it = slotDict_.find(path);
    return it == slotDict_.end() ? nullptr : &it->second;
}

// A null slot means a file not seen yet; its new slot starts at logCount 1, which stands for the
// present record. The callback goes to writeRecord rather than emit because a flush already holds
// slotOperationLock.
void LimitingRotatingFileHandler::addOrRenewSlotItem(const std::string& path, SlotItem* slot) {
    if (slot) {
        slot->setLogCount(slot->getLogCount() + 1);
        return;
    }
    slotDict_.insert_or_assign(path, SlotItem([this](const Record& r) { writeRecord(r); }));
}

void LimitingRotatingFileHandler::removeSlotItem(const std::string& pathname) { slotDict_.erase(pathname); }

bool LimitingRotatingFileHandler::getProcessInitStatus() const {
    return suppression().processInitFlag.load() || clock_.monotonic() - initTime_ > _MAX_STARTUP_DURATION;
}

// True means that the record is written at once and neither tracked nor counted against its file's
// slot.
bool LimitingRotatingFileHandler::emitPreCheck(const Record& record) const {
    if (record.level == Level::Debug) return true;
    {
        SuppressionState& s = suppression();
        std::lock_guard lock(s.whiteListOperationLock);
        if (!s.whiteListFunc.empty()) {
            const auto it = s.whiteListFunc.find(record.moduleName());
            if (it != s.whiteListFunc.end() && it->second.count(record.functionName())) return true;
        }
    }
    if (!suppression().externalEnableSuppress.load()) return true;
    if (!record.limited) return true;
    return !getProcessInitStatus();
}

// The level is tested before the lock is taken, so records below it do not wait. The lock order is
// handlerLock, then slotOperationLock inside emit.
void LimitingRotatingFileHandler::process(Record& record) {
    if (record.level < level()) return;
    std::lock_guard lock(handlerLock());
    if (!passesFilters(record)) return;
    emit(record);
}

// emit may add a repeat suffix to the message, so it gets a copy. Unlike process, this applies
// neither the level nor the filters.
void LimitingRotatingFileHandler::handle(const Record& record) {
    Record copy = record;
    emit(copy);
}

// The first 15 records of a source file that are open to suppression are written as they are; from
// the 16th on they are tracked by message. A new message is written and remembered, a repeat
// within 300 seconds is only counted, and the first one after that is written with the count and
// starts a new window.
void LimitingRotatingFileHandler::emit(Record& record) {
    std::lock_guard lock(suppression().slotOperationLock);
    if (emitPreCheck(record)) {
        writeRecord(record);
        return;
    }
    const std::string path = record.file ? record.file : "";
    SlotItem* slot = getSlotItem(path);
    if (!slot || slot->getLogCount() < _SLOT_UNLIMIT_CNT) {
        addOrRenewSlotItem(path, slot);
        writeRecord(record);
        return;
    }
    // The key covers the text only, so the same message from another line or at another level of
    // that file counts as a repeat.
    const std::string key = md5Hex(record.message);
    LogItem* item = slot->getLogItem(key);
    // With 15 items tracked, an unknown message counts as a repeat of the overflow item. The first
    // such message finds no overflow item yet, so it is written and creates it.
    if (!item && slot->getLogDict().size() >= static_cast<size_t>(_SLOT_MAX_RECORD_CNT))
        item = slot->getLogItem(_SLOT_MAX_KEY);
    if (!item) {
        slot->addLogItem(record, key);
        writeRecord(record);
        return;
    }
    const auto elapsed = record.time - item->getRecordTime();
    if (elapsed > _LIMIT_DURATION) {
        // The item keeps the plain record, so a later flush line carries
        // only its own suffix.
        item->setRecord(record);
        // The count includes the record that opened the window but not this one: one written and
        // four held back give 5.
        record.message += kelo::format(" - [repeated %d times in %d seconds]", item->getRecordCount(),
                                       wholeSeconds(elapsed));
        item->renewLogValue(1, 0, record.time);
        writeRecord(record);
        return;
    }
    item->setRecordCount(item->getRecordCount() + 1);
}

void LimitingRotatingFileHandler::flushSlotItem() {
    std::lock_guard lock(suppression().slotOperationLock);
    try {
        const auto now = clock_.now();
        for (auto it = slotDict_.begin(); it != slotDict_.end();) {
            it->second.flushLogItem(now);
            // The slot's logCount goes with it, so a file with no tracked messages starts again
            // with 15 unsuppressed records, even if it had not used up the earlier ones.
            if (it->second.getLogDict().empty()) it = slotDict_.erase(it);
            else ++it;
        }
    } catch (...) {
        // Errors inside a flush are passed over; the next one runs as planned.
    }
}

// -------------------------------------------------------------- registry

FileHandlerArgs fileHandlerArgs(const Value& args) {
    // The positions are fixed: name, mode, size limit, backup count, encoding, delay, errors.
    // Trailing ones may be left out. A null counts as left out for mode, encoding, delay and
    // errors, but not for the two numbers.
    if (!args.is_array() || args.empty() || !args[0].is_string())
        throw std::invalid_argument("file handler args need a file name first");
    FileHandlerArgs out;
    // "./log/x.log": every path of the system is relative to the install root.
    out.filename = args[0].get<std::string>();
    if (out.filename.empty()) throw std::invalid_argument("file handler args need a file name first");
    if (out.filename.front() != '/') {
        std::string_view relative = out.filename;
        if (relative.substr(0, 2) == "./") relative.remove_prefix(2);
        out.filename = installPath(std::string(relative));
    }
    auto text = [&](size_t i, const char* what) -> std::optional<std::string> {
        if (args.size() <= i || args[i].is_null()) return std::nullopt;
        if (!args[i].is_string()) throw std::invalid_argument(std::string("file handler ") + what + " must be a text");
        return args[i].get<std::string>();
    };
    auto number = [&](size_t i, const char* what) -> long long {
        if (args.size() <= i) return 0;
        if (!args[i].is_number_integer()) throw std::invalid_argument(std::string("file handler ") + what + " must be an integer");
        return args[i].get<long long>();
    };
    if (auto mode = text(1, "mode")) out.mode = *mode;
    out.maxBytes = number(2, "size limit");
    const long long count = number(3, "backup count");
    // Checked as long long, before the cast to int could cut off a large value.
    if (count < 0 || count > 1000) throw std::invalid_argument("file handler backup count out of range");
    out.backupCount = static_cast<int>(count);
    out.encoding = text(4, "encoding");
    if (args.size() > 5) {
        if (args[5].is_boolean()) out.delay = args[5].get<bool>();
        else if (args[5].is_number_integer()) out.delay = args[5].get<long long>() != 0;
        else if (!args[5].is_null()) throw std::invalid_argument("file handler delay must be a flag");
    }
    out.errors = text(6, "errors");
    if (args.size() > 7) throw std::invalid_argument("file handler takes at most 7 args");
    return out;
}

namespace {

struct HandlerRegistry {
    std::mutex mutex;
    std::map<std::string, HandlerFactory> factories;
};

// Built once on the first call, even when threads race for it, and never deleted, so a lookup
// during static destruction still finds it.
HandlerRegistry& handlerRegistry() {
    static HandlerRegistry* registry = [] {
        auto* r = new HandlerRegistry;
        r->factories["SecurityRotatingFileHandler"] = [](const Value& args, Clock&) -> std::shared_ptr<Handler> {
            return std::make_shared<SecurityRotatingFileHandler>(fileHandlerArgs(args));
        };
        r->factories["LimitingRotatingFileHandler"] = [](const Value& args, Clock& clock) -> std::shared_ptr<Handler> {
            return std::make_shared<LimitingRotatingFileHandler>(fileHandlerArgs(args), clock);
        };
        r->factories["StreamHandler"] = [](const Value& args, Clock&) -> std::shared_ptr<Handler> {
            const std::string stream = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
            if (stream == "sys.stdout") return std::make_shared<StreamHandler>(stdout);
            if (stream.empty() || stream == "sys.stderr") return std::make_shared<StreamHandler>(stderr);
            throw std::invalid_argument("StreamHandler writes to sys.stdout or sys.stderr only");
        };
        r->factories["SysLogHandler"] = [](const Value& args, Clock&) -> std::shared_ptr<Handler> {
            return makeSysLogHandler(args);
        };
        return r;
    }();
    return *registry;
}

}  // namespace

void registerHandler(const std::string& className, HandlerFactory factory) {
    if (className.empty() || !factory) throw std::invalid_argument("not a handler kind: " + className);
    HandlerRegistry& r = handlerRegistry();
    std::lock_guard lock(r.mutex);
    // A name already present gets the new factory, built-in kinds included.
    r.factories[className] = std::move(factory);
}

HandlerFactory handlerFactory(const std::string& className) {
    HandlerRegistry& r = handlerRegistry();
    std::lock_guard lock(r.mutex);
    const auto it = r.factories.find(className);
    // The caller gets a copy and runs it after the lock is released, so a factory may itself use
    // the registry.
    return it == r.factories.end() ? nullptr : it->second;
}

std::string md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 failed");
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first: byte 0xA3 gives "a3", so the 16 bytes of an MD5 become 32
        // characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace kelo::log
