// The cost of a log call on the paths every record takes: dropped by the
// level filter, counted as a repeat, written to a file.
#include "lib/common/foundation/logsetup/LogHandlers.h"
#include "lib/common/foundation/logsetup/LogLevels.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdlib.h>

namespace {

using namespace kelo;
using namespace kelo::log;

// Each benchmark sets up its logger, and any filter or handler, ahead of its timed loop, so that
// the loop body is nothing but the log call. The two that log to a file put it in a scratch
// directory declared first: locals are destroyed in reverse order, so the directory is removed
// only after the logger and the local handler pointer are gone.
struct Scratch {
    Scratch() {
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a
        // modifiable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data()) ? pattern : "/tmp";
    }
    ~Scratch() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

std::shared_ptr<LogLevelControl> configuredLevels() {
    LogLevelSources sources;
    sources.readEntry = [] { return std::optional<std::string>(); };
    auto control = std::make_shared<LogLevelControl>(std::move(sources));
    control->configure({{"benchLogger", 20}}, {});
    return control;
}

void BM_DebugDroppedByTheLevelFilter(benchmark::State& state) {
    Logger logger("benchLogger");
    logger.setLevelFilter(std::make_shared<CustomizeLogFilter>(configuredLevels()));
    for (auto _ : state) logger.debug("disk %s temperature %d", "sda", 42);
}
BENCHMARK(BM_DebugDroppedByTheLevelFilter);

void BM_RepeatCountedBySuppression(benchmark::State& state) {
    Scratch scratch;
    LimitingRotatingFileHandler::processInitComplete();
    FileHandlerArgs args;
    args.filename = scratch.dir + "/bench.log";
    auto handler = std::make_shared<LimitingRotatingFileHandler>(args);
    handler->setFormatter(std::make_shared<const Formatter>("%(asctime)s %(levelname)s %(filename)s[%(funcName)s %(lineno)d] %(message)s"));
    Logger logger("benchLogger");
    logger.setPropagate(false);
    logger.addHandler(handler);
    // These 20 identical calls run untimed, so the loop starts with the 21st and times only
    // repeats.
    for (int i = 0; i < 20; ++i) logger.info("port %d link down", 3);
    for (auto _ : state) logger.info("port %d link down", 3);
}
BENCHMARK(BM_RepeatCountedBySuppression);

void BM_RecordWrittenToFile(benchmark::State& state) {
    Scratch scratch;
    FileHandlerArgs args;
    args.filename = scratch.dir + "/bench.log";
    args.maxBytes = 10 * 1024 * 1024;
    args.backupCount = 2;
    auto handler = std::make_shared<SecurityRotatingFileHandler>(args);
    handler->setFormatter(std::make_shared<const Formatter>("%(asctime)s %(levelname)s %(process)d %(filename)s[%(funcName)s %(lineno)d] %(message)s"));
    Logger logger("benchLogger");
    logger.setPropagate(false);
    logger.addHandler(handler);
    int64_t n = 0;
    // The counter makes each message differ from the one before (1, 2, 3 and so on), unlike the
    // fixed text of the repeat benchmark.
    for (auto _ : state) logger.info("port %d link down, counter %d", 3, ++n);
}
BENCHMARK(BM_RecordWrittenToFile);

}  // namespace

BENCHMARK_MAIN();
