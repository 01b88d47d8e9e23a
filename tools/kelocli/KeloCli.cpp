#include "tools/kelocli/KeloCli.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/util/SignalWatch.h"
#include "tools/kelocli/CommonFunc.h"
#include "tools/kelocli/ConfOp.h"
#include "tools/kelocli/DebugEnable.h"
#include "tools/kelocli/LogCollectOp.h"
#include "tools/kelocli/ServiceOp.h"
#include "tools/kelocli/Version.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace kelo::cli {
namespace {

// The verb running, for the interruption's log line.
std::atomic<const char*> runningVerb{"kelocli"};

// A collection also says why it ended and what it left: its package
// never appears where the administrator looks.
[[noreturn]] void interrupted(int signal) {
    const std::string undone = LogCollectOp::interruptCleanup();
    const char* reason = signal == SIGTERM ? KeloCli::TERMINATE_MSG : KeloCli::INTERRUPT_MSG;
    const std::string verb = runningVerb.load();
    log::cliLogger().error("%s\nInterrupted in: %s", reason, verb);
    if (verb == LogCollectOp::VERB) {
        log::StdOutLogger::writeLine(reason);
        if (!undone.empty()) log::StdOutLogger::writeLine(undone);
    }
    std::fflush(nullptr);
    ::_exit(CommonFunc::RET_SERVICE_ERROR);
}

// The result on standard output with SIGPIPE at its default, so that a
// reader that went away ends the tool without a word.
void printResult(const std::string& text) {
    struct sigaction usual {};
    struct sigaction former {};
    usual.sa_handler = SIG_DFL;
    sigemptyset(&usual.sa_mask);
    ::sigaction(SIGPIPE, &usual, &former);
    log::StdOutLogger::writeLine(text);
    ::sigaction(SIGPIPE, &former, nullptr);
}

void writeStream(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

bool KeloCli::needsAuditLine(const ArgNamespace& args) {
    if (args.commands.empty()) return false;
    const std::string& verb = args.commands.front();
    const std::string operate = args.values.value("operate", std::string());
    if (verb == Version::VERB) return false;
    if (verb == ConfOp::VERB && operate == ConfOp::OPERATE_SHOW) return false;
    if (verb == ServiceOp::VERB && operate == "status") return false;
    return true;
}

int KeloCli::addVerbs(ArgParse& parser, DebugEnable& debug) {
    auto& verbs = parser.addSubparsers("sub-command help");
    for (const auto& add : std::initializer_list<std::function<int()>>{
             [&] { return Version::addParser(verbs); }, [&] { return ServiceOp::addParser(verbs); },
             [&] { return ConfOp::addParser(verbs); }, [&] { return debug.addParser(verbs); },
             [&] { return LogCollectOp::addParser(verbs); }}) {
        if (const int code = add(); code != 0) return code;
    }
    return 0;
}

int KeloCli::main(int argc, char** argv) {
    // Before any thread exists, so that the watch alone takes them.
    SignalWatch::blockStopSignals();
    // The logger's set-up moves to the install root; paths the caller gives
    // relative to where they stand are resolved against this.
    CommonFunc::rememberCallerDirectory();
    log::initLogger();
    SignalWatch signals(&interrupted);
    LogCollectOp::setSignalWatch(&signals);
    CommonFunc::getOSType();

    const std::string invoked = argc > 0 ? argv[0] : "kelocli";
    const size_t slash = invoked.find_last_of('/');
    ArgParse parser(slash == std::string::npos ? invoked : invoked.substr(slash + 1));
    DebugEnable debug(&signals);
    if (const int code = addVerbs(parser, debug); code != 0) return code & 0xFF;

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    ArgNamespace args;
    try {
        parser.parseArgs(arguments, args);
    } catch (const ArgParseExit& exit) {
        writeStream(stdout, exit.out);
        writeStream(stderr, exit.err);
        return exit.status;
    }
    if (!args.func) return 0;

    // A name of static storage: the watch may read it until it stops.
    for (const char* verb : {Version::VERB, ServiceOp::VERB, ConfOp::VERB, DebugEnable::VERB, LogCollectOp::VERB})
        if (!args.commands.empty() && args.commands.front() == verb) runningVerb = verb;
    const auto result = args.func(args);
    if (!result) return 0;
    const std::string text = result->message();
    if (needsAuditLine(args)) {
        Value commands = Value::array();
        for (int i = 0; i < argc; ++i) commands.push_back(argv[i]);
        if (result->code == 0) {
            log::cliLogger().info("Operation succeeded: %s Commands: %r", text, commands);
        } else {
            log::cliLogger().error("Operation failed: %s Commands: %r", text, commands);
        }
    }
    printResult(text);
    return static_cast<int>(result->code & 0xFF);
}

}  // namespace kelo::cli
