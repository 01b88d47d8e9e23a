// Modules of ConnectX ports in RoCE mode, read with the adapter vendor's
// tools instead of the optical-module library: the link tool for identity,
// EEPROM bytes and diagnostics, the cable tools for the BOM item code. One
// module dictionary is cached per port; requests show the cached reading
// while at most one background thread per port reads it again.
#pragma once

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class Nic;

class CXRoCESff {
public:
    static constexpr std::string_view IBEnableLinkSpeedStr = "Enable Link Speed";
    static constexpr std::string_view RoceEnableLinkSpeedStr = "Enabled Link Speed (Ext.)";
    static constexpr std::string_view NO_CABLE = "No plugged cable detected";
    // Every run of the vendor tools is bounded, so that a hung tool holds a
    // refresh thread for a minute at most.
    static constexpr double TOOL_TIMEOUT_SECONDS = 60;
    static const ResultPair& resourceNotExist();

    static bool isMLXToolPresent();
    // The port's own address without its PCI domain; none for an id
    // without "_".
    static std::optional<std::string> shortBdf(const std::string& portId);
    // One link-tool command with the short address after "-d": [200, the
    // reply object] or a failure pair.
    static ResultPair execCollectCmd(const std::string& portId, Command cmd);

    // A deep copy of the cached dictionary, or an empty one.
    static Value getSffCacheInfo(const std::string& portId);
    static void setSffCacheInfo(const std::string& portId, Value dict);
    // Reads the module now and caches it: [200, dictionary] or a failure pair.
    static ResultPair setSffInfo(const std::string& portId, const std::shared_ptr<Nic>& nic);
    // The BOM item check value: the sum bit-inverted, low 16 bits.
    static int64_t calItemCheckSum(const std::vector<int64_t>& values);
    // The module's BOM item codes, none when they cannot be read or fail
    // their check.
    static std::optional<std::vector<int64_t>> getItemCodes(const std::string& shortAddress);

    // The refresh: reads now when nothing is cached, else starts a
    // background read unless the port's last one is still running.
    ResultPair getDynamicInfo(const Value& portId, const std::shared_ptr<Nic>& nic);

    // Test seams: the tools' time limit; forget the cache after joining
    // every refresh thread; wait for the refresh threads.
    static void setToolTimeoutForTest(std::optional<double> seconds);
    static void resetForTest();
    static void joinRefreshThreadsForTest();
    static bool refreshIdleForTest(const std::string& portId);
};

class CXRoCESffDiag {
public:
    // Fills "DiagnosticInfo" and "DiagnosticStatus" of the module dictionary
    // from the link tool's diagnostics reply.
    static void setDiagnosticInfo(Value& dict, const Value& ddmReply);
    // The flag word of one channel's flags, as "0x" text.
    static std::string flagWord(const Value& flags);
};

}  // namespace kelo::Linux
