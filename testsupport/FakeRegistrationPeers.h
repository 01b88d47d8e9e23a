// Recording stand-ins for what the registration with the BMC reaches beyond
// the IPMI channel: the dispatcher's shared state, the HTTPS client towards
// the BMC and the subscriptions. Each records its calls as lists (the
// operation's name first) and answers from what the test sets.
#pragma once

#include "lib/common/bmc/RegistrationPeers.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

// Lets registration code run in a test against three peers that share no state with each other.
// Each peer inherits its own call list from this base, and an operation that records does so
// before it answers, so a test can check what was called and in which order. What the test sets
// for the answers lives beside the list, under a second lock or in atomics. Reading the list gives
// a copy, which stays fixed while other threads go on recording. Clearing it leaves the prepared
// answers and stored values as they are.
class RecordedCalls {
public:
    void record(Value call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<Value> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls of that operation.
    std::vector<Value> calls(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Value> matching;
        for (const auto& call : calls_) {
            // Entries that are not lists, or are empty, are passed over before element 0 is read.
            if (call.is_array() && !call.empty() && call[0] == name) matching.push_back(call);
        }
        return matching;
    }
    size_t count(const std::string& name) const { return calls(name).size(); }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Value> calls_;
};

// Some setters only leave an entry, others also keep the value for a getter. The list's lock and
// stateMutex_ are taken one after the other, never nested, so there is no lock order to keep
// between them.
class FakeAgentSharedState : public AgentSharedState, public RecordedCalls {
public:
    void setTARNRegInfo(const Value& regInfo) override { record(Value::array({"setTARNRegInfo", regInfo})); }
    void setTARNSmsInfo(const Value& nameAndId) override { record(Value::array({"setTARNSmsInfo", nameAndId})); }
    void setRestartRedfishInfo(bool restart) override { record(Value::array({"setRestartRedfishInfo", restart})); }
    void setEventReportConf(const Value& subscription) override {
        // The entry is made before the value is stored, so another thread that already sees the
        // call in the list may for a moment still read the old subscription.
        record(Value::array({"setEventReportConf", subscription}));
        std::lock_guard lock(stateMutex_);
        eventReportConf_ = subscription;
    }
    Value getEventReportConf() override {
        std::lock_guard lock(stateMutex_);
        return eventReportConf_;
    }
    Value getKeloNicInfo() override {
        std::lock_guard lock(stateMutex_);
        return nicInfo_;
    }
    // Called by the test to prepare what getKeloNicInfo() returns; neither of the two leaves an
    // entry.
    void setKeloNicInfo(Value nicInfo) {
        std::lock_guard lock(stateMutex_);
        nicInfo_ = std::move(nicInfo);
    }
    void setKELOToken(const std::string& token) override {
        // Recorded by its length only: a token never sits in a record.
        record(Value::array({"setKELOToken", token.size()}));
        std::lock_guard lock(stateMutex_);
        token_ = token;
    }
    // The way for a test to check the token itself, as the list has just its length, for example
    // 64 for the default generated one.
    std::string keloToken() {
        std::lock_guard lock(stateMutex_);
        return token_;
    }
    std::optional<std::string> regernateToken() override {
        record(Value::array({"regernateToken"}));
        std::lock_guard lock(stateMutex_);
        // Hands out the prepared token without storing it: keloToken() changes only through
        // setKELOToken().
        return generatedToken_;
    }
    // Give nullopt to have regernateToken() return no token.
    void setGeneratedToken(std::optional<std::string> token) {
        std::lock_guard lock(stateMutex_);
        generatedToken_ = std::move(token);
    }
    using BmcAnswer = std::function<Value(const std::string& path, const std::string& method, const Value& payload)>;
    Value redfishToBmcGet(const std::string& path, int timeoutSeconds, const std::string& method,
                          const Value& payload) override {
        // The timeout goes into the entry, but the answer function is not given it.
        record(Value::array({"redfishToBmcGet", path, timeoutSeconds, method, payload}));
        BmcAnswer answer;
        {
            std::lock_guard lock(stateMutex_);
            // Copied out so that it runs without the lock: an answer may then call keloToken() or
            // setKeloNicInfo(), which lock stateMutex_ themselves.
            answer = bmcAnswer_;
        }
        // With no answer set, the result is the value false, not null or an empty object.
        return answer ? answer(path, method, payload) : Value(false);
    }
    void setBmcAnswer(BmcAnswer answer) {
        std::lock_guard lock(stateMutex_);
        bmcAnswer_ = std::move(answer);
    }

private:
    std::mutex stateMutex_;
    Value eventReportConf_;
    Value nicInfo_;
    std::string token_;
    std::optional<std::string> generatedToken_ = std::string(64, 'a');
    BmcAnswer bmcAnswer_;
};

class FakeBmcRestClient : public BmcRestClient, public RecordedCalls {
public:
    using Answer = std::function<std::optional<BmcRestResponse>(const Value& call)>;

    std::optional<BmcRestResponse> request(const std::string& method, const std::string& address,
                                           const std::string& port, const std::string& path, const Value& body,
                                           const std::string& token, std::chrono::milliseconds timeout) override {
        // The method is element 1, the path 4, the body 5 and the timeout in milliseconds 7; the
        // answer function gets this same list.
        Value call = Value::array({"request", method, address, port, path, body, token, timeout.count()});
        record(call);
        // Held while the answer function runs, so requests are answered one at a time. That
        // function must not call queueAnswer() or setAnswer(), which would lock the same mutex
        // again; calls() uses another lock and may be read.
        std::lock_guard lock(answerMutex_);
        // A queued nullopt counts as an answer: it is taken off and returned, and the answer
        // function is not asked.
        if (!answers_.empty()) {
            auto answer = answers_.front();
            answers_.pop_front();
            return answer;
        }
        return answer_ ? answer_(call) : std::nullopt;
    }
    // Answers in order, one per request; then the answer function, if any.
    void queueAnswer(std::optional<BmcRestResponse> answer) {
        std::lock_guard lock(answerMutex_);
        answers_.push_back(std::move(answer));
    }
    void setAnswer(Answer answer) {
        std::lock_guard lock(answerMutex_);
        answer_ = std::move(answer);
    }

private:
    std::mutex answerMutex_;
    std::deque<std::optional<BmcRestResponse>> answers_;
    Answer answer_;
};

// The outcomes are atomics, so a test can switch them while another thread is calling in.
class FakeBmcSubscriptions : public BmcSubscriptions, public RecordedCalls {
public:
    std::atomic<bool> needSubscribe{false};
    std::atomic<bool> subscribeSucceeds{true};
    std::atomic<bool> alertSubscribeSucceeds{true};

    void delHistorySubscription() override { record(Value::array({"delHistorySubscription"})); }
    bool postSubscribeRegister(bool isAlert) override {
        record(Value::array({"postSubscribeRegister", isAlert}));
        // Alerts have a flag of their own, so a test can fail one kind of subscription and let the
        // other succeed.
        return isAlert ? alertSubscribeSucceeds.load() : subscribeSucceeds.load();
    }
    bool isNeedSubscribe() override {
        // Even this query leaves an entry, so code that polls it adds one per call.
        record(Value::array({"isNeedSubscribe"}));
        return needSubscribe.load();
    }
    bool handleHealthEvent() override {
        record(Value::array({"handleHealthEvent"}));
        return true;
    }
    // A fixed span that leaves no entry, so reading it does not disturb checks on the list.
    std::chrono::seconds checkDuration() const override { return std::chrono::seconds(300); }
    void setCheckReportAlertTime(Clock::SystemTime until) override {
        // Recorded as a whole number of seconds since the epoch, with the fraction cut off: 12.9
        // seconds gives 12. The time is not kept for anything else.
        record(Value::array({"setCheckReportAlertTime",
                             std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count()}));
    }
    void setDoneGetBMCAlert(bool done) override { record(Value::array({"setDoneGetBMCAlert", done})); }
};

}  // namespace kelo::test
