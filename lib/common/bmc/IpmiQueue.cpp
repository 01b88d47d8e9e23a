/*
 * Carries request frames from the calling threads to the one that writes them, and answers back to
 * the callers. A pushed entry waits in a map sorted by priority; popAndSend takes it, enters its
 * event in the table if an answer is wanted, writes it and reports the outcome through the event.
 * The reader then finds the event by sequence number and stores the answer there, and the caller
 * collects it with popIpmiResp. The queue and the table have separate mutexes, never held
 * together; an event's own mutex may be taken inside the queue's, not the other way round.
 */
#include "lib/common/bmc/IpmiQueue.h"

#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/foundation/log/Log.h"

#include <vector>

namespace kelo {

IpmiEvent::IpmiEvent(bool needWait_, std::optional<Clock::SteadyTime> expireTime_, std::string callerInfo_,
                     uint8_t requestNetFn_, uint8_t requestCmd_)
    : needWait(needWait_),
      expireTime(expireTime_),
      callerInfo(std::move(callerInfo_)),
      requestNetFn(requestNetFn_),
      requestCmd(requestCmd_) {}

bool IpmiEvent::take() {
    std::lock_guard lock(mutex_);
    // Taking and cancelling both start from Queued under the same mutex, so exactly one of writer
    // and caller wins.
    if (state_ != State::Queued) return false;
    state_ = State::Taken;
    return true;
}

bool IpmiEvent::cancel() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Queued) return false;
    state_ = State::Cancelled;
    return true;
}

void IpmiEvent::finish(bool written) {
    {
        std::lock_guard lock(mutex_);
        state_ = State::Handled;
        written_ = written;
    }
    cv_.notify_all();
}

void IpmiEvent::release() {
    {
        std::lock_guard lock(mutex_);
        // A Taken entry keeps its state, so waitHandled still waits for the writer's finish.
        if (state_ == State::Queued) state_ = State::Handled;
        released_ = true;
    }
    cv_.notify_all();
}

bool IpmiEvent::ipmiStatus() const {
    std::lock_guard lock(mutex_);
    return written_;
}

bool IpmiEvent::waitHandled(Clock& clock, Clock::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    return clock.waitUntil(lock, cv_, deadline, [this] { return state_ == State::Handled; });
}

bool IpmiEvent::waitAnswer(Clock& clock, Clock::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    // An empty answer does not end the wait, since emptiness is the mark for "none yet". An answer
    // that arrived before the release still counts.
    clock.waitUntil(lock, cv_, deadline, [this] { return !resp_.empty() || released_; });
    return !resp_.empty();
}

void IpmiEvent::setResp(IpmiFrame resp) {
    {
        std::lock_guard lock(mutex_);
        resp_ = std::move(resp);
    }
    cv_.notify_all();
}

IpmiFrame IpmiEvent::resp() const {
    std::lock_guard lock(mutex_);
    return resp_;
}

IpmiQueue::IpmiQueue(Clock& clock) : clock_(clock) {}

bool IpmiQueue::push(int priority, uint8_t seq, IpmiFrame frame, std::shared_ptr<IpmiEvent> event) {
    enum class Report { None, Exceeded, Recovered } report = Report::None;
    {
        std::lock_guard lock(queueMutex_);
        if (shutDown_) {
            event->release();
            return false;
        }
        // The limit only reports a backlog; nothing is refused or dropped.
        const size_t waiting = queue_.size();
        // Two thresholds keep the log quiet while the size hovers around one: the error comes when
        // a push finds more than 20 waiting, the recovery only when a later push finds 15 or
        // fewer.
        if (!queueExceeded_ && waiting > QUEUE_SIZE_LIMIT) {
            queueExceeded_ = true;
            report = Report::Exceeded;
        } else if (queueExceeded_ && waiting <= QUEUE_SIZE_RECOVER) {
            queueExceeded_ = false;
            report = Report::Recovered;
        }
        // The smaller number leaves first, so priority 1 goes ahead of 3. The push count makes
        // each key unique, so emplace cannot drop an entry over an equal key.
        queue_.emplace(Key{priority, clock_.monotonic(), pushCount_++}, Entry{seq, std::move(frame), std::move(event)});
    }
    queued_.notify_all();
    if (report == Report::Exceeded) log::commonLogger().error("Queue size exceeds the limitation");
    if (report == Report::Recovered) log::commonLogger().info("Queue size reaches the recover threshold");
    return true;
}

bool IpmiQueue::cancel(const std::shared_ptr<IpmiEvent>& event) {
    // Held across the event's cancel and the erase, so the writer cannot pop the entry between the
    // two.
    std::lock_guard lock(queueMutex_);
    if (!event->cancel()) return false;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->second.event == event) {
            queue_.erase(it);
            break;
        }
    }
    return true;
}

void IpmiQueue::popAndSend(int fd, const Writer& writer) {
    Entry entry;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return;
        auto first = queue_.begin();
        entry = std::move(first->second);
        queue_.erase(first);
    }
    // A caller that gave up on its queued frame has already been answered.
    if (!entry.event->take()) return;

    if (entry.event->needWait) {
        // In the table before anything is written, so a fast answer finds it.
        std::lock_guard lock(tableMutex_);
        // Replaces an earlier event still listed under this number. That is why the removals
        // elsewhere compare the event as well as the number.
        waiting_[entry.seq] = entry.event;
    }
    // Checked only now, since the time spent in the queue is what uses up the limit.
    if (entry.event->expireTime && clock_.monotonic() > *entry.event->expireTime) {
        log::commonLogger().error("%r ipmi cmd has expired", entry.event->callerInfo);
        notifyAndClear(entry.seq, entry.event);
        return;
    }
    Value reply;
    try {
        reply = writer(fd, formatByteToHexStream(entry.frame));
    } catch (...) {
        // The caller is told of the failure before the exception goes on; otherwise it would wait
        // until its deadline.
        notifyAndClear(entry.seq, entry.event);
        throw;
    }
    const auto status = reply.is_object() ? reply.find("status") : reply.end();
    // A reply that is no object or has no status counts as not written, like any status other than
    // 200.
    if (status == reply.end() || *status != 200) {
        log::commonLogger().debug("%r ipmi cmd has failed, ret: %r", entry.event->callerInfo, reply);
        notifyAndClear(entry.seq, entry.event);
        return;
    }
    // This reports the write only. The table entry stays for the answer until the caller or a
    // shutdown removes it.
    entry.event->finish(true);
}

void IpmiQueue::notifyAndClear(uint8_t seq, const std::shared_ptr<IpmiEvent>& event) {
    event->finish(false);
    if (!event->needWait) return;
    bool removed = false;
    {
        std::lock_guard lock(tableMutex_);
        auto it = waiting_.find(seq);
        if (it != waiting_.end() && it->second == event) {
            waiting_.erase(it);
            removed = true;
        }
    }
    if (removed) log::commonLogger().debug("%r ipmi event %r has removed", event->callerInfo, seq);
}

IpmiFrame IpmiQueue::popIpmiResp(uint8_t seq, const std::shared_ptr<IpmiEvent>& event) {
    {
        std::lock_guard lock(tableMutex_);
        auto it = waiting_.find(seq);
        if (it != waiting_.end() && it->second == event) waiting_.erase(it);
    }
    return event->resp();
}

void IpmiQueue::notifyCallerBySeq(int seq, IpmiFrame resp) {
    std::shared_ptr<IpmiEvent> event;
    {
        std::lock_guard lock(tableMutex_);
        // The range is checked before narrowing; otherwise 256 would become 0 and could reach the
        // wrong caller.
        auto it = seq >= 0 && seq <= 0xFF ? waiting_.find(static_cast<uint8_t>(seq)) : waiting_.end();
        if (it != waiting_.end() && ipmi::answersRequest(it->second->requestNetFn, it->second->requestCmd, resp)) {
            event = it->second;
        }
    }
    if (!event) {
        log::commonLogger().error("Failed to notify ipmi caller, seq: %r", seq);
        return;
    }
    // A second answer under the same number before the caller takes it
    // replaces the first.
    event->setResp(std::move(resp));
}

bool IpmiQueue::waitForEntry(Clock::Duration timeout) {
    std::unique_lock lock(queueMutex_);
    // After a shutdown this returns true at once even with an empty queue, so a writer loop needs
    // its own condition to end.
    return clock_.waitFor(lock, queued_, timeout, [this] { return !queue_.empty() || shutDown_; });
}

void IpmiQueue::shutdown() {
    std::map<Key, Entry> queued;
    {
        std::lock_guard lock(queueMutex_);
        shutDown_ = true;
        // Swapped out under the same lock that sets the flag: a push either lands in this batch
        // and is released below, or sees the flag and is refused.
        queued.swap(queue_);
    }
    queued_.notify_all();
    for (auto& [key, entry] : queued) entry.event->release();
    std::map<uint8_t, std::shared_ptr<IpmiEvent>> waiting;
    {
        std::lock_guard lock(tableMutex_);
        waiting.swap(waiting_);
    }
    for (auto& [seq, event] : waiting) event->release();
}

size_t IpmiQueue::size() const {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

Value IpmiQueue::formatByteToHexStream(const IpmiFrame& frame) {
    return Value::binary(std::vector<uint8_t>(frame.begin(), frame.end()));
}

}  // namespace kelo
