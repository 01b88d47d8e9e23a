// Model NicVlan on Linux: the 802.1Q VLAN interfaces on an Ethernet port,
// read from the kernel's VLAN table, and their creation, change and removal
// as configuration tasks. The team and bridge VLANs derive from it.
#pragma once

#include "lib/Linux/nic/Nic.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class NicVlan : public Nic {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.NicVlan.NicVlan";
    static constexpr std::string_view MODEL = "NicVlan";
    static constexpr std::string_view VLAN_DIR = "/proc/net/vlan/";
    static constexpr std::string_view VLAN_CONFIG = "/proc/net/vlan/config";
    static constexpr std::string_view VLAN_ENABLE_FLAG = "UP";
    static constexpr std::string_view INGRESS_KEY = "INGRESS priority mappings:";
    static constexpr std::string_view EGRESS_KEY = "EGRESS priority mappings:";
    static constexpr int64_t REINIT_CYCLES = 60;
    static constexpr int64_t addVlan = 0, delVlan = 1;

    NicVlan();

    // (port id[, VLAN id]): the port's VLAN ids, or one VLAN. Null or the
    // not-exist pair.
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    // One VLAN's attributes from the table entry of the id on the parent;
    // null or the not-exist pair.
    Value getCommonVlanInfo(const std::string& parent, const Value& vlanId);
    // The VLAN ids on the parent, in table order.
    Value getItems(const std::string& parent);

    // (body, port id[, VLAN id, "POSTACTION"]): create, or change one VLAN.
    Value postRequest(const CallArgs& args);
    // (body, port id, VLAN id).
    Value deleteRequest(const CallArgs& args);

    // Whether the VLAN table holds the id on the parent, or the name: code 1
    // when it does, code 0 when not (or when the table cannot be read). The
    // table is read now, not from the cycle cache. In the names only "."
    // keeps its pattern meaning (any character).
    static ResultPair checkVlanExist(const std::string& parent, const std::optional<std::string>& name,
                                     const std::optional<std::string>& vlanId);
    // Adds (addVlan) or deletes (delVlan) the VLAN interface on the parent
    // this object works on (a worker's: the interface its request found).
    ResultPair configVlans(const Value& name, const Value& vlanId, int64_t action);
    void rollbackVlan(const Value& name, const Value& vlanId);
    // Whether a requested interface name is one the kernel and the ifcfg
    // files take as it is (it reaches command arguments and paths).
    static bool isSafeIfaceName(const std::string& name);

    ResultPair checkPostInfo(const Value& table) override;
    ResultPair checkObjExist(const Value& table) override;
    ResultPair doPostRequest(const Value& table, const std::string& modelName, const Value& item1,
                             const Value& item2) override;
    ResultPair doPostActionRequest(const Value& table, const std::string& modelName, const Value& item1,
                                   const Value& item2) override;
    ResultPair doDeleteRequest(const Value& table, const std::string& modelName, const Value& item1,
                               const Value& item2) override;
    std::shared_ptr<Nic> doDeepCopyObj() const override;

    static void registerClass();

protected:
    // The model the requests of this class are made under.
    virtual std::string requestModel() const { return std::string(MODEL); }
    // The parent interface of a read; set by the reads, used by the check.
    std::optional<std::string> parent_;
    // The VLAN's priority text from its per-VLAN file.
    static std::string vlanPriority(const std::string& vlanName);
};

// Models TeamVlan and BridgeVlan: the VLANs on a team or a bridge, the
// parent named by its team or bridge id. Only team VLANs take requests; a
// bridge id resolves to no interface name for them.
class VirtualVlan : public NicVlan {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.NicVlan.VirtualVlan";
    static constexpr std::string_view MODEL = "TeamVlan";

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    std::optional<std::string> getBdfNicNameByBDF(const std::string& id) override;
    std::shared_ptr<Nic> doDeepCopyObj() const override;
    // Removes one VLAN of a team at once, on its kept object (the team's
    // removal takes its VLANs first).
    ResultPair deleteVlan(const std::string& teamId, const Value& vlanId);

    static void registerClass();

protected:
    std::string requestModel() const override { return std::string(MODEL); }
};

}  // namespace kelo::Linux
