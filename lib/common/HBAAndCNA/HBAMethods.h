// Text forms shared by the HBA port models: WWN normalisation, link speed,
// port state and the firmware version in a port's symbolic name; and the
// FC/FCoE classification of PCI functions kept for both port models.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

struct HBAMethodsClass {
    // Upper case, colons after every two characters; none for no text or a
    // text of only zeros or only F.
    static std::optional<std::string> handleWWN(const std::optional<std::string>& wwn);
    static std::string handleStr(const std::string& text);
    // Gbit/s from "16 Gbit"; 0 for "unknown", empty or no text.
    static int64_t handleLinkSpeed(const std::optional<std::string>& speed);
    // [model, firmware version] from the symbolic name; the model by the
    // vendor's maker list (Emulex: second word, QLogic: first word).
    struct Firmware {
        std::optional<std::string> model;
        std::optional<std::string> version;
    };
    static Firmware handleFirmware(const std::string& symbolicName, const std::string& vendorID,
                                   const Value& manufacturers);
    static std::string handStatus(const std::optional<std::string>& state);
};

// The process-wide classification lists of the FC and FCoE models.
struct FCoEClassification {
    enum Resource { ERROR_resource = 0, FCoE_resource = 1, FC_resource = 2 };

    static std::mutex& bdfListMutex();
    static std::vector<std::string>& fcBdfList();
    static std::vector<std::string>& fcoeBdfList();
    // The class of a function from its description and its chip entry.
    static Resource classify(const std::optional<std::string>& vendorID, const std::optional<std::string>& deviceID,
                             const std::string& description, const Value& chipTable);
    static void resetForTest();
};

}  // namespace kelo
