/*
 * Joins two sources of accelerator facts: the PCI members found through inherited helpers and the
 * text printed by the vendor's command line tool. A list request finds the members and, if the
 * chip map is empty, fills it with a few worker threads. A member request checks the id, finds its
 * chip in that map by bus address, reads driver and firmware versions from the tool and adds the
 * lspci description. Member requests do not build the map, so driver facts need an earlier list.
 * The map is shared by the whole process and guarded by one mutex.
 */
#include "lib/Linux/NPU/NPU.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/NPU/NPUSummary.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The map is keyed by lower-case bus address. The set holds the (card, chip) pairs already looked
// up with success, and both are changed under the same lock.
struct State {
    std::mutex lock;
    std::map<std::string, NPUChipInfo> _chipInfoDict;
    std::set<std::pair<std::string, std::string>> _cachedId;
};

State& state() {
    static State s;
    return s;
}

// The value of a label: the text after its first ":" on the first line
// holding it.
std::optional<std::string> valueOf(const std::string& text, const std::string& label) {
    // The label text must match the tool's output; a label that is not found gives no value, which
    // callers turn into an empty string or pass on as it is.
    return CommonMethods::getValueByKey(text, label, ":", true);
}

}  // namespace

NPU::NPU() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::NPU::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void NPU::registerClass() {
    CollectorFactory::add<NPU>(std::string(CLASS_PATH),
                               {{"getAllInfo", &NPU::getAllInfo}, {"getDynamicInfo", &NPU::getDynamicInfo}});
}

void registerNpuCollectors() {
    NPU::registerClass();
    NPUSummary::registerClass();
}

// Both containers must go together: with the set left filled, procOneChipIdMap would return early
// for known pairs and the map would stay empty.
void NPU::resetForTest() {
    std::lock_guard lock(state().lock);
    state()._chipInfoDict.clear();
    state()._cachedId.clear();
}

// Returns a copy, so the caller can use it after the lock is released. The address may be in
// either case.
std::optional<NPUChipInfo> NPU::chipInfo(const std::string& bdf) {
    std::lock_guard lock(state().lock);
    const auto it = state()._chipInfoDict.find(text::lower(bdf));
    if (it == state()._chipInfoDict.end()) return std::nullopt;
    return it->second;
}

bool NPU::chipMapEmpty() {
    std::lock_guard lock(state().lock);
    return state()._chipInfoDict.empty();
}

// Lists the chips with one tool call, then lets CHIP_WORKERS threads take (card, chip) pairs from
// a queue until it is empty. A failed listing leaves the map as it was.
void NPU::buildChipMapping() {
    CommandOptions options;
    options.timeout = CHIP_MAPPING_TIMEOUT;
    const ResultPair listed = execCommandWithPara({std::string(NPU_TOOL), "info", "-m"},
                                                  Command{"grep", std::string(CHIP_FAMILY)}, false, {}, options);
    if (listed.code != 0 || !listed.data.is_string()) {
        logger().debug("Failed to get npu chip mapping relationship, ret:%s.", listed.toValue());
        return;
    }
    std::deque<std::pair<std::string, std::string>> pairs;
    for (const std::string& line : text::lines(listed.data.get_ref<const std::string&>())) {
        const auto words = text::fields(line);
        // Card and chip numbers go to the tool as arguments: digits only.
        if (words.size() >= 2 && text::allDigits(words[0]) && text::allDigits(words[1]))
            pairs.emplace_back(words[0], words[1]);
    }
    std::mutex queueLock;
    auto worker = [&] {
        while (true) {
            std::pair<std::string, std::string> next;
            {
                // The lock covers the emptiness test and the removal together, so two workers
                // cannot take the same pair. It is released before the slow tool call, which is
                // what lets the workers overlap.
                std::lock_guard lock(queueLock);
                if (pairs.empty()) return;
                next = std::move(pairs.front());
                pairs.pop_front();
            }
            // An exception that leaves a thread's function ends the process. Caught here, it costs
            // one chip and the worker goes on with the next pair.
            try {
                procOneChipIdMap(next.first, next.second);
            } catch (const std::exception& e) {
                logger().error("Failed to map npu chip %s of npu %s: %s", next.second, next.first, e.what());
            }
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < CHIP_WORKERS; ++i) workers.emplace_back(worker);
    // The workers use the local queue and its mutex by reference, so they must end before this
    // method returns.
    for (auto& w : workers) w.join();
}

// Looks up one chip and files it under its bus address. The state lock is not held while the tool
// runs, and a failure marks nothing, so a later build asks for the pair again.
void NPU::procOneChipIdMap(const std::string& npuId, const std::string& chipId) {
    {
        std::lock_guard lock(state().lock);
        if (state()._cachedId.count({npuId, chipId})) {
            logger().debug("Hit cache, npu id:%s, chip id:%s.", npuId, chipId);
            return;
        }
    }
    const ResultPair board = execCommand({std::string(NPU_TOOL), "info", "-t", "board", "-i", npuId, "-c", chipId});
    if (board.code != 0 || !board.data.is_string()) {
        logger().debug("Failed to get npu chip info, ret:%s, npu id:%s, chip id:%s.", board.toValue(), npuId, chipId);
        return;
    }
    const std::string& text = board.data.get_ref<const std::string&>();
    const auto bdf = valueOf(text, "PCIe Bus Info");
    if (!bdf || bdf->empty()) {
        logger().debug("Failed to get npu chip bdf info, ret:%s, npu id:%s, chip id:%s.", board.toValue(), npuId,
                       chipId);
        return;
    }
    // The address is lowered here because chipInfo searches with a lowered key. A missing type or
    // name becomes an empty string and does not stop the chip from being mapped.
    NPUChipInfo info{text::lower(*bdf), npuId, chipId, valueOf(text, "Chip Type").value_or(""),
                     valueOf(text, "Chip Name").value_or("")};
    std::lock_guard lock(state().lock);
    state()._chipInfoDict[info.bdf] = info;
    state()._cachedId.insert({npuId, chipId});
}

// Without an id this fills the member list; with one it fills that member's attributes. Null means
// success in both cases, and a member that fails its check gives the not-found pair.
Value NPU::getAllInfo(const CallArgs& args) {
    const Value& id = callArg(args, 0);
    if (id.is_null()) {
        getBdfInfo();
        removeZIPEngine();
        // A host without members never starts the tool here. Since the test is for an empty map, a
        // build that failed outright is tried again by the next list.
        if (!items().empty() && chipMapEmpty()) buildChipMapping();
        return Value();
    }
    const Value dynamic = getDynamicInfo(args);
    if (!dynamic.is_null()) return dynamic;
    getStaticInfo(id.get<std::string>());
    return Value();
}

Value NPU::getDynamicInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    setAttribute("Id", id);
    // A kept object checks its member once.
    if (attribute("RootBDF").is_null()) {
        // checkBdf has to come first, because the tests after it read attributes that it fills
        // from the device.
        if (!checkBdf(id.get<std::string>()) ||
            isZipEngine(textAttribute("VendorID").value_or(""), textAttribute("DeviceID").value_or(""),
                        textAttribute("DeviceSilkScreen").value_or("")) ||
            !textAttribute("RootBDF") || !textAttribute("BDF")) {
            // A set RootBDF means the member has passed its check. Clearing it makes the next call
            // on this object check again instead of accepting the rejected id.
            setAttribute("RootBDF", nullptr);
            return resourceNotExist().toValue();
        }
    }
    const std::string dir = localBdfPath();
    // Without a driver link the tool is not asked, but null is still returned, so getAllInfo goes
    // on to add the lspci description.
    if (!HostPaths::resolve(dir + "/driver")) {
        logger().debug("%s has no driver link.", dir);
        return Value();
    }
    getDrvAndFwInfo();
    pause(SLEEP_TIME);
    logger().debug("NPU_%s getDynamicInfo end.", id);
    return Value();
}

void NPU::getDrvAndFwInfo() {
    const std::string bdf = textAttribute("BDF").value_or("");
    const auto chip = chipInfo(bdf);
    if (!chip) {
        logger().debug("Failed to get npu chip info, bdf:%s", bdf);
        return;
    }
    setAttribute("DriverName", chip->chipType + chip->chipName);
    // No -c argument is given, so this asks about the card as a whole, unlike the per-chip call in
    // procOneChipIdMap.
    const ResultPair board = execCommand({std::string(NPU_TOOL), "info", "-t", "board", "-i", chip->npuId});
    if (board.code != 0 || !board.data.is_string()) {
        logger().debug("Failed to get npu module info, bdf:%s, npu id:%s", bdf, chip->npuId);
        return;
    }
    const std::string& text = board.data.get_ref<const std::string&>();
    setTextAttribute("BoardID", valueOf(text, "Board ID"));
    setTextAttribute("DriverVersion", valueOf(text, "Software Version"));
    setTextAttribute("FirmwareVersion", valueOf(text, "Firmware Version"));
    logger().debug("NPU get driver and firmware info end, bdf:%s, npu id:%s, chip id:%s", bdf, chip->npuId,
                   chip->chipId);
}

void NPU::getStaticInfo(const std::string& id) {
    const auto shortBdf = subBDF(textAttribute("BDF"));
    if (shortBdf) {
        const std::string out = getLspciInfo(*shortBdf);
        for (const std::string& line : text::lines(out)) {
            // The address contains a colon itself, so it is skipped before the separator is
            // searched. From "3b:00.0 Processing accelerators: Some Device (rev 20)" the text
            // after the address is cut at its first colon, leaving "Some Device (rev 20)".
            const size_t at = line.find(*shortBdf);
            if (at == std::string::npos) continue;
            const std::string after = line.substr(at + shortBdf->size());
            const size_t colon = after.find(':');
            if (colon != std::string::npos) setAttribute("Description", text::strip(after.substr(colon + 1)));
            break;
        }
    }
    logger().debug("NPU_%s getStaticInfo end.", id);
}

}  // namespace kelo::Linux
