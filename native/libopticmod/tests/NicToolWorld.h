// A temporary install root with the NIC tool stand-in (sim/hosttools/
// corvetadm) in its bin/, the library pointed at that root, and the tool's
// answers written into its scenario.
#pragma once

#include "native/libagentutil/src/Internal.h"
#include "native/libopticmod/include/opticmod.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/TestNamespace.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelo::test {

class NicToolWorld {
public:
    explicit NicToolWorld(const std::string& toolName = "corvetadm") { addTool(toolName); }

    // One more name for the stand-in in bin/.
    void addTool(const std::string& name) const {
        std::filesystem::create_symlink(TempInstallRoot::sourceDir() + "/sim/hosttools/corvetadm",
                                        cache_.root().file("bin/" + name));
    }
    // What "sfp -a -i <card> -p <port>" prints, and its exit status.
    void answer(const std::string& card, const std::string& port, const std::string& output, int rc = 0) const {
        write("sfp-" + card + "-" + port + ".out", output);
        write("sfp-" + card + "-" + port + ".rc", std::to_string(rc));
    }
    void sleepFirst(const std::string& card, const std::string& port, int seconds) const {
        write("sfp-" + card + "-" + port + ".sleep", std::to_string(seconds));
    }
    // The argument lines of every call.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(cache_.root().file("bin/scenario/corvetadm.calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    CacheTestRoot& cache() { return cache_; }
    // The lines of the "Sff" log, once a level is set.
    std::string sffLog() const {
        return readText(cache_.root().file("log/Sff.log"));
    }
    void logAll() const {
        const std::string entry = "time:4102444800|Sff:10";
        write_cache_data("kelo_debug", entry.c_str(), static_cast<int32_t>(entry.size()), 600);
    }

    static CorvetInfoStruct info(const std::string& card, const std::string& port,
                                 const std::string& tool = "corvetadm", const std::string& driver = "corvet") {
        CorvetInfoStruct record{};
        std::snprintf(record.dev_name, sizeof record.dev_name, "%s", "eth7");
        std::snprintf(record.drv_name, sizeof record.drv_name, "%s", driver.c_str());
        std::snprintf(record.card_name, sizeof record.card_name, "%s", card.c_str());
        std::snprintf(record.port_name, sizeof record.port_name, "%s", port.c_str());
        std::snprintf(record.tool_name, sizeof record.tool_name, "%s", tool.c_str());
        return record;
    }

private:
    void write(const std::string& file, const std::string& content) const {
        const std::filesystem::path path = cache_.root().file("bin/scenario/corvetadm/" + file);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    mutable CacheTestRoot cache_;
};

}  // namespace kelo::test
