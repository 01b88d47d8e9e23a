// The checks of a port's configuration request before a task is made.
#include "lib/Linux/nic/Nic.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/nic/NicAddress.h"

namespace kelo::Linux {
namespace {

// A value that is not a string becomes an empty optional, so the format checks below get "no text"
// and `get` is not called on a number or an object.
std::optional<std::string> textOf(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace

// A missing key, an explicit null and a table that is not an object all come back as null, so
// callers need only one test for "not given".
Value Nic::requestMember(const Value& table, std::string_view key) {
    if (!table.is_object()) return Value();
    const auto it = table.find(std::string(key));
    return it == table.end() ? Value() : *it;
}

ResultPair Nic::checkIPAddrInfo(const Value& entry) {
    const Value origin = requestMember(entry, "AddressOrigin");
    if (origin == "DHCP") {
        if (entry.size() > 1) return {1, "DHCP configuration does not allow other parameters."};
        return {0, "Pass IPv4 address check."};
    }
    if (origin != "Static") return {1, format("Parameter AddressOrigin: %s is incorrect.", origin)};
    try {
        CommonMethods::checkParams(entry, {"Address", "SubnetMask", "AddressOrigin"});
    } catch (const std::exception& e) {
        return {1, std::string("Failed to check IPv4 address, ") + e.what()};
    }
    const Value address = requestMember(entry, "Address"), mask = requestMember(entry, "SubnetMask");
    if (AddressFormat::IPFormatChk(textOf(address)) != 1)
        return {1, format("Parameter Address: %s is incorrect.", address)};
    if (!AddressFormat::netmaskFormatChk(textOf(mask))) return {1, format("Parameter SubnetMask: %s is incorrect.", mask)};
    const Value gateway = requestMember(entry, "Gateway");
    // Null and an empty text both mean that no gateway is set, and then the segment check is
    // skipped too.
    const bool emptyGateway = gateway.is_null() || gateway == "";
    if (!emptyGateway) {
        if (AddressFormat::IPFormatChk(textOf(gateway)) != 1)
            return {1, format("Parameter Gateway: %s is incorrect.", gateway)};
        if (!NicAddress::isSameNetwokSegment(*textOf(address), *textOf(gateway),
                                             NicAddress::getNumForMask(*textOf(mask))))
            return {1, "The IPv4 address and gateway are not on the same network segment."};
    }
    return {0, "Pass IPv4 address check."};
}

// Members that are null or absent pass, since a patch may name just the settings it changes. The
// first failing check decides the result; code 0 means the request passed.
ResultPair Nic::checkPatchInfo(const Value& request, bool isVlan) {
    if (!request.is_object()) return {1, format("Request data: %s is invalid.", request)};
    if (!isVlan) {
        const Value link = requestMember(request, "LinkStatus");
        if (!link.is_null() && link != std::string(nicLinkUp) && link != std::string(nicLinkDown))
            return {1, format("Parameter LinkStatus: %s is incorrect.", link)};
    } else if (const Value enable = requestMember(request, "VLANEnable"); !enable.is_null() && !enable.is_boolean()) {
        return {1, format("Parameter VLANEnable: %s is not a Boolean value.", enable)};
    }
    const Value onBoot = requestMember(request, "OnBoot");
    if (!onBoot.is_null() && onBoot != "yes" && onBoot != "no")
        return {1, format("Parameter OnBoot: %s is incorrect.", onBoot)};
    const Value list = requestMember(request, "IPv4Addresses");
    if (!list.is_null() && !list.is_array()) return {1, format("Parameter IPv4Addresses: %s is incorrect.", list)};
    if (list.is_null() || list.empty()) return {0, "Pass patch info check."};
    // A list holding just {"AddressOrigin": "none"} has to pass here, because checkIPAddrInfo
    // accepts no origin but DHCP and Static. With a further member or a second entry it goes to
    // the loop and is refused there.
    if (list.size() == 1 && list[0].is_object() && list[0].size() == 1 && requestMember(list[0], "AddressOrigin") == "none")
        return {0, "Pass patch info check."};
    for (const Value& entry : list) {
        if (ResultPair r = checkIPAddrInfo(entry); r.code != 0) return r;
        // A DHCP entry must stand alone, wherever it is: in [Static, DHCP] the first entry passes
        // and the second one fails the request.
        if (requestMember(entry, "AddressOrigin") == "DHCP" && list.size() > 1)
            return {1, "DHCP configuration does not allow multiple IP addresses."};
    }
    return {0, "Pass patch info check."};
}

}  // namespace kelo::Linux
