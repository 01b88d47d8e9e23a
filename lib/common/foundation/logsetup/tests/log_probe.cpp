// A stand-in program for the logging tests: copied into a temporary install
// root under the names of the agent's programs (Monitor, zilctl, kelocli …),
// it sets logging up as they do and logs through every named logger.
//   (no argument)   one INFO record per accessor, then exit
//   watch           wait for a line on stdin, then log DEBUG ticks on
//                   commonLogger and print each change of its level in force
//   write K D S     write cache entry K with data D for S seconds
//   read K          print the code and the data of cache entry K
//   delete K        delete cache entry K
#include "lib/common/foundation/files/CacheCLib.h"
#include "lib/common/foundation/logsetup/LogSetup.h"

#include <charconv>
#include <iostream>
#include <string>
#include <thread>

using namespace kelo;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 5) {
        long long seconds = 0;
        std::from_chars(argv[4], argv[4] + std::char_traits<char>::length(argv[4]), seconds);
        std::cout << CacheCLib::libWriteCacheData(argv[2], argv[3], seconds) << std::endl;
        return 0;
    }
    if (mode == "read" && argc == 3) {
        const auto [code, record] = CacheCLib::libReadCacheData(argv[2]);
        std::cout << code << " " << CacheCLib::cacheDataText(record) << std::endl;
        return 0;
    }
    if (mode == "delete" && argc == 3) {
        std::cout << CacheCLib::libDeleteCacheData(argv[2]) << std::endl;
        return 0;
    }

    log::initLogger();
    if (mode == "watch") {
        log::StdOutLogger::info("ready");
        std::string go;
        std::getline(std::cin, go);
        const auto control = log::logLevelControl();
        int last = -1;
        bool raised = false;
        for (int tick = 0; tick < 600; ++tick) {
            log::commonLogger().debug("tick %d", tick);
            const auto levels = control->logFilterLevel();
            const auto it = levels.find("commonLogger");
            const int now = it == levels.end() ? -1 : it->second;
            if (now != last) log::StdOutLogger::info("level %d", now);
            if (now == 10) raised = true;
            if (raised && now != 10) return 0;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 1;
    }
    const std::string name = log::processName();
    log::commonLogger().info("probe commonLogger from %s", name);
    log::httpLogger().info("probe httpLogger from %s", name);
    log::serviceLogger().info("probe serviceLogger from %s", name);
    log::nicErrorLogger().info("probe nicErrorLogger from %s", name);
    log::zilLogger().info("probe zilLogger from %s", name);
    log::cliLogger().info("probe cliLogger from %s", name);
    log::alertLogger().info("probe alertLogger from %s", name);
    log::kmsgLogger().info("probe kmsgLogger from %s", name);
    log::commonLogger().debug("probe debug from %s", name);
    log::StdOutLogger::info("[0, 'OK']");
    return 0;
}
