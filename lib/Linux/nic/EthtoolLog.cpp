/*
 * Keeps one text snapshot per physical port with the output of a fixed set of ethtool queries, and
 * logs what changed since the last one. getPeriodInfo resolves the port id to an interface name
 * through the cached Nic resource, getEthtoolInfoList cuts the old snapshot into blocks, and
 * handleAllEthCmd runs the queries, compares each through handleEthCmd and rewrites the file only
 * on a change. The blocks have no key but their position, so reader and writer must both follow
 * the order of OPTIONS. One mutex guards the tool check and the first-run cleanup, not the
 * queries.
 */
#include "lib/Linux/nic/EthtoolLog.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace kelo::Linux {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms SNAPSHOT_MODE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

struct State {
    std::mutex mutex;
    bool firstStart = true;
    bool toolFound = false;
};

State& state() {
    static State s;
    return s;
}

std::string separator() { return std::string(EthtoolLog::SEPARATOR_WIDTH, '-'); }

std::string snapshotDir() { return installPath(std::string(EthtoolLog::SNAPSHOT_DIR)); }

void makeSnapshotDir(const std::string& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, SNAPSHOT_MODE);
}

// The lines of one text that the other lacks, in their first-seen order and each once;
// handleEthCmd calls it in both directions to get the removed and the added lines.
std::vector<std::string> onlyIn(const std::string& from, const std::string& other) {
    const std::vector<std::string> otherLines = text::lines(other);
    const std::set<std::string> known(otherLines.begin(), otherLines.end());
    std::vector<std::string> found;
    for (const std::string& line : text::lines(from))
        if (!known.count(line) && std::find(found.begin(), found.end(), line) == found.end()) found.push_back(line);
    return found;
}

}  // namespace

bool EthtoolLog::checkEthtoolExist() {
    std::lock_guard lock(state().mutex);
    // Only success is remembered: while the tool is missing, each call probes again, so ethtool
    // installed later is picked up without a restart.
    if (!state().toolFound) state().toolFound = execCommand({"ethtool", "--version"}, std::nullopt, false, false).ok();
    return state().toolFound;
}

Value EthtoolLog::getPeriodInfo(const CallArgs& items) {
    // Must run before the block below takes the mutex, because checkEthtoolExist locks the same
    // non-recursive one.
    if (!checkEthtoolExist()) return Value();
    const std::string dir = snapshotDir();
    {
        // The first call in the process deletes the snapshots left from before. Holding the lock
        // throughout keeps another port's call from writing a snapshot that this removal would
        // then delete.
        std::lock_guard lock(state().mutex);
        if (state().firstStart) {
            std::error_code error;
            fs::remove_all(dir, error);
            try {
                makeSnapshotDir(dir);
            } catch (const std::exception& e) {
                log::commonLogger().info("Faild to handle ethtool dir: %s", e.what());
            }
            // Cleared even when the directory could not be made; handleAllEthCmd tries to make it
            // again before it writes.
            state().firstStart = false;
        }
    }
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return Value();
    const auto cached = LibAdapter::getExistResource(std::string(Nic::MODEL), LibAdapter::ALL_SLOT, {id});
    if (!cached || !cached->is_object() || cached->value("PortType", Value()) != "Physical") return Value();
    const Value name = cached->value("NICName", Value());
    if (!name.is_string()) return Value();
    const std::string path = dir + "/" + id.get<std::string>();
    handleAllEthCmd(getEthtoolInfoList(getFileContent(path)), name.get<std::string>(), path);
    return Value();
}

std::vector<std::string> EthtoolLog::getEthtoolInfoList(const std::optional<std::string>& content) {
    const std::vector<std::string> empty(OPTIONS.size());
    if (!content) return empty;
    std::vector<std::string> pieces = text::split(*content, separator());
    // Each block starts with the separator, so the split yields an empty piece before the first:
    // 10 options give 11 pieces. Another count means a damaged file, and all blocks then count as
    // empty rather than being matched to the wrong query.
    if (pieces.size() != OPTIONS.size() + 1) return empty;
    return {pieces.begin() + 1, pieces.end()};
}

void EthtoolLog::handleAllEthCmd(const std::vector<std::string>& oldResults, const std::string& name,
                                 const std::string& path) {
    std::string content;
    bool changed = false;
    for (size_t n = 0; n < OPTIONS.size(); ++n) {
        const std::string command =
            OPTIONS[n].empty() ? "ethtool " + name : "ethtool " + std::string(OPTIONS[n]) + " " + name;
        // A stored block is the command line, a newline and the result. Once stripped, a block
        // with an empty result has no newline left and gives an empty old result.
        const std::string block = n < oldResults.size() ? text::strip(oldResults[n]) : "";
        const size_t newline = block.find('\n');
        const std::string oldResult = newline == std::string::npos ? "" : text::strip(block.substr(newline + 1));
        const auto [differs, result] = handleEthCmd(command, oldResult);
        changed = changed || differs;
        // Unchanged and failed queries are written too, since a rewrite replaces the whole file
        // and the next read expects every block.
        content += separator() + "\n" + command + ":\n" + result + "\n";
        pause(READ_PAUSE);
    }
    if (!changed) return;
    try {
        const std::string dir = fs::path(path).parent_path().string();
        if (!fs::is_directory(dir)) {
            fs::remove_all(dir);
            makeSnapshotDir(dir);
        }
        std::ofstream out(path, std::ios::trunc);
        out << content;
        // Closed before the check, so that an error in flushing the buffered text is seen as well.
        out.close();
        if (!out) throw std::runtime_error("write failed: " + path);
        fs::permissions(path, SNAPSHOT_MODE);
    } catch (const std::exception& e) {
        log::commonLogger().info("Failed to log ethtool info for: %s", e.what());
    }
}

std::pair<bool, std::string> EthtoolLog::handleEthCmd(const std::string& command, const std::string& oldResult) {
    const ResultPair out = execCommand(text::split(command, " "), std::nullopt, false, false);
    // Reporting no change keeps a passing failure from wiping the stored result or causing a
    // rewrite.
    if (out.code != 0) return {false, oldResult};
    const std::string current = text::strip(out.data.is_string() ? out.data.get<std::string>() : out.message());
    if (current == oldResult) return {false, current};
    // With one side empty, as on a port's first snapshot, there is nothing useful to compare, so
    // the texts go to the debug log only.
    if (!oldResult.empty() && !current.empty()) {
        log::commonLogger().info("%s result has changed, from '%s' changes to '%s'.", command,
                                 text::join(onlyIn(oldResult, current), ", "), text::join(onlyIn(current, oldResult), ", "));
    } else {
        log::commonLogger().debug("%s result, last: %s, current: %s.", command, oldResult, current);
    }
    return {true, current};
}

void EthtoolLog::registerClass() {
    // The registry calls getAllInfo at a timer's first run and the action's
    // own getter afterwards: both take the snapshot.
    CollectorFactory::add<EthtoolLog>(std::string(CLASS_PATH), {{"getAllInfo", &EthtoolLog::getPeriodInfo},
                                                                {"getPeriodInfo", &EthtoolLog::getPeriodInfo}});
}

void EthtoolLog::resetForTest() {
    std::lock_guard lock(state().mutex);
    state().firstStart = true;
    state().toolFound = false;
}

}  // namespace kelo::Linux
