// Model Nic on Linux: one resource per Ethernet port, named by the PCI
// addresses of the card's root port and of the port's function ("_" and a
// number for further interfaces of one function), the platform's integrated
// ports and, when enabled, virtual functions. The list refresh enumerates
// the ports and rebuilds the class-wide port-name maps; a port refresh reads
// the static facts every 120th cycle and the interface, driver, link and
// optical-module facts every cycle.
//
// Other collectors read kept port objects through attributes() copies and
// the accessors below, which copy under the attribute lock. The per-cycle
// command cache, the name maps, the virtual-function memories and the
// message-time table are class-wide, each with its own lock.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/nic/BoreaCorvet.h"
#include "lib/Linux/nic/SffCLib.h"
#include "lib/common/foundation/process/ProcPrograms.h"
#include "lib/common/nic/Nic.h"
#include "lib/common/task/Task.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class Nic : public BaseLibClass, public kelo::Nic {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.Nic.Nic";
    static constexpr std::string_view MODEL = "Nic";
    static constexpr std::string_view PLATFORM_ROOT = "0000:ff:00.0";
    static constexpr std::string_view PLATFORM_BDF_PREFIX = "0000:ff:00.";
    static constexpr std::string_view PLATFORM_DIR_PREFIX = "/sys/devices/platform/ZRVK00C2:0";
    static constexpr int PLATFORM_PORTS = 4;
    static constexpr int64_t RECHECK_CYCLES = 120;
    static constexpr std::chrono::seconds PROBE_INTERVAL{60};
    static constexpr std::string_view CRDUMP_PATTERN = "/proc/driver/mlx*_core/crdump/";
    static constexpr size_t CRDUMP_READ = 10;
    static constexpr size_t MAC_ADDRESS_MAX = 20;
    // Drivers whose module version file is not the driver's version.
    static constexpr std::array<std::string_view, 2> QUERY_VERSION_DRIVERS{"varro3", "np_card"};
    // Module-type answers that mean the driver cannot read module data.
    static constexpr std::array<int, 3> DRIVER_NO_SFF_CODES{-95, -22, -5};

    // Keys of the per-cycle command cache.
    static constexpr std::string_view CMD_IP_ADDR = "ipAddrShow";
    static constexpr std::string_view CMD_IP_ROUTE = "ipRoute";
    static constexpr std::string_view CMD_IP6_ROUTE = "ip6Route";
    static constexpr std::string_view CMD_VLAN_CONFIG = "vlanConfig";
    static constexpr std::string_view CMD_DHCPV4 = "DHCPv4";
    static constexpr std::string_view CMD_DHCPV6 = "DHCPv6";
    static constexpr std::string_view VLAN_CONFIG_PATH = "/proc/net/vlan/config";

    Nic();

    // Without a port id the list; with one, that port. Null or the
    // not-exist pair.
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    // --- Name maps ---------------------------------------------------------------------
    static std::optional<std::string> getNicNameByBDF(const std::string& portId);
    static std::optional<std::string> getBDFByNicName(const std::string& nicName);
    static std::map<std::string, std::string> getNicName2BdfDict();
    virtual std::optional<std::string> getBdfNicNameByBDF(const std::string& portId);
    // Without an id: rebuilds the maps from the list (appending the ids of
    // further interfaces). With one: the id without its port suffix (setting
    // PortNum), none for an id whose third segment is no number.
    std::optional<std::string> checkBdfPortNum(const std::optional<std::string>& portId);

    // --- Interface facts ---------------------------------------------------------------
    // Fills the facts of any interface from its sysfs folder (host form);
    // false when the address is not an Ethernet MAC and the refresh ends.
    bool getCommonNicInfo(const std::string& ifaceDir, const std::string& name, bool isVlan = false);
    Value getLinkStatus(const std::string& name);
    std::optional<std::string> getEthtoolInfo(const std::string& name, const std::optional<std::string>& key = {},
                                              const std::string& argument = {});
    std::optional<std::string> getIpAddrShowInfo(const std::string& name);
    std::optional<std::string> getInfoFromGlobalNicCmdResultDict(std::string_view key);
    // The same, but a call outside the timers reuses the listing already read.
    std::optional<std::string> getCycleNicCmdResult(std::string_view key);
    void setGlobalNicCmdResultDict();
    bool getOAMEnableStatus(const std::string& name);

    // The stored address block of the interface.
    std::optional<std::string> localIpShow() const;
    void setLocalIpShow(std::optional<std::string> block);
    // Hooks of the address reader and the ifcfg reader.
    virtual void getIPAddressesInfo(const std::string& name, bool isNicType = true);
    virtual Value getOnBoot(const std::string& name, bool isVlan);

    // --- Addresses (the stored block's entries) ----------------------------------------
    static constexpr size_t MAX_ADDRESSES = 64;
    Value getIPv4AddressesInfo(const std::string& name, bool isNicType);
    Value getIPv6AddressesInfo(const std::string& name, bool isNicType);
    // None for a prefix that is no number.
    std::optional<std::string> getIPv4AddressOrigin(const std::string& name, const std::string& address,
                                                    const std::string& prefix,
                                                    const std::optional<std::string>& lease);
    std::string getIPv6AddressOrigin(const std::string& name, const std::string& address, const std::string& line,
                                     const std::optional<std::string>& lease);
    static Value getGatewayInfo(const std::string& address, const std::string& prefix,
                                const std::vector<std::string>& routes);
    static Value getIPv6GatewayInfo(const std::string& address, const std::string& prefix,
                                    const std::vector<std::string>& routes);
    // The route lines of the interface from the cycle's route listing.
    std::vector<std::string> getGatewayInfoByType(const std::string& name, bool isIPv6);
    // key: CMD_DHCPV4 or CMD_DHCPV6.
    std::string getDHCPLeaseFile(const std::string& name, const std::string& key);
    // The root processes of the interface's dhclient (or dhcpcd), read from
    // /proc at most once a timer cycle for all interfaces; none when there
    // is none.
    std::optional<std::vector<ProgramProcess>> getDhclientProcessFromCache(const std::string& name,
                                                                          bool isDhclient = true);
    std::string getLeaseFileContent(const std::string& name, bool isWicked, bool isIPv6);

    // --- Interface configuration files -------------------------------------------------
    static constexpr std::string_view IFCFG_DIR = "/etc/sysconfig/network-scripts";
    // The value on the first line made of the key (any case) and "=",
    // trimmed of quotes and blanks.
    static std::optional<std::string> getValueFromContent(const std::string& key, const std::string& content);
    // (0, the interface's files) or (1, reason).
    ResultPair getIPConfigurationFile(const std::string& name, bool isVlan);
    ResultPair distinguishTeamAndVlanConfFile(const std::string& name, const std::string& file, bool isVlan);

    // --- Checks of a configuration request (0: it may proceed) -------------------------
    // The member of a request table or entry; null when absent or no table.
    static Value requestMember(const Value& table, std::string_view key);
    static ResultPair checkPatchInfo(const Value& request, bool isVlan = false);
    static ResultPair checkIPAddrInfo(const Value& entry);

    // --- Applying a request to an interface ---------------------------------------------
    // Results of cmpIPAddr and the two actions.
    static constexpr int64_t notMatch = 0, IPMatch = 1, IPAndGWMatch = 2;
    static constexpr int64_t addIndex = 0, delIndex = 1;
    static ResultPair configIPInfo(const std::string& name, const Value& request, const Value& present);
    static ResultPair configDHCPIPInfo(bool isDhcpRunning, const std::string& name);
    static ResultPair configStaticIPInfo(const Value& present, const Value& requested, const std::string& name,
                                         const Value& linkStatus);
    static ResultPair configIPv4(const std::string& name, const Value& entry, int64_t action,
                                 const Value& linkStatus = Value());
    static ResultPair configIPv4Addr(const std::string& name, const Value& entry, int64_t action);
    static ResultPair configGateway(const std::string& name, const std::string& gateway, int64_t action,
                                    const Value& linkStatus = Value());
    static ResultPair flushIP(const std::string& name);
    static ResultPair cmpIPAddr(const Value& entry, const Value& list);
    static ResultPair configIPLinkStatus(const std::string& name, const Value& up = true);
    // The root processes of the interface's DHCP client, read now.
    static std::optional<std::vector<ProgramProcess>> getDhclientProcess(const std::string& name,
                                                                        bool isDhclient = true);
    // Each process released with "dhclient -r" and its own arguments.
    static ResultPair releaseDhclient(const std::string& name,
                                      std::optional<std::vector<ProgramProcess>> processes = std::nullopt);
    // A command that changes the host's network; refused by the host guard
    // outside a test namespace.
    static ResultPair changeNetwork(const Command& cmd);
    static ResultPair checkNmcliExist();
    static ResultPair nmcliActivateconfig(const std::string& name, bool isDhcp);
    static ResultPair getConnectionByDevice(const std::string& name);
    static ResultPair configAddressOrigin(const std::string& connection, bool isDhcp = true);
    static ResultPair activateConnection(const std::string& name, bool isConnectionName = false,
                                         bool activate = true);
    static ResultPair reloadnmcli();
    // Deletes a connection by its name.
    static ResultPair deleteConnection(const std::string& connection);
    // Completes the request's OnBoot from the requested or present link state.
    static void handleOnBoot(Value& request, const Value& linkStatus, const Value& presentLinkStatus);
    // The key table of a new file (teams override it).
    virtual Value createConfDict(const std::string& name);
    static Value createrVlanconfDict(const std::string& vlanName, const std::string& portName, const Value& vlanId);
    static ResultPair getConfDict(Value& table, const Value& entries);
    // Only lines whose key is one of keys (any case, alone or followed by
    // digits) are replaced; other lines, comments included, stay.
    static ResultPair modifyIPConfigFile(const Value& table, const std::vector<std::string>& files,
                                         const std::vector<std::string>& keys);
    ResultPair writeConfigFile(const Value& request, const std::string& name, bool isVlan,
                               const Value& vlanId = Value());

    // --- What the optical-module collectors read ------------------------------------
    std::optional<EthPortInfoStr> getNicPortInfo() const;
    // true, false or null.
    Value getNicDrvSupporSff() const;
    Value getSffType() const;
    bool setSffType(const std::string& type);
    bool isCXRoCE();
    bool isCorvet();

    // --- Attribute resets and the firmware rule ------------------------------------------
    void initWithoutDriver();
    void initAttrExceptDrv();
    void formatNicFWVersion();

    // The class-wide configuration flag: false while any configuration task
    // refreshes its resource. A count kept by ConfigureRefresh, so that the
    // first of two overlapping refreshes does not end the other's, and an
    // exception cannot leave it false.
    static bool isConfigure();
    class ConfigureRefresh {
    public:
        ConfigureRefresh();
        ~ConfigureRefresh();
        ConfigureRefresh(const ConfigureRefresh&) = delete;
        ConfigureRefresh& operator=(const ConfigureRefresh&) = delete;
    };
    // A configuration task's own refresh of a resource (the adapter's timer
    // call, items as its Items), counted by ConfigureRefresh meanwhile.
    static Value refreshWhileConfiguring(const std::string& model, const std::string& funcKey, bool needList,
                                         const Value& childModel, const std::array<Value, 4>& items = {});

    // --- Configuration requests and their tasks -------------------------------------
    // The worker of a configuration task: (request table or null, model,
    // item id 1, item id 2) -> (0 or a failure code, text or list of texts).
    using ConfigWorker = std::function<ResultPair(const Value& table, const std::string& modelName,
                                                  const Value& item1, const Value& item2)>;
    // Item ids 1 to 4 of a resource, as the dispatcher gives them.
    using ItemIds = std::array<Value, 4>;
    // The port action (request body first, then the port id).
    Value postRequest(const CallArgs& args);
    static ResultPair checkOSSupport();
    // The three shared handlers; the object is the one the dispatcher made
    // for the request, the work happens on the kept object of the resource.
    ResultPair postActionRequestWithModelName(const Value& requestData, Value table, const std::string& modelName,
                                              const ItemIds& items, bool isVlan = false);
    ResultPair postRequestWithModelName(const Value& requestData, Value table, const std::vector<std::string>& keys,
                                        const std::string& modelName, const ItemIds& items);
    ResultPair deleteRequestWithModelName(const std::string& modelName, const ItemIds& items);
    // Hooks of the VLAN and team collectors; a port only changes.
    virtual ResultPair doPostActionRequest(const Value& table, const std::string& modelName, const Value& item1,
                                           const Value& item2);
    virtual ResultPair doPostRequest(const Value& table, const std::string& modelName, const Value& item1,
                                     const Value& item2);
    virtual ResultPair doDeleteRequest(const Value& table, const std::string& modelName, const Value& item1,
                                       const Value& item2);
    virtual ResultPair checkPostInfo(const Value& table);
    virtual ResultPair checkObjExist(const Value& table);
    virtual ResultPair checkAddedPortsIsSlave(const Value& presentPorts, const Value& requestedPorts);
    // The team resource id of a team name (the team collector answers it).
    virtual std::optional<std::string> getTeamIdByName(const std::string& name);
    // The body of a task thread, on the kept object.
    void managerThread(const ConfigWorker& worker, const Value& table, const std::string& modelName,
                       const Value& item1, const Value& item2);
    // (task id, task) or (null, reason).
    static std::pair<Value, std::shared_ptr<Task>> createConfigTask();
    static Value getRunningTaskId(const std::shared_ptr<Task>& task);
    std::shared_ptr<Task> getConfigTaskInfo() const;
    void setConfigTaskInfo(std::shared_ptr<Task> task);
    // Finishes the task in progress and forgets it.
    void clearConfigTaskInfo();
    std::mutex& getTaskMutex() const { return taskSlot_->mutex; }
    // The interface name the next worker uses (null: none).
    void setBdfNicName(const std::optional<std::string>& name);
    // The worker's copy of this object: the attributes as they are now, the
    // task in progress and its lock shared.
    virtual std::shared_ptr<Nic> doDeepCopyObj() const;
    // Refreshes a created resource: (0, its URL) or (1, reason).
    ResultPair getAddedLocation(const std::string& modelName, const Value& item1, const Value& item2);
    // Removes every ifcfg file of the interface.
    ResultPair deleteConfigurationFile(const std::string& name, bool isVlan);
    // (0, the host's interface names sorted) or (1, reason).
    static ResultPair getIfaceList();
    // Waits for every configuration task thread started so far.
    static void joinConfigTasks();
    // Test seam: runs before every ifcfg write with the file's path.
    static void setConfigWriteHookForTest(std::function<void(const std::string& file)> hook);

    static void registerClass();
    // Test seam: forgets the maps, memories, cache and message times.
    static void resetForTest();
    static void resetAddressStateForTest();

protected:
    std::string functionDir() const { return functionDir_; }
    // The interface name the worker's copy works on (a VLAN's: its parent).
    const std::string& nicName() const { return nicName_; }
    // The interface name a request found; call under getTaskMutex().
    const std::optional<std::string>& requestNicName() const { return taskSlot_->nicName; }
    bool portExists(const std::string& id);
    // Fills a new object as the worker's copy of this one.
    void copyForWorker(Nic& copy) const;
    // A create's steps; undo takes back what it made when they fail or throw.
    static ResultPair undoneOnFailure(const std::function<ResultPair()>& steps, const std::function<void()>& undo);

private:
    void listPorts();
    void filterVirtualFunctions();
    void readStaticFacts();
    std::optional<std::string> driverNameNow(const std::optional<std::string>& name);
    void readDriverFacts(const std::string& name);
    std::optional<std::string> interfaceDir(const std::string& name) const;
    void probeOpticalModule();
    void checkInternalError();
    std::optional<std::string> readFile(const std::string& hostPath);
    std::optional<std::string> driverQuery(const std::string& name);
    bool isVirtualPort() const;

    // The configuration task in progress and its lock, shared with the
    // worker's copy; the interface name a request found for the worker.
    struct ConfigTaskSlot {
        std::mutex mutex;
        std::shared_ptr<Task> task;
        std::optional<std::string> nicName;
    };
    // The steps the three handlers share. requestData null: a removal (no
    // body). checks run under the task lock after the running-task, name
    // and bond tests; workerOf binds the worker to the copy.
    using ConfigChecks = std::function<ResultPair(Nic& kept, Value& table)>;
    using WorkerOf = std::function<ConfigWorker(const std::shared_ptr<Nic>& copy)>;
    ResultPair runConfigRequest(const Value* requestData, Value table, const std::string& modelName,
                                const ItemIds& items, const ConfigChecks& checks, const WorkerOf& workerOf);

    std::shared_ptr<ConfigTaskSlot> taskSlot_ = std::make_shared<ConfigTaskSlot>();
    std::string nicName_;
    std::string functionDir_;
    bool isPlatformPort_ = false;
    std::optional<std::string> linkQuery_;
    std::optional<std::string> driverQuery_;
    std::optional<std::string> ipShow_;
    bool ipChanged_ = false;
    bool nameChanged_ = false;
    std::optional<std::string> lastDriverVersion_;
    Value lastLinkStatus_;
    bool changed_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastProbe_;
    mutable std::mutex ipShowMutex_;
};

// Loads the optical-module library and, when it loads, adds model Nic to the
// collector factory table.
void registerNicCollectors();

}  // namespace kelo::Linux
