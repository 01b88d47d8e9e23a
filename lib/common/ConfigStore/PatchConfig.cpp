/*
 * Carries out one PATCH of a configuration id and holds the shared code that writes a changed
 * configuration back to disk. executeRequest takes the in-progress flag and the file locks, then
 * runs the steps in order: load, ETag check, schema load, data check, change. The steps pass their
 * results through the members content, originalContent, rawContent, etag and schema, so a later
 * step relies on the earlier ones having run. A step refuses by throwing, and executeRequest turns
 * the exception into a code and text pair. The static writers take the content as arguments and
 * replace the file through a verified temporary copy.
 */
#include "lib/common/ConfigStore/PatchConfig.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/ConfigStore/SchemaValidation.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Builds the success pair as well as the failure pairs: the code alone tells them apart.
ResultPair failure(int code, std::string_view text) { return {code, std::string(text)}; }

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes data over the id's file through a temporary file that must parse
// back before it replaces the target.
void replaceVerified(const std::string& id, const std::string& path, const std::string& data, bool ini) {
    FileUtil::ReplaceOptions options;
    options.exclusive = true;
    // The check decodes the temporary file the way a configuration file is decoded, so a fault in
    // the hex encoding stops the replacement just as a fault in the text does.
    options.verify = [&id, ini](const std::string& tmp) {
        const auto bytes = FileUtil::readBytes(tmp);
        if (!bytes) return false;
        const auto text = ConfigFile::decodeConfigFile(id, *bytes).second;
        // In the INI case the result is true once readString returns, so a refusal has to come as
        // an exception. JSON reports it through the empty result instead.
        if (ini) {
            ConfigParserAdv parser;
            parser.readString(text, tmp);
            return true;
        }
        return parseJsonText(text).has_value();
    };
    if (!FileUtil::replaceFile(path, data, options)) throw std::runtime_error("the written file does not parse");
}

// Renders the new content (a failure to render counts as empty), encodes it
// when asked and replaces the file once the written copy reads back. Content
// whose reply would not fit the channel is refused before anything is
// written (InvalidParameterException): none of its resources could be read
// again, nor the ETag that a PATCH needs to mend it. A file system without
// room raises NoSpaceException.
ResultPair writeConfigText(const std::string& id, const Value& content, const std::function<std::string()>& render,
                           bool encode, bool ini) {
    auto& log = logger();
    if (!ConfigFile::replyFits(id, content)) {
        log.error(log::unLimitedLog, "The content of %s would be too long to be read back.", id);
        throw InvalidParameterException("Content too long.");
    }
    const auto path = ConfigFile::filePath(id);
    std::string text;
    // Rendering and encoding share one try block: whatever they throw, such as the
    // invalid_argument of convertDictToOriFormat, leaves the text empty. The test below then
    // answers with the error pair while the file is still unchanged.
    try {
        text = render();
        if (encode && !text.empty()) text = CommonUtil::encodeString(text);
    } catch (const std::exception&) {
        text.clear();
    }
    if (text.empty() || !path) {
        log.error(log::unLimitedLog, "Failed to convert file content.");
        return failure(RfErrorCode::ERROR, RfErrorCode::ERROR_INFO);
    }
    try {
        replaceVerified(id, *path, text, ini);
    } catch (const std::exception& e) {
        log.error(log::unLimitedLog, "Failed to write content to file: %s.", std::string(e.what()));
        // Lack of space leaves as an exception so that executeRequest can pass its text on to the
        // client. Other write failures become the general error pair, which the caller has to
        // check.
        if (FileUtil::isOutOfSpace(e)) throw NoSpaceException(std::string(CommonMethods::WRITE_SPACE_SHORT_MSG));
        return failure(RfErrorCode::ERROR, RfErrorCode::ERROR_INFO);
    }
    return failure(RfErrorCode::OK, RfErrorCode::OK_INFO);
}

}  // namespace

PatchConfig::PatchConfig(Value requestData_, std::string inputETag_, std::string resourceId_,
                         std::optional<std::string> subResourceId_)
    : requestData(std::move(requestData_)),
      inputETag(std::move(inputETag_)),
      resourceId(std::move(resourceId_)),
      subResourceId(std::move(subResourceId_)) {}

// Takes the id's in-progress flag. holdsFlag_ is set only on success, so a request that was turned
// away cannot end the PATCH of the one that holds the flag.
bool PatchConfig::checkStatus() {
    if (!ConfigFile::beginPatch(resourceId)) {
        logger().error(log::unLimitedLog, "Patch request %s in progress.", resourceId);
        return false;
    }
    holdsFlag_ = true;
    return true;
}

// Does nothing unless this object holds the flag, so a repeated call is harmless.
void PatchConfig::releaseStatus() {
    if (!holdsFlag_) return;
    ConfigFile::endPatch(resourceId);
    holdsFlag_ = false;
}

// Used for log texts: a path ending in "/Monitor.ini" gives "Monitor.ini", and an id without a
// file gives the id itself.
std::string PatchConfig::fileBaseName() const {
    const auto path = ConfigFile::filePath(resourceId);
    return path ? baseName(*path) : resourceId;
}

// A subclass that writes further files has to list their ids here, or executeRequest changes them
// without holding their locks.
std::vector<std::string> PatchConfig::filesWritten() const { return {resourceId}; }

ResultPair PatchConfig::executeRequest() {
    if (!checkStatus()) return failure(RfErrorCode::ERROR, RfErrorCode::ERROR_INFO);
    // Gives the flag back on each way out, including the early return after a failed lock. It is
    // declared before the locks, and locals are destroyed in reverse order, so the file locks are
    // freed first and the in-progress flag last.
    struct Release {
        PatchConfig& self;
        ~Release() { self.releaseStatus(); }
    } release{*this};
    auto& log = logger();
    // Held from the read to the write, so that a writer of another process
    // (kelocli conf, CfgMerge) can neither change the file in between nor
    // lose its own change to this one.
    std::vector<std::unique_ptr<FileWriteLock>> locks;
    try {
        for (const auto& id : filesWritten())
            if (const auto path = ConfigFile::filePath(id)) locks.push_back(std::make_unique<FileWriteLock>(*path));
    } catch (const std::exception& e) {
        log.error(log::unLimitedLog, "Failed to lock the file of %s: %s", resourceId, std::string(e.what()));
        return failure(RfErrorCode::LOAD_FILE_FAILED_ERROR, RfErrorCode::LOAD_FILE_FAILED_ERRINFO);
    }
    // The order matters: updateResource fills the etag that validateEtag compares, loadSchema
    // fills the schema that validateData uses, and modifyContent runs once the request has passed
    // both checks. A stale ETag is therefore reported before invalid data.
    try {
        ConfigFile::runPatchHook(resourceId);
        updateResource();
        validateEtag();
        loadSchema();
        validateData();
        modifyContent();
        log.info(log::unLimitedLog, "Execute patch request on %s successfully.", fileBaseName());
        return failure(RfErrorCode::OK, RfErrorCode::OK_INFO);
    } catch (const NoChangeFoundException&) {
        log.info(log::unLimitedLog, "Execute patch request on %s with no changes successfully.", fileBaseName());
        // A PATCH that changes nothing is a success for the client. A step signals it by exception
        // to skip the steps that remain.
        return failure(RfErrorCode::OK, RfErrorCode::OK_INFO);
    } catch (const InvalidParameterException&) {
        return failure(RfErrorCode::ERROR, RfErrorCode::ERROR_INFO);
    } catch (const WriteShmException&) {
        return failure(RfErrorCode::ERROR, RfErrorCode::ERROR_INFO);
    } catch (const MismatchEtagException&) {
        return failure(RfErrorCode::IF_MATCH_ERROR, RfErrorCode::IF_MATCH_ERRINFO);
    } catch (const ValidateSchemaException&) {
        return failure(RfErrorCode::SCHEMA_VALIDATE_FAILED_ERROR, RfErrorCode::SCHEMA_VALIDATE_FAILED_ERRINFO);
    } catch (const ExecFileException&) {
        return failure(RfErrorCode::LOAD_FILE_FAILED_ERROR, RfErrorCode::LOAD_FILE_FAILED_ERRINFO);
    } catch (const NoSpaceException& e) {
        // Sends the exception's own text instead of a fixed one, so the client learns that space
        // ran short.
        return failure(RfErrorCode::LOAD_FILE_FAILED_ERROR, e.what());
    } catch (const std::exception&) {
        log.exception(log::unLimitedLog, "Failed to execute patch request due to unexpected exception.");
        return failure(RfErrorCode::ERROR, RfErrorCode::ERROR_INFO);
    }
}

// --- Steps -----------------------------------------------------------------------

ConfigFile::Snapshot PatchConfig::refresh(const std::string& id) {
    // An id without a file (such as "Overview" on its own) is no load
    // failure: the PATCH cannot name anything.
    if (!ConfigFile::filePath(id)) throw std::invalid_argument("configuration id without a file: " + id);
    // Any result other than "no change" leads to a load, so a failed check of the modification
    // time is not taken for an unchanged file.
    if (ConfigFile::checkModificationTime(id).code != RfErrorCode::NO_CONTENT_CHANGE) {
        if (ConfigFile::load(id).code != RfErrorCode::OK) {
            logger().error(log::unLimitedLog, "Failed to load request resource.");
            throw ExecFileException("Failed to load request resource.");
        }
    }
    auto snap = ConfigFile::snapshot(id);
    if (!snap) {
        logger().error(log::unLimitedLog, "Failed to load request resource.");
        throw ExecFileException("Failed to load request resource.");
    }
    return std::move(*snap);
}

// Keeps two typed copies: content is what the steps edit, originalContent stays as read so that
// convertDictToOriFormat can tell which values changed. content must be copied first, because the
// next line moves the snapshot's value away.
void PatchConfig::updateResource() {
    auto snap = refresh(resourceId);
    content = snap.content;
    originalContent = std::move(snap.content);
    rawContent = std::move(snap.rawContent);
    etag = std::move(snap.etag);
    encodeRequired = snap.encodeRequired;
}

// Compares the two texts exactly. A mismatch means that the client's view of the resource is not
// the one just loaded, and going on could overwrite a change it has not seen.
void PatchConfig::validateEtag() {
    if (inputETag != etag) {
        logger().error(log::unLimitedLog, "Failed to check ETag value.");
        throw MismatchEtagException("Failed to check ETag value.");
    }
}

void PatchConfig::loadSchema() {
    std::string schemaId;
    // The sub-resource is tested first, so the monitor overview gets its own schema whatever the
    // table holds for the resource id.
    if (subResourceId == RfConstCommon::MONITOR_OVERVIEW) {
        schemaId = "RfMonitorOverview";
    } else if (const auto* found = lookup(RfConstCommon::CONFIG_PATCH_SCHEMA, resourceId)) {
        schemaId = std::string(*found);
    } else {
        throw std::invalid_argument("configuration id without a schema: " + resourceId);
    }
    std::optional<Value> read;
    try {
        read = ConfigFile::readSchema(schemaId);
    } catch (const std::exception& e) {
        logger().error(log::unLimitedLog, "Failed to load schema file: %s.", std::string(e.what()));
        throw ValidateSchemaException("Failed to load schema file.");
    }
    if (!read) {
        logger().error(log::unLimitedLog, "Schema file %s does not exist.",
                       installPath(std::string(ConstCommon::SCHEMA_PATH) + "/" + schemaId +
                                   std::string(ConstCommon::SCHEMA_SUFFIX)));
        throw ValidateSchemaException("Schema file does not exist.");
    }
    schema = std::move(*read);
}

// Completes the schema before using it: first the content information is put in, then the subclass
// may adjust nodes, for example with setIntervalBounds, and then the request is checked. The
// changes stay in this object's schema member. The argument true marks the data as client input,
// which makes properties marked "readonly" refuse a value.
void PatchConfig::validateData() {
    CommonMethods::replaceContentInfo(schema, schema, ConstCommon::SCHEMA_JSON_POINTER);
    modifySchemaContent();
    if (!SchemaValidator::executeSchema(schema, requestData, true)) {
        logger().error(log::unLimitedLog, "Invalid request data.");
        throw ValidateSchemaException("Invalid request data.");
    }
}

void PatchConfig::modifySchemaContent() { logger().debug("No schema changes for %s.", resourceId); }

// The base writes nothing: an id whose subclass does not override this step ends with [200, "OK"]
// and an unchanged file.
void PatchConfig::modifyContent() {}

void PatchConfig::setIntervalBounds(Value* node, const Value& entry) {
    if (!node || !node->is_object() || !entry.is_object()) return;
    const auto min = entry.find("minIntervalTime");
    const auto max = entry.find("maxIntervalTime");
    // Both bounds are set or neither: with one of them missing or not a number, the limits in the
    // schema file stay in force. An entry with 60 and 3600 gives "minimum" 60 and "maximum" 3600.
    if (min == entry.end() || max == entry.end() || !min->is_number() || !max->is_number()) return;
    (*node)["minimum"] = *min;
    (*node)["maximum"] = *max;
}

// --- Writing back ----------------------------------------------------------------

std::string PatchConfig::iniText(const Value& value) {
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // Items go through the same conversion, so [1, true, null] becomes "1,true," with an empty
    // text for the null.
    if (value.is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& item : value) {
            if (!first) joined += ",";
            first = false;
            joined += iniText(item);
        }
        return joined;
    }
    return toDisplayText(value);
}

void PatchConfig::checkIniText(std::string_view name, const Value& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (CommonUtil::breaksIniLine(text)) throw InvalidParameterException("Parameter holds a line break.");
        if (CommonUtil::holdsIniPercent(text)) {
            logger().error(log::unLimitedLog, CommonUtil::INI_PERCENT_REFUSED, name);
            throw InvalidParameterException("Parameter holds a percent sign.");
        }
    }
    if (value.is_array())
        for (const auto& item : value) {
            // Stricter than for a single value: a null on its own passes and is written as "", but
            // a null, a list or an object inside a list is refused.
            if (!item.is_string() && !item.is_number() && !item.is_boolean())
                throw InvalidParameterException("List item is not a scalar.");
            checkIniText(name, item);
        }
    if (value.is_object()) throw InvalidParameterException("Parameter is not a scalar.");
}

// Walks the new content, so a section or key that was removed from it is absent from the result.
// Reuse of the old text needs the key in both original and rawOriginal. With "3.10" read as 3.1,
// an unchanged 3.1 gives "3.10" again, while a new value 5 gives "5".
Value PatchConfig::convertDictToOriFormat(const Value& content, const Value& original, const Value& rawOriginal) {
    Value out = Value::object();
    for (const auto& [section, items] : content.items()) {
        if (!items.is_object()) throw std::invalid_argument("INI content outside a section: " + section);
        const Value* before = original.is_object() && original.contains(section) ? &original[section] : nullptr;
        const Value* raw = rawOriginal.is_object() && rawOriginal.contains(section) ? &rawOriginal[section] : nullptr;
        Value& target = out[section] = Value::object();
        for (const auto& [key, value] : items.items()) {
            std::string text;
            // Compared in printed form, so that a "nan" read stays as written too.
            const bool untouched = before && before->contains(key) &&
                                   toPrintedText((*before)[key]) == toPrintedText(value) && raw &&
                                   raw->contains(key) && (*raw)[key].is_string();
            if (untouched) {
                // Kept as read: "3.10" must not come back as 3.1.
                text = (*raw)[key].get<std::string>();
            } else {
                if (value.is_object()) throw std::invalid_argument("nested INI value under " + key);
                text = iniText(value);
            }
            target[key] = std::move(text);
        }
    }
    return out;
}

ResultPair PatchConfig::writeIniToFile(const std::string& id, const Value& content, const Value& original,
                                       const Value& rawOriginal, bool encode) {
    // The conversion is passed as a function so that it runs inside writeConfigText, after the
    // length check and within the try block that turns its exceptions into the error pair.
    return writeConfigText(
        id, content, [&] { return CommonUtil::formatIniStr(convertDictToOriFormat(content, original, rawOriginal)); },
        encode, true);
}

ResultPair PatchConfig::writeJsonToFile(const std::string& id, const Value& content, bool encode) {
    return writeConfigText(id, content, [&] { return toJsonText(content); }, encode, false);
}

}  // namespace kelo
