// Model Infiniband, platform-neutral half: the fixed texts of an InfiniBand
// port, the id and number rules, and the process-wide port map (port id to
// the port's UUIDs, interface name and MAC address) with its file in the
// log directory, which lets a port keep its interface name and address
// across restarts while the interface is gone.
//
// The map, the previous map, the load flag and the file are touched only
// under the map lock. A rebuild holds it while the caller scans sysfs, so
// readers of a port's name wait for the whole new map.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelo {

struct Infiniband {
    static constexpr std::string_view SINGLE_FUNCTION = "SingleFunction";
    static constexpr std::string_view MULTI_FUNCTION = "MultiFunction";
    static constexpr std::string_view HCA_LIST_DIR = "/sys/class/infiniband/";
    static constexpr std::string_view PCI_DEVICE_DIR = "/sys/bus/pci/devices/";
    static constexpr std::string_view MAP_FILE = "log/infiniband_map";
    static constexpr mode_t MAP_FILE_MODE = 0640;
    // The map file's fields, in their order; "None" stands for an absent value.
    static constexpr size_t FIELD_PORT_ID = 0, FIELD_PORT_UUID = 1, FIELD_FUNCTION_UUID = 2, FIELD_NIC_NAME = 3,
                            FIELD_ADDRESS = 4, FIELD_COUNT = 5;
    static constexpr std::string_view ABSENT_FIELD = "None";
    static constexpr std::string_view PORT_UUID = "PortUUID";
    static constexpr std::string_view FUNCTION_UUID = "FunctionUUID";
    static constexpr std::string_view NIC_NAME = "NicName";
    static constexpr std::string_view ADDRESS = "Address";

    // "0x" followed by hexadecimal digits only.
    static bool isHexNumber(std::string_view text);
    // A dev_id or dev_port content: hexadecimal in the "0x" form, else
    // decimal; anything else counts as 0, like an unreadable file.
    static int64_t sysfsNumber(const std::optional<std::string>& content);
    // The third part of a three-part id when it is decimal.
    static std::optional<int64_t> getPortNumByBdf(const std::string& portId);
    // "0x" and the groups of a colon-separated text joined (all of them, or
    // the last `take`), when it has exactly `groups` of them.
    static std::optional<std::string> joinedGroups(const std::string& text, size_t groups, size_t take);
    // "Virtual" when the description names a virtual function, else "Physical".
    static std::string getPortType(const std::string& description);
    // "MultiFunction" when the map holds two or more ports below the root.
    static std::string setDeviceType(const Value& map, const std::string& rootBdf);

    // A map record; each field a text or null.
    static Value mapRecord(const std::optional<std::string>& portUuid, const std::optional<std::string>& functionUuid,
                           const std::optional<std::string>& nicName, const std::optional<std::string>& address);
    // Compares the new map with the previous one; the new one takes the
    // remembered name and address of a port whose interface is gone.
    static bool checkUUIDNicNameMapChange(const Value& previous, Value& current);
    static std::string mapFileText(const Value& map);
    // The records of the lines with exactly five fields.
    static Value parseMapFile(const std::string& text);

    // --- The process-wide map ------------------------------------------------------
    // The file below the install root, set by the first object, and the
    // file's records loaded once.
    static void setMapFilePath();
    static void recoverUUIDNicNameMap();
    // Writes the map whole; false on any error.
    static bool storeUUIDNicNameMap();
    // Under the map lock: the map made empty and filled by build, then
    // compared with what it was. True when it changed.
    static bool rebuildMap(const std::function<void(Value& map)>& build);
    static Value mapCopy();
    static std::optional<std::string> getNicNameByBDF(const std::string& portId);
    static std::optional<std::string> getMacAddressByBDF(const std::string& portId);

    // Test probe: forget the map, its file path and the load flag.
    static void resetMapForTest();
};

}  // namespace kelo
