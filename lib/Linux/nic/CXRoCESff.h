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
    // The BOM item is the first 14 codes, followed by the check value.
    static constexpr size_t ITEM_LENGTH = 14;
    // The characters of the item's non-zero codes.
    static std::string itemText(const std::vector<int64_t>& codes);
    // The BOM item check value: the sum bit-inverted, low 16 bits.
    static int64_t calItemCheckSum(const std::vector<int64_t>& values);
    // The module's BOM item codes, none when they cannot be read or fail
    // their check; with pauseFirst every command after the runner's pause.
    static std::optional<std::vector<int64_t>> getItemCodes(const std::string& shortAddress, bool pauseFirst = false);

    // --- Reply pieces the InfiniBand module reader shares -----------------------
    // A section below result.output; an empty object when a level is missing.
    static const Value& outputSection(const Value& reply, const std::string& name);
    // True when the reply has result.output (and the section when named).
    static bool hasOutput(const Value& reply, const std::optional<std::string>& section = std::nullopt);
    // A field as text (numbers in their printed form); none when absent.
    static std::optional<std::string> fieldText(const Value& section, const std::string& name);
    // One EEPROM page read: its "Cable Read Output" section, none on failure.
    static std::optional<Value> readPage(const std::string& portId, const std::string& page, const std::string& offset,
                                         const std::string& length);
    // A byte of a page read ("page[<page>].Byte[<at>]"), read as
    // hexadecimal; 0 when absent. The text form: the entry's first value.
    static int64_t pageByte(const Value& read, int page, int at);
    static std::optional<std::string> pageByteText(const Value& read, int page, int at);
    // The non-zero bytes first to last as characters, trimmed of blanks.
    static std::string byteText(const Value& read, int page, int first, int last);
    // The identity keys of the show-module sections; false (and
    // "IsSffExist" false) for the identifier "N/A".
    static bool setIdentity(Value& dict, const Value& moduleInfo, const Value& operational,
                            const std::optional<Value>& supported);
    // CMIS modules: the channel count (0 when the read fails), medium and
    // date (null when their read fails), and the speed list a compliance
    // code names ("<n>G" gives ["<n>000M"]).
    static int64_t cmisChannelNum(const std::string& portId);
    static Value cmisMediumMode(const std::string& portId);
    static Value cmisManufactureDate(const std::string& portId);
    static Value complianceSpeed(const std::optional<std::string>& transceiverType);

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
