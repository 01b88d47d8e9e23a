// kelocli collectlog: the agent's logs (or a part of them) collected in this
// process into one LogDump package, copied into the administrator's
// directory. One collection per host at a time, under an exclusive lock on
// a lock file in the install root.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/util/ArgParse.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {
class LogCollect;
class SignalWatch;
}

namespace kelo::cli {

// The input checks, linked in a chain: each passes on to the next.
class AbstractFileChecker {
public:
    virtual ~AbstractFileChecker() = default;
    // Links the next checker and returns it.
    AbstractFileChecker& setNext(std::unique_ptr<AbstractFileChecker> next);
    ResultPair handle(const ArgNamespace& args) const;

protected:
    virtual bool _checkInput(const ArgNamespace& args) const = 0;
    virtual std::string_view errorText() const = 0;
    ResultPair errorList() const;

private:
    std::unique_ptr<AbstractFileChecker> next_;
};

class DirExistChecker : public AbstractFileChecker {
protected:
    bool _checkInput(const ArgNamespace& args) const override;
    std::string_view errorText() const override;
};
class SymbolicLinkChecker : public AbstractFileChecker {
protected:
    bool _checkInput(const ArgNamespace& args) const override;
    std::string_view errorText() const override;
};
class DirPathChecker : public AbstractFileChecker {
protected:
    bool _checkInput(const ArgNamespace& args) const override;
    std::string_view errorText() const override;
};
class SizeValidChecker : public AbstractFileChecker {
public:
    // The free space of the path's file system holds size bytes.
    static bool checkPathCapacityEnough(int64_t size, const std::string& path);

protected:
    bool _checkInput(const ArgNamespace& args) const override;
    std::string_view errorText() const override;
};

// One collection type: the collector method it runs.
class LogCollectTask {
public:
    virtual ~LogCollectTask() = default;
    virtual ResultPair execAction(const ArgNamespace& args) const = 0;
};

class LogCollectKelo : public LogCollectTask {
public:
    ResultPair execAction(const ArgNamespace& args) const override;
};
class LogCollectOS : public LogCollectTask {
public:
    ResultPair execAction(const ArgNamespace& args) const override;
};
class LogCollectAll : public LogCollectTask {
public:
    ResultPair execAction(const ArgNamespace& args) const override;
};
class LogCollectoblo : public LogCollectTask {
public:
    ResultPair execAction(const ArgNamespace& args) const override;
};
class LogCollectTarn : public LogCollectTask {
public:
    ResultPair execAction(const ArgNamespace& args) const override;
};

class LogCollectOp {
public:
    static constexpr const char* VERB = "collectlog";
    static constexpr std::string_view LOCK_FILE = ".LogCollectFileLock.lock";
    static constexpr std::string_view WORK_DIR = "log/kelocli_collect";
    static constexpr int64_t DEFAULT_MAX_SIZE = 300;

    static int addParser(SubParsers& verbs);
    static std::optional<ResultPair> LogCollectHandler(const ArgNamespace& args);
    static ResultPair checkInputParam(const ArgNamespace& args);

    using Method = ResultPair (LogCollect::*)();
    static ResultPair LogCollectLogicExec(const ArgNamespace& args, Method method);
    // Steps one to four of a collection (prepare, collect, check, copy out),
    // in the collection's own process; the package is copied out through
    // the temporary beside it.
    static ResultPair collectIntoWorkDir(const ArgNamespace& args, Method method, const std::string& workDir,
                                         const std::string& package, const std::string& temporary);

    // The tool's signal watch, paused while a collection's process is forked.
    static void setSignalWatch(SignalWatch* watch);
    // How long an interruption waits for the collection's commands to end.
    static constexpr double COMMANDS_END_SECONDS = 10;
    // On an interruption (the signal thread): ends the collection's process
    // and the commands it ran, with their process groups, then removes the
    // partial package, the work directory and the held lock file. What the
    // collection left, for the administrator; "" before a collection began.
    // The process must end next: the collection's thread is held where it
    // is, so that it reports nothing of its own.
    static std::string interruptCleanup();
};

}  // namespace kelo::cli
