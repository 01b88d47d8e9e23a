/*
 * Changes log levels in one of two ways, chosen by PermanentEnable: by rewriting level keys in two
 * INI logging files, or by writing a shared-memory debug entry that carries its own end time.
 * updateResource loads both files, keeps an untouched original beside each editable copy and
 * derives one ETag from the two. modifyContent relies on that state, checks the shape of the body
 * and hands over to the permanent or the temporary path. Refusals, failed writes and the case
 * without changes leave as exceptions.
 */
#include "lib/common/ConfigStore/LogsPatchConfig.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

constexpr std::string_view PERMANENT_ENABLE = "PermanentEnable";
constexpr std::string_view ACTIVE_TIME = "ActiveTimeInMins";
constexpr int64_t DEFAULT_ACTIVE_MINUTES = 10;

[[noreturn]] void invalidInput(std::string_view text = "Invalid request input.") {
    logger().error(log::unLimitedLog, text);
    throw InvalidParameterException(std::string(text));
}

// The number of a level name; refuses anything but the four names, which
// would otherwise reach a logging file or the debug entry as they stand.
int levelNumber(const Value& level) {
    // The type is tested first because get_ref on a value that is no string throws a JSON type
    // error instead of InvalidParameterException.
    if (level.is_string())
        if (const auto* number = lookup(RfConstCommon::LOGGING_LEVEL, level.get_ref<const std::string&>()))
            return *number;
    invalidInput();
}

// The table is keyed by logger id, so a Redfish name is found by scanning. The pointer refers to
// the table's own entry and is null for an unknown name.
const std::string_view* loggerIdOf(std::string_view redfishName) {
    for (const auto& [id, name] : RfConstCommon::LOGGING_CONFIG_REDFISH_FORMAT)
        if (name == redfishName) return &id;
    return nullptr;
}

bool isDriver(std::string_view entryName) {
    const auto& drivers = RfConstCommon::LOGGING_CONFIG_DRIVER_LIST;
    return std::find(drivers.begin(), drivers.end(), entryName) != drivers.end();
}

// Gives null for a section that is missing or no object, so callers can skip it; operator[] would
// create it.
Value* section(Value& content, const std::string& name) {
    if (!content.is_object()) return nullptr;
    const auto it = content.find(name);
    return it != content.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

LogsPatchConfig::LogsPatchConfig(Value requestData_, std::string inputETag_, std::string resourceId_,
                                 std::optional<std::string> subResourceId_)
    : PatchConfig(std::move(requestData_), std::move(inputETag_), std::move(resourceId_), std::move(subResourceId_)) {}

// Names both files, although a request may end up writing one of them or, on the temporary path,
// neither.
std::vector<std::string> LogsPatchConfig::filesWritten() const {
    return {std::string(RfConstCommon::KELO_LOGGING), std::string(RfConstCommon::KELO_LOGGING_ZIL)};
}

void LogsPatchConfig::updateResource() {
    auto common = refresh(std::string(RfConstCommon::KELO_LOGGING));
    auto zil = refresh(std::string(RfConstCommon::KELO_LOGGING_ZIL));
    // Copied first and moved second: content is edited, while originalContent stays as read and is
    // handed to the writer beside it.
    content = common.content;
    originalContent = std::move(common.content);
    rawContent = std::move(common.rawContent);
    encodeRequired = common.encodeRequired;
    // The two ETags are kept apart from the combined one so that the permanent path can tell which
    // file changed.
    comEtag = std::move(common.etag);
    zilContent = zil.content;
    zilOriginal = std::move(zil.content);
    zilRaw = std::move(zil.rawContent);
    zilEncodeRequired = zil.encodeRequired;
    zilEtag = std::move(zil.etag);
    // The Logs resource shows one ETag over both files.
    etag = CommonMethods::generateETag(Value(comEtag + zilEtag));
}

void LogsPatchConfig::modifyContent() {
    const auto levels = requestData.find(RfConstCommon::LOGGING_LOG_LEVEL);
    if (!requestData.contains(PERMANENT_ENABLE) || levels == requestData.end() || !levels->is_object() ||
        levels->empty())
        invalidInput();
    // Only a JSON true selects the permanent path; any other value of the member takes the
    // temporary one.
    if (requestData[std::string(PERMANENT_ENABLE)] == true) permanentModifyLogging();
    else temporaryModifyLogging();
}

void LogsPatchConfig::permanentModifyLogging() {
    const Value& levels = requestData[std::string(RfConstCommon::LOGGING_LOG_LEVEL)];
    const std::string levelKey(RfConstCommon::LOGGING_LEVEL_ORI);
    for (const auto& [name, level] : levels.items()) {
        const auto* id = loggerIdOf(name);
        if (!id) continue;
        // Called for its check alone, since the file takes the level's name and not its number.
        // Names without a logger id were skipped before, so their levels are not checked.
        levelNumber(level);
        Value& target = *id == "zil" ? zilContent : content;
        Value* loggerSection = section(target, "logger_" + std::string(*id) + "Logger");
        Value* handlerSection = section(target, "handler_" + std::string(*id) + "Handler");
        // Both sections must exist before either is touched, so a logger is not set to DEBUG
        // without its handler taking the requested level.
        if (!loggerSection || !handlerSection) continue;
        // The handler filters; the logger passes everything to it.
        (*loggerSection)[levelKey] = "DEBUG";
        (*handlerSection)[levelKey] = level;
    }
    // Each file is compared with its own ETag from the load, so a request that changes only the
    // zil logger leaves the common file unwritten.
    const bool commonChanged = CommonMethods::generateETag(content) != comEtag;
    const bool zilChanged = CommonMethods::generateETag(zilContent) != zilEtag;
    if (!commonChanged && !zilChanged) {
        logger().info(log::unLimitedLog, "No content changes found for %s.", resourceId);
        throw NoChangeFoundException("No content changes found.");
    }
    auto write = [](const std::string& id, const Value& changed, const Value& original, const Value& raw, bool encode) {
        if (!writeIniToFile(id, changed, original, raw, encode).ok()) {
            logger().error(log::unLimitedLog, "Failed to write file: %s.", ConfigFile::filePath(id).value_or(id));
            throw ExecFileException("Write file error");
        }
    };
    // A failed write throws, so the zil file is not attempted once the common file could not be
    // written.
    if (commonChanged)
        write(std::string(RfConstCommon::KELO_LOGGING), content, originalContent, rawContent, encodeRequired);
    if (zilChanged)
        write(std::string(RfConstCommon::KELO_LOGGING_ZIL), zilContent, zilOriginal, zilRaw, zilEncodeRequired);
}

void LogsPatchConfig::temporaryModifyLogging() {
    const Value& levels = requestData[std::string(RfConstCommon::LOGGING_LOG_LEVEL)];
    // The default of 10 applies only when the member is absent; an explicit null is kept and fails
    // the range check below.
    const Value minutes = requestData.value(std::string(ACTIVE_TIME), Value(DEFAULT_ACTIVE_MINUTES));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(ConfigFile::clock().now().time_since_epoch()).count();
    // Positive whole minutes whose end still fits the entry's time stamp.
    const int64_t limit = (std::numeric_limits<int64_t>::max() - now) / RfConstCommon::TIME_STEP;
    // A JSON integer may be held as unsigned or signed, and each is compared in its own type. Read
    // as int64_t straight away, an unsigned value above that range could wrap to a negative
    // number.
    const bool inRange = minutes.is_number_unsigned()
                             ? minutes.get<uint64_t>() > 0 && minutes.get<uint64_t>() <= static_cast<uint64_t>(limit)
                             : minutes.is_number_integer() && minutes.get<int64_t>() > 0 && minutes.get<int64_t>() <= limit;
    if (!inRange) invalidInput();
    // Cannot overflow: minutes is at most (max - now) / TIME_STEP, so now + duration fits as well.
    const int64_t duration = minutes.get<int64_t>() * RfConstCommon::TIME_STEP;

    std::string items;
    for (const auto& [name, level] : levels.items()) {
        const auto* entry = lookup(RfConstCommon::LOGGING_CONFIG_DEBUG_FORMAT, name);
        if (!entry) continue;
        // The level is checked for drivers too, although a driver's entry is written as 1 whatever
        // level was asked for.
        const int number = levelNumber(level);
        // Appended piece by piece: GCC 12 at -O3 reports a false overlap
        // (-Wrestrict) for a literal + a temporary string.
        items += '|';
        items += *entry;
        items += ':';
        items += isDriver(*entry) ? std::string("1") : std::to_string(number);
    }
    // Reached with nothing collected only if no name in the body is in the debug table, as a known
    // name either adds a piece or throws.
    if (items.empty()) invalidInput("No log level changes found.");
    // With now = 1000, duration = 600, a driver x and another entry y at level number 2, the text
    // is "time:1600|x:1|y:2".
    const std::string text = "time:" + std::to_string(now + duration) + items;
    const int ret = ConfigFile::writeDebugEntry(std::string(ConstCommon::CACHE_DEBUG_KEY), text, duration);
    if (ret != 0) {
        logger().error(log::unLimitedLog, "write cache fail, ret: %s.", ret);
        // The native code itself becomes the exception's value, not a message text.
        throw WriteShmException(ret);
    }
}

}  // namespace kelo
