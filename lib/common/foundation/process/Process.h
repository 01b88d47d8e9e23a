// The process resource (model PlatformProc): the supervisor's measurements,
// stops and wake-ups of the agent's processes, the privilege drop of the
// Redfish server and the Zil service, and the addresses of the host-BMC
// link. This base holds the platform-neutral operations; LinuxProcess the
// /proc readings, the measurement and the host side of the link.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kelo {

class Process {
public:
    virtual ~Process() = default;

    // The pair of the last measurement [CPU fraction, resident bytes];
    // [0, 0] until the first.
    Value items() const;

    // Factor of a size unit ("KB" 1024 … "PB" 1024^5, any letter case); 1
    // for a missing or unknown unit.
    static uint64_t convertStringToSize(std::string_view unit);

    // The dotted mask of a prefix length (that many leading one bits of 32).
    static std::string exchangeMaskInt(int prefixLength);

    // Ids of the processes running any of the given programs: /proc/<pid>/exe
    // or the exact argv[0] equals the program path. [true, ids], or [false,
    // ids found so far] when the process table cannot be read or the
    // argument is not a list.
    std::pair<bool, std::vector<pid_t>> getProcessByPath(const Value& programPaths) const;

    // Kills every process of the program but the spared id (0 spares none).
    bool stopChild(pid_t spared, const std::string& path) const;

    // Drops the whole process to the user: supplementary groups, group, then
    // user id. 0 done, 2 no such user, 1 any other failure (a name that is
    // not text, a uid-0 target, or root still reachable afterwards).
    static int runAsUser(const Value& userName);

    // Reads the BMC's channel-1 address (flag 1) or mask (flag 2) over IPMI:
    // [0, dotted text] or [1, message].
    static ResultPair getBMCIPAndNetmask(int flag = 1);
    // [1, message] when the new network overlaps the BMC's channel-1 network.
    static ResultPair checkNetworkSeg(const std::string& address, const std::string& mask);
    // Sets the BMC's end of the host link (channel 9): [0, text] or [1, message].
    static ResultPair configBMCIPv4(const std::string& address, const std::string& mask);

    // The four bytes of a dotted IPv4 text; none unless it is exactly that.
    static std::optional<std::vector<uint8_t>> parseIPv4(std::string_view text);

protected:
    explicit Process(std::string procRoot) : procRoot_(std::move(procRoot)) {}
    void setItems(Value items);

    std::string procRoot_;

private:
    mutable std::mutex itemsMutex_;
    Value items_ = Value::array({0, 0});
};

}  // namespace kelo
