// The host's local date and time on Linux: the local time followed by the
// UTC offset that "date +%:z" prints (without it when the command fails).
#pragma once

#include "lib/common/agent/DateTime.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class DateTime : public kelo::DateTime {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.agent.DateTime.DateTime";

    Value getDynamicInfo(const CallArgs& items) override;

    // The offset that "date +%:z" prints, without its line feed; none when
    // the command fails.
    static std::optional<std::string> timeZoneFormat();
    // "%Y-%m-%dT%T" of the local time, followed by the offset when known;
    // the in-process answer of the model.
    static std::string currentDateTime();

    static void registerClass();
};

}  // namespace kelo::Linux
