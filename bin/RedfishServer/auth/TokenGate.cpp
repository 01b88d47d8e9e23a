/*
 * Settles a token from the kept one or the refused set where it can, and otherwise asks through
 * the caller's function. One mutex guards the state and is released while that function runs, so
 * the holder of the kept token is not held up by another token's check. Answers update the kept
 * token and the refused set, which refused() also changes from outside.
 */
#include "bin/RedfishServer/auth/TokenGate.h"

#include "lib/common/foundation/files/CommonMethods.h"

namespace kelo {

bool TokenGate::isKept(std::string_view token) const { return kept_ && CommonMethods::sameSecret(token, *kept_); }

TokenGate::Verdict TokenGate::admit(const std::string& token, bool fresh, Clock& clock, const Ask& ask) {
    std::unique_lock lock(mutex_);
    if (isKept(token)) {
        // Confirmed at 10.0 s, a fresh check at 10.9 s passes at once and one at 11.0 s asks
        // again.
        if (!fresh || clock.monotonic() - keptConfirmedAt_ < CONFIRMED_FOR) return Verdict::Pass;
        // Only a holder of the kept token gets here: its checks are not rationed.
        return askNow(lock, token, clock, ask);
    }
    if (refused_.find(token) != refused_.end()) return Verdict::Refuse;
    if (pending_ && CommonMethods::sameSecret(token, *pending_)) {
        const uint64_t awaited = answers_ + 1;
        answered_.wait(lock, [&] { return answers_ >= awaited; });
        return lastVerdict_;
    }
    // Refused here without being remembered, so the same token can still be asked later: after a
    // check at 0 ms, one at 200 ms is refused and one at 250 ms is asked.
    if (pending_ || (lastCheck_ && clock.monotonic() - *lastCheck_ < CHECK_INTERVAL)) return Verdict::Refuse;
    lastCheck_ = clock.monotonic();
    pending_ = token;
    Verdict verdict = Verdict::Unanswered;
    try {
        verdict = askNow(lock, token, clock, ask);
    } catch (...) {
        // askNow() has locked again before throwing. Were pending_ left set, other new tokens
        // would be refused from then on and this one would wait for an answer that does not come.
        pending_.reset();
        lastVerdict_ = Verdict::Unanswered;
        ++answers_;
        answered_.notify_all();
        throw;
    }
    pending_.reset();
    lastVerdict_ = verdict;
    ++answers_;
    answered_.notify_all();
    return verdict;
}

TokenGate::Verdict TokenGate::askNow(std::unique_lock<std::mutex>& lock, const std::string& token, Clock& clock,
                                     const Ask& ask) {
    // The lock is held on entry and again on leaving, by exception too. kept_ may change in
    // between, which is why it is compared again after a refusal.
    lock.unlock();
    Answer answer = Answer::None;
    try {
        answer = ask(token);
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
    switch (answer) {
        case Answer::Confirmed:
            // The collector service holds one agent token: this one replaces the kept one.
            kept_ = token;
            keptConfirmedAt_ = clock.monotonic();
            return Verdict::Pass;
        case Answer::Refused:
            if (isKept(token)) kept_.reset();
            rememberRefused(token);
            return Verdict::Refuse;
        case Answer::None: break;
    }
    return Verdict::Unanswered;
}

void TokenGate::refused(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (isKept(token)) kept_.reset();
    rememberRefused(token);
}

void TokenGate::rememberRefused(std::string_view token) {
    // Skipping known tokens keeps the set and the queue in step, one queue entry per token. The
    // 257th token pushes out the oldest.
    if (token.size() > LONGEST_KEPT || refused_.find(token) != refused_.end()) return;
    refused_.emplace(token);
    refusedOrder_.emplace_back(token);
    if (refusedOrder_.size() > REFUSED_KEPT) {
        refused_.erase(refusedOrder_.front());
        refusedOrder_.pop_front();
    }
}

void TokenGate::clear() {
    // pending_ and answers_ are left alone, so a check under way still ends normally and wakes its
    // waiters.
    std::lock_guard lock(mutex_);
    kept_.reset();
    lastCheck_.reset();
    refused_.clear();
    refusedOrder_.clear();
}

TokenGate& TokenGate::process() {
    static TokenGate gate;
    return gate;
}

}  // namespace kelo
