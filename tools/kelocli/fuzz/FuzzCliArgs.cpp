// Fuzz target: the arguments of kelocli, one per line, through the parser
// with the program's own verbs. Parsing only: no verb runs.
#include "tools/kelocli/DebugEnable.h"
#include "tools/kelocli/KeloCli.h"

#include "lib/common/foundation/log/Log.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct CliParser {
    kelo::ArgParse parser{"kelocli"};
    kelo::cli::DebugEnable debug{nullptr};
    CliParser() {
        // Raised before the verbs are added, so that lower log levels stay quiet over the many
        // inputs.
        kelo::log::rootLogger().setLevel(kelo::log::Level::Critical);
        kelo::cli::KeloCli::addVerbs(parser, debug);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the life of the process; later inputs reuse the same
    // parser.
    static CliParser* cli = new CliParser;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    size_t start = 0;
    // With "<=" a trailing line break gives a last empty argument: "a\n" becomes "a" and "". Empty
    // input gives one empty argument.
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    kelo::ArgNamespace args;
    try {
        cli->parser.parseArgs(arguments, args);
    } catch (const kelo::ArgParseExit& exit) {
        // Leaving with success and an error text at once is a contradiction, so it aborts; other
        // exits are ordinary answers.
        if (exit.status == 0 && !exit.err.empty()) std::abort();
    }
    return 0;
}
