#include "tools/kelocli/LogCollectOp.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/util/SignalWatch.h"
#include "tools/kelocli/CommonFunc.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo::cli {
namespace {

using Codes = CliErrorCode;

log::Logger& logger() { return log::cliLogger(); }

std::string pathArg(const ArgNamespace& args) {
    const Value path = args.values.value("path", Value());
    return path.is_string() ? path.get<std::string>() : std::string();
}

std::string installPath(std::string_view relative) {
    return CommonMethods::getProjectAbsolutePath() + "/" + std::string(relative);
}

// What an interruption must undo, while a collection runs.
struct Running {
    std::mutex mutex;
    bool locked = false;
    bool working = false;
    bool interrupted = false;
    // The process that writes into the work directory; -1 when none runs.
    // Its pid stays reserved until the collection's thread reaps it.
    pid_t collector = -1;
    // The package in --path and the temporary it is copied to first; empty
    // before the collection names them.
    std::string package;
    std::string temporary;
};
Running& running() {
    static Running* state = new Running();  // the signal thread may read it at exit
    return *state;
}

std::atomic<SignalWatch*> signalWatch{nullptr};

void removeWorkDir() {
    try {
        LogCollect::delCollectDir(installPath(LogCollectOp::WORK_DIR));
    } catch (...) {
        logger().error("Failed to delete folder kelocli_collect.");
    }
}

// The collection's path in a form no change of directory alters: relative
// to where kelocli was started, not to the install root the logger moved
// to. "" (no such path) when the start directory is unknown.
std::string absoluteFromCaller(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    const std::string& caller = CommonFunc::callerDirectory();
    return caller.empty() ? std::string() : caller + "/" + path;
}

// The work directory is emptied before and removed after each collection:
// a package sent there would be gone. Compared resolved, through the work
// directory's parent, which always exists.
bool insideWorkDir(const std::string& path) {
    const std::filesystem::path work(LogCollectOp::WORK_DIR);
    char* real = ::realpath(path.c_str(), nullptr);
    char* parent = ::realpath(installPath(work.parent_path().string()).c_str(), nullptr);
    bool inside = false;
    if (real && parent) {
        const std::string workDir = std::string(parent) + "/" + work.filename().string();
        const std::string target(real);
        inside = target == workDir || target.rfind(workDir + "/", 0) == 0;
    }
    std::free(real);
    std::free(parent);
    return inside;
}

bool readAll(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Runs the collection in a child process, so that an interruption can stop
// every copy into the work directory (SIGKILL) before it removes the tree;
// a thread cannot be stopped that way. The result comes back as its value
// text on a pipe.
ResultPair runCollector(const std::function<ResultPair()>& collect) {
    const ResultPair failed{Codes::RET_LOGCOLLECT_REQUEST_FAILED_ERR,
                            std::string(Codes::RET_LOGCOLLECT_REQUEST_FAILED_ERR_MSG)};
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return failed;
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    // The fork copies this thread alone; with the watch's thread paused no
    // other one exists (a signal meanwhile waits until it resumes).
    SignalWatch* watch = signalWatch.load();
    // The collection's commands run in process groups of their own: killed,
    // the collection would leave them running under init.
    CommandManage::adoptOrphanedCommands();
    if (watch) watch->pause();
    {
        std::lock_guard lock(running().mutex);
        if (!running().interrupted) {
            running().working = true;
            std::fflush(nullptr);  // else the child would print pending output again
            pid = ::fork();
            if (pid == 0) {
                // The parent's locks are not used here: only the collection runs.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(1);
                ::close(channel[0]);
                std::string text;
                try {
                    text = toJsonText(collect().toValue());
                } catch (...) {
                }
                try {
                    FileUtil::writeAll(channel[1], text);
                } catch (...) {
                }
                std::fflush(nullptr);
                ::_exit(0);
            }
            if (pid > 0) running().collector = pid;
        }
    }
    if (watch) watch->resume();
    ::close(channel[1]);
    std::string text;
    const bool read = pid > 0 && readAll(channel[0], text);
    ::close(channel[0]);
    if (pid <= 0) return failed;
    // Ended, not yet reaped: the interruption may still signal the pid safely.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(running().mutex);
        running().collector = -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const std::optional<Value> parsed = read ? parseJsonText(text) : std::nullopt;
    const std::optional<ResultPair> result = parsed ? ResultPair::fromValue(*parsed) : std::nullopt;
    return result ? *result : failed;
}

// The exclusive lock on the lock file; -1 with errno EWOULDBLOCK while
// another run holds it. Once held, the path must still name the locked file:
// a run that opened the file just before its holder removed it would lock a
// file nobody else sees.
int lockFile(const std::string& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

}  // namespace

// ======================================================================= checkers

AbstractFileChecker& AbstractFileChecker::setNext(std::unique_ptr<AbstractFileChecker> next) {
    next_ = std::move(next);
    return *next_;
}

ResultPair AbstractFileChecker::handle(const ArgNamespace& args) const {
    if (!_checkInput(args)) return errorList();
    if (next_) return next_->handle(args);
    return {200, "Input Parameter is valid"};
}

ResultPair AbstractFileChecker::errorList() const {
    return {Codes::RET_LOGCOLLECT_INPUT_PARAMETER_IS_INVALID_ERR, std::string(errorText())};
}

bool DirExistChecker::_checkInput(const ArgNamespace& args) const {
    struct stat st {};
    return ::stat(pathArg(args).c_str(), &st) == 0;
}
std::string_view DirExistChecker::errorText() const { return Codes::RET_LOGCOLLECT_INPUT_PAHT_NOT_EXIST_ERR_MSG; }

bool SymbolicLinkChecker::_checkInput(const ArgNamespace& args) const {
    struct stat st {};
    return ::lstat(pathArg(args).c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}
std::string_view SymbolicLinkChecker::errorText() const {
    return Codes::RET_LOGCOLLECT_INPUT_PAHT_IS_SYMBOLIC_LINK_ERR_MSG;
}

bool DirPathChecker::_checkInput(const ArgNamespace& args) const {
    struct stat st {};
    return ::stat(pathArg(args).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !insideWorkDir(pathArg(args));
}
std::string_view DirPathChecker::errorText() const {
    return Codes::RET_LOGCOLLECT_INPUT_PAHT_IS_NOT_DICTIONARY_ERR_MSG;
}

bool SizeValidChecker::checkPathCapacityEnough(int64_t size, const std::string& path) {
    const std::string free = CommonMethods::getLocalDiskFree(path);
    logger().info("Disk Capacity is %s", free);
    int64_t kib = 0;
    const auto [end, ec] = std::from_chars(free.data(), free.data() + free.size(), kib);
    if (free.empty() || ec != std::errc() || end != free.data() + free.size()) {
        logger().error("Get disk free failed, ret is %s", free);
        return false;
    }
    if (static_cast<long double>(kib) * 1024 < static_cast<long double>(size)) {
        logger().error("Disk Capacity is not enough ret is %s, size is %s", free, size);
        return false;
    }
    return true;
}

bool SizeValidChecker::_checkInput(const ArgNamespace& args) const {
    const Value maxSize = args.values.value("max_size", Value(LogCollectOp::DEFAULT_MAX_SIZE));
    if (!maxSize.is_number_integer() || maxSize.get<int64_t>() <= 0) return false;
    const int64_t bytes = maxSize.get<int64_t>() * 1048576;
    if (!checkPathCapacityEnough(bytes, installPath(LogCollectOp::WORK_DIR))) {
        logger().error("Check collect path Capacity failed.");
        return false;
    }
    if (!checkPathCapacityEnough(bytes, pathArg(args))) {
        logger().error("Check input path Capacity failed.");
        return false;
    }
    return true;
}
std::string_view SizeValidChecker::errorText() const { return Codes::RET_LOGCOLLECT_INPUT_SIZE_INVALID_ERR_MSG; }

// ======================================================================= strategies

ResultPair LogCollectKelo::execAction(const ArgNamespace& args) const {
    return LogCollectOp::LogCollectLogicExec(args, &LogCollect::kelocliCollectKeloLog);
}
ResultPair LogCollectOS::execAction(const ArgNamespace& args) const {
    return LogCollectOp::LogCollectLogicExec(args, &LogCollect::kelocliCollectOSLog);
}
ResultPair LogCollectAll::execAction(const ArgNamespace& args) const {
    return LogCollectOp::LogCollectLogicExec(args, &LogCollect::kelocliCollectFullLog);
}
ResultPair LogCollectoblo::execAction(const ArgNamespace& args) const {
    return LogCollectOp::LogCollectLogicExec(args, &LogCollect::kelocliCollectObloLog);
}
ResultPair LogCollectTarn::execAction(const ArgNamespace& args) const {
    return LogCollectOp::LogCollectLogicExec(args, &LogCollect::kelocliCollectTarnLog);
}

// ======================================================================= verb

int LogCollectOp::addParser(SubParsers& verbs) {
    auto& parser = verbs.addParser(VERB, "Help of log collection subcommands");
    ArgSpec type = ArgSpec::option(
        {"--type", "-t"},
        "The type of logs to be collected Kelo indicates Kelo configuration files and logs. OS indicates some OS "
        "configuration files and message logs. oblo indicates Kelo black box logs. Tarn indicates Tarn logs. All "
        "indicates that all the preceding types of logs are collected.");
    type.choices = {"Kelo", "OS", "All", "oblo", "Tarn"};
    type.defaultValue = "All";
    parser.addArgument(std::move(type));
    parser.addArgument(ArgSpec::option({"--path", "-p"}, "Path to store log zip file", true));
    ArgSpec size = ArgSpec::option({"--max_size", "-s"},
                                   "Maximum size of log zip file" + std::string(29, ' ') +
                                       "The value must be an integer greater than 0. If no value is specified, the "
                                       "default value \"300\" is used.");
    size.integer = true;
    size.defaultValue = DEFAULT_MAX_SIZE;
    parser.addArgument(std::move(size));
    parser.setDefaults(&LogCollectOp::LogCollectHandler);
    return 0;
}

ResultPair LogCollectOp::checkInputParam(const ArgNamespace& args) {
    auto chain = std::make_unique<DirExistChecker>();
    chain->setNext(std::make_unique<SymbolicLinkChecker>())
        .setNext(std::make_unique<DirPathChecker>())
        .setNext(std::make_unique<SizeValidChecker>());
    return chain->handle(args);
}

std::optional<ResultPair> LogCollectOp::LogCollectHandler(const ArgNamespace& given) {
    // A stop asked of the tool undoes the collection as an interruption does.
    if (SignalWatch* watch = signalWatch.load()) watch->interruptOnTerminate(true);
    ArgNamespace args = given;
    if (args.values.contains("path")) args.values["path"] = absoluteFromCaller(pathArg(given));
    const ResultPair checked = checkInputParam(args);
    if (checked.code != 200) {
        logger().error("The input parameter is unacceptable, reason is %s", checked.toValue());
        return checked;
    }
    const std::string lockPath = installPath(LOCK_FILE);
    int fd = -1;
    {
        // Held from the lock file's creation on, so that an interruption
        // meanwhile removes it.
        std::lock_guard lock(running().mutex);
        fd = lockFile(lockPath);
        running().locked = fd >= 0;
    }
    if (fd < 0) {
        logger().info("log collect is already running, exception is ex %s", std::system_category().message(errno));
        return ResultPair(Codes::RET_LOGCOLLECT_FILELOCK_ERR, std::string(Codes::RET_LOGCOLLECT_FILELOCK_ERR_MSG));
    }
    const std::string type = args.values.value("type", std::string("All"));
    std::unique_ptr<LogCollectTask> strategy;
    if (type == "Kelo") strategy = std::make_unique<LogCollectKelo>();
    else if (type == "OS") strategy = std::make_unique<LogCollectOS>();
    else if (type == "oblo") strategy = std::make_unique<LogCollectoblo>();
    else if (type == "Tarn") strategy = std::make_unique<LogCollectTarn>();
    else strategy = std::make_unique<LogCollectAll>();
    const ResultPair result = strategy->execAction(args);
    {
        std::lock_guard lock(running().mutex);
        ::unlink(lockPath.c_str());
        running().locked = false;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    logger().info("file lock has been deleted");
    return result;
}

ResultPair LogCollectOp::LogCollectLogicExec(const ArgNamespace& args, Method method) {
    const std::string workDir = installPath(WORK_DIR);
    // Named here, so that an interruption knows the partial copy to remove.
    const std::string package = LogCollect::packageName();
    const std::string temporary = pathArg(args) + "/~" + package;
    {
        std::lock_guard lock(running().mutex);
        running().package = pathArg(args) + "/" + package;
        running().temporary = temporary;
    }
    const ResultPair result =
        runCollector([&] { return collectIntoWorkDir(args, method, workDir, package, temporary); });
    {
        // Under the lock: an interruption meanwhile must not remove the
        // same tree beside this removal and stop it half-way.
        std::lock_guard lock(running().mutex);
        // LogCollectDelTmpDir
        removeWorkDir();
        running().working = false;
        // A collection that ended half-way (a crash) leaves its copy.
        ::unlink(temporary.c_str());
        running().temporary.clear();
    }
    return result;
}

ResultPair LogCollectOp::collectIntoWorkDir(const ArgNamespace& args, Method method, const std::string& workDir,
                                            const std::string& package, const std::string& temporary) {
    ResultPair result;
    try {
        // LogCollectPreAction
        LogCollect::delCollectDir(workDir);
        LogCollect::registerCollector();
        auto collection = std::make_shared<LogCollect>();
        collection->KelologPath = LogCollect::getLogPath();
        collection->collectPath = workDir;
        collection->MaxLogSizeMib = args.values.value("max_size", DEFAULT_MAX_SIZE);
        if (::mkdir(workDir.c_str(), 0750) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot create " + workDir);
        ::chmod(workDir.c_str(), 0750);
        logger().info("Begin to collect log to %s.", package);
        collection->package = package;

        result = ((*collection).*method)();
        if (result.code != 200) {
            logger().error("Failed to compress log");
        } else {
            const std::string packagePath = workDir + "/" + package;
            struct stat st {};
            if (::lstat(packagePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                logger().error("Not found log pkg %s, ret is %s", packagePath, result.toValue());
                result = {Codes::RET_LOGCOLLECT_NOT_FOUND_PKG_ERR, std::string(Codes::RET_LOGCOLLECT_NOT_FOUND_PKG_ERR_MSG)};
            } else {
                // LogCollectAfterAction
                ::chmod(packagePath.c_str(), 0400);
                try {
                    // Copied beside its place and renamed once whole: no
                    // partial package ever carries the package's name.
                    FileUtil::ReplaceOptions copy;
                    copy.tmpPath = temporary;
                    FileUtil::replaceFileWith(
                        pathArg(args) + "/" + package, [&](int fd) { FileUtil::copyFileRange(packagePath, 0, fd); },
                        copy);
                    logger().info("file transfer file succeed");
                    result = {Codes::RET_LOGCOLLECT_OK, std::string(Codes::RET_LOGCOLLECT_OK_MSG)};
                } catch (const std::system_error& e) {
                    // Reported, not hidden: no package would be where the
                    // administrator looks.
                    if (e.code().value() == ENOENT) logger().exception("file not found");
                    else if (e.code().value() == EACCES || e.code().value() == EPERM)
                        logger().exception("no permission to transfer file");
                    throw;
                }
            }
        }
    } catch (...) {
        logger().exception("Request for logDump collection has exception");
        result = {Codes::RET_LOGCOLLECT_REQUEST_FAILED_ERR, std::string(Codes::RET_LOGCOLLECT_REQUEST_FAILED_ERR_MSG)};
    }
    return result;
}

void LogCollectOp::setSignalWatch(SignalWatch* watch) { signalWatch = watch; }

std::string LogCollectOp::interruptCleanup() {
    // Never unlocked: the process ends next, and the collection's thread,
    // which waits for this lock, must not report a result of its own first.
    std::unique_lock lock(running().mutex);
    lock.release();
    running().interrupted = true;
    const bool collecting = running().working;
    if (running().collector > 0) {
        // Every copy stops first; only then is the tree removed.
        ::kill(running().collector, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(running().collector), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
    }
    if (collecting) {
        if (!CommandManage::endAdoptedCommands(running().collector, COMMANDS_END_SECONDS))
            logger().error("Commands of the log collection still run after %s seconds.", COMMANDS_END_SECONDS);
        if (!running().temporary.empty()) ::unlink(running().temporary.c_str());
        removeWorkDir();
    }
    if (running().locked) ::unlink(installPath(LOCK_FILE).c_str());
    const std::string& package = running().package;
    if (package.empty()) return {};
    struct stat st {};
    if (::lstat(package.c_str(), &st) == 0)
        return kelo::format("log collect is interrupted after the package %s was written.", package);
    return kelo::format("log collect is interrupted, no package is left in %s.", FileUtil::dirOf(package));
}

}  // namespace kelo::cli
