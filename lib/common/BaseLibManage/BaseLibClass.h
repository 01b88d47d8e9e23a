// The base of every collector class: the common PCI-device attributes that
// become keys of a resource's JSON, and the class-level state and shared
// operations that collectors of all kinds use (settings, chip models, product
// information from the BMC, the team and bridge id pool, capacity and
// firmware-version formatting, throttled file and command wrappers, the
// storage objects and flags, port mapping on the BMC).
//
// Static operations work on state shared by every collector of the process;
// each shared record has its own lock or is atomic. Other collectors read a
// kept instance through its attribute snapshot (Collector::attributes()),
// never through its live members.
#pragma once

#include "lib/common/bmc/NetworkService.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The storage-library binding object (DiskCLib) as the collector base holds
// it for other collectors; the storage subsystem derives its binding from it.
class StorageLibBinding {
public:
    virtual ~StorageLibBinding() = default;
};

// What port mapping needs of the agent's registration with the BMC (Register
// of the BMC link). The registration installs itself once it exists; until
// then there is none and port mapping refuses every address.
class AgentRegistration {
public:
    virtual ~AgentRegistration() = default;
    // The agent's registered address: 4 (IPv4) or 16 (IPv6) bytes; empty
    // before registration.
    virtual std::vector<uint8_t> Kelo_IP_ARRAY() const = 0;
    virtual bool Kelo_ISIPV4() const = 0;
    // 4 or 16 byte values, or an empty list for a text that is no address.
    virtual std::vector<uint8_t> ip4strToList(const std::string& address) const = 0;
    virtual std::vector<uint8_t> ip6strToList(const std::string& address) const = 0;
    // true in veth mode, false in character-device or usb mode, null while
    // the mode is not settled (taken as false).
    virtual Value isVethMode() const = 0;
};
std::shared_ptr<AgentRegistration> agentRegistration();
void setAgentRegistration(std::shared_ptr<AgentRegistration> registration);

// The network service (NetworkService of the BMC link) as port mapping calls
// it: runs the relay manager and answers [0, its output] or a failure pair,
// or null when the manager program is missing.
class NetworkServiceApi {
public:
    virtual ~NetworkServiceApi() = default;
    virtual Value setupNtkService(bool isTcp, bool isStop, const Value& reqPort, const Value& switchToCdev) = 0;
    // The relays that carry the local port a start gave; empty when they
    // cannot be told.
    virtual MappedRelays mappedRelays(bool, const Value&, const std::string&) { return {}; }
};

class BaseLibClass : public Collector {
public:
    // --- Constants -------------------------------------------------------------
    static constexpr std::string_view chipModelconfigPath = "lib/common/config/ChipModel.ini";
    static constexpr std::string_view libConfigPath = "lib/Linux/config/lib.ini";
    static constexpr std::array<uint8_t, 5> _local__chipModelDeviceType{8, 64, 86, 74, 83};
    static constexpr std::string_view VizazoroDrivePath = "/proc/vizazoro/drive";
    static constexpr std::string_view HDDPlane2U = "4Q10";
    static constexpr std::string_view HDDPlane4U = "8Q10";
    static constexpr std::array<std::string_view, 3> sorvikServerBoardNames{"KRD7VBNC", "KRD7VBND", "KRD7VBNE"};

    // The product-information request: sub-commands and request types.
    static constexpr uint8_t SUBCMD_SILK_SCREEN = 0x40;  // also the chip model with type 5
    static constexpr uint8_t SUBCMD_NAME_AND_SLOT = 0x43;
    static constexpr uint8_t DEVICE_TYPE_PCIE_CARD = 8;
    static constexpr uint8_t CMD_TYPE_BY_BDF = 2;
    static constexpr uint8_t CMD_TYPE_CHIP_MODEL = 5;
    static constexpr uint8_t CMD_PRODUCT_INFO = 0x93;
    static constexpr uint8_t CMD_PORT_MAPPING = 0x94;
    static constexpr uint8_t SUBCMD_PORT_MAPPING = 0x3A;

    // The pause of the throttled file and command wrappers.
    static constexpr std::chrono::milliseconds READ_PAUSE{100};

    // The lib.ini members of the two settings the maker decides: the OEM
    // frames' manufacturer id (three byte texts, least significant first)
    // while the BMC link has learnt none, and the maker's own PCI vendor id.
    static constexpr std::string_view DEFAULT_MANUFACTURER_ID_KEY = "DefaultManufacturerId";
    static constexpr std::string_view MAKER_PCI_VENDOR_ID_KEY = "MakerPciVendorId";
    static constexpr std::array<uint8_t, 3> BUILTIN_MANUFACTURER_ID{0xE9, 0x7D, 0x00};
    static constexpr std::string_view BUILTIN_MAKER_PCI_VENDOR_ID = "0x1f5a";

    // [404, "The resource does not exist."]: the answer for an unknown item.
    static ResultPair resourceNotExist();

    BaseLibClass();
    ~BaseLibClass() override = default;

    // Resets every common attribute except SerialNumber and PartNumber (what
    // a collector does when its device has no driver).
    virtual void reinitialize();

    // --- Settings and files ------------------------------------------------------
    // lib.ini (relative to the install root), loaded once per process; an
    // empty or failed load is retried on the next call.
    static Value getLibConfigValue(const std::string& configPath);
    // The file's text without line breaks at its ends, or none; pauses after
    // the read unless needSleep is false.
    static std::optional<std::string> getFileContent(const std::string& fileName, bool needSleep = true);
    // The address without its domain.
    static std::optional<std::string> subBDF(const std::optional<std::string>& bdf);
    // The command runner after the pause (unless needSleep is false).
    static ResultPair execCommand(const Command& cmd, const std::optional<Command>& cmd2 = std::nullopt,
                                  bool isKeloUpgrade = false, bool needSleep = true, const std::string& cwd = {});
    static ResultPair execCommandWithPara(const Command& cmd, const std::optional<Command>& cmd2 = std::nullopt,
                                          bool isKeloUpgrade = false, const std::string& cwd = {},
                                          const CommandOptions& options = {});

    // --- Product information from the BMC ---------------------------------------
    // The OEM request frame for the address (bytes 5-7 the manufacturer id as
    // the frame goes out); empty for an address too long for one frame.
    static IpmiFrame productInfoRequest(const std::string& rootBdf, uint8_t cmdKey, uint8_t deviceType,
                                        uint8_t cmdType);
    // The answer data (from byte 9 on), or none for a missing, short or
    // failed answer.
    static std::optional<std::vector<uint8_t>> execIPMICmd(const std::string& rootBdf, uint8_t cmdKey,
                                                           uint8_t deviceType = DEVICE_TYPE_PCIE_CARD,
                                                           uint8_t cmdType = CMD_TYPE_BY_BDF);
    // The same; answered tells whether the BMC sent any answer at all.
    static std::optional<std::vector<uint8_t>> execIPMICmdAnswer(const std::string& rootBdf, uint8_t cmdKey,
                                                                 uint8_t deviceType, uint8_t cmdType, bool& answered);
    // The manufacturer id setting (used while the BMC link knows none).
    static std::array<uint8_t, 3> defaultManufacturerId();
    // The frame with the manufacturer id in bytes start .. start+2: the one
    // the BMC link knows, else the setting.
    static IpmiFrame putManufacturerId(IpmiFrame frame, int start);
    // The BMC is of the third generation (asked of the BMC link).
    static bool isBMCV3();
    // The maker's PCI vendor id as sysfs writes it ("0x" and four digits).
    static std::string makerPciVendorId();

    // --- Chip models ----------------------------------------------------------------
    static std::optional<std::vector<std::string>> getChipModelKeysList();
    static ResultPair getChipModel(const std::optional<std::string>& vendorID,
                                   const std::optional<std::string>& deviceID,
                                   const std::optional<std::string>& subVendorID = std::nullopt,
                                   const std::optional<std::string>& subDeviceID = std::nullopt);
    static void setGlobalChipModelDict();

    // --- Team and bridge ids --------------------------------------------------------
    // Pool state and result: [free ids, id-to-name map, name-to-id map].
    static Value handleTeamAndBridgeItems(const std::vector<std::string>& resoureList, const Value& globalInfoList);

    // --- Numbers and texts ------------------------------------------------------------
    // To two decimals, an exact half to the even neighbour.
    static double float_round(double value);
    // Kilobytes (a whole number) or a text with a unit, in destUnit: an
    // integer for "KB", else a number to two decimals; null when the value or
    // a unit is not understood.
    static Value getCapacity(const Value& value, std::string_view destUnit = "GB");

    // --- Storage objects and flags (written by the storage collectors) ---------------
    static void setRaidObjInfo(std::shared_ptr<Collector> raidObj, std::shared_ptr<StorageLibBinding> diskLibObj);
    static std::shared_ptr<Collector> getRaidObj();
    static std::shared_ptr<StorageLibBinding> getDiskLibObj();
    static Value getRaidItemsForDisk();
    static void setRaidItemsForDisk(Value items);
    // True for an item id that names a disk of the MD software RAID.
    static bool isMdSoftRaidDiskItem(const std::string& diskItem);

    struct StorageEnv {
        std::atomic<bool> IsEnvChecked{false};
        std::atomic<bool> IsQuilla{false};
        std::atomic<bool> IsSorvikWithDrive{false};
        std::atomic<bool> IsBoreaDriveRefreshed{true};
    };
    static StorageEnv& storageEnv();
    // The drive-slot map: SCSI address or target id → {"slot": text}, in
    // the order the file gave; replaced whole.
    static std::shared_ptr<const Value> BoreaDriveContent();
    static void setBoreaDriveContent(Value content);
    static std::string BaseBoard();
    static void setBaseBoard(std::string board);
    // The server board name, once found (Linux base).
    static std::optional<std::string> serverBoardName();
    static void setServerBoardName(std::string name);
    static bool deviceNameCmdNotSupport();

    // --- Port mapping on the BMC -------------------------------------------------------
    static constexpr std::chrono::seconds PORT_MAP_RETRY_INTERVAL{5};
    static constexpr std::chrono::seconds PORT_MAP_BUSY_LIMIT{60};
    static ResultPair createMappingPort(const Value& serverIP, const Value& serverPort);
    static ResultPair deleteMappingPort(const Value& serverIP, const Value& serverPort);
    static bool updateMappingDelFlag(const Value& serverIp, const Value& serverPort, const Value& taskId);
    static ResultPair requstMappingPort(bool add, const Value& dstIP, const Value& dstPort);
    static ResultPair responseMappingPort(const IpmiFrame& resp, bool add, const Value& dstIP, const Value& dstPort);
    static Value translateNetworkInfo(Value infoMap);
    static bool deleteNetworkInfo(const Value& infoMap);
    static std::shared_ptr<NetworkServiceApi> getNetworkServiceObj();
    static Value setupNtkService(bool isTcp, bool isStop, const Value& reqPort, const Value& switchToCdev = nullptr);
    // The relays of the network service that carry localPort for reqPort;
    // empty without a network service.
    static MappedRelays mappedRelays(bool isTcp, const Value& reqPort, const std::string& localPort);
    // The table as {key: [count, record]} (diagnostics and tests).
    static Value portMapDict();

    // --- Object operations ---------------------------------------------------------------
    std::optional<std::string> getManufacturerValue(const std::string& vendorID, const std::string& configPath);
    void setDeviceNameAndSlot();
    std::optional<std::vector<uint8_t>> execDeviceNameAndSlotCmd(uint8_t cmdKey);
    std::optional<std::vector<uint8_t>> getChipModelByIPMICmd(uint8_t deviceType);
    bool setChipModel();
    bool recheckBDF(int64_t intervalsTimes = 60) const;
    void formatFWVersion();
    void copyObjectKeys(Collector& obj) const;

    // Placeholders the Linux base overrides.
    virtual bool checkBdf(const std::string& bdf, const std::optional<std::string>& prefix = std::nullopt,
                          bool lastCase = false, bool isDirectDisk = false);
    virtual void getBdfInfo(const std::optional<std::string>& prefix = std::nullopt, bool lastCase = false,
                            bool isDirectDisk = false);
    virtual Value getLibConfigInfo();

    // An attribute as text; none when it is absent or not a text.
    std::optional<std::string> textAttribute(std::string_view name) const;
    void setTextAttribute(const std::string& name, const std::optional<std::string>& value);

    // --- Time and pauses -------------------------------------------------------------------
    static Clock& clock();
    // Every pause of the collectors (the throttle, confirmation and sampling
    // waits) goes through here.
    static void pause(Clock::Duration duration);

    // --- Test seams ------------------------------------------------------------------------
    using Sleeper = std::function<void(Clock::Duration)>;
    static void setClockForTest(Clock* clock);
    static void setSleeperForTest(Sleeper sleeper);
    // Answers isBMCV3 in place of the BMC link (null: the BMC link again).
    static void setIsBMCV3ForTest(std::function<bool()> answer);
    // Forgets every class-level state (settings, tables, flags, objects, the
    // port-mapping table and the network service).
    static void resetClassStateForTest();

protected:
    // The common attributes with their initial values, in their order.
    static Value initialAttributes();
};

}  // namespace kelo
