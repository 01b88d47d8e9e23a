// The BMC dump of the command-line collections: ask the BMC through its own
// Redfish service (reached over the collector service's channel) for a dump
// of its logs, follow the BMC's task, download the dump and add it to the
// package.
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/log/LogCollectLog.h"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

namespace kelo {

using collectlog::logger;
using Rf = RfErrorCode;

namespace {

// A BMC request waits for the BMC's token (up to a minute) and then for the
// BMC itself.
constexpr KeloSocket::Timeout CHANNEL_TIMEOUT = std::chrono::seconds(120);
// Names the local download folder and is also handed to collLogCommon when the dump is added.
constexpr std::string_view TARN_DIR_NAME = "tarnlog";

// Builds a new adapter for each request, while the process-wide socket client underneath is
// shared. That client must have been started, which getBMCManagersId does first.
LibRESTfulAdapter channel() { return LibRESTfulAdapter(CHANNEL_TIMEOUT, KeloSocket::Client::process()); }

std::string lastSegment(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reply's "content" as JSON when the reply is an object with that status.
Value contentWithStatus(const Value& reply, int status, const char* what) {
    // A reply without a status_code yields null here, which equals no number, so it is refused
    // like a wrong status.
    if (!reply.is_object() || reply.value("status_code", Value()) != status)
        throw std::runtime_error(kelo::format("%s answered %s", what, reply));
    const Value content = reply.value("content", Value());
    // The content arrives as text holding JSON and has to be parsed a second time. Anything but an
    // object throws, so callers can go on to read members without testing the type.
    const auto parsed = content.is_string() ? parseJsonText(content.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed || !parsed->is_object()) throw std::runtime_error(kelo::format("%s answered %s", what, reply));
    return *parsed;
}

// Follows the keys downwards and gives null as soon as one is missing or a level is no object.
// Callers can therefore ask for a deep path at once and test just the final value.
Value member(const Value& object, std::initializer_list<std::string_view> path) {
    Value at = object;
    for (std::string_view key : path) {
        if (!at.is_object()) return nullptr;
        const auto it = at.find(std::string(key));
        if (it == at.end()) return nullptr;
        at = *it;
    }
    return at;
}

// The first key of an object, or none.
std::optional<std::string> firstKey(const Value& object) {
    // The empty test has to come before begin(), since an empty object has no first element to
    // take a key from.
    if (!object.is_object() || object.empty()) return std::nullopt;
    return object.begin().key();
}

void console(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    // Progress texts start with a carriage return and have no newline, so a line-buffered terminal
    // would hold them back without the flush.
    std::fflush(stdout);
}

}  // namespace

ResultPair LogCollect::initSocketClientAction() const {
    return KeloSocket::Client::process().initClient(KeloSocket::configuredPort(), true);
}

// Starts the channel client and then asks for the managers, which makes it the first step of the
// dump. The id is the last path segment of the first member: "/redfish/v1/Managers/1" gives "1".
// An empty list, a missing link or a link ending in a slash throws.
std::string LogCollect::getBMCManagersId() const {
    const ResultPair started = initSocketClientAction();
    // Success is 0 for the client start, unlike the 200 that the collection steps return.
    if (started.code != 0) throw std::runtime_error("channel client: " + started.message());
    const Value managers = contentWithStatus(channel().redfishToBmcGet("/redfish/v1/Managers", 10, "GET", nullptr),
                                             200, "/redfish/v1/Managers");
    const Value members = managers.value("Members", Value());
    const Value id = members.is_array() && !members.empty() ? member(members[0], {"@odata.id"}) : Value();
    if (!id.is_string() || lastSegment(id.get<std::string>()).empty())
        throw std::runtime_error(kelo::format("no manager in %s", managers));
    return lastSegment(id.get<std::string>());
}

// Reads the dump and download targets out of the manager's own description, because they sit under
// a vendor key that differs between BMCs. The key is taken from the manager's Oem member and then
// used again below Actions.
std::pair<std::string, std::string> LogCollect::getBMCManagersDumpAndDownloadUrl(const std::string& managerId) const {
    const std::string path = "/redfish/v1/Managers/" + managerId;
    const Value manager = contentWithStatus(channel().redfishToBmcGet(path, 10, "GET", nullptr), 200, path.c_str());
    const auto vendor = firstKey(manager.value("Oem", Value()));
    if (!vendor) throw std::runtime_error("no Oem member in " + path);
    const Value dump = member(manager, {"Actions", "Oem", *vendor, "#Manager.Dump", "target"});
    const Value download = member(manager, {"Actions", "Oem", *vendor, "#Manager.GeneralDownload", "target"});
    // Both targets are required before anything is started, so no dump is requested that could not
    // be fetched afterwards.
    if (!dump.is_string() || !download.is_string()) throw std::runtime_error("no dump or download target in " + path);
    return {dump.get<std::string>(), download.get<std::string>()};
}

// Returns the first reply that carries a status_code, whatever its value; judging the content is
// left to queryProgressLoop. Exceptions and unusable replies each use up an attempt, and when none
// is left the method throws.
Value LogCollect::queryProgressWithRetry(const std::string& url) const {
    for (int attempt = 0; attempt < DUMP_QUERY_ATTEMPTS; ++attempt) {
        std::string failure;
        try {
            const Value reply = channel().redfishToBmcGet(url, 20, "GET", nullptr);
            if (reply.is_object() && reply.contains("status_code")) return reply;
            // An empty or false answer: the next try at once.
            const bool empty = reply.is_null() || reply == false || (reply.is_string() && reply.get<std::string>().empty()) ||
                               (reply.is_object() && reply.empty());
            // An empty answer also uses up an attempt, but skips both the log line and the pause.
            if (empty) continue;
            failure = toPrintedText(reply);
        } catch (...) {
            failure = collectlog::errorText();
        }
        logger().error(log::unLimitedLog, "query BMC collect task progress failed with %s", failure);
        BaseLibClass::pause(DUMP_RETRY_PAUSE);
    }
    throw std::runtime_error("query BMC collect task failed after 3 retries");
}

// Polls the BMC's task until it reports "Completed", the one state that ends the loop normally.
// With any other state polling goes on until DUMP_POLL_LIMIT is reached, and then the method
// throws.
void LogCollect::queryProgressLoop(const std::string& bmcTaskId) const {
    const std::string url = "/redfish/v1/TaskService/Tasks/" + bmcTaskId;
    Clock& clock = BaseLibClass::clock();
    // Measured on the monotonic clock, so setting the system time during a dump neither shortens
    // nor extends the limit.
    const auto started = clock.monotonic();
    Value state;
    // The limit is tested before a query and not during one, so a slow last query and its retries
    // can run past it.
    while (clock.monotonic() - started < DUMP_POLL_LIMIT) {
        const Value reply = queryProgressWithRetry(url);
        const Value content = reply.value("content", Value());
        const auto parsed = content.is_string() ? parseJsonText(content.get_ref<const std::string&>()) : std::nullopt;
        // Content that cannot be parsed becomes an empty object: the state is then null, "0%" is
        // shown and polling continues. One garbled reply does not end the collection.
        const Value task = parsed && parsed->is_object() ? *parsed : Value::object();
        state = task.value("TaskState", Value());
        if (state == "Completed") {
            console("\rThe current log collection progress is 100%\n");
            logger().info(log::unLimitedLog, "Tarn log collect task state is %s", state);
            return;
        }
        Value percentage;
        if (const auto vendor = firstKey(task.value("Oem", Value())))
            percentage = member(task, {"Oem", *vendor, "TaskPercentage"});
        // A non-empty string such as "45%" is shown unchanged and a number is turned into text. A
        // missing percentage or another type falls back to "0%".
        const std::string shown = percentage.is_string() && !percentage.get<std::string>().empty()
                                      ? percentage.get<std::string>()
                                      : (percentage.is_number() ? toDisplayText(percentage) : std::string("0%"));
        console("\rThe current log collection progress is " + shown);
        logger().info(log::unLimitedLog, "The current log collection progress is %s", shown);
        BaseLibClass::pause(DUMP_POLL_INTERVAL);
    }
    logger().error(log::unLimitedLog, "Tarn log collect progress timeout, task state is %s", state);
    throw std::runtime_error("Tarn log collect progress timeout");
}

ResultPair LogCollect::downloadBMCLogFile(const std::string& downloadUrl, const std::string& directory) const {
    // The folder and its parent, both 0750.
    const std::string parent = directory.substr(0, directory.find_last_of('/'));
    for (const std::string& dir : {parent, directory}) {
        // The mode is set on a directory created here, not on one that was there before. The
        // parent comes first in the list because mkdir does not create missing levels.
        if (::mkdir(dir.c_str(), 0750) == 0) ::chmod(dir.c_str(), 0750);
    }
    const std::string local = directory + "/" + std::string(DUMP_NAME);
    Value reply;
    try {
        // Path names the same BMC file that collTarnLog had the dump written to; the two requests
        // have to agree on it.
        reply = channel().redfishToBmcDownload(
            downloadUrl, 10, local, Value{{"TransferProtocol", "HTTPS"}, {"Path", std::string(BMC_DUMP_FILE)}});
    } catch (...) {
        logger().error(log::unLimitedLog, "Tarn download request failed: %s", collectlog::errorText());
        return {Rf::Tarn_DOWNLOAD_REQUEST_FAILED_ERROR, std::string(Rf::Tarn_DOWNLOAD_REQUEST_FAILED_ERRINFO)};
    }
    // A reply that is no object, or has no status_code, leaves this null and ends in the general
    // download failure below.
    const Value code = reply.is_object() ? reply.value("status_code", Value()) : Value();
    // Told apart from the other failures so that the caller learns about the full drive and not
    // just of a failed download.
    if (code == CommonMethods::INSUFFICIENT_STORAGE)
        return {CommonMethods::INSUFFICIENT_STORAGE, "The remaining drive space is insufficient for log collection."};
    if (code != 200) {
        logger().error(log::unLimitedLog, "Tarn download request failed, ret is %s", reply);
        return {Rf::Tarn_DOWNLOAD_REQUEST_FAILED_ERROR, std::string(Rf::Tarn_DOWNLOAD_REQUEST_FAILED_ERRINFO)};
    }
    logger().info(log::unLimitedLog, "Tarn log download request success");
    return {200, "Tarn log download request success"};
}

// Decides whether the dump still fits into the package. The dump counts with its size before
// packing, and a file that cannot be examined counts as 0, as the package does before it exists.
// With a cap of 100 bytes, a package of 80 and a dump of 30 make 110 and are refused; a dump of 20
// reaches exactly 100 and passes.
bool LogCollect::judgeBMCLogFileSize(const std::string& path, const std::string& zipPath) const {
    // No cap (0) takes any size, as the other steps of the package do.
    if (MaxLogSizeMib <= 0) return true;
    struct stat dump {};
    struct stat pkg {};
    const int64_t dumpSize = ::stat(path.c_str(), &dump) == 0 ? static_cast<int64_t>(dump.st_size) : 0;
    // zipPath comes without its extension.
    const std::string packagePath = zipPath + ".zip";
    const int64_t present = ::stat(packagePath.c_str(), &pkg) == 0 ? static_cast<int64_t>(pkg.st_size) : 0;
    if (dumpSize + present <= capBytes()) return true;
    logger().error(log::unLimitedLog, "%s's size will be %sB, larger than %sMB if pack %s into it, skip it.",
                   lastSegment(packagePath), dumpSize + present, MaxLogSizeMib, path);
    return false;
}

// Runs the whole dump: find the targets, request the dump, wait for the BMC's task, download,
// check the size, add to the package. The helpers for the targets and the task throw, and each try
// block here turns that into the error code of its own stage, so no later stage runs on missing
// data.
ResultPair LogCollect::collTarnLog(DoneList& doneList, const std::string& zipPath) {
    std::pair<std::string, std::string> targets;
    try {
        targets = getBMCManagersDumpAndDownloadUrl(getBMCManagersId());
    } catch (...) {
        logger().error(log::unLimitedLog, "Tarn download request failed: %s", collectlog::errorText());
        return {Rf::REDFISH_TO_BMC_GET_FAILED, std::string(Rf::REDFISH_TO_BMC_GET_FAILED_ERRINFO)};
    }
    const auto& [dumpTarget, downloadTarget] = targets;

    std::string bmcTaskId;
    // Declared outside the try block so that the log line below can show the reply even when
    // reading it threw.
    Value reply;
    try {
        reply = channel().redfishToBmcGet(dumpTarget, 10, "POST",
                                          Value{{"Type", "URI"}, {"Content", std::string(BMC_DUMP_FILE)}});
        // 202 is HTTP's "Accepted": the dump has merely been started, and the link in the answer
        // leads to the task to follow.
        const Value id = member(contentWithStatus(reply, 202, "Manager.Dump"), {"@odata.id"});
        if (id.is_string()) bmcTaskId = lastSegment(id.get<std::string>());
    } catch (...) {
    }
    // Covers a failed request, a wrong status and a missing link alike, since all of them leave
    // the id empty.
    if (bmcTaskId.empty()) {
        logger().error(log::unLimitedLog, "BMC Manager.Dump request failed, ret is %s", reply);
        return {Rf::Tarn_MANAGER_DUMP_REQUEST_FAILED_ERROR, std::string(Rf::Tarn_MANAGER_DUMP_REQUEST_FAILED_ERRINFO)};
    }

    try {
        queryProgressLoop(bmcTaskId);
    } catch (...) {
        logger().error(log::unLimitedLog, "Tarn log collect task query request failed: %s", collectlog::errorText());
        return {Rf::Tarn_TASKS_REQUEST_FAILED_ERROR, std::string(Rf::Tarn_TASKS_REQUEST_FAILED_ERRINFO)};
    }

    const std::string directory = CommonMethods::getProjectAbsolutePath() + "/log/kelocli_collect/" +
                                  std::string(TARN_DIR_NAME);
    const ResultPair downloaded = downloadBMCLogFile(downloadTarget, directory);
    if (!downloaded.ok()) return downloaded;

    const std::string dumpPath = directory + "/" + std::string(DUMP_NAME);
    // Has to come before collLogCommon, while the package is still without the dump and can be
    // kept as it is.
    if (!judgeBMCLogFileSize(dumpPath, zipPath)) {
        return {Rf::NOT_ENOUGH_SIZE_TO_STORE_Tarn_LOG_ERROR, std::string(Rf::NOT_ENOUGH_SIZE_TO_STORE_Tarn_LOG_ERRINFO)};
    }
    const ResultPair added = collLogCommon({std::string(DUMP_NAME)}, directory, zipPath, doneList,
                                           std::string(TARN_DIR_NAME));
    if (!added.ok()) {
        logger().error(log::unLimitedLog, "collect dump file failed, ret is %r", added.toValue());
        return added;
    }
    return {200, "Collect Tarn log successfully"};
}

}  // namespace kelo
