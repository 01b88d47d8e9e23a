// The gate in front of every decorated route: the X-Auth-Token header must
// be present (an empty value counts as absent), the token must pass the
// token gate (auth/TokenGate.h), routes below the plug-in pair have the pair
// checked, and writes leave a requester record. The route kinds: S
// (rfAuthRequired(): the collector service verifies the token again with
// the route's own channel request), T (rfAuthRequired(false): answered from
// templates alone, so the token must have been confirmed within a second),
// none (the event receivers).
#pragma once

#include "bin/RedfishServer/RfHttp.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kelo {

using RfHandler = std::function<RfResponse(const RfRequest&)>;

class HTTPAuth {
public:
    // A text result becomes a 401 answer with that text as body.
    using ErrorCallback = std::function<std::variant<std::string, RfResponse>()>;

    HTTPAuth();
    virtual ~HTTPAuth() = default;

    std::optional<std::string> scheme;
    std::string realm = "Authentication Required";

    // The WWW-Authenticate value; the base has none.
    virtual std::optional<std::string> authenticate_header() const { return std::nullopt; }

    void basic_error_handler(ErrorCallback callback);
    // The answer to a request without a token.
    RfResponse authError() const;

private:
    ErrorCallback callback_;
};

class RfHTTPBasicOrTokenAuth : public HTTPAuth {
public:
    // Basic realm="Authentication Required" with the defaults.
    std::optional<std::string> authenticate_header() const override;

    // X-Auth-Token, or nothing when it is absent or empty.
    static std::optional<std::string> getRfToken(const RfRequest& request);

    // The decorator: wraps a handler with the gate's sequence.
    std::function<RfHandler(RfHandler)> rfAuthRequired(bool onlyCheckSms = true) const;
};

// The cap on requests served at once. A slot is taken only after the token
// presence test, so the supervisor's token-less probe always gets its 401.
class RequestSlots {
public:
    static constexpr int MAX_CONCURRENT = 64;

    class Slot {
    public:
        Slot(Slot&& other) noexcept : held_(other.held_) { other.held_ = false; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class RequestSlots;
        Slot() : held_(true) {}
        bool held_;
    };

    static std::optional<Slot> tryTake();
    // 503 {"status": 503, "message": "Service busy."}
    static RfResponse busyResponse();
    static int inUse();
};

}  // namespace kelo
