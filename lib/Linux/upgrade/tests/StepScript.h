// Install scripts that move on only when the test says: the script records
// its arguments in <ctl>/args and then works through the steps <ctl>/s1,
// s2 …: a step's first line names a file of the log directory (its last
// argument) that gets the step's other lines, or is "exit" with the exit
// status on the next line. <ctl>/done<n> marks a step as taken.
#pragma once

#include "testsupport/ChannelTestSupport.h"
#include "testsupport/TestNamespace.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelo::test {

inline std::string stepScript(const std::string& ctl) {
    return "#!/bin/sh\nc='" + ctl + "'\nfor d; do :; done\necho \"$*\" >> \"$c/args\"\nn=1\nwhile :; do\n"
           "  i=0; while [ ! -e \"$c/s$n\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
           "  [ -e \"$c/s$n\" ] || exit 9\n"
           "  { read -r target; if [ \"$target\" = exit ]; then read -r code; touch \"$c/done$n\"; exit \"$code\"; fi;"
           " cat >> \"$d/$target\"; } < \"$c/s$n\"\n"
           "  touch \"$c/done$n\"; n=$((n+1))\ndone\n";
}

// One step script's control folder.
struct Steps {
    std::string ctl;
    int next = 1;
    explicit Steps(std::string dir) : ctl(std::move(dir)) { std::filesystem::create_directories(ctl); }
    // Hands the script its next step and waits until it was taken.
    bool step(const std::string& text) {
        const std::string name = ctl + "/s" + std::to_string(next);
        std::ofstream(name + ".tmp") << text << "\n";
        std::filesystem::rename(name + ".tmp", name);
        const std::string done = ctl + "/done" + std::to_string(next++);
        return eventually([&] { return std::filesystem::exists(done); }, std::chrono::seconds(60));
    }
    bool exit(int status) { return step("exit\n" + std::to_string(status)); }
    std::string args() const { return readText(ctl + "/args"); }
};

}  // namespace kelo::test
