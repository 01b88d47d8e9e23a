/*
 * Applies one PATCH body to several timers of the monitor file and writes the file once. Both
 * overrides walk the timer whitelist and find each entry under the name
 * MonitorTimerPatchConfig::entryName gives; timers the file lacks are skipped. The schema step
 * sets interval bounds from each entry, and the content step merges the timer bodies by the same
 * rules as a single-timer PATCH.
 */
#include "lib/common/ConfigStore/MonitorOverviewPatchConfig.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/ConfigStore/MonitorTimerPatchConfig.h"

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// An empty entry counts as missing, as it does in MonitorTimerPatchConfig::timerEntry.
Value* entryOf(Value& content, std::string_view redfishName) {
    if (!content.is_object()) return nullptr;
    const auto it = content.find(MonitorTimerPatchConfig::entryName(std::string(redfishName)));
    if (it == content.end() || !it->is_object() || it->empty()) return nullptr;
    return &*it;
}

}  // namespace

void MonitorOverviewPatchConfig::modifySchemaContent() {
    for (const auto name : RfConstCommon::MONITOR_TIMER_WHITELIST) {
        const Value* entry = entryOf(content, name);
        if (!entry) continue;
        Value* node = &schema;
        // The schema is searched by the Redfish name, while the entry was found under the file's
        // name, which can differ.
        for (const auto step : {std::string_view("definitions"), std::string_view("MonitorOverview"),
                                std::string_view("properties"), name, std::string_view("properties"),
                                std::string_view("IntervalInSeconds")}) {
            if (!node->is_object()) {
                node = nullptr;
                break;
            }
            const auto it = node->find(step);
            if (it == node->end()) {
                node = nullptr;
                break;
            }
            node = &*it;
        }
        setIntervalBounds(node, *entry);
    }
}

void MonitorOverviewPatchConfig::modifyContent() {
    for (const auto name : RfConstCommon::MONITOR_TIMER_WHITELIST) {
        Value* entry = entryOf(content, name);
        const auto body = requestData.find(name);
        if (!entry || body == requestData.end()) continue;
        MonitorTimerPatchConfig::applyTimerBody(*entry, *body);
    }
    // Compared once after all timers are merged, so a change in one timer is enough to write the
    // file.
    if (CommonMethods::generateETag(content) == etag) {
        logger().info(log::unLimitedLog, "No content changes found for %s.", resourceId);
        throw NoChangeFoundException("No content changes found.");
    }
    if (!writeJsonToFile(resourceId, content, encodeRequired).ok()) throw ExecFileException("Write file error");
}

}  // namespace kelo
