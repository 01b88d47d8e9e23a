// The send queue between the callers of sendCmd and the channel's writer:
// frames leave by priority, then in push order; the table of waiting callers,
// keyed by sequence number, is where the reader hands each answer over.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Value.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace kelo {

// The wait object of one request.
class IpmiEvent {
public:
    IpmiEvent(bool needWait, std::optional<Clock::SteadyTime> expireTime, std::string callerInfo,
              uint8_t requestNetFn = 0, uint8_t requestCmd = 0);

    const bool needWait;
    // The frame is dropped when the writer takes it after this point.
    const std::optional<Clock::SteadyTime> expireTime;
    const std::string callerInfo;
    // Byte 2 and byte 4 of the request, to tell its answer from a stray one.
    const uint8_t requestNetFn;
    const uint8_t requestCmd;

    // The writer takes the entry; false when its caller has given up first.
    bool take();
    // The caller gives up on an entry still queued; false when the writer
    // has taken it already (the caller then waits for the outcome).
    bool cancel();

    // Called by the writer: the frame was written (true) or not.
    void finish(bool written);
    // Ends every wait of the caller with an empty answer (the channel stops);
    // an entry the writer is writing right now is finished by the writer.
    void release();
    bool ipmiStatus() const;

    // Waits until the writer has dealt with the entry; false at the deadline.
    bool waitHandled(Clock& clock, Clock::SteadyTime deadline);
    // Waits until an answer is there (also one that came before the call).
    bool waitAnswer(Clock& clock, Clock::SteadyTime deadline);

    void setResp(IpmiFrame resp);
    IpmiFrame resp() const;

private:
    enum class State { Queued, Taken, Cancelled, Handled };
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Queued;
    bool written_ = false;
    bool released_ = false;
    IpmiFrame resp_;
};

class IpmiQueue {
public:
    static constexpr size_t QUEUE_SIZE_LIMIT = 20;
    static constexpr size_t QUEUE_SIZE_RECOVER = 15;
    static constexpr int HIGH_PRIORITY = 1;
    static constexpr int LOW_PRIORITY = 3;

    // Writes one block to the descriptor and answers with a reply object
    // {"status", "message"}; status 200 means written.
    using Writer = std::function<Value(int fd, const Value& block)>;

    explicit IpmiQueue(Clock& clock = Clock::real());

    static int priorityOf(IpmiPriority priority) {
        return priority == IpmiPriority::High ? HIGH_PRIORITY : LOW_PRIORITY;
    }

    // Adds an entry; false (and the event released unwritten) once the
    // queue has been shut down.
    bool push(int priority, uint8_t seq, IpmiFrame frame, std::shared_ptr<IpmiEvent> event);

    // Takes the caller's entry out while it is still queued; false when the
    // writer has it already.
    bool cancel(const std::shared_ptr<IpmiEvent>& event);

    // Takes at most one entry and writes it through `writer`.
    void popAndSend(int fd, const Writer& writer);

    // Waits up to timeout for an entry; true when one is queued (or the
    // queue is shut down), so that an idle writer need not poll.
    bool waitForEntry(Clock::Duration timeout);

    // Removes the caller's own table entry and returns its answer.
    IpmiFrame popIpmiResp(uint8_t seq, const std::shared_ptr<IpmiEvent>& event);

    // Hands an answer to the caller waiting under `seq`.
    void notifyCallerBySeq(int seq, IpmiFrame resp);

    // Releases every queued and waiting caller with an empty answer; pushes
    // after this are refused.
    void shutdown();

    size_t size() const;

    static Value formatByteToHexStream(const IpmiFrame& frame);

private:
    // Priority, push time, then push order: equal priorities leave first in,
    // first out even when two pushes read the same clock value.
    using Key = std::tuple<int, Clock::SteadyTime, uint64_t>;
    struct Entry {
        uint8_t seq;
        IpmiFrame frame;
        std::shared_ptr<IpmiEvent> event;
    };

    void preCheck(size_t waiting);
    void notifyAndClear(uint8_t seq, const std::shared_ptr<IpmiEvent>& event);

    Clock& clock_;

    mutable std::mutex queueMutex_;
    std::condition_variable queued_;
    std::map<Key, Entry> queue_;
    uint64_t pushCount_ = 0;
    bool queueExceeded_ = false;
    bool shutDown_ = false;

    // mutex_ipmi_event: guards the table of waiting callers.
    mutable std::mutex tableMutex_;
    std::map<uint8_t, std::shared_ptr<IpmiEvent>> waiting_;
};

}  // namespace kelo
