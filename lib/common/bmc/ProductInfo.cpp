/*
 * Supplies the three-byte vendor id for OEM frames from memory, from a JSON file, or from the BMC
 * itself. A start copies the file's id into memory and asks the BMC when there is none; an id
 * learned that way is put in memory first and then offered to the file. Frame patching and
 * currentVendorId share the same lookup and fall back to the default bytes while nothing is known.
 * idMutex_ guards the in-memory copy alone, so file access and IPMI traffic run without it. A stop
 * request ends the retries.
 */
#include "lib/common/bmc/ProductInfo.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"

#include <charconv>
#include <stdexcept>
#include <sys/stat.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Product.ini is JSON, plain or hex-encoded.
Value loadJson(const std::string& path) {
    auto value = JsonFile::load(path);
    if (!value) throw std::runtime_error(path + " is missing");
    return *value;
}

void storeJson(const std::string& path, const Value& value) {
    if (!JsonFile::store(path, value)) throw std::runtime_error("cannot write " + path);
}

}  // namespace

ProductInfo::ProductInfo(std::string pdtCfgFile, Clock& clock) : pdtCfgFile_(std::move(pdtCfgFile)), clock_(clock) {}

ProductInfo& ProductInfo::shared() {
    static ProductInfo instance(installPath(PRODUCT_INI));
    return instance;
}

std::string ProductInfo::formatVendorByte(uint8_t value) { return kelo::format("0x%x", static_cast<int>(value)); }

int ProductInfo::parseVendorByte(const std::string& text) {
    std::string_view digits = text;
    // The prefix goes only when something follows it: "0x7d" becomes "7d", while a bare "0x" stays
    // whole, parses as 0 up to the x and is rejected by the end check below.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // The whole text must be consumed, so "7dz" is refused, and "1ff" parses to 511 and fails the
    // range test instead of being cut to one byte.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 0xFF) return -1;
    return static_cast<int>(value);
}

void ProductInfo::setVendorIpmiId(std::vector<uint8_t> id) {
    std::lock_guard lock(idMutex_);
    vendorIpmiId_ = std::move(id);
}

std::vector<uint8_t> ProductInfo::getVendorIpmiId() {
    {
        std::lock_guard lock(idMutex_);
        if (!vendorIpmiId_.empty()) return vendorIpmiId_;
    }
    if (!fileExists(pdtCfgFile_)) return {};
    try {
        const Value content = loadJson(pdtCfgFile_);
        // Content that is not an object takes end() as well, so it reads as a missing key and
        // gives an empty id without an error in the log.
        const auto entry = content.is_object() ? content.find(VENDOR_KEY) : content.end();
        if (entry == content.end() || (entry->is_array() && entry->empty())) return {};
        // Three bytes or nothing: a span of another length would shift every
        // byte after the id in the frames it is put into.
        if (!entry->is_array() || entry->size() != DEFAULT_VENDOR_IPMI_ID.size())
            throw std::runtime_error("malformed vendor id");
        std::vector<uint8_t> id;
        for (const auto& text : *entry) {
            // An element that is not a string becomes -1, so one bad element rejects the whole
            // list rather than yielding a shorter id.
            const int value = text.is_string() ? parseVendorByte(text.get<std::string>()) : -1;
            if (value < 0) throw std::runtime_error("malformed vendor id");
            id.push_back(static_cast<uint8_t>(value));
        }
        // The id is returned but not remembered here; startRequest puts it in memory, and until
        // then a lookup reads the file again.
        return id;
    } catch (...) {
        logger().error("Failed to get Vendor_for_ipmi from file: %s", pdtCfgFile_);
        return {};
    }
}

std::vector<uint8_t> ProductInfo::getVendorIpmiIdByIpmi() {
    const auto id = ipmi::parseDeviceIdVendor(sendIpmiCmd(ipmi::getDeviceIdRequest()));
    if (!id) return {};
    return {id->begin(), id->end()};
}

void ProductInfo::updateVendorIpmiIdInfo(int maxTry) {
    int failed = 0;
    // An unusable answer and a failed store draw on the same count, and the pause between tries
    // doubles as the wait for a stop.
    while (failed < maxTry && !vendorIpmiIdUpdateFlag_ && !stop_.requested()) {
        const auto id = getVendorIpmiIdByIpmi();
        if (id.empty()) {
            ++failed;
            if (stop_.waitFor(clock_, RETRY_INTERVAL)) break;
            continue;
        }
        // In use from here on, also when it cannot be stored.
        setVendorIpmiId(id);
        std::vector<std::string> texts;
        for (uint8_t b : id) texts.push_back(formatVendorByte(b));
        if (setProductInfo(texts)) {
            vendorIpmiIdUpdateFlag_ = true;
        } else {
            ++failed;
            if (stop_.waitFor(clock_, RETRY_INTERVAL)) break;
        }
    }
}

bool ProductInfo::setProductInfo(const std::vector<std::string>& vendor) {
    if (!fileExists(pdtCfgFile_) || vendor.empty()) return false;
    try {
        Value content = loadJson(pdtCfgFile_);
        if (!content.is_object()) throw std::runtime_error("not an object");
        const auto entry = content.find(VENDOR_KEY);
        // A missing key, null, [] and "" count as unset. With another value the file is written
        // back with that value kept, and the result is still true.
        if (entry == content.end() || entry->is_null() || (entry->is_array() && entry->empty()) ||
            (entry->is_string() && entry->get_ref<const std::string&>().empty())) {
            content[VENDOR_KEY] = vendor;
        }
        storeJson(pdtCfgFile_, content);
        return true;
    } catch (...) {
        logger().error("Failed to set vendor info");
        return false;
    }
}

IpmiFrame ProductInfo::replaceVendorIpmiCmd(IpmiFrame frame, int start, int end) {
    const int span = static_cast<int>(DEFAULT_VENDOR_IPMI_ID.size());
    // The end is exclusive: start 5 and end 8 cover bytes 5, 6 and 7. The check comes before the
    // copy, which would otherwise write past the frame.
    if (start < 0 || end > static_cast<int>(frame.size()) || end - start != span) {
        logger().error("Wrong parameter.");
        return frame;
    }
    const auto id = getVendorIpmiId();
    if (id.size() != DEFAULT_VENDOR_IPMI_ID.size()) return frame;
    std::copy(id.begin(), id.end(), frame.begin() + start);
    return frame;
}

ipmi::VendorId ProductInfo::currentVendorId() {
    const auto id = getVendorIpmiId();
    if (id.size() != DEFAULT_VENDOR_IPMI_ID.size()) return DEFAULT_VENDOR_IPMI_ID;
    return {id[0], id[1], id[2]};
}

void ProductInfo::startRequest(const Value&) {
    // Without the reset, a stop from an earlier run would end this run's tries before the first
    // one.
    stop_.reset();
    setVendorIpmiId(getVendorIpmiId());
    bool known = false;
    {
        std::lock_guard lock(idMutex_);
        known = !vendorIpmiId_.empty();
    }
    if (!known) updateVendorIpmiIdInfo();
}

void ProductInfo::stopRequest(const Value&) { stop_.request(); }

}  // namespace kelo
