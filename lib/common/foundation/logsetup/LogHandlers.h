// The handler kinds that write the agent's log files: a size-rotating file
// handler whose backups are read-only, and one that also suppresses repeated
// messages in time windows. A file that is not rotated is capped instead:
// past the cap its lines are dropped, counted, until the file is cut.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/log/Log.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelo::log {

// Construction arguments, in the order the logging configuration's `args`
// gives them.
struct FileHandlerArgs {
    std::string filename;
    std::string mode = "a";
    long long maxBytes = 0;  // 0: never rotate
    int backupCount = 0;
    std::optional<std::string> encoding;
    bool delay = false;  // open the file at the first record
    std::optional<std::string> errors;
    // A file its writer does not rotate (no size limit or no backups) stops
    // growing at this size; not a configuration argument.
    long long unrotatedCap = 10485760;
};

constexpr mode_t _BAK_FILE_PERMISSION = 0400;
constexpr mode_t LOG_FILE_PERMISSION = 0640;

class SecurityRotatingFileHandler : public Handler {
public:
    // Throws std::system_error when the file cannot be opened (unless
    // delayed), std::invalid_argument for a bad mode.
    explicit SecurityRotatingFileHandler(FileHandlerArgs args);
    ~SecurityRotatingFileHandler() override;

    void handle(const Record& record) override;

    // Renames source to dest when source exists, then makes dest 0400.
    static void rotate(const std::string& source, const std::string& dest);

    const std::string& baseFilename() const { return path_; }
    long long maxBytes() const { return args_.maxBytes; }
    int backupCount() const { return args_.backupCount; }
    // Room kept below the cap of an unrotated file for the note that says
    // lines are being dropped.
    static constexpr long long CAP_NOTE_ROOM = 1024;

protected:
    // The plain write: roll over when due, append the line, report a failure
    // on stderr. Callers serialise it.
    void writeRecord(const Record& record);

private:
    void openFile();
    void closeFile();
    void reopenIfReplaced();
    bool shouldRollover(size_t lineBytes);
    void doRollover();
    bool rotates() const { return args_.maxBytes > 0 && args_.backupCount > 0; }
    // Whether the line still fits below the cap of an unrotated file; writes
    // the notes of a drop starting and ending.
    bool admitUnderCap(const Record& record, size_t lineBytes);
    std::string noteLine(const Record& record, std::string message) const;

    FileHandlerArgs args_;
    std::string path_;
    int fd_ = -1;
    bool truncateOnOpen_ = false;
    // Lines dropped at the cap since the file last had room.
    bool atCap_ = false;
    long long droppedLines_ = 0;
};

// One tracked message.
class LogItem {
public:
    LogItem(Record record, Clock::SystemTime recordTime) : record_(std::move(record)), recordTime_(recordTime) {}

    const Record& getRecord() const { return record_; }
    void setRecord(Record record) { record_ = std::move(record); }
    int getRecordCount() const { return recordCount_; }
    void setRecordCount(int count) { recordCount_ = count; }
    int getPreRecordCount() const { return preRecordCount_; }
    void setPreRecordCount(int count) { preRecordCount_ = count; }
    Clock::SystemTime getRecordTime() const { return recordTime_; }
    void setRecordTime(Clock::SystemTime time) { recordTime_ = time; }
    void renewLogValue(std::optional<int> count, std::optional<int> preCount, std::optional<Clock::SystemTime> time);

private:
    Record record_;
    int recordCount_ = 1;
    int preRecordCount_ = 0;
    Clock::SystemTime recordTime_;
};

// The tracking of one source file.
class SlotItem {
public:
    using EmitFunc = std::function<void(const Record&)>;
    explicit SlotItem(EmitFunc emitFunc) : emitFunc_(std::move(emitFunc)) {}

    LogItem* getLogItem(const std::string& hashVal);
    // Adds an item under the key, or under the overflow key once the slot
    // holds _SLOT_MAX_RECORD_CNT items.
    void addLogItem(const Record& record, const std::string& hashVal);
    void removeLogItem(const std::string& hashVal);
    const std::map<std::string, LogItem>& getLogDict() const { return logDict_; }
    int getLogCount() const { return logCount_; }
    void setLogCount(int count) { logCount_ = count; }
    void flushLogItem(Clock::SystemTime curTime);

private:
    int logCount_ = 1;
    std::map<std::string, LogItem> logDict_;
    EmitFunc emitFunc_;
};

class LimitingRotatingFileHandler : public SecurityRotatingFileHandler {
public:
    static constexpr std::chrono::seconds _MAX_STARTUP_DURATION{300};
    static constexpr std::chrono::seconds _LIMIT_DURATION{300};
    static constexpr int _SLOT_UNLIMIT_CNT = 15;
    static constexpr int _SLOT_MAX_RECORD_CNT = 15;
    // The overflow item's key; an MD5 text is never empty.
    static inline const std::string _SLOT_MAX_KEY{};
    static constexpr std::string_view _NO_LIMITED_LOG_KEY = "notLimitedLog";

    explicit LimitingRotatingFileHandler(FileHandlerArgs args, Clock& clock = Clock::real());
    ~LimitingRotatingFileHandler() override;

    void process(Record& record) override;
    void handle(const Record& record) override;

    // Process-wide switches shared by every suppressing handler.
    static void processInitComplete();
    static void enableLogSuppress(bool mode);
    // Adds function names to the white list of the module named by the
    // path's base name without extension ("ConfigFile" names itself).
    static void registerUnsuppressFunc(std::string_view filepath, const std::vector<std::string>& functions);
    // Stops the flush timers of every live handler (process shutdown).
    static void stopAllTimers();
    // Clears the process-wide switches and white list (tests).
    static void resetProcessStateForTest();

    SlotItem* getSlotItem(const std::string& path);
    void addOrRenewSlotItem(const std::string& path, SlotItem* slot);
    void removeSlotItem(const std::string& pathname);
    const std::map<std::string, SlotItem>& getSlotDict() const { return slotDict_; }

    bool getProcessInitStatus() const;
    bool emitPreCheck(const Record& record) const;
    // The write with suppression (takes slotOperationLock).
    void emit(Record& record);
    // Writes the counts of messages that stopped repeating (takes slotOperationLock).
    void flushSlotItem();
    void stopTimer();

private:
    void timerLoop();

    Clock& clock_;
    Clock::SteadyTime initTime_;
    // A forked child has no timer thread to join.
    pid_t ownerPid_;
    std::map<std::string, SlotItem> slotDict_;
    StopSignal stop_;
    std::thread timer_;
};

// The file handler arguments from the configuration's parsed `args` list;
// throws std::invalid_argument for a missing file name or a wrong type.
FileHandlerArgs fileHandlerArgs(const Value& args);

// Makes handler kinds known to the logging configuration by class name; a
// factory builds one from the parsed `args` list (a JSON array).
using HandlerFactory = std::function<std::shared_ptr<Handler>(const Value& args, Clock& clock)>;
void registerHandler(const std::string& className, HandlerFactory factory);
// The factory of that class name; nullptr for an unknown one.
HandlerFactory handlerFactory(const std::string& className);

// MD5 of the text as lower-case hexadecimal.
std::string md5Hex(std::string_view text);

}  // namespace kelo::log
