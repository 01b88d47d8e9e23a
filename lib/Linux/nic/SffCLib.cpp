/*
 * Carries each request to the optical-module library as a fixed-size record and brings back its
 * return code with the text or record it filled. `load` must succeed first: it resolves six
 * exports into one table and publishes the pointer that the calls read. Each call checks that
 * pointer, copies its names into zeroed fields, refuses a text that does not fit, and only then
 * enters the library. Apart from the published table, the calls share no changing state, so they
 * need no lock among themselves.
 */
#include "lib/Linux/nic/SffCLib.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

using EthGetAllInfo = int (*)(EthPortInfoStr*);
using SffGetDevType = int (*)(const char*, const char*, char*, uint32_t);
using CorvetSffGetDevType = int (*)(const CorvetInfoStruct*, char*, uint32_t);
using SffGetAllInfo = int (*)(SffInfoStruct*, SffArgStruct*);
using CorvetSffGetAllInfo = int (*)(const CorvetInfoStruct*, SffInfoStruct*);
using FcSffGetAllInfo = int (*)(const FCInfoStruct*, SffInfoStruct*);

// Filled by position in `load`: a new export needs the same place here and in the initializer, and
// its own test in the null check.
struct Api {
    EthGetAllInfo eth_get_all_info;
    SffGetDevType sff_get_dev_type;
    CorvetSffGetDevType corvet_sff_get_dev_type;
    SffGetAllInfo sff_get_all_info;
    CorvetSffGetAllInfo corvet_sff_get_all_info;
    FcSffGetAllInfo fc_sff_get_all_info;
};

// Published once the handle and every export are there; never unloaded.
std::mutex loadMutex;
std::atomic<const Api*> api{nullptr};

// The acquire pairs with the release store in `load`, so a thread that sees the pointer also sees
// every entry behind it.
const Api* library() { return api.load(std::memory_order_acquire); }

constexpr size_t TYPE_BUFFER_LEN = 16;

// Taking the array by reference fixes its size at compile time, so the length passed on can't
// differ from the buffer's.
std::optional<std::string> typeText(const char (&buffer)[TYPE_BUFFER_LEN]) {
    return SffCLib::fieldText(reinterpret_cast<const int8_t*>(buffer), TYPE_BUFFER_LEN);
}

Value textOrNull(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Strictly less, so at least one zero byte stays behind the text: in a 16-byte field 15 characters
// fit and 16 do not.
bool fits(std::string_view text, size_t field) { return text.size() < field; }

}  // namespace

// Keyed by the port's own driver name, not by the name handed to the library. `initSffArg` gives a
// driver missing here `GET_PART_EEPROM`.
const std::map<std::string, uint8_t, std::less<>>& SffCLib::FullDataDriversList() {
    static const std::map<std::string, uint8_t, std::less<>> drivers{
        {"ice", GET_FULL_EEPROM}, {"ulvan3", GET_FULL_EEPROM}, {"corvet3", GET_FULL_EEPROM}};
    return drivers;
}

const std::map<std::string, std::string, std::less<>>& SffCLib::SpeciaDriversList() {
    static const std::map<std::string, std::string, std::less<>> drivers{{"ice", "ice"}};
    return drivers;
}

// "ice" stays "ice"; any other name, "ulvan3" or an empty one included, becomes "ixgbe".
std::string SffCLib::libraryDriverName(const std::string& driverName) {
    const auto it = SpeciaDriversList().find(driverName);
    return it == SpeciaDriversList().end() ? std::string("ixgbe") : it->second;
}

bool SffCLib::loaded() { return library() != nullptr; }

// The lock makes a second caller wait and then find the table ready. A failure publishes nothing,
// so a later call tries again from the start.
bool SffCLib::load() {
    std::lock_guard lock(loadMutex);
    if (library()) return true;
    const std::string path = installPath(std::string(LIBRARY_PATH));
    // `RTLD_NOW` resolves the library's own undefined functions here, so a missing dependency
    // fails the load instead of a later call. `RTLD_LOCAL` keeps its symbols from resolving those
    // of libraries loaded afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Copied at once: the next dl call (the logger may make one) frees it.
        const char* text = ::dlerror();
        const std::string why = text ? text : "unknown error";
        logger().error("Failed to load %s: %s", path, why);
        return false;
    }
    auto* loadedApi = new Api{
        reinterpret_cast<EthGetAllInfo>(::dlsym(handle, "eth_get_all_info")),
        reinterpret_cast<SffGetDevType>(::dlsym(handle, "sff_get_dev_type")),
        reinterpret_cast<CorvetSffGetDevType>(::dlsym(handle, "corvet_sff_get_dev_type")),
        reinterpret_cast<SffGetAllInfo>(::dlsym(handle, "sff_get_all_info")),
        reinterpret_cast<CorvetSffGetAllInfo>(::dlsym(handle, "corvet_sff_get_all_info")),
        reinterpret_cast<FcSffGetAllInfo>(::dlsym(handle, "fc_sff_get_all_info")),
    };
    // All or nothing: the calls test only the table pointer and never a single entry.
    if (!loadedApi->eth_get_all_info || !loadedApi->sff_get_dev_type || !loadedApi->corvet_sff_get_dev_type ||
        !loadedApi->sff_get_all_info || !loadedApi->corvet_sff_get_all_info || !loadedApi->fc_sff_get_all_info) {
        logger().error("%s lacks an export of the optical-module library.", path);
        // No other thread can hold this table, as it was never published.
        delete loadedApi;
        ::dlclose(handle);
        return false;
    }
    // Must stay last: once stored, other threads may call through the table at once.
    api.store(loadedApi, std::memory_order_release);
    return true;
}

std::optional<std::string> SffCLib::fieldText(const int8_t* field, size_t size) {
    std::vector<int64_t> values;
    // The size bound matters when the library fills a field to its last byte and leaves no zero to
    // stop at.
    for (size_t i = 0; i < size && field[i] != 0; ++i) values.push_back(field[i]);
    values.push_back(0);
    return CommonMethods::arrayToStr(values);
}

bool SffCLib::copyText(int8_t* field, size_t size, std::string_view text) {
    std::memset(field, 0, size);
    if (!fits(text, size)) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

// Returns no code. An unloaded library or a name that doesn't fit gives an all-zero record, empty
// `dev_name` included; a failed call gives the record as the library left it, with the name still
// set.
EthPortInfoStr SffCLib::libEthPortGetAllInfo(const std::string& devName) {
    EthPortInfoStr record;
    std::memset(&record, 0, sizeof record);
    const Api* lib = library();
    if (!lib || !copyText(record.dev_name, sizeof record.dev_name, devName)) return record;
    const int code = lib->eth_get_all_info(&record);
    if (code != 0) logger().debug("%s eth_get_all_info failed, result:%d.", devName, code);
    return record;
}

ResultPair SffCLib::libOpticModGetType(const std::string& devName, const std::string& drvName) {
    char buffer[TYPE_BUFFER_LEN] = {};
    const std::string driver = libraryDriverName(drvName);
    const Api* lib = library();
    if (!lib) return {NOT_LOADED, Value()};
    if (!fits(devName, DEV_NAME_LEN)) return {NAME_TOO_LONG, Value()};
    const int code = lib->sff_get_dev_type(driver.c_str(), devName.c_str(), buffer, TYPE_BUFFER_LEN);
    // The text is read whatever the code says, so the caller must judge the code first.
    return {code, textOrNull(typeText(buffer))};
}

// Unlike the requests built by `initSffArg`, the driver name goes in unchanged, not mapped to
// "ice" or "ixgbe".
bool SffCLib::initCorvetInfo(CorvetInfoStruct& record, const CorvetInfo& info) {
    std::memset(&record, 0, sizeof record);
    const bool ok = copyText(record.dev_name, DEV_NAME_LEN, info.nicName) &&
                    copyText(record.drv_name, DEV_NAME_LEN, info.driverName) &&
                    copyText(record.card_name, DEV_NAME_LEN, info.cardName) &&
                    copyText(record.port_name, DEV_NAME_LEN, info.portName) &&
                    copyText(record.tool_name, DEV_NAME_LEN, info.toolName);
    // The chain stops at the first misfit, with earlier names already copied: a 16-character card
    // name would leave device and driver set. Wiping avoids a half-filled record.
    if (!ok) std::memset(&record, 0, sizeof record);
    return ok;
}

ResultPair SffCLib::libCorvetSffGetType(const std::optional<CorvetInfo>& info) {
    // Shares its code with `NOT_LOADED`; only the empty text, instead of null, tells the two
    // apart.
    if (!info) return {-1, ""};
    CorvetInfoStruct record;
    const Api* lib = library();
    if (!lib) return {NOT_LOADED, Value()};
    if (!initCorvetInfo(record, *info)) return {NAME_TOO_LONG, Value()};
    char buffer[TYPE_BUFFER_LEN] = {};
    const int code = lib->corvet_sff_get_dev_type(&record, buffer, TYPE_BUFFER_LEN);
    return {code, textOrNull(typeText(buffer))};
}

bool SffCLib::initSffArg(SffArgStruct& arg, const std::string& devName, const std::string& drvName,
                         const SffInfoStruct* previous, const std::optional<std::string>& typeHint) {
    std::memset(&arg, 0, sizeof arg);
    if (!copyText(arg.sff_type.drv_name, DEV_NAME_LEN, libraryDriverName(drvName)) ||
        !copyText(arg.sff_type.dev_name, DEV_NAME_LEN, devName)) {
        std::memset(&arg, 0, sizeof arg);
        return false;
    }
    // A first read carries only the two names. The zeroed `add_search_flag` then equals
    // `GET_FULL_EEPROM`, so it asks for the whole module.
    if (!previous) return true;
    if (typeHint && !typeHint->empty()) {
        // The result is not checked: a hint of 16 characters or more leaves the type empty and the
        // request still goes out.
        copyText(arg.sff_type.dev_type, DEV_NAME_LEN, *typeHint);
    } else if (fieldText(previous->dev_type)) {
        std::memcpy(arg.sff_type.dev_type, previous->dev_type, DEV_NAME_LEN);
    }
    arg.len = previous->eeprom_length;
    // Looked up by the unmapped name: "ulvan3" travels as "ixgbe" yet still gets 0 (full), while
    // "ixgbe" itself gets 1 (part).
    const auto full = FullDataDriversList().find(drvName);
    arg.add_search_flag = full == FullDataDriversList().end() ? GET_PART_EEPROM : full->second;
    // What the last read found supported is handed back, so `previous` should come from the same
    // port.
    arg.support_curr_flag = previous->sff_diag_curr.support_flag;
    arg.support_aw_flag = previous->support_flag;
    return true;
}

SffInfoResult SffCLib::libOpticModGetInfo(const std::string& devName, const std::string& drvName,
                                          const SffInfoStruct* previous, const std::optional<std::string>& typeHint) {
    SffArgStruct arg;
    const Api* lib = library();
    if (!lib) return {NOT_LOADED, std::nullopt};
    if (!initSffArg(arg, devName, drvName, previous, typeHint)) return {NAME_TOO_LONG, std::nullopt};
    SffInfoStruct out;
    std::memset(&out, 0, sizeof out);
    const int code = lib->sff_get_all_info(&out, &arg);
    // The record is returned even with a nonzero code, so its presence doesn't prove a successful
    // read.
    return {code, out};
}

SffInfoResult SffCLib::libCorvetSffGetInfo(const std::optional<CorvetInfo>& info) {
    if (!info) return {-1, std::nullopt};
    CorvetInfoStruct record;
    const Api* lib = library();
    if (!lib) return {NOT_LOADED, std::nullopt};
    if (!initCorvetInfo(record, *info)) return {NAME_TOO_LONG, std::nullopt};
    SffInfoStruct out;
    std::memset(&out, 0, sizeof out);
    const int code = lib->corvet_sff_get_all_info(&record, &out);
    return {code, out};
}

// The EEPROM text may have at most 2047 characters, which is 1023 whole bytes in hex; a longer one
// is refused, not cut.
bool SffCLib::initFCInfo(FCInfoStruct& record, const FCInfo& info) {
    std::memset(&record, 0, sizeof record);
    const bool ok = copyText(record.drv_name, DEV_NAME_LEN, info.driverName) &&
                    copyText(record.port_name, DEV_NAME_LEN, info.portName) &&
                    copyText(record.eeprom_data, SFF_EEPROM_LEN, info.eepromData);
    if (!ok) std::memset(&record, 0, sizeof record);
    return ok;
}

SffInfoResult SffCLib::libFCSffGetInfo(const std::optional<FCInfo>& info) {
    if (!info) return {-1, std::nullopt};
    // Large: kept off the collector thread's stack.
    auto record = std::make_unique<FCInfoStruct>();
    const Api* lib = library();
    if (!lib) return {NOT_LOADED, std::nullopt};
    if (!initFCInfo(*record, *info)) return {NAME_TOO_LONG, std::nullopt};
    SffInfoStruct out;
    std::memset(&out, 0, sizeof out);
    const int code = lib->fc_sff_get_all_info(record.get(), &out);
    return {code, out};
}

}  // namespace kelo::Linux
