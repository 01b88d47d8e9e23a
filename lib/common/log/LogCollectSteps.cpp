// The collection steps: which files go into the LogDump package, under which
// package directory and in which order.
#include "lib/common/log/LogCollect.h"

#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/log/LogCollectLog.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace kelo {

using collectlog::logger;
using Codes = BussinessErrorCode::LogCollectErrorCode;

namespace {

// Both views point at string literals, so a row owns no memory and the table can be constexpr.
struct ConfigDirectory {
    std::string_view source;  // below the install root
    std::string_view packageDir;
};
// collLogCommon skips subdirectories, so a nested directory gets in through a row of its own:
// config/https_crt and config/socket_crt lie below config and are listed again for that reason.
// The row order is the packing order, which under a size cap decides what gets the space first. A
// file config/a.ini ends up as keloconf/KeloConf/a.ini.
constexpr std::array<ConfigDirectory, 6> CONFIG_DIRECTORIES{{
    {"config", "keloconf/KeloConf"},
    {"lib/common/config", "keloconf/KeloCommonConf"},
    {"lib/Linux/config", "keloconf/KeloLinuxConf"},
    {"recovery", "keloconf/KeloRecovery"},
    {"config/https_crt", "keloconf/KeloHttpsCrt"},
    {"config/socket_crt", "keloconf/KeloSocketCrt"},
}};

// The current logs; the hourly rotation's ".1" of tcprelay.log and
// Kelo_start.log is not among them.
constexpr std::array<std::string_view, 31> CURRENT_LOGS{
    "common.log",        "common.log.1",         "service.log",    "service.log.1",  "http_server.log",
    "http_server.log.1", "cli.log",              "cli.log.1",      "nicErrorStatistics.log",
    "nicErrorStatistics.log.1",                  "zil.log",        "zil.log.1",      "runlog",
    "runlog.1",          "cdevrelay.log",        "cdevrelay.log.1", "Tarn_event.log", "manager.log",
    "manager.log.1",     "tcprelay.log",         "udprelay.log",   "udprelay.log.1", "OAMClib.log",
    "MeshdetectCLib.log", "Sff.log",             "disk_so.log",    "oblotool.log",   "Kelo_start.log",
    "sensecode_record",  "kmsg.log",             "rotate_log"};

// Beginnings of the names that count as history. getHistoryLog walks them in this order, and
// without a size cap that is also the packing order, with the archives last. A log type added here
// needs a place in HISTORY_PRIORITY too, because sortLogList gives up on the whole list when it
// meets a type without one.
constexpr std::array<std::string_view, 12> HISTORY_PREFIXES{
    "common.log",   "service.log", "http_server.log", "cli.log",      "nicErrorStatistics.log", "zil.log",
    "runlog",       "cdevrelay.log", "manager.log",   "tcprelay.log", "udprelay.log",           "Arc-"};

// The agent's own logs before the relays' logs of the same day.
constexpr std::array<std::string_view, 11> HISTORY_PRIORITY{
    "common.log", "service.log", "http_server.log", "cli.log",     "nicErrorStatistics.log", "zil.log",
    "runlog",     "cdevrelay.log", "manager.log",   "tcprelay.log", "udprelay.log"};

constexpr std::string_view SYSTEM_LOG_DIR = "/var/log";
constexpr std::string_view VMCORE_DMESG = "/var/crash/vmcore-dmesg.txt";

// stat follows links, so a link to a directory counts as one. A path that is missing or cannot be
// examined gives false, which the steps treat as nothing to collect.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the name itself, so a link counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a directory in name order; empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string& path) {
    // A directory that cannot be read gives no value; turning that into an empty list makes the
    // step go on with no files instead of failing.
    auto names = FileUtil::listDirectory(path);
    return names ? std::move(*names) : std::vector<std::string>{};
}

// A path without a slash comes back whole: "kelolog/runlog" gives "runlog", and so does "runlog".
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Value listValue(const std::vector<std::string>& names) {
    Value list = Value::array();
    for (const auto& name : names) list.push_back(name);
    return list;
}

}  // namespace

// ======================================================================= sequence

ResultPair LogCollect::redfishCollectLog() {
    // The last four characters, the extension, come off because the packing code adds its own
    // endings: "x.zip" becomes "x", from which it forms "x.zip" for the package and "x.bak.zip"
    // for the copy kept to fall back on.
    const std::string zipPath = collectPath + "/" + package.substr(0, package.size() - 4);
    // An empty log directory is answered with 200 and a message, before any step runs and without
    // a package.
    if (CommonFile::isEmptyDir(KelologPath)) {
        logger().info(log::unLimitedLog, "%s", Codes::Log_PATH_IS_EMPTY_MSG);
        return {200, std::string(Codes::Log_PATH_IS_EMPTY_MSG)};
    }
    DoneList doneList;
    try {
        // Steps report expected failures in their result; what they throw, such as a failed stat
        // or rename, ends here as a 400. The list lives outside the try block so that the entries
        // packed so far can still be logged.
        return collKeloLogAndConfig(doneList, zipPath);
    } catch (...) {
        logger().exception(log::unLimitedLog, "Collect log has exception:%r.", listValue(doneList));
        return {400, "Failed to collect log."};
    }
}

// Runs the steps in a fixed order, most wanted first, since a size cap may end the collection
// before the last one. The first step that fails ends it too, in contrast to
// kelocliCollectFullLog, which logs most failures and carries on.
ResultPair LogCollect::collKeloLogAndConfig(DoneList& doneList, const std::string& zipPath) {
    using Step = ResultPair (LogCollect::*)(DoneList&, const std::string&);
    const std::array<std::pair<std::string_view, Step>, 3> steps{{
        {"KeloConfig", &LogCollect::collKeloConfig},
        {"CurLog", &LogCollect::collCurLog},
        {"HistoryLog", &LogCollect::collHistoryLog},
    }};
    for (const auto& [name, step] : steps) {
        const ResultPair result = (this->*step)(doneList, zipPath);
        if (!result.ok()) {
            logger().error(log::unLimitedLog, "collect %s Failed", name);
            return result;
        }
        // The packing code sets doneFlag once the package has reached its cap. It is read after
        // the result, so a failed step is reported as a failure and a full package as a success
        // with a text of its own.
        if (doneFlag) {
            logger().info(log::unLimitedLog, "Collect log completely:%r.", listValue(doneList));
            return {200, std::string(COLLECT_COMPLETELY)};
        }
    }
    return collTasksAndFinish(doneList, zipPath);
}

// Common end of the BMC's collection and the full one. The task backups come last and their
// directory may be missing, which is no failure. The list of packed entries then tells a package
// with content from a run that found nothing; both answer 200 and differ in the text.
ResultPair LogCollect::collTasksAndFinish(DoneList& doneList, const std::string& zipPath) {
    if (isDirectory(CommonMethods::getProjectAbsolutePath() + "/log/tasks/backup")) {
        const ResultPair result = collTasksLog(doneList, zipPath);
        if (!result.ok()) {
            logger().error(log::unLimitedLog, "collect TasksLog Failed");
            return result;
        }
    }
    if (doneList.empty()) {
        logger().info(log::unLimitedLog, "%s", NO_LOG_TO_COLLECT);
        return {200, std::string(NO_LOG_TO_COLLECT)};
    }
    logger().info(log::unLimitedLog, "Collect log successfully:%r.", listValue(doneList));
    return {200, std::string(COLLECT_SUCCESS)};
}

// ======================================================================= steps

ResultPair LogCollect::collKeloConfig(DoneList& doneList, const std::string& zipPath) {
    const std::string root = CommonMethods::getProjectAbsolutePath();
    // A missing directory is logged and passed over. collLogCommon hands back a failure just for a
    // lack of disk space, so leaving on a failed result does not give up the other directories
    // because of one bad file.
    for (const auto& [source, packageDir] : CONFIG_DIRECTORIES) {
        const std::string directory = root + "/" + std::string(source);
        if (!isDirectory(directory)) {
            logger().info(log::unLimitedLog, "%s is not existed", directory);
            continue;
        }
        const ResultPair result =
            collLogCommon(listDirectory(directory), directory, zipPath, doneList, std::string(packageDir));
        if (!result.ok()) return result;
        // The package is full; further directories would be copied into the work directory for
        // nothing.
        if (doneFlag) return result;
    }
    return {200, "Collect Kelo Config files successfully."};
}

// Offers a fixed list of names, not a directory listing, so dated and archived files are left to
// collHistoryLog. Names that do not exist on this machine are logged and skipped by collLogCommon.
ResultPair LogCollect::collCurLog(DoneList& doneList, const std::string& zipPath) {
    const std::vector<std::string> names(CURRENT_LOGS.begin(), CURRENT_LOGS.end());
    ResultPair result = collLogCommon(names, KelologPath, zipPath, doneList, "kelolog");
    if (!result.ok() || doneFlag) return result;
    // The files of ethtool_log sit one level deeper, where collLogCommon does not descend, so they
    // need a call with their own source and package directory.
    const std::string ethtool = CommonMethods::getProjectAbsolutePath() + "/log/ethtool_log";
    if (isDirectory(ethtool)) {
        result = collLogCommon(listDirectory(ethtool), ethtool, zipPath, doneList, "kelolog/ethtool_log");
        if (!result.ok() || doneFlag) return result;
    } else {
        logger().info(log::unLimitedLog, "ethtool_log is not existed");
    }
    return {200, "Collect current log successfully."};
}

// Works from a snapshot of the names and takes them from the front. If the front name has
// vanished, the rest of the snapshot may be stale too, so the directory is read again; doneList
// keeps files already packed out of the new list. Unlike in collLogCommon, a file that fails to
// pack ends the step.
ResultPair LogCollect::collHistoryLog(DoneList& doneList, const std::string& zipPath) {
    std::vector<std::string> history = getHistoryLog(doneList);
    while (!history.empty()) {
        const std::string name = history.front();
        const std::string path = KelologPath + "/" + name;
        if (exists(path)) {
            const ResultPair result = packLog(path, name, zipPath, doneList, "kelolog");
            if (!result.ok()) return result;
            if (doneFlag) return {200, "Collect history log completely."};
            history.erase(history.begin());
        } else {
            // Rotation and archiving run beside the collection.
            logger().info(log::unLimitedLog, "%s not exist, need to rescan log directory.", path);
            history = getHistoryLog(doneList);
        }
    }
    return {200, "Collect history log successfully."};
}

// Lists the dated and archived logs still to be packed. Files are recognised as done by their bare
// name: the entry "kelolog/runlog.2024-05-06" rules out "runlog.2024-05-06" in the log directory.
// That is what lets collHistoryLog call this again in the middle of its work.
std::vector<std::string> LogCollect::getHistoryLog(const DoneList& doneList) const {
    const std::vector<std::string> names = listDirectory(KelologPath);
    std::set<std::string> done;
    for (const std::string& entry : doneList) done.insert(baseName(entry));
    std::vector<std::string> history;
    std::set<std::string> taken;
    for (std::string_view prefix : HISTORY_PREFIXES) {
        // The prefix goes in as it is: its dots match any character.
        const Regex pattern(std::string(prefix) + "(.*)\\d{4}-\\d{2}-\\d{2}");
        for (const std::string& name : names) {
            // The taken set keeps a name that fits more than one prefix from being listed twice.
            if (!pattern.matchAtStart(name) || done.count(name) || taken.count(name)) continue;
            taken.insert(name);
            history.push_back(name);
        }
    }
    // The order matters when space is limited, since the files at the front get in first. Without
    // a cap they all go in, and the order of the prefixes is good enough.
    if (MaxLogSizeMib > 0) history = sortLogList(history);
    logger().info(log::unSyslog | log::unLimitedLog, "Get history list:%r.", listValue(history));
    return history;
}

// Puts the logs most worth keeping first: the newest day, within a day the type by
// HISTORY_PRIORITY, within a type the latest time, and after all of these the archives. A name
// that fits none of the three forms is dropped from the list.
std::vector<std::string> LogCollect::sortLogList(const std::vector<std::string>& names) {
    static const Regex backupForm(R"((.*)\.1\.(\d{6})\.(\d{4}-\d{2}-\d{2}))");
    static const Regex datedForm(R"(([a-zA-z\.]+)\.(\d{4}-\d{2}-\d{2}))");
    static const Regex archiveForm(R"(Arc-(.*)\.zip)");
    struct Dated {
        std::string name, date, time;
        size_t priority;
    };
    std::vector<Dated> dated;
    std::vector<std::string> archives;
    try {
        for (const std::string& name : names) {
            std::string type, date, time;
            if (const auto m = backupForm.matchAtStart(name)) {
                // "common.log.1.235901.2024-05-06" splits into type "common.log", time "235901"
                // and date "2024-05-06".
                type = m->group(name, 1);
                time = m->group(name, 2);
                date = m->group(name, 3);
            } else if (const auto d = datedForm.matchAtStart(name)) {
                type = d->group(name, 1);
                date = d->group(name, 2);
                // A name without a time gets one that compares higher than a clock time such as
                // "235901", so "common.log.2024-05-06" is placed before the timed files of the
                // same type and day.
                time = "240001";
            } else if (archiveForm.matchAtStart(name)) {
                archives.push_back(name);
                continue;
            } else {
                continue;
            }
            const auto at = std::find(HISTORY_PRIORITY.begin(), HISTORY_PRIORITY.end(), type);
            // The throw is caught below and gives up sorting altogether: the caller gets its list
            // back as it came, so an unknown type costs the order but no file.
            if (at == HISTORY_PRIORITY.end()) throw KeloException("no priority for " + type);
            // Priorities count from 1: common.log has 1, service.log 2 and udprelay.log 11. The
            // smaller number is packed first.
            dated.push_back({name, date, time, static_cast<size_t>(at - HISTORY_PRIORITY.begin()) + 1});
        }
    } catch (...) {
        logger().error(log::unLimitedLog, "Sort history list has exception.");
        return names;
    }
    // Dates and times have a fixed width with the largest unit first, so comparing them as text
    // orders them by time. For example, service.log of 2024-05-06 comes before common.log of
    // 2024-05-05, because the day outweighs the type.
    std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
        if (a.date != b.date) return a.date > b.date;
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.time > b.time;
    });
    // Archives carry no parsed date; they are ordered by their whole name, descending.
    std::stable_sort(archives.begin(), archives.end(), std::greater<>());
    std::vector<std::string> sorted;
    for (const Dated& entry : dated) sorted.push_back(entry.name);
    sorted.insert(sorted.end(), archives.begin(), archives.end());
    logger().info(log::unSyslog | log::unLimitedLog, "Sorted history list is %r.", listValue(sorted));
    return sorted;
}

ResultPair LogCollect::collTasksLog(DoneList& doneList, const std::string& zipPath) {
    const std::string backup = CommonMethods::getProjectAbsolutePath() + "/log/tasks/backup";
    // The empty package directory puts these files at the top level of the package, without a
    // folder.
    const ResultPair result = collLogCommon(listDirectory(backup), backup, zipPath, doneList, "");
    if (!result.ok()) return result;
    return {200, "Collect tasks backup log successfully."};
}

// Replaces the placeholder argument by the BMC's link-local address. The whole argument must equal
// the placeholder; one that merely contains the mark stays as it is. Text behind the mark is kept
// and follows the address, so the placeholder constant must be at least as long as MARK, or substr
// throws.
std::vector<std::string> LogCollect::fillCommand(const std::vector<std::string_view>& args) {
    static constexpr std::string_view MARK = "{BMC_VETH_IP}";
    std::vector<std::string> command;
    for (std::string_view arg : args) {
        std::string text(arg);
        if (arg == ConstCommon::BMC_VETH_IP_PLACEHOLDER)
            text = std::string(ConstCommon::DEFAULT_BMC_LINK_LOCAL) + std::string(arg.substr(MARK.size()));
        command.push_back(std::move(text));
    }
    return command;
}

void LogCollect::executedOneCmdTable(const SnapshotCommand& row) const {
    CommandManage::execCommandtoFile(fillCommand(row.args), collectPath + "/osconf/" + std::string(row.outputFile));
}

void LogCollect::executedTwoCmdTable(const ConstCommon::SnapshotPipe& row) const {
    CommandManage::execCommandtoFile(fillCommand(row.first), collectPath + "/osconf/" + std::string(row.outputFile),
                                     fillCommand(row.second));
}

// Runs the snapshot commands in parallel, one thread for each table row, with an output file for
// each in osconf, and then packs that directory like any other. A work directory that cannot be
// prepared throws, which ends the whole collection in the caller's handler.
ResultPair LogCollect::collOSConfig(DoneList& doneList, const std::string& zipPath) {
    const std::string osconf = collectPath + "/osconf";
    // The mode given to mkdir is narrowed by the umask, so chmod sets it exactly. A directory that
    // is already there is used as it stands.
    if (!isDirectory(osconf) && (::mkdir(osconf.c_str(), 0750) != 0 || ::chmod(osconf.c_str(), 0750) != 0))
        throw std::system_error(errno, std::generic_category(), "cannot create directory " + osconf);
    {
        // The threads hold references to the table rows and to this object, so both must outlive
        // the join below.
        std::vector<std::thread> workers;
        try {
            for (const SnapshotCommand& row : ConstCommon::LOG_COLLECT_OS_COMMANDS())
                workers.emplace_back([this, &row] { executedOneCmdTable(row); });
            for (const ConstCommon::SnapshotPipe& row : ConstCommon::LOG_COLLECT_OS_PIPE_COMMANDS())
                workers.emplace_back([this, &row] { executedTwoCmdTable(row); });
        } catch (...) {
            // If a thread cannot be started, the exception must not leave this block: destroying a
            // thread that is still joinable terminates the process. The ones already running are
            // joined and their output is packed.
            logger().error(log::unLimitedLog, "Executed command in cmdTable failed, error msg: %s",
                           collectlog::errorText());
        }
        // Every output is written before any goes in.
        for (std::thread& worker : workers) worker.join();
    }
    const ResultPair result = collLogCommon(listDirectory(osconf), osconf, zipPath, doneList, "osconf");
    if (!result.ok()) {
        logger().error(log::unLimitedLog, "Collect os config files failed");
        return result;
    }
    return {200, "Collect osconf files successfully."};
}

ResultPair LogCollect::collCurMessagesLog(DoneList& doneList, const std::string& zipPath) {
    const ResultPair result =
        collLogCommon({"messages", "dmesg"}, std::string(SYSTEM_LOG_DIR), zipPath, doneList, "systemlog");
    if (!result.ok()) return result;
    return {200, "Collect current messages log successfully."};
}

// Lists the rotated system logs by modification time, newest first, so that under a cap the recent
// ones get in. The two current files are left out because collCurMessagesLog takes them. Equal
// times keep the name order of the listing, as the sort is stable.
std::vector<std::string> LogCollect::getHistoryMessagesLog() {
    struct Rotated {
        std::string name;
        int64_t seconds, nanoseconds;
    };
    std::vector<Rotated> rotated;
    for (const std::string& name : listDirectory(std::string(SYSTEM_LOG_DIR))) {
        if (name == "messages" || name == "dmesg") continue;
        if (name.rfind("messages", 0) != 0 && name.rfind("dmesg", 0) != 0) continue;
        struct stat st {};
        // A file rotated away since the listing is left out.
        if (::stat((std::string(SYSTEM_LOG_DIR) + "/" + name).c_str(), &st) != 0) continue;
        rotated.push_back({name, st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
    }
    std::stable_sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
    });
    std::vector<std::string> names;
    for (const Rotated& entry : rotated) names.push_back(entry.name);
    return names;
}

ResultPair LogCollect::collHistoryMessagesLog(DoneList& doneList, const std::string& zipPath) {
    for (const std::string& name : getHistoryMessagesLog()) {
        const std::string path = std::string(SYSTEM_LOG_DIR) + "/" + name;
        // Packing the files before this one takes time, so the name may be gone by now. It is
        // passed over without a new scan, in contrast to collHistoryLog.
        if (!exists(path)) continue;
        const ResultPair result = packLog(path, name, zipPath, doneList, "systemlog");
        if (!result.ok()) {
            logger().error(log::unLimitedLog, "Pack %s to LogDump package failed", name);
            return result;
        }
        if (doneFlag) return {200, "Collect history log completely."};
    }
    return {200, "Collect history log successfully."};
}

ResultPair LogCollect::collVmcoreDmesgLog(DoneList& doneList, const std::string& zipPath) {
    const std::string path(VMCORE_DMESG);
    // A machine without this file is the normal case, not a failure.
    if (!exists(path)) return {200, "vmcore-dmesg.txt log does not exist"};
    const ResultPair result = packLog(path, baseName(path), zipPath, doneList, "systemlog");
    if (!result.ok()) return result;
    return {200, "Collect vmcore-dmesg.txt log successfully."};
}

// Lets the tool read the data into an image and parse that into a report, then packs the report.
// Each stage needs the one before it, so the first that fails ends the step with its own message.
ResultPair LogCollect::collObloLog(DoneList& doneList, const std::string& zipPath) {
    std::optional<std::string> enabled = CommonMethods::getConfigValue(ConstCommon::SECTION_NAME, "Kelo_oblo");
    if (enabled) std::transform(enabled->begin(), enabled->end(), enabled->begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    // An optional without a value is unequal to any string, so a missing setting counts as
    // disabled. The lowering above makes "True" and "TRUE" work as well.
    if (enabled != "true") return {200, "oblo function is disable, dont need to collect log."};

    const std::string bin = CommonMethods::getProjectAbsolutePath() + "/bin";
    const std::string freeText = CommonMethods::getLocalDiskFree(bin);
    int64_t freeKiB = -1;
    const auto [end, ec] = std::from_chars(freeText.data(), freeText.data() + freeText.size(), freeKiB);
    // The text must be a whole number to its last character: "2048" is accepted, while "2048K" or
    // an empty text is an error and not a free space of zero.
    if (freeText.empty() || ec != std::errc() || end != freeText.data() + freeText.size())
        return {400, "Failed to determine disk space"};
    // The free space is in KiB and the limit in bytes: 2048 KiB are compared as 2097152. The check
    // stands before the tool's first run so that a full disk is noticed before any data is read.
    if (freeKiB * 1024 < OBLO_FREE_BYTES) {
        logger().warning(log::unLimitedLog, "The free space of %s is %sKB, less than %sB.", bin, freeKiB,
                         OBLO_FREE_BYTES);
        return {Codes::RET_INSUFFICIENT_STORAGE_ERROR, std::string(Codes::RET_INSUFFICIENT_STORAGE_ERROR_MSG)};
    }
    const std::string tool = bin + "/oblotool";
    if (CommandManage::execCommand({tool, "-r", std::string(OBLO_IMAGE)}, std::nullopt, false, bin).code != 0)
        return {400, "Kelo Read data from oblo failed, dont need to collect log"};
    if (CommandManage::execCommand({tool, "-p", std::string(OBLO_IMAGE)}, std::nullopt, false, bin).code != 0)
        return {400, "Kelo parse data from oblo failed, dont need to collect log"};
    const ResultPair result = collLogCommon({std::string(OBLO_REPORT)}, bin, zipPath, doneList, "oblolog");
    if (!result.ok()) return result;
    return {200, "Collect oblo file successfully"};
}

}  // namespace kelo

namespace kelo {

// ======================================================================= command line

const std::array<LogCollect::NamedStep, 9> LogCollect::collFullLogMethodDict{{
    {"collOSConfig", &LogCollect::collOSConfig},
    {"collKeloConfig", &LogCollect::collKeloConfig},
    {"collCurLog", &LogCollect::collCurLog},
    {"collObloLog", &LogCollect::collObloLog},
    {"collCurMessagesLog", &LogCollect::collCurMessagesLog},
    {"collTarnLog", &LogCollect::collTarnLog},
    {"collVmcoreDmesgLog", &LogCollect::collVmcoreDmesgLog},
    {"collHistoryLog", &LogCollect::collHistoryLog},
    {"collHistoryMessagesLog", &LogCollect::collHistoryMessagesLog},
}};

// The operating system's part of the full collection, in packing order: the snapshot and the
// current logs come before the rotated ones, which are the first to lose out when the cap is
// reached.
const std::array<LogCollect::NamedStep, 4> LogCollect::collOSLogAndConfigDict{{
    {"collOSConfig", &LogCollect::collOSConfig},
    {"collCurMessagesLog", &LogCollect::collCurMessagesLog},
    {"collVmcoreDmesgLog", &LogCollect::collVmcoreDmesgLog},
    {"collHistoryMessagesLog", &LogCollect::collHistoryMessagesLog},
}};

namespace {

// Path of the package without its extension, as the steps expect it: "/w" and "x.zip" give "/w/x".
// A name of four characters or fewer is kept whole, since nothing would be left of it.
std::string stemPath(const std::string& workDir, const std::string& package) {
    return workDir + "/" + (package.size() > 4 ? package.substr(0, package.size() - 4) : package);
}

}  // namespace

ResultPair LogCollect::kelocliCollectFullLog() {
    if (CommonFile::isEmptyDir(KelologPath)) {
        logger().info(log::unLimitedLog, "%s", Codes::Log_PATH_IS_EMPTY_MSG);
        return {200, std::string(Codes::Log_PATH_IS_EMPTY_MSG)};
    }
    const std::string zipPath = stemPath(collectPath, package);
    DoneList doneList;
    try {
        for (const auto& [name, step] : collFullLogMethodDict) {
            const ResultPair result = (this->*step)(doneList, zipPath);
            // Each later step also copies its files into the work directory, so going on without
            // disk space is pointless. Other failures below cost just the step they occur in.
            if (result.code == CommonMethods::INSUFFICIENT_STORAGE) {
                logger().error(log::unLimitedLog, "Failed to execute %s", name);
                return result;
            }
            if (!result.ok()) logger().error(log::unLimitedLog, "collect %s Failed", name);
            if (doneFlag) {
                logger().info(log::unLimitedLog, "Collect log completely:%r.", listValue(doneList));
                return {200, std::string(COLLECT_COMPLETELY)};
            }
        }
        return collTasksAndFinish(doneList, zipPath);
    } catch (...) {
        logger().exception(log::unLimitedLog, "Collect log has exception:%r.", listValue(doneList));
        return {400, "Failed to collect log."};
    }
}

// The agent's own logs are what the BMC's request collects too.
ResultPair LogCollect::kelocliCollectKeloLog() { return redfishCollectLog(); }

// Runs its steps whatever code the one before returned; failures are found in the log, and a 400
// comes from an exception. The agent's log directory is not checked for content, as these steps do
// not read from it.
ResultPair LogCollect::kelocliCollectOSLog() {
    const std::string zipPath = stemPath(collectPath, package);
    DoneList doneList;
    try {
        for (const auto& [name, step] : collOSLogAndConfigDict) {
            const ResultPair result = (this->*step)(doneList, zipPath);
            if (!result.ok()) logger().error(log::unLimitedLog, "collect %s Failed", name);
            if (doneFlag) {
                logger().info(log::unLimitedLog, "Collect log completely:%r.", listValue(doneList));
                return {200, std::string(COLLECT_COMPLETELY)};
            }
        }
        return {200, "Collect OS log and config successfully"};
    } catch (...) {
        logger().exception(log::unLimitedLog, "Collect OS log has exception:%r.", listValue(doneList));
        return {400, "Failed to collect OS log."};
    }
}

// Runs a single step, so its failure is passed on with the step's own code and text. The list is
// there because the packing code needs one to record its entries in.
ResultPair LogCollect::kelocliCollectObloLog() {
    DoneList doneList;
    try {
        const ResultPair result = collObloLog(doneList, stemPath(collectPath, package));
        if (!result.ok()) {
            logger().error(log::unLimitedLog, "collect oblo log Failed");
            return result;
        }
        return {200, "Collect oblo log successfully"};
    } catch (...) {
        logger().exception(log::unLimitedLog, "Collect oblo log has exception.");
        return {400, "Failed to collect oblo log."};
    }
}

ResultPair LogCollect::kelocliCollectTarnLog() {
    DoneList doneList;
    try {
        const ResultPair result = collTarnLog(doneList, stemPath(collectPath, package));
        if (!result.ok()) {
            logger().error(log::unLimitedLog, "collect tarn log Failed");
            return result;
        }
        return {200, "Collect tarn log successfully"};
    } catch (...) {
        logger().exception(log::unLimitedLog, "Collect tarn log has exception.");
        return {400, "Failed to collect tarn log."};
    }
}

}  // namespace kelo
