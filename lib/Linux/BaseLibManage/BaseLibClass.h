// The Linux collector base: turns a model's PCI class keys into member ids by
// walking sysfs, checks a requested member id against sysfs and fills the
// common device attributes, filters devices that must not be shown, tells
// bond masters and slaves apart, reads alert files, and names the disks that
// hang directly on a SATA or SAS controller.
//
// Member ids: a PCI address alone (a device with one PCI level below the
// root bus), or the chosen root address, "_" and the address; either with a
// caller's prefix and "_" in front. Direct disks: prefix, controller address
// and disk name ("ata3", "host0", "disk12") joined by "_".
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class BaseLibClass : public kelo::BaseLibClass {
public:
    static constexpr std::string_view _local__pciPath = "/sys/bus/pci/devices/";
    static constexpr std::chrono::seconds refreshCycle{600};
    static constexpr std::array<std::string_view, 8> boreaServerBoardNames{
        "KRD7VBNA", "KRD7VBNB", "KRD7VBNC", "KRD7VBND", "KRD7VBNE", "KRD7VBNF", "KRD7VBNG", "KRD7VBNHJ"};
    // The two board forms whose PHY numbers are not the slot numbers.
    static constexpr std::string_view LUMIO_BOARD = "KRD7VBNA";
    static constexpr std::string_view OSTAR_BOARD = "KRD7VBNB";
    static constexpr unsigned long SIOCGIFFLAGS_REQUEST = 0x8913;
    static constexpr int IFF_MASTER_FLAG = 0x400;
    static constexpr int IFF_SLAVE_FLAG = 0x800;

    // The exact forms of the parts of a member id before any use as a path.
    static bool isPciAddress(std::string_view part);
    static bool isDiskName(std::string_view part);

    BaseLibClass() = default;
    // A Linux collector's own re-initialisation resets nothing here.
    void reinitialize() override {}

    // --- Member lists and checks ------------------------------------------------------
    void getBdfInfo(const std::optional<std::string>& prefix = std::nullopt, bool lastCase = false,
                    bool isDirectDisk = false) override;
    static std::string getKeyStr(const std::string& keyStr, bool lastCase = false);
    void addItems(const std::string& bdfPath, const std::optional<std::string>& prefix = std::nullopt,
                  bool isDirectDisk = false);
    // NVMe drives: members by class prefix; always false.
    bool getBdfInfoByIDs();
    bool checkBdf(const std::string& bdf, const std::optional<std::string>& prefix = std::nullopt,
                  bool lastCase = false, bool isDirectDisk = false) override;
    static bool checkMeetClass(const std::string& classPath, const std::vector<std::string>& keys);
    void setVendorAndDeviceIDs();
    std::pair<std::optional<std::string>, std::optional<std::string>> getDriverNameAndVersion();
    void setSerialAndPartNumber();
    static std::string getLspciInfo(const std::string& bdf, const std::optional<std::string>& arg = std::nullopt);
    // The text after the address and its ":" on the first lspci line that
    // holds the address (given without its domain), trimmed.
    static std::optional<std::string> getLspciDescription(const std::string& shortAddress);
    // The same, read from an lspci text already in hand.
    static std::optional<std::string> lspciDescriptionOf(const std::string& lspciText, const std::string& shortAddress);
    Value getLibConfigInfo() override;
    std::optional<std::string> getManufacturerInfo(const std::string& vendorID);
    void removeFPGANic();
    // True when the function at the address is one of the maker's FPGA
    // accelerator cards (shown neither as a port nor as a device).
    static bool isFPGANic(const std::string& address);
    void removeZIPEngine();
    static bool alertFileCheck(const std::string& filePath, const std::string& sumFilePath,
                               const std::string& checksumType);
    static ResultPair getAlertState(const std::string& filePath, const std::string& section,
                                    const std::string& option);

    // Root choice for a list of two or more addresses, root first. Throws
    // std::invalid_argument for fewer.
    static std::string parseBdfInfo(const std::vector<std::string>& bdfInfo);
    static bool isRootBdf(const std::string& bdf);
    static bool isIfaceFlags(const std::string& ifName, int typeFlag);
    static bool isIfaceSlave(const std::string& ifName) { return isIfaceFlags(ifName, IFF_SLAVE_FLAG); }
    static bool isIfaceMaster(const std::string& ifName) { return isIfaceFlags(ifName, IFF_MASTER_FLAG); }
    // Test seam: the flags of an interface in place of the kernel's answer
    // (none: the query failed); null gives the kernel back. Kernels of test
    // machines never set the bond flags on a veth end.
    using IfaceFlagsReader = std::function<std::optional<int>(const std::string& ifName)>;
    static void setIfaceFlagsForTest(IfaceFlagsReader reader);
    static bool isZipEngine(const std::string& vendorID = {}, const std::string& deviceID = {},
                            const std::string& deviceSilkScreen = {});

    // The class-file scan text (one line per device: the class file's path
    // in host form, ":" and its content), rescanned when older than
    // refreshCycle.
    static std::optional<std::string> classScanText();

    // --- Direct-attached disks -----------------------------------------------------------
    static std::optional<std::string> getServerBoardName();
    static std::vector<std::string> getDiskPathByBDF(const std::string& bdf);
    static std::optional<std::string> getDiskFullHostPath(const std::string& bdf, const std::string& portInfo);
    static std::vector<std::string> getLumioPhyDirs(const std::string& bdf, int64_t phyPort);
    static std::vector<std::string> getOstarPhyDirs(const std::string& bdf, int64_t phyPort);
    static std::optional<std::string> getDiskPortInfoByPhyPort(const std::string& bdf, int64_t phyPort);
    // [disk number, block device name], or empty.
    static std::vector<std::string> getDiskNameByPort(const std::string& bdf, const std::string& portInfo);
    static std::vector<std::string> getSorvikDiskName(const std::string& bdf, const std::string& diskId);
    static std::vector<std::string> getQuillaDiskName(const std::string& bdf, const std::string& diskId);
    static std::optional<std::string> getHostTargetDiskItemName(const std::string& bdfInfo);
    static std::optional<std::string> getBoreaDriveDiskItemName(const std::string& bdfInfo);
    static std::optional<std::string> getDiskItemNameByBDF(const std::string& bdfInfo);

    std::optional<std::string> getDiskItemByName(const std::string& devName, const std::string& prefix = "PCH");
    void getDirectDiskList(const std::string& bdf, const std::optional<std::string>& prefix);
    void readBoreaDrives();
    void readSorvikDrive(const std::vector<std::string>& drivesData);

    // The sysfs directory of the device that checkBdf accepted.
    std::string localBdfPath() const;

    // Test seam: forgets the scan text and the remembered root answers.
    static void resetLinuxStateForTest();

protected:
    void setLocalBdfPath(std::string path);

private:
    // The PHY number of a "phy-…" directory name under the board's rules.
    static std::optional<int64_t> phyNumber(const std::string& phyDir);
    static std::vector<std::string> phyDirs(const std::string& bdf, int64_t phyPort);

    mutable std::mutex localMutex_;
    std::string localBdfPath_;
};

}  // namespace kelo::Linux
