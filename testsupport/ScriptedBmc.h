// A BMC link whose Redfish answers a test scripts per method and path, and
// which keeps every request it got.
#pragma once

#include "bin/adapter/AdapterServices.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {

// The BMC's answers per method and path, in order; the last one stays. No
// answer (none) is a BMC that did not reply.
class ScriptedBmc : public BmcLink {
public:
    using Answer = std::optional<BmcResponse>;
    void script(const std::string& method, const std::string& path, std::deque<Answer> answers) {
        std::lock_guard lock(mutex_);
        answers_[method + " " + path] = std::move(answers);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    Value payloadOf(const std::string& call) const {
        std::lock_guard lock(mutex_);
        const auto it = payloads_.find(call);
        return it == payloads_.end() ? Value() : it->second;
    }

    bool refreshToken() override { return true; }
    Value getRegInfo() override {
        return Value{{"TarnIpStr", "169.254.0.1"}, {"TarnPortStr", "40443"}, {"TarnToken", "bmc-token"},
                     {"TarnSmsID", "/Sms/1"}, {"restfulOffLine", false}};
    }
    std::optional<BmcResponse> request(const std::string&, const std::string& method, const std::string&,
                                       const std::string&, const std::string& path, const Value& payload,
                                       std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        const std::string key = method + " " + path;
        calls_.push_back(key);
        payloads_[key] = payload;
        auto it = answers_.find(key);
        if (it == answers_.end() || it->second.empty()) return BmcResponse{404, "{}"};
        Answer answer = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return answer;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Answer>> answers_;
    std::map<std::string, Value> payloads_;
    std::vector<std::string> calls_;
};

}  // namespace kelo::test
