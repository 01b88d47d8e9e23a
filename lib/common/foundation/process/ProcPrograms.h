// The running processes of one program, told from /proc alone: a process
// counts only when its executable, links resolved, is the given program
// (or that path with the kernel's " (deleted)" mark after an upgrade) and
// its real and effective user are the given one. A command line in a
// process listing proves nothing: any user can start a process whose
// arguments read like a root daemon's.
#pragma once

#include <string>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace kelo {

struct ProgramProcess {
    pid_t pid = 0;
    // From /proc/<pid>/cmdline, the program's own name first.
    std::vector<std::string> arguments;
};

// None when the process folder cannot be read; processes that end while
// they are read are left out. procRoot is a test seam only.
std::optional<std::vector<ProgramProcess>> processesOfProgram(const std::string& program, uid_t user = 0,
                                                              const std::string& procRoot = "/proc");

}  // namespace kelo
