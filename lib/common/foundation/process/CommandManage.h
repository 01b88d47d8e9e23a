// The one place through which every program of the agent starts child
// commands: argument lists only (never a shell), an optional second command
// reading the first one's output, a cleaned environment, a cap on concurrent
// children, a finite timeout that ends the child's whole process group, and
// every outcome as a result pair.
#pragma once

#include "lib/common/foundation/log/SourceLocation.h"
#include "lib/common/foundation/values/Result.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kelo {

// The program first, then its arguments.
using Command = std::vector<std::string>;

// The process group of a running single command, for another thread that may
// have to end it before it ends by itself (a service stop). The runner holds
// the group here from the child's start until just before it reaps the child,
// so the id can never name a group that another process took over meanwhile.
class ChildGroup {
public:
    // SIGTERM to the whole group, then SIGKILL when the command has not ended
    // within the runner's grace; a command not started yet is ended as soon
    // as it starts. Returns once the command has ended or was killed.
    void end();
    // True once end() was asked.
    bool ended() const;

    // The runner's side.
    void attach(pid_t group);
    void detach();

private:
    mutable std::mutex mutex_;
    std::condition_variable detached_;
    pid_t group_ = 0;
    bool ended_ = false;
};

struct CommandOptions {
    // Seconds; none gives the runner's default. Upgrade mode has none at all.
    std::optional<double> timeout;
    // Variables laid over the cleaned environment, for this call only.
    std::optional<std::map<std::string, std::string>> env;
    // Restart mode: the child shares the agent's streams and is never killed.
    bool isKeloRestart = false;
    // Texts that must not reach a log line: any argument holding one of them
    // is logged as "***".
    std::vector<std::string> sensitive;
    // An open descriptor of the program file (single commands only): the
    // child runs that file, whatever its path names by then, so a program
    // checked through the descriptor is the program run. The first argument
    // stays the program's name for the child and the log.
    int programDescriptor = -1;
    // Single commands only: filled with the child's process group while it
    // runs (the child leads the group, so its id is the child's pid).
    std::shared_ptr<ChildGroup> group{};
    // Single commands only: called on the runner's thread once the child has
    // started, with its pid.
    std::function<void(pid_t)> onStarted{};
    // Single commands only: the child's standard output and error, merged,
    // go to a sink process of their own that keeps the last
    // OUTPUT_FILE_LIMIT bytes in this file (made 0600, replaced), so that the
    // child outlives the agent even when it prints; the result's text is
    // read back from the file.
    std::optional<std::string> outputFile{};
};

// Why a command could not be run (as opposed to a non-zero exit).
struct CommandFailure {
    int errorNumber = 0;       // the operating system's error, 0 when none
    bool outOfMemory = false;  // the agent itself ran out of memory
    std::string reason;
};

class CommandManage {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 600;
    // How long a timed-out child's group gets to end after SIGTERM.
    static constexpr double TERMINATE_GRACE_SECONDS = 2;
    // What a command run with an output file keeps of its output: the end.
    static constexpr size_t OUTPUT_FILE_LIMIT = 64 * 1024;
    static constexpr std::string_view envStorelibConf = "STORELIB_INI_FILE_PATH";
    static constexpr int maxExceptionBeforeRestart = 100;
    static constexpr std::string_view defaultRestartScript = "/etc/init.d/Kelo";

    // Runs cmd (piped into cmd2 when given) in cwd and answers [exit status,
    // text]: [0, output] on success, [status, error output + output] on a
    // non-zero exit, [1, "command is invalid."] for a malformed command,
    // [1, "Execute command failed, message:<reason>."] when it cannot be run
    // or times out. Leading and trailing line feeds are removed from the text.
    // Upgrade mode answers [0, process id] once the child has ended.
    static ResultPair execCommand(const Command& cmd, const std::optional<Command>& cmd2 = std::nullopt,
                                  bool isKeloUpgrade = false, const std::string& cwd = {},
                                  const CommandOptions& options = {},
                                  SourceLocation where = SourceLocation::current());

    // Runs the command(s) and writes the output to outputFile (mode 0600,
    // replaced whole, only when the disk has room for twice the text). Every
    // failure is logged; nothing is returned.
    static void execCommandtoFile(const Command& cmdList1, const std::string& outputFile,
                                  const std::optional<Command>& cmdList2 = std::nullopt);

    // The heartbeat's failed-command count; always 0.
    static int getExecCmdException() { return 0; }

    // Counts a failure that means the host is out of disk space, memory or
    // file descriptors; every 100th since the last restart restarts the
    // agent's service.
    static void dealExecCommandError(const CommandFailure& failure, const Command& cmd,
                                     const std::optional<Command>& cmd2);

    // For a process that runs its commands in a child process of its own
    // (kelocli's collection): commands that child leaves behind when it is
    // killed become children of this process instead of init's, so that
    // endAdoptedCommands can end them. Holds for the rest of the process.
    static void adoptOrphanedCommands();
    // Ends every child of this process but `spared` (an ended child a caller
    // still reaps itself), each with its process group as a timed-out
    // command is ended, and reaps it; the orphans that hands over are ended
    // in turn. False when some still lived after `limitSeconds`.
    static bool endAdoptedCommands(pid_t spared, double limitSeconds);

    // The directories searched for a program named without a slash. Fixed,
    // so that no environment can put another program in a tool's place; the
    // stand-ins of a development machine put their folder first.
    static std::vector<std::string> toolSearchPath();
    static void setToolSearchPath(std::vector<std::string> directories);
    // The program a command naming it would run: a name without a slash found
    // as an executable file on the tool search path, a path when it is one;
    // none otherwise. The one answer to "is the tool there".
    static std::optional<std::string> resolveProgram(const std::string& name);

    // Test seams.
    static void resetForTest();  // forgets the one-time set-up and the count
    static void setRestartScriptForTest(std::string path);
    static int exceptionCountForTest();
    static int commandCapForTest();
};

}  // namespace kelo
