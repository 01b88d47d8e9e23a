#include "lib/common/bmc/ProductInfo.h"

#include "lib/common/foundation/InstallRoot.h"
#include "lib/common/foundation/Log.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Value loadJson(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    auto value = parseJsonText(text);
    if (!value) throw std::runtime_error(path + " is not JSON");
    return *value;
}

// Replaces the file through a temporary file beside it, keeping its mode, so
// that a crash leaves the old or the new content and never half of one.
void storeJson(const std::string& path, const Value& value) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temp = dir + "/~" + name;
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) throw std::runtime_error("cannot create " + temp);
    const std::string text = toJsonText(value);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path);
    }
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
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
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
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
        const auto entry = content.is_object() ? content.find(VENDOR_KEY) : content.end();
        if (entry == content.end() || (entry->is_array() && entry->empty())) return {};
        // Three bytes or nothing: a span of another length would shift every
        // byte after the id in the frames it is put into.
        if (!entry->is_array() || entry->size() != DEFAULT_VENDOR_IPMI_ID.size())
            throw std::runtime_error("malformed vendor id");
        std::vector<uint8_t> id;
        for (const auto& text : *entry) {
            const int value = text.is_string() ? parseVendorByte(text.get<std::string>()) : -1;
            if (value < 0) throw std::runtime_error("malformed vendor id");
            id.push_back(static_cast<uint8_t>(value));
        }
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
