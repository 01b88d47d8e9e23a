// Fuzz target: the texts of another process's /proc/<pid>/stat, status,
// comm and cmdline, which that process shapes by the name it gives itself
// and the arguments it runs with, read by every reader the agent has: the
// shared stat fields and name, the process resource's state, ticks and RSS,
// the usage summary's ticks and process name (over a /proc of its own), the
// supervisor-side name of zilctl and the relay manager's comm reader.
//
// The first byte chooses the form. Odd: the rest is a name and numbers laid
// out as the kernel writes a stat line, and every field must read back as
// written. Even: the rest is any text, used as each of the files, and the
// readers must only keep their own rules.
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/OSInfo/Summary.h"
#include "lib/common/foundation/process/LinuxProcess.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "native/relays/include/RelayRuntime.h"
#include "testsupport/fuzz/Expect.h"
#include "testsupport/fuzz/QuietLogs.h"
#include "testsupport/fuzz/ScratchFolder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kelo;

const std::string PID = "4242";

using kelo::fuzz::expect;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A /proc of the target's own below its scratch folder, with one process.
const std::filesystem::path& procFolder() {
    static const fuzz::ScratchFolder scratch("kelo-fuzz-proc");
    static const std::filesystem::path folder = [] {
        const std::filesystem::path proc = scratch.path() / "proc";
        std::filesystem::create_directories(proc / PID);
        Linux::HostRoots roots;
        roots.proc = proc.string();
        Linux::HostPaths::setRootsForTest(roots);
        return proc;
    }();
    return folder;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    // A new file each time: a truncated one is flushed at its close.
    std::filesystem::remove(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The relay manager's reader, into zero-filled buffers of the sizes it
// uses: what comes back is a terminated prefix of the file.
void checkCommReader(const std::filesystem::path& file, std::string_view bytes) {
    for (const size_t size : {size_t{20}, size_t{512}}) {
        std::vector<char> buffer(size, '\0');
        if (read_comm_from_file(file.c_str(), buffer.data(), size) != 0) continue;
        const size_t length = strnlen(buffer.data(), size);
        expect(length < size, "comm reader: terminated");
        expect(bytes.substr(0, length) == std::string_view(buffer.data(), length), "comm reader: a prefix of the file");
    }
}

// The fields and the name, whatever the text: fields are the blank-free
// words after the last ')', the name lies between the first '(' and it.
void checkStatRules(const std::string& stat) {
    const std::vector<std::string_view> fields = procStatFields(stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) expect(fields.empty(), "no fields without ')'");
    for (const std::string_view field : fields) {
        expect(!field.empty(), "a field is not empty");
        for (const char c : field) expect(!isBlank(c), "a field holds no blank");
        expect(field.data() > stat.data() + close, "fields after the last ')'");
    }
    const auto name = procStatName(stat);
    const size_t open = stat.find('(');
    if (name) {
        expect(name->data() == stat.data() + open + 1 && name->data() + name->size() == stat.data() + close,
               "the name between the first '(' and the last ')'");
    }
    expect(LinuxProcess::parseProcessState(stat) == (fields.empty() ? std::string() : std::string(fields[0])),
           "the state is the first field");
    (void)LinuxProcess::parseProcessCpuTicks(stat);
    (void)LinuxProcess::parseRss(stat);
    if (const auto parsed = Linux::Summary::parseProcessStat(stat)) {
        expect(fields.size() > 36 && parsed->second == fields[36], "the summary's processor field");
    }
}

// What the summary names the process: the stat name, or the program file's
// name where the kernel cut the name to 15 characters.
std::string expectedName(const std::string& comm, const std::string& cmdline) {
    if (comm.size() < 15) return comm;
    std::string program = cmdline.substr(0, cmdline.find('\0'));
    const size_t slash = program.rfind('/');
    if (slash != std::string::npos) program = program.substr(slash + 1);
    return program.rfind(comm, 0) == 0 ? program : comm;
}

void kernelLaidOut(std::string_view input) {
    // A name as a process may give itself (no NUL, at most 63 bytes here),
    // then numbers for the fields the readers use, then the command line.
    const size_t nameLength = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 64;
    input.remove_prefix(input.empty() ? 0 : 1);
    std::string comm(input.substr(0, nameLength));
    input.remove_prefix(comm.size());
    for (char& c : comm)
        if (c == '\0') c = '?';
    std::vector<std::string> fields = {std::string(1, "RSDZTtXxIKWP"[comm.size() % 12])};
    for (size_t i = 1; i < 50; ++i) {
        uint64_t number = 0;
        for (size_t k = 0; k < 4 && !input.empty(); ++k) {
            number = number << 8 | static_cast<unsigned char>(input[0]);
            input.remove_prefix(1);
        }
        fields.push_back(std::to_string(number));
    }
    const std::string cmdline(input);
    std::string stat = PID + " (" + comm + ")";
    for (const std::string& field : fields) stat += " " + field;
    stat += "\n";
    checkStatRules(stat);

    const auto name = procStatName(stat);
    expect(name && *name == comm, "the name reads back");
    const std::vector<std::string_view> read = procStatFields(stat);
    expect(read.size() == fields.size(), "every field reads back");
    for (size_t i = 0; i < fields.size(); ++i) expect(read[i] == fields[i], "every field reads back");
    expect(LinuxProcess::parseProcessState(stat) == fields[0], "the state reads back");
    const uint64_t ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
    expect(LinuxProcess::parseProcessCpuTicks(stat) == ticks, "the ticks read back");
    const auto summary = Linux::Summary::parseProcessStat(stat);
    expect(summary && summary->first == static_cast<int64_t>(ticks) && summary->second == fields[36],
           "the summary's ticks and processor read back");

    // The status file shows the name escaped, one line.
    std::string escaped;
    for (const char c : comm) {
        if (c == '\n') escaped += "\\n";
        else if (c == '\t') escaped += "\\t";
        else if (c == '\\') escaped += "\\\\";
        else escaped += c;
    }
    const std::string status = "Name:\t" + escaped + "\nState:\tS (sleeping)\nVmRSS:\t " + fields[1] + " kB\n";
    expect(LinuxProcess::parseRss(status) == std::stoull(fields[1]) * 1024, "the RSS reads back");

    const std::filesystem::path& proc = procFolder();
    writeFile(proc / PID / "stat", stat);
    writeFile(proc / PID / "cmdline", cmdline);
    writeFile(proc / PID / "comm", comm + "\n");
    expect(Linux::Summary::processName(PID) == expectedName(comm, cmdline), "the summary's process name");
    expect(procCommName(comm + "\n") == comm, "the comm name reads back");
    checkCommReader(proc / PID / "comm", comm + "\n");
}

void anyText(const std::string& text) {
    checkStatRules(text);
    const std::string_view name = procCommName(text);
    expect(text.substr(0, name.size()) == name && text.size() - name.size() <= 1, "the comm name is the text");

    const std::filesystem::path& proc = procFolder();
    writeFile(proc / PID / "stat", text);
    writeFile(proc / PID / "cmdline", text);
    writeFile(proc / PID / "comm", text);
    if (const auto shown = Linux::Summary::processName(PID)) {
        const auto statName = procStatName(text);
        expect(statName.has_value(), "a process name only with a stat name");
        expect(*shown == expectedName(std::string(*statName), text), "the summary's process name");
    }
    checkCommReader(proc / PID / "comm", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo::fuzz::quietLogs();
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) kernelLaidOut(input);
    else anyText(input);
    return 0;
}
