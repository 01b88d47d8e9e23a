// Model Infiniband on Linux: one resource per port of an InfiniBand host
// channel adapter, named by the PCI function id (root port and function
// addresses) and the HCA's port number. The HCA is the entry of
// /sys/class/infiniband whose device has the function's "resource" file;
// its ports are the names of its "ports" folder. A port refresh reads the
// link state at every call, the MTU, speed, duplex and auto-negotiation
// every 60th cycle, the LIDs, GID and capability mask every 120th, and the
// IP-over-InfiniBand interface's addresses through the Ethernet port
// reader.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/infiniband/Infiniband.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class Infiniband : public BaseLibClass, public kelo::Infiniband {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.infiniband.Infiniband.Infiniband";
    static constexpr std::string_view MODEL = "Infiniband";
    static constexpr int64_t COMMON_RECHECK_CYCLES = 60;
    static constexpr int64_t IB_RECHECK_CYCLES = 120;

    Infiniband();

    // Without a port id the list; with one, that port.
    Value getAllInfo(const CallArgs& items);
    // Null, or the not-exist pair.
    Value getDynamicInfo(const CallArgs& items);
    void getStaticInfo(const std::string& portId);

    // Without an id: the map and the port list rebuilt from the function
    // list. With one: the function id of a port id (setting PortID), none
    // for a three-part id whose last part is no number.
    std::optional<std::string> checkBdfPortNum(const std::optional<std::string>& portId);

    // --- sysfs readers (function ids are checked before any use as a path) ----------
    // The function's folder below its root port; none for a malformed id.
    static std::optional<std::string> functionDir(const std::string& functionId);
    static std::optional<std::string> getHcaNameByBdf(const std::string& functionId);
    static std::vector<std::string> getPortNumListByBdf(const std::string& functionId, const std::string& hca);
    static std::optional<std::string> getNicNameByPortNum(const std::string& functionId, const std::string& port);
    static std::optional<std::string> getMacAddressByNicName(const std::string& functionId, const std::string& name);
    // The port an interface folder serves: the larger of dev_port and
    // dev_id, plus 1; none without a dev_id file.
    static std::optional<int64_t> getPortNumByNetPath(const std::string& ifaceDir);
    static std::optional<std::string> getPortUUID(const std::string& functionId, const std::string& hca,
                                                  const std::string& port);
    static std::optional<std::string> getFunctionUUID(const std::string& functionId, const std::string& hca);

    // --- Port readers ------------------------------------------------------------------
    void getInfinibandInfo(const std::string& hcaDir, const std::string& port);
    void getDriverInfo(const std::string& driverDir, const std::string& name);
    void getCommonNicInfo(const std::string& ifaceDir, const std::string& name);
    void getIPAddressesInfo(const std::string& name);
    std::optional<std::string> getEthtoolInfo(const std::string& name, const std::optional<std::string>& key = {},
                                              const std::string& option = {});

    static void registerClass();

private:
    void updateBdfItems(Value& map);

    bool mapChanged_ = false;
    std::optional<std::string> ethtool_;
    std::optional<std::string> ipShow_;
};

// Adds model Infiniband, and with the optical-module library also models
// InfinibandSff and InfinibandSffDiag, to the collector factory table.
void registerInfinibandCollectors();

}  // namespace kelo::Linux
