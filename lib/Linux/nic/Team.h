// Models Team and Bridge on Linux: the host's bonds and teams, and its
// bridges, listed under ids kept for the process and read one by one.
#pragma once

#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/VirtualIds.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class Team : public Nic {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.Team.Team";
    static constexpr std::string_view MODEL = "Team";
    static constexpr std::string_view TEAM_TOOL = "teamnl";
    static constexpr std::string_view VIRTUAL_NET = "/sys/devices/virtual/net/";
    static constexpr int64_t REINIT_CYCLES = 60;

    Team();

    // Without a team id the list; with one, that team. Null or the
    // not-exist pair.
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    // The bond names in name order, then the team interfaces.
    static std::vector<std::string> getItems();
    static Value setTeamItemsDict(const std::vector<std::string>& names);
    static std::optional<std::string> getTeamName(const std::string& id);
    static std::optional<std::string> getTeamUrlId(const std::string& name);
    std::optional<std::string> getBdfNicNameByBDF(const std::string& id) override;
    std::optional<std::string> getTeamIdByName(const std::string& name) override;

    // --- Checks of a request (0: it may proceed) ------------------------------------
    ResultPair checkPostInfo(const Value& table) override;
    // The settings of a create or a change.
    static ResultPair checkPatchInfo(const Value& request, bool isVlan = false);
    ResultPair checkObjExist(const Value& table) override;
    static ResultPair checkPortsIsSlave(const Value& ports);
    ResultPair checkAddedPortsIsSlave(const Value& presentPorts, const Value& requestedPorts) override;

    static void registerClass();
    static void resetForTest();

private:
    static VirtualIds& ids();
};

class Bridge : public Nic {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.Team.Bridge";
    static constexpr std::string_view MODEL = "Bridge";

    Bridge();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    // The bridge names in name order.
    static std::vector<std::string> getItems();
    void setbridgeItemsDict();
    static std::optional<std::string> getBridgeName(const std::string& id);

    static void registerClass();
    static void resetForTest();

private:
    static VirtualIds& ids();
};

// The interfaces of class/net that have the given subfolder, in name order.
std::vector<std::string> netInterfacesWith(std::string_view subfolder);

}  // namespace kelo::Linux
