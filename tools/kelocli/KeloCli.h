// The front end of kelocli: the verbs registered in their order, the parse,
// the dispatch, the audit line, the printed result and the exit status.
#pragma once

#include "lib/common/util/ArgParse.h"

#include <string>
#include <vector>

namespace kelo::cli {

class DebugEnable;

struct KeloCli {
    static constexpr const char* INTERRUPT_MSG =
        "kelocli terminates abnormally when a keyboard input exception occurs.";
    // A stop asked of the tool (SIGTERM) while a verb that undoes its work
    // on an interruption runs.
    static constexpr const char* TERMINATE_MSG = "kelocli terminates abnormally when it is asked to stop.";

    // The program: arguments as invoked (program path first); the exit status.
    static int main(int argc, char** argv);
    // The verbs in their order on the program's parser; 0, or the failing
    // verb's code.
    static int addVerbs(ArgParse& parser, DebugEnable& debug);

    // False for the commands that leave no audit line (conf show, service
    // status, version).
    static bool needsAuditLine(const ArgNamespace& args);
};

}  // namespace kelo::cli
