// Checks of request data (JSON objects, parameters, their types, paths,
// ports, user data). Callers reach them as CommonMethods members.
#pragma once

#include "lib/common/foundation/values/CommonValueMethods.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

struct CommonRequestChecks : CommonValueMethods {
    // --- Request data and checks ------------------------------------------
    // [0, data] for null or an object; for a text [1, "Request data is not
    // json."] unless it parses to an object, [1, "Duplicate attributes: %s."]
    // when any object in it repeats a member name, else [0, parsed object].
    static ResultPair checkJsonData(const Value& requestData);
    // The object of those members; throws KeloException("Duplicate
    // attributes: %s.") on the first repeated name.
    static Value checkDuplicateAttributes(const std::vector<std::pair<std::string, Value>>& members);
    // Throws KeloException "Invalid parameter, need %s parameters at least."
    // or "Invalid parameter, %s is needed.".
    static void checkParams(const Value& mapping, const std::vector<std::string>& names);
    enum class ParaType { String, Integer, Number, Bool, List, Dict };
    struct ParaCheck {
        std::string name;
        Value value;
        ParaType type;
        std::string typeText;
    };
    // [400, "%s is invalid because its type is not %s."] for the first entry
    // whose value is not of its type; else [200, "Check type of parameters
    // successfully."].
    static ResultPair checkParaType(const std::vector<ParaCheck>& checks);
    // Checks a LogPath: a text, not empty, not longer than maxLen, and (with
    // regStr) matching the pattern as a whole.
    static ResultPair checkPath(const Value& path, std::optional<int64_t> maxLen = std::nullopt,
                                const std::optional<std::string>& regStr = std::nullopt);
    static bool checkServerPort(const Value& port);
    static bool checkUserInfo(const Value& user, const Value& password);
    static bool checkInputValueScope(const Value& value, const Value& min, const Value& max);
    // True when the pattern matches the whole input (no multi-line mode, "$"
    // only at the very end). A pattern that does not compile gives false.
    static bool isLegalOfInputParam(std::string_view pattern, std::string_view input);
    static bool isListOfStrings(const Value& value);
    static bool isIPv4Format(std::string_view text);
};

}  // namespace kelo
