// A child running a program with a given argument list (argv[0] included,
// so it can differ from the program) as a given user, kept up until the
// object ends; the constructor returns once the program waits, asleep.
#pragma once

#include "lib/common/foundation/process/ProcStat.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::test {

class RunningProgram {
public:
    RunningProgram(const std::string& program, std::vector<std::string> arguments, uid_t user = 0) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (user != 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) _exit(126);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            _exit(127);
        }
        // Ready once the program runs and sleeps: a sanitizer runtime may
        // exec the program a second time at start, and while it does the
        // process's argument list cannot be read.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const std::string proc = "/proc/" + std::to_string(pid_);
        const auto name = std::filesystem::path(program).filename();
        while (std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(proc + "/exe", ec);
            if (!ec && target.filename() == name && asleep(proc)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~RunningProgram() { stop(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    static bool asleep(const std::string& proc) {
        const std::optional<std::string> stat = readProcFile(proc + "/stat");
        if (!stat) return false;
        const std::vector<std::string_view> fields = procStatFields(*stat);
        return !fields.empty() && fields[0] == "S";
    }

    pid_t pid_ = -1;
};

}  // namespace kelo::test
