// Model DrivesSilkScreen, platform-neutral half: the front-panel label of
// every drive (its silk screen, such as HDDPlaneDisk3), found once per
// process and kept in a process-wide cache the drive collector reads.
//
// The host cannot see the panel; the BMC can. A label comes from the BMC by
// the drive's PCI address and port, from a label map (the BMC's file read at
// start-up, else DrivesSilkScreen.ini for this board), or by lighting the
// drive's locate LED and asking the BMC which slot is lit. A labelling pass
// tells the BMC when it starts and stops watching the LEDs.
//
// The platform class derives from its collector base and from this class;
// self() hands this half the collector it is part of, and the hooks below
// are the platform's.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// What the labelling pass needs of one drive collector object: the parse of
// a drive id and what it learnt from it.
class SilkScreenDrive {
public:
    virtual ~SilkScreenDrive() = default;
    // The collector object (it gets the PCI class keys of the label object).
    virtual Collector& collector() = 0;
    // [200, …] when the id parsed.
    virtual ResultPair getDiskItemTypeAndId(const std::string& driveId) = 0;
    // "RAID", "PCH" or none, of the last parsed id.
    virtual std::optional<std::string> getDiskItemType() = 0;
    // Controller id, enclosure and slot number of a controller drive id.
    struct AdDiskItem {
        std::optional<std::string> controllerId;
        std::optional<int64_t> enclosure;
        std::optional<int64_t> slot;
    };
    virtual AdDiskItem getAdDiskItemInfo(const std::string& driveId) = 0;
    // The library controller and drive ids of the last parsed controller drive.
    virtual std::pair<std::optional<uint32_t>, std::optional<uint32_t>> getDiskCIDAndDID() = 0;
    // The last parsed controller drive id holds a single address.
    virtual bool isSoftRaidDisk() = 0;
    // "<arcconf controller number>_<channel> <device>" of a PMC slot ("Slot3").
    virtual std::optional<std::string> pmcLocation(const std::string& slotName) = 0;
};

// What the pass needs of the collector core: the drive ids (model Drives,
// from the resource cache when it holds them) and the refresh of one drive's
// dynamic resource once its label is known. The collector service installs
// the real one at its start.
class DriveResources {
public:
    virtual ~DriveResources() = default;
    virtual std::optional<std::vector<std::string>> driveIds() = 0;
    virtual void refreshDrive(const std::string& driveId) = 0;
};

class DrivesSilkScreen {
public:
    static constexpr std::string_view SilkScreenConfigPath = "lib/common/config/DrivesSilkScreen.ini";
    static constexpr std::string_view ArcconfPath = "bin/arcconf";
    // Boards on which the BMC is never asked to watch the LEDs.
    static constexpr std::array<std::string_view, 1> UnsupportLightDiskServerList{"KRD7VBNG"};
    static constexpr int MAX_ERROR_COUNT = 60;
    static constexpr int LIGHT_FAIL_LIMIT = 3;
    static constexpr int LED_OFF_ATTEMPTS = 3;
    static constexpr int STOP_ATTEMPTS = 3;
    static constexpr std::chrono::milliseconds DRIVE_PAUSE{100};
    static constexpr std::chrono::milliseconds LIT_PAUSE{500};
    static constexpr std::chrono::milliseconds LED_OFF_PAUSE{200};

    static constexpr uint8_t CC_OK = 0x00;
    static constexpr uint8_t CC_BUSY = 0xC0;
    static constexpr uint8_t CC_LIST_MODE = 0xCE;
    static constexpr uint8_t CC_REFUSED = 0xD5;

    struct Entry {
        std::optional<std::string> SilkScreen;
        int ErrorCount = 0;
    };

    virtual ~DrivesSilkScreen() = default;

    // ---- collector operations ----
    // One labelling pass; always success.
    Value getAllInfo(const CallArgs& items);

    // ---- shared, without an instance ----
    static std::optional<std::string> getItemSilkScreen(const std::string& driveId);
    // The cache as {drive id: {"SilkScreen", "ErrorCount"}}.
    static Value silkScreenMap();
    // Sends the lighting request for "Start" or "Stop"; the completion code,
    // or none for another action or an answer shorter than 6 bytes.
    static std::optional<uint8_t> ipmiInfoBMCLightDisk(std::string_view action);
    static std::optional<std::string> responseDataCheck(const IpmiFrame& answer);
    static std::vector<std::string> ipmiParseSilkScreenList(const IpmiFrame& answer);
    std::optional<std::string> getServerBoradShortName();
    std::optional<std::string> getServerBoardFullName();
    static std::optional<Value> loadServerSilkScreenConfiguration();
    Value getBdfScreenDictFromFile();

    // The request frames (byte 3 filled in by the channel).
    static IpmiFrame lightDiskRequest(bool start);
    static IpmiFrame litLabelRequest();
    static IpmiFrame litListRequest();
    static IpmiFrame labelByAddressRequest(const std::string& bdfAndPort);

    // ---- per object ----
    std::optional<std::string> ipmiGetSilkScreenByLocateLed();
    std::vector<std::string> ipmiGetSilkScreenListByLocateLed();
    std::optional<std::string> ipmiGetSilkScreenByBdfAndPort(const std::string& driveId);
    std::optional<std::string> getSilkScreenByBdfScreenDict(const std::string& driveId);
    std::optional<std::string> ipmiGetSingleSilkScreen(const std::string& driveId);
    std::optional<std::string> getSpecifySilkScreenInfo(const std::string& driveId);
    std::optional<std::string> getSoftAdSilkScreen(const std::string& driveId);
    std::optional<std::string> getHardAdSilkScreen(const std::string& driveId);
    bool arcconfCtrlPdLocateLed(const std::string& controller, const std::string& channel, const std::string& device,
                                bool start);
    bool setCurrentDriveLocateLedOff(const std::string& driveId);
    void setAllDriveLocateLedOff(const std::vector<std::string>& driveIds);
    // The id's BDF parts: split at "_" without its first and last part.
    static std::vector<std::string> parseDrivesItem(const std::string& driveId);
    std::optional<int64_t> getDrivesPortNumber(const std::string& driveId);
    const std::vector<std::string>& getDriveBdfList() const { return bdfParts_; }
    void setDriveObj(std::shared_ptr<SilkScreenDrive> drive);
    SilkScreenDrive* getDriveObj();
    // The start handshake's verdict for a completion code.
    bool ipmiLightDiskRespondCheck(std::optional<uint8_t> completionCode);
    void infoBMCLightDiskStop(bool told);

    // ---- hooks of the platform class ----
    virtual std::optional<std::string> getServerBoardName();
    virtual std::optional<Value> getBdfScreenDictFromBMC();
    virtual std::optional<int64_t> getDrivesPortById(const std::string& driveId);
    virtual bool isPchIdeDrive(const std::string& driveId);
    virtual bool setPchDriveLocateLedOff(const std::string& driveId);
    virtual std::optional<std::string> getPchSilkScreen(const std::string& driveId);
    virtual std::unique_ptr<DrivesSilkScreen> createNewObject();

    // ---- the collector core's side ----
    static void setDriveResources(std::shared_ptr<DriveResources> resources);
    static std::shared_ptr<DriveResources> driveResources();

    // Forgets the cache and every class-level state (tests).
    static void resetClassStateForTest();

protected:
    virtual BaseLibClass& self() = 0;

private:
    bool lightDiskStart();
    // Notes whether the parsed controller drive is a PMC drive (its LED goes
    // through arcconf) and where; true for a PMC drive.
    bool preparePmcLocation(const std::string& driveId);
    // One attempt of the per-drive label inside a pass.
    void labelDrive(const std::string& driveId);

    std::vector<std::string> passDrives_;
    // The lit labels the BMC listed last.
    std::vector<std::string> lastSilkScreenList_;
    std::vector<std::string> bdfParts_;
    std::shared_ptr<SilkScreenDrive> drive_;
    // How the drive parsed last was switched on: PMC through arcconf.
    std::optional<std::string> pmcLocation_;
};

}  // namespace kelo
