/*
 * Finds the silk screen labels of drives, either by asking the BMC over IPMI with a PCI address
 * and port, or by lighting a drive's locate LED and asking which label is lit. getAllInfo walks
 * the drive ids, tells the BMC that lighting starts, lets labelDrive resolve one drive at a time
 * and finally sends the stop request. Labels and failure counts sit in process-wide state behind a
 * mutex, so later passes skip drives that are done or given up. Work on one object must stay
 * sequential, because its drive object, pmcLocation_ and lastSilkScreenList_ describe the drive in
 * hand.
 */
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

constexpr uint8_t SUBCMD_LIGHT_DISK = 0x35;
constexpr uint8_t SUBCMD_LABEL = 0x40;
constexpr uint8_t LABEL_QUERY = 0x02;
constexpr uint8_t QUERY_LIT = 0x00;
constexpr uint8_t QUERY_BY_ADDRESS = 0x03;
constexpr uint8_t QUERY_LIT_LIST = 0x04;
// The label text starts at byte 9, so ten bytes are the least that can hold one character of it.
constexpr size_t LABEL_ANSWER_MIN = 10;
// Bytes 9 and 10 are read, so the list answer needs 11 bytes, not 6.
constexpr size_t LIST_ANSWER_MIN = 11;
constexpr size_t MIN_ANSWER = 6;

// One instance serves the whole process, and the code here takes the mutex for every access to it.
// The mutex is not recursive: a function that locks it must not be called while it is held, which
// is why the methods below lock in small scopes.
struct ClassState {
    std::mutex mutex;
    std::map<std::string, DrivesSilkScreen::Entry> SilkScreenMap;
    int infoBMCLightDiskFailCount = 0;
    std::optional<std::string> ServerBoradName;
    std::optional<std::string> ServerBoardFullName;
    // Unset means the file has not been read yet. An empty object means it was read and gave
    // nothing usable, and that result is kept.
    std::optional<Value> ServerSilkScreenDict;
    std::shared_ptr<DriveResources> resources;
};

ClassState& state() {
    static ClassState s;
    return s;
}

// Set once the BMC has delivered a usable label list, and cleared again only by the test reset. It
// is atomic because it is read and written outside the state mutex.
std::atomic<bool>& ipmiSupportSilkScreenList() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Builds the eight bytes that start the OEM requests. Six of them follow the length byte and count
// towards it, and the manufacturer id occupies indexes 5 to 7, the place where
// ipmiInfoBMCLightDisk puts another id.
IpmiFrame oemHead(uint8_t length) {
    const auto id = BaseLibClass::defaultManufacturerId();
    return {0x01, length, ipmi::netFnByte(ipmi::NETFN_OEM), 0x00, BaseLibClass::CMD_PRODUCT_INFO, id[0], id[1], id[2]};
}

IpmiFrame labelQuery(uint8_t kind) {
    // The length byte is the lighting request's, as the BMC expects.
    IpmiFrame frame = oemHead(0x17);
    for (uint8_t b : {SUBCMD_LABEL, LABEL_QUERY, kind, uint8_t{0x01}, uint8_t{0x00}}) frame.push_back(b);
    return frame;
}

std::string listText(const std::vector<std::string>& labels) { return toPrintedText(Value(labels)); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

void removeFrom(std::vector<std::string>& list, const std::string& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

std::string upper(std::string text) {
    // The cast to unsigned char matters, since toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "<number>_<channel> <device>" of the drive collector's PMC map.
std::optional<std::array<std::string, 3>> splitPmcLocation(const std::string& location) {
    // For example "1_0 5" gives {"1", "0", "5"}. An empty string, which preparePmcLocation stores
    // for an unknown location, does not match and gives nullopt.
    static const Regex form(R"(^(\d+)_(\d+) (\d+)$)");
    const auto match = form.fullMatch(location);
    if (!match) return std::nullopt;
    return std::array<std::string, 3>{match->group(location, 1), match->group(location, 2),
                                      match->group(location, 3)};
}

// Gives null when no library object is set or when it is of another type, so callers check the
// pointer before they use it.
std::shared_ptr<DiskCLib> diskLib() { return std::dynamic_pointer_cast<DiskCLib>(BaseLibClass::getDiskLibObj()); }

}  // namespace

// ---- requests and answers ----------------------------------------------------------------

IpmiFrame DrivesSilkScreen::lightDiskRequest(bool start) {
    // The length 0x17 is 23: six head bytes after the length byte, sixteen fixed bytes and the
    // final start or stop byte. Adding or removing a byte below means changing this number too.
    IpmiFrame frame = oemHead(0x17);
    for (uint8_t b : {SUBCMD_LIGHT_DISK, uint8_t{0x54}, uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x00}, uint8_t{0x00},
                      uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x00},
                      uint8_t{0x01}, uint8_t{0x00}, uint8_t{0x00}, uint8_t{0x01}})
        frame.push_back(b);
    frame.push_back(start ? 0x01 : 0x00);
    return frame;
}

IpmiFrame DrivesSilkScreen::litLabelRequest() { return labelQuery(QUERY_LIT); }
IpmiFrame DrivesSilkScreen::litListRequest() { return labelQuery(QUERY_LIT_LIST); }

IpmiFrame DrivesSilkScreen::labelByAddressRequest(const std::string& bdfAndPort) {
    // The length byte counts the 10 bytes after it plus the text.
    if (bdfAndPort.size() > 255 - 10) return {};
    // A 14-character text such as "0000:3b:00.0_4" gives a length byte of 24. Longer texts than
    // 245 characters have already left with an empty frame, which the caller takes as no request,
    // so the cast cannot cut the value.
    IpmiFrame frame = oemHead(static_cast<uint8_t>(bdfAndPort.size() + 10));
    for (uint8_t b : {SUBCMD_LABEL, LABEL_QUERY, QUERY_BY_ADDRESS, static_cast<uint8_t>(bdfAndPort.size())})
        frame.push_back(b);
    frame.insert(frame.end(), bdfAndPort.begin(), bdfAndPort.end());
    return frame;
}

namespace {

// The checks both answer readers share; true when the answer may be read.
bool answerUsable(const IpmiFrame& answer, size_t minimum) {
    // The order of the checks matters. The general minimum is tested before the completion byte is
    // looked at, and the caller's own minimum comes last, so a short answer carrying an error code
    // is logged by its code and not as too short.
    if (answer.empty()) {
        logger().debug("Response data is invalid: %s.", toPrintedText(Value(answer)));
        return false;
    }
    if (answer.size() < MIN_ANSWER) {
        logger().debug("Response data is none or less than 6 in length: %s.", toPrintedText(Value(answer)));
        return false;
    }
    if (answer[ipmi::COMPLETION_INDEX] != 0) {
        logger().debug("Completion code 0x%02x is invalid.", answer[ipmi::COMPLETION_INDEX]);
        return false;
    }
    if (answer.size() < minimum) {
        logger().debug("Response data is too short: %s.", toPrintedText(Value(answer)));
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> DrivesSilkScreen::responseDataCheck(const IpmiFrame& answer) {
    if (!answerUsable(answer, LABEL_ANSWER_MIN)) return std::nullopt;
    std::string label = ipmi::answerText(answer, 9);
    // An empty text counts as no label, so it is never cached and the attempt is recorded as a
    // failure.
    if (label.empty()) return std::nullopt;
    return label;
}

std::vector<std::string> DrivesSilkScreen::ipmiParseSilkScreenList(const IpmiFrame& answer) {
    std::vector<std::string> labels;
    if (!answerUsable(answer, LIST_ANSWER_MIN)) return labels;
    // Byte 9 is the number of lit LEDs and byte 10 the number of labels that follow. No lit LED is
    // a normal empty result, while differing numbers make the whole list unusable, because a label
    // could then not be matched to a drive.
    const size_t lit = answer[9];
    const size_t count = answer[10];
    if (lit == 0) return labels;
    if (lit != count) {
        logger().error("The number of silkScreen %d is not the same with the number of Led-on disk %d.", count, lit);
        return labels;
    }
    // Entries are a length byte followed by the text. With the bytes 02 41 31 02 41 32 from index
    // 11 on, the first round reads "A1" and moves to 14, the second reads "A2" and moves to 17,
    // the end. As a length stays below the bytes left, the index never passes the end and the
    // unsigned subtraction cannot wrap.
    size_t at = 11;
    // An entry is read while its length byte is below the bytes left, so no
    // text runs past the answer.
    while (answer.size() - at >= 2 && answer[at] < answer.size() - at) {
        const size_t length = answer[at];
        IpmiFrame text(answer.begin() + static_cast<long>(at) + 1, answer.begin() + static_cast<long>(at + 1 + length));
        labels.push_back(ipmi::answerText(text, 0));
        at += 1 + length;
    }
    return labels;
}

// Returns the raw completion code, including non-zero ones, and leaves its meaning to the caller.
// No value means an unknown action or an answer too short to hold a code.
std::optional<uint8_t> DrivesSilkScreen::ipmiInfoBMCLightDisk(std::string_view action) {
    if (action != "Start" && action != "Stop") return std::nullopt;
    // Only this request carries the configured vendor's id.
    const IpmiFrame request = BaseLibClass::putManufacturerId(lightDiskRequest(action == "Start"), 5);
    const IpmiFrame answer = sendIpmiCmd(request);
    if (answer.size() < MIN_ANSWER) {
        logger().error("Response data is invalid: %s, action: %s.", toPrintedText(Value(answer)), std::string(action));
        return std::nullopt;
    }
    const uint8_t code = answer[ipmi::COMPLETION_INDEX];
    if (code != 0) logger().info("Response data (0x%02x), action: %s.", code, std::string(action));
    return code;
}

std::optional<std::string> DrivesSilkScreen::ipmiGetSilkScreenByLocateLed() {
    return responseDataCheck(sendIpmiCmd(litLabelRequest()));
}

std::vector<std::string> DrivesSilkScreen::ipmiGetSilkScreenListByLocateLed() {
    return ipmiParseSilkScreenList(sendIpmiCmd(litListRequest()));
}

// ---- the cache ---------------------------------------------------------------------------

std::optional<std::string> DrivesSilkScreen::getItemSilkScreen(const std::string& driveId) {
    std::lock_guard lock(state().mutex);
    const auto found = state().SilkScreenMap.find(driveId);
    if (found == state().SilkScreenMap.end()) {
        logger().debug("Disk %s has no silk screen yet.", driveId);
        return std::nullopt;
    }
    return found->second.SilkScreen;
}

// Drives without a label appear with a null SilkScreen beside their failure count, as soon as a
// pass has reached them.
Value DrivesSilkScreen::silkScreenMap() {
    std::lock_guard lock(state().mutex);
    Value map = Value::object();
    for (const auto& [id, entry] : state().SilkScreenMap)
        map[id] = {{"SilkScreen", entry.SilkScreen ? Value(*entry.SilkScreen) : Value()},
                   {"ErrorCount", entry.ErrorCount}};
    return map;
}

void DrivesSilkScreen::setDriveResources(std::shared_ptr<DriveResources> resources) {
    std::lock_guard lock(state().mutex);
    state().resources = std::move(resources);
}

// Hands out a shared pointer copy, so the resources stay alive for the caller even if they are
// replaced meanwhile, and can be used without holding the mutex.
std::shared_ptr<DriveResources> DrivesSilkScreen::driveResources() {
    std::lock_guard lock(state().mutex);
    return state().resources;
}

void DrivesSilkScreen::resetClassStateForTest() {
    std::lock_guard lock(state().mutex);
    auto resources = state().resources;
    state().SilkScreenMap.clear();
    state().infoBMCLightDiskFailCount = 0;
    state().ServerBoradName.reset();
    state().ServerBoardFullName.reset();
    state().ServerSilkScreenDict.reset();
    ipmiSupportSilkScreenList() = false;
}

// ---- the pass ----------------------------------------------------------------------------

Value DrivesSilkScreen::getAllInfo(const CallArgs&) {
    const auto resources = driveResources();
    const auto ids = resources ? resources->driveIds() : std::nullopt;
    if (!ids || ids->empty()) return ResultPair(200, "OK").toValue();
    // Kept in a member because a refused start request may have to switch off the LEDs of all
    // drives of this pass.
    passDrives_ = *ids;
    bool told = false;
    std::string current;
    try {
        for (const std::string& id : passDrives_) {
            current = id;
            {
                std::lock_guard lock(state().mutex);
                // The first visit creates the entry with no label. This scope ends before the
                // board lookup and labelDrive, which take the same mutex themselves.
                const Entry& entry = state().SilkScreenMap[id];
                if (entry.SilkScreen) {
                    logger().debug("Disk %s already has silk screen %s.", id, *entry.SilkScreen);
                    continue;
                }
                // A drive that has failed this often is skipped in later passes too, because the
                // count is not lowered when labelling fails or succeeds.
                if (entry.ErrorCount >= MAX_ERROR_COUNT) {
                    logger().debug("Failed to get %s silkScreen.", id);
                    continue;
                }
            }
            // The BMC needs telling once per pass, and not before a drive really needs work. A
            // board whose name is unknown is treated as supported. For V3 BMCs and listed boards
            // told stays false, so drives are labelled without a start request and no stop is
            // sent.
            if (!told && !BaseLibClass::isBMCV3()) {
                const auto board = getServerBoardFullName();
                const bool unsupported = board && std::find(UnsupportLightDiskServerList.begin(),
                                                            UnsupportLightDiskServerList.end(),
                                                            *board) != UnsupportLightDiskServerList.end();
                if (!unsupported) {
                    if (!lightDiskStart()) {
                        logger().debug("Inform Tarn Light Disk Start failed!");
                        // Ends the whole pass, as the remaining drives depend on the same
                        // permission. No failure is counted for them, so the next pass tries
                        // again.
                        break;
                    }
                    told = true;
                    logger().debug("Inform Tarn Light Disk Start OK!");
                }
            }
            labelDrive(id);
            BaseLibClass::pause(DRIVE_PAUSE);
        }
    } catch (const std::exception&) {
        // An exception ends the pass but is not passed on, so the stop request below is still sent
        // when the BMC had been told to start.
        logger().exception("Failed to get %s silkScreen.", current);
    }
    infoBMCLightDiskStop(told);
    return ResultPair(200, "OK").toValue();
}

void DrivesSilkScreen::labelDrive(const std::string& id) {
    const auto label = getSpecifySilkScreenInfo(id);
    {
        std::lock_guard lock(state().mutex);
        Entry& entry = state().SilkScreenMap[id];
        // A failure raises the count that getAllInfo compares with MAX_ERROR_COUNT, and the early
        // return releases the lock.
        if (!label) {
            ++entry.ErrorCount;
            logger().debug("Failed to get silk screen of disk %s, attempts: %d.", id, entry.ErrorCount);
            return;
        }
        entry.SilkScreen = label;
    }
    // Runs after the label is stored and the lock released, so a refresh that looks the label up
    // finds it and does not block on the mutex.
    if (const auto resources = driveResources()) resources->refreshDrive(id);
    logger().info("Disk item: %s, silk screen: %s.", id, *label);
}

bool DrivesSilkScreen::lightDiskStart() { return ipmiLightDiskRespondCheck(ipmiInfoBMCLightDisk("Start")); }

void DrivesSilkScreen::infoBMCLightDiskStop(bool told) {
    // A stop is due only if this pass had a start accepted. A missing answer and any code other
    // than CC_OK are both retried, up to STOP_ATTEMPTS times.
    if (!told) return;
    for (int attempt = 0; attempt < STOP_ATTEMPTS; ++attempt) {
        if (ipmiInfoBMCLightDisk("Stop") == CC_OK) {
            logger().debug("Inform Tarn Light Disk End OK!");
            return;
        }
    }
    logger().error("Inform Tarn Light Disk End failed.");
}

// Turns the answer to a start request into a go or no-go for the pass. In list mode it also
// fetches the labels already lit, which ipmiGetSingleSilkScreen later compares with.
bool DrivesSilkScreen::ipmiLightDiskRespondCheck(std::optional<uint8_t> code) {
    if (!code) {
        logger().error("Completion code is None.");
        return false;
    }
    if (*code == CC_REFUSED) {
        bool allOff = false;
        {
            std::lock_guard lock(state().mutex);
            // Counts refusals in a row, across passes, since one refusal ends a pass. Other codes
            // set the count back to zero, but a missing answer leaves it as it is.
            if (++state().infoBMCLightDiskFailCount >= LIGHT_FAIL_LIMIT) {
                state().infoBMCLightDiskFailCount = 0;
                allOff = true;
            }
        }
        // The switch-off sends commands for a list of drives, so it runs after the lock is
        // released and does not hold up readers of the cache.
        if (allOff) {
            setAllDriveLocateLedOff(passDrives_);
            logger().error("Info Tarn Light Disk Start failed 3 times, set all Led off now.");
        }
        logger().error("Info Tarn Light Disk Start failed.");
        return false;
    }
    {
        std::lock_guard lock(state().mutex);
        state().infoBMCLightDiskFailCount = 0;
    }
    if (*code == CC_OK) return true;
    if (*code == CC_BUSY) {
        logger().info("Tarn is operating on disk Led.");
        return false;
    }
    logger().info("Send IPMI command to request BMC to start lighting, response: 0x%02x.", *code);
    if (*code != CC_LIST_MODE) {
        logger().error("Invalid completion code 0x%02x.", *code);
        return false;
    }
    // Cleared before the query, so a failed query does not leave labels of an earlier pass as the
    // basis for comparison.
    lastSilkScreenList_.clear();
    const auto list = ipmiGetSilkScreenListByLocateLed();
    if (list.empty()) {
        logger().error("silkScreen list response is invalid.");
        return false;
    }
    logger().info("Get silkScreen list successfully: %s.", listText(list));
    lastSilkScreenList_ = list;
    ipmiSupportSilkScreenList() = true;
    return true;
}

// ---- one drive ---------------------------------------------------------------------------

std::vector<std::string> DrivesSilkScreen::parseDrivesItem(const std::string& driveId) {
    std::vector<std::string> parts = text::split(driveId, "_");
    // Guards the range below, which drops the first and last part and would be invalid for a
    // single part. "X_0000:3b:00.0_Slot4" gives {"0000:3b:00.0"}, while an id with just two parts
    // gives an empty list.
    if (parts.size() < 2) return {};
    return std::vector<std::string>(parts.begin() + 1, parts.end() - 1);
}

std::optional<int64_t> DrivesSilkScreen::getDrivesPortNumber(const std::string& driveId) {
    // The digits must end the id: "X_0000:3b:00.0_Slot4" gives 4. Other forms go to
    // getDrivesPortById.
    static const Regex port(R"((?:Slot|disk)(\d+)$)");
    if (const auto match = port.search(driveId)) return text::toInt<int64_t>(match->group(driveId, 1));
    return getDrivesPortById(driveId);
}

void DrivesSilkScreen::setDriveObj(std::shared_ptr<SilkScreenDrive> drive) { drive_ = std::move(drive); }

SilkScreenDrive* DrivesSilkScreen::getDriveObj() {
    // The drive object walks the same PCI classes as this one unless it has its own.
    if (drive_) self().copyObjectKeys(drive_->collector());
    return drive_.get();
}

std::optional<std::string> DrivesSilkScreen::getSpecifySilkScreenInfo(const std::string& driveId) {
    // getDiskItemTypeAndId selects the drive inside the drive object. The later calls on it that
    // take no id, such as getDiskItemType and getDiskCIDAndDID, answer for that selection, so it
    // has to come first.
    if (!getDriveObj() || drive_->getDiskItemTypeAndId(driveId).code != 200) return std::nullopt;
    bdfParts_ = parseDrivesItem(driveId);
    // A location left from the previous drive would send the switch-off to arcconf with the wrong
    // device.
    pmcLocation_.reset();
    const auto kind = drive_->getDiskItemType();
    if (kind == "PCH") return getPchSilkScreen(driveId);
    if (kind != "RAID") return std::nullopt;
    return drive_->isSoftRaidDisk() ? getSoftAdSilkScreen(driveId) : getHardAdSilkScreen(driveId);
}

// Needs no LED. The request text joins the address and port, so "X_0000:3b:00.0_Slot4" asks for
// "0000:3b:00.0_4". An id with no address part, or with several, cannot be asked for this way.
std::optional<std::string> DrivesSilkScreen::ipmiGetSilkScreenByBdfAndPort(const std::string& driveId) {
    const auto port = getDrivesPortNumber(driveId);
    if (!port) {
        logger().debug("Failed to get port for disk %s", driveId);
        return std::nullopt;
    }
    const auto parts = parseDrivesItem(driveId);
    if (parts.size() != 1) {
        logger().debug("BDF %s is not supported", listText(parts));
        return std::nullopt;
    }
    const IpmiFrame request = labelByAddressRequest(parts.front() + "_" + std::to_string(*port));
    if (request.empty()) return std::nullopt;
    return responseDataCheck(sendIpmiCmd(request));
}

std::optional<std::string> DrivesSilkScreen::getSilkScreenByBdfScreenDict(const std::string& driveId) {
    const auto parts = parseDrivesItem(driveId);
    if (parts.size() != 1) return std::nullopt;
    // A map from the BMC is preferred, and the file is consulted when that map is missing, empty
    // or not an object.
    Value map = getBdfScreenDictFromBMC().value_or(Value::object());
    if (!map.is_object() || map.empty()) map = getBdfScreenDictFromFile();
    // Keys are looked up in upper case, so the map must hold "0000:3B:00.0" for an id with "3b".
    // Below it the label sits under the port, for example "Port4".
    const auto entry = map.find(upper(parts.front()));
    if (entry == map.end() || !entry->is_object()) {
        logger().debug("No silk screen map for BDF %s.", parts.front());
        return std::nullopt;
    }
    const auto port = getDrivesPortNumber(driveId);
    if (!port) return std::nullopt;
    const auto label = entry->find("Port" + std::to_string(*port));
    if (label == entry->end() || !label->is_string() || label->get_ref<const std::string&>().empty())
        return std::nullopt;
    return label->get<std::string>();
}

// Expects the drive's locate LED to be lit already and works out which label belongs to it. In
// list mode it compares the lit labels with those remembered from the previous query; otherwise it
// asks for the single lit label.
std::optional<std::string> DrivesSilkScreen::ipmiGetSingleSilkScreen(const std::string& driveId) {
    if (ipmiSupportSilkScreenList()) {
        auto current = ipmiGetSilkScreenListByLocateLed();
        logger().info("Last silkScreen list:%s, current:%s.", listText(lastSilkScreenList_), listText(current));
        if (!current.empty()) {
            std::vector<std::string> added;
            for (const auto& label : current)
                if (!contains(lastSilkScreenList_, label)) added.push_back(label);
            // Remembered even when several labels are new, so the next drive is compared with the
            // latest state and not with an outdated one.
            lastSilkScreenList_ = current;
            // With A1 and A2 remembered and A1, A2 and B3 lit, B3 is the label. It is taken out of
            // the remembered list again because the callers switch this LED off afterwards; were
            // it kept, a later lighting of B3 would not look new.
            if (added.size() == 1) {
                removeFrom(lastSilkScreenList_, added.front());
                logger().info("Get disk silkScreen %s with multiple Led on.", added.front());
                return added.front();
            }
            if (added.size() > 1) {
                logger().error("Led state changed too fast, skipped %s.", listText(added));
                return std::nullopt;
            }
            // No new label suggests that the LED was on before this drive's turn, so lighting it
            // changed nothing that a comparison could show.
            logger().info("Maybe disk %s is already lighted.", driveId);
        }
        // Which label goes out when this drive's LED does.
        logger().info("Trying to turn off Led to get silkScreen list.");
        if (!setCurrentDriveLocateLedOff(driveId)) {
            logger().error("Failed to light disk.");
            return std::nullopt;
        }
        // The BMC is given time to see the LED change before it is asked again.
        BaseLibClass::pause(LIT_PAUSE);
        current = ipmiGetSilkScreenListByLocateLed();
        logger().info("Last silkScreen list:%s, current:%s.", listText(lastSilkScreenList_), listText(current));
        if (current.empty()) {
            std::vector<std::string> vanished;
            // The swap also empties the remembered list, which matches the empty answer. If just
            // A1 was remembered and nothing is lit now, A1 is this drive's label; with several
            // gone the drive cannot be told from the others.
            vanished.swap(lastSilkScreenList_);
            if (vanished.size() == 1) {
                logger().info("Get disk silkScreen %s here when set LED off.", vanished.front());
                return vanished.front();
            }
            logger().error("Led state changed too fast, skipped %s.", listText(vanished));
            return std::nullopt;
        }
    }
    auto label = ipmiGetSilkScreenByLocateLed();
    if (label) removeFrom(lastSilkScreenList_, *label);
    return label;
}

std::optional<std::string> DrivesSilkScreen::getSoftAdSilkScreen(const std::string& driveId) {
    const auto [controller, drive] = drive_->getDiskCIDAndDID();
    const auto lib = diskLib();
    if (!controller || !drive) return std::nullopt;
    // Asked first because it needs neither the LED nor the disk library, so a missing library is
    // checked only afterwards.
    if (auto label = ipmiGetSilkScreenByBdfAndPort(driveId)) return label;
    if (!lib || !lib->libStorelibCtrlPdLocateLedOn(*controller, *drive)) return ipmiGetSilkScreenByBdfAndPort(driveId);
    BaseLibClass::pause(LIT_PAUSE);
    auto label = ipmiGetSingleSilkScreen(driveId);
    // Sent even if ipmiGetSingleSilkScreen has already switched the LED off, and a failure here is
    // logged without discarding the label.
    if (!lib->libStorelibCtrlPdLocateLedOff(*controller, *drive))
        logger().debug("Hard Raid Drive setDrivesLocateLedOff failed!");
    if (label) return label;
    logger().debug("Failed to get silkscreen by BDF-port");
    return ipmiGetSilkScreenByBdfAndPort(driveId);
}

// Returns true when the drive's controller is known to StorageControllers, which makes arcconf the
// tool for its LED. False leaves pmcLocation_ unset, and the callers then use the disk library.
bool DrivesSilkScreen::preparePmcLocation(const std::string& driveId) {
    pmcLocation_.reset();
    const auto item = drive_->getAdDiskItemInfo(driveId);
    if (!item.controllerId || !item.slot) return false;
    if (!StorageControllers::getControllerIdFromBdf(Value(*item.controllerId))) return false;
    // An unknown location becomes an empty string and not an unset value. The drive thus stays on
    // the arcconf route, where splitting fails and the LED command is reported as failed, instead
    // of being sent to the disk library.
    pmcLocation_ = drive_->pmcLocation("Slot" + std::to_string(*item.slot)).value_or("");
    return true;
}

std::optional<std::string> DrivesSilkScreen::getHardAdSilkScreen(const std::string& driveId) {
    const auto item = drive_->getAdDiskItemInfo(driveId);
    if (!item.controllerId || !item.slot) return std::nullopt;
    const std::string slotName = "Slot" + std::to_string(*item.slot);
    const auto lib = diskLib();
    std::optional<uint32_t> controller, drive;
    bool on = false;
    if (preparePmcLocation(driveId)) {
        const auto location = splitPmcLocation(*pmcLocation_);
        on = location && arcconfCtrlPdLocateLed((*location)[0], (*location)[1], (*location)[2], true);
        if (!on) logger().warning("Failed to set locate led on (%s).", slotName);
    } else {
        std::tie(controller, drive) = drive_->getDiskCIDAndDID();
        if (!controller || !drive) return std::nullopt;
        on = lib && lib->libStorelibCtrlPdLocateLedOn(*controller, *drive);
        if (!on) logger().warning("Failed to set locate led on (%s/%s).", *controller, *drive);
    }
    // Without a lit LED a label query could name some other drive's label, so the attempt ends
    // here.
    if (!on) return std::nullopt;
    std::optional<std::string> label;
    // Tries until the LED is off, since one left on would disturb the label query of the next
    // drive. It pauses between attempts but not after the last.
    auto switchOff = [&] {
        for (int attempt = 1; attempt <= LED_OFF_ATTEMPTS; ++attempt) {
            if (setCurrentDriveLocateLedOff(driveId)) return;
            logger().debug("Failed to set locate led off (%s/%s), retry: %s.",
                           controller ? std::to_string(*controller) : slotName,
                           drive ? std::to_string(*drive) : std::string(), attempt);
            if (attempt < LED_OFF_ATTEMPTS) BaseLibClass::pause(LED_OFF_PAUSE);
        }
    };
    try {
        BaseLibClass::pause(LIT_PAUSE);
        label = ipmiGetSingleSilkScreen(driveId);
    } catch (...) {
        switchOff();
        throw;
    }
    switchOff();
    return label;
}

bool DrivesSilkScreen::arcconfCtrlPdLocateLed(const std::string& controller, const std::string& channel,
                                              const std::string& device, bool start) {
    const ResultPair run = BaseLibClass::execCommand(
        {installPath(std::string(ArcconfPath)), "identify", controller, "device", channel, device,
         start ? "start" : "stop"});
    // A zero exit code alone is not enough; the output must also contain "successfully".
    return run.code == 0 && run.data.is_string() &&
           run.data.get_ref<const std::string&>().find("successfully") != std::string::npos;
}

bool DrivesSilkScreen::setCurrentDriveLocateLedOff(const std::string& driveId) {
    if (!drive_) return false;
    const auto kind = drive_->getDiskItemType();
    if (kind == "RAID") {
        // A set pmcLocation_, even an empty one, selects arcconf, so the LED is switched off by
        // the same tool that lit it. It has to belong to the drive selected in drive_.
        if (pmcLocation_) {
            const auto location = splitPmcLocation(*pmcLocation_);
            return location && arcconfCtrlPdLocateLed((*location)[0], (*location)[1], (*location)[2], false);
        }
        const auto [controller, drive] = drive_->getDiskCIDAndDID();
        const auto lib = diskLib();
        return controller && drive && lib && lib->libStorelibCtrlPdLocateLedOff(*controller, *drive);
    }
    if (kind == "PCH") {
        if (isPchIdeDrive(driveId)) return false;
        return setPchDriveLocateLedOff(driveId);
    }
    return false;
}

void DrivesSilkScreen::setAllDriveLocateLedOff(const std::vector<std::string>& driveIds) {
    // A separate object is used so that the drive selection, address parts and location of the
    // current object stay untouched. When createNewObject gives null, nothing is switched off.
    const auto other = createNewObject();
    if (!other || !other->getDriveObj()) return;
    for (const std::string& id : driveIds) {
        if (other->drive_->getDiskItemTypeAndId(id).code != 200) continue;
        other->bdfParts_ = parseDrivesItem(id);
        // pmcLocation_ is set or cleared for each drive in turn, because the switch-off picks its
        // tool by it and the object is reused throughout the loop.
        if (other->drive_->getDiskItemType() == "RAID" && !other->drive_->isSoftRaidDisk())
            other->preparePmcLocation(id);
        else
            other->pmcLocation_.reset();
        // The result is ignored, so one failing drive does not keep the rest from being tried.
        other->setCurrentDriveLocateLedOff(id);
    }
}

// ---- label maps and the board ------------------------------------------------------------

std::optional<std::string> DrivesSilkScreen::getServerBoardFullName() {
    {
        std::lock_guard lock(state().mutex);
        if (state().ServerBoardFullName) return state().ServerBoardFullName;
    }
    // Called without the lock, so two threads may both ask for the name and the later one stores
    // its result. A missing name is not cached, and the next call asks again.
    auto name = getServerBoardName();
    if (!name) return std::nullopt;
    std::lock_guard lock(state().mutex);
    if (!state().ServerBoardFullName) logger().info("The server board name is %s", *name);
    state().ServerBoardFullName = name;
    state().ServerBoradName = name;
    return name;
}

std::optional<std::string> DrivesSilkScreen::getServerBoradShortName() {
    const auto name = getServerBoardFullName();
    if (!name) return std::nullopt;
    // Names shorter than eight characters are returned whole. The result is the key for the silk
    // screen file, so its board keys must have this short form.
    return name->substr(0, 8);
}

// Returns nullopt when the file cannot be loaded, which the caller does not cache, so a later call
// tries again. Content that is not an object gives an empty dictionary, which is cached.
std::optional<Value> DrivesSilkScreen::loadServerSilkScreenConfiguration() {
    const std::string path = installPath(std::string(SilkScreenConfigPath));
    try {
        auto loaded = JsonFile::load(path);
        if (!loaded) {
            logger().debug("Failed to load %s", path);
            return std::nullopt;
        }
        Value dict = Value::object();
        if (!loaded->is_object()) return dict;
        // One key may list several boards: "BoardA, BoardB" becomes two entries with the same map,
        // and strip removes the blank after the comma. If a board is listed twice, the later entry
        // replaces the earlier one.
        for (const auto& [key, map] : loaded->items())
            for (const std::string& board : text::split(key, ",")) dict[text::strip(board)] = map;
        return dict;
    } catch (const std::exception& e) {
        // Content that is not JSON counts as an empty file for the process.
        logger().debug("Failed to load %s: %s", path, e.what());
        return Value::object();
    }
}

Value DrivesSilkScreen::getBdfScreenDictFromFile() {
    std::optional<Value> dict;
    {
        std::lock_guard lock(state().mutex);
        // Works on a copy, so the file is read and the board name fetched without holding the
        // mutex, which getServerBoradShortName needs itself.
        dict = state().ServerSilkScreenDict;
    }
    if (!dict) {
        dict = loadServerSilkScreenConfiguration();
        if (!dict) {
            logger().debug("load DrivesSilkScreenFile failed");
            return Value::object();
        }
        std::lock_guard lock(state().mutex);
        state().ServerSilkScreenDict = dict;
    }
    const auto board = getServerBoradShortName();
    // An unknown board name is handled like a board missing from the file: both end in an empty
    // map and so in no label.
    const auto entry = board ? dict->find(*board) : dict->end();
    if (entry == dict->end() || !entry->is_object()) {
        logger().debug("Unsupported server : %s.", board.value_or(""));
        return Value::object();
    }
    return *entry;
}

// ---- hooks -------------------------------------------------------------------------------

std::optional<std::string> DrivesSilkScreen::getServerBoardName() {
    logger().error("Method getServerBoardName hasn't been implemented yet.");
    // With no name, getAllInfo does not count the board as unsupported, and
    // getBdfScreenDictFromFile finds no map.
    return std::nullopt;
}

// No value sends getSilkScreenByBdfScreenDict to the map from the file.
std::optional<Value> DrivesSilkScreen::getBdfScreenDictFromBMC() { return std::nullopt; }

// Reached when the id does not end in a slot or disk number. No port means that neither the
// address query nor the map lookup can go on.
std::optional<int64_t> DrivesSilkScreen::getDrivesPortById(const std::string& driveId) {
    logger().debug("Disk %s does not have a port.", driveId);
    return std::nullopt;
}

bool DrivesSilkScreen::isPchIdeDrive(const std::string& driveId) {
    logger().debug("Disk is not a IDE device: [%s].", driveId);
    return false;
}

// Reporting failure makes setCurrentDriveLocateLedOff return false for PCH drives.
bool DrivesSilkScreen::setPchDriveLocateLedOff(const std::string& driveId) {
    logger().debug("Failed to turn off LOCATE LED: [%s].", driveId);
    return false;
}

// No label counts as a failed attempt, so with this answer PCH drives are given up after
// MAX_ERROR_COUNT passes.
std::optional<std::string> DrivesSilkScreen::getPchSilkScreen(const std::string&) { return std::nullopt; }

std::unique_ptr<DrivesSilkScreen> DrivesSilkScreen::createNewObject() { return nullptr; }

}  // namespace kelo
