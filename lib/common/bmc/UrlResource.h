// The URL table of the event push: the Redfish path template of each model
// whose changes reach the BMC, from lib/common/config/URLModule.ini, loaded
// once when the collector service starts. A template is the path below the
// agent's root with "/_SoftwareName/_SoftwareID" where the plug-in path goes
// and, optionally, "item1" where the first item id goes.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class UrlResource {
public:
    static constexpr std::string_view URL_MODULE_FILE = "lib/common/config/URLModule.ini";
    static constexpr std::string_view SOFTWARE_PLACEHOLDER = "/_SoftwareName/_SoftwareID";
    static constexpr std::string_view ITEM_PLACEHOLDER = "item1";

    // Loads the table; a missing file leaves it empty. Throws JsonDecodeError
    // for a file that is not JSON, which fails the collector service's start.
    static void setUrlResourceDict();
    // The template, or none when the table is no non-empty map or lacks the
    // model.
    static std::optional<std::string> getUrlByModuleNmae(const std::string& modelName);
    // The resource URL from a template, the plug-in path ("/Sms/1") and the
    // items (an empty text counts as none).
    static std::string realUrl(std::string urlTemplate, const std::string& smsId, const std::string& item1,
                               const std::string& item2);

    static void setTableForTest(Value table);
};

}  // namespace kelo
