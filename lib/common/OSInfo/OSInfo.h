// The operating system as a resource: its attribute set and the recognition
// of the vendor from a release text, shared by every platform's collector.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class OSInfo {
public:
    virtual ~OSInfo() = default;

    // The OS attributes with their initial values, in their order.
    static Value initialAttributes();
    // The vendor a release text names, or none.
    static std::optional<std::string> findOSVendor(std::string_view description);

    // Sets Vendor from the release text; true when a vendor was found.
    bool getOSVendor(const std::string& description);

protected:
    // The collector object whose attributes these are.
    virtual Collector& osInfoBag() = 0;
};

}  // namespace kelo
