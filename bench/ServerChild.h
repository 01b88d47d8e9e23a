// A server under measurement in a child process (this program again, with
// its own arguments), so that its memory and CPU time are its own; it prints
// its port on its first line and ends when its standard input closes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kelo::bench {

// A "Vm…:" line of /proc/<pid>/status, in KiB.
inline long statusKib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

struct ServerChild {
    pid_t pid = -1;
    int port = 0;
    int toServer = -1;
    int fromServer = -1;

    explicit ServerChild(const std::vector<std::string>& arguments) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            std::vector<char*> argv;
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        toServer = toChild[1];
        fromServer = fromChild[0];
        char line[32] = {};
        size_t got = 0;
        while (got < sizeof line - 1 && read(fromServer, line + got, 1) == 1 && line[got] != '\n') ++got;
        port = std::atoi(line);
    }
    ~ServerChild() {
        close(toServer);
        waitpid(pid, nullptr, 0);
        close(fromServer);
    }
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;
};

}  // namespace kelo::bench
