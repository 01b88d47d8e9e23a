/*
 * Changes a single timer entry of the monitor file. The constructor turns the Redfish timer name
 * into the file's name, and timerEntry looks the entry up in content whenever a step needs it. The
 * client's ETag is compared with that entry alone, while the test for changes and the write cover
 * the whole content. applyTimerBody holds the merge rules and uses no member state, which lets the
 * overview PATCH apply it to each of its timers.
 */
#include "lib/common/ConfigStore/MonitorTimerPatchConfig.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/log/Log.h"

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Follows the names down from root and gives null at the first one that is missing or whose parent
// is no object; nothing is created on the way.
Value* findPath(Value& root, std::initializer_list<std::string_view> names) {
    Value* node = &root;
    for (const auto name : names) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(name);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

}  // namespace

MonitorTimerPatchConfig::MonitorTimerPatchConfig(Value requestData_, std::string inputETag_, std::string resourceId_,
                                                 std::optional<std::string> subResourceId_)
    : PatchConfig(std::move(requestData_), std::move(inputETag_), std::move(resourceId_),
                  subResourceId_ ? std::optional<std::string>(entryName(*subResourceId_)) : std::nullopt) {}

// One timer is stored under another name than Redfish shows; the rest pass through unchanged.
std::string MonitorTimerPatchConfig::entryName(const std::string& redfishName) {
    return redfishName == RfConstCommon::TIMER_LOCALEVENT ? std::string(RfConstCommon::TIMER_EVENTCHECK)
                                                          : redfishName;
}

// The reference points into content, so edits through it are part of what modifyContent writes. It
// must not be kept once content is replaced. A request without a sub-resource, or for a missing or
// empty entry, is refused here.
Value& MonitorTimerPatchConfig::timerEntry() {
    if (subResourceId && content.is_object()) {
        const auto it = content.find(*subResourceId);
        if (it != content.end() && it->is_object() && !it->empty()) return *it;
    }
    logger().error(log::unLimitedLog, "Invalid request input.");
    throw InvalidParameterException("Invalid request input.");
}

void MonitorTimerPatchConfig::validateEtag() {
    // The timer's own ETag, as its resource shows it; a timer the file lacks
    // cannot be changed at all.
    if (inputETag != CommonMethods::generateETag(timerEntry())) {
        logger().error(log::unLimitedLog, "Failed to check ETag value.");
        throw MismatchEtagException("Failed to check ETag value.");
    }
}

void MonitorTimerPatchConfig::modifySchemaContent() {
    setIntervalBounds(findPath(schema, {"definitions", "MonitorTimer", "properties", "IntervalInSeconds"}),
                      timerEntry());
}

void MonitorTimerPatchConfig::applyTimerBody(Value& entry, const Value& body) {
    if (!entry.is_object() || !body.is_object()) return;
    const std::string descriptionName(RfConstCommon::MONITOR_CONFIG_REDFISH_FORMAT[0].second);
    // Checked before any field is copied, so a refused body leaves this entry as it was.
    if (const auto description = body.find(descriptionName);
        description != body.end() && ConfigFile::descriptionTooLong(*description)) {
        logger().error(log::unLimitedLog, "The length of the value of %s is greater than %d.", descriptionName,
                       static_cast<int64_t>(RfConstCommon::MONITOR_DESCRIPTION_MAX_LENGTH));
        throw InvalidParameterException("Description too long.");
    }
    for (const auto& [field, redfishName] : RfConstCommon::MONITOR_CONFIG_REDFISH_FORMAT) {
        const auto given = body.find(redfishName);
        const auto current = entry.find(field);
        // Only a field the entry already holds with a value is replaced: a body can neither add a
        // field nor clear one with null.
        if (given == body.end() || given->is_null() || current == entry.end() || current->is_null()) continue;
        *current = *given;
    }
    const auto status = body.find(RfConstCommon::TIMER_ACTION_ENABLED);
    const auto actions = entry.find(RfConstCommon::TIMER_ACTION);
    if (status == body.end() || !status->is_object() || actions == entry.end() || !actions->is_object()) return;
    for (auto& [actionKey, action] : actions->items()) {
        // The part before the first underscore selects the switch in the body: "Abc_Def_1" is
        // looked up as "Abc", so all actions with that prefix follow the same switch.
        const auto underscore = actionKey.find('_');
        if (underscore == std::string::npos || !action.is_object()) continue;
        const auto model = status->find(actionKey.substr(0, underscore));
        if (model == status->end() || !model->is_object()) continue;
        const auto enabled = model->find(RfConstCommon::TIMER_ENABLE_REDFISH);
        const auto disable = action.find(RfConstCommon::TIMER_DISABLE_ORI);
        // The file keeps the opposite sense, so an enabled flag of true is stored as false. An
        // action without a disable value is skipped, not given one.
        if (enabled == model->end() || !enabled->is_boolean() || disable == action.end() || disable->is_null())
            continue;
        *disable = !enabled->get<bool>();
    }
}

void MonitorTimerPatchConfig::modifyContent() {
    applyTimerBody(timerEntry(), requestData);
    // This compares the whole content, unlike validateEtag, which hashes only the timer's entry.
    if (CommonMethods::generateETag(content) == etag) {
        logger().info(log::unLimitedLog, "No content changes found for %s.", resourceId);
        throw NoChangeFoundException("No content changes found.");
    }
    if (!writeJsonToFile(resourceId, content, encodeRequired).ok()) throw ExecFileException("Write file error");
}

}  // namespace kelo
