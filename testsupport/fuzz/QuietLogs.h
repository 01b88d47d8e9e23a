// Fuzz targets drive code that logs every refusal; at libFuzzer's rate the
// records would cost more than the parsing under test. Called first in a
// target's entry, it silences the process's logging once: every named logger
// answers a logger that makes no record, and the root logger takes only
// critical records. Each logger has a level of its own, so the root's level
// alone would leave the named ones writing their warnings to stderr.
#pragma once

#include "lib/common/foundation/log/Log.h"

#include <memory>
#include <string_view>

namespace kelo::fuzz {

inline void quietLogs() {
    static const bool done = [] {
        struct NoRecord : log::LevelFilter {
            bool allows(std::string_view, log::Level) override { return false; }
        };
        log::rootLogger().setLevel(log::Level::Critical);
        // Never destroyed: code run by static destructors may still log.
        auto* silent = new log::Logger("quiet");
        silent->setLevelFilter(std::make_shared<NoRecord>());
        log::publishProcessLoggers({{}, silent});
        return true;
    }();
    (void)done;
}

}  // namespace kelo::fuzz
