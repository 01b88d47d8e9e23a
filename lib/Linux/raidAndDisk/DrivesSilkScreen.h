// Model DrivesSilkScreen on Linux: the neutral labelling logic with the
// host's side of it, working with a Linux Drives object. At start-up it reads the BMC's slot-label file over
// IPMI; it names the server board, switches the locate LED of directly
// attached disks through the SCSI host's em_message, works out their ports
// and decides in which order a direct disk's label is sought.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class DrivesSilkScreen : public BaseLibClass, public kelo::DrivesSilkScreen {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.DrivesSilkScreen.DrivesSilkScreen";
    static constexpr int IPMI_CMD_ATTEMPT_COUNT = 4;
    static constexpr std::chrono::milliseconds ATTEMPT_PAUSE{100};
    static constexpr uint8_t CMD_LABEL_FILE = 0x92;
    static constexpr uint8_t CHUNK_SIZE = 241;
    // A BMC that never marks a chunk last would keep the start-up read going
    // for ever; real label files are a few KiB. 272 chunks of 241 bytes are
    // 64 KiB, read in about 30 s at 0.1 s per chunk.
    static constexpr size_t MAX_CHUNKS = 272;
    static constexpr size_t MAX_FILE_BYTES = 64 * 1024;
    static constexpr std::string_view EM_MESSAGE_LED_ON = "524288";
    static constexpr std::string_view EM_MESSAGE_LED_OFF = "0";
    static constexpr std::string_view SPECIAL_BOARD = "PV47QEKB";
    static constexpr std::string_view SPECIAL_BOARD_WITHOUT_PHY = "PV47QEKA";
    static constexpr std::string_view SPECIAL_BOARD_PHY_DEVICE = "0000:b4:02.0";

    DrivesSilkScreen();

    // The service start: reads the BMC's label file once.
    Value startRequest(const CallArgs& args);
    // The BMC's label map as read at the last start (empty when it failed).
    std::optional<Value> getBdfScreenDictFromBMC() override;
    // Reads the BMC's label file: the label map (empty when a read failed),
    // or none when the BMC refused to prepare it.
    static std::optional<Value> readBmcSilkScreenFile();

    std::optional<std::string> getServerBoardName() override;
    bool setPchDriveLocateLedOn(const std::string& diskItem);
    bool setPchDriveLocateLedOff(const std::string& diskItem) override;
    std::optional<int64_t> getDrivesPortById(const std::string& diskItem) override;
    bool isPchIdeDrive(const std::string& diskItem) override;
    std::optional<std::string> getPchSilkScreen(const std::string& diskItem) override;
    std::unique_ptr<kelo::DrivesSilkScreen> createNewObject() override;

    // Also has every drive record take its label from the cache.
    static void registerClass();

protected:
    kelo::BaseLibClass& self() override { return *this; }

private:
    bool writeEmMessage(const std::string& diskItem, std::string_view value);
};

}  // namespace kelo::Linux
