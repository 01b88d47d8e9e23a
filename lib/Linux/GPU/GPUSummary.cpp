/*
 * Answers utilisation requests from the last record stored for each GPU. An id without a record
 * runs nvidia-smi in the calling thread and stores the parsed result; an id with one gets that
 * record, and a refresh is started for later requests. Request and refresh threads share the two
 * maps in State, whose lock is held for map access and not while the tool runs. Repeated failures
 * replace a record by nulls, and a success resets the count.
 */
#include "lib/Linux/GPU/GPUSummary.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/collector/RefreshThreads.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <map>
#include <mutex>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

struct State {
    std::mutex threadLock;
    std::map<std::string, Value> gpuSummaryDict;
    // Failed runs in a row, per GPU: one GPU's failures never clear another's record.
    std::map<std::string, int> errTimes;
};

State& state() {
    static State s;
    return s;
}

RefreshThreads& gpuSummaryThreads() {
    static RefreshThreads threads("gpuDynamic");
    return threads;
}

}  // namespace

GPUSummary::GPUSummary() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::GPUSummary::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void GPUSummary::registerClass() {
    CollectorFactory::add<GPUSummary>(std::string(CLASS_PATH), {{"getAllInfo", &GPUSummary::getAllInfo}});
}

void GPUSummary::resetForTest() {
    // The join comes before the lock: a running refresh needs the same lock to store its result,
    // so joining while holding it would deadlock.
    gpuSummaryThreads().joinAll();
    std::lock_guard lock(state().threadLock);
    state().gpuSummaryDict.clear();
    state().errTimes.clear();
}

void GPUSummary::setGPUSummaryInfo(const std::string& id, Value record) {
    std::lock_guard lock(state().threadLock);
    state().gpuSummaryDict[id] = std::move(record);
}

std::optional<Value> GPUSummary::getGPUSummaryInfo(const std::string& id) {
    std::lock_guard lock(state().threadLock);
    const auto it = state().gpuSummaryDict.find(id);
    if (it == state().gpuSummaryDict.end()) return std::nullopt;
    return it->second;
}

Value GPUSummary::parseUtilization(const std::string& text) {
    Value record = kelo::GPUSummary::neutralUtilization();
    const std::pair<const char*, const char*> labels[] = {
        {"Gpu", "GPU"}, {"Memory", "Memory"}, {"Encoder", "Encoder"}, {"Decoder", "Decoder"}};
    for (const auto& [label, member] : labels) {
        const auto after = CommonMethods::getValueByKey(text, std::string(label));
        if (!after) continue;
        // Takes the first run of digits after the label: "7%" gives 7. Text without a digit leaves
        // b and e at its end, the empty piece converts to no number, and the member stays null.
        size_t b = 0;
        while (b < after->size() && !((*after)[b] >= '0' && (*after)[b] <= '9')) ++b;
        size_t e = b;
        while (e < after->size() && (*after)[e] >= '0' && (*after)[e] <= '9') ++e;
        if (const auto n = text::toInt<int64_t>(std::string_view(*after).substr(b, e - b))) record[member] = *n;
    }
    return record;
}

void GPUSummary::_getUtilizationInfo(const std::string& id, const std::string& bdf) {
    const ResultPair result = execCommand({"nvidia-smi", "-q", "-d", "UTILIZATION", "-i", bdf});
    if (result.code != 0 || !result.data.is_string()) {
        {
            std::lock_guard lock(state().threadLock);
            // A new id starts at 0. Failures one and two leave the record as it is, the third
            // stores nulls, and later ones store them again until a success.
            if (++state().errTimes[id] >= MAX_ERR_TIMES)
                state().gpuSummaryDict[id] = kelo::GPUSummary::neutralUtilization();
        }
        logger().debug("nvidia-smi can not get %s BDF info, reason: %s", id, result.toValue());
        return;
    }
    const Value record = parseUtilization(result.data.get<std::string>());
    std::lock_guard lock(state().threadLock);
    state().errTimes[id] = 0;
    state().gpuSummaryDict[id] = record;
}

bool GPUSummary::_getDynamicInfo(const std::string& id, const std::string& bdf) {
    // The id and address are captured by value because the thread can outlive this call and its
    // references.
    return gpuSummaryThreads().startIfIdle(id, [id, bdf] { _getUtilizationInfo(id, bdf); });
}

Value GPUSummary::getAllInfo(const CallArgs& items) {
    const Value& member = callArg(items, 0);
    if (!member.is_string() || !checkBdf(member.get<std::string>())) return resourceNotExist().toValue();
    const std::string id = member.get<std::string>();
    setAttribute("Id", id);
    // The tool selects the device by its own address.
    const std::string bdf = textAttribute("BDF").value_or(textAttribute("RootBDF").value_or(""));
    if (const auto cached = getGPUSummaryInfo(id)) {
        // The answer is set before the refresh starts, so it holds the previous measurement even
        // if the tool finishes during the pause.
        setAttribute("Utilization", *cached);
        _getDynamicInfo(id, bdf);
        pause(SLEEP_TIME);
        return Value();
    }
    _getUtilizationInfo(id, bdf);
    // After a failed first run there may be no record yet; Utilization then keeps its initial
    // value, and the next request measures in the foreground again.
    if (const auto measured = getGPUSummaryInfo(id)) setAttribute("Utilization", *measured);
    return Value();
}

}  // namespace kelo::Linux
