// The event push to the BMC: when the dispatcher's change detection finds a
// resource added, changed or removed, one Redfish event naming the
// resource's URL is posted to the destination the BMC gave when it
// subscribed to the agent. Only tries that got no answer at all count
// towards the offline state: ten in a row mark the agent's event link
// offline (the registration's heartbeat tells the BMC) and drop the BMC's
// subscription until the BMC subscribes again.
//
// One instance serves the process (shared()); tests make their own.
#pragma once

#include "lib/common/bmc/ClassREST.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelo {

class RegInfo;

class EventRequest {
public:
    static constexpr int OFFLINE_FAILURES = 10;
    static constexpr int FAILURE_COUNT_CAP = 11;

    struct Context {
        Clock* clock = nullptr;      // the real clock when null
        RegInfo* regInfo = nullptr;  // RegInfo::shared() when null
    };

    EventRequest();
    explicit EventRequest(Context context);
    ~EventRequest();
    EventRequest(const EventRequest&) = delete;
    EventRequest& operator=(const EventRequest&) = delete;

    static EventRequest& shared();

    // Sends one event of the type for the model's resource of item1/item2
    // (item3 and item4 only reach a log line); true when the BMC answered 200.
    bool restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                  const std::array<Value, 4>& items);
    // [0, the resource URL] or [1, why not].
    ResultPair getRealUrl(const std::string& modelName, const Value& item1 = nullptr, const Value& item2 = nullptr);
    // 0 after an answered try, 1 after a try without answer.
    void setfailNumCount(int flag);
    int failNumCount() const;

    // Ends the pauses between tries (the collector service's stop).
    void stop();

private:
    struct Target {
        std::string ip, port, smsId, url;
    };
    // Steps shared with getRealUrl: the BMC's address, the template, the URL.
    std::optional<Target> resolve(const std::string& modelName, const Value& item1, const Value& item2,
                                  std::string& failure) const;
    RegInfo& regInfo() const;

    Context context_;
    Clock* clock_;
    StopSignal stop_;

    std::mutex clientMutex_;
    std::unique_ptr<ClassREST> client_;

    mutable std::mutex failNumCountMutex;
    int failNumCount_ = 0;
};

}  // namespace kelo
