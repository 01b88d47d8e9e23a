// What the agent knows about the BMC from IPMI: whether it is of the third
// generation, which changes the frames some senders use.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <mutex>
#include <optional>

namespace kelo {

class IpmiMgmt {
public:
    // A failed query is not remembered; the BMC is asked again at most this
    // often, so one lost answer does not decide for the rest of the process.
    static constexpr std::chrono::seconds RETRY_INTERVAL{60};

    explicit IpmiMgmt(Clock& clock = Clock::real());

    // The process's instance.
    static IpmiMgmt& shared();

    // True when the BMC is of the third generation. A value from a real
    // answer is kept for the process; false while none has come.
    bool isBMCV3();

private:
    Clock& clock_;
    std::mutex mutex_;
    std::optional<bool> cached_;
    std::optional<Clock::SteadyTime> lastQuery_;
};

}  // namespace kelo
