/*
 * Finds the silk screen label of a directly attached disk and supplies the board name, port number
 * and locate LED control that go with it. A start request fetches the BMC's label file in three
 * steps, prepare, read by chunks and finish, and stores the resulting map in process-wide state
 * behind a mutex, where getBdfScreenDictFromBMC picks it up. For a single disk, getPchSilkScreen
 * goes from source to source and lights the drive's LED only as the last resort. Device access
 * goes through sysfs paths built from checked parts of the disk item.
 */
#include "lib/Linux/raidAndDisk/DrivesSilkScreen.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HostGuard/HostGuard.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kelo::Linux {

namespace {

log::Logger& logger() { return log::commonLogger(); }

struct LinuxState {
    // Guards bmcDict, which is replaced as a whole and read by copy; do not hand out a reference
    // to it.
    std::mutex mutex;
    // _BDF_SCREEN_DICT_FROM_BMC: root BDF → {"Port<phy>": "HDDPlaneDisk<slot>"}.
    Value bmcDict = Value::object();
};

LinuxState& linuxState() {
    static LinuxState s;
    return s;
}

// Sent as the byte at index 11 of the request, so the values belong to the protocol with the BMC
// and cannot be renumbered.
enum class FileStep : uint8_t { Prepare = 0x00, Read = 0x01, Finish = 0x03 };

IpmiFrame labelFileRequest(FileStep step, uint32_t offset = 0) {
    // The three id bytes sit at indexes 5 to 7, which is the position given to putManufacturerId
    // below; a byte added before them would shift it.
    const auto id = kelo::BaseLibClass::defaultManufacturerId();
    IpmiFrame frame{0x01, 25, ipmi::netFnByte(ipmi::NETFN_OEM), 0x30, DrivesSilkScreen::CMD_LABEL_FILE,
                    id[0], id[1], id[2], 0x0A, 0x00, 0x2A, static_cast<uint8_t>(step)};
    if (step == FileStep::Read) {
        // The offset goes out low byte first, so 0x0200 is sent as 00 02 00 00, followed by the
        // chunk size.
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(offset >> (8 * i)));
        frame.push_back(DrivesSilkScreen::CHUNK_SIZE);
        return frame;
    }
    // Prepare and finish carry the configured vendor's id, the reads the maker's.
    return kelo::BaseLibClass::putManufacturerId(std::move(frame), 5);
}

std::string printed(const IpmiFrame& frame) { return toPrintedText(Value(frame)); }

// "PCH", the controller address and the disk's port part, each in its exact
// form before it becomes part of a path.
std::optional<std::pair<std::string, std::string>> directDiskParts(const std::string& diskItem) {
    const auto parts = text::split(diskItem, "_");
    // Exactly three parts are required, so an item with a further underscore is refused even if
    // its first three parts are well formed.
    if (parts.size() != 3 || !BaseLibClass::isPciAddress(parts[1]) || !BaseLibClass::isDiskName(parts[2]))
        return std::nullopt;
    return std::make_pair(parts[1], parts[2]);
}

// The scan over all ports in getDrivesPortById switches the logging off, so unreadable neighbours
// are skipped quietly, while a failure to read the disk's own id is logged.
std::optional<int64_t> readUniqueId(const std::string& hostPath, bool logFailures) {
    const auto content = kelo::BaseLibClass::getFileContent(HostPaths::path(hostPath), false);
    if (!content) {
        if (logFailures) logger().debug("Failed to open %s", hostPath);
        return std::nullopt;
    }
    const auto number = text::toInt<int64_t>(text::strip(*content));
    if (!number && logFailures) logger().debug("Invalid content: %s", *content);
    return number;
}

// Lets through 0 to 4294967295 and gives no value for the rest. Without the range check an id of
// -1 would wrap to 4294967295 in the cast.
std::optional<uint32_t> libId(const Value& id) {
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > int64_t{UINT32_MAX})
        return std::nullopt;
    return static_cast<uint32_t>(id.get<int64_t>());
}

// A Linux drive collector object as the labelling logic uses it.
class DrivesObject : public SilkScreenDrive {
public:
    Collector& collector() override { return drives_; }
    ResultPair getDiskItemTypeAndId(const std::string& driveId) override {
        return drives_.getDiskItemTypeAndId(driveId);
    }
    std::optional<std::string> getDiskItemType() override { return drives_.getDiskItemType(); }
    AdDiskItem getAdDiskItemInfo(const std::string& driveId) override {
        const Value info = kelo::Drives::getAdDiskItemInfo(driveId);
        AdDiskItem item;
        // An answer of the wrong shape leaves the item as constructed. In a well-formed one each
        // field is checked alone, so the item may come back partly filled.
        if (!info.is_array() || info.size() != 3) return item;
        if (info[0].is_string()) item.controllerId = info[0].get<std::string>();
        if (info[1].is_number_integer()) item.enclosure = info[1].get<int64_t>();
        if (info[2].is_number_integer()) item.slot = info[2].get<int64_t>();
        return item;
    }
    std::pair<std::optional<uint32_t>, std::optional<uint32_t>> getDiskCIDAndDID() override {
        const Value ids = drives_.getDiskCIDAndDID();
        if (!ids.is_array() || ids.size() != 2) return {};
        // Each id is converted on its own, so one can be present without the other and callers
        // have to check both.
        return {libId(ids[0]), libId(ids[1])};
    }
    bool isSoftRaidDisk() override { return drives_.isSoftRaidDisk() != 0; }
    std::optional<std::string> pmcLocation(const std::string& slotName) override {
        return kelo::Drives::pmcSlotEntry(slotName);
    }

private:
    Drives drives_;
};

}  // namespace

DrivesSilkScreen::DrivesSilkScreen() { setDriveObj(std::make_shared<DrivesObject>()); }

void DrivesSilkScreen::registerClass() {
    // Every drive record takes its SilkScreen from the label cache.
    kelo::Drives::setSilkScreenLookup(&kelo::DrivesSilkScreen::getItemSilkScreen);
    CollectorFactory::add<DrivesSilkScreen>(std::string(CLASS_PATH),
                                            {{"getAllInfo", &DrivesSilkScreen::getAllInfo},
                                             {"startRequest", &DrivesSilkScreen::startRequest}});
}

// ---- the BMC's label file ----------------------------------------------------------------

Value DrivesSilkScreen::startRequest(const CallArgs& args) {
    logger().info("Starting request requestData: %s.", toPrintedText(callArg(args, 0)));
    // The file is read before the lock is taken, so readers of the map do not wait through the
    // retries. No map means that the prepare step failed, and the previous labels stay; an empty
    // map, as after a failed read, replaces them. The caller gets 200 in either case.
    const auto map = readBmcSilkScreenFile();
    if (map) {
        std::lock_guard lock(linuxState().mutex);
        linuxState().bmcDict = *map;
    }
    return ResultPair(200, "OK").toValue();
}

namespace {

// Up to four attempts 0.1 s apart; the first answer the judge accepts.
template <class Judge>
std::optional<IpmiFrame> askWithRetry(const IpmiFrame& request, const Judge& accept) {
    for (int attempt = 0; attempt < DrivesSilkScreen::IPMI_CMD_ATTEMPT_COUNT; ++attempt) {
        const IpmiFrame answer = sendIpmiCmd(request);
        logger().debug("Request: %s, response: %s", printed(request), printed(answer));
        // The pause follows an accepted answer too, so consecutive chunk reads are also spaced
        // apart.
        kelo::BaseLibClass::pause(DrivesSilkScreen::ATTEMPT_PAUSE);
        if (accept(answer)) return answer;
    }
    return std::nullopt;
}

// The file's bytes, chunk by chunk until one is marked last. Throws
// IPMIException when a chunk cannot be read or the file has no end within
// the bound.
std::vector<uint8_t> readLabelFile() {
    std::vector<uint8_t> data;
    for (size_t chunk = 0;; ++chunk) {
        // Checked before each request, because a BMC that never marks a last chunk would otherwise
        // keep the loop and the buffer growing. The byte bound is tested only between chunks, so
        // the data can exceed it by one answer before the throw.
        if (chunk >= DrivesSilkScreen::MAX_CHUNKS || data.size() > DrivesSilkScreen::MAX_FILE_BYTES)
            throw IPMIException(kelo::format("no last chunk within %d chunks (%d bytes)", chunk, data.size()));
        // The offset counts requested chunks and not received bytes: the fourth request starts at
        // 3 * CHUNK_SIZE, however long the earlier answers were.
        const IpmiFrame request =
            labelFileRequest(FileStep::Read, static_cast<uint32_t>(chunk * DrivesSilkScreen::CHUNK_SIZE));
        // Kept outside the judge because askWithRetry returns nothing on failure; the error text
        // can then still show the last rejected answer.
        IpmiFrame last;
        const auto answer = askWithRetry(request, [&](const IpmiFrame& a) {
            last = a;
            if (a.size() >= 10) return true;
            logger().debug("Read data failed and retry, cmd: %s, rsp: %s", printed(request), printed(a));
            return false;
        });
        if (!answer)
            throw IPMIException("Send IPMI command failed, cmd: " + printed(request) + ", rsp: " + printed(last));
        data.insert(data.end(), answer->begin() + 10, answer->end() - 1);
        if ((*answer)[9] != 0) return data;
    }
}

// Text that does not parse, or parses to something other than an object, gives an empty map and no
// exception. Only the DiskSilk entry is used, and if it is absent a default Value goes to the
// conversion.
Value labelMapOf(const std::vector<uint8_t>& data) {
    const std::string text = ipmi::answerText(data, 0);
    Value silk;
    try {
        silk = Value::parse(text);
    } catch (const std::exception&) {
        logger().exception("Convert silk data failed: %s", text);
        return Value::object();
    }
    if (!silk.is_object()) {
        logger().warning("Type of silk data is not dict: %s", text);
        return Value::object();
    }
    return CommonMethods::convertSilkListToDict(silk.value("DiskSilk", Value()));
}

}  // namespace

// Returns no value only when the prepare step fails, and then neither read nor finish is sent.
// After a successful prepare, an IPMIException from the read is caught here, so that finish still
// goes out and the map is returned empty. A failed finish is logged and does not affect the map.
std::optional<Value> DrivesSilkScreen::readBmcSilkScreenFile() {
    const auto ready = askWithRetry(labelFileRequest(FileStep::Prepare), [](const IpmiFrame& a) {
        if (a.size() < 10) {
            logger().warning("Response data is invalid: %s.", printed(a));
            return false;
        }
        // Byte 9 has to be zero before reading may start; a long enough answer with another value
        // there is asked again without a warning.
        return a[9] == 0;
    });
    if (!ready) {
        logger().warning("Read prepare operation failed.");
        return std::nullopt;
    }
    Value map = Value::object();
    try {
        map = labelMapOf(readLabelFile());
    } catch (const IPMIException& e) {
        // Kept as the BMC's peers know it, although four attempts were made.
        logger().warning("Read data failed after retry 3 times, reason: %s", e.what());
    }
    logger().info("Read data result: %s", toPrintedText(map));
    const auto finished = askWithRetry(labelFileRequest(FileStep::Finish), [](const IpmiFrame& a) {
        if (a.size() >= 10) return true;
        logger().warning("Response data is invalid: %s.", printed(a));
        return false;
    });
    if (!finished) logger().warning("Read finish operation failed.");
    return map;
}

// The copy is made while the lock is held, so a later start request cannot change what the caller
// has. Before the first successful request it is an empty object, not a missing value.
std::optional<Value> DrivesSilkScreen::getBdfScreenDictFromBMC() {
    std::lock_guard lock(linuxState().mutex);
    return linuxState().bmcDict;
}

// ---- the board ---------------------------------------------------------------------------

std::optional<std::string> DrivesSilkScreen::getServerBoardName() {
    // Not the collector base's board name: that one keeps 8 characters and
    // another set of translations.
    const ResultPair result = execCommand({"dmidecode", "-t2"});
    if (result.code != 0 || !result.data.is_string()) {
        logger().error("Failed to get server board name.");
        return std::nullopt;
    }
    std::optional<std::string> name;
    for (const std::string& line : text::split(result.data.get_ref<const std::string&>(), "\n")) {
        // Type 2 is the base board record of the SMBIOS tables. Only the first Product Name line
        // counts, even if it turns out to be empty.
        const size_t at = line.find("Product Name:");
        if (at == std::string::npos) continue;
        name = text::strip(line.substr(at + std::string_view("Product Name:").size()));
        break;
    }
    if (!name || name->empty()) return std::nullopt;
    // Done before the prefix test, so SPECIAL_BOARD has to be upper case to match. The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : *name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The firmware's name alone does not settle the variant, so the phy entries under the board's
    // device do. If there are none, the fixed name replaces the whole board name, including
    // anything that followed the prefix.
    if (text::startsWith(*name, SPECIAL_BOARD) &&
        HostPaths::glob(std::string(_local__pciPath) + std::string(SPECIAL_BOARD_PHY_DEVICE) + "/host*/port*/phy*")
            .empty()) {
        logger().info("Translate board name from %s to %s", std::string(SPECIAL_BOARD),
                      std::string(SPECIAL_BOARD_WITHOUT_PHY));
        return std::string(SPECIAL_BOARD_WITHOUT_PHY);
    }
    return name;
}

// ---- direct disks ------------------------------------------------------------------------

bool DrivesSilkScreen::writeEmMessage(const std::string& diskItem, std::string_view value) {
    const auto parts = directDiskParts(diskItem);
    if (!parts) return false;
    const auto hostDir = getDiskFullHostPath(parts->first, parts->second);
    if (!hostDir) return false;
    // The host name occurs twice in the path: a directory ending in host3 leads to
    // host3/scsi_host/host3/em_message.
    const std::string host = hostDir->substr(hostDir->rfind('/') + 1);
    const std::string file = HostPaths::path(*hostDir + "/scsi_host/" + host + "/em_message");
    if (::access(file.c_str(), F_OK) != 0) return false;
    // A test program must never light a real drive.
    if (HostGuard::refused(file, {"/sys/"})) {
        logger().error("Refused to write %s in a test program.", file);
        return false;
    }
    // Without O_CREAT a file that has vanished since the check is not created, and O_NOFOLLOW
    // makes the open fail if the last path part is a link. The message has to go out in one write,
    // so a short write counts as failure.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool written = false;
    if (fd >= 0) {
        written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        ::close(fd);
    }
    if (!written) logger().debug("set em_message error!");
    return written;
}

bool DrivesSilkScreen::setPchDriveLocateLedOn(const std::string& diskItem) {
    return writeEmMessage(diskItem, EM_MESSAGE_LED_ON);
}

bool DrivesSilkScreen::setPchDriveLocateLedOff(const std::string& diskItem) {
    return writeEmMessage(diskItem, EM_MESSAGE_LED_OFF);
}

// Gives the disk's zero-based port on its controller: its own number less the smallest unique_id
// found there. For ata5 on a controller with ids 3 to 8 that is 5 - 3 = 2. An ata part carries the
// number in its name, while other parts have it read from sysfs.
std::optional<int64_t> DrivesSilkScreen::getDrivesPortById(const std::string& diskItem) {
    const auto parts = directDiskParts(diskItem);
    if (!parts) return std::nullopt;
    const std::string controller = std::string(_local__pciPath) + parts->first + "/";
    const std::string& last = parts->second;
    std::optional<int64_t> own;
    if (text::startsWith(last, "ata")) own = text::toInt<int64_t>(last.substr(3));
    else own = readUniqueId(controller + last + "/scsi_host/" + last + "/unique_id", true);
    if (!own) return std::nullopt;
    // Starting one above the own number makes a failed scan visible: if no id is readable, or all
    // are larger, the value stays at own + 1 and the check below returns nothing instead of port
    // 0.
    int64_t smallest = *own + 1;
    // The host directories may lie under an ata directory or directly under the controller, so
    // both layouts are searched.
    for (const char* pattern : {"ata*/host*/scsi_host/host*/unique_id", "host*/scsi_host/host*/unique_id"})
        for (const std::string& file : HostPaths::glob(controller + pattern))
            if (const auto id = readUniqueId(file, false)) smallest = std::min(smallest, *id);
    if (*own < smallest) return std::nullopt;
    return *own - smallest;
}

bool DrivesSilkScreen::isPchIdeDrive(const std::string& diskItem) {
    const auto parts = text::split(diskItem, "_");
    const auto classId = parts.size() >= 2 && isPciAddress(parts[1])
                             ? getFileContent(HostPaths::path(std::string(_local__pciPath) + parts[1] + "/class"), false)
                             : std::nullopt;
    if (!classId) {
        logger().debug("classId is None");
        return false;
    }
    // PCI class 01 with subclass 01 is an IDE controller. The search is for a part of the text, so
    // 0x01018a matches whatever its last two digits are.
    return classId->find("0x0101") != std::string::npos;
}

std::optional<std::string> DrivesSilkScreen::getPchSilkScreen(const std::string& diskItem) {
    if (diskItem.find("disk") != std::string::npos) {
        const std::string last = diskItem.substr(diskItem.rfind('_') + 1);
        const size_t at = last.find("disk");
        // Filled apart: built from a ?: with nullopt it draws a false
        // -Wmaybe-uninitialized (GCC 12, -O3).
        std::optional<int64_t> number;
        // A last part of "disk12" gives 12. If no number follows, the lookups further down are
        // tried.
        if (at != std::string::npos) number = text::toInt<int64_t>(last.substr(at + 4));
        const auto& env = storageEnv();
        if (number && env.IsQuilla.load()) {
            int64_t slot = *number;
            const std::string board = BaseBoard();
            // Only these four slots of each board move, and both groups end up at 40 to 43: on
            // HDDPlane4U slot 36 becomes 40, and on HDDPlane2U slot 12 becomes 40. Other slots
            // keep their number.
            if (board == HDDPlane4U && slot >= 36 && slot <= 39) slot += 4;
            else if (board == HDDPlane2U && slot >= 12 && slot <= 15) slot += 28;
            return "HDDPlaneDisk" + std::to_string(slot);
        }
        if (number && env.IsSorvikWithDrive.load()) return "HDDPlaneDisk" + std::to_string(*number);
    }
    if (auto label = ipmiGetSilkScreenByBdfAndPort(diskItem)) {
        logger().debug("PCH Drive{%s} silk screen by BDF and port: %s", diskItem, *label);
        return label;
    }
    // An IDE drive ends here without a label, before the dictionary lookup and before any attempt
    // to light its LED.
    if (isPchIdeDrive(diskItem)) {
        logger().debug("PCH Drive{%s} isPchIdeDrive!", diskItem);
        return std::nullopt;
    }
    if (auto label = getSilkScreenByBdfScreenDict(diskItem)) return label;
    // From here on the LED is lit, so each way out has to switch it off again, exceptions
    // included.
    if (!setPchDriveLocateLedOn(diskItem)) return std::nullopt;
    std::optional<std::string> label;
    try {
        pause(LIT_PAUSE);
        label = ipmiGetSingleSilkScreen(diskItem);
    } catch (...) {
        // A failed switch-off is only logged, so it neither hides the exception being passed on
        // nor, on the normal path below, costs the label already found.
        if (!setPchDriveLocateLedOff(diskItem)) logger().debug("PCH Drive{%s} setDrivesLocateLedOff failed!", diskItem);
        throw;
    }
    if (!setPchDriveLocateLedOff(diskItem)) logger().debug("PCH Drive{%s} setDrivesLocateLedOff failed!", diskItem);
    return label;
}

std::unique_ptr<kelo::DrivesSilkScreen> DrivesSilkScreen::createNewObject() {
    // The constructor gives the new object a DrivesObject of its own first; copyObjectKeys then
    // works on the finished object.
    auto other = std::make_unique<DrivesSilkScreen>();
    copyObjectKeys(*other);
    return other;
}

}  // namespace kelo::Linux
