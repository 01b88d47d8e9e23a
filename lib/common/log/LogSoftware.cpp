// The log collection of a managed software: its own script packs the logs
// into the work directory, the agent checks the package against its checksum
// file and uploads both.
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/log/LogCollectLog.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgrade/SoftwareScript.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo {

using collectlog::logger;

namespace {

// Only Linux hosts run this build.
constexpr std::string_view OS_TYPE = "Linux";

// The strict size comparison refuses a bare suffix: a file called just ".zip" is no package,
// "a.zip" is one. It also keeps the unsigned subtraction from wrapping when the text is shorter
// than the suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The script of the request when its name is a bare file name and the script
// is a regular file there (a link could lead out of config/exresource).
std::optional<std::string> existingScript(const Value& name) {
    if (!name.is_string()) return std::nullopt;
    // The path is tested before lstat dereferences it. lstat describes a link itself and not its
    // target, so a link fails S_ISREG even when it leads to a regular file.
    const auto path = SoftwareScript::scriptPath(name.get<std::string>(), OS_TYPE);
    struct stat st {};
    if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

}  // namespace

// Answers 400 at the first parameter that fails. The order matters: the types are settled before
// the text is taken by reference or the script is looked up. An absent or empty SoftwareParameter
// is accepted and skips the length and pattern tests.
ResultPair LogCollect::_checkSoftwareCollectParams() const {
    const Value name = attribute("SoftwareName");
    const Value parameter = attribute("SoftwareParameter");
    if (name.is_null())
        return {400, "The SoftwareName parameter is required when the type of log collection is Software."};
    if (!name.is_string()) return {400, "SoftwareName is invalid because its type is not string."};
    if (!parameter.is_null() && !parameter.is_string())
        return {400, "SoftwareParameter is invalid because its type is not string."};
    if (!existingScript(name)) return {400, "The software script does not exist."};
    if (parameter.is_string() && !parameter.get_ref<const std::string&>().empty()) {
        const std::string& text = parameter.get_ref<const std::string&>();
        // The size is in bytes, so a character that takes three bytes in UTF-8 counts as three.
        // Testing it first also keeps an overlong text away from the regular expression.
        if (static_cast<int64_t>(text.size()) > SoftwareParamMaxLen)
            return {400, "The length of SoftwareParameter is greater than 100."};
        // regex_match has to cover the whole text; a valid part inside a longer value is not
        // enough.
        if (!std::regex_match(text, std::regex(std::string(SOFTWARE_PARAMETER_PATTERN))))
            return {400, "The value of the SoftwareParameter parameter is invalid."};
    }
    logger().info(log::unLimitedLog, "Check software log collection parameters successfully.");
    return {200, ""};
}

void LogCollect::_softwareCollectProc() {
    const int64_t id = taskId();
    ResultPair result;
    try {
        setTaskStatus({{Task::setStateFunc, std::string(Task::s_starting)}, {Task::setProgressFunc, "0"}});
        // The old directory must go first: mkdir fails on one that exists, and a package left from
        // an earlier run would be counted by getSoftwareCollectPkg.
        delCollectDir(softwareCollectPath);
        // mkdir's mode is reduced by the process umask; the chmod after it sets exactly 0750.
        if (::mkdir(softwareCollectPath.c_str(), 0750) != 0 || ::chmod(softwareCollectPath.c_str(), 0750) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create directory " + softwareCollectPath);
        setTaskStatus({{Task::setStateFunc, std::string(Task::s_running)}});
        logger().info(log::unLimitedLog, "Begin to collect '%s' log to '%s' for task[%s].", attribute("SoftwareName"),
                      softwareCollectPath, id);
        result = _collectSoftwareLog();
    } catch (...) {
        // An exception becomes an ordinary 400 result, so that the task is closed below in the
        // same way as after a normal failure.
        result = {400, collectlog::errorText()};
        logger().exception(log::unLimitedLog, "Task[%s] has exception.", id);
    }
    // Stands outside the try block, so it runs after success, failure and exception alike.
    endCollectProcess(result, softwareCollectPath);
}

ResultPair LogCollect::_executeSoftwareScript() {
    const Value name = attribute("SoftwareName");
    // Looked up again and not taken from the parameter check, because the script can have
    // disappeared before the task runs.
    const auto script = existingScript(name);
    if (!script) {
        const std::string shown = name.is_string() ? name.get<std::string>() + SoftwareScript::suffix(OS_TYPE) : "";
        return {400, kelo::format("'%s' does not exist, '%s' log collection does not support.", shown, name)};
    }
    const Value parameter = attribute("SoftwareParameter");
    // Stays unset when the request has no string parameter. An empty string still counts as given
    // and is passed on as an empty argument.
    std::optional<std::string> extra;
    if (parameter.is_string()) extra = parameter.get<std::string>();
    // Serves the error messages below; the call itself gets the script, the directory and the
    // extra argument separately.
    Value arguments = Value::array({*script, std::string(SoftwareScript::COLLECT_LOG), softwareCollectPath});
    if (extra) arguments.push_back(*extra);
    const ResultPair ran = SoftwareScript::collectLog(*script, softwareCollectPath, extra);
    logger().info(log::unLimitedLog, "The result of log collection script is %s.", toPrintedText(ran.toValue()));
    // The two exit codes with a meaning of their own are tested before the general non-zero case,
    // which would otherwise hide them behind a plain execution failure.
    if (ran.code == SoftwareScript::NO_DISK_SPACE)
        return {CommonMethods::INSUFFICIENT_STORAGE, "The remaining drive space is insufficient for log collection."};
    if (ran.code == SoftwareScript::COLLECT_NOT_SUPPORTED)
        return {500, toPrintedText(arguments) + " return 101, log collection interface does not support."};
    if (ran.code != 0)
        return {500, kelo::format("Failed to execute command:%s, result:%s.", toPrintedText(arguments),
                                  toPrintedText(ran.toValue()))};
    return {200, ran.data};
}

// Finds the package by elimination: a single .tar.gz wins, otherwise a single .zip. With one of
// each the .tar.gz is returned; with two .tar.gz and one .zip it is the .zip; with two of both
// there is no answer. A directory that cannot be opened leaves both lists empty and also gives
// none.
std::optional<std::string> LogCollect::getSoftwareCollectPkg() {
    const std::string dir = getSoftwareCollectLogPath();
    std::vector<std::string> tars;
    std::vector<std::string> zips;
    if (DIR* stream = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            struct stat st {};
            // Links and subdirectories, "." and ".." among them, are passed over here whatever
            // their names end in.
            if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (endsWith(name, ".tar.gz")) tars.push_back(dir + "/" + name);
            else if (endsWith(name, ".zip")) zips.push_back(dir + "/" + name);
        }
        ::closedir(stream);
    }
    if (tars.size() == 1) return tars.front();
    if (zips.size() == 1) return zips.front();
    return std::nullopt;
}

ResultPair LogCollect::_checkLogFileSize(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {400, kelo::format("Get log file in '%s' failed.", softwareCollectPath)};
    const int64_t size = static_cast<int64_t>(st.st_size);
    // Both limits are inclusive: a file of exactly the maximum passes. The second one applies just
    // when MaxLogSizeMib is above zero.
    if (size > SOFTWARE_PACKAGE_MAX) return {400, kelo::format("FileSize(%s bytes) is greater than 6G.", size)};
    if (MaxLogSizeMib > 0 && size > capBytes())
        return {400, kelo::format("FileSize(%s bytes) is greater than %sMB.", size, MaxLogSizeMib)};
    return {200, ""};
}

ResultPair LogCollect::_checkFile(const std::string& path, const std::string& checksumPath) {
    const auto digest = CommonMethods::getChecksumData(path, "sha256");
    if (!digest) return {500, kelo::format("Calculating checksum of %s failed.", path)};
    // The descriptor is closed unread. The open tests that the checksum file can be read and,
    // through O_NOFOLLOW, that its last path component is no link; the recorded value is then
    // fetched by recordedChecksum.
    const int fd = ::open(checksumPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {500, kelo::format("Reading content of %s failed.", checksumPath)};
    ::close(fd);
    const auto recorded = SoftwareScript::recordedChecksum(path);
    // A checksum that cannot be obtained from the file is treated like one that differs.
    if (recorded && *recorded == *digest) return {200, ""};
    return {500, kelo::format("Verifying the checksum of file[%s] failed.", path)};
}

// Runs script, package search, name, size and checksum checks, then the upload; the first failing
// step's result becomes the task's result. Nothing is uploaded before all the checks have passed.
ResultPair LogCollect::_collectSoftwareLog() {
    const ResultPair script = _executeSoftwareScript();
    if (!script.ok()) return script;
    const std::string output = script.message();
    // The script accounts for the first half of the progress. The upload watcher counts on from
    // 50.
    setTaskStatus({{Task::setProgressFunc, "50"}, {Task::setMessageFunc, output},
                   {Task::setMsgArgsFunc, Value::array({output})}});
    const auto package = getSoftwareCollectPkg();
    if (!package) return {400, kelo::format("Get log file in '%s' failed.", softwareCollectPath)};
    const std::string name = fileName(*package);
    // The script chose this name and the upload appends it to the remote path, so the whole name
    // has to match the pattern.
    if (!std::regex_match(name, std::regex(std::string(SOFTWARE_PACKAGE_NAME_PATTERN))))
        return {400, kelo::format("Invalid log file name(%s).", name)};
    const ResultPair size = _checkLogFileSize(*package);
    if (!size.ok()) return size;
    const std::string checksum = SoftwareScript::checksumPath(*package);
    const ResultPair verified = _checkFile(*package, checksum);
    if (!verified.ok()) return verified;
    // From here on the owner's read permission is the one mode bit left on both files, set after
    // verification and before they are sent.
    for (const std::string& file : {*package, checksum}) ::chmod(file.c_str(), 0400);
    // The package goes first. If its upload fails, the checksum file is not sent.
    for (const std::string& file : {*package, checksum}) {
        const ResultPair upload = _uploadFile(file);
        if (!upload.ok()) return upload;
    }
    return {200, "Upload log collection package and checksum file successfully."};
}

}  // namespace kelo
