/*
 * Supplies the starting attributes of the operating system and recognises its vendor in a release
 * text. getOSVendor stores what findOSVendor returns through osInfoBag, which the derived class
 * provides; without a match the bag is not touched.
 */
#include "lib/common/OSInfo/OSInfo.h"

#include "lib/common/foundation/values/Regex.h"

namespace kelo {

Value OSInfo::initialAttributes() {
    Value a = Value::object();
    for (const char* name : {"HostName", "Domain", "UUID", "OSVersion", "KernelVersion", "Arch", "Vendor",
                             "MajorVersion", "MinorVersion", "Description", "SpMajorVersion", "SpMinorVersion"})
        a[name] = nullptr;
    // These two start with usable values, a zero and an empty list, instead of null.
    a["FaultDetailStatus"] = 0;
    a["ReadOnlyFileSystemList"] = Value::array();
    return a;
}

std::optional<std::string> OSInfo::findOSVendor(std::string_view description) {
    // Leftmost match; at one position the alternatives in the order written.
    static const Regex vendors(
        "(BigCloud|uos|KylinSec|Kylin|openSUSE|SUSE|SLES|culinux|openVelmar|NeoKylin|RedHat|Red Hat|CentOS|Ubuntu|"
        "Debian|Linx|Microsoft|XenServer|Citrix|VelmarOS|velmaros|Oracle|KRZ)");
    if (const auto m = vendors.search(description)) {
        const std::string found = m->group(description, 1);
        // The branches map different spellings to one vendor name; a match not named here is
        // returned as written.
        if (found == "RedHat") return "Red Hat";
        if (found == "SLES") return "SUSE";
        if (found == "Microsoft") return "Microsoft Corporation";
        if (found == "uos") return "UOS";
        if (found == "velmaros") return "VelmarOS";
        // Reached only because the pattern lists KylinSec before Kylin; in the other order the
        // shorter name would match first.
        if (found == "KylinSec") return "KylinSecOS";
        return found;
    }
    // Fallback for vendors not in the list. The lazy group ends at the next quote: NAME="Foo"
    // VERSION="1" gives Foo.
    static const Regex name(R"re(NAME="(.+?)")re");
    if (const auto m = name.search(description)) return m->group(description, 1);
    return std::nullopt;
}

bool OSInfo::getOSVendor(const std::string& description) {
    const auto vendor = findOSVendor(description);
    if (!vendor) return false;
    osInfoBag().setAttribute("Vendor", *vendor);
    return true;
}

}  // namespace kelo
