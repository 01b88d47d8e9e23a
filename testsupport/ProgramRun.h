// Runs a program as a real child process (argument list, no shell) and
// gives its exit status (128 + the signal that ended it), its standard
// output and its standard error. The child's standard input is /dev/null.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kelo::test {

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The child started with its standard output on a given descriptor (for a
// pipe the test holds itself); standard error is collected by wait().
class ProgramChild {
public:
    ProgramChild(const std::vector<std::string>& arguments, int outFd) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(err[1]);
        errFd_ = err[0];
    }
    ~ProgramChild() {
        if (pid_ > 0 && !waited_) wait();
    }
    ProgramChild(const ProgramChild&) = delete;
    ProgramChild& operator=(const ProgramChild&) = delete;

    pid_t pid() const { return pid_; }
    int errFd() const { return errFd_; }

    // Reads standard error to its end and reaps the child.
    ProgramResult wait() {
        ProgramResult result;
        char block[4096];
        ssize_t n;
        while (errFd_ >= 0 && ((n = ::read(errFd_, block, sizeof block)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0) result.err.append(block, static_cast<size_t>(n));
        if (errFd_ >= 0) ::close(errFd_);
        errFd_ = -1;
        int status = 0;
        while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

private:
    pid_t pid_ = -1;
    int errFd_ = -1;
    bool waited_ = false;
};

// Every process whose program is that file.
inline std::vector<pid_t> pidsOf(const std::string& program) {
    std::vector<pid_t> pids;
    const std::string wanted = std::filesystem::canonical(program).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.string() == wanted) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

inline ProgramResult runProgram(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    ProgramChild child(arguments, out[1]);
    ::close(out[1]);
    // Both streams are drained together, so that neither fills up and
    // stalls the child.
    std::string output;
    std::string errors;
    int fds[2] = {out[0], child.errFd()};
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || polled[i].revents == 0) continue;
            char block[4096];
            const ssize_t n = ::read(fds[i], block, sizeof block);
            if (n > 0) {
                (i == 0 ? output : errors).append(block, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i] = -1;
            }
        }
    }
    ::close(out[0]);
    ProgramResult result = child.wait();
    result.out = std::move(output);
    result.err = errors + result.err;
    return result;
}

}  // namespace kelo::test
