// The configuration store: the agent's editable configuration files kept in
// memory, typed and tagged with an ETag, reloaded when the file changes on
// disk, and changed by the BMC's PATCH requests (one per configuration id at
// a time). It runs in the collector service; other processes reach it
// through the dispatcher as model "ConfigFile".
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// Raised inside one PATCH only; executeRequest turns each into its result pair.
class ConfigFileException : public std::exception {
public:
    explicit ConfigFileException(Value value = Value()) : value_(std::move(value)), text_(toDisplayText(value_)) {}
    const Value& value() const { return value_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Value value_;
    std::string text_;
};

#define KELO_CONFIG_FILE_EXCEPTION(Name)                                                                              \
    class Name : public ConfigFileException {                                                                        \
    public:                                                                                                          \
        using ConfigFileException::ConfigFileException;                                                              \
    }
KELO_CONFIG_FILE_EXCEPTION(InvalidParameterException);  // 400
KELO_CONFIG_FILE_EXCEPTION(MismatchEtagException);      // 412
KELO_CONFIG_FILE_EXCEPTION(ValidateSchemaException);    // 443
KELO_CONFIG_FILE_EXCEPTION(ExecFileException);          // 441
KELO_CONFIG_FILE_EXCEPTION(NoChangeFoundException);     // 200, nothing written
KELO_CONFIG_FILE_EXCEPTION(WriteShmException);          // 400
KELO_CONFIG_FILE_EXCEPTION(NoSpaceException);           // 441, the cause named
#undef KELO_CONFIG_FILE_EXCEPTION

// Which version of a file was read: modification time to the nanosecond,
// with size and inode so that a replacement within the file system's
// timestamp granularity is still seen.
struct FileStamp {
    int64_t mtimeNs = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    bool operator==(const FileStamp&) const = default;
};

class ConfigFile {
public:
    // [442, {}] when the file does not exist; [204, cached content] when it
    // is unchanged since the last load and that load succeeded; [441, {}]
    // when unchanged and the last load failed; [200, {}] otherwise: the caller
    // loads. With eTagRequired the content carries "ETag<id>".
    static ResultPair checkModificationTime(const std::string& id, bool eTagRequired = false);
    // Reads, types and caches the file: [200, content] or [441, {}].
    static ResultPair load(const std::string& id, bool eTagRequired = false);
    // Runs a PATCH of the id (sub-resource: a timer name or "Overview"):
    // [200, "OK"], [400, …], [412, …], [441, …] or [443, …].
    static ResultPair patchRequest(const Value& requestData, const std::string& inputETag,
                                   const std::string& resourceId,
                                   const std::optional<std::string>& subResourceId = std::nullopt);

    // A copy of content with the member "ETag" + id holding the id's ETag.
    static Value attachETagToContent(const std::string& id, const Value& content);
    // The text of a file as read: [was hex-encoded, plain text]. Hex-encoded
    // means: without blanks, only hex digits (one final line break allowed).
    // Throws for an odd number of digits or bytes that are not UTF-8.
    static std::pair<bool, std::string> decodeConfigFile(const std::string& id, const std::string& bytes);
    // Parts of text split at separator, unchanged; null for an empty text.
    static Value strToList(const std::string& text, char separator = ',');
    // {section: {key: typed value}} of raw INI texts ({section: {key: text}}).
    static Value parserValue(const Value& rawSections);
    // The typed value of one INI text under its key.
    static Value typeIniValue(std::string_view key, const std::string& text);

    // The file of an id below the install root; nullopt for an id without one.
    static std::optional<std::string> filePath(const std::string& id);

    // Whether the reply that serves an id's content (with its ETag member)
    // fits the request channel: every resource made of the file reads it so,
    // and one that does not fit can no longer be read, nor its ETag.
    static bool replyFits(const std::string& id, const Value& content);
    // A timer "Description" longer than the resources show.
    static bool descriptionTooLong(const Value& description);
    // Cuts the over-long descriptions of config/Monitor.ini's timers (held by
    // hand), as a load does: the file is then still served, and a PATCH can
    // set a description that fits. The names of the timers cut.
    static std::vector<std::string> cutOverlongDescriptions(Value& content);
    // A schema of the store (plain or hex-encoded) as its file holds it;
    // nullopt when the file does not exist. Throws when it cannot be read or
    // is no JSON object.
    static std::optional<Value> readSchema(const std::string& schemaId);
    // The file's stamp; nullopt when it does not exist.
    static std::optional<FileStamp> stampOf(const std::string& path);

    // One consistent copy of an id's cache, for a PATCH to work on.
    struct Snapshot {
        Value content;     // typed
        Value rawContent;  // INI: {section: {key: text as read}}; null for JSON
        std::string etag;
        bool encodeRequired = false;
    };
    // nullopt unless the last load of the id succeeded.
    static std::optional<Snapshot> snapshot(const std::string& id);

    // The PATCH flag of an id: false when a PATCH of it is already running.
    static bool beginPatch(const std::string& id);
    static void endPatch(const std::string& id);

    // The operating-system record (model "OS", key "All" of the resource
    // cache, with "Vendor" and "Arch"). The collector service installs the
    // reader over its cache at start; without a reader, or when the cache has
    // no record yet: nullopt.
    using OsRecordReader = std::function<std::optional<Value>()>;
    static void setOsRecordReader(OsRecordReader reader);
    static std::optional<Value> osRecord();

    // Writes the shared-memory debug entry: (key, text, seconds) → native
    // code, 0 on success. The default goes through CacheCLib.
    using DebugEntryWriter = std::function<int(const std::string&, const std::string&, int64_t)>;
    static void setDebugEntryWriter(DebugEntryWriter writer);
    static int writeDebugEntry(const std::string& key, const std::string& data, int64_t expireSeconds);

    static Clock& clock();

    // Test seams: the clock; a hook each PATCH calls once it holds its id's
    // flag (before any file is read); forgetting the whole cache.
    static void setClockForTest(Clock* clock);
    static void setPatchHookForTest(std::function<void(const std::string& id)> hook);
    static void runPatchHook(const std::string& id);
    static void resetForTest();
};

}  // namespace kelo
