/*
 * Loads and stores the watchdog settings through JsonFile and turns each standard exception into a
 * log entry plus an empty or false result, so callers test the result instead of catching.
 */
#include "lib/Linux/watchdog/WatchDogConf.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"

#include <stdexcept>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

}  // namespace

std::optional<Value> WatchDogConf::readWatchDogConf() {
    const std::string path = installPath(std::string(CONF_PATH));
    std::optional<Value> conf;
    try {
        conf = JsonFile::load(path);
        // An empty load result is thrown so that it ends in the same handler as a load that throws
        // itself.
        if (!conf) throw std::runtime_error("No such file: " + path);
    } catch (const std::exception&) {
        logger().exception("Failed to read file: %s.", path);
        return std::nullopt;
    }
    // Only the presence of the three members is checked, not their types: a FeedTime of "x" passes
    // here.
    if (!conf->is_object() || !conf->contains("Enable") || !conf->contains("FeedTime") || !conf->contains("TimeOut")) {
        logger().error("Failed to read file: %s.", path);
        return std::nullopt;
    }
    return conf;
}

bool WatchDogConf::writeWatchDogConf(const Value& watchDogDict) {
    const std::string path = installPath(std::string(CONF_PATH));
    try {
        if (!JsonFile::store(path, watchDogDict, false, std::nullopt, true))
            throw std::runtime_error("Nothing to write");
        return true;
    } catch (const std::exception&) {
        logger().exception("Failed to write file: %s.", path);
        return false;
    }
}

}  // namespace kelo::Linux
