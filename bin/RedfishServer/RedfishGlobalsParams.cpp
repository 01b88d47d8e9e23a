// The server parameters and the address checks of RedfishGlobals.
#include "bin/RedfishServer/RedfishGlobals.h"

#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/log/Log.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kelo {

namespace {

// Guards the stored parameters. As a function-local static it is built on first call, so it does
// not depend on the start-up order of other source files.
std::mutex& paramsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference, so a caller must hold paramsMutex() for as long as it uses the
// result.
HttpServerParams& params() {
    static HttpServerParams stored;
    return stored;
}

std::string& procRoot() {
    static std::string root = "/proc";
    return root;
}

}  // namespace

// Replaces the whole set at once, so an address stored earlier through setHttpIPAddr() is lost
// unless value carries it too.
void RedfishGlobals::setServerParams(HttpServerParams value) {
    std::lock_guard lock(paramsMutex());
    params() = std::move(value);
}

// Returns a copy taken under the lock. The getters below each take their own copy, so two getter
// calls around a setServerParams() can mix old and new values; take one copy when fields must
// match.
HttpServerParams RedfishGlobals::serverParams() {
    std::lock_guard lock(paramsMutex());
    return params();
}

int64_t RedfishGlobals::getHttpPort() { return serverParams().port; }
std::string RedfishGlobals::getHttpUser() { return serverParams().user; }
std::string RedfishGlobals::getHttpIPAddr() { return serverParams().ipAddr; }

void RedfishGlobals::setHttpIPAddr(const std::string& address) {
    std::lock_guard lock(paramsMutex());
    params().ipAddr = address;
}

std::optional<std::string> RedfishGlobals::getBMCIPAddr() { return serverParams().bmcIpAddr; }
std::optional<std::string> RedfishGlobals::getKeloNetMask() { return serverParams().keloNetMask; }
std::optional<std::string> RedfishGlobals::getBMCNetMask() { return serverParams().bmcNetMask; }
bool RedfishGlobals::getHttpsFlag() { return serverParams().https; }
std::string RedfishGlobals::getHttpNicName() { return serverParams().nicName; }
Value RedfishGlobals::getKeloNicIndex() { return serverParams().nicIndex; }
bool RedfishGlobals::isNetworkVethType() { return serverParams().veth; }

int RedfishGlobals::IPFormatChk(const std::optional<std::string>& address) {
    return AddressFormat::IPFormatChk(address);
}

bool RedfishGlobals::netmaskFormatChk(const std::optional<std::string>& netmask) {
    return AddressFormat::netmaskFormatChk(netmask);
}

// A missing or unreadable file counts as "not disabled". Otherwise the trimmed text decides: "0"
// gives false, "1" gives true.
bool RedfishGlobals::checkIpv6Disable() {
    const std::string file = procRoot() + "/sys/net/ipv6/conf/veth/disable_ipv6";
    // With an error code, exists() reports a failed lookup as false instead of throwing.
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    std::ifstream in(file);
    if (!in) {
        log::httpLogger().error("Read disable_ipv6 failed.");
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        log::httpLogger().error("Read disable_ipv6 failed.");
        return false;
    }
    return CommonUtil::trimBlanks(text.str()) != "0";
}

void RedfishGlobals::setProcRootForTest(const std::string& root) { procRoot() = root; }

}  // namespace kelo
