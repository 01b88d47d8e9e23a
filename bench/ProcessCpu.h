// CPU time of a process, as the benchmarks measure it.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace kelo::bench {

// The sum of /proc/<pid>/stat's fields 14 (user time) up to the last one
// given, in seconds (clock ticks, 10 ms).
inline double statSeconds(pid_t pid, int lastField) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= lastField && fields >> field; ++i) {
        if (i >= 14) ticks += std::stoull(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system time of the process.
inline double processCpuSeconds(pid_t pid) { return statSeconds(pid, 15); }

// With the children it has reaped (a forking proxy's connections).
inline double processTreeCpuSeconds(pid_t pid) { return statSeconds(pid, 17); }

// The calling process's own user and system time, in seconds.
inline double selfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace kelo::bench
