// Common helper methods shared by every program of the agent.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/CommonRequestChecks.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kelo {

class ConfigParserAdv;

// The value helpers and request checks of values, with those that need
// files, the log, XML or locks, under the one name callers use.
struct CommonMethods : CommonRequestChecks {
    static constexpr std::string_view HTTPS = "https";
    static constexpr int64_t FILE_SIZE_LIMIT_BYTES = 6442450944;  // 6 GiB
    static constexpr int64_t FILE_NUMBERS_LIMIT = FILE_SIZE_LIMIT_BYTES / 1024;
    static constexpr mode_t FILE_RIGHT = 0640;
    static constexpr std::string_view MOUNTED_ON = "MountedOn";
    static constexpr std::string_view AVAILABLE = "Available";

    // --- Configuration values ------------------------------------------
    // cfgFile is relative to the install root, or to prefixPath when given;
    // an absolute cfgFile is used as it stands. formLow folds keys to lower
    // case. Malformed files throw IniError.

    // The value (interpolated), or nullopt when the file, section or key is
    // missing. A present, non-empty value is served from the parsed-file
    // cache (after its pause) as long as the file is unchanged on disk.
    static std::optional<std::string> getConfigValue(std::string_view sectionName, std::string_view key,
                                                     const std::string& cfgFile = "config/Kelo.ini",
                                                     const std::optional<std::string>& prefixPath = std::nullopt,
                                                     bool formLow = false);
    // The same, read from the file at this call.
    static std::optional<std::string> getConfigValueWithoutCache(
        std::string_view sectionName, std::string_view key, const std::string& cfgFile = "config/Kelo.ini",
        const std::optional<std::string>& prefixPath = std::nullopt, bool formLow = false);
    // A fresh parse of a file (plain or hex-encoded); null when it does not exist.
    static std::shared_ptr<ConfigParserAdv> readConfigValue(const std::string& cfgFile, bool formLow = false);
    // Sets one key of an existing section and replaces the file atomically,
    // hex-encoded. Throws IniError (missing section, bad value) and
    // std::system_error; the file is then unchanged.
    static void setIniFieldValue(std::string_view sectionName, std::string_view key, const std::string& value,
                                 const std::string& cfgFile = "config/Kelo.ini",
                                 const std::optional<std::string>& prefixPath = std::nullopt);
    // The option's value, or nullopt when the section lacks it.
    static std::optional<std::string> getOpt(const ConfigParserAdv& parser, std::string_view section,
                                             std::string_view option);
    // An integer as it is; a text of decimal digits as its number; anything
    // else (null, a sign, other text) gives defaultValue.
    static int64_t getIntValue(const Value& value, int64_t defaultValue = 8091);
    static int64_t getIntValue(const std::optional<std::string>& value, int64_t defaultValue = 8091);
    // The full path of a configuration file as the lookups above build it.
    static std::string configFilePath(const std::string& cfgFile,
                                      const std::optional<std::string>& prefixPath = std::nullopt);

    // --- Install root, files, disks, time --------------------------------
    // The install root (the parent of the running program's folder), fixed
    // for the process.
    static std::string getProjectAbsolutePath();

    // Free space available to unprivileged users on the file system of the
    // path (or of its nearest existing parent), in 1-KiB blocks as decimal
    // text; "" when it cannot be learned.
    static std::string getLocalDiskFree(const std::string& path);
    // Writes content (a text) when the file's folder has at least
    // size × contentRatio bytes free: [200, ""]; [400, "Invalid input
    // parameter."] for other data; [507, …] when space is short; [400,
    // "Failed to write file, exception detail: …"] on failure. With O_TRUNC
    // (and no O_APPEND) the file is replaced atomically; fileMode applies to
    // a new file. Never throws.
    static ResultPair safeWrite(const Value& content, const std::string& filePath, double contentRatio = 2,
                                int flags = O_WRONLY | O_CREAT | O_TRUNC, mode_t fileMode = 0640);
    static ResultPair safeWriteBytes(std::string_view content, const std::string& filePath, double contentRatio = 2,
                                     int flags = O_WRONLY | O_CREAT | O_TRUNC, mode_t fileMode = 0640);
    // Copies a file when free space × destRatio ≥ source size × srcRatio:
    // [200, ""], [507, …] or [400, "Failed to copy file, exception detail: …"].
    // A folder as destination receives the file under its own name.
    static ResultPair safeCopyFile(const std::string& srcPath, const std::string& destPath, double srcRatio = 1,
                                   double destRatio = 0.9);
    // Copies the file to file + suffix, empties the file, and cuts the backup
    // to its last whole lines within maxSize bytes. Throws FileNotFoundError
    // ("File not found: <name>") and std::system_error.
    static void backupAndTruncateFile(const std::string& filePath, int64_t maxSize,
                                      const std::string& backupFileSuffix = ".1");
    // The file's last whole lines (each with its line end) within size bytes.
    // Throws FileNotFoundError.
    static std::vector<std::string> tail(const std::string& filePath, int64_t size);
    // Lower-case hex digest ("sha256", …) of the file; nullopt (logged) on failure.
    static std::optional<std::string> getChecksumData(const std::string& filePath, const std::string& digestName);
    // Seconds (with fractions) until the next local occurrence of the time of
    // day: a "HH:MM:SS" text or a time point. Throws InvalidTypeError for
    // other values, InvalidValueError for a malformed text.
    static double getSecondsUntilNextTargetTime(const Value& targetTime, const Clock& clock = Clock::real());
    static double getSecondsUntilNextTargetTime(Clock::SystemTime targetTime, const Clock& clock = Clock::real());
    // True when the real user of the process is root.
    static bool isRootUser();
    // The canonical form of path when it lies within root (compared by whole
    // components after resolving links and ".."); nullopt otherwise.
    static std::optional<std::string> containedPath(const std::string& root, const std::string& path);

    // --- Request data ------------------------------------------------------
    // Copies each member of json (an object or its text) onto the same-named
    // attribute of the attribute bag ("_message" never); unknown members
    // throw KeloException("Invalid parameter: %s.") when throwExcept, else are
    // skipped. Text that does not parse is logged; a parsed value that is not
    // an object throws InvalidTypeError("Invalid jsonString: …").
    static void fullJsonToObject(Value& attributes, const Value& json, bool throwExcept = false);
    // The same for the keys already present in the target mapping.
    static void fullJsonToDict(Value& target, const Value& json, bool throwExcept = false);
    static ResultPair getDictFromRequestData(const Value& requestData, Value* target,
                                             const std::optional<std::vector<std::string>>& names = std::nullopt);


    // --- XML and numbers that log ------------------------------------------
    // One mapping per node of that name, holding the text of each sub-node.
    static std::vector<Value> parseXmlFile(const std::string& path, std::string_view rootNode,
                                           const std::vector<std::string>& subNodes);

    static double checkDivision(const Value& dividend, const Value& divisor);

    // --- Locks and digests -------------------------------------------------
    // A process-wide lock of that id, made at its first request. Unlike a
    // mutex it may be released by a thread other than the one that took it.
    class SharedLock {
    public:
        void lock();
        bool try_lock();
        void unlock();

    private:
        std::mutex mutex_;
        std::condition_variable released_;
        bool held_ = false;
    };
    static SharedLock& getSharedLock(const std::string& lockId);
    // The last 16 hex digits of the SHA-256 of the value's printed form.
    static std::string generateETag(const Value& value);
    // length random bytes as hex text; nullopt for a non-integer length or
    // after 10 failed tries.
    static std::optional<std::string> getRandomForLinux(const Value& length, Clock& clock = Clock::real());
    // Equal secrets (tokens), compared without an early exit on the first
    // differing byte; an empty expected secret equals nothing.
    static bool sameSecret(std::string_view offered, std::string_view expected);
};

}  // namespace kelo
