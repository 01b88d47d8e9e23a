// What the Redfish server keeps of the agent token, so that wrong tokens
// are refused without a channel request: the token the collector service
// last confirmed (compared in constant time) and the tokens it refused
// lately. A token that is neither is asked of the collector service at most
// once per CHECK_INTERVAL and refused at once in between, so that clients
// presenting wrong tokens, however many, cost the request channel (one
// connection at a time, with a pause after each) a few checks a second and
// the holder of the right token keeps its latency. Requests that present
// the token being asked wait for that answer rather than being refused: a
// renewed token arrives on several requests at once.
//
// A refusal of the kept token by any channel request (a renewed token, a
// restarted collector service) drops it.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelo {

class TokenGate {
public:
    // Tokens other than the kept one are asked at most this often.
    static constexpr std::chrono::milliseconds CHECK_INTERVAL{250};
    // A route answered from templates alone, whose token no channel request
    // checks again, trusts the kept token this long after its confirmation.
    static constexpr std::chrono::seconds CONFIRMED_FOR{1};
    // Refused tokens kept, the oldest forgotten first; longer texts are no
    // agent tokens and are not kept.
    static constexpr size_t REFUSED_KEPT = 256;
    static constexpr size_t LONGEST_KEPT = 128;

    // The collector service's answer; None when it gave none (an answer
    // that is no plug-in pair). A channel failure is thrown through.
    enum class Answer { Confirmed, Refused, None };
    using Ask = std::function<Answer(const std::string& token)>;

    enum class Verdict { Pass, Refuse, Unanswered };

    // fresh: the token must have been confirmed within CONFIRMED_FOR.
    Verdict admit(const std::string& token, bool fresh, Clock& clock, const Ask& ask);
    // A channel request with this token was refused.
    void refused(std::string_view token);
    void clear();

    // The Redfish server's gate.
    static TokenGate& process();

private:
    Verdict askNow(std::unique_lock<std::mutex>& lock, const std::string& token, Clock& clock, const Ask& ask);
    void rememberRefused(std::string_view token);
    bool isKept(std::string_view token) const;

    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<std::string> kept_;
    Clock::SteadyTime keptConfirmedAt_{};
    std::optional<Clock::SteadyTime> lastCheck_;
    // The token being asked under the interval's ration, and the answers given.
    std::optional<std::string> pending_;
    uint64_t answers_ = 0;
    Verdict lastVerdict_ = Verdict::Unanswered;
    std::set<std::string, std::less<>> refused_;
    std::deque<std::string> refusedOrder_;
};

}  // namespace kelo
