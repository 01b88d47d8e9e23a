#include "bin/RedfishServer/auth/TokenGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using Verdict = TokenGate::Verdict;
using Answer = TokenGate::Answer;

std::string token(int n) {
    std::string text = std::to_string(n);
    text.resize(64, 'a');
    return text;
}

// The collector service: one token, every other refused; counts its checks.
struct Collector {
    std::string current;
    int asked = 0;
    TokenGate::Ask ask() {
        return [this](const std::string& t) {
            ++asked;
            return t == current ? Answer::Confirmed : Answer::Refused;
        };
    }
};

TEST(TokenGateDecisions, KeptTokenPassesOthersAreRationedRefusedOnesStayRefused) {
    TokenGate gate;
    FakeClock clock;
    Collector collector{token(1)};
    EXPECT_EQ(gate.admit(token(2), false, clock, collector.ask()), Verdict::Refuse);
    EXPECT_EQ(gate.admit(token(1), false, clock, collector.ask()), Verdict::Refuse);  // rationed: not asked
    EXPECT_EQ(collector.asked, 1);
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(gate.admit(token(1), false, clock, collector.ask()), Verdict::Pass);
    EXPECT_EQ(gate.admit(token(2), false, clock, collector.ask()), Verdict::Refuse);  // refused before
    EXPECT_EQ(collector.asked, 2);

    clock.advance(24h);
    EXPECT_EQ(gate.admit(token(1), false, clock, collector.ask()), Verdict::Pass);
    EXPECT_EQ(collector.asked, 2);
    // Trusted alone, the kept token is asked again after a second, unrationed.
    EXPECT_EQ(gate.admit(token(1), true, clock, collector.ask()), Verdict::Pass);
    EXPECT_EQ(gate.admit(token(1), true, clock, collector.ask()), Verdict::Pass);
    EXPECT_EQ(collector.asked, 3);
    clock.advance(999ms);
    EXPECT_EQ(gate.admit(token(1), true, clock, collector.ask()), Verdict::Pass);
    EXPECT_EQ(collector.asked, 3);

    // The kept token is compared whole: a part of it or more is another token.
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(gate.admit(token(1).substr(0, 63), false, clock, collector.ask()), Verdict::Refuse);
    EXPECT_EQ(gate.admit(token(1) + "a", false, clock, collector.ask()), Verdict::Refuse);
    EXPECT_EQ(collector.asked, 4);

    // A renewed token: the old one refused on a request drops it.
    collector.current = token(3);
    gate.refused(token(1));
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(gate.admit(token(1), false, clock, collector.ask()), Verdict::Refuse);
    EXPECT_EQ(gate.admit(token(3), false, clock, collector.ask()), Verdict::Pass);
    EXPECT_EQ(collector.asked, 5);
}

TEST(TokenGateDecisions, NoAnswerKeepsNothingAndAChannelFailureIsThrownThrough) {
    TokenGate gate;
    FakeClock clock;
    EXPECT_EQ(gate.admit(token(1), false, clock, [](const std::string&) { return Answer::None; }),
              Verdict::Unanswered);
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_THROW(gate.admit(token(1), false, clock,
                            [](const std::string&) -> Answer { throw std::runtime_error("channel"); }),
                 std::runtime_error);
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(gate.admit(token(1), false, clock, [](const std::string&) { return Answer::Confirmed; }), Verdict::Pass);
}

TEST(TokenGateDecisions, TheRefusedTokensKeptAreBounded) {
    TokenGate gate;
    FakeClock clock;
    for (int n = 0; n <= static_cast<int>(TokenGate::REFUSED_KEPT); ++n) gate.refused(token(n));
    int asked = 0;
    const TokenGate::Ask refuse = [&](const std::string&) {
        ++asked;
        return Answer::Refused;
    };
    // The oldest was forgotten and is asked again; the others are not.
    EXPECT_EQ(gate.admit(token(1), false, clock, refuse), Verdict::Refuse);
    EXPECT_EQ(gate.admit(token(static_cast<int>(TokenGate::REFUSED_KEPT)), false, clock, refuse), Verdict::Refuse);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(gate.admit(token(0), false, clock, refuse), Verdict::Refuse);
    EXPECT_EQ(asked, 1);
    // A text longer than any agent token is not kept.
    const std::string longText(TokenGate::LONGEST_KEPT + 1, 'z');
    gate.refused(longText);
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(gate.admit(longText, false, clock, refuse), Verdict::Refuse);
    EXPECT_EQ(asked, 2);
}

// A renewed token on several requests at once: one check, every request passes.
TEST(TokenGateThreads, RequestsWithTheTokenBeingAskedWaitForItsAnswer) {
    TokenGate gate;
    FakeClock clock;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    const TokenGate::Ask slow = [&](const std::string&) {
        asked.fetch_add(1);
        released.wait();
        return Answer::Confirmed;
    };
    std::vector<std::future<Verdict>> verdicts;
    verdicts.push_back(std::async(std::launch::async, [&] { return gate.admit(token(7), false, clock, slow); }));
    while (asked.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 8; ++i) {
        verdicts.push_back(std::async(std::launch::async, [&] { return gate.admit(token(7), false, clock, slow); }));
    }
    // Another token meanwhile is refused without a check.
    EXPECT_EQ(gate.admit(token(8), false, clock, slow), Verdict::Refuse);
    release.set_value();
    for (auto& verdict : verdicts) EXPECT_EQ(verdict.get(), Verdict::Pass);
    EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace kelo
