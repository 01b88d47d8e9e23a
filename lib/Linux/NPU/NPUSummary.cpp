/*
 * Answers a utilisation request from the last stored record and starts a refresh for later ones.
 * getAllInfo checks the member, copies in the cached record if there is one, then passes the id
 * and bus address to a background task keyed by that id. The task finds the card and chip numbers,
 * runs the tool, parses its labelled lines and stores the result. A device's first request
 * therefore usually shows the initial values. Records and the address map are shared by the
 * process under one mutex, which is not held while the tool runs.
 */
#include "lib/Linux/NPU/NPUSummary.h"

#include "lib/Linux/NPU/NPU.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/collector/RefreshThreads.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <map>
#include <mutex>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Records are keyed by member id, while npuIdDict goes from lower-case bus address to (card, chip)
// numbers.
struct State {
    std::mutex threadLock;
    std::map<std::string, Value> npuSummaryDict;
    std::map<std::string, std::pair<std::string, std::string>> npuIdDict;
};

State& state() {
    static State s;
    return s;
}

RefreshThreads& npuSummaryThreads() {
    static RefreshThreads threads("npuDynamic");
    return threads;
}

}  // namespace

NPUSummary::NPUSummary() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::NPUSummary::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void NPUSummary::registerClass() {
    CollectorFactory::add<NPUSummary>(std::string(CLASS_PATH), {{"getAllInfo", &NPUSummary::getAllInfo}});
}

void NPUSummary::resetForTest() {
    // Join before taking the lock: a running refresh needs the same lock to store its record, so
    // waiting under it would deadlock. Clearing before the join would let a late refresh put an
    // old record back.
    npuSummaryThreads().joinAll();
    std::lock_guard lock(state().threadLock);
    state().npuSummaryDict.clear();
    state().npuIdDict.clear();
}

void NPUSummary::setNPUSummaryInfo(const std::string& id, Value record) {
    std::lock_guard lock(state().threadLock);
    state().npuSummaryDict[id] = std::move(record);
}

std::optional<Value> NPUSummary::getNPUSummaryInfo(const std::string& id) {
    std::lock_guard lock(state().threadLock);
    const auto it = state().npuSummaryDict.find(id);
    if (it == state().npuSummaryDict.end()) return std::nullopt;
    return it->second;
}

bool NPUSummary::_isLastTaskFinished(const std::string& id) { return npuSummaryThreads().isIdle(id); }

bool NPUSummary::_getDynamicInfo(const std::string& id, const std::string& bdf) {
    // The task captures copies of both strings, because it can still be running after the caller's
    // arguments are gone.
    return npuSummaryThreads().startIfIdle(id, [id, bdf] { _getUtilizationInfo(id, bdf); });
}

Value NPUSummary::_parseNPUUsages(const std::string& usages) {
    std::string text = usages;
    // Renames DDR so that one set of labels fits both wordings: "DDR Bandwidth Usage Rate" becomes
    // "Memory Bandwidth Usage Rate". The step of 6 is the length of the inserted word.
    for (size_t at = 0; (at = text.find("DDR", at)) != std::string::npos; at += 6) text.replace(at, 3, "Memory");
    // Starting from the neutral record means that a rate whose label is missing, or whose value is
    // not an integer, keeps its neutral value.
    Value record = kelo::NPUSummary::neutralUtilization();
    const std::pair<const char*, const char*> labels[] = {{"Memory", "Memory Usage Rate"},
                                                          {"Hbm", "HBM Usage Rate"},
                                                          {"MemoryBandwidth", "Memory Bandwidth Usage Rate"},
                                                          {"HbmBandwidth", "HBM Bandwidth Usage Rate"},
                                                          {"AiCore", "Aicore Usage Rate"},
                                                          {"AiCpu", "Aicpu Usage Rate"},
                                                          {"CtrlCpu", "Ctrlcpu Usage Rate"}};
    for (const auto& [member, label] : labels) {
        const auto value = CommonMethods::getValueByKey(text, std::string(label), ":", true);
        const auto n = value ? text::toInt<int64_t>(*value) : std::nullopt;
        if (n) record[member] = *n;
        else logger().debug("Cannot convert %r to integer.", value ? Value(*value) : Value());
    }
    return record;
}

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> NPUSummary::parseOverview(
    const std::string& output) {
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> entries;
    // The table's head takes the first lines.
    size_t start = 0;
    // Each round moves start just past one newline. Output with fewer than OVERVIEW_HEAD_LINES
    // newlines ends at npos and gives an empty list.
    for (int i = 0; i < OVERVIEW_HEAD_LINES && start != std::string::npos; ++i) {
        start = output.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos || start >= output.size()) return entries;
    const std::string body = output.substr(start);
    // Two lines that begin with "|": card and name, then chip and bus address.
    static const Regex pair(R"(\|(.*?)\|.*?\n\|(.*?)\|(.*?)\|.*)");
    // The lines "| 0 Name | OK |" and "| 0 | 0000:3B:00.0 | 5 |" give the groups "0 Name", "0" and
    // the address, stored as 0000:3b:00.0 with card 0 and chip 0.
    for (const auto& m : pair.findAll(body)) {
        const auto first = text::fields(m.group(body, 1));
        const auto second = text::fields(m.group(body, 2));
        const std::string address = text::lower(text::strip(m.group(body, 3)));
        // The emptiness test must precede the digit test, which reads the first word of each
        // group.
        if (first.empty() || second.empty() || address.empty()) continue;
        if (!text::allDigits(first[0]) || !text::allDigits(second[0])) continue;
        entries.push_back({address, {first[0], second[0]}});
    }
    return entries;
}

void NPUSummary::_parseNPUInfo() {
    const ResultPair overview = execCommand({std::string(NPU::NPU_TOOL), "info"});
    if (overview.code != 0 || !overview.data.is_string()) {
        logger().debug("Get NPU info failed, reason: %s.", overview.toValue());
        return;
    }
    const auto entries = parseOverview(overview.data.get<std::string>());
    // Taken only after the tool has answered and the text is parsed. Entries are merged into the
    // map, and a known address gets the new numbers.
    std::lock_guard lock(state().threadLock);
    for (const auto& [address, ids] : entries) state().npuIdDict[address] = ids;
}

// Runs the overview only while the map is empty; otherwise an unknown address simply gives no
// value.
std::optional<std::pair<std::string, std::string>> NPUSummary::_getCardAndChipId(const std::string& bdf) {
    bool empty = false;
    {
        // This lock has its own block because _parseNPUInfo takes the same mutex, which cannot be
        // locked twice by one thread. Two refreshes may both see an empty map and both fill it,
        // which does no more than repeat the work.
        std::lock_guard lock(state().threadLock);
        empty = state().npuIdDict.empty();
    }
    if (empty) _parseNPUInfo();
    std::lock_guard lock(state().threadLock);
    const auto it = state().npuIdDict.find(text::lower(bdf));
    if (it == state().npuIdDict.end()) return std::nullopt;
    return it->second;
}

// Body of the background refresh. Each failure returns before the store, so an earlier record
// stays in use.
void NPUSummary::_getUtilizationInfo(const std::string& id, const std::string& bdf) {
    const auto ids = _getCardAndChipId(bdf);
    if (!ids) {
        logger().debug("Can not get NPU Id of %s.", bdf);
        return;
    }
    const ResultPair usages =
        execCommand({std::string(NPU::NPU_TOOL), "info", "-t", "usages", "-i", ids->first, "-c", ids->second});
    if (usages.code != 0 || !usages.data.is_string()) {
        logger().debug("Failed to get NPU summary info of %s, the reason is: %s.", bdf, usages.toValue());
        return;
    }
    setNPUSummaryInfo(id, _parseNPUUsages(usages.data.get<std::string>()));
}

Value NPUSummary::getAllInfo(const CallArgs& items) {
    const Value& member = callArg(items, 0);
    // The type test comes first because the id is read as a string right after it, and the engine
    // test reads attributes that checkBdf fills.
    if (!member.is_string() || !checkBdf(member.get<std::string>()) ||
        isZipEngine(textAttribute("VendorID").value_or(""), textAttribute("DeviceID").value_or(""),
                    textAttribute("DeviceSilkScreen").value_or("")))
        return resourceNotExist().toValue();
    const std::string id = member.get<std::string>();
    setAttribute("Id", id);
    // Read before the refresh is started, so the reply carries the result of an earlier one.
    if (const auto cached = getNPUSummaryInfo(id); cached && !cached->empty()) setAttribute("Utilization", *cached);
    // When a refresh of this id is still running, no second one starts and its result serves later
    // requests.
    _getDynamicInfo(id, textAttribute("BDF").value_or(textAttribute("RootBDF").value_or("")));
    pause(SLEEP_TIME);
    return ResultPair{0, "OK"}.toValue();
}

}  // namespace kelo::Linux
