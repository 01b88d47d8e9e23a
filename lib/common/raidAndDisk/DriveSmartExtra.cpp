// The SMART log collection of one drive behind a library controller: the
// rule file's CDBs sent through the library in up to two passes (the
// second sized by what the first reports), each answer kept as a raw file
// and a section of "info.ini" in the drive's own directory.
//
// The directory is named after the slot label, which comes from the BMC: it
// is taken only as one plain entry name, and the directory and its files are
// opened relative to the log directory without following links, so no label
// places a file anywhere else.
#include "lib/common/raidAndDisk/DriveSmartExtra.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/UniqueFd.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/raidAndDisk/Drives.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo {

namespace smartlog {

namespace {

// Multiplies without wrapping: a product past 64 bits becomes the largest uint64_t, so 2^63 times
// 2 gives 2^64 - 1 and not 0. The later comparisons with the buffer size and the 32-bit limit
// depend on it, since a wrapped product could look small and pass them.
uint64_t saturatingMul(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// One hexadecimal number ("0x" optional) up to max; throws otherwise.
uint64_t hexNumber(std::string_view part, uint64_t max) {
    std::string digits = text::strip(part);
    // A bare "0x" keeps its prefix because of the size test; from_chars then stops at the "x" and
    // the end check below throws.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // from_chars stops quietly at the first character that is no digit, so "1g" reads as 1 with
    // end on the "g"; only comparing end with the end of the text refuses it. The max test catches
    // well-formed numbers that are too big, such as "100" (256) for a byte.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > max) {
        throw KeloException(format("invalid hexadecimal value: %r", std::string(part)));
    }
    return value;
}

}  // namespace

std::vector<uint8_t> constructCDB(const std::string& cdbStr) {
    std::vector<uint8_t> cdb;
    // hexNumber has already bounded the value by 0xFF, so the cast loses no bits. One bad part
    // throws away the whole CDB, and no shortened command comes out of it.
    for (const std::string& part : text::split(cdbStr, ",")) cdb.push_back(static_cast<uint8_t>(hexNumber(part, 0xFF)));
    return cdb;
}

// With 0x02 and 0x00 at the two indexes and a unit of 512, the count is 2 * 256 + 0 = 512 and the
// result 262144 bytes. An empty index list gives 0.
uint64_t getSasBufLenFromCmd(const std::vector<uint8_t>& cdb, const std::vector<int64_t>& lenIndex, uint64_t unit) {
    uint64_t length = 0;
    for (const int64_t index : lenIndex) {
        if (index < 0 || static_cast<uint64_t>(index) >= cdb.size()) return 0;
        // The product's low eight bits are zero, so the OR acts as an addition. Once the product
        // has saturated, all bits are set and the OR leaves the maximum as it is.
        length = saturatingMul(length, 256) | cdb[static_cast<size_t>(index)];
    }
    return saturatingMul(length, unit);
}

bool verifyIndexList(const std::vector<int64_t>& indexes, int64_t length) {
    // An empty list passes whatever the length. A negative length, the mark of a failed command,
    // fails any list that has an index, which keeps updateCacheData from reading a size out of an
    // answer that never came. An index equal to length passes here, and respLength then yields 0
    // for it.
    return std::all_of(indexes.begin(), indexes.end(), [&](int64_t index) { return index >= 0 && index <= length; });
}

// The bound is the number of bytes the drive returned, not the size of the buffer, so bytes left
// over from the allocation are not taken for a length. Bytes 0x01 and 0x80 with a unit of 1 give
// 384.
uint64_t respLength(const uint8_t* buf, int64_t length, const std::vector<int64_t>& indexes, uint64_t unit) {
    uint64_t value = 0;
    for (const int64_t index : indexes) {
        if (index < 0 || index >= length) return 0;
        value = saturatingMul(value, 256) | buf[index];
    }
    return saturatingMul(value, unit);
}

void setCmdLenByResp(std::vector<uint8_t>& cdb, uint64_t length, uint64_t unit, const std::vector<int64_t>& lenIndex) {
    uint64_t count = 0;
    // A zero unit does not throw: it is logged, count stays 0, and the loop below still runs,
    // storing zeros in the length bytes.
    if (unit == 0) log::commonLogger().error("Failed to set command length: division by zero.");
    else count = length / unit;
    // Going backwards puts the lowest byte at the last index. A count of 0x1234 for the indexes 7
    // and 8 stores 0x34 in byte 8, shifts, then stores 0x12 in byte 7.
    for (auto it = lenIndex.rbegin(); it != lenIndex.rend(); ++it) {
        if (*it < 0 || static_cast<uint64_t>(*it) >= cdb.size()) {
            // updateCacheData does not catch this, nor does collectSmartItems; it ends in
            // getSmartExtraInfo, so a bad length index costs the remaining items of the log type
            // and not just the current one.
            throw KeloException(format("length index %d is outside the CDB", *it));
        }
        cdb[static_cast<size_t>(*it)] = static_cast<uint8_t>(count & 0xFF);
        count >>= 8;
    }
}

void reformatCDB(std::vector<uint8_t>& cdb, const std::string& transIndex, const std::string& transValue) {
    if (transIndex.empty() || transValue.empty()) return;
    const auto indexes = text::split(transIndex, ",");
    const auto values = text::split(transValue, ",");
    // Indexes and values are paired by position and the surplus of the longer list is ignored:
    // "1,2,3" with "a,b" changes bytes 1 and 2 only. The indexes are hexadecimal text here, so
    // "10" means byte 16, unlike the length indexes, which are plain integers in the rule.
    for (size_t i = 0; i < indexes.size() && i < values.size(); ++i) {
        const uint64_t index = hexNumber(indexes[i], std::numeric_limits<uint32_t>::max());
        if (index >= cdb.size()) throw KeloException(format("index %d is outside the CDB", index));
        cdb[index] = static_cast<uint8_t>(hexNumber(values[i], 0xFF));
    }
}

bool allowedBy(const Value& allowed, const std::optional<std::string>& driveText) {
    if (allowed.is_null()) return true;
    // A rule text of the wrong type refuses the drive; only null means no restriction. The search
    // below runs from the rule to the drive: the drive's text must occur inside the rule's, so a
    // rule "SSD,HDD" lets a drive "ssd" through.
    if (!allowed.is_string() || !driveText) return false;
    // A plain search: a drive text holding "(" or "*" is no pattern.
    return text::contains(text::lower(allowed.get<std::string>()), text::lower(*driveText));
}

bool isEntryName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    // The characters are taken as unsigned so that bytes from 0x80 up, as in UTF-8 labels, pass;
    // as signed values they would be negative and count as control characters. The limit of 64
    // above is therefore in bytes.
    return std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7F; });
}

}  // namespace smartlog

namespace {

using namespace smartlog;

log::Logger& logger() { return log::commonLogger(); }

constexpr mode_t SMART_FILE_MODE = 0640;
// The one FunctionName that collectOneSmart carries out; an item with another name is dropped.
constexpr std::string_view EXTENT_ERROR_LOG = "collectExtentErrorLog";

ResultPair ok200() { return {200, "OK"}; }

// An absent or null key gives an empty list, while a wrong type throws. Callers that must tell
// "absent" from "empty" have to test the key first, as collectSmartItems does for LenIndexRespBE.
std::vector<int64_t> intList(const Value& rule, const char* key) {
    std::vector<int64_t> out;
    const auto it = rule.find(key);
    if (it == rule.end() || it->is_null()) return out;
    if (!it->is_array()) throw KeloException(format("%s is no list", key));
    for (const Value& index : *it) {
        if (!index.is_number_integer()) throw KeloException(format("%s holds %r", key, index));
        out.push_back(index.get<int64_t>());
    }
    return out;
}

// The fallback covers only an absent or null key. A negative number or another type throws, so
// that a mistyped rule does not quietly become a default size.
uint64_t unsignedOf(const Value& rule, const char* key, uint64_t otherwise) {
    const auto it = rule.find(key);
    if (it == rule.end() || it->is_null()) return otherwise;
    if (!it->is_number_integer() || it->get<int64_t>() < 0) throw KeloException(format("%s is %r", key, *it));
    return it->get<uint64_t>();
}

// Unlike intList and unsignedOf this does not throw: a value of another type reads as empty text,
// just like an absent key.
std::string textOf(const Value& rule, const char* key) {
    const auto it = rule.find(key);
    return it != rule.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string errorText(int error) { return std::strerror(error); }

// Every byte into the entry called name; a failure is logged.
void writeEntry(int fd, std::string_view bytes, const std::string& name) {
    // The error stops here, so a failed write of one file does not keep the later items from being
    // collected.
    try {
        FileUtil::writeAll(fd, bytes);
    } catch (const std::system_error& e) {
        logger().error("Failed to write %s: %s.", name, e.code().message());
    }
}

// An entry of the drive's directory, never a link; mode 0640.
int openEntry(int dirFd, const std::string& name, int flags) {
    // O_NOFOLLOW makes the open fail when the name is already a symbolic link, and O_CLOEXEC keeps
    // the descriptor out of programs the process starts.
    const int fd = ::openat(dirFd, name.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, SMART_FILE_MODE);
    // The mode given to openat is reduced by the umask and has no effect on a file that already
    // exists; fchmod sets it exactly in both cases. A failure here is accepted.
    if (fd >= 0) (void)::fchmod(fd, SMART_FILE_MODE);
    return fd;
}

// Opens the file anew for each section; O_APPEND places it after those already there, so the
// sections follow the order of the calls.
void appendIni(int dirFd, const std::string& text) {
    const UniqueFd fd(openEntry(dirFd, "info.ini", O_APPEND));
    if (!fd) {
        logger().error("Failed to write info.ini: %s.", errorText(errno));
        return;
    }
    writeEntry(fd.get(), text, "info.ini");
}

// [length, info] of a pass.
using Answer = std::pair<int, DiskCLib::PassthruResult>;

Value infoValue(const DiskCLib::PassthruResult& info) {
    return Value{{"MaxSize", info.MaxSize}, {"Result", info.Result}, {"Truncated", info.Truncated},
                 {"SCSIStatus", info.SCSIStatus}};
}

// What the items of one drive share. lib and dirFd are borrowed: the drive object and the UniqueFd
// in getSmartExtraInfo must outlive the context.
struct DriveContext {
    DiskCLib& lib;
    std::string id;
    std::string label;
    uint32_t adId;
    uint32_t pdId;
    // Serves as the unit of a log type that has no Count2Size; 0 when the drive gives no usable
    // block size.
    uint64_t blockSize;
    std::optional<std::string> mediaType;
    std::optional<std::string> manufacturer;
    int dirFd;
};

// A log type's common lengths and indexes.
struct LogType {
    // Bytes added to the length the response reports, before the second pass is sized.
    uint64_t header;
    // Bytes per count, applied alike to the CDB's length field, the response's length field and
    // MaxRawCount.
    uint64_t unit;
    std::vector<int64_t> lenIndex;
    // When set, it overrides the items' own LenIndexRespBE; when unset, each item supplies its
    // own.
    std::optional<std::vector<int64_t>> respIndex;
};

bool checkDiskProperty(const Value& item, const DriveContext& drive) {
    const auto field = [&](const char* key) {
        const auto it = item.find(key);
        return it == item.end() ? Value() : *it;
    };
    return allowedBy(field("AllowedMediaType"), drive.mediaType) &&
           allowedBy(field("AllowedManufacturer"), drive.manufacturer);
}

// Sends the item's command, reads from the answer how much data there is, and sends the command
// again with that length. For example, with a unit of 1 and a header of 4, a reported 512 makes a
// second pass of 516 bytes; a buffer of 256 cuts it to 256 and marks the answer truncated. No
// value is returned only for a CDB text that cannot be read; a bad index throws instead.
std::optional<Answer> updateCacheData(const DriveContext& drive, const LogType& type, const std::string& name,
                                      const Value& item, std::vector<uint8_t>& buf) {
    const std::string cdbStr = textOf(item, "CDBHexStr");
    std::vector<uint8_t> cdb;
    try {
        cdb = constructCDB(cdbStr);
    } catch (const std::exception&) {
        logger().exception("Failed to construct CDB: %s", cdbStr);
        logger().warning("CDB for %s is invalid, ignored.", name);
        return std::nullopt;
    }
    const std::vector<int64_t> respIndex = type.respIndex ? *type.respIndex : intList(item, "LenIndexRespBE");
    const uint64_t bufSize = buf.size();

    uint64_t first = getSasBufLenFromCmd(cdb, type.lenIndex, type.unit);
    if (first > bufSize) {
        // The CDB's allocation length must agree with what the buffer holds.
        first = bufSize;
        setCmdLenByResp(cdb, first, type.unit, type.lenIndex);
    }
    // The 32-bit cast is lossless: first is at most the buffer size, which collectSmartItems keeps
    // within 32 bits.
    Answer answer = drive.lib.libStorelibSendPassthruCmd(drive.adId, drive.pdId, cdb, buf.data(),
                                                         static_cast<uint32_t>(first));
    // Two passes are the default; only a literal false in the rule turns the second one off.
    // Without usable response indexes the first answer stands as the result.
    const bool twice = !item.contains("NeedTwiceProcess") || item["NeedTwiceProcess"] != false;
    if (!twice || !verifyIndexList(respIndex, answer.first)) return answer;

    // The reported length may exceed the buffer, so it is capped before respLength uses it as its
    // reading bound.
    const int64_t returned = std::min<int64_t>(answer.first, static_cast<int64_t>(bufSize));
    const uint64_t available = respLength(buf.data(), returned, respIndex, type.unit);
    // If adding the header would overflow, the header is left out, so the sum cannot wrap to a
    // small number and slip under the buffer check.
    uint64_t second = available > std::numeric_limits<uint64_t>::max() - type.header ? available
                                                                                       : available + type.header;
    bool truncated = false;
    if (second > bufSize) {
        logger().warning("Data size %d reduced to %d.", second, bufSize);
        second = bufSize;
        truncated = true;
    }
    logger().local(log::Level::Info, "name:%s, respLen:%d, bufLen:%d/%d, maxLen:%d", name, available, second, first,
                   bufSize);
    setCmdLenByResp(cdb, second, type.unit, type.lenIndex);
    // The substitutions apply to the second command only, and after the length is stored, so a
    // substituted byte wins if it is also a length byte.
    reformatCDB(cdb, textOf(item, "TransIndex"), textOf(item, "TransValue"));
    // The second pass overwrites the same buffer, and its length and status replace those of the
    // first, even when it fails.
    answer = drive.lib.libStorelibSendPassthruCmd(drive.adId, drive.pdId, cdb, buf.data(),
                                                  static_cast<uint32_t>(second));
    // Set only now because the assignment above has just replaced the whole result.
    if (truncated) answer.second.Truncated = 1;
    return answer;
}

std::optional<Answer> collectOneSmart(const DriveContext& drive, const LogType& type, const std::string& name,
                                      const Value& item, std::vector<uint8_t>& buf) {
    logger().info("begin to collect %s, maxLen %s", name, buf.size());
    // The mere presence of FunctionName chooses the route: such an item does not use its CDB text
    // at all.
    if (!item.contains("FunctionName")) return updateCacheData(drive, type, name, item, buf);
    const std::string function = textOf(item, "FunctionName");
    if (function != EXTENT_ERROR_LOG) {
        logger().debug("Function %s is not found.", function);
        return std::nullopt;
    }
    try {
        return Drives::collectExtentErrorLog(drive.lib, drive.adId, drive.pdId, buf.data(),
                                             static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(type.unit));
    } catch (const std::exception&) {
        logger().exception("Failed to collect %s", name);
        return std::nullopt;
    }
}

std::string itemSection(const std::string& name, const DiskCLib::PassthruResult& info) {
    return format("[%s]\nResult=0x%x\nSCSIStatus=0x%x\nMaxSize=%d\nTruncate=%s\n\n", name, info.Result,
                  info.SCSIStatus, info.MaxSize, info.Truncated != 0 ? "true" : "false");
}

// A fault in the type's own values, or in an item's MaxRawCount, throws and ends the whole type.
// Other unsuitable items are skipped and the loop goes on.
void collectSmartItems(const DriveContext& drive, const std::string& typeName, const Value& typeRule) {
    if (!typeRule.is_object()) throw KeloException(format("log type %s is no object", typeName));
    LogType type{unsignedOf(typeRule, "MoreBytes2Buf", 0), unsignedOf(typeRule, "Count2Size", drive.blockSize),
                 intList(typeRule, "LenIndexBE"), std::nullopt};
    // A null must count as absent here: intList would turn it into an empty list, and that would
    // override the items' own indexes.
    if (typeRule.contains("LenIndexRespBE") && !typeRule["LenIndexRespBE"].is_null()) {
        type.respIndex = intList(typeRule, "LenIndexRespBE");
    }
    logger().info("Begin to collect in %s, header length is %d.", typeName, type.header);
    const auto details = typeRule.find("Details");
    if (details == typeRule.end() || !details->is_object()) return;
    for (const auto& [name, item] : details->items()) {
        if (!item.is_object() || !checkDiskProperty(item, drive)) continue;
        // The name becomes both a file name and a section heading in info.ini, so refusing control
        // characters also keeps line breaks out of the heading.
        if (!isEntryName(name)) {
            logger().warning("Item name %r cannot name a file, ignored.", name);
            continue;
        }
        // A MaxRawCount of 128 at a unit of 512 gives a buffer of 65536 bytes. The library calls
        // take 32-bit lengths, hence the limit below.
        const uint64_t size = saturatingMul(unsignedOf(item, "MaxRawCount", 0), type.unit);
        if (size > std::numeric_limits<uint32_t>::max()) {
            logger().warning("Buffer of %s is too large, ignored.", name);
            continue;
        }
        // Opened before the command is sent, so a drive is not asked for data that has nowhere to
        // go. An item that fails afterwards leaves an empty file behind.
        const UniqueFd file(openEntry(drive.dirFd, name, O_TRUNC));
        if (!file) {
            logger().error("Failed to open %s: %s.", name, errorText(errno));
            continue;
        }
        std::vector<uint8_t> buf(size, 0);
        const std::optional<Answer> answer = collectOneSmart(drive, type, name, item, buf);
        if (!answer) {
            logger().error("Failed to collect %s", name);
            continue;
        }
        const auto& [length, info] = *answer;
        logger().info("Collected %s bytes for %s, info -> %s", length, name, infoValue(info));
        // Written before the length is judged, so info.ini also records the result and SCSI status
        // of commands that failed.
        appendIni(drive.dirFd, itemSection(name, info));
        if (length < 0) {
            logger().local(log::Level::Info, "Failed to collect SMART log (%s) for %s/%s, result: 0x%x, status: 0x%x.",
                           name, drive.id, drive.label, info.Result, info.SCSIStatus);
            continue;
        }
        // The library's length may be larger than the buffer; the cap keeps the write inside it.
        const size_t count = std::min<size_t>(static_cast<size_t>(length), buf.size());
        writeEntry(file.get(), std::string_view(reinterpret_cast<const char*>(buf.data()), count), name);
    }
}

}  // namespace

std::pair<int, DiskCLib::PassthruResult> Drives::collectExtentErrorLog(DiskCLib& lib, uint32_t adId, uint32_t pdId,
                                                                       uint8_t* buf, uint32_t bufLen, uint32_t unit) {
    return lib.libStorelibGetExtentErrorLog(adId, pdId, buf, bufLen, unit);
}

// Returns 404 when diskItem is no string and 500 when a directory cannot be made or opened. A
// drive that does not qualify is skipped with 200, and so are failures of single log types, which
// show only in the log.
ResultPair Drives::getSmartExtraInfo(const std::string& logDir, const Value& diskItem, const Value& smartCDBDict) {
    if (!diskItem.is_string()) {
        logger().error("Failed to get diskItem.");
        return {404, "The resource does not exist."};
    }
    const std::string id = diskItem.get<std::string>();
    // rfind with position 0 looks only at the start of the id, which makes it a prefix test.
    if (!getDiskInitOK() || id.rfind(KIND_RAID, 0) != 0) return ok200();

    const auto object = LibAdapter::getClassObjectByItems(std::string(MODEL), {diskItem, Value(), Value(), Value()});
    // Borrowed from object, which has to stay alive until the collection is over.
    auto* drive = dynamic_cast<Drives*>(object.get());
    if (drive == nullptr) {
        logger().info("Failed to get object for disk %s.", id);
        return ok200();
    }
    const Value protocol = drive->get("Protocol");
    const Value mediaType = drive->get("MediaType");
    const Value blockSize = drive->get("BlockSizeBytes");
    const Value manufacturer = drive->get("Manufacturer");
    const auto silkScreen = drive->textOf("SilkScreen");
    const Value ids = drive->getDiskCIDAndDID();

    // Each test guards the one after it: the protocol must be text before it serves as a key, and
    // the key must exist before it is looked up.
    const bool known = protocol.is_string() && smartCDBDict.is_object() && smartCDBDict.contains(protocol.get<std::string>()) &&
                       smartCDBDict[protocol.get<std::string>()].is_object();
    if (!known) {
        logger().info("Protocol %s is not supported.", protocol);
        return ok200();
    }
    logger().local(log::Level::Info, "Disk info: %s(%s), ad/pd: %d/%d, manufacturer:%s, protocol:%s, media type:%s.",
                   id, drive->get("SilkScreen"), ids[0], ids[1], manufacturer, protocol, mediaType);
    if (!silkScreen) {
        logger().info("Disk %s does not have silkScreen.", id);
        return ok200();
    }
    // Tested before the first command goes out, so a hibernating drive receives none from here.
    if (drive->isDiskSpunDown()) {
        logger().info("Disk %s is in hibernation.", id);
        return ok200();
    }
    // The conversions to 32-bit ids further down rely on both being integers.
    if (!ids[0].is_number_integer() || !ids[1].is_number_integer()) {
        logger().info("Disk %s has no controller and drive id.", id);
        return ok200();
    }
    if (!isEntryName(*silkScreen)) {
        logger().warning("Slot label %r of disk %s cannot name a directory, skipped.", *silkScreen, id);
        return ok200();
    }

    const UniqueFd logFd(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!logFd) return {500, format("Failed to create directory: %s", errorText(errno))};
    const bool made = ::mkdirat(logFd.get(), silkScreen->c_str(), SMART_FILE_MODE) == 0;
    // A directory left from an earlier collection is reused. EEXIST also covers a file or link of
    // that name, which the openat below refuses through O_DIRECTORY and O_NOFOLLOW.
    if (!made && errno != EEXIST) return {500, format("Failed to create directory: %s", errorText(errno))};
    const UniqueFd dirFd(::openat(logFd.get(), silkScreen->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return {500, format("Failed to create directory: %s", errorText(errno))};
    if (made) (void)::fchmod(dirFd.get(), SMART_FILE_MODE);

    // An absent, negative or non-integer block size counts as 0 for the calculations, while the
    // [Base] section shows the value as the drive gave it.
    const uint64_t block = blockSize.is_number_unsigned() || (blockSize.is_number_integer() && blockSize.get<int64_t>() >= 0)
                               ? blockSize.get<uint64_t>()
                               : 0;
    appendIni(dirFd.get(), format("[Base]\nInterfaceType=%s\nSerialNumber=%s\nBlockSize=%s\n\n", protocol,
                                  drive->get("SerialNumber"), blockSize));
    // A property that is no string becomes "absent", and allowedBy then lets the drive through
    // only where the rule names nothing.
    const auto optionalText = [](const Value& v) { return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt; };
    const DriveContext context{drive->lib(),
                               id,
                               *silkScreen,
                               static_cast<uint32_t>(ids[0].get<int64_t>()),
                               static_cast<uint32_t>(ids[1].get<int64_t>()),
                               block,
                               optionalText(mediaType),
                               optionalText(manufacturer),
                               dirFd.get()};
    for (const auto& [typeName, typeRule] : smartCDBDict[protocol.get<std::string>()].items()) {
        // Caught per log type, so one broken rule leaves the other types, and the files already
        // written, as they are.
        try {
            collectSmartItems(context, typeName, typeRule);
        } catch (const std::exception&) {
            logger().exception("Failed to collect disk log: %s.", typeName);
        }
    }
    return ok200();
}

}  // namespace kelo
