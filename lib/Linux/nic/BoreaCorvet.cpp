/*
 * Runs the card tools with "info", turns their text into one record per PCI function and keeps the
 * records per tool. getItems decides whether a tool has to run; parsed output is appended to the
 * stored list, and callers receive copies of it. The lookups by address or interface name join the
 * lists of the tools and scan them. Two mutexes share the work: the run mutex is taken first and
 * the list mutex inside it, and new code must keep that order.
 */
#include "lib/Linux/nic/BoreaCorvet.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Regex.h"

#include <map>
#include <mutex>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// hasRun is set after a failed or empty run too, so it settles nothing alone: needsRun also wants
// a non-empty record list.
struct ToolState {
    std::vector<CorvetInfo> records;
    bool hasRun = false;
};

struct State {
    // Serialises the tool runs; held across a run, never by a reader.
    std::mutex boreaCorvetMutex;
    // Guards the record lists and flags, held only to copy or replace them.
    std::mutex listMutex;
    std::map<std::string, ToolState, std::less<>> tools;
};

State& state() {
    static State s;
    return s;
}

bool isKnownTool(std::string_view name) {
    for (const auto tool : BoreaCorvet::TOOL_LIST)
        if (tool == name) return true;
    return false;
}

// Whether the tool is to run: found on the tool search path and without a
// run that listed a card.
bool needsRun(const std::string& tool) {
    {
        // The lock ends with this block, so the search for the program below does not hold up
        // readers.
        std::lock_guard lock(state().listMutex);
        const auto it = state().tools.find(tool);
        if (it != state().tools.end() && it->second.hasRun && !it->second.records.empty()) return false;
    }
    return CommandManage::resolveProgram(tool).has_value();
}

std::vector<CorvetInfo> records(const std::string& tool) {
    std::lock_guard lock(state().listMutex);
    const auto it = state().tools.find(tool);
    return it == state().tools.end() ? std::vector<CorvetInfo>{} : it->second.records;
}

}  // namespace

// Pairs the i-th card name with the i-th section, the text between one card heading and the next.
// A body line "|----0000:01:00.0(NIC:eth2)" gives bdf "0000:01:00.0" and nicName "eth2".
std::vector<CorvetInfo> BoreaCorvet::parseInfo(const std::string& output, const std::string& toolName) {
    static const Regex cardName(R"(-+(corvet\d+)\(.*?\))");
    static const Regex sectionCut(R"(\|-+corvet\d+)");
    static const Regex function(R"(-+(.*?)\(NIC:(.*?)\))");
    std::vector<std::string> names;
    for (const auto& m : cardName.findAll(output)) names.push_back(m.group(output, 1));
    std::vector<std::string> sections;
    const auto cuts = sectionCut.findAll(output);
    for (size_t i = 0; i < cuts.size(); ++i) {
        // The last section has no following heading and runs to the end of the output.
        const size_t end = i + 1 < cuts.size() ? cuts[i + 1].begin : output.size();
        sections.push_back(output.substr(cuts[i].end, end - cuts[i].end));
    }
    std::vector<CorvetInfo> out;
    // Stops at the shorter list, so a name without a section yields no records.
    for (size_t i = 0; i < names.size() && i < sections.size(); ++i) {
        const std::string& body = sections[i];
        // Restarts for every card: the functions of each are numbered 0, 1, 2 in listing order.
        int port = 0;
        for (const auto& m : function.findAll(body)) {
            CorvetInfo info;
            info.cardName = names[i];
            info.bdf = m.group(body, 1);
            info.nicName = m.group(body, 2);
            info.portName = std::to_string(port++);
            info.toolName = toolName;
            info.driverName = std::string(DRIVER_NAME);
            out.push_back(std::move(info));
        }
    }
    return out;
}

std::vector<CorvetInfo> BoreaCorvet::getItems(const std::string& toolName) {
    // An unknown name gets an empty list, because entries are created only past this check.
    if (!isKnownTool(toolName) || !needsRun(toolName)) return records(toolName);
    std::lock_guard run(state().boreaCorvetMutex);
    // Another thread may have run the tool meanwhile.
    if (!needsRun(toolName)) return records(toolName);
    const ResultPair result = CommandManage::execCommand({toolName, "info"});
    const std::string output = result.data.is_string() ? result.data.get<std::string>() : toDisplayText(result.data);
    const std::string lowered = text::lower(output);
    // Exit code 0 is not enough: "error" or "failed" in any letter case also makes the run a
    // failure.
    if (result.code != 0 || text::contains(lowered, "error") || text::contains(lowered, "failed")) {
        logger().debug("%s info failed: %s", toolName, output);
        std::lock_guard lock(state().listMutex);
        // The records stay empty here, so the next call tries the tool again.
        state().tools[toolName].hasRun = true;
        return state().tools[toolName].records;
    }
    std::vector<CorvetInfo> parsed = parseInfo(output, toolName);
    std::lock_guard lock(state().listMutex);
    ToolState& tool = state().tools[toolName];
    // needsRun was true under the run mutex, so the stored list is still empty and appending
    // cannot double a card.
    tool.records.insert(tool.records.end(), parsed.begin(), parsed.end());
    tool.hasRun = true;
    std::string listed;
    for (const auto& r : tool.records) listed += " " + r.cardName + "/" + r.bdf + "/" + r.nicName + "/" + r.portName;
    logger().debug("%s records:%s, has run: True", toolName, listed);
    return tool.records;
}

std::vector<CorvetInfo> BoreaCorvet::getBoreaCorvetTotalItem() {
    std::vector<CorvetInfo> all;
    for (const auto tool : TOOL_LIST) {
        const auto items = getItems(std::string(tool));
        all.insert(all.end(), items.begin(), items.end());
    }
    return all;
}

// One matching argument is enough; with both absent the answer is false.
bool BoreaCorvet::isBoreaCorvet(const std::optional<std::string>& bdf, const std::optional<std::string>& nicName) {
    for (const auto& r : getBoreaCorvetTotalItem())
        if ((bdf && r.bdf == *bdf) || (nicName && r.nicName == *nicName)) return true;
    return false;
}

// The first match wins, so the earlier tool in TOOL_LIST takes precedence.
std::optional<CorvetInfo> BoreaCorvet::getCorvetInfoByBdf(const std::string& bdf) {
    for (const auto& r : getBoreaCorvetTotalItem())
        if (r.bdf == bdf) return r;
    return std::nullopt;
}

void BoreaCorvet::resetForTest() {
    // Waits for a tool run in progress, which could otherwise store its records after the clear.
    std::lock_guard run(state().boreaCorvetMutex);
    std::lock_guard lock(state().listMutex);
    state().tools.clear();
}

}  // namespace kelo::Linux
