// The IPMI manufacturer id that this BMC uses in OEM frames.
//
// Every OEM request and expected OEM answer is built with the default id;
// replaceVendorIpmiCmd puts the current id in its place. The id comes from
// Product.ini, or else from the BMC's Get Device ID answer, which is then
// stored in Product.ini for the next start (the agent never creates the file).
#pragma once

#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {

class ProductInfo {
public:
    // The maker's own enterprise number, least significant byte first.
    static constexpr ipmi::VendorId DEFAULT_VENDOR_IPMI_ID{0xE9, 0x7D, 0x00};
    static constexpr const char* PRODUCT_INI = "lib/Linux/config/Product.ini";
    static constexpr const char* VENDOR_KEY = "Vendor_for_ipmi";
    static constexpr int DEFAULT_MAX_TRY = 60;
    static constexpr std::chrono::seconds RETRY_INTERVAL{1};

    explicit ProductInfo(std::string pdtCfgFile, Clock& clock = Clock::real());

    // The process's instance, on Product.ini below the install root.
    static ProductInfo& shared();

    // The known id, else the one in Product.ini; empty while unknown.
    std::vector<uint8_t> getVendorIpmiId();
    // Asks the BMC (Get Device ID); empty when the answer is not usable.
    std::vector<uint8_t> getVendorIpmiIdByIpmi();
    // Learns the id from the BMC and stores it, up to maxTry failed tries.
    void updateVendorIpmiIdInfo(int maxTry = DEFAULT_MAX_TRY);
    // Stores the texts as Vendor_for_ipmi unless the key already has a value;
    // true when the file was written.
    bool setProductInfo(const std::vector<std::string>& vendor);
    // The frame with the current id in positions start .. end-1 (a span of
    // three); unchanged while no id is known or for a bad span.
    IpmiFrame replaceVendorIpmiCmd(IpmiFrame frame, int start, int end);
    // The id that OEM frames carry now: the current one, else the default.
    ipmi::VendorId currentVendorId();

    // The service start: blocks until the id is known or the tries ran out.
    void startRequest(const Value& requestData = nullptr);
    // Ends the tries of a start that is still running.
    void stopRequest(const Value& requestData = nullptr);

    bool vendorIpmiIdUpdateFlag() const { return vendorIpmiIdUpdateFlag_.load(); }
    const std::string& pdtCfgFile() const { return pdtCfgFile_; }

    // "0x7" for 7: how the agent writes one id byte.
    static std::string formatVendorByte(uint8_t value);
    // A hexadecimal byte value with or without "0x"; -1 when it is none.
    static int parseVendorByte(const std::string& text);

private:
    void setVendorIpmiId(std::vector<uint8_t> id);

    const std::string pdtCfgFile_;
    Clock& clock_;
    StopSignal stop_;
    mutable std::mutex idMutex_;
    std::vector<uint8_t> vendorIpmiId_;
    std::atomic<bool> vendorIpmiIdUpdateFlag_{false};
};

}  // namespace kelo
