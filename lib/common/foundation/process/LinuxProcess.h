// The Linux half of the process resource: its dispatch operation, the /proc
// readings, the measurement, the waking of stopped processes and the host
// side of the host-BMC link.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/Process.h"

#include <chrono>

namespace kelo {

class LinuxProcess : public Process {
public:
    static constexpr std::chrono::seconds MEASURING_INTERVAL{1};

    // procRoot and the clock are test seams.
    explicit LinuxProcess(Clock& clock = Clock::real(), std::string procRoot = "/proc");

    // Serves "getInfo", "doExit", "stopChild", "dealProc", "runAsUser" and
    // "configIP" with their answers; 404 for any other call name.
    ResultPair getAllInfo(const Value& call, const Value& first = nullptr, const Value& second = nullptr);

    // [CPU fraction of the whole machine, resident bytes] of the processes of
    // the programs (the given ids when they cannot be found), over interval.
    Value collectProcessInfo(const Value& pidList, const Value& programPaths, Clock::Duration interval);

    uint64_t getProcessRss(pid_t pid) const;
    uint64_t getProcessCpuTick(pid_t pid) const;
    std::string getProcessState(pid_t pid) const;
    uint64_t getSystemCpuTick() const;

    // Sends SIGCONT to the stopped processes of the program; logs those
    // stuck in D or Z.
    bool dealAbnormalProcess(const std::string& path) const;

    // Host side of the link on the named interface.
    // [1, …] present, [0, …] not present, [2, message] the check failed.
    static ResultPair checkLocalIP(const std::string& address, const std::string& mask, const std::string& interface);
    // [0, text] or [22, message].
    static ResultPair configKeloIPv4(const std::string& address, const std::string& mask, const std::string& interface);

    // The only interface names configIP accepts.
    static bool isInterfaceName(std::string_view name);

    // Parsers of the /proc texts, for the readings above.
    static uint64_t parseSystemCpuTicks(std::string_view procStat);
    static uint64_t parseProcessCpuTicks(std::string_view pidStat);
    static std::string parseProcessState(std::string_view pidStat);
    static uint64_t parseRss(std::string_view pidStatus);

private:
    ResultPair configIP(const Value& request);

    Clock& clock_;
};

}  // namespace kelo
