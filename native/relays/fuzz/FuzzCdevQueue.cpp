// Fuzz target: cdevrelay's queue of the BMC's messages as a program of
// operations: links opened (new host link ids) and ended, messages of the
// BMC queued for a link, for the request handler (id 0), for an id no link
// holds (which the queue must drop) and without a whole header, taken and
// awaited by a link, the clock
// moved on and the garbage collected.
//
// Input: one byte an operation (low three bits), the rest of it choosing
// the link or the count. A model of the queue follows along: every message
// comes out once, under its own id, oldest first; a link's messages go when
// it ends, the headerless ones and those past their expiry at the next
// collection; the count of queued messages is the model's after each step,
// and at the end the queue drains.
#include "native/relays/include/CdevRelay.h"
#include "native/relays/include/RelayRuntime.h"

#include "testsupport/fuzz/Expect.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace {

using kelo::fuzz::expect;

// Well below the queue's slots, where making room and refusing a full
// queue begin, which the model does not follow.
constexpr size_t MODEL_MAX = MSG_QUEUE_MAX_SLOTS / 2;
constexpr std::array<uint8_t, 4> NO_ONES_ID{0x09, 0x09, 0x09, 0x09};

struct Queued {
    io_buf* io;
    int64_t queuedAt;
};

struct Model {
    // Index 0: the request handler's id 0; 1..: the links opened, in order.
    std::vector<std::array<uint8_t, 4>> ids{{0, 0, 0, 0}};
    std::vector<bool> open{true};
    std::map<uint32_t, std::deque<Queued>> byId;
    std::vector<Queued> headerless;
    size_t total = 0;
};

io_buf* messageFor(const uint8_t id[4]) {
    io_buf* io = alloc_common_io_buf(1);
    if (io == nullptr) std::abort();
    node_header* header = iov_build_header(io);
    std::memset(header, 0, sizeof *header);
    header->type = NODE_TYPE_DATA;
    std::memcpy(header->host_link_id, id, 4);
    io->iov_cnt = 1;
    io->total_len = NODE_HEADER_SIZE;
    return io;
}

uint32_t key(const uint8_t id[4]) { return link_id_value(id); }

void queueFor(Model& model, const uint8_t id[4]) {
    if (model.total >= MODEL_MAX) return;
    io_buf* io = messageFor(id);
    const int64_t now = relay_clock_seconds();
    if (queue_message(io) != QUEUE_TAKEN) {
        // Refused: still the caller's.
        free_io_buf(io);
        return;
    }
    model.byId[key(id)].push_back({io, now});
    ++model.total;
}

void take(Model& model, const uint8_t id[4], uint64_t waitMs) {
    io_buf* got = waitMs > 0 ? wait_message_for(id, waitMs) : take_message_for(id);
    std::deque<Queued>& expected = model.byId[key(id)];
    if (expected.empty()) {
        expect(got == nullptr, "no message but the queued ones");
        return;
    }
    expect(got == expected.front().io, "the oldest message of the id comes out");
    expect(key(static_cast<const node_header*>(got->iov[0].iov_base)->host_link_id) == key(id),
           "a message comes out under its own id");
    expected.pop_front();
    --model.total;
    free_io_buf(got);
}

void collect(Model& model) {
    const int64_t now = relay_clock_seconds();
    size_t expected = model.headerless.size();
    model.total -= model.headerless.size();
    model.headerless.clear();
    for (auto& [id, queued] : model.byId) {
        for (auto it = queued.begin(); it != queued.end();) {
            if (now - it->queuedAt > MSG_EXPIRY_SECONDS) {
                it = queued.erase(it);
                ++expected;
                --model.total;
            } else {
                ++it;
            }
        }
    }
    expect(collect_garbage() == static_cast<int>(expected), "the collection releases the expired and headerless");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool frozen = [] {
        relays_test_set_clock_factor(0);
        return true;
    }();
    (void)frozen;
    cdevrelay_test_reset_queue();
    // Near the counter's end now and then: the ids wrap past zero.
    cdevrelay_test_set_link_counter(size > 0 && (data[0] & 1) ? UINT32_MAX - 3 : HOST_LINK_ID_START);

    Model model;
    for (size_t at = 0; at < size; ++at) {
        const uint8_t op = data[at] & 7;
        const size_t arg = data[at] >> 3;
        const size_t link = arg % model.ids.size();
        switch (op) {
            case 0:  // a link opens
                if (model.ids.size() < 16) {
                    std::array<uint8_t, 4> id{};
                    new_host_link_id(nullptr, id.data());
                    expect(key(id.data()) != 0, "a host link id is never 0");
                    for (size_t i = 0; i < model.ids.size(); ++i)
                        expect(!model.open[i] || model.ids[i] != id, "a held id is never given again");
                    expect(model.byId[key(id.data())].empty(), "a new id starts without messages");
                    model.ids.push_back(id);
                    model.open.push_back(true);
                }
                break;
            case 1:  // the BMC sends some messages on one link
                if (model.open[link]) {
                    for (size_t n = 0; n <= arg % 4; ++n) queueFor(model, model.ids[link].data());
                }
                break;
            case 2:  // a message for an id no link holds
                queueFor(model, NO_ONES_ID.data());
                break;
            case 3:  // a message without a whole header
                if (model.total < MODEL_MAX) {
                    io_buf* io = alloc_common_io_buf(1);
                    if (io == nullptr) std::abort();
                    io->iov_cnt = arg & 1;
                    io->iov[0].iov_len = arg & 1 ? NODE_HEADER_SIZE - 1 : 0;
                    if (queue_message(io) == QUEUE_TAKEN) {
                        model.headerless.push_back({io, relay_clock_seconds()});
                        ++model.total;
                    } else {
                        free_io_buf(io);
                    }
                }
                break;
            case 4:  // a link takes its next message
                if (model.open[link]) take(model, model.ids[link].data(), 0);
                else take(model, NO_ONES_ID.data(), 0);
                break;
            case 5:  // a link waits a little for one (the frozen clock moves on)
                if (model.open[link]) take(model, model.ids[link].data(), 1 + arg * 7);
                break;
            case 6:  // a link ends: its messages go with it
                if (link != 0 && model.open[link]) {
                    release_host_link_id(model.ids[link].data());
                    std::deque<Queued>& gone = model.byId[key(model.ids[link].data())];
                    model.total -= gone.size();
                    gone.clear();
                    model.open[link] = false;
                }
                break;
            case 7:  // time passes, the collector runs
                relays_test_advance_clock(static_cast<uint64_t>(arg) * 40 * 1000);
                collect(model);
                break;
        }
        expect(queued_messages() == model.total, "the queue holds what the model holds");
    }

    // Everyone takes what is theirs, the collector takes the rest: the
    // queue drains.
    for (size_t i = 0; i < model.ids.size(); ++i) {
        if (!model.open[i]) continue;
        while (!model.byId[key(model.ids[i].data())].empty()) take(model, model.ids[i].data(), 0);
        take(model, model.ids[i].data(), 0);
    }
    while (!model.byId[key(NO_ONES_ID.data())].empty()) take(model, NO_ONES_ID.data(), 0);
    collect(model);
    expect(model.total == 0 && queued_messages() == 0, "the queue drains");
    for (size_t i = 1; i < model.ids.size(); ++i)
        if (model.open[i]) release_host_link_id(model.ids[i].data());
    return 0;
}
