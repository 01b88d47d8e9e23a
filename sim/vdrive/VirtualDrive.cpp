// The virtual drive's answers. Fixture members (all optional but "vdrive"):
//   "vdrive": "scsi" (a SAS disk) or "sat" (a SATA disk behind a SCSI/ATA
//   translator); "log": file the command log is appended to; "sense":
//   "fixed" (default) or "descriptor" for the drive's refusals.
//   SCSI: "vendor", "product", "revision", "serial", "blocks", "blockSize",
//   "rotation", "wwn" (16 hex digits) or "designators" (hex descriptors of
//   VPD 0x83), "logPages" {"0d": hex page}, "modePages" {"04": hex page,
//   "19/03": hex page}, "grownDefects", "primaryDefects", "vendorC0" (hex).
//   SATA: "ata" {"model", "serial", "firmware", "sectors", "rotation",
//   "wwn", "speedCapable", "speedNegotiated", "packetType" (a packet device
//   of that type), "logicalSectorBytes", "words" {"n": value}},
//   "attributes" [[id, flags, value, worst, raw, threshold]], "selfTests"
//   [[test, status, hours]] oldest first, "sct" {"version", "state",
//   "temperature"}, "gpLogs" {"cf": pages}, "translator" (below).
//   "inject": [{"cdb": hex prefix, then any of "errno" (the ioctl fails),
//   "refuse" [key, asc, ascq] (no data), "sense" (hex, the data kept),
//   "patch" [[offset, byte]] (the answer's bytes), "host", "driver", "status",
//   "info", "residual", "short" (bytes transferred), "page" (answer byte 0),
//   "pageLengthZero", "delayMs"}]: the first entry whose prefix matches.
#include "sim/vdrive/VirtualDrive.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace kelo::vdrive {

namespace {

using Json = nlohmann::json;

// Sense keys. They go into a reply's sense bytes, not into the SCSI status byte.
constexpr uint8_t kNoSense = 0x00;
constexpr uint8_t kRecoveredError = 0x01;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kAbortedCommand = 0x0B;
// Additional sense codes. The refusals below pair them with kIllegalRequest: the first for a
// command the drive does not know, the second for a known command with an unsupported field.
constexpr uint8_t kInvalidOpcode = 0x20;
constexpr uint8_t kInvalidField = 0x24;
// The SCSI status and the driver status that answer() sets whenever a reply carries sense bytes.
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kDriverSense = 0x08;

// A missing member and one of another kind both give the default. The JSON parser stores
// non-negative integers as unsigned, so a fixture's -1 or 1.5 counts as absent here.
uint64_t number(const Json& object, const char* name, uint64_t otherwise) {
    if (!object.is_object()) return otherwise;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return otherwise;
    return it->get<uint64_t>();
}

std::string text(const Json& object, const char* name, const std::string& otherwise = "") {
    if (!object.is_object()) return otherwise;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return otherwise;
    return it->get<std::string>();
}

// Space-padded, cut to the width.
std::string padded(const std::string& value, size_t width) {
    // substr() takes a value shorter than the width as it is, and resize() then adds the blanks:
    // "AB" at width 4 becomes "AB" and two blanks.
    std::string out = value.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// Most significant byte first. The vector grows with zeros when the field lies past its end, so
// callers can append by writing at size(). Value 0x0102 at offset 2, width 2, puts 01 in byte 2
// and 02 in byte 3; bits above the width are dropped.
void putBig(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
    if (bytes.size() < at + width) bytes.resize(at + width, 0);
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// The same growth rule as putBig(), but least significant byte first, as ATA data structures store
// their numbers.
void putLittle(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
    if (bytes.size() < at + width) bytes.resize(at + width, 0);
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// ATA numbers its fields by 16-bit word, so word 60 is bytes 120 and 121, low byte first.
void putWord(std::vector<uint8_t>& identify, size_t word, uint16_t value) { putLittle(identify, word * 2, value, 2); }

// ATA strings: two characters per word, the first in the high byte.
void putAtaText(std::vector<uint8_t>& identify, size_t firstWord, size_t words, const std::string& value) {
    // The bytes are written by index without growing the vector, so the buffer must already reach
    // the last word; identify() allocates all 512 bytes first. The text "AB" is stored as 'B',
    // 'A'.
    const std::string field = padded(value, words * 2);
    for (size_t i = 0; i < words; ++i) {
        identify[(firstWord + i) * 2] = static_cast<uint8_t>(field[2 * i + 1]);
        identify[(firstWord + i) * 2 + 1] = static_cast<uint8_t>(field[2 * i]);
    }
}

// Makes the 512 bytes of a block sum to 0 modulo 256: if the first 511 add up to 0x13, the last
// becomes 0xED. The block must hold 512 bytes, and a byte changed after this call breaks the sum.
void putChecksum(std::vector<uint8_t>& block) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + block[i]);
    block[511] = static_cast<uint8_t>(-sum);
}

// Fixture keys must be spelled this way to be found: page 0x0D is looked up as "0d", so a key "0D"
// does not match.
std::string pageKey(uint8_t page) {
    char key[8];
    std::snprintf(key, sizeof key, "%02x", page);
    return key;
}

// Page 0x19 with subpage 3 gives "19/03". modeSense() uses this form when the subpage is not zero.
std::string pageKey(uint8_t page, uint8_t subpage) {
    char key[8];
    std::snprintf(key, sizeof key, "%02x/%02x", page, subpage);
    return key;
}

const char* directionName(int direction) {
    switch (direction) {
    case SG_DXFER_NONE: return "none";
    case SG_DXFER_FROM_DEV: return "in";
    case SG_DXFER_TO_DEV: return "out";
    default: return "other";
    }
}

}  // namespace

// Characters that are not hex digits are skipped, so bytes may be separated by blanks. A digit
// left without a partner at the end is dropped: "12 3" gives the single byte 0x12. A "0x" prefix
// does not work, because its 0 counts as a digit.
std::vector<uint8_t> fromHex(const std::string& value) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char c : value) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else continue;
        // -1 means that no high digit is waiting; 0 cannot serve, since it is a valid digit.
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return bytes;
}

// Lower case with two digits per byte and no separators, which gives the prefix match in answer()
// one spelling to compare.
std::string toHex(const uint8_t* bytes, size_t count) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::optional<VirtualDrive> VirtualDrive::parse(const std::string& value) {
    // The text must start with the brace itself; leading blanks make it no virtual drive. This
    // turns away other content before the JSON parser runs.
    if (value.empty() || value[0] != '{') return std::nullopt;
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // fails the next test.
    Json fixture = Json::parse(value, nullptr, false);
    if (!fixture.is_object()) return std::nullopt;
    const std::string kind = text(fixture, "vdrive");
    // Later code tests for "sat" and treats anything else as "scsi", so other kinds must stop
    // here.
    if (kind != "scsi" && kind != "sat") return std::nullopt;
    VirtualDrive drive;
    drive.fixture_ = std::move(fixture);
    return drive;
}

// A switch of the "translator" object. A missing object, a missing member or a value that is not a
// boolean leaves the caller's default in force.
bool VirtualDrive::option(const char* name, bool otherwise) const {
    const auto translator = fixture_.find("translator");
    if (translator == fixture_.end() || !translator->is_object()) return otherwise;
    const auto it = translator->find(name);
    return it != translator->end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

// Works in four steps: find an injection for this command, build the drive's reply, let the
// injection alter it, then fill in the caller's header. A refusal by the drive still returns 0,
// since it travels in the status and sense fields; -1 is for an injected errno.
int VirtualDrive::answer(sg_io_hdr_t& header) const {
    std::vector<uint8_t> cdb(header.cmdp, header.cmdp + header.cmd_len);
    // Points into fixture_, which this const method does not change, so it stays valid to the end.
    const Json* inject = nullptr;
    if (const auto list = fixture_.find("inject"); list != fixture_.end() && list->is_array()) {
        const std::string hex = toHex(cdb.data(), cdb.size());
        for (const auto& entry : *list) {
            const auto bytes = fromHex(text(entry, "cdb"));
            // Passing the prefix through fromHex() and toHex() removes blanks and capitals, so "12
            // 01" and "1201" match the same commands.
            const std::string prefix = toHex(bytes.data(), bytes.size());
            // A prefix without a byte matches every command. Since the search stops at the first
            // match, a narrow entry such as "1201" must stand before a broad one such as "12".
            if (hex.rfind(prefix, 0) == 0) {
                inject = &entry;
                break;
            }
        }
    }
    if (inject != nullptr) {
        // The delay comes before the errno check, so an entry with both waits and then fails.
        if (const uint64_t delay = number(*inject, "delayMs", 0); delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        if (const auto error = inject->find("errno"); error != inject->end() && error->is_number_integer()) {
            // Logged before errno is set, because the calls inside log() can change errno.
            log(header, "ioctl errno " + std::to_string(error->get<int>()));
            errno = error->get<int>();
            return -1;
        }
    }

    // The two ATA PASS-THROUGH opcodes, the 16-byte and the 12-byte form. On a "scsi" drive they
    // go to scsi(), which has no case for them and refuses them as an invalid opcode.
    const bool passThrough = !cdb.empty() && (cdb[0] == 0x85 || cdb[0] == 0xA1);
    Reply reply = passThrough && text(fixture_, "vdrive") == "sat"
                      ? sat(cdb, header.dxfer_len, header.dxfer_direction)
                      : scsi(cdb, header.dxfer_len);
    // These changes build on each other, so their order matters: a refusal drops the data, an
    // explicit sense replaces the refusal's own, and the edits of data bytes work on what is left.
    if (inject != nullptr) {
        if (const auto refusal = inject->find("refuse"); refusal != inject->end() && refusal->is_array() &&
                                                          refusal->size() == 3) {
            // A member that is not a number throws here; ioctl() turns that into EIO.
            reply = refuse((*refusal)[0].get<uint8_t>(), (*refusal)[1].get<uint8_t>(), (*refusal)[2].get<uint8_t>());
        }
        // Replaces the sense and leaves the data alone, so a command can return both. Hex that
        // yields no byte clears the sense and makes the command good.
        if (inject->contains("sense")) reply.sense = fromHex(text(*inject, "sense"));
        if (const auto patch = inject->find("patch"); patch != inject->end() && patch->is_array()) {
            for (const auto& pair : *patch) {
                const size_t at = pair.at(0).get<size_t>();
                // An offset beyond the reply is ignored; a patch does not lengthen the data.
                if (at < reply.data.size()) reply.data[at] = pair.at(1).get<uint8_t>();
            }
        }
        if (inject->contains("page") && !reply.data.empty()) {
            // Replaces the low six bits, where a log page has its page code, and keeps the top
            // two: 0x8D with page 2 becomes 0x82.
            reply.data[0] = static_cast<uint8_t>((reply.data[0] & 0xC0) | (number(*inject, "page", 0) & 0x3F));
        }
        // Bytes 2 and 3 are the length field of log and VPD pages. The body stays, so the header
        // contradicts the amount of data sent.
        if (inject->value("pageLengthZero", false) && reply.data.size() >= 4) reply.data[2] = reply.data[3] = 0;
        // Comes last, so the patches above still see the full reply. It can shorten the data but
        // not extend it, and the residual computed below follows from it.
        if (inject->contains("short")) reply.data.resize(std::min<size_t>(reply.data.size(), number(*inject, "short", 0)));
    }

    // The caller's dxfer_len sets the limit on what is copied. A 96-byte reply to a 252-byte
    // request copies 96 and leaves a residual of 156; to a 36-byte request it copies 36 and leaves
    // 0. Data sent to the drive counts as fully taken without being read.
    size_t transferred = 0;
    if (header.dxfer_direction == SG_DXFER_FROM_DEV && header.dxferp != nullptr) {
        transferred = std::min<size_t>(reply.data.size(), header.dxfer_len);
        if (transferred > 0) std::memcpy(header.dxferp, reply.data.data(), transferred);
    } else if (header.dxfer_direction == SG_DXFER_TO_DEV) {
        transferred = header.dxfer_len;
    }
    header.resid = static_cast<int>(header.dxfer_len - transferred);
    // The result fields are reset first, so nothing from an earlier use of the same header
    // survives a good command.
    header.status = 0;
    header.masked_status = 0;
    header.host_status = 0;
    header.driver_status = 0;
    header.sb_len_wr = 0;
    header.info = 0;
    header.duration = 1;
    std::string outcome = "good";
    // Sense bytes alone decide between good and CHECK CONDITION. Data copied above stays with the
    // caller, as ATA commands that also return their registers need.
    if (!reply.sense.empty()) {
        header.status = kCheckCondition;
        // The masked status is the status byte shifted right by one, so 0x02 appears as 1.
        header.masked_status = kCheckCondition >> 1;
        header.driver_status = kDriverSense;
        // The sense is cut to the caller's buffer. With mx_sb_len 0 no sense is delivered, yet the
        // status still reports the check.
        const size_t room = std::min<size_t>(reply.sense.size(), header.mx_sb_len);
        if (header.sbp != nullptr && room > 0) std::memcpy(header.sbp, reply.sense.data(), room);
        header.sb_len_wr = static_cast<unsigned char>(room);
        header.info |= SG_INFO_CHECK;
        // Four bytes are enough for key, asc and ascq in descriptor format; in fixed format they
        // reach the key in byte 2 but not the asc in byte 12.
        outcome = "check " + toHex(reply.sense.data(), std::min<size_t>(reply.sense.size(), 4));
    }
    // Runs after the normal result is in place, so injected values win over those derived from the
    // sense, and any mix of them can be produced.
    if (inject != nullptr) {
        if (inject->contains("host")) header.host_status = static_cast<unsigned short>(number(*inject, "host", 0));
        if (inject->contains("driver")) header.driver_status = static_cast<unsigned short>(number(*inject, "driver", 0));
        if (inject->contains("status")) header.status = static_cast<unsigned char>(number(*inject, "status", 0));
        // Changes the reported number alone. "short" is the member that really reduces the data.
        if (inject->contains("residual")) header.resid = static_cast<int>(number(*inject, "residual", 0));
        if (header.host_status != 0 || header.driver_status != 0) header.info |= SG_INFO_CHECK;
        // Must follow the line above: an explicit "info" replaces all flags, including the check
        // flag just set.
        if (inject->contains("info")) header.info = static_cast<unsigned int>(number(*inject, "info", 0));
        outcome += " injected";
    }
    log(header, outcome);
    return 0;
}

// Logging cannot alter a command's answer: without a "log" member, or when the file does not open,
// the line is dropped.
void VirtualDrive::log(const sg_io_hdr_t& header, const std::string& outcome) const {
    const std::string path = text(fixture_, "log");
    if (path.empty()) return;
    // A six-byte INQUIRY for 96 bytes might log "cdb=120000006000 dir=in len=96 sense=32
    // timeout=5000 -> good".
    const std::string line = "cdb=" + toHex(header.cmdp, header.cmd_len) + " dir=" + directionName(header.dxfer_direction) +
                             " len=" + std::to_string(header.dxfer_len) + " sense=" + std::to_string(header.mx_sb_len) +
                             " timeout=" + std::to_string(header.timeout) + " -> " + outcome + "\n";
    // Append mode places each write at the current end of the file, so processes that share a log
    // do not overwrite each other's lines. For the same reason the line goes out in one write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

// A reply without data whose sense follows the fixture's format. Descriptor format has key, asc
// and ascq in bytes 1 to 3; fixed format has the key in byte 2 and the codes in bytes 12 and 13,
// with 10 more bytes announced in byte 7. ataRegisters() does not use this choice, as its
// registers need a descriptor.
VirtualDrive::Reply VirtualDrive::refuse(uint8_t key, uint8_t asc, uint8_t ascq) const {
    if (text(fixture_, "sense") == "descriptor") return Reply{{}, {0x72, key, asc, ascq, 0, 0, 0, 0}};
    return Reply{{}, {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0}};
}

// Counted in logical blocks. capacity() relies on 0 for a drive whose size the fixture leaves out.
uint64_t VirtualDrive::blocks() const {
    if (text(fixture_, "vdrive") == "sat") {
        const auto ata = fixture_.find("ata");
        return ata == fixture_.end() ? 0 : number(*ata, "sectors", 0);
    }
    return number(fixture_, "blocks", 0);
}

uint32_t VirtualDrive::blockSize() const {
    if (text(fixture_, "vdrive") == "sat") {
        const auto ata = fixture_.find("ata");
        return static_cast<uint32_t>(ata == fixture_.end() ? 512 : number(*ata, "logicalSectorBytes", 512));
    }
    return static_cast<uint32_t>(number(fixture_, "blockSize", 512));
}

// Also serves the "sat" drive for everything but pass-through commands. Log, mode, defect and
// vendor commands work on the "scsi" drive alone; on "sat" they break out of the switch to the
// refusal at the end.
VirtualDrive::Reply VirtualDrive::scsi(const std::vector<uint8_t>& cdb, size_t transferLength) const {
    (void)transferLength;
    if (cdb.empty()) return refuse(kIllegalRequest, kInvalidOpcode, 0);
    const bool sat = text(fixture_, "vdrive") == "sat";
    switch (cdb[0]) {
    case 0x00: return Reply{};  // TEST UNIT READY
    case 0x03: {                // REQUEST SENSE: nothing pending
        Reply reply;
        // The sense format is sent as ordinary data here. reply.sense stays empty, so answer()
        // reports a good status.
        reply.data = {0x70, 0, kNoSense, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return reply;
    }
    case 0x12: return sat ? satInquiry(cdb) : inquiry(cdb);
    case 0x25: return capacity(false);
    case 0x9E:
        // Opcode 0x9E is shared by several commands, told apart by the low five bits of byte 1.
        // 0x10 is READ CAPACITY(16); others are refused.
        if (cdb.size() >= 2 && (cdb[1] & 0x1F) == 0x10) return capacity(true);
        break;
    case 0x4D:
        if (!sat) return logSense(cdb);
        break;
    case 0x1A:
    case 0x5A:
        if (!sat) return modeSense(cdb);
        break;
    case 0x37:
    case 0xB7:
        if (!sat) return readDefect(cdb);
        break;
    case 0xC0:
        if (!sat && fixture_.contains("vendorC0")) return Reply{fromHex(text(fixture_, "vendorC0")), {}};
        break;
    default: break;
    }
    return refuse(kIllegalRequest, kInvalidOpcode, 0);
}

// Bit 0 of byte 1 selects between the standard data and a vital product data page named by byte 2.
// Without that bit the page must be 0.
VirtualDrive::Reply VirtualDrive::inquiry(const std::vector<uint8_t>& cdb) const {
    if (cdb.size() < 6) return refuse(kIllegalRequest, kInvalidField, 0);
    Reply reply;
    if ((cdb[1] & 0x01) == 0) {
        if (cdb[2] != 0) return refuse(kIllegalRequest, kInvalidField, 0);
        auto& data = reply.data;
        // Byte 4 counts the bytes after itself: 96 - 5 = 91, which ties it to the resize to 96
        // below. The names fill bytes 8 to 35.
        data = {0x00, 0x00, 0x06, 0x12, 91, 0, 0x10, 0x02};
        const std::string names = padded(text(fixture_, "vendor"), 8) + padded(text(fixture_, "product"), 16) +
                                  padded(text(fixture_, "revision"), 4);
        data.insert(data.end(), names.begin(), names.end());
        data.resize(96, 0);
        return reply;
    }
    const uint8_t page = cdb[2];
    auto& data = reply.data;
    // The length in bytes 2 and 3 stays 0 until the page is complete and is filled in at the end.
    data = {0x00, page, 0, 0};
    if (page == 0x00) {
        for (const uint8_t supported : {0x00, 0x80, 0x83, 0xB1}) data.push_back(supported);
    } else if (page == 0x80) {
        const std::string serial = text(fixture_, "serial");
        data.insert(data.end(), serial.begin(), serial.end());
    } else if (page == 0x83) {
        // "designators" wins over "wwn". Its strings must be whole descriptors with their own
        // four-byte headers, since they are joined unchanged.
        if (const auto list = fixture_.find("designators"); list != fixture_.end() && list->is_array()) {
            for (const auto& descriptor : *list) {
                const auto bytes = fromHex(descriptor.is_string() ? descriptor.get<std::string>() : "");
                data.insert(data.end(), bytes.begin(), bytes.end());
            }
        } else if (fixture_.contains("wwn")) {
            const auto wwn = fromHex(text(fixture_, "wwn"));
            // The header of a binary NAA identifier; 16 hex digits give the length 8.
            data.insert(data.end(), {0x01, 0x03, 0x00, static_cast<uint8_t>(wwn.size())});
            data.insert(data.end(), wwn.begin(), wwn.end());
        }
    } else if (page == 0xB1) {
        // The rate sits in bytes 4 and 5. putBig() grows the page to hold it, and the resize then
        // brings the page to 64 bytes.
        putBig(data, 4, number(fixture_, "rotation", 0), 2);
        data.resize(64, 0);
    } else {
        return refuse(kIllegalRequest, kInvalidField, 0);
    }
    // The page length leaves out the four header bytes: the 64-byte page 0xB1 reports 60.
    putBig(data, 2, data.size() - 4, 2);
    return reply;
}

VirtualDrive::Reply VirtualDrive::capacity(bool sixteen) const {
    // READ CAPACITY returns the address of the last block, not the count: 1000 blocks give 999.
    // The test for 0 keeps the subtraction from wrapping to a huge value.
    const uint64_t last = blocks() == 0 ? 0 : blocks() - 1;
    Reply reply;
    if (sixteen) {
        putBig(reply.data, 0, last, 8);
        putBig(reply.data, 8, blockSize(), 4);
        reply.data.resize(32, 0);
    } else {
        // A larger drive answers 0xFFFFFFFF, the sign for the host to ask again with the 16-byte
        // command.
        putBig(reply.data, 0, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
        putBig(reply.data, 4, blockSize(), 4);
    }
    return reply;
}

// Page 0 is built from the keys of "logPages"; other pages are returned as the fixture has them.
VirtualDrive::Reply VirtualDrive::logSense(const std::vector<uint8_t>& cdb) const {
    if (cdb.size() < 10) return refuse(kIllegalRequest, kInvalidField, 0);
    const uint8_t page = cdb[2] & 0x3F;
    const auto pages = fixture_.find("logPages");
    const bool havePages = pages != fixture_.end() && pages->is_object();
    Reply reply;
    if (page == 0x00) {
        // The fifth byte lists page 0 itself, so the list is never empty.
        reply.data = {0x00, 0x00, 0, 0, 0x00};
        if (havePages) {
            for (const auto& [key, value] : pages->items()) {
                const auto code = fromHex(key);
                // The JSON object keeps its keys sorted, so the pages come out in ascending order.
                // Keys that do not decode to exactly one byte are left out.
                if (code.size() == 1) reply.data.push_back(code[0]);
            }
        }
        putBig(reply.data, 2, reply.data.size() - 4, 2);
        return reply;
    }
    if (!havePages || !pages->contains(pageKey(page))) return refuse(kIllegalRequest, kInvalidField, 0);
    // The fixture's hex must include the page's own four-byte header, since nothing is added here.
    reply.data = fromHex((*pages)[pageKey(page)].get<std::string>());
    return reply;
}

// Serves the 6-byte and the 10-byte command, which differ in the size of the header before the
// page. The top two bits of byte 2, which choose current, changeable, default or saved values, are
// masked off, so all four get the same bytes.
VirtualDrive::Reply VirtualDrive::modeSense(const std::vector<uint8_t>& cdb) const {
    const bool ten = cdb[0] == 0x5A;
    if (cdb.size() < (ten ? 10u : 6u)) return refuse(kIllegalRequest, kInvalidField, 0);
    const uint8_t page = cdb[2] & 0x3F;
    const uint8_t subpage = cdb[3];
    const auto pages = fixture_.find("modePages");
    if (pages == fixture_.end() || !pages->is_object()) return refuse(kIllegalRequest, kInvalidField, 0);
    const std::string key = subpage == 0 ? pageKey(page) : pageKey(page, subpage);
    if (!pages->contains(key)) return refuse(kIllegalRequest, kInvalidField, 0);
    const auto body = fromHex((*pages)[key].get<std::string>());
    Reply reply;
    // The header stays zero apart from the length, so it announces no block descriptors and the
    // page follows directly.
    reply.data.assign(ten ? 8 : 4, 0);
    reply.data.insert(reply.data.end(), body.begin(), body.end());
    // The length does not count its own field. A 12-byte page makes 20 bytes in the long form,
    // reported as 18, and 16 bytes in the short form, reported as 15.
    if (ten) putBig(reply.data, 0, reply.data.size() - 2, 2);
    else reply.data[0] = static_cast<uint8_t>(reply.data.size() - 1);
    return reply;
}

VirtualDrive::Reply VirtualDrive::readDefect(const std::vector<uint8_t>& cdb) const {
    const bool twelve = cdb[0] == 0xB7;
    if (cdb.size() < (twelve ? 12u : 10u)) return refuse(kIllegalRequest, kInvalidField, 0);
    // The two commands keep the list flags in different bytes. 0x10 asks for the primary list and
    // 0x08 for the grown one; with both set the counts add up.
    const uint8_t flags = twelve ? cdb[1] : cdb[2];
    uint64_t entries = 0;
    if (flags & 0x10) entries += number(fixture_, "primaryDefects", 0);
    if (flags & 0x08) entries += number(fixture_, "grownDefects", 0);
    Reply reply;
    // The flags are echoed so that the host can see which lists the reply holds.
    reply.data = {0x00, static_cast<uint8_t>(flags & 0x1F)};
    // putBig() also completes the header: 8 bytes in the long form, 4 in the short one. The length
    // is in bytes, so three defects give 24.
    if (twelve) putBig(reply.data, 4, entries * 8, 4);
    else putBig(reply.data, 2, entries * 8, 2);
    // Writing at size() appends. The descriptors hold a running number, so their count carries the
    // information, not their content.
    for (uint64_t i = 0; i < entries; ++i) putBig(reply.data, reply.data.size(), i, 8);
    return reply;
}

// ---- The SATA drive behind the translator ----

std::vector<uint8_t> VirtualDrive::identify() const {
    // Stands in for a missing "ata" object, so that the lookups below fall back to their defaults.
    // It must live as long as the reference to it.
    const Json empty = Json::object();
    const auto found = fixture_.find("ata");
    const Json& ata = found == fixture_.end() ? empty : *found;
    std::vector<uint8_t> id(512, 0);
    const uint64_t sectors = number(ata, "sectors", 0);
    putWord(id, 0, 0x0040);
    putAtaText(id, 10, 10, text(ata, "serial"));
    putAtaText(id, 23, 4, text(ata, "firmware"));
    putAtaText(id, 27, 20, text(ata, "model"));
    putWord(id, 47, 0x8010);
    putWord(id, 49, 0x0300);  // LBA and DMA
    putWord(id, 53, 0x0006);
    // Words 60 and 61 hold the 28-bit sector count, low word first, capped at 0x0FFFFFFF. A larger
    // drive shows 0xFFFF and 0x0FFF here and its real size in words 100 to 103.
    putWord(id, 60, static_cast<uint16_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF)));
    putWord(id, 61, static_cast<uint16_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF) >> 16));
    putWord(id, 76, static_cast<uint16_t>(number(ata, "speedCapable", 0x000E)));
    putWord(id, 77, static_cast<uint16_t>(number(ata, "speedNegotiated", 0x0006)));
    putWord(id, 80, 0x03F0);  // ATA/ATAPI-4 to ACS-2
    putWord(id, 82, 0x746B);  // SMART among the supported features
    putWord(id, 83, 0x7D09);  // 48-bit addresses
    putWord(id, 84, 0x6163);  // SMART self-test and error logging, WWN
    putWord(id, 85, 0x7469);  // SMART enabled
    putWord(id, 86, 0xBC01);
    // The two values differ in bit 8, which says that words 108 to 111 hold a WWN. satInquiry()
    // tests this bit before it offers an identifier.
    putWord(id, 87, static_cast<uint16_t>(ata.contains("wwn") ? 0x6163 : 0x6063));
    for (int i = 0; i < 4; ++i) putWord(id, 100 + i, static_cast<uint16_t>(sectors >> (16 * i)));
    const uint64_t logical = number(ata, "logicalSectorBytes", 512);
    if (logical != 512) {
        putWord(id, 106, 0x5000);
        // The size is given in 16-bit words, so 4096 bytes become 2048. The value 0x5000 in word
        // 106 has bit 12 set, which marks these two words as valid.
        putWord(id, 117, static_cast<uint16_t>(logical / 2));
        putWord(id, 118, static_cast<uint16_t>((logical / 2) >> 16));
    } else {
        putWord(id, 106, 0x4000);
    }
    if (ata.contains("wwn")) {
        const auto wwn = fromHex(text(ata, "wwn"));
        for (size_t i = 0; i + 1 < wwn.size() && i < 8; i += 2) {
            // WWN bytes are taken in pairs, the first as the high byte: digits starting "5000"
            // make word 108 equal 0x5000. Bytes beyond the eighth are ignored.
            putWord(id, 108 + i / 2, static_cast<uint16_t>(wwn[i] << 8 | wwn[i + 1]));
        }
    }
    // The default 1 means a medium that does not rotate.
    putWord(id, 217, static_cast<uint16_t>(number(ata, "rotation", 1)));
    putWord(id, 222, 0x101F);
    // Replaces the word 0 written at the start. The shift binds before the |, so type 5 gives
    // 0x8500.
    if (ata.contains("packetType")) putWord(id, 0, static_cast<uint16_t>(0x8000 | (number(ata, "packetType", 5) & 0x1F) << 8));
    // Applied after the computed words so that a fixture can override them, and before the
    // checksum so that the block stays valid. The changes also show in satInquiry(), which reads
    // this block.
    if (const auto words = ata.find("words"); words != ata.end() && words->is_object()) {
        for (const auto& [key, value] : words->items()) {
            const unsigned long word = std::strtoul(key.c_str(), nullptr, 10);
            // Word 255 is excluded because the signature and checksum go there. A key that does
            // not start with a number is read as 0 and so sets word 0.
            if (word < 255 && value.is_number_unsigned()) putWord(id, word, value.get<uint16_t>());
        }
    }
    // The signature 0xA5 is the low byte, 510. The sum below includes it and then fills byte 511,
    // so no word may be written after this point.
    putWord(id, 255, 0x00A5);
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + id[i]);
    id[511] = static_cast<uint8_t>(-sum);
    return id;
}

VirtualDrive::Reply VirtualDrive::satInquiry(const std::vector<uint8_t>& cdb) const {
    // The INQUIRY data comes from the IDENTIFY block rather than from the fixture, so the two
    // views of the drive agree.
    const auto id = identify();
    // Undoes the byte swap of putAtaText(), giving two characters per word with the high byte
    // first.
    auto word = [&](size_t first, size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) {
            out += static_cast<char>(id[(first + i) * 2 + 1]);
            out += static_cast<char>(id[(first + i) * 2]);
        }
        return out;
    };
    if (cdb.size() < 6) return refuse(kIllegalRequest, kInvalidField, 0);
    Reply reply;
    auto& data = reply.data;
    if ((cdb[1] & 0x01) == 0) {
        // A SAT layer names the vendor "ATA", cuts the model to 16
        // characters and takes the last four firmware characters unless
        // they are blank.
        const std::string firmware = word(23, 4);
        // Firmware "CC4HA1B2" reports "A1B2"; "SC60" is padded to eight characters, so its last
        // four are blank and "SC60" is used.
        const std::string revision = firmware.substr(4, 4) == "    " ? firmware.substr(0, 4) : firmware.substr(4, 4);
        data = {0x00, 0x00, 0x05, 0x02, 91, 0, 0, 0x02};
        const std::string names = std::string("ATA     ") + word(27, 8) + revision;
        data.insert(data.end(), names.begin(), names.end());
        data.resize(96, 0);
        return reply;
    }
    const uint8_t page = cdb[2];
    data = {0x00, page, 0, 0};
    if (page == 0x00) {
        for (const uint8_t supported : {0x00, 0x80, 0x83, 0xB1}) data.push_back(supported);
    } else if (page == 0x80) {
        // The field is 20 characters wide. Leading blanks are removed below but the padding at the
        // end stays, so serial "ABC" is returned with 17 blanks after it.
        std::string serial = word(10, 10);
        while (!serial.empty() && serial.front() == ' ') serial.erase(serial.begin());
        data.insert(data.end(), serial.begin(), serial.end());
    } else if (page == 0x83) {
        // Bit 8 of word 87, set by identify() when the fixture has a WWN. Without it the page is
        // returned with no identifier.
        if ((id[87 * 2 + 1] & 0x01) != 0) {
            data.insert(data.end(), {0x01, 0x03, 0x00, 0x08});
            for (size_t w = 108; w < 112; ++w) data.insert(data.end(), {id[w * 2 + 1], id[w * 2]});
        }
    } else if (page == 0xB1) {
        // High byte first, the reverse of how the word is stored, since SCSI fields are
        // big-endian.
        data.push_back(id[217 * 2 + 1]);
        data.push_back(id[217 * 2]);
        data.resize(64, 0);
    } else {
        return refuse(kIllegalRequest, kInvalidField, 0);
    }
    putBig(data, 2, data.size() - 4, 2);
    return reply;
}

// Unpacks a pass-through command, checks it as a translator would, and hands the ATA registers to
// ata(). The two command sizes hold the registers at different offsets; from the 16-byte form the
// low byte of each is used.
VirtualDrive::Reply VirtualDrive::sat(const std::vector<uint8_t>& cdb, size_t transferLength, int direction) const {
    const bool sixteen = cdb[0] == 0x85;
    if (cdb.size() < (sixteen ? 16u : 12u)) return refuse(kIllegalRequest, kInvalidField, 0);
    // The protocol sits in bits 1 to 4, so byte 1 = 0x08 means protocol 4.
    const uint8_t protocol = (cdb[1] >> 1) & 0x0F;
    const uint8_t flags = cdb[2];
    const bool checkCondition = (flags & 0x20) != 0;
    const uint8_t features = sixteen ? cdb[4] : cdb[3];
    const uint8_t count = sixteen ? cdb[6] : cdb[4];
    const uint8_t lbaLow = sixteen ? cdb[8] : cdb[5];
    const uint8_t command = sixteen ? cdb[14] : cdb[9];
    // SAT-4 table 101: 2, 7, 13 and 14 are reserved protocols; a translator
    // rejects them as an invalid field.
    if (option("refuseReservedProtocol", true) &&
        (protocol == 2 || protocol == 7 || protocol == 13 || protocol == 14)) {
        return refuse(kIllegalRequest, kInvalidField, 0);
    }
    // T_LENGTH 2 with BYTE_BLOCK: the count field gives 512-byte blocks,
    // which must agree with the transfer the host set up (SAT-4 12.2.2.4).
    if (option("checkTransferLength", true)) {
        const uint8_t lengthField = flags & 0x03;
        // With count 1 the expected length is 512, so a host transfer of 1024 is refused. Length
        // field 0 expects no data at all. For the other forms the host's own length is accepted,
        // provided a direction was set.
        const size_t expected = lengthField == 0 ? 0 : lengthField == 2 && (flags & 0x04) ? size_t{count} * 512 : transferLength;
        const size_t hostLength = direction == SG_DXFER_NONE ? 0 : transferLength;
        if (expected != hostLength) return refuse(kIllegalRequest, kInvalidField, 0);
    }
    return ata(command, features, count, lbaLow, checkCondition);
}

// CHECK CONDITION carrying the ATA registers in an ATA Status Return
// descriptor (SAT-4 12.2.2.6): RECOVERED ERROR when the host asked for them
// (CK_COND), ABORTED COMMAND when the device aborted the command.
VirtualDrive::Reply VirtualDrive::ataRegisters(uint8_t status, uint8_t error, uint8_t count, uint8_t lbaLow,
                                               uint8_t lbaMid, uint8_t lbaHigh, uint8_t senseKey) const {
    const uint8_t ascq = senseKey == kRecoveredError ? 0x1D : 0x00;
    Reply reply;
    // An 8-byte header and a 14-byte descriptor, 22 bytes together. The registers sit at fixed
    // places: error 11, count 13, LBA low, mid and high 15, 17 and 19, device 20, status 21. The
    // zeros between them are the high bytes of 48-bit registers.
    reply.sense = {0x72, senseKey, 0x00, ascq, 0, 0, 0, 14,
                   0x09, 0x0C, 0x00, error, 0, count, 0, lbaLow, 0, lbaMid, 0, lbaHigh, 0xA0, status};
    return reply;
}

// Commands fill reply.data and break out to the common end, which adds the registers if the host
// wants them. Those whose result lies in the registers return early with their own values.
VirtualDrive::Reply VirtualDrive::ata(uint8_t command, uint8_t features, uint8_t count, uint8_t lbaLow,
                                      bool checkCondition) const {
    // Error bit 0x04 is the ATA abort. An abort reaches the host as sense even when it did not ask
    // for registers.
    const Reply aborted = ataRegisters(0x51, 0x04, count, lbaLow, 0, 0, kAbortedCommand);
    const auto found = fixture_.find("ata");
    const bool packet = found != fixture_.end() && found->contains("packetType");
    // With the option off, the translator ignores the host's request and returns data or a good
    // status without registers.
    const bool registers = checkCondition && option("ckCondRegisters", true);
    Reply reply;
    switch (command) {
    case 0xEC:
        // A packet device refuses the plain IDENTIFY and answers 0xA1 instead; other disks do the
        // reverse. Here 0xA1 is an ATA command, not the SCSI opcode of the same number.
        if (packet) return aborted;
        reply.data = identify();
        break;
    case 0xA1:
        if (!packet) return aborted;
        reply.data = identify();
        break;
    case 0xE5:  // CHECK POWER MODE: active
        // The count register 0xFF says active or idle. Without registers the host sees just a good
        // status.
        if (registers) return ataRegisters(0x50, 0, 0xFF, 0, 0, 0, kRecoveredError);
        break;
    case 0xB0:
        // SMART puts its subcommand in the features register and, for log reads, the log address
        // in LBA low.
        switch (features) {
        case 0xD0: reply.data = smartValues(); break;
        case 0xD1: reply.data = smartThresholds(); break;
        case 0xD5:
            if (lbaLow == 0x06) reply.data = selfTestLog();
            else if (lbaLow == 0xE0 && fixture_.contains("sct")) reply.data = sctStatus();
            else if (lbaLow == 0x00 || lbaLow == 0x01) reply.data.assign(512, 0);
            else return aborted;
            break;
        case 0xDA:
            // The verdict exists in LBA mid and high alone: 4F and C2 for passed, F4 and 2C for a
            // threshold exceeded. Without registers a good status says nothing about health.
            if (registers) {
                return smartFailing() ? ataRegisters(0x50, 0, 0, 0, 0xF4, 0x2C, kRecoveredError)
                                      : ataRegisters(0x50, 0, 0, 0, 0x4F, 0xC2, kRecoveredError);
            }
            break;
        // Accepted without effect. The drive keeps no state between commands, so disabling SMART
        // changes no later answer and starting a self-test adds no log entry.
        case 0xD6: case 0xD8: case 0xD9: case 0xD2: case 0xD4: case 0xDB: break;
        default: return aborted;
        }
        break;
    case 0x2F: {  // READ LOG EXT
        const auto logs = fixture_.find("gpLogs");
        if (lbaLow == 0x00) reply.data = logDirectory();
        else if (lbaLow == 0x03) reply.data.assign(size_t{count} * 512, 0);
        else if (logs != fixture_.end() && logs->contains(pageKey(lbaLow))) reply.data.assign(size_t{count} * 512, 0);
        else return aborted;
        break;
    }
    default: return aborted;
    }
    // Success with registers is reported as CHECK CONDITION with RECOVERED ERROR, and the data
    // comes along. A host must look at the sense key before it treats this as a failure.
    if (registers) {
        Reply withRegisters = ataRegisters(0x50, 0, count, lbaLow, 0, 0, kRecoveredError);
        withRegisters.data = std::move(reply.data);
        return withRegisters;
    }
    return reply;
}

// The table holds 30 slots of 12 bytes from byte 2, filled in fixture order. The threshold of a
// row is left for smartThresholds().
std::vector<uint8_t> VirtualDrive::smartValues() const {
    std::vector<uint8_t> values(512, 0);
    putLittle(values, 0, 0x0010, 2);
    if (const auto list = fixture_.find("attributes"); list != fixture_.end() && list->is_array()) {
        size_t slot = 0;
        for (const auto& row : *list) {
            // smartThresholds() stops under the same condition. Change both together, so that a
            // slot means the same attribute in both pages.
            if (slot == 30 || !row.is_array() || row.size() < 6) break;
            // Slot 0 starts at 2, slot 1 at 14 and slot 29 at 350, which ends at 361, just before
            // the status bytes.
            const size_t at = 2 + 12 * slot++;
            values[at] = row[0].get<uint8_t>();
            putLittle(values, at + 1, row[1].get<uint16_t>(), 2);
            values[at + 3] = row[2].get<uint8_t>();
            values[at + 4] = row[3].get<uint8_t>();
            // The raw value keeps its low 48 bits; the last byte of the slot stays 0.
            putLittle(values, at + 5, row[4].get<uint64_t>(), 6);
        }
    }
    if (const auto tests = fixture_.find("selfTests"); tests != fixture_.end() && tests->is_array() && !tests->empty()) {
        const auto& last = tests->back();
        // The list is oldest first, so the last row is the newest test. Its result goes into the
        // high four bits: status 7 is stored as 0x70, with 0 for the part remaining.
        if (last.is_array() && last.size() >= 2) values[363] = static_cast<uint8_t>(last[1].get<uint8_t>() << 4);
    }
    values[362] = 0x82;
    putLittle(values, 364, 120, 2);
    values[367] = 0x7B;
    putLittle(values, 368, 0x0003, 2);
    values[370] = 0x01;
    // The polling times of the short and the extended self-test, in minutes.
    values[372] = 2;
    values[373] = 60;
    // Comes last because it covers every byte set above.
    putChecksum(values);
    return values;
}

std::vector<uint8_t> VirtualDrive::smartThresholds() const {
    std::vector<uint8_t> thresholds(512, 0);
    putLittle(thresholds, 0, 0x0010, 2);
    if (const auto list = fixture_.find("attributes"); list != fixture_.end() && list->is_array()) {
        size_t slot = 0;
        for (const auto& row : *list) {
            if (slot == 30 || !row.is_array() || row.size() < 6) break;
            const size_t at = 2 + 12 * slot++;
            thresholds[at] = row[0].get<uint8_t>();
            // A slot here holds just the id and the threshold; its other ten bytes stay 0.
            thresholds[at + 1] = row[5].get<uint8_t>();
        }
    }
    putChecksum(thresholds);
    return thresholds;
}

// Supplies the verdict for the SMART status command from the same rows that the two tables show.
bool VirtualDrive::smartFailing() const {
    const auto list = fixture_.find("attributes");
    if (list == fixture_.end() || !list->is_array()) return false;
    for (const auto& row : *list) {
        if (!row.is_array() || row.size() < 6) continue;
        // Three conditions must hold: flag bit 0 marks a pre-failure attribute, the threshold is
        // not 0, and the value has fallen to it or below. Value 10 at threshold 10 fails with
        // flags 0x33 but not with 0x32.
        if ((row[1].get<uint16_t>() & 1) != 0 && row[5].get<uint8_t>() != 0 && row[2].get<uint8_t>() <= row[5].get<uint8_t>()) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> VirtualDrive::selfTestLog() const {
    std::vector<uint8_t> log(512, 0);
    putLittle(log, 0, 0x0001, 2);
    if (const auto tests = fixture_.find("selfTests"); tests != fixture_.end() && tests->is_array()) {
        size_t entry = 0;
        for (const auto& row : *tests) {
            if (!row.is_array() || row.size() < 3) continue;
            // A ring of 21 entries of 24 bytes from byte 2. The 22nd test takes the place of the
            // first, as on a drive that has run more tests than its log can hold.
            const size_t at = 2 + 24 * (entry % 21);
            log[at] = row[0].get<uint8_t>();
            log[at + 1] = static_cast<uint8_t>(row[1].get<uint8_t>() << 4);
            putLittle(log, at + 2, row[2].get<uint16_t>(), 2);
            ++entry;
        }
        // The position of the newest entry, counted from 1, with 0 for an empty log: 21 tests give
        // 21, and 22 tests give 1.
        log[508] = static_cast<uint8_t>(entry == 0 ? 0 : (entry - 1) % 21 + 1);
    }
    putChecksum(log);
    return log;
}

std::vector<uint8_t> VirtualDrive::sctStatus() const {
    // The fixture must have an "sct" member, because reading a missing key of a const object is
    // undefined. ata() checks this before the call.
    const Json& sct = fixture_["sct"];
    std::vector<uint8_t> status(512, 0);
    putLittle(status, 0, number(sct, "version", 3), 2);
    putLittle(status, 2, 1, 2);
    status[10] = static_cast<uint8_t>(number(sct, "state", 0));
    // One byte, in degrees Celsius. number() takes unsigned values, so a negative temperature in
    // the fixture would give 30; -5 has to be written as 251.
    status[200] = static_cast<uint8_t>(number(sct, "temperature", 30));
    return status;
}

std::vector<uint8_t> VirtualDrive::logDirectory() const {
    std::vector<uint8_t> directory(512, 0);
    putLittle(directory, 0, 0x0001, 2);
    // Log 3 is listed with one page in every directory, matching ata(), which answers it without a
    // fixture entry. A "03" in "gpLogs" replaces the count.
    putLittle(directory, 0x03 * 2, 1, 2);
    if (const auto logs = fixture_.find("gpLogs"); logs != fixture_.end() && logs->is_object()) {
        for (const auto& [key, pages] : logs->items()) {
            const auto code = fromHex(key);
            // The word at a log's address holds its page count, so log 0xCF uses bytes 414 and
            // 415. Capitals in the key work here, but ata() looks logs up in lower case, so write
            // "cf".
            if (code.size() == 1 && pages.is_number_unsigned()) putLittle(directory, code[0] * 2u, pages.get<uint16_t>(), 2);
        }
    }
    return directory;
}

}  // namespace kelo::vdrive
