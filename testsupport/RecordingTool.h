// Recording stand-ins for programs the agent runs: a shell script that
// appends its arguments (one call per line) to a log beside it and answers
// with a fixed output and exit status, changeable while the test runs.
//
//   test::RecordingTool manager(root.file("bin/manager"));
//   manager.answer("start", "8881\n");     // output of "manager start ..."
//   manager.fail("switch", "no module");   // exit 1 with that error output
//   ... manager.calls() == {"switch cdev", "start 40443 tcp cdev"}
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo::test {

class RecordingTool {
public:
    explicit RecordingTool(std::string path) : path_(std::move(path)) {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::filesystem::create_directories(stateDir());
        std::ofstream(path_) << "#!/bin/sh\n"
                             << "dir='" << stateDir() << "'\n"
                             << "printf '%s\\n' \"$*\" >> \"$dir/calls\"\n"
                             << "key=\"$1\"\n"
                             << "[ -f \"$dir/out.$key\" ] || key=default\n"
                             << "[ -f \"$dir/out.$key\" ] && cat \"$dir/out.$key\"\n"
                             << "[ -f \"$dir/err.$key\" ] && cat \"$dir/err.$key\" >&2\n"
                             << "[ -f \"$dir/rc.$key\" ] && exit \"$(cat \"$dir/rc.$key\")\"\n"
                             << "exit 0\n";
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }

    // What the program answers when its first argument is `first`
    // ("default" for every other call).
    void answer(const std::string& first, const std::string& output, int exitCode = 0) const {
        write("out." + first, output);
        write("err." + first, "");
        write("rc." + first, std::to_string(exitCode));
    }
    void fail(const std::string& first, const std::string& error, int exitCode = 1) const {
        write("out." + first, "");
        write("err." + first, error);
        write("rc." + first, std::to_string(exitCode));
    }

    // Each call's arguments joined by blanks, in order.
    std::vector<std::string> calls() const {
        std::ifstream in(stateDir() + "/calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() const { std::filesystem::remove(stateDir() + "/calls"); }
    const std::string& path() const { return path_; }

private:
    std::string stateDir() const { return path_ + ".fake"; }
    void write(const std::string& name, const std::string& text) const { std::ofstream(stateDir() + "/" + name) << text; }

    std::string path_;
};

}  // namespace kelo::test
