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
    static constexpr std::string_view SLAVE_PREFIX = "bond-slave";
    static constexpr std::string_view NMCLI_MISSING =
        "The NetworkManager package must be installed for nmcli bonding to work";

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

    // (body[, team id, "POSTACTION"]): create, or change one team.
    Value postRequest(const CallArgs& args);
    // (body, team id).
    Value deleteRequest(const CallArgs& args);
    ResultPair doPostRequest(const Value& table, const std::string& modelName, const Value& item1,
                             const Value& item2) override;
    ResultPair doDeleteRequest(const Value& table, const std::string& modelName, const Value& item1,
                               const Value& item2) override;
    ResultPair doPostActionRequest(const Value& table, const std::string& modelName, const Value& item1,
                                   const Value& item2) override;
    std::shared_ptr<Nic> doDeepCopyObj() const override;

    // --- A change of a team ------------------------------------------------------------
    ResultPair changBondPorts(const std::string& connection, const Value& requested);
    // Also for a team device, which has no value to compare with: the
    // network manager decides.
    ResultPair changBondMiimon(const std::string& connection, const Value& requested, const Value& present);
    // Waits (up to 10 s) for the kernel to list the requested members.
    void checkPortsRefresh(const std::string& name, const Value& requested);
    bool getIsNeedActivate() const { return needActivate_; }
    void setIsNeedActivate(bool value) { needActivate_ = value; }

    // --- Network manager operations (0: done) --------------------------------------------
    // The add operations answer (0, the uuid the tool printed for the new
    // connection, empty when it printed none).
    static ResultPair addBondMaster(const std::string& name, const Value& mode, const Value& miimon);
    static ResultPair addBondSlave(const std::string& port, const std::string& master);
    // made gets the uuids of the slave connections added, in order.
    static ResultPair doAddBondSlave(const Value& table, std::vector<std::string>& made);
    static ResultPair activeBondConnection(const std::string& master, const Value& ports);
    using Nic::deleteConnection;
    static ResultPair deleteConnection(const std::string& name, bool isConnectionName);
    static ResultPair configTeamIPInfo(const Value& table);
    static ResultPair configIPv4(const std::string& connection, const Value& entry, int64_t action);
    static ResultPair configTeamOnboot(const std::string& device, const Value& onBoot);
    // Deletes the connections a create made (by uuid, newest first), so that
    // one of the same name from before stays.
    static void rollBack(const std::vector<std::string>& made);
    static std::string slaveConnection(const std::string& port);
    // A bond without an ifcfg file takes its settings from the network
    // manager: the master is added and the file gets only the request's keys.
    Value createConfDict(const std::string& name) override;

    static void registerClass();
    static void resetForTest();

private:
    static VirtualIds& ids();
    bool needActivate_ = false;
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
