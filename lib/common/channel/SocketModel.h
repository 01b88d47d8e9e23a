// The request record of the local request channel: what a client asks the
// collector service for, written as one JSON object per connection.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <string>
#include <string_view>

namespace kelo {

// The collector service's answer to a request whose token it refuses:
// [401, TOKEN_REFUSED_TEXT].
inline constexpr std::string_view TOKEN_REFUSED_TEXT = "Failed to verify token.";

struct SocketModel {
    // Text members hold a text or null; the record keeps what the peer sent
    // so that the dispatcher compares whole values, never a coerced form.
    Value method;
    Value modelName;
    Value requestType;
    Value requestData;
    bool needList = false;
    Value item1;
    Value item2;
    Value item3;
    Value item4;
    Value func;
    Value requestToken;

    SocketModel() = default;
    SocketModel(Value method, Value modelName, Value requestType = nullptr, Value requestData = nullptr,
                bool needList = false, Value item1 = nullptr, Value item2 = nullptr, Value item3 = nullptr,
                Value item4 = nullptr, Value func = nullptr, Value requestToken = nullptr);

    // The eleven members in their order, as one line of pure ASCII JSON.
    std::string getSocketInfo() const;

    // A record from a parsed JSON object: a missing member takes its default
    // (needList false unless it is the boolean true), others are ignored.
    static SocketModel getSockModel(const Value& object);
};

}  // namespace kelo
