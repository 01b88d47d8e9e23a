/*
 * Picks between two runs of the same program: a task process when --task is the sole argument,
 * otherwise the service, reached only after the parser has accepted the arguments.
 */
#include "tools/zil/ZilProgram.h"

#include "lib/common/agent/ServiceModels.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/util/ArgParse.h"

#include <iostream>
#include <string>
#include <vector>

namespace kelo::zil {

int zilProgram(int argc, char** argv, Zil::Options options) {
    log::initLogger();
    // The user switch of the relays asks the process resource in process.
    registerPlatformProcModel();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Tested before parsing, and only as the sole argument; the clock is dereferenced here, so it
    // must not be null.
    if (arguments == std::vector<std::string>{"--task"}) return runTaskProcess(*options.clock);
    try {
        const UnrecogArgParse parser("zil");
        ArgNamespace parsed;
        parser.parse_args(arguments, parsed);
    } catch (const ArgParseExit& exit) {
        std::cout << exit.out;
        std::cerr << exit.err;
        return exit.status;
    }
    return Zil::main(std::move(options));
}

}  // namespace kelo::zil
