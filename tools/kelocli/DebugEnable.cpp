/*
 * Turns the parsed debug options into one text entry in the shared cache, or deletes that entry
 * when debugging is switched off. setEnable drives this: getDebugDict picks the handlers and
 * drivers from the option file's module list and keeps them, with the level table, in members, and
 * writeCache then reads those members to build and store the entry. So getDebugDict has to succeed
 * before writeCache runs. Deletion uses the same cache key as writing.
 */
#include "tools/kelocli/DebugEnable.h"

#include "lib/common/foundation/files/CacheCLib.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"

#include <algorithm>

namespace kelo::cli {
namespace {

using E = CliErrorCode;

log::Logger& logger() { return log::commonLogger(); }

constexpr std::string_view OPT_TYPE_CACHE = "cache";
constexpr std::string_view OPT_TYPE_DRIVER = "driver";

// A missing field and one that is not a string both give "", so a malformed module entry needs no
// separate handling by the caller.
std::string textOf(const Value& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

DebugEnable::DebugEnable(SignalWatch* signals) : EnableObj(VERB, OPTION_FILE, signals) {}

// The bars around the handler part are written even when a list is empty. Expiry 1060, handlers a
// and b, level 10 and driver d give "time:1060|a:10|b:10|d:1"; without d the text ends in a bar.
std::string DebugEnable::entryText(int64_t expiry, const std::vector<std::string>& logHandler,
                                   const std::string& level, const std::vector<std::string>& driverModule) {
    const std::string bar(ConstCommon::COMMON_VERTICAL_BAR);
    const std::string colon(ConstCommon::COMMON_COLON);
    std::string levels;
    for (const auto& handler : logHandler) levels += (levels.empty() ? "" : bar) + handler + colon + level;
    std::string drivers;
    for (const auto& driver : driverModule) drivers += (drivers.empty() ? "" : bar) + driver + colon + "1";
    return "time" + colon + std::to_string(expiry) + bar + levels + bar + drivers;
}

// A failed delete is only logged, so setEnable still returns its switched-off result.
void DebugEnable::deleteCache() {
    const int ret = CacheCLib::libDeleteCacheData(std::string(ConstCommon::CACHE_DEBUG_KEY));
    if (ret != 0) logger().error("delete cache fail, ret:%s, msg:%s", ret, std::string(E::RET_DEBUG_DELETE_CACHE_MSG));
}

void DebugEnable::shutDown() { deleteCache(); }

ResultPair DebugEnable::setEnable() {
    // A missing "enable" counts as off.
    if (!isTruthy(attributes().value("enable", Value(false)))) {
        deleteCache();
        return {E::RET_DEBUG_UN_ENABLE, std::string(E::RET_DEBUG_UN_ENABLE_MSG)};
    }
    if (auto failed = getDebugDict()) return *failed;
    return writeCache();
}

std::optional<ResultPair> DebugEnable::getDebugDict() {
    const Value& data = parserData();
    const auto info = data.find("debug_info");
    if (info == data.end() || !info->is_object() || !info->contains("module_list") ||
        !(*info)["module_list"].is_array())
        return ResultPair(E::RET_TRACE_READ_CONFIG_ERROR, std::string(E::RET_TRACE_READ_CONFIG_MSG));
    const Value modules = attributes().value("module", Value::array());
    const auto wanted = [&](const std::string& input) {
        return modules.is_array() && std::any_of(modules.begin(), modules.end(), [&](const Value& m) {
                   return m.is_string() && m.get<std::string>() == input;
               });
    };
    // The lists are members, so a second call would otherwise add to the first call's choice.
    logHandler.clear();
    driverModule.clear();
    std::vector<std::string> taken;
    for (const auto& entry : (*info)["module_list"]) {
        if (!entry.is_object() || !wanted(textOf(entry, "input"))) continue;
        const std::string handler = textOf(entry, "module_handler");
        // The first wanted entry for a handler decides its type: if x is listed as cache and later
        // as driver, only logHandler receives it.
        if (handler.empty() || std::find(taken.begin(), taken.end(), handler) != taken.end()) continue;
        taken.push_back(handler);
        const std::string type = textOf(entry, "opt_type");
        if (type == OPT_TYPE_CACHE) logHandler.push_back(handler);
        if (type == OPT_TYPE_DRIVER) driverModule.push_back(handler);
    }
    levelDict = info->value("level", Value());
    return std::nullopt;
}

ResultPair DebugEnable::writeCache() {
    // Returns before the cache is touched, so an earlier entry stays as it was.
    if (logHandler.empty() && driverModule.empty())
        return {E::RET_DEBUG_MODULE_NULL, std::string(E::RET_DEBUG_MODULE_NULL_MSG)};
    // Stays in force when no level is named, or the table lacks the name or maps it to null.
    std::string level = DEFAULT_LEVEL_ID;
    const Value name = attributes().value("level", Value());
    if (levelDict.is_object() && name.is_string()) {
        const auto it = levelDict.find(name.get<std::string>());
        if (it != levelDict.end() && !it->is_null()) level = toDisplayText(*it);
    }
    const Value durationValue = attributes().value("duration", Value(0));
    const int64_t duration = durationValue.is_number_integer() ? durationValue.get<int64_t>() : 0;
    // The duration is used twice: added to the current time for the expiry in the text (1000 + 60
    // gives 1060), and passed unchanged to the cache write.
    const std::string entry = entryText(CommonUtil::getCurrentTime() + duration, logHandler, level, driverModule);
    const int ret = CacheCLib::libWriteCacheData(std::string(ConstCommon::CACHE_DEBUG_KEY), entry, duration);
    if (ret != 0) {
        logger().error("write cache fail, ret:%s, msg:%s", ret, std::string(E::RET_TRACE_WRITE_CACHE_MSG));
        return {E::RET_TRACE_WRITE_CACHE_ERROR, std::string(E::RET_TRACE_WRITE_CACHE_MSG)};
    }
    return {E::RET_TRACE_OK, std::string(E::RET_TRACE_OK_MSG)};
}

}  // namespace kelo::cli
