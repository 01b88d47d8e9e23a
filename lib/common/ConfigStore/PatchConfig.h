// One PATCH of a configuration id. The steps run in a fixed order on a
// private copy of the cached content, so a refused PATCH leaves file and
// cache as they were; subclasses override the steps their id needs.
#pragma once

#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class PatchConfig {
public:
    PatchConfig(Value requestData, std::string inputETag, std::string resourceId,
                std::optional<std::string> subResourceId);
    virtual ~PatchConfig() = default;
    PatchConfig(const PatchConfig&) = delete;
    PatchConfig& operator=(const PatchConfig&) = delete;

    // The whole PATCH: [200, "OK"] or the failure pair of the step that refused.
    ResultPair executeRequest();

    // Writes INI content (typed, as the PATCH left it) back to the id's file,
    // untouched values as their original text, hex-encoded when asked.
    // [200, "OK"] or [400, "Parameter is invalid."].
    static ResultPair writeIniToFile(const std::string& id, const Value& content, const Value& original,
                                     const Value& rawOriginal, bool encode);
    // The JSON text of content on one line, hex-encoded when asked.
    static ResultPair writeJsonToFile(const std::string& id, const Value& content, bool encode);
    // {section: {key: text}} ready for the INI writer: a value equal to the
    // one read keeps the text it was read from; others take their text form.
    static Value convertDictToOriFormat(const Value& content, const Value& original, const Value& rawOriginal);
    // The text an INI value is written as: "true"/"false", "" for null, a
    // list joined with ",", numbers in decimal.
    static std::string iniText(const Value& value);
    // Refuses (InvalidParameterException) a text bound for an INI file that
    // holds CR, LF or NUL (it would add lines of its own) or "%" (the INI
    // reader would not read it back as written); name: the property.
    static void checkIniText(std::string_view name, const Value& value);

    bool checkStatus();
    void releaseStatus();

protected:
    // The ids whose files the PATCH reads and writes: their FileWriteLocks
    // are held from the read to the write.
    virtual std::vector<std::string> filesWritten() const;
    virtual void updateResource();
    virtual void validateEtag();
    virtual void modifySchemaContent();
    virtual void modifyContent();
    void loadSchema();
    void validateData();

    // Loads the id's file when it changed; its snapshot, or ExecFileException.
    ConfigFile::Snapshot refresh(const std::string& id);
    // Sets a schema node's "minimum" and "maximum" from a timer entry's
    // bounds when the node exists and the entry has both as numbers.
    static void setIntervalBounds(Value* node, const Value& entry);
    std::string fileBaseName() const;

    Value requestData;
    std::string inputETag;
    std::string resourceId;
    std::optional<std::string> subResourceId;
    Value content;
    std::string etag;
    Value schema;
    // What the working content was copied from: typed, as read, and the form.
    Value originalContent;
    Value rawContent;
    bool encodeRequired = false;

private:
    bool holdsFlag_ = false;
};

}  // namespace kelo
