// The host's service and module tools (systemctl, service, ping, rmmod,
// modprobe, modinfo, ip) as recording stand-ins: a FakeTools folder first on
// the command runner's search path with one RecordingTool per name, so the
// real tools never run. Programs the test starts find the folder in
// KELO_TEST_TOOL_DIR (their test entries put it first on their own path,
// useRecordingToolsFromEnvironment).
#pragma once

#include "lib/common/foundation/process/CommandManage.h"
#include "testsupport/FakeTools.h"
#include "testsupport/RecordingTool.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelo::test {

class RecordingTools {
public:
    static constexpr const char* ENV_NAME = "KELO_TEST_TOOL_DIR";

    static const std::vector<std::string>& serviceTools() {
        static const std::vector<std::string> names = {"systemctl", "service", "ping", "rmmod",
                                                       "modprobe",  "modinfo", "ip"};
        return names;
    }

    RecordingTools() {
        ::setenv(ENV_NAME, fakes_.dir().c_str(), 1);
        for (const auto& name : serviceTools()) add(name);
    }
    ~RecordingTools() { ::unsetenv(ENV_NAME); }
    RecordingTools(const RecordingTools&) = delete;
    RecordingTools& operator=(const RecordingTools&) = delete;

    const std::string& dir() const { return fakes_.dir(); }

    // A recording tool that prints output and exits with status, whatever
    // its arguments.
    void add(const std::string& name, int status = 0, const std::string& output = "") {
        auto& tool = tools_[name];
        if (!tool) tool = std::make_unique<RecordingTool>(dir() + "/" + name);
        tool->answer("default", output, status);
    }
    // The calls of one tool as "name arg1 arg2 …", oldest first.
    std::vector<std::string> callsOf(const std::string& name) const {
        std::vector<std::string> lines;
        const auto it = tools_.find(name);
        if (it == tools_.end()) return lines;
        for (const auto& arguments : it->second->calls()) lines.push_back(arguments.empty() ? name : name + " " + arguments);
        return lines;
    }
    void clear() const {
        for (const auto& [name, tool] : tools_) tool->clearCalls();
    }

private:
    FakeTools fakes_;
    std::map<std::string, std::unique_ptr<RecordingTool>> tools_;
};

// The search path of a test program: the folder of KELO_TEST_TOOL_DIR first.
inline void useRecordingToolsFromEnvironment() {
    const char* dir = std::getenv(RecordingTools::ENV_NAME);
    if (!dir || !*dir) return;
    std::vector<std::string> path{dir};
    const auto rest = CommandManage::toolSearchPath();
    path.insert(path.end(), rest.begin(), rest.end());
    CommandManage::setToolSearchPath(path);
}

}  // namespace kelo::test
