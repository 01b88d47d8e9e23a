#include "lib/common/agent/KeloToken.h"

#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <mutex>

namespace kelo {
namespace {

std::mutex& tokenMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& storedToken() {
    static std::string token;
    return token;
}

}  // namespace

std::optional<std::string> KeloToken::regernateToken(Clock& clock) {
    return CommonMethods::getRandomForLinux(TOKEN_BYTES, clock);
}

bool KeloToken::renewToken(Clock& clock) {
    const auto token = regernateToken(clock);
    if (!token) return false;
    const auto dispatcher = agentSharedState();
    // The dispatcher takes the token under the same lock, so the current
    // token and the one the channel compares with never differ.
    std::lock_guard lock(tokenMutex());
    storedToken() = *token;
    if (dispatcher) {
        dispatcher->setKELOToken(*token);
    } else {
        log::commonLogger().debug("No dispatcher to take the agent token.");
    }
    return true;
}

std::string KeloToken::currentToken() {
    std::lock_guard lock(tokenMutex());
    return storedToken();
}

}  // namespace kelo
