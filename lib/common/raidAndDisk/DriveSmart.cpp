// The SMART side of the drive record: the hourly report from the report
// printer, its parse into the record, the SAS health code, and the
// temperature and power-on figures kept over short gaps.
#include "lib/common/raidAndDisk/Drives.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/raidAndDisk/DrivesState.h"
#include "lib/common/raidAndDisk/SmartText.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

#include <filesystem>

namespace kelo {

using drives::state;

namespace {

// Runs the report tool for one drive, at most once per SMART_INTERVAL, and spreads the parsed
// figures over the record. getSmartInfo gets the text from getSmartText and passes it to
// parseSmartText, which picks the parser by Protocol; the drive's kind, path and ids must already
// be known from a reading. Stamps and holds are guarded by globalItemsMutex, the page sets by
// serialMutex. The second is taken while the first is held, so code that needs both must keep that
// order.
log::Logger& logger() { return log::commonLogger(); }

constexpr uint8_t NO_TEMPERATURE = 255;

// The figure the hold gives: a fresh one is held, a missing one is bridged
// for HOLD_LIMIT + 1 readings by the held one, then the fallback.
Value held(std::map<std::string, std::pair<int64_t, Value>>& holds, const std::string& diskItem, const Value& fresh,
           const Value& fallback) {
    // A fresh figure sets the count back to 0, so only an unbroken run of missing readings uses up
    // the hold.
    if (!fresh.is_null()) {
        holds[diskItem] = {0, fresh};
        return fresh;
    }
    const auto found = holds.find(diskItem);
    if (found == holds.end()) return fallback;
    // With a limit of 2, say, three missing readings raise the count to 3 and still get the held
    // figure; the fourth finds 3 > 2 and drops it. Later ones find no entry and go straight to the
    // fallback.
    if (found->second.first > Drives::HOLD_LIMIT) {
        holds.erase(found);
        return fallback;
    }
    ++found->second.first;
    return found->second.second;
}

// The maker's log pages the drive answered at its last report; none before
// its first.
std::optional<std::set<std::string>> knownCfPages(const std::string& diskItem) {
    // None and an empty set differ for getSmartText: none makes it ask for the default page, an
    // empty set for no page.
    std::lock_guard lock(state().serialMutex);
    const auto found = state().cfSupportSets.find(diskItem);
    if (found == state().cfSupportSets.end()) return std::nullopt;
    return found->second;
}

}  // namespace

bool Drives::supportTovaneSmart() const { return get("Protocol") == "SATA" && get("MediaType") == "SSD"; }

void Drives::setAll(const Value& values) {
    for (const auto& [key, value] : values.items()) set(key, value);
}

Value Drives::getSmartInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    // Protocol, kind and path come from a reading of this object; without
    // one the report could not be parsed and would still stamp the hour.
    if (diskItem_ != id.get<std::string>()) {
        logger().debug("Drive %s not read yet, no SMART refresh.", id.get<std::string>());
        return ResultPair(200, "OK").toValue();
    }
    getSmartInfo(diskItem_);
    return ResultPair(200, "OK").toValue();
}

// A drive that is spun down is left alone and not stamped, so it gets its report at the first call
// after it spins up.
void Drives::getSmartInfo(const std::string& diskItem) {
    if (isDiskSpunDown()) return;
    // Held while the tool runs, so reports are taken one at a time, and
    // getTemperatureAndPowerOnHours waits for a running one.
    std::lock_guard lock(state().globalItemsMutex);
    const auto now = BaseLibClass::clock().now();
    const auto stamp = state().smartStamps.find(diskItem);
    if (stamp != state().smartStamps.end() && stamp->second + SMART_INTERVAL > now) return;
    const auto text = getSmartText();
    if (!text) return;
    // Stamped only once there is text, so a failed run is tried again at the next call and not an
    // interval later.
    state().smartStamps[diskItem] = now;
    parseSmartText(*text);
}

std::optional<std::string> Drives::getSmartText() {
    const std::string tool = installPath(std::string(DiskHealthPath));
    std::error_code error;
    // With the error code given, a failing check counts as a missing tool and does not throw.
    if (!std::filesystem::exists(tool, error)) return std::nullopt;
    Command command{tool};
    CommandOptions options;
    options.timeout = SMART_TOOL_TIMEOUT_SECONDS;
    if (kind_ == KIND_PCH) {
        if (!hostPath_) return std::nullopt;
        command.insert(command.end(), {"PCH", *hostPath_});
        if (supportTovaneSmart()) {
            // The first report asks for CF_PAGE. If its attribute list was read but had no CF
            // section, parseSATASmartText stores an empty set and later runs ask for no page.
            const std::set<std::string> pages =
                knownCfPages(diskItem_).value_or(std::set<std::string>{std::string(SmartText::CF_PAGE)});
            std::map<std::string, std::string> env;
            for (const auto& page : pages) env[std::string(SMART_ENV_PREFIX) + page] = "true";
            if (!env.empty()) options.env = std::move(env);
        }
    } else if (kind_ == KIND_RAID) {
        if (!adId_ || !pdId_) return std::nullopt;
        command.insert(command.end(), {"RAID", std::to_string(*adId_), std::to_string(*pdId_), std::to_string(softRaid_)});
    } else {
        return std::nullopt;
    }
    const ResultPair result = BaseLibClass::execCommandWithPara(command, std::nullopt, false, {}, options);
    if (result.code != 0 || !result.data.is_string()) return std::nullopt;
    return result.data.get<std::string>();
}

void Drives::parseSmartText(const std::string& text) {
    const Value protocol = get("Protocol");
    if (protocol == "SAS") parseSASSmartText(text);
    else if (protocol == "SATA") parseSATASmartText(text);
}

// HealthStatus is set after the report's values, so the controller's answer wins over one from the
// text; outside RAID it becomes null.
void Drives::parseSASSmartText(const std::string& text) {
    setAll(SmartText::parseSAS(text));
    set("HealthStatus", kind_ == KIND_RAID ? getSasSmartHealthSatus(adId_, pdId_) : Value());
}

// The answer holds a result code, then the two sense numbers. The library must know a text for the
// pair, but the returned string is built from the numbers: {0, 93, 16} gives "ASC = 0x5d, ASCQ =
// 0x10".
Value Drives::getSasSmartHealthSatus(std::optional<uint32_t> adId, std::optional<uint32_t> pdId) {
    if (!adId || !pdId) return nullptr;
    const std::vector<int> answer = lib().libStorelibScsiGetSmart(adId, pdId);
    if (answer.size() < 3 || answer[0] != 0) return nullptr;
    if (!lib().libStorelibScsiGetIeString(answer[1], answer[2])) return nullptr;
    return format("ASC = 0x%02x, ASCQ = 0x%02x", answer[1], answer[2]);
}

void Drives::parseSATASmartText(const std::string& text) {
    Value table = SmartText::parseSATA(text);
    // Taken out before setAll, so the wearout becomes an attribute for getPredictiveAndFaultInfo
    // and not a property of the record.
    if (const auto wearout = table.find(std::string(SmartText::MEDIA_WEAROUT)); wearout != table.end()) {
        self().setAttribute(std::string(WEAROUT_ATTRIBUTE), *wearout);
        table.erase(wearout);
    }
    setAll(table);
    // Without an attribute list the report says nothing about the pages, so the known set stays as
    // it was.
    if (table.value("AttributeItemList", Value()).is_null()) return;
    // Starts from the known set, so a page once answered stays in it even when a later report
    // lacks the section.
    std::set<std::string> pages = knownCfPages(diskItem_).value_or(std::set<std::string>{});
    if (SmartText::hasCfSection(text)) {
        pages.insert(std::string(SmartText::CF_PAGE));
        setAll(SmartText::parseCF(text, get("TovaneSpecificLogPages")));
    }
    // Locked only here because knownCfPages above takes the same mutex.
    std::lock_guard lock(state().serialMutex);
    state().cfSupportSets[diskItem_] = std::move(pages);
}

// The report's temperature comes first, then the held one, then the controller's. Power-on hours
// have no second source and become null once the hold runs out.
void Drives::getTemperatureAndPowerOnHours(const std::string& diskItem) {
    Value controllerTemperature;
    // The controller's figure counts only if the controller supports it and the value is not 255;
    // otherwise the fallback stays null.
    if (adId_ && pdInfo_ && StorageControllers::supportPDTemp(*adId_) && pdInfo_->temperature != NO_TEMPERATURE)
        controllerTemperature = int64_t{pdInfo_->temperature};
    const Value temperature = get("DriveTemperature");
    const Value hours = get("HoursOfPoweredUp");
    std::lock_guard lock(state().globalItemsMutex);
    set("Temperature", held(state().temperatureHolds, diskItem, temperature, controllerTemperature));
    set("PowerOnHours", held(state().powerOnHolds, diskItem, hours, Value()));
}

}  // namespace kelo
