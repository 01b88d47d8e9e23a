// Common helper methods shared by every program of the agent.
#pragma once

#include "lib/common/foundation/values/Clock.h"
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
struct CertificatePair;

struct CommonMethods {
    static constexpr int OK = 200;
    static constexpr int ERROR = 400;
    static constexpr int UNAUTHORIZED_ERROR = 401;
    static constexpr int NOT_EXIST = 404;
    static constexpr int INTERNAL_ERROR = 500;
    static constexpr int INSUFFICIENT_STORAGE = 507;
    static constexpr int IGNORE_ERROR = 800;

    static constexpr std::string_view HTTPS = "https";
    static constexpr int64_t FILE_SIZE_LIMIT_BYTES = 6442450944;  // 6 GiB
    static constexpr int64_t FILE_NUMBERS_LIMIT = FILE_SIZE_LIMIT_BYTES / 1024;
    static constexpr mode_t FILE_RIGHT = 0640;
    static constexpr std::string_view MOUNTED_ON = "MountedOn";
    static constexpr std::string_view AVAILABLE = "Available";

    // A reply object {"status": status, "message": message}.
    static Value getJsonError(int64_t status, Value message);

    // Turns a result pair (or whatever an operation returned) into a reply
    // object. Only 404 and 440 pass through; every other failure code becomes
    // 400, while 0 and 200 keep defaultStatus.
    static Value getJsonErrorByArray(const Value& result, int64_t defaultStatus = OK);
    static Value getJsonErrorByArray(const ResultPair& result, int64_t defaultStatus = OK) {
        return getJsonErrorByArray(result.toValue(), defaultStatus);
    }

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

    // --- Certificates ------------------------------------------------------
    // A fresh self-signed certificate and RSA key made in memory; see
    // HttpServerModify.h, which callers include for the pair's type.
    static CertificatePair generateCertAndKey(const std::optional<std::string>& host = std::nullopt,
                                              const std::optional<std::string>& cn = std::nullopt);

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

    // --- Request data and checks ------------------------------------------
    // [0, data] for null or an object; for a text [1, "Request data is not
    // json."] unless it parses to an object, [1, "Duplicate attributes: %s."]
    // when any object in it repeats a member name, else [0, parsed object].
    static ResultPair checkJsonData(const Value& requestData);
    // The object of those members; throws KeloException("Duplicate
    // attributes: %s.") on the first repeated name.
    static Value checkDuplicateAttributes(const std::vector<std::pair<std::string, Value>>& members);
    // Throws KeloException "Invalid parameter, need %s parameters at least."
    // or "Invalid parameter, %s is needed.".
    static void checkParams(const Value& mapping, const std::vector<std::string>& names);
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

    enum class ParaType { String, Integer, Number, Bool, List, Dict };
    struct ParaCheck {
        std::string name;
        Value value;
        ParaType type;
        std::string typeText;
    };
    // [400, "%s is invalid because its type is not %s."] for the first entry
    // whose value is not of its type; else [200, "Check type of parameters
    // successfully."].
    static ResultPair checkParaType(const std::vector<ParaCheck>& checks);
    // Checks a LogPath: a text, not empty, not longer than maxLen, and (with
    // regStr) matching the pattern as a whole.
    static ResultPair checkPath(const Value& path, std::optional<int64_t> maxLen = std::nullopt,
                                const std::optional<std::string>& regStr = std::nullopt);
    static bool checkServerPort(const Value& port);
    static bool checkUserInfo(const Value& user, const Value& password);
    static bool checkInputValueScope(const Value& value, const Value& min, const Value& max);
    // True when the pattern matches the whole input (no multi-line mode, "$"
    // only at the very end). A pattern that does not compile gives false.
    static bool isLegalOfInputParam(std::string_view pattern, std::string_view input);
    static bool isListOfStrings(const Value& value);
    static bool isIPv4Format(std::string_view text);
    // The value's text with tabs and line breaks turned into blanks.
    static std::string replaceBlank(const Value& value);

    // --- Tool output and conversions ---------------------------------------
    using Bytes = std::vector<std::uint8_t>;

    static std::optional<std::string> getValueByKey(const std::optional<std::string>& text,
                                                    const std::optional<std::string>& key1,
                                                    const std::optional<std::string>& key2 = std::nullopt,
                                                    bool lastMatch = false, bool isFind = false);
    static std::optional<std::string> parseKeyColonValue(const std::optional<std::string>& text,
                                                         const std::string& key);
    // Throws InvalidValueError for a bad "0x" text.
    static Value getIntValuefromStr(const Value& value);
    static Value getFloatValuefromStr(const Value& value);
    static std::optional<std::string> arrayToStr(const std::vector<int64_t>& values);
    static std::vector<int64_t> strToarray(std::string_view text);
    static std::string getHexString(const std::optional<Bytes>& bytes);
    // The same for bytes held as text (file contents, archives).
    static std::string getHexString(std::string_view bytes);
    static std::string changeToStr(const Value& value);
    static std::string changeToStr(const Bytes& bytes);
    static std::optional<Bytes> changeToBytes(const Value& value);
    static Value changeUnicodeToStr(const Value& value);
    // Throws InvalidValueError for bytes that are not of codeType.
    static std::string changeUnicodeToStr(const Bytes& bytes, std::string_view codeType = "UTF-8");
    static std::string changeValueToStr(const Value& value);
    // Throws InvalidTypeError unless both are texts.
    static std::string removePrefix(const Value& text, const Value& prefix);
    static std::pair<std::string, std::string> getIPandPort(std::string_view address);
    // Throws InvalidValueError for a text that is not dotted IPv4.
    static int64_t getBinIP(std::string_view dottedIPv4);
    static std::vector<std::string> getSpecialFile(const std::vector<std::string>& names, std::string_view pattern,
                                                   const std::optional<std::vector<std::string>>& baseList = std::nullopt);
    // One mapping per node of that name, holding the text of each sub-node.
    static std::vector<Value> parseXmlFile(const std::string& path, std::string_view rootNode,
                                           const std::vector<std::string>& subNodes);

    // --- Numbers, bits and collections -------------------------------------
    static int64_t getBit(int position);
    static int64_t SetBit(int64_t value, int position, int64_t bitValue);
    // Throws InvalidValueError for values that are not whole numbers.
    static int64_t ceilDivision(const Value& dividend, const Value& divisor);
    static double checkDivision(const Value& dividend, const Value& divisor);
    static std::optional<double> calcPercent(const Value& dividend, const Value& divisor, int precision = 2);
    static Value convertdBmToMw(const Value& dBm);
    static Value stripSizeDDF2KB(const Value& code);
    // "/dev/sd" and the kernel's letters: a … z, aa … zz, aaa …. Throws
    // InvalidTypeError for negative or non-integer numbers.
    static std::string num2driveLetter(const Value& num);
    static void popNotExistItems(Value& mapping, const std::vector<std::string>& keys);
    static void listSort(Value& list);
    // The public attributes of a collector's attribute bag: no "_local_",
    // "__local__" or "items" members, the vendor prefix "OEM_Tovane_" cut.
    static Value getJsonInfo(const Value& attributes);

    // --- Other --------------------------------------------------------------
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
    // True when the message should be logged now (first time, or hiddenSeconds
    // after it was last logged); the caller owns store.
    static bool isNeedWriteLog(const std::string& message, Value& store, double hiddenSeconds = 3600,
                               const Clock& clock = Clock::real());
    // Inlines every reference (a member named key) of sub found in document.
    // Throws KeloException for a reference that leads back into itself.
    static void replaceContentInfo(Value& document, Value& sub, std::string_view key);
    static Value getPointerContent(const Value& document, std::string_view pointer);

    // Offsets 0, step, 2·step, … as four little-endian bytes each.
    class OffsetList {
    public:
        std::array<std::uint8_t, 4> next();

    private:
        friend struct CommonMethods;
        explicit OffsetList(uint64_t step) : step_(step) {}
        uint64_t step_;
        uint64_t offset_ = 0;
    };
    // Throws InvalidTypeError("offset must be an integer") or
    // InvalidValueError("offset must be greater than 0").
    static OffsetList getOffsetList(const Value& step);
    static Value convertSilkListToDict(const Value& silkList);
};

}  // namespace kelo
