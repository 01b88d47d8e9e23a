// PATCH of one collection timer of config/Monitor.ini (id "Monitor", the
// timer's Redfish name as sub-resource).
#pragma once

#include "lib/common/ConfigStore/PatchConfig.h"

namespace kelo {

class MonitorTimerPatchConfig : public PatchConfig {
public:
    MonitorTimerPatchConfig(Value requestData, std::string inputETag, std::string resourceId,
                            std::optional<std::string> subResourceId);

    // Applies one timer's body members to its entry: the six mapped fields
    // where both the old and the new value are not null, then
    // "TimerActionStatus" to the actions' "disableResource".
    static void applyTimerBody(Value& entry, const Value& body);
    // The file's entry name of a timer's Redfish name ("LocalEvent" is
    // "EventCheck").
    static std::string entryName(const std::string& redfishName);

protected:
    void validateEtag() override;
    void modifySchemaContent() override;
    void modifyContent() override;

    // The timer's entry in the working content; InvalidParameterException
    // when it is missing or empty.
    Value& timerEntry();
};

}  // namespace kelo
