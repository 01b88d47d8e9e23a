/*
 * Holds parsed configuration files in a cache by id and routes PATCH requests to the class that
 * handles them. checkModificationTime compares a file's stamp with the cached one and either
 * answers from the cache or signals that load is needed. load decodes, parses and types the file,
 * computes its ETag and publishes the result in one step under the store lock. Cached values are
 * immutable and shared by pointer, so readers lock just long enough to take the pointer and copy
 * afterwards. Replaceable helpers, such as the OS record reader and the clock, sit behind a
 * separate mutex.
 */
#include "lib/common/ConfigStore/ConfigFile.h"

#include "lib/common/ConfigStore/BasePatchConfig.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/CacheCLib.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/ConfigStore/LogsPatchConfig.h"
#include "lib/common/ConfigStore/MonitorOverviewPatchConfig.h"
#include "lib/common/ConfigStore/MonitorTimerPatchConfig.h"

#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace kelo {
namespace {

// What the store keeps of one configuration id.
struct Entry {
    // A failed load clears status but leaves content, raw and etag from the last good one, so
    // status must be checked before content is used.
    std::shared_ptr<const Value> content;  // typed, of the last successful load
    std::shared_ptr<const Value> raw;      // INI texts as read; null for JSON
    bool status = false;                   // configCacheStatus
    std::optional<FileStamp> stamp;        // configModificationTime
    std::string etag;                      // configETag
    bool encodeRequired = false;           // configEncodeRequired
    // Set by beginPatch and cleared by endPatch; loads leave it alone.
    bool patchInProgress = false;
};

// Readers take it shared and copy out; loads and PATCH flags take it alone.
std::shared_mutex& storeLock() {
    // A function-local static is built on first use, so the order of static initialisation across
    // source files does not matter.
    static std::shared_mutex lock;
    return lock;
}
// Hold storeLock around each use. Lookup through operator[] creates a blank entry with status
// false and no stamp, which checkModificationTime treats as not yet loaded.
std::map<std::string, Entry, std::less<>>& entries() {
    static std::map<std::string, Entry, std::less<>> map;
    return map;
}

// The mutex guards the other fields. Callables are copied out and run after it is released,
// because a callable that came back to a setter here would otherwise deadlock on the non-recursive
// mutex.
struct Seams {
    std::mutex mutex;
    ConfigFile::OsRecordReader osReader;
    ConfigFile::DebugEntryWriter debugWriter;
    std::function<void(const std::string&)> patchHook;
    Clock* clock = nullptr;
};
Seams& seams() {
    static Seams s;
    return s;
}

// Null for an id that CONFIG_PATH does not list; filePath passes this on as nullopt.
const RfConstCommon::ConfigFileInfo* configInfo(std::string_view id) {
    for (const auto& info : RfConstCommon::CONFIG_PATH)
        if (info.id == id) return &info;
    return nullptr;
}

bool isIni(std::string_view id) {
    const auto* info = configInfo(id);
    return info && info->type == ConstCommon::FILE_TYPE_INI;
}

// The parsed file before it enters the cache.
struct LoadedFile {
    Value content;
    Value raw;
    bool encoded = false;
};

// Errors leave as exceptions, which load turns into a failed entry. The stat in load came earlier,
// so the file can be gone by the time it is read here.
LoadedFile readIni(const std::string& id, const std::string& path) {
    const auto bytes = FileUtil::readBytes(path);
    if (!bytes) throw std::runtime_error("file vanished: " + path);
    auto [encoded, text] = ConfigFile::decodeConfigFile(id, *bytes);
    ConfigParserAdv parser;
    parser.readString(text, path);
    LoadedFile loaded;
    // Raw: the logging files hold "%(asctime)s" that must stay as written.
    loaded.raw = parser.sectionToDict(true);
    // Both forms are kept: the typed one is served and given an ETag, the raw one preserves the
    // exact texts for snapshot.
    loaded.content = ConfigFile::parserValue(loaded.raw);
    loaded.encoded = encoded;
    return loaded;
}

LoadedFile readJson(const std::string& id, const std::string& path) {
    const auto bytes = FileUtil::readBytes(path);
    if (!bytes) throw std::runtime_error("file vanished: " + path);
    auto [encoded, text] = ConfigFile::decodeConfigFile(id, *bytes);
    auto parsed = parseJsonText(text);
    if (!parsed) throw std::runtime_error("not JSON text: " + path);
    // The parser ends its input at a NUL byte, so a file cut by one would
    // load as its first part; and every JSON file of the store holds records.
    if (text.find('\0') != std::string::npos || !parsed->is_object())
        throw std::runtime_error("not a JSON object: " + path);
    // raw stays unset, as JSON needs no typing step.
    LoadedFile loaded;
    loaded.content = std::move(*parsed);
    loaded.encoded = encoded;
    return loaded;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "\r\n" and a lone "\r" into "\n", so "a\r\nb\rc" becomes "a\nb\nc".
std::string universalNewlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Skips the second half of a "\r\n" pair, which would otherwise add an empty line.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Value emptyMapping() { return Value::object(); }

}  // namespace

// --- Reading ------------------------------------------------------------------

std::optional<std::string> ConfigFile::filePath(const std::string& id) {
    const auto* info = configInfo(id);
    if (!info) return std::nullopt;
    return installPath(std::string(info->path));
}

// Measures the reply in the form load gives it with eTagRequired set. The ETag member has to be
// counted, or content just under the limit would no longer fit once it is added.
bool ConfigFile::replyFits(const std::string& id, const Value& content) {
    Value served = content;
    if (served.is_object())
        served[std::string(RfConstCommon::RESOURCE_ETAG) + id] = CommonMethods::generateETag(content);
    return KeloSocket::replyFits(ResultPair(RfErrorCode::OK, std::move(served)).toValue());
}

bool ConfigFile::descriptionTooLong(const Value& description) {
    return description.is_string() &&
           CommonUtil::utf8Length(description.get_ref<const std::string&>()) > RfConstCommon::MONITOR_DESCRIPTION_MAX_LENGTH;
}

// Changes the given content only, neither the raw texts nor the file, and returns the names of the
// timers it cut so that load can log them. Entries that are not objects, or have no overlong
// description, stay untouched.
std::vector<std::string> ConfigFile::cutOverlongDescriptions(Value& content) {
    std::vector<std::string> cut;
    if (!content.is_object()) return cut;
    const std::string field(RfConstCommon::MONITOR_CONFIG_REDFISH_FORMAT[0].first);
    for (auto& [timer, entry] : content.items()) {
        if (!entry.is_object()) continue;
        const auto description = entry.find(field);
        if (description == entry.end() || !descriptionTooLong(*description)) continue;
        *description = std::string(CommonUtil::utf8Prefix(description->get_ref<const std::string&>(),
                                                          RfConstCommon::MONITOR_DESCRIPTION_MAX_LENGTH));
        cut.push_back(timer);
    }
    return cut;
}

// A schema file that cannot be read gives nullopt, while one that is there but broken, empty or
// not an object throws. Nothing is cached, so each call reads the file again.
std::optional<Value> ConfigFile::readSchema(const std::string& schemaId) {
    const std::string path = installPath(std::string(ConstCommon::SCHEMA_PATH) + "/" + schemaId +
                                         std::string(ConstCommon::SCHEMA_SUFFIX));
    const auto bytes = FileUtil::readBytes(path);
    if (!bytes) return std::nullopt;
    auto parsed = parseJsonText(decodeConfigFile(schemaId, *bytes).second);
    if (!parsed || !parsed->is_object() || parsed->empty()) throw std::runtime_error("not a JSON schema object");
    return parsed;
}

// Any stat failure counts as a missing file. Inode and device are part of the stamp so that a file
// replaced by renaming another over it is noticed even when time and size agree.
std::optional<FileStamp> ConfigFile::stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    // Whole nanoseconds: 5 s and 7 ns give 5000000007. The cast comes first so that the product is
    // computed in 64 bits.
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.device = static_cast<uint64_t>(st.st_dev);
    return stamp;
}

// Tells hex-encoded files from plain ones by content alone; the id plays no part. The flag in the
// result is true for hex, and load keeps it as encodeRequired. Text that contains "[" or "{", as
// an INI section or a JSON object does, cannot be mistaken for hex.
std::pair<bool, std::string> ConfigFile::decodeConfigFile(const std::string&, const std::string& bytes) {
    std::string_view body = bytes;
    // One final line ending is allowed after the digits. A line break anywhere else is not a hex
    // digit and makes the file plain text.
    if (body.ends_with("\r\n")) body.remove_suffix(2);
    else if (body.ends_with("\n")) body.remove_suffix(1);
    std::string digits;
    digits.reserve(body.size());
    bool hex = true;
    for (const char c : body) {
        if (c == ' ' || c == '\t') continue;
        if (hexDigit(c) < 0) {
            hex = false;
            break;
        }
        digits.push_back(c);
    }
    // "7B7D" becomes "{}": 7*16+11 is 123, "{", and 7*16+13 is 125, "}". An empty or blank file
    // has no digits and is taken as plain text.
    if (hex && !digits.empty()) {
        if (digits.size() % 2 != 0) throw std::runtime_error("odd number of hexadecimal digits");
        std::string decoded;
        decoded.reserve(digits.size() / 2);
        for (size_t i = 0; i < digits.size(); i += 2)
            decoded.push_back(static_cast<char>(hexDigit(digits[i]) * 16 + hexDigit(digits[i + 1])));
        if (!CommonUtil::isValidUtf8(decoded)) throw std::runtime_error("hex-encoded bytes are not UTF-8");
        return {true, universalNewlines(decoded)};
    }
    // Plain text is checked and returned from the full bytes, with the final line ending that body
    // had dropped.
    if (!CommonUtil::isValidUtf8(bytes)) throw std::runtime_error("file text is not UTF-8");
    return {false, universalNewlines(bytes)};
}

// Empty text gives null, not a list with one empty name. Otherwise each separator splits, with no
// trimming: "a,,b" gives ["a","","b"] and "a," gives ["a",""].
Value ConfigFile::strToList(const std::string& text, char separator) {
    if (text.empty()) return Value();
    Value list = Value::array();
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        list.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return list;
}

Value ConfigFile::typeIniValue(std::string_view key, const std::string& text) {
    // This option is a list even with a single name, so "sda" becomes ["sda"]. It must be tested
    // before formatString, which would otherwise decide the type.
    if (key == RfConstCommon::KELO_MONITOR_OPTION_NAME[0]) return strToList(text, ',');
    if (text.empty()) return Value();
    Value typed = CommonUtil::formatString(text);
    // JSON has no NaN or infinity: as numbers they would make a reply the
    // other processes cannot read, and an ETag they cannot compute again.
    if (typed.is_number_float() && !std::isfinite(typed.get<double>())) return text;
    return typed;
}

// Keeps the section layout and types each text by its key. Values that are not strings are taken
// over unchanged.
Value ConfigFile::parserValue(const Value& rawSections) {
    Value typed = Value::object();
    for (const auto& [section, items] : rawSections.items()) {
        Value& target = typed[section] = Value::object();
        for (const auto& [key, text] : items.items())
            target[key] = text.is_string() ? typeIniValue(key, text.get<std::string>()) : text;
    }
    return typed;
}

// The ETag comes from the cache entry, not from the content passed in, so the caller must pass
// content that belongs to it. An id without an entry gets an empty ETag.
Value ConfigFile::attachETagToContent(const std::string& id, const Value& content) {
    Value copy = content;
    if (!copy.is_object()) return copy;
    std::string etag;
    {
        std::shared_lock lock(storeLock());
        const auto it = entries().find(id);
        if (it != entries().end()) etag = it->second.etag;
    }
    copy[std::string(RfConstCommon::RESOURCE_ETAG) + id] = etag;
    return copy;
}

// The code tells the caller what to do. NO_CONTENT_CHANGE carries the cached content; OK comes
// with an empty mapping and means the cache does not match the file, so load is needed. An unknown
// id or a file that cannot be stat'ed gives CONFIG_NOT_EXIST_ERROR.
ResultPair ConfigFile::checkModificationTime(const std::string& id, bool eTagRequired) {
    const auto path = filePath(id);
    const auto stamp = path ? stampOf(*path) : std::nullopt;
    if (!stamp) return {RfErrorCode::CONFIG_NOT_EXIST_ERROR, emptyMapping()};
    std::shared_ptr<const Value> content;
    std::string etag;
    {
        std::shared_lock lock(storeLock());
        const auto it = entries().find(id);
        // Must precede the status test: a changed file deserves a new load even if the last one
        // failed.
        if (it == entries().end() || it->second.stamp != stamp) return {RfErrorCode::OK, emptyMapping()};
        // Same stamp as the failed load, so the broken file is not parsed again until it changes.
        if (!it->second.status || !it->second.content)
            return {RfErrorCode::LOAD_FILE_FAILED_ERROR, emptyMapping()};
        content = it->second.content;
        etag = it->second.etag;
    }
    // Copied without the lock. The shared pointer keeps this value alive even if a load replaces
    // it in the entry meanwhile.
    Value copy = *content;
    if (eTagRequired && copy.is_object()) copy[std::string(RfConstCommon::RESOURCE_ETAG) + id] = etag;
    return {RfErrorCode::NO_CONTENT_CHANGE, std::move(copy)};
}

ResultPair ConfigFile::load(const std::string& id, bool eTagRequired) {
    auto& logger = log::commonLogger();
    const auto path = filePath(id);
    // Stat'ed before the read and recorded with what was read, so a write
    // during the read makes the next check load again.
    const auto stamp = path ? stampOf(*path) : std::nullopt;
    // Records the failure together with the stamp it was seen at, which lets checkModificationTime
    // repeat the error without reading the file. A missing file is recorded with no stamp, so its
    // later appearance counts as a change.
    auto fail = [&](std::optional<FileStamp> seen) {
        std::unique_lock lock(storeLock());
        Entry& entry = entries()[id];
        entry.status = false;
        entry.stamp = seen;
        return ResultPair(RfErrorCode::LOAD_FILE_FAILED_ERROR, emptyMapping());
    };
    if (!stamp) {
        logger.error("The requested file %s does not exist.", path.value_or(id));
        return fail(std::nullopt);
    }
    LoadedFile loaded;
    const bool ini = isIni(id);
    try {
        loaded = ini ? readIni(id, *path) : readJson(id, *path);
        if (id == RfConstCommon::KELO_MONITOR)
            for (const auto& timer : cutOverlongDescriptions(loaded.content))
                logger.error("The description of timer %s is longer than %d characters; it is served cut.", timer,
                             static_cast<int64_t>(RfConstCommon::MONITOR_DESCRIPTION_MAX_LENGTH));
    } catch (const std::exception& e) {
        logger.error(ini ? "Failed to load ini config file: %s" : "Failed to load json config file: %s",
                     std::string(e.what()));
        return fail(stamp);
    }
    // Computed after overlong descriptions were cut, so it matches what is served, and before the
    // content is moved away below.
    const std::string etag = CommonMethods::generateETag(loaded.content);
    auto content = std::make_shared<const Value>(std::move(loaded.content));
    {
        std::unique_lock lock(storeLock());
        // Filled field by field, since assigning a whole new Entry would clear patchInProgress
        // during a PATCH. Reading and parsing are already done, so readers wait only for these
        // assignments.
        Entry& entry = entries()[id];
        entry.content = content;
        entry.raw = ini ? std::make_shared<const Value>(std::move(loaded.raw)) : nullptr;
        entry.status = true;
        entry.stamp = stamp;
        entry.etag = etag;
        entry.encodeRequired = loaded.encoded;
    }
    Value copy = *content;
    if (eTagRequired && copy.is_object()) copy[std::string(RfConstCommon::RESOURCE_ETAG) + id] = etag;
    return {RfErrorCode::OK, std::move(copy)};
}

// Content, raw texts, ETag and encoding flag are taken under one lock, so they belong to the same
// load. Gives nullopt if the id was not loaded or its last load failed. The caller owns the copies
// and may change them.
std::optional<ConfigFile::Snapshot> ConfigFile::snapshot(const std::string& id) {
    std::shared_ptr<const Value> content, raw;
    Snapshot snap;
    {
        std::shared_lock lock(storeLock());
        const auto it = entries().find(id);
        if (it == entries().end() || !it->second.status || !it->second.content) return std::nullopt;
        content = it->second.content;
        raw = it->second.raw;
        snap.etag = it->second.etag;
        snap.encodeRequired = it->second.encodeRequired;
    }
    snap.content = *content;
    if (raw) snap.rawContent = *raw;
    return snap;
}

// --- PATCH --------------------------------------------------------------------

bool ConfigFile::beginPatch(const std::string& id) {
    std::unique_lock lock(storeLock());
    Entry& entry = entries()[id];
    if (entry.patchInProgress) return false;
    entry.patchInProgress = true;
    return true;
}

// Clears the flag without checking who set it, so it should be called only by the caller whose
// beginPatch returned true.
void ConfigFile::endPatch(const std::string& id) {
    std::unique_lock lock(storeLock());
    entries()[id].patchInProgress = false;
}

// Picks the handler by resource id and runs it. An invalid request and an unknown id both leave
// patch null and get the same error reply.
ResultPair ConfigFile::patchRequest(const Value& requestData, const std::string& inputETag,
                                    const std::string& resourceId, const std::optional<std::string>& subResourceId) {
    auto& logger = log::commonLogger();
    logger.info(log::unLimitedLog, "Patch request of %s: %s", resourceId, toJsonText(requestData));
    std::unique_ptr<PatchConfig> patch;
    const bool valid = requestData.is_object() && !requestData.empty() && !inputETag.empty();
    if (valid) {
        if (resourceId == RfConstCommon::KELO_BASE) {
            patch = std::make_unique<BasePatchConfig>(requestData, inputETag, resourceId, subResourceId);
        } else if (resourceId == RfConstCommon::KELO_MONITOR) {
            // The overview can be reached as a sub-resource here or as a resource of its own
            // below. A missing sub-resource id compares unequal and goes to the timer class.
            if (subResourceId == RfConstCommon::MONITOR_OVERVIEW)
                patch = std::make_unique<MonitorOverviewPatchConfig>(requestData, inputETag, resourceId, subResourceId);
            else
                patch = std::make_unique<MonitorTimerPatchConfig>(requestData, inputETag, resourceId, subResourceId);
        } else if (resourceId == RfConstCommon::KELO_LOGGING) {
            patch = std::make_unique<LogsPatchConfig>(requestData, inputETag, resourceId, subResourceId);
        } else if (resourceId == RfConstCommon::MONITOR_OVERVIEW) {
            patch = std::make_unique<MonitorOverviewPatchConfig>(requestData, inputETag, resourceId, subResourceId);
        }
    }
    if (!patch) {
        logger.error(log::unLimitedLog, "Invalid request data.");
        return {RfErrorCode::ERROR, std::string(RfErrorCode::ERROR_INFO)};
    }
    return patch->executeRequest();
}

// --- Seams ----------------------------------------------------------------------

void ConfigFile::setOsRecordReader(OsRecordReader reader) {
    std::lock_guard lock(seams().mutex);
    seams().osReader = std::move(reader);
}

// Without a reader the result is nullopt, which BasePatchConfig::checkOSEnvironment answers by
// refusing network types other than "veth".
std::optional<Value> ConfigFile::osRecord() {
    OsRecordReader reader;
    {
        std::lock_guard lock(seams().mutex);
        reader = seams().osReader;
    }
    if (!reader) return std::nullopt;
    return reader();
}

void ConfigFile::setDebugEntryWriter(DebugEntryWriter writer) {
    std::lock_guard lock(seams().mutex);
    seams().debugWriter = std::move(writer);
}

// An installed writer replaces the cache library completely; its return value is handed back as it
// is.
int ConfigFile::writeDebugEntry(const std::string& key, const std::string& data, int64_t expireSeconds) {
    DebugEntryWriter writer;
    {
        std::lock_guard lock(seams().mutex);
        writer = seams().debugWriter;
    }
    if (writer) return writer(key, data, expireSeconds);
    return CacheCLib::libWriteCacheData(key, data, expireSeconds);
}

// The mutex covers the choice of clock, not its later use. A clock set for a test is not owned
// here and must outlive its users.
Clock& ConfigFile::clock() {
    std::lock_guard lock(seams().mutex);
    return seams().clock ? *seams().clock : Clock::real();
}

void ConfigFile::setClockForTest(Clock* clock) {
    std::lock_guard lock(seams().mutex);
    seams().clock = clock;
}

void ConfigFile::setPatchHookForTest(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(seams().mutex);
    seams().patchHook = std::move(hook);
}

// Does nothing unless a hook is set. The hook runs without the mutex, so it may block or call the
// setters.
void ConfigFile::runPatchHook(const std::string& id) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(seams().mutex);
        hook = seams().patchHook;
    }
    if (hook) hook(id);
}

// Also drops running PATCH flags with the entries. The two locks are taken one after the other,
// not nested, so no lock order arises between them.
void ConfigFile::resetForTest() {
    {
        std::unique_lock lock(storeLock());
        entries().clear();
    }
    std::lock_guard lock(seams().mutex);
    seams().osReader = nullptr;
    seams().debugWriter = nullptr;
    seams().patchHook = nullptr;
    seams().clock = nullptr;
}

}  // namespace kelo
