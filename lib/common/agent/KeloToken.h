// The agent token: the random secret that every protected request on the
// local request channel must carry, and that the BMC fetches over IPMI to put
// in its Redfish requests. Each run of the KeloToken timer makes a new one;
// the dispatcher then refuses the old one.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class KeloToken {
public:
    static constexpr int TOKEN_BYTES = 32;

    virtual ~KeloToken() = default;

    // 64 lower-case hexadecimal characters from 32 random bytes; none when
    // the random source failed ten times, one second apart.
    static std::optional<std::string> regernateToken(Clock& clock = Clock::real());
    // Makes a new token and installs it as the current one and the
    // dispatcher's; false (the current token stays) when none was made.
    static bool renewToken(Clock& clock = Clock::real());
    // The token last installed; empty before the first.
    static std::string currentToken();
};

}  // namespace kelo
