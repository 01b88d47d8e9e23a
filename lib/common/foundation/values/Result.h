// The result pair: [code, payload]. Code 0 or 200 is success; any other code
// is a failure whose payload holds the message.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

struct ResultPair {
    int64_t code = 0;
    Value data;

    ResultPair() = default;
    ResultPair(int64_t c, Value d) : code(c), data(std::move(d)) {}

    bool ok() const { return code == 0 || code == 200; }
    // The payload as text (str()), for messages.
    std::string message() const { return toDisplayText(data); }
    Value toValue() const { return Value::array({code, data}); }

    // A list of two elements whose first is an integer; nullopt otherwise.
    static std::optional<ResultPair> fromValue(const Value& value) {
        if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer()) return std::nullopt;
        return ResultPair(value[0].get<int64_t>(), value[1]);
    }

    bool operator==(const ResultPair&) const = default;
};

}  // namespace kelo
