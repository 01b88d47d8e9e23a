// cdevrelay: the listening port, the device, the message queue, host link
// ids, the heartbeat, read, request and collector threads and teardown.
#include "native/relays/include/CdevRelay.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/relays/include/RelayDevice.h"
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/include/RelaySocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// ---- message queue ----

struct msg_slot {
    msg_slot* next;
    io_buf* io;
    int64_t queued_at;
    uint64_t filling;  // which filling of the slot holds io
};

std::mutex queueLock;
msg_slot* queueHead = nullptr;
msg_slot* queueTail = nullptr;
size_t slotCount = 0;
// The emptied slots, so that a new message finds one without a walk over a
// list of up to a thousand.
std::vector<msg_slot*> emptySlots;
size_t occupied = 0;
size_t headerless = 0;  // queued messages no id can take
uint64_t fillings = 0;

// A host link id as the queue knows it. Its slots, oldest first, so that a
// connection finds its next message without a walk over every slot (an
// entry whose slot was emptied or filled again since is stale and
// skipped); how many of them hold its messages; whether a connection holds
// the id (id 0, the BMC's new requests, is always awaited).
struct Link {
    std::deque<std::pair<msg_slot*, uint64_t>> slots;
    size_t queued = 0;
    bool held = false;
    // Its connection forwards: its client can take what comes (a link still
    // being set up cannot, and is never ended for what it holds).
    bool forwarding = false;
    // Ended by the relay: later messages go at once, until its connection
    // lets the id go; what it holds still goes to its client.
    bool ended = false;
    std::condition_variable arrived;  // its forwarder waits for a message
    std::condition_variable room;     // its reader waits below its share
    int waiters = 0;
};
std::unordered_map<uint32_t, std::unique_ptr<Link>> links;
// Signalled whenever a slot is emptied: the read thread waits on it while
// the queue is full.
std::condition_variable roomFreed;
// One warning per episode: set when the queue is found full, cleared once it
// has drained to half.
bool fullReported = false;
// The ids whose late messages were reported, oldest first: one line for
// each, and a bounded memory of them.
constexpr size_t kReportedIds = 1024;
std::deque<uint32_t> reportedOrder;
std::unordered_set<uint32_t> reportedIds;

bool hasHeader(const io_buf* io) { return io->iov_cnt > 0 && io->iov[0].iov_len >= NODE_HEADER_SIZE; }

const node_header* headerOf(const io_buf* io) { return static_cast<const node_header*>(io->iov[0].iov_base); }

uint32_t idOf(const io_buf* io) { return link_id_value(headerOf(io)->host_link_id); }

bool isLive(const std::pair<msg_slot*, uint64_t>& entry) {
    return entry.first->io != nullptr && entry.first->filling == entry.second;
}

// The queue lock is held for all of these.
Link* findLocked(uint32_t id) {
    const auto found = links.find(id);
    return found == links.end() ? nullptr : found->second.get();
}

Link& linkLocked(uint32_t id) {
    auto& link = links[id];
    if (!link) link = std::make_unique<Link>();
    return *link;
}

// A link no one holds, waits on or has a message for is forgotten.
void forgetIdleLocked(uint32_t id) {
    const auto found = links.find(id);
    if (found == links.end()) return;
    const Link& link = *found->second;
    if (!link.held && link.queued == 0 && link.waiters == 0) links.erase(found);
}

// Empties a slot whose message was taken or let go.
void emptySlotLocked(msg_slot* slot) {
    if (hasHeader(slot->io)) {
        if (Link* link = findLocked(idOf(slot->io))) {
            --link->queued;
            link->room.notify_all();
        }
    } else {
        --headerless;
    }
    slot->io = nullptr;
    emptySlots.push_back(slot);
    --occupied;
    roomFreed.notify_all();
}

void releaseSlotLocked(msg_slot* slot) {
    io_buf* io = slot->io;
    emptySlotLocked(slot);
    free_io_buf(io);
}

// The oldest message of the id, taken out of its slot.
io_buf* takeLocked(uint32_t id) {
    Link* link = findLocked(id);
    if (link == nullptr) return nullptr;
    io_buf* taken = nullptr;
    while (!link->slots.empty() && taken == nullptr) {
        const auto entry = link->slots.front();
        link->slots.pop_front();
        if (!isLive(entry)) continue;
        taken = entry.first->io;
        emptySlotLocked(entry.first);
    }
    forgetIdleLocked(id);
    return taken;
}

// The relay ends the link: it takes no more, its connection is woken to end
// too, and (to make room at once) what it holds goes; the count let go.
size_t endLinkLocked(Link& link, bool dropHeld) {
    size_t released = 0;
    if (dropHeld) {
        for (const auto& entry : link.slots) {
            if (!isLive(entry)) continue;
            releaseSlotLocked(entry.first);
            ++released;
        }
        link.slots.clear();
    }
    link.ended = true;
    link.arrived.notify_all();
    link.room.notify_all();
    return released;
}

// The link with the most messages, of those the relay may end (held by a
// connection that forwards; one already ended that still holds what its
// client has not taken counts too); none when there is none.
Link* largestLocked(uint32_t* id) {
    Link* largest = nullptr;
    for (auto& [linkId, link] : links) {
        if (linkId == 0 || !link->held || !link->forwarding || link->queued == 0) continue;
        if (largest == nullptr || link->queued > largest->queued) {
            largest = link.get();
            *id = linkId;
        }
    }
    return largest;
}

// Whether a dropped message of an id no one holds is the first one of it
// to be reported.
bool firstReportLocked(uint32_t id) {
    if (!reportedIds.insert(id).second) return false;
    reportedOrder.push_back(id);
    if (reportedOrder.size() > kReportedIds) {
        reportedIds.erase(reportedOrder.front());
        reportedOrder.pop_front();
    }
    return true;
}

void forgetReportLocked(uint32_t id) {
    if (reportedIds.erase(id) == 0) return;
    reportedOrder.erase(std::find(reportedOrder.begin(), reportedOrder.end(), id));
}

// ---- host link ids ----

std::mutex linkLock;
uint32_t linkCounter = HOST_LINK_ID_START;

bool heldByConnected(node_list* connected, const uint8_t id[4]) {
    if (connected == nullptr) return false;
    bool held = false;
    pthread_rwlock_rdlock(&connected->lock);
    for (relay_node* node = connected->head; node != nullptr && !held; node = node->next) {
        held = std::memcmp(node->host_link_id, id, 4) == 0;
    }
    pthread_rwlock_unlock(&connected->lock);
    return held;
}

void flushLinkMessages(const uint8_t id[4]) {
    int flushed = 0;
    while (io_buf* stale = take_message_for(id)) {
        RELAY_LOG(RELAY_LOG_DEBUG, "Flush link msg for link_id: 0x%08x", link_id_value(id));
        free_io_buf(stale);
        ++flushed;
    }
    RELAY_LOG(RELAY_LOG_DEBUG, "Flushed %d link msg in total", flushed);
}

// An emptied slot; none when every slot is taken. The queue lock is held.
msg_slot* freeSlotLocked() {
    if (emptySlots.empty()) return nullptr;
    msg_slot* slot = emptySlots.back();
    emptySlots.pop_back();
    return slot;
}

// What queueing a message has to say, said once the lock is let go: no
// lock is held across I/O.
struct QueueReport {
    bool allocFailed = false;
    bool full = false;
    uint32_t unheld = 0;  // the first dropped message of an id no one holds
    bool reportUnheld = false;
    uint32_t ended = 0;   // a link the relay ended, and why
    size_t endedHeld = 0;
    bool endedAtLimit = false;
    bool endedForRoom = false;
};

void report(const QueueReport& said) {
    if (said.allocFailed) RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc msg list, error code: %d", ENOMEM);
    if (said.full) RELAY_LOG(RELAY_LOG_WARNING, "message list reached max length");
    if (said.endedAtLimit) {
        RELAY_LOG(RELAY_LOG_WARNING, "Link id 0x%08x holds %lu messages, the most one link may hold: link ended.",
                  said.ended, static_cast<unsigned long>(said.endedHeld));
    }
    if (said.endedForRoom) {
        RELAY_LOG(RELAY_LOG_WARNING,
                  "Link id 0x%08x holds the most messages of the full queue (%lu): link ended, its messages dropped.",
                  said.ended, static_cast<unsigned long>(said.endedHeld));
    }
    if (said.reportUnheld) {
        RELAY_LOG(RELAY_LOG_INFO, "Drop msg for link id 0x%08x, which no connection holds; later ones go unlogged.",
                  said.unheld);
    }
}

}  // namespace

int queue_message(io_buf* io) {
    if (io == nullptr) return QUEUE_DROPPED;
    const int64_t now = relay_clock_seconds();
    QueueReport said;
    int result = QUEUE_DROPPED;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (fullReported && occupied < MSG_QUEUE_MAX_SLOTS / 2) fullReported = false;
        const bool headed = hasHeader(io);
        const uint32_t id = headed ? idOf(io) : 0;
        Link* link = headed ? findLocked(id) : nullptr;
        bool refused = false;
        if (headed && id != 0) {
            if (link == nullptr || !link->held) {
                // Its connection ended: nothing waits for it, and keeping it
                // would only take room from the live ones.
                refused = true;
                said.unheld = id;
                said.reportUnheld = firstReportLocked(id);
            } else if (link->ended) {
                refused = true;
            } else if (link->forwarding && link->queued >= LINK_QUEUE_LIMIT && occupied >= MSG_QUEUE_MAX_SLOTS / 2) {
                // A link at its limit still gets messages: its BMC service
                // sends on regardless of its client. Waiting for its client
                // would hold every link back, and dropping one message would
                // cut a gap into its stream, so the link ends here: its
                // client still gets what it holds, then the end. While half
                // the queue is free it may go beyond: no one needs the room.
                said.ended = id;
                said.endedHeld = link->queued;
                said.endedAtLimit = true;
                endLinkLocked(*link, false);
                refused = true;
            }
        }
        msg_slot* slot = refused ? nullptr : freeSlotLocked();
        if (!refused && slot == nullptr && slotCount < MSG_QUEUE_MAX_SLOTS) {
            slot = static_cast<msg_slot*>(calloc(1, sizeof(msg_slot)));
            if (slot != nullptr) {
                (queueTail ? queueTail->next : queueHead) = slot;
                queueTail = slot;
                ++slotCount;
            } else {
                said.allocFailed = true;
                result = QUEUE_NO_MEMORY;
            }
        }
        if (!refused && slot == nullptr && slotCount >= MSG_QUEUE_MAX_SLOTS) {
            if (!fullReported) {
                fullReported = true;
                said.full = true;
            }
            result = QUEUE_FULL;
        }
        if (slot != nullptr) {
            slot->io = io;
            slot->queued_at = now;
            slot->filling = ++fillings;
            ++occupied;
            if (!headed) {
                ++headerless;
            } else {
                Link& queue = linkLocked(id);
                queue.slots.emplace_back(slot, slot->filling);
                ++queue.queued;
                if (queue.waiters > 0) queue.arrived.notify_one();
            }
            result = QUEUE_TAKEN;
        }
    }
    report(said);
    return result;
}

bool make_room() {
    QueueReport said;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        Link* victim = largestLocked(&said.ended);
        if (victim == nullptr) return false;
        said.endedHeld = victim->queued;
        said.endedForRoom = true;
        endLinkLocked(*victim, true);
    }
    report(said);
    return true;
}

bool wait_queue_room(uint64_t milliseconds) {
    const auto room = [] { return occupied < MSG_QUEUE_MAX_SLOTS; };
    std::unique_lock<std::mutex> hold(queueLock);
    if (!room() && milliseconds > 0) {
        const int64_t waitNs = relay_sleep_real_ns(milliseconds);
        if (waitNs > 0) roomFreed.wait_for(hold, std::chrono::nanoseconds(waitNs), room);
    }
    return room();
}

void link_forwarding(const uint8_t host_link_id[4]) {
    std::lock_guard<std::mutex> hold(queueLock);
    if (Link* link = findLocked(link_id_value(host_link_id))) link->forwarding = true;
}

namespace {

// A message without a whole header is only reported: no id can take it, and
// the collector releases it. The queue lock is held.
void findHeaderlessLocked(size_t* count, size_t* length) {
    for (msg_slot* slot = queueHead; slot != nullptr && headerless > 0; slot = slot->next) {
        if (slot->io == nullptr || hasHeader(slot->io)) continue;
        *count = slot->io->iov_cnt;
        *length = slot->io->iov_cnt > 0 ? slot->io->iov[0].iov_len : 0;
    }
}

void reportHeaderless(size_t count, size_t length) {
    if (count != 0 || length != 0) {
        RELAY_LOG(RELAY_LOG_DEBUG, "invalid iov,iov %lu/%lu.", static_cast<unsigned long>(count),
                  static_cast<unsigned long>(length));
    }
}

}  // namespace

io_buf* take_message_for(const uint8_t host_link_id[4]) { return wait_message_for(host_link_id, 0); }

io_buf* wait_message_for(const uint8_t host_link_id[4], uint64_t milliseconds) {
    const uint32_t id = link_id_value(host_link_id);
    io_buf* taken = nullptr;
    size_t invalidCount = 0;
    size_t invalidLength = 0;
    {
        std::unique_lock<std::mutex> hold(queueLock);
        findHeaderlessLocked(&invalidCount, &invalidLength);
        taken = takeLocked(id);
        const int64_t waitNs = taken == nullptr && milliseconds > 0 ? relay_sleep_real_ns(milliseconds) : 0;
        if (waitNs > 0) {
            Link& waiting = linkLocked(id);
            ++waiting.waiters;
            waiting.arrived.wait_for(hold, std::chrono::nanoseconds(waitNs), [&] {
                return waiting.ended || (!waiting.slots.empty() && isLive(waiting.slots.back()));
            });
            --waiting.waiters;
            taken = takeLocked(id);
        }
    }
    reportHeaderless(invalidCount, invalidLength);
    return taken;
}

bool link_may_send(const uint8_t host_link_id[4], uint64_t milliseconds) {
    const uint32_t id = link_id_value(host_link_id);
    std::unique_lock<std::mutex> hold(queueLock);
    Link* link = findLocked(id);
    if (link == nullptr) return true;  // nothing queued, and not ended
    const auto below = [link] { return link->ended || link->queued < LINK_QUEUE_SHARE; };
    if (!below() && milliseconds > 0) {
        const int64_t waitNs = relay_sleep_real_ns(milliseconds);
        ++link->waiters;
        if (waitNs > 0) link->room.wait_for(hold, std::chrono::nanoseconds(waitNs), below);
        --link->waiters;
    }
    const bool may = !link->ended && link->queued < LINK_QUEUE_SHARE;
    forgetIdleLocked(id);
    return may;
}

bool link_ended(const uint8_t host_link_id[4]) {
    std::lock_guard<std::mutex> hold(queueLock);
    const Link* link = findLocked(link_id_value(host_link_id));
    return link != nullptr && link->ended;
}

int collect_garbage() {
    const int64_t now = relay_clock_seconds();
    int released = 0;
    std::lock_guard<std::mutex> hold(queueLock);
    for (msg_slot* slot = queueHead; slot != nullptr; slot = slot->next) {
        if (slot->io == nullptr) continue;
        if (!hasHeader(slot->io) || now - slot->queued_at > MSG_EXPIRY_SECONDS) {
            releaseSlotLocked(slot);
            ++released;
        }
    }
    // Entries of released messages go too, and ids left with nothing.
    for (auto it = links.begin(); it != links.end();) {
        Link& link = *it->second;
        link.slots.erase(
            std::remove_if(link.slots.begin(), link.slots.end(), [](const auto& entry) { return !isLive(entry); }),
            link.slots.end());
        it = !link.held && link.queued == 0 && link.waiters == 0 ? links.erase(it) : std::next(it);
    }
    return released;
}

size_t queued_messages() {
    size_t n = 0;
    std::lock_guard<std::mutex> hold(queueLock);
    for (msg_slot* slot = queueHead; slot != nullptr; slot = slot->next) n += slot->io != nullptr ? 1 : 0;
    return n;
}

void new_host_link_id(node_list* connected, uint8_t id[4]) {
    {
        std::lock_guard<std::mutex> hold(linkLock);
        for (;;) {
            linkCounter = linkCounter == UINT32_MAX ? 1 : linkCounter + 1;
            for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(linkCounter >> (8 * i));
            bool held;
            {
                std::lock_guard<std::mutex> queue(queueLock);
                const Link* link = findLocked(link_id_value(id));
                held = link != nullptr && link->held;
            }
            if (!held && !heldByConnected(connected, id)) break;
        }
        std::lock_guard<std::mutex> queue(queueLock);
        Link& link = linkLocked(link_id_value(id));
        link.held = true;
        link.forwarding = false;
        link.ended = false;
        forgetReportLocked(link_id_value(id));
    }
}

void release_host_link_id(const uint8_t id[4]) {
    if ((id[0] | id[1] | id[2] | id[3]) == 0) return;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (Link* link = findLocked(link_id_value(id))) {
            link->held = false;
            link->forwarding = false;
            link->ended = false;
        }
    }
    flushLinkMessages(id);
}

#ifdef RELAYS_TEST_HOOKS
void cdevrelay_test_set_link_counter(uint32_t value) {
    std::lock_guard<std::mutex> hold(linkLock);
    linkCounter = value;
    std::lock_guard<std::mutex> queue(queueLock);
    for (auto& [id, link] : links) link->held = false;
}

void cdevrelay_test_reset_queue() {
    std::lock_guard<std::mutex> hold(queueLock);
    while (queueHead != nullptr) {
        msg_slot* next = queueHead->next;
        free_io_buf(queueHead->io);
        free(queueHead);
        queueHead = next;
    }
    queueTail = nullptr;
    emptySlots.clear();
    slotCount = 0;
    occupied = 0;
    headerless = 0;
    links.clear();
    fullReported = false;
    reportedIds.clear();
    reportedOrder.clear();
}
#endif

namespace {

// ---- the program ----

constexpr int kQueueAttempts = 5;
constexpr int kQueueRetryMs = 10;
constexpr int kReadRetryMs = 10;
constexpr int kRequestIntervalMs = 100;
constexpr int kInitRetryMs = 100;
// Long waits are taken in steps of this, so that a stop ends them soon.
constexpr int kStopStepMs = 50;

struct Relay {
    node_list pending;
    node_list connected;
    int serverFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stop{false};
    connection_handler_args handler{};
    pthread_t heartbeat{}, machine{}, request{}, reader{}, collector{};
    // Set once a thread runs; read by the teardown on the signal thread.
    std::atomic<bool> heartbeatRunning{false}, machineRunning{false}, requestRunning{false}, readerRunning{false};
} relay;

// Sleeps on the relays' clock; false once the relay stops.
bool waitOrStop(uint64_t milliseconds) {
    while (milliseconds > 0 && !relay.stop.load()) {
        const uint64_t step = milliseconds < kStopStepMs ? milliseconds : kStopStepMs;
        relay_msleep(step);
        milliseconds -= step;
    }
    return !relay.stop.load();
}

void* heartbeatThread(void*) {
    node_header header;
    std::memset(&header, 0, sizeof header);
    header.type = NODE_TYPE_INIT;
    header.source = NODE_SOURCE_HOST;
    const bool usb = is_usb_mode();
    packet_node packet;
    if (usb && !packet_build(&packet, PACKET_TOKEN_ONLY, 0, &header, sizeof header)) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create 'init' msg");
        return nullptr;
    }
    auto beat = [&]() {
        return usb ? write_packet_locked(&packet) : write_cdev_buf(&header, sizeof header);
    };
    while (beat() < 0) {
        RELAY_LOG(RELAY_LOG_DEBUG, "Failed to send 'init' msg to Tarn");
        if (!waitOrStop(kInitRetryMs)) return nullptr;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Send 'init' msg to Tarn successfully");
    header.type = NODE_TYPE_HEARTBEAT;
    packet.data[0] = NODE_TYPE_HEARTBEAT;
    while (waitOrStop(HEARTBEAT_SECONDS * 1000)) beat();
    return nullptr;
}

void* readThread(void*) {
    io_buf* io = nullptr;
    while (!relay.stop.load()) {
        const int fd = cdev_device_fd();
        struct pollfd wait[2] = {{fd, POLLIN, 0}, {relay.wakeFd, POLLIN, 0}};
        if (fd < 0 || poll(wait, 2, -1) < 0) {
            waitOrStop(kReadRetryMs);
            continue;
        }
        if (relay.stop.load()) break;
        if (io != nullptr) {
            iov_reset(io);
        } else if ((io = alloc_common_io_buf(1)) == nullptr) {
            waitOrStop(kReadRetryMs);
            continue;
        }
        const ssize_t length = cdev_recv_message(fd, io);
        if (length <= 0) {
            waitOrStop(kReadRetryMs);
            continue;
        }
        RELAY_LOG(RELAY_LOG_INFO, "fd %d received %ld bytes, iov_cnt: %lu.", fd, static_cast<long>(length),
                  static_cast<unsigned long>(io->iov_cnt));
        if (length < static_cast<ssize_t>(NODE_HEADER_SIZE) || io->iov[0].iov_len < NODE_HEADER_SIZE) {
            RELAY_LOG(RELAY_LOG_ERROR, "Drop too short message, length: %ld.", static_cast<long>(length));
            continue;
        }
        // A message that cannot be queued (no one waits for it, or its link
        // was ended for what it holds) is dropped. A full queue holds the
        // device back for the usual attempts, in which any connection that
        // takes a message makes room; then the link that holds the most is
        // ended to make room, so that no link holds the others back. Only
        // links still being set up (which cannot take yet) make it wait
        // longer, no more than their set-up lasts.
        int waited = 0;
        for (int attempt = 1; !relay.stop.load(); ++attempt) {
            const int queued = queue_message(io);
            if (queued == QUEUE_TAKEN) {
                io = nullptr;
                break;
            }
            if (queued == QUEUE_DROPPED || (queued == QUEUE_NO_MEMORY && attempt >= kQueueAttempts)) break;
            if (queued == QUEUE_NO_MEMORY) {
                relay_msleep(kQueueRetryMs);
            } else if (waited < kQueueAttempts || !make_room()) {
                ++waited;
                wait_queue_room(kQueueRetryMs);
            }
        }
    }
    free_io_buf(io);
    return nullptr;
}

void* handle_cdev_request(void*) {
    static const uint8_t newRequest[4] = {0, 0, 0, 0};
    while (waitOrStop(kRequestIntervalMs)) {
        io_buf* io = take_message_for(newRequest);
        if (io == nullptr) continue;
        if (!handle_cdev_message(io)) free_io_buf(io);
    }
    return nullptr;
}

void* collectorThread(void*) {
    while (waitOrStop(MSG_COLLECT_SECONDS * 1000)) collect_garbage();
    return nullptr;
}

// With other threads still running (the accept loop, forwarding threads)
// the listening socket is only shut down and the log file stays open: the
// process ends right after, and no thread may meet a number closed under it.
void cleanUp(bool othersRunning = false) {
    close_char_device();
    if (othersRunning) {
        if (relay.serverFd >= 0) shutdown(relay.serverFd, SHUT_RDWR);
        return;
    }
    close_sock(&relay.serverFd);
    log_close();
}

void stopThread(const std::atomic<bool>& running, pthread_t thread, const char* text) {
    if (!running.load()) return;
    const int result = pthread_join(thread, nullptr);
    RELAY_LOG(RELAY_LOG_DEBUG, text, result);
}

// The exit callback, on the signal thread: every thread is woken and
// joined (none is cancelled while it may hold a lock), then the clean-up.
void teardown(void*) {
    if (relay.stop.exchange(true)) return;  // a failed start and a signal at once
    cdev_device_stop();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(relay.wakeFd, &one, sizeof one);
    stopThread(relay.machineRunning, relay.machine, "Stopped socket connection handler (%d)");
    stopThread(relay.heartbeatRunning, relay.heartbeat, "Stopped CDEV heartbeat handler (%d)");
    stopThread(relay.requestRunning, relay.request, "Stopped CDEV request handler (%d)");
    stopThread(relay.readerRunning, relay.reader, "Stopped CDEV handler (%d)");
    cleanUp(true);
}

int startThread(pthread_t* thread, void* (*body)(void*), void* argument, bool detached) {
    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result != 0) return result;
    if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    result = pthread_create(thread, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
    return result;
}

int usage(const char* program, const char* message) {
    if (message != nullptr) console_print(stderr, "%s", message);
    console_print(stderr, "usage: %s <device> <listen_port> [bind_retry_count]\n", program);
    return 1;
}

// The threads of step 7; false when one could not be started.
bool startThreads() {
    int failed = startThread(&relay.heartbeat, heartbeatThread, nullptr, false);
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create heartbeat thread, error code: %d", failed);
        return false;
    }
    relay.heartbeatRunning = true;
    RELAY_LOG(RELAY_LOG_INFO, "CDEV heartbeat thread id: %lu.", static_cast<unsigned long>(relay.heartbeat));

    relay.handler = {&relay.pending, &CDEV_NODE_OPS, &relay.stop};
    failed = startThread(&relay.machine, handle_socket_connection, &relay.handler, false);
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to handle new connection, error code: %d", failed);
        return false;
    }
    relay.machineRunning = true;
    RELAY_LOG(RELAY_LOG_INFO, "Thread for handling socket connection: %lu.", static_cast<unsigned long>(relay.machine));

    failed = startThread(&relay.request, handle_cdev_request, nullptr, false);
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to handle cdev request, error code: %d", failed);
        return false;
    }
    relay.requestRunning = true;
    RELAY_LOG(RELAY_LOG_INFO, "Thread for handling cdev request: %lu.", static_cast<unsigned long>(relay.request));

    failed = startThread(&relay.reader, readThread, nullptr, false);
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to handle new connection, error code: %d", failed);
        return false;
    }
    relay.readerRunning = true;
    RELAY_LOG(RELAY_LOG_INFO, "Thread for reading cdev message: %lu.", static_cast<unsigned long>(relay.reader));

    failed = startThread(&relay.collector, collectorThread, nullptr, true);
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to handle garbage nodes, error code: %d", failed);
        return false;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Thread for garbage collector: %lu.", static_cast<unsigned long>(relay.collector));
    return true;
}

// Stops what started and cleans up: a start step failed.
int endAfterFailure() {
    teardown(nullptr);
    return 0;
}

}  // namespace

int cdevrelay_main(int argc, char** argv) {
    log_set_name("cdevrelay");
    check_startup_user();
    const char* program = argc > 0 ? argv[0] : "cdevrelay";
    if (argc <= 1) return usage(program, nullptr);
    if (argc != 3 && argc != 4) return usage(program, "Invalid number of parameter.\n");
    const char* device = argv[1];
    if (std::strcmp(device, NET_CDEV_PATH) != 0 && std::strcmp(device, USB_CDEV_PATH) != 0) {
        char message[64];
        sprintf_s(message, sizeof message, "Failed to open device, error code: %d\n", errno);
        return usage(program, message);
    }
    const int port = parse_int_in_range(argv[2], CDEV_LISTEN_PORT_MIN, 65535, -1);
    if (port < 0) return usage(program, "listen_port is invalid.\n");
    int retries = static_cast<int>(RELAY_BIND_RETRIES);
    if (argc == 4 && (retries = parse_int_in_range(argv[3], 0, 65535, -1)) < 0) {
        return usage(program, "bind_retry_count is invalid.\n");
    }
    ignore_pipe_and_child_signals();

    RELAY_LOG(RELAY_LOG_ERROR, "%s is starting ...", program);
    RELAY_LOG(RELAY_LOG_INFO, "server pid: %d, device: %s, port: %d, retry %d.", static_cast<int>(getpid()), device,
              port, retries);

    relay_addr addr{};
    addr.u.v4.sin_family = AF_INET;
    addr.u.v4.sin_port = htons(static_cast<uint16_t>(port));
    addr.u.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.serverFd = init_socket_server(&addr, true, static_cast<uint32_t>(retries), nullptr);
    if (relay.serverFd < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to init socket server.");
        cleanUp();
        return 0;
    }
    const int bound = ntohs(relay_addr_port(&addr));
    RELAY_LOG(RELAY_LOG_INFO, "Open local server port %d successfully.", bound);

    char name[16];
    if (sprintf_s(name, sizeof name, "%s.%d", "cdev", bound) < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to generate new name");
    } else if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to change name from [%s] to [%s].", program, name);
    } else {
        RELAY_LOG(RELAY_LOG_ERROR, "Change name from [%s] to [%s] successfully.", program, name);
    }

    // Read while still root: Kelo.ini may be closed to the agent user. A
    // changed port takes effect at the next start.
    std::string channelText;
    const int channel = get_ini_Kelo_value("Kelo_socket_port", &channelText)
                            ? parse_int_in_range(channelText.c_str(), 1, 65535, CHANNEL_PORT_DEFAULT)
                            : CHANNEL_PORT_DEFAULT;

    relay.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (node_list_init(&relay.pending) != 0 || node_list_init(&relay.connected) != 0 || relay.wakeFd < 0) {
        cleanUp();
        return 0;
    }
    cdev_connections_init(&relay.connected, static_cast<uint16_t>(channel));
    set_exit_callback(teardown, nullptr);
    if (install_exit_signals(true) != 0) {
        cleanUp();
        return 0;
    }
    if (setup_char_device(device) != 1) {
        cleanUp();
        return 0;
    }
    if (!startThreads()) return endAfterFailure();
    change_gid_uid();
    // The user the relays that connect here run as.
    cdev_set_local_user(getuid());
    run_socket_server(relay.serverFd, &relay.pending);
    RELAY_LOG(RELAY_LOG_INFO, "CDEV agent is ready to exit");
    return endAfterFailure();
}
