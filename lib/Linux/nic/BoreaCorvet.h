// The maker's intelligent NIC cards, as their administration tools
// (corvetadm, corvetadm3) list them with "info": one record per PCI
// function with its card, interface name and position on the card. A tool
// is asked until one run lists a card; its records then last for the
// process. Tools are looked up on the agent's tool search path only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

struct CorvetInfo {
    std::string cardName;  // "corvet" and the card number
    std::string bdf;       // as the tool lists it
    std::string nicName;
    std::string portName;  // position under the card, from "0"
    std::string toolName;
    std::string driverName = "corvet";

    bool operator==(const CorvetInfo&) const = default;
};

class BoreaCorvet {
public:
    static constexpr std::array<std::string_view, 2> TOOL_LIST{"corvetadm", "corvetadm3"};
    static constexpr std::string_view DRIVER_NAME = "corvet";

    // The tool's records, running the tool first when it is there and has
    // not listed a card yet.
    static std::vector<CorvetInfo> getItems(const std::string& toolName = "corvetadm");
    // The records of both tools, corvetadm's first.
    static std::vector<CorvetInfo> getBoreaCorvetTotalItem();
    static bool isBoreaCorvet(const std::optional<std::string>& bdf, const std::optional<std::string>& nicName);
    static std::optional<CorvetInfo> getCorvetInfoByBdf(const std::string& bdf);

    // The records of one successful "info" output.
    static std::vector<CorvetInfo> parseInfo(const std::string& output, const std::string& toolName);

    // Test seam: forgets every tool's records and run flag.
    static void resetForTest();
};

}  // namespace kelo::Linux
