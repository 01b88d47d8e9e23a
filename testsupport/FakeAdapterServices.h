// Stand-ins for what the dispatcher reaches beyond itself: the model
// registry, the collector service and the BMC link. Each records its calls
// and answers from what the test sets; the real classes replace them as
// their issues land.
#pragma once

#include "lib/common/adapter/AdapterServices.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

// Every call as the list of its arguments, the operation's name first.
class CallLog {
public:
    // The log has a lock of its own, so threads of the code under test can add calls while the
    // test reads them.
    void add(Value call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<Value> calls() const {
        std::lock_guard lock(mutex_);
        // Copied out under the lock, so the result stays as it was while other threads add more
        // calls.
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Value> calls_;
};

// Both operations log the call first and then hand the same list to the answer function, so an
// answer can tell them apart by element 0 and already finds the current call in calls().
class FakeModelRegistry : public ModelRegistry, public CallLog {
public:
    using Answer = std::function<Value(const Value& call)>;

    Value libRESTfulGetInterface(const Value& modelName, bool needList, const Value& item1, const Value& item2,
                                 const Value& item3, const Value& item4, const Value& func) override {
        // Positions matter to answers and checks: needList is element 2, the items are 3 to 6 and
        // func is 7.
        Value call = Value::array({"libRESTfulGetInterface", modelName, needList, item1, item2, item3, item4, func});
        add(call);
        return answer(call);
    }
    Value libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                              bool needList, const Value& item1, const Value& item2, const Value& item3,
                              const Value& item4) override {
        // The request type and data come before needList here, which moves it to element 4 and the
        // items to 5 to 8.
        Value call = Value::array(
            {"libRESTfulInterface", modelName, requestType, requestData, needList, item1, item2, item3, item4});
        add(call);
        return answer(call);
    }
    // Without an answer each call gives {status 200, message "ok"}.
    void setAnswer(Answer a) {
        std::lock_guard lock(answerMutex_);
        answer_ = std::move(a);
    }

private:
    Value answer(const Value& call) {
        Answer a;
        {
            std::lock_guard lock(answerMutex_);
            // Copied under the lock but called after its release: the mutex is not recursive, so
            // an answer that calls setAnswer() would otherwise lock it twice. Two threads may
            // therefore run the answer at once, and it must guard any state of its own.
            a = answer_;
        }
        if (a) return a(call);
        return Value{{"status", 200}, {"message", "ok"}};
    }
    std::mutex answerMutex_;
    Answer answer_;
};

// Each operation returns code 0 with a fixed text, whatever was called before; no started or
// stopped state is kept.
class FakeCollectorService : public CollectorService, public CallLog {
public:
    Value startTimers() override {
        // Logged as a plain string, not as a list, so a check compares the entry itself with the
        // name.
        add("startTimers");
        return Value::array({0, "Timer initialize completed."});
    }
    Value startAfterTimer() override {
        add("startAfterTimer");
        return Value::array({0, "Start after timer completed."});
    }
    Value stopTimers() override {
        add("stopTimers");
        // Runs on the caller's thread after the call is logged and before the result returns, so a
        // test can act in the middle of a stop.
        if (onStop) onStop();
        return Value::array({0, "Stop timer successfully."});
    }
    std::function<void()> onStop;
};

// The three operations that return bool share the one answer field, so they succeed or fail
// together. The fields are read without a lock: set them before another thread can call in.
class FakeSubscribeService : public SubscribeService, public CallLog {
public:
    Value subscriptionToken;  // null until set
    bool answer = true;
    Value resourceData;
    Value dataAvailable;

    // Not logged, so calls() shows no token lookups.
    Value getSubscribeToken() override { return subscriptionToken; }
    bool BMCResourceSubscribeRegister(const Value& urls, const Value& requesterId) override {
        add(Value::array({"BMCResourceSubscribeRegister", urls, requesterId}));
        return answer;
    }
    bool BMCResourceSubscribeHandle(const std::string& requestText) override {
        add(Value::array({"BMCResourceSubscribeHandle", requestText}));
        return answer;
    }
    bool TarnAlertSubscribeHandle(const std::string& requestText) override {
        add(Value::array({"TarnAlertSubscribeHandle", requestText}));
        return answer;
    }
    Value getResourceData(const Value& requesterId) override {
        add(Value::array({"getResourceData", requesterId}));
        return resourceData;
    }
    Value checkIfDataAvailable(const Value& requesterId) override {
        add(Value::array({"checkIfDataAvailable", requesterId}));
        return dataAvailable;
    }
};

// Keeps two records: calls() holds the requests, while token refreshes are only counted.
class FakeBmcLink : public BmcLink, public CallLog {
public:
    // Token requests that fail before the first that succeeds (-1: all fail).
    int failingTokenRequests = 0;
    Value regInfo{{"TarnIpStr", "169.254.0.1"}, {"TarnPortStr", "40443"}, {"TarnToken", "bmc-token"},
                  {"TarnSmsID", "/Sms/1"}, {"restfulOffLine", false}};
    // Set it to nullopt to make request() return no response at all.
    std::optional<BmcResponse> response = BmcResponse{200, "{}"};

    bool refreshToken() override {
        std::lock_guard lock(mutex_);
        // Counted before the outcome is decided, so failures count too. With failingTokenRequests
        // at 2, the first two calls return false and bring it to 0, the third returns true and
        // tokenRequests() gives 3. A negative value is never changed, so it fails for good.
        ++tokenRequests_;
        if (failingTokenRequests < 0) return false;
        if (failingTokenRequests > 0) {
            --failingTokenRequests;
            return false;
        }
        return true;
    }
    Value getRegInfo() override { return regInfo; }
    std::optional<BmcResponse> request(const std::string& token, const std::string& method, const std::string& address,
                                       const std::string& port, const std::string& path, const Value& payload,
                                       std::chrono::milliseconds timeout) override {
        // This entry begins with the token, not with an operation name: the method is element 1,
        // the path 4 and the timeout in milliseconds 6.
        add(Value::array({token, method, address, port, path, payload, timeout.count()}));
        return response;
    }
    int tokenRequests() const {
        std::lock_guard lock(mutex_);
        return tokenRequests_;
    }

private:
    // Separate from the log's private mutex of the same name; this one guards the counting of
    // token requests.
    mutable std::mutex mutex_;
    int tokenRequests_ = 0;
};

}  // namespace kelo::test
