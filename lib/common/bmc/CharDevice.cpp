/*
 * Exchanges IPMI frames with a character device through three threads: one opens and reopens it,
 * one writes queued frames, and one reads frames and hands answers to the waiting sender by
 * sequence number. sendFrame takes a sequence number, queues the frame, and waits first for the
 * write and then for the answer. The descriptor is a shared_ptr copied by whoever uses it, so the
 * device closes when the last user lets go. Starting and stopping exclude each other through one
 * lifecycle lock.
 */
#include "lib/common/bmc/CharDevice.h"

#include "lib/common/bmc/ProductInfo.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// "sendHeartbeat[123]": the bare operation name and its line.
std::string callerLabel(const SourceLocation& where) {
    std::string_view name = where.function_name();
    // The parameter list goes first, as it may hold "::" and blanks that would mislead the
    // searches from the right below.
    const size_t paren = name.find('(');
    if (paren != std::string_view::npos) name = name.substr(0, paren);
    const size_t scope = name.rfind("::");
    if (scope != std::string_view::npos) name.remove_prefix(scope + 2);
    // Only a function without a scope still has its return type in front here: "void ping" becomes
    // "ping".
    const size_t blank = name.rfind(' ');
    if (blank != std::string_view::npos) name.remove_prefix(blank + 1);
    return std::string(name) + "[" + std::to_string(where.line()) + "]";
}

Clock::Duration toDuration(double seconds) {
    // Written as a negation so that NaN gives zero too, since any comparison with it is false.
    if (!(seconds > 0)) return Clock::Duration::zero();
    // A day is far beyond any IPMI wait and keeps the arithmetic in range.
    seconds = std::min(seconds, 86400.0);
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

// Rethrows the exception being handled to learn its type, so it may be called only from within a
// catch block; elsewhere the bare throw would terminate the process.
std::string currentError() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Runs on whichever thread drops the last reference. The close comes before the erase, so that an
// empty liveFds_ means the device is really closed, which is what forgetDescriptor waits for.
CharDevice::Descriptor::~Descriptor() {
    owner->close(fd);
    {
        std::lock_guard lock(owner->liveMutex_);
        owner->liveFds_.erase(fd);
    }
    owner->liveChanged_.notify_all();
}

CharDeviceSettings CharDeviceSettings::fromConfig() {
    constexpr std::string_view SECTION = "Kelo_System";
    auto value = [&](std::string_view key) { return CommonMethods::getConfigValue(SECTION, key).value_or(""); };
    return select(value("Kelo_network_type"), value("Kelo_cdev"), value("Kelo_usb"));
}

CharDevice::CharDevice(Clock& clock) : clock_(clock) {}

// Settings given here are fixed: a fresh start takes them again instead of reading the
// configuration. settings_ is copied from fixedSettings_, which therefore has to be declared first
// in the class.
CharDevice::CharDevice(CharDeviceSettings settings, Clock& clock)
    : fixedSettings_(std::move(settings)), settings_(*fixedSettings_), clock_(clock) {}

// A base destructor no longer reaches overrides, so a derived class with its own close() has to
// call shutdown() in its own destructor.
CharDevice::~CharDevice() { shutdown(); }

void CharDevice::setAgentTokenProvider(AgentTokenProvider provider) {
    std::lock_guard lock(providerMutex_);
    tokenProvider_ = std::move(provider);
}

void CharDevice::setVendorIdProvider(VendorIdProvider provider) {
    std::lock_guard lock(providerMutex_);
    vendorIdProvider_ = std::move(provider);
}

ipmi::VendorId CharDevice::currentVendorId() const {
    VendorIdProvider provider;
    {
        // The provider is copied under the lock and called without it, so a slow provider, or one
        // that sets a provider itself, cannot block on this mutex.
        std::lock_guard lock(providerMutex_);
        provider = vendorIdProvider_;
    }
    return provider ? provider() : ProductInfo::shared().currentVendorId();
}

// The copy returned keeps the device open for as long as the caller holds it, even when
// descriptor_ is replaced meanwhile.
std::shared_ptr<CharDevice::Descriptor> CharDevice::descriptor() const {
    std::lock_guard lock(descriptorMutex_);
    return descriptor_;
}

bool CharDevice::isOpen() const { return descriptor() != nullptr; }

bool CharDevice::isLiveDescriptor(int fd) const {
    std::lock_guard lock(liveMutex_);
    return liveFds_.count(fd) != 0;
}

bool CharDevice::openDevice(const std::string& path) {
    const auto fd = open(path);
    if (!fd) return false;
    {
        // Entered before the Descriptor exists, because its destructor takes the entry out again.
        std::lock_guard lock(liveMutex_);
        liveFds_.insert(*fd);
    }
    auto opened = std::shared_ptr<Descriptor>(new Descriptor{*fd, this});
    // Starts over with each open, so that openLoop can tell a device that delivered frames from
    // one that failed before its first.
    framesRead_ = false;
    std::lock_guard lock(descriptorMutex_);
    descriptor_ = std::move(opened);
    return true;
}

void CharDevice::forgetDescriptor() {
    std::shared_ptr<Descriptor> old;
    {
        std::lock_guard lock(descriptorMutex_);
        // Swapped out under the lock but released after it, since the release may run close() and
        // take liveMutex_.
        old.swap(descriptor_);
    }
    if (!old) return;
    // The reader may sit in a wait on the old descriptor; wake it so that it
    // lets go, and the device is closed before it is opened again (an
    // exclusive open would fail while the old descriptor lives).
    interruptWaits();
    old.reset();
    std::unique_lock lock(liveMutex_);
    // The wait is bounded: after two seconds it goes on even if another thread still holds the old
    // descriptor, which then closes when that thread lets go.
    clock_.waitFor(lock, liveChanged_, std::chrono::seconds(2), [this] { return liveFds_.empty(); });
}

ResultPair CharDevice::startRequest(const Value& requestData) {
    std::lock_guard lifecycle(lifecycleMutex_);
    logger().info("Starting char device");
    try {
        // Settings change only while stopped, so a repeated start does not alter them under
        // running threads.
        if (!keepRunning_) {
            settings_ = fixedSettings_ ? *fixedSettings_ : CharDeviceSettings::fromConfig();
            usbMode_ = settings_.networkType == "usb";
        }
        // Opened before any thread exists, so a failed first start has no threads to stop.
        if (!isOpen() && !openDevice(settings_.devicePath)) {
            logger().error("Char device open failed");
            return {CommonMethods::ERROR, "Start char device failed."};
        }
        if (!keepRunning_) {
            {
                std::lock_guard lock(queueMutex_);
                // stopThreads shuts the queue down, so each start needs a new one.
                ipmiQueue_ = std::make_shared<IpmiQueue>(clock_);
            }
            // Has to be cleared before the threads start, or their first wait on it would end
            // them.
            stop_.reset();
            keepRunning_ = true;
            openThread_ = std::thread([this] { openLoop(); });
            writeThread_ = std::thread([this] { writeLoop(); });
            readThread_ = std::thread([this] { readLoop(); });
        }
        // Without an owning shared_ptr lock() gives null; the device then runs but is not
        // installed as the IPMI transport.
        if (auto self = weak_from_this().lock()) setIpmiTransport(self);
        return {CommonMethods::OK, "Start char device thread successfully."};
    } catch (...) {
        logger().exception("Char device start failed, requestData:%s.", requestData);
        return {CommonMethods::ERROR, "Start char device failed."};
    }
}

ResultPair CharDevice::stopRequest(const Value& requestData) {
    logger().local(log::Level::Info, "Trying to stop char device, request data: %s.", requestData);
    // Stopping twice is no error: both answers carry OK and differ only in their text.
    return stopThreads() ? ResultPair{CommonMethods::OK, "Stop char device successfully."}
                         : ResultPair{CommonMethods::OK, "Char device already stopped."};
}

bool CharDevice::stopThreads() {
    std::lock_guard lifecycle(lifecycleMutex_);
    // The flag and the stop signal come before the wake-ups, or a thread woken early would find
    // keepRunning_ still true and wait again.
    keepRunning_ = false;
    stop_.request();
    interruptWaits();
    if (auto queue = currentQueue()) queue->shutdown();
    const bool hadThreads = openThread_.joinable() || writeThread_.joinable() || readThread_.joinable();
    for (auto* thread : {&openThread_, &writeThread_, &readThread_}) {
        if (thread->joinable()) thread->join();
    }
    // Done after the reader is joined: only the reader starts token threads, so no new one can
    // appear now.
    reapTokenThreads(true);
    // Clears the transport only if it is this device, so that another one installed meanwhile
    // stays.
    if (ipmiTransport().get() == static_cast<IpmiTransport*>(this)) setIpmiTransport(nullptr);
    return hadThreads;
}

void CharDevice::shutdown() {
    stopThreads();
    // openLoop already drops the descriptor as it ends; this covers one that was opened without
    // that thread running.
    std::shared_ptr<Descriptor> old;
    {
        std::lock_guard lock(descriptorMutex_);
        old.swap(descriptor_);
    }
}

std::shared_ptr<IpmiQueue> CharDevice::currentQueue() const {
    std::lock_guard lock(queueMutex_);
    return ipmiQueue_;
}

size_t CharDevice::queuedFrames() const {
    auto queue = currentQueue();
    return queue ? queue->size() : 0;
}

std::optional<uint8_t> CharDevice::generateNewSEQ(Clock::SteadyTime deadline) {
    // Bit n of seqInUse_ is set while sequence number n is taken, so a full word means that none
    // is free.
    constexpr uint64_t ALL_IN_USE = ~uint64_t{0};
    std::unique_lock lock(seqMutex_);
    if (!clock_.waitUntil(lock, seqFreed_, deadline, [this] { return seqInUse_ != ALL_IN_USE; })) return std::nullopt;
    // The search starts behind the number given out last and wraps, so a released number is reused
    // late and a late answer is less likely to meet a new request. With nextSEQ_ 5 and bits 5 and
    // 6 set, it returns 7 and nextSEQ_ becomes 8.
    for (unsigned i = 0; i <= ipmi::MAX_SEQ; ++i) {
        const auto seq = static_cast<uint8_t>((nextSEQ_ + i) % (ipmi::MAX_SEQ + 1));
        if (seqInUse_ & (uint64_t{1} << seq)) continue;
        seqInUse_ |= uint64_t{1} << seq;
        nextSEQ_ = static_cast<uint8_t>((seq + 1) % (ipmi::MAX_SEQ + 1));
        return seq;
    }
    return std::nullopt;
}

void CharDevice::releaseSequence(uint8_t seq) {
    {
        std::lock_guard lock(seqMutex_);
        seqInUse_ &= ~(uint64_t{1} << seq);
    }
    seqFreed_.notify_all();
}

IpmiFrame CharDevice::sendCmd(IpmiFrame data, const IpmiSendOptions& options) {
    std::optional<Clock::SteadyTime> expireTime;
    // An expiry of zero or less leaves expireTime empty, so the frame does not expire.
    if (options.expirySeconds > 0) expireTime = clock_.monotonic() + toDuration(options.expirySeconds);
    return sendFrame(std::move(data), options, expireTime, callerLabel(options.where));
}

// Failures of any kind, exceptions included, give an empty frame. So does a successful send with
// wait off, so callers cannot tell these apart from the result.
IpmiFrame CharDevice::sendFrame(IpmiFrame data, const IpmiSendOptions& options,
                                std::optional<Clock::SteadyTime> expireTime, const std::string& callerInfo) {
    try {
        if (!isOpen()) {
            logger().debug("Char device is not opened.");
            return {};
        }
        if (data.size() < 4) {
            logger().error("Trying to send invalid data: %r", data);
            return {};
        }
        auto queue = currentQueue();
        if (!queue) return {};
        // Each wait below gets this time afresh: for a free number, for the write, once more if
        // the write is under way, and for the answer. With one second a call can last four seconds
        // plus two margins.
        const auto timeout = toDuration(options.timeoutSeconds);

        std::optional<uint8_t> owned;
        if (options.newSequence) {
            owned = generateNewSEQ(clock_.monotonic() + timeout);
            if (!owned) {
                logger().debug("Failed to send cmd in %r", callerInfo);
                return {};
            }
            data[ipmi::SEQ_INDEX] = *owned;
        }
        // Gives the number back on every way out, exceptions included, and so only after the
        // answer was fetched. With newSequence off, owned is empty and the caller's number is left
        // alone.
        struct SeqRelease {
            CharDevice* self;
            std::optional<uint8_t> seq;
            ~SeqRelease() {
                if (seq) self->releaseSequence(*seq);
            }
        } release{this, owned};

        // Read now, as push moves data away; the event below takes its two bytes beforehand for
        // the same reason.
        const uint8_t seq = data[ipmi::SEQ_INDEX];
        auto event = std::make_shared<IpmiEvent>(options.wait, expireTime, callerInfo, data[ipmi::NETFN_INDEX],
                                                 data.size() > ipmi::CMD_INDEX ? data[ipmi::CMD_INDEX] : 0);
        if (!queue->push(IpmiQueue::priorityOf(options.priority), seq, std::move(data), event)) return {};

        if (!event->waitHandled(clock_, clock_.monotonic() + timeout + QUEUE_WAIT_MARGIN)) {
            // A successful cancel withdraws the frame before the writer has taken it.
            if (queue->cancel(event)) {
                logger().debug("Failed to send cmd in %r", callerInfo);
                return {};
            }
            // The writer is writing it right now; its outcome is near.
            event->waitHandled(clock_, clock_.monotonic() + timeout + QUEUE_WAIT_MARGIN);
        }
        if (!options.wait || !event->ipmiStatus()) return {};

        event->waitAnswer(clock_, clock_.monotonic() + timeout);
        // Asked for even when waitAnswer ran into its deadline; an empty frame is then the sign
        // that no answer came.
        IpmiFrame resp = queue->popIpmiResp(seq, event);
        if (resp.empty()) logger().debug("Failed to send cmd in %r", callerInfo);
        return resp;
    } catch (...) {
        logger().debug("Failed to write data to char device: %s.", currentError());
        return {};
    }
}

ResultPair CharDevice::getAllInfo(const Value& request, const Value&, const Value&) {
    return {CommonMethods::NOT_EXIST, kelo::format("no handler for request [%r].", request)};
}

// The base class has no device: open gives nothing, so startRequest fails unless a derived class
// overrides these four.
std::optional<int> CharDevice::open(const std::string&) { return std::nullopt; }
bool CharDevice::close(int) { return false; }
std::optional<IpmiFrame> CharDevice::read(int) { return std::nullopt; }
bool CharDevice::write(int, const std::vector<uint8_t>&) { return false; }

bool CharDevice::reportError() {
    std::lock_guard lock(reportMutex_);
    const auto now = clock_.monotonic();
    // A refused call leaves the time unchanged, so the interval counts from the last accepted
    // report, and steady errors still get one through each time it has passed.
    if (lastErrorReportTime_ && now - *lastErrorReportTime_ <= cdevErrorReportInterval) return false;
    lastErrorReportTime_ = now;
    return true;
}

void CharDevice::openLoop() {
    bool failing = false;
    // A device that failed again before it gave a single frame keeps the
    // channel down: its reopens are routine and go through the log's limits.
    bool reopenLoop = false;
    while (keepRunning_) {
        try {
            if (readError_ && isOpen()) {
                // Has to be read before the reopen, because openDevice sets framesRead_ back to
                // false.
                reopenLoop = !framesRead_.load();
                logger().info(stateMarks(), "Reader thread failed, try reopen character device ...");
                forgetDescriptor();
            }
            if (!isOpen()) {
                if (openDevice(settings_.devicePath)) {
                    logger().info(reopenLoop && !failing ? log::Marks{} : log::unLimitedLog,
                                  "Character device open successfully.");
                    readError_ = false;
                    failing = false;
                } else if (!failing) {
                    logger().warning(log::unSyslog | log::unLimitedLog,
                                     "Failed to open character device, keep trying...");
                    // Limits the warning to one per outage; a successful open clears it.
                    failing = true;
                }
            }
        } catch (...) {
            logger().exception("Open thread exception: ");
        }
        if (stop_.waitFor(clock_, OPEN_INTERVAL)) break;
    }
    forgetDescriptor();
    logger().info("Character device close successfully.");
}

void CharDevice::writeLoop() {
    const IpmiQueue::Writer writer = [this](int fd, const Value& block) {
        return CommonMethods::getJsonErrorByArray(getAllInfo("send", fd, block));
    };
    while (keepRunning_) {
        int fd = -1;
        try {
            auto current = descriptor();
            // A device known to be broken keeps its frames queued until the
            // open thread has reopened it, instead of failing them one by one.
            if (!current || readError_) {
                current.reset();  // the open thread waits for it to be let go
                logger().debug("Char device is not opened.");
                if (stop_.waitFor(clock_, CLOSED_RETRY_INTERVAL)) break;
                continue;
            }
            // current lives until the end of the try block, so the device cannot be closed under
            // the write, yet it is released before the pauses below.
            fd = current->fd;
            if (auto queue = currentQueue()) queue->popAndSend(fd, writer);
        } catch (...) {
            logger().debug("Write thread exception(fd:%r): %r.", fd, currentError());
        }
        if (stop_.waitFor(clock_, WRITE_INTERVAL)) break;
        // The pause after a turn stays; an empty queue is then waited on
        // rather than looked at every pause (the stop shuts the queue).
        if (auto queue = currentQueue()) queue->waitForEntry(IDLE_WRITER_WAIT);
    }
}

void CharDevice::readLoop() {
    while (keepRunning_) {
        int fd = -1;
        try {
            auto current = descriptor();
            if (!current) {
                logger().debug("Char device is not opened.");
                if (stop_.waitFor(clock_, CLOSED_RETRY_INTERVAL)) break;
                continue;
            }
            fd = current->fd;
            std::optional<IpmiFrame> frame = read(fd);
            // Let go before the frame is handled, so that a reopen does not have to wait for that
            // work.
            current.reset();
            if (frame && !frame->empty()) {
                framesRead_ = true;
                // A short frame or a token request goes straight to the next read through
                // continue, while an answer leaves the switch and takes the pause at the end of
                // the loop.
                switch (ipmi::classifyIncoming(*frame, currentVendorId())) {
                    case ipmi::IncomingFrame::TooShort:
                        logger().warning("Data too short for response header: %r.", *frame);
                        continue;
                    case ipmi::IncomingFrame::TokenRequest:
                        tryHandleTokenReq(*frame);
                        continue;
                    case ipmi::IncomingFrame::Answer: {
                        // Copied out first, since the frame is moved in the call below.
                        const int seq = (*frame)[ipmi::SEQ_INDEX];
                        if (auto queue = currentQueue()) queue->notifyCallerBySeq(seq, std::move(*frame));
                        break;
                    }
                }
            } else if (!readError_) {
                logger().debug("Could not read data");
            }
        } catch (...) {
            logger().debug("Read thread exception(fd:%r): %r.", fd, currentError());
        }
        if (stop_.waitFor(clock_, READ_INTERVAL)) break;
    }
}

void CharDevice::tryHandleTokenReq(const IpmiFrame& frame) {
    logger().debug("Handle token request.");
    // Taken on the reader thread, so the answer's expiry counts from the arrival and not from when
    // the new thread gets to run.
    const auto arrived = clock_.monotonic();
    const uint8_t seq = frame[ipmi::SEQ_INDEX];
    // The answer goes out from a thread of its own: the reader never waits
    // for a write.
    reapTokenThreads(false);
    // Locked only now, because reapTokenThreads takes the same mutex itself.
    std::lock_guard lock(tokenThreadsMutex_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    tokenThreads_.push_back({std::thread([this, seq, arrived, done] {
                                 try {
                                     sendTokenResp(seq, arrived);
                                 } catch (...) {
                                     logger().debug("Failed to send token response: %s.", currentError());
                                 }
                                 // The thread's last step, so joining a thread whose flag is set
                                 // hardly waits.
                                 done->store(true);
                             }),
                             done});
}

void CharDevice::reapTokenThreads(bool all) {
    std::list<TokenThread> finished;
    {
        std::lock_guard lock(tokenThreadsMutex_);
        for (auto it = tokenThreads_.begin(); it != tokenThreads_.end();) {
            if (all || it->done->load()) {
                // The successor is fetched first, because splice moves the node into finished and
                // the iterator goes with it.
                auto next = std::next(it);
                finished.splice(finished.end(), tokenThreads_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    // Joined without the lock, so that a thread still sending does not hold up others that need
    // the list.
    for (auto& t : finished) t.thread.join();
}

void CharDevice::sendTokenResp(uint8_t seq, Clock::SteadyTime arrived) {
    AgentTokenProvider provider;
    {
        std::lock_guard lock(providerMutex_);
        provider = tokenProvider_;
    }
    const std::string token = provider ? provider() : std::string();
    // Without a provider or a token the request goes unanswered.
    if (token.empty()) return;
    const auto tokenBytes = formatTokenToIntList(token);
    if (tokenBytes.size() != ipmi::TOKEN_BYTES) {
        // The token itself never reaches a log.
        logger().error("Agent token is malformed, no token response sent.");
        return;
    }
    IpmiSendOptions options;
    // No reply is expected to this frame, and it must carry the request's own sequence number, so
    // none is drawn. sendFrame is called directly because sendCmd would count the expiry from now.
    options.wait = false;
    options.newSequence = false;
    options.priority = IpmiPriority::High;
    sendFrame(ipmi::tokenAnswer(seq, currentVendorId(), tokenBytes), options, arrived + TOKEN_ANSWER_EXPIRY,
              callerLabel(SourceLocation::current()));
}

}  // namespace kelo
