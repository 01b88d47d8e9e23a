/*
 * Turns sysfs texts and port ids into numbers, joined hexadecimal texts and type names, and keeps
 * one map of port records backed by a tab-separated file. The path is set first, then the file is
 * loaded, then rebuildMap fills a fresh map through the caller's function and merges in what the
 * former map remembered; storing is a separate call. The functions on the shared map lock the same
 * non-recursive mutex, so the function given to rebuildMap must work on its argument and not call
 * them.
 */
#include "lib/common/infiniband/Infiniband.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <mutex>
#include <sys/stat.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

struct MapState {
    std::mutex mapLock;
    Value map = Value::object();
    // The map as it stood before the latest rebuild, kept as the base for the comparison.
    Value previous = Value::object();
    std::string filePath;
    bool loaded = false;
};

MapState& state() {
    // Built on first use, which the language makes thread-safe, so the state does not depend on
    // the order of static initialisation.
    static MapState s;
    return s;
}

std::optional<std::string> textOf(const Value& record, std::string_view key) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(std::string(key));
    // Null and other non-text values count as absent, so the null fields made by mapRecord read
    // back as nullopt.
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string field(const Value& record, std::string_view key) {
    return textOf(record, key).value_or(std::string(Infiniband::ABSENT_FIELD));
}

// Reverses field(), so an absent value returns from the file as null and not as the text "None".
std::optional<std::string> loadedField(const std::string& text) {
    if (text == Infiniband::ABSENT_FIELD) return std::nullopt;
    return text;
}

}  // namespace

bool Infiniband::isHexNumber(std::string_view text) {
    // The length check refuses a bare "0x"; an upper-case "0X" is refused as well.
    if (text.size() < 3 || text.substr(0, 2) != "0x") return false;
    for (char c : text.substr(2))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

int64_t Infiniband::sysfsNumber(const std::optional<std::string>& content) {
    if (!content) return 0;
    const std::string value = text::strip(*content);
    std::optional<int64_t> number;
    // The prefix is cut off before conversion: "0x1f" with a line break is stripped, passed on as
    // "1f" and gives 31. A conversion without a result ends as 0 below.
    if (isHexNumber(value)) number = text::toInt<int64_t>(value.substr(2), 16);
    else if (text::allDigits(value)) number = text::toInt<int64_t>(value);
    return number.value_or(0);
}

std::optional<int64_t> Infiniband::getPortNumByBdf(const std::string& portId) {
    const auto parts = text::split(portId, "_");
    if (parts.size() != 3 || !text::allDigits(parts[2])) return std::nullopt;
    return text::toInt<int64_t>(parts[2]);
}

std::optional<std::string> Infiniband::joinedGroups(const std::string& content, size_t groups, size_t take) {
    const auto parts = text::split(text::strip(content), ":");
    // The second test keeps groups - take from wrapping around, as both are unsigned.
    if (parts.size() != groups || take > groups) return std::nullopt;
    std::string joined = "0x";
    // With four groups and take 2, "a:b:c:d" starts at index 2 and gives "0xcd".
    for (size_t i = groups - take; i < groups; ++i) joined += parts[i];
    return joined;
}

std::string Infiniband::getPortType(const std::string& description) {
    return text::contains(text::lower(description), "virtual function") ? "Virtual" : "Physical";
}

std::string Infiniband::setDeviceType(const Value& map, const std::string& rootBdf) {
    size_t count = 0;
    // The whole part before the first "_" is compared, so a root that is merely a prefix of
    // another one is not counted with it.
    for (const auto& [id, record] : map.items())
        if (text::split(id, "_")[0] == rootBdf) ++count;
    return std::string(count >= 2 ? MULTI_FUNCTION : SINGLE_FUNCTION);
}

Value Infiniband::mapRecord(const std::optional<std::string>& portUuid, const std::optional<std::string>& functionUuid,
                            const std::optional<std::string>& nicName, const std::optional<std::string>& address) {
    // Absent values are stored as null, so a record made here has all four keys.
    const auto orNull = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    Value record = Value::object();
    record[std::string(PORT_UUID)] = orNull(portUuid);
    record[std::string(FUNCTION_UUID)] = orNull(functionUuid);
    record[std::string(NIC_NAME)] = orNull(nicName);
    record[std::string(ADDRESS)] = orNull(address);
    return record;
}

bool Infiniband::checkUUIDNicNameMapChange(const Value& previous, Value& current) {
    // The size shows added or removed ports. With equal sizes an added port implies a missing old
    // one, which the loop over the old ids finds.
    bool changed = previous.size() != current.size();
    const std::string nicName(NIC_NAME), address(ADDRESS);
    for (const auto& [id, old] : previous.items()) {
        if (!current.contains(id)) {
            changed = true;
            continue;
        }
        Value& now = current[id];
        // With other UUIDs the id may no longer mean the same port, so the old name and address
        // are not carried over.
        if (textOf(old, FUNCTION_UUID) != textOf(now, FUNCTION_UUID) || textOf(old, PORT_UUID) != textOf(now, PORT_UUID)) {
            changed = true;
            continue;
        }
        const auto newName = textOf(now, NIC_NAME);
        // Under a new name the record keeps its address as scanned, even when that is null.
        if (newName && newName != textOf(old, NIC_NAME)) {
            changed = true;
            continue;
        }
        // Reached only when the name is the same or absent, so this either changes nothing or
        // restores the remembered name. Restoring does not count as a change: old {ib0, aa} and
        // new {null, null} end as {ib0, aa} with the result still false.
        now[nicName] = old.value(nicName, Value());
        const auto newAddress = textOf(now, ADDRESS);
        if (newAddress && newAddress != textOf(old, ADDRESS)) changed = true;
        else now[address] = old.value(address, Value());
    }
    return changed;
}

std::string Infiniband::mapFileText(const Value& map) {
    std::string out;
    for (const auto& [id, record] : map.items()) {
        out += id + "\t" + field(record, PORT_UUID) + "\t" + field(record, FUNCTION_UUID) + "\t" +
               field(record, NIC_NAME) + "\t" + field(record, ADDRESS) + "\n";
    }
    return out;
}

Value Infiniband::parseMapFile(const std::string& content) {
    Value map = Value::object();
    for (const std::string& line : text::lines(content)) {
        const auto fields = text::split(line, "\t");
        if (fields.size() != FIELD_COUNT) continue;
        // If a port id occurs on two lines, the later one wins.
        map[fields[FIELD_PORT_ID]] =
            mapRecord(loadedField(fields[FIELD_PORT_UUID]), loadedField(fields[FIELD_FUNCTION_UUID]),
                      loadedField(fields[FIELD_NIC_NAME]), loadedField(fields[FIELD_ADDRESS]));
    }
    return map;
}

void Infiniband::setMapFilePath() {
    auto& s = state();
    std::lock_guard lock(s.mapLock);
    // The first call fixes the path; later calls leave it alone.
    if (s.filePath.empty()) s.filePath = installPath(std::string(MAP_FILE));
}

void Infiniband::recoverUUIDNicNameMap() {
    auto& s = state();
    std::lock_guard lock(s.mapLock);
    if (s.loaded) return;
    // Set before the file is tried, so a missing or unreadable file is not tried again, and a
    // later call cannot replace a rebuilt map with the file's older records.
    s.loaded = true;
    if (!FileUtil::exists(s.filePath)) {
        logger().info("Infiniband mapping file is not exist.");
        return;
    }
    const auto content = FileUtil::readBytes(s.filePath);
    if (!content) {
        logger().info("Failed to load Infiniband mapping file.");
        return;
    }
    s.map = parseMapFile(*content);
    for (const auto& [id, record] : s.map.items())
        logger().info(log::unSyslog, "%s: %s", id, toPrintedText(record));
    logger().info("Infiniband mapping file load successfully.");
}

bool Infiniband::storeUUIDNicNameMap() {
    auto& s = state();
    // Held through the write, so the file shows one state of the map and two writers cannot
    // interleave.
    std::lock_guard lock(s.mapLock);
    try {
        if (!FileUtil::exists(s.filePath)) logger().info("Infiniband mapping file is not exists, create the file and store.");
        const std::string content = mapFileText(s.map);
        logger().info(log::unSyslog, "Infiniband mapping file update:%s", content);
        FileUtil::ReplaceOptions options;
        options.newFileMode = MAP_FILE_MODE;
        FileUtil::replaceFile(s.filePath, content, options);
        // An older file keeps its mode through the replacement.
        return ::chmod(s.filePath.c_str(), MAP_FILE_MODE) == 0;
    } catch (const std::exception& e) {
        logger().debug("%s", e.what());
        return false;
    }
}

bool Infiniband::rebuildMap(const std::function<void(Value& map)>& build) {
    auto& s = state();
    std::lock_guard lock(s.mapLock);
    s.previous = std::move(s.map);
    // A moved-from Value should not be relied on for its content, so the map is explicitly made an
    // empty object before build sees it.
    s.map = Value::object();
    build(s.map);
    return checkUUIDNicNameMapChange(s.previous, s.map);
}

Value Infiniband::mapCopy() {
    auto& s = state();
    std::lock_guard lock(s.mapLock);
    // The copy is made before the lock is released, so the caller can read it without locking.
    return s.map;
}

std::optional<std::string> Infiniband::getNicNameByBDF(const std::string& portId) {
    auto& s = state();
    std::lock_guard lock(s.mapLock);
    // The contains() check comes first because operator[] on a non-const object would insert the
    // missing id into the map.
    return s.map.contains(portId) ? textOf(s.map[portId], NIC_NAME) : std::nullopt;
}

std::optional<std::string> Infiniband::getMacAddressByBDF(const std::string& portId) {
    auto& s = state();
    std::lock_guard lock(s.mapLock);
    return s.map.contains(portId) ? textOf(s.map[portId], ADDRESS) : std::nullopt;
}

void Infiniband::resetMapForTest() {
    auto& s = state();
    std::lock_guard lock(s.mapLock);
    s.map = Value::object();
    s.previous = Value::object();
    s.filePath.clear();
    // Clearing the flag along with the path lets the next test set a path and load a file again.
    s.loaded = false;
}

}  // namespace kelo
