// Recording stand-ins for the host's service and module tools (systemctl,
// service, ping, rmmod, modprobe, modinfo, ip …): small shell scripts in a
// temporary folder, put first on the command runner's search path while the
// object lives. Each call appends one line "name arg1 arg2 …" to a log the
// test reads back, prints its output and exits with its status. Programs the
// test starts find the folder in KELO_TEST_TOOL_DIR (the test programs put
// it first on their own search path); the real tools never run.
#pragma once

#include "lib/common/foundation/CommandManage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace kelo::test {

class RecordingTools {
public:
    static constexpr const char* ENV_NAME = "KELO_TEST_TOOL_DIR";

    // The tools the agent must never run for real on a development machine.
    static const std::vector<std::string>& serviceTools() {
        static const std::vector<std::string> names = {"systemctl", "service", "ping", "rmmod",
                                                       "modprobe",  "modinfo", "ip"};
        return names;
    }

    explicit RecordingTools(bool withServiceTools = true) : saved_(CommandManage::toolSearchPath()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-recording-tools-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = std::filesystem::canonical(pattern).string();
        ::chmod(dir_.c_str(), 0755);
        std::vector<std::string> path{dir_};
        path.insert(path.end(), saved_.begin(), saved_.end());
        CommandManage::setToolSearchPath(path);
        ::setenv(ENV_NAME, dir_.c_str(), 1);
        if (withServiceTools) {
            for (const auto& name : serviceTools()) add(name);
        }
    }
    ~RecordingTools() {
        CommandManage::setToolSearchPath(saved_);
        ::unsetenv(ENV_NAME);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    RecordingTools(const RecordingTools&) = delete;
    RecordingTools& operator=(const RecordingTools&) = delete;

    const std::string& dir() const { return dir_; }

    // A recording tool that prints output and exits with status.
    void add(const std::string& name, int status = 0, const std::string& output = "") const {
        const std::string data = dir_ + "/" + name + ".out";
        {
            std::ofstream out(data, std::ios::trunc | std::ios::binary);
            out << output;
        }
        const std::string path = dir_ + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << "#!/bin/sh\n"
                << "printf '%s' '" << name << "' >> '" << log() << "'\n"
                << "for a in \"$@\"; do printf ' %s' \"$a\" >> '" << log() << "'; done\n"
                << "printf '\\n' >> '" << log() << "'\n"
                << "cat '" << data << "'\n"
                << "exit " << status << "\n";
        }
        ::chmod(path.c_str(), 0755);
        ::chmod(data.c_str(), 0644);
    }

    // Every recorded call, oldest first.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The calls of one tool.
    std::vector<std::string> callsOf(const std::string& name) const {
        std::vector<std::string> matching;
        for (const auto& line : calls()) {
            if (line == name || line.rfind(name + " ", 0) == 0) matching.push_back(line);
        }
        return matching;
    }
    void clear() const { std::ofstream(log(), std::ios::trunc); }

private:
    std::string log() const { return dir_ + "/calls.log"; }

    std::vector<std::string> saved_;
    std::string dir_;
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
