// The network service: runs the relay manager that switches the host-side
// link drivers and forwards a BMC port to a local one. The collector base
// reaches it in process and the Zil service over the request channel. This
// neutral class runs nothing; the platform's class of the same name does.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// A relay process that carries a mapped port: the port's own TCP or UDP
// relay, or the character-device relay that it forwards to. The relay
// manager starts relays and keeps nothing of them, and nothing restarts one
// that dies; so the owner of a mapping keeps the relays that carry it, told
// from later processes with the same id by their start time, and finds out
// at its next use or check that one of them ended.
struct MappedRelay {
    static constexpr std::string_view CDEV_RELAY = "cdevrelay";

    std::string program;  // "tcprelay", "udprelay" or "cdevrelay"
    int64_t pid = 0;
    std::string startTime;

    bool operator==(const MappedRelay&) const = default;
};
using MappedRelays = std::vector<MappedRelay>;

// The first of the relays that no longer runs; none while every one runs.
std::optional<MappedRelay> endedRelay(const MappedRelays& relays);

class NetworkService : public Collector {
public:
    // The relay manager, below the install root.
    static constexpr std::string_view NetworkServiceScript = "bin/manager";

    // Logs and hands back the object itself.
    NetworkService& createObject();

    // [0, text] (the mapped port for a start, "OK" without a port),
    // [1, "Failed to switch command"], or null when there is no manager.
    virtual Value setupNtkService(const Value& isTcp = true, const Value& isStop = false,
                                  const Value& reqPort = nullptr, const Value& switchToCdev = nullptr);

    // The running relays that carry the local port a start gave for reqPort:
    // the port's relay and the character-device relay. Empty when they cannot
    // be told (here always: the platform's class asks its relay manager).
    virtual MappedRelays mappedRelays(bool isTcp, const Value& reqPort, const std::string& localPort);
};

}  // namespace kelo
