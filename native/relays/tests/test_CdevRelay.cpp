// cdevrelay's message queue and host link ids, in process, each test in a
// child of its own with the relay clock frozen and debug lines on.
#include "native/relays/include/CdevRelay.h"
#include "native/relays/include/RelayRuntime.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelo::test::CacheTestRoot;
using kelo::test::runInChild;

// A message of a header carrying the host link id.
io_buf* messageFor(const uint8_t id[4]) {
    io_buf* io = alloc_common_io_buf(1);
    node_header* header = iov_build_header(io);
    std::memset(header, 0, sizeof *header);
    header->type = NODE_TYPE_DATA;
    std::memcpy(header->host_link_id, id, 4);
    io->iov_cnt = 1;
    io->total_len = NODE_HEADER_SIZE;
    return io;
}

size_t countLines(CacheTestRoot& cache, const std::string& text) {
    if (!cache.root().exists("log/cdevrelay.log")) return 0;
    const std::string log = cache.root().read("log/cdevrelay.log");
    size_t n = 0;
    for (size_t at = log.find(" -> " + text + "\n"); at != std::string::npos; at = log.find(" -> " + text + "\n", at + 1))
        ++n;
    return n;
}

// A link id as the log lines print it.
std::string hexId(const uint8_t id[4]) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", link_id_value(id));
    return text;
}

// Debug lines on, the clock frozen: it moves only when the test says.
void quietWorld(CacheTestRoot&) {
    relays_test_set_clock_factor(0);
    log_set_name("cdevrelay");
    const std::string entry = "1767225600|cdevrelay:10";
    ASSERT_EQ(write_cache_data("kelo_debug", entry.c_str(), entry.size(), 600), 0);
}

TEST(HostLinkIds, StartAfterTheCounterTravelLittleEndianAndSkipZero) {
    kelo::test::expectPassed(runInChild([] {
        uint8_t id[4];
        new_host_link_id(nullptr, id);
        EXPECT_EQ(std::memcmp(id, "\x01\x07\xDB\x00", 4), 0);
        EXPECT_EQ(link_id_value(id), 0x0107db00u);
        cdevrelay_test_set_link_counter(0xFFFFFFFEu);
        new_host_link_id(nullptr, id);
        EXPECT_EQ(std::memcmp(id, "\xFF\xFF\xFF\xFF", 4), 0);
        new_host_link_id(nullptr, id);
        EXPECT_EQ(std::memcmp(id, "\x01\x00\x00\x00", 4), 0);
    }));
}

TEST(HostLinkIds, SkipAnIdOfAConnectedNodeAndDropMessagesOfIdsNoOneHolds) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        node_list connected;
        node_list_init(&connected);
        relay_node* holder = alloc_node(-1);
        const uint8_t held[4] = {0x01, 0x07, 0xDB, 0x00};
        std::memcpy(holder->host_link_id, held, 4);
        add_to_head(&connected, holder);
        // Before it is given the id is no one's: what comes for it is dropped
        // at once, logged for its first message only.
        const uint8_t next[4] = {0x02, 0x07, 0xDB, 0x00};
        for (int i = 0; i < 3; ++i) {
            io_buf* early = messageFor(next);
            EXPECT_EQ(queue_message(early), QUEUE_DROPPED) << i;
            free_io_buf(early);
        }
        EXPECT_EQ(queued_messages(), 0u);
        EXPECT_EQ(countLines(cache, "Drop msg for link id 0x0207db00, which no connection holds; later ones go unlogged."),
                  1u);

        uint8_t id[4];
        new_host_link_id(&connected, id);
        EXPECT_EQ(std::memcmp(id, next, 4), 0);
        ASSERT_EQ(queue_message(messageFor(id)), QUEUE_TAKEN);
        ASSERT_EQ(queue_message(messageFor(id)), QUEUE_TAKEN);
        // Its connection ends: its messages go, and so does what still comes.
        release_host_link_id(id);
        EXPECT_EQ(queued_messages(), 0u);
        EXPECT_EQ(countLines(cache, "Flush link msg for link_id: 0x0207db00"), 2u);
        io_buf* late = messageFor(id);
        EXPECT_EQ(queue_message(late), QUEUE_DROPPED);
        free_io_buf(late);
        EXPECT_EQ(countLines(cache, "Drop msg for link id 0x0207db00, which no connection holds; later ones go unlogged."),
                  2u);
        detach_one_node(&connected, holder);
        free_node(holder);
    }));
}

TEST(MessageQueue, TakesTheOldestOfALinkAndReusesEmptiedSlots) {
    kelo::test::expectPassed(runInChild([] {
        uint8_t a[4];
        uint8_t b[4];
        new_host_link_id(nullptr, a);
        new_host_link_id(nullptr, b);
        io_buf* firstA = messageFor(a);
        io_buf* secondA = messageFor(a);
        ASSERT_EQ(queue_message(firstA), QUEUE_TAKEN);
        ASSERT_EQ(queue_message(messageFor(b)), QUEUE_TAKEN);
        ASSERT_EQ(queue_message(secondA), QUEUE_TAKEN);
        EXPECT_EQ(take_message_for(a), firstA);
        EXPECT_EQ(take_message_for(a), secondA);
        EXPECT_EQ(take_message_for(a), nullptr);
        free_io_buf(firstA);
        free_io_buf(secondA);
        // The emptied slots serve again: 999 more of four links fit beside
        // b's, none of them beyond its limit.
        uint8_t more[4][4];
        for (auto& id : more) new_host_link_id(nullptr, id);
        for (int i = 0; i < 999; ++i) ASSERT_EQ(queue_message(messageFor(more[i % 4])), QUEUE_TAKEN) << i;
        EXPECT_EQ(queued_messages(), 1000u);
        cdevrelay_test_reset_queue();
    }));
}

TEST(MessageQueue, AWaitingForwarderIsWokenByAMessageOfItsLinkOnly) {
    kelo::test::expectPassed(runInChild([] {
        uint8_t mine[4];
        uint8_t other[4];
        new_host_link_id(nullptr, mine);
        new_host_link_id(nullptr, other);
        io_buf* forMe = messageFor(mine);
        io_buf* forOther = messageFor(other);
        std::atomic<io_buf*> taken{nullptr};
        // An hour: only the arrival of its message can end the wait while
        // the test runs.
        std::thread forwarder([&] { taken = wait_message_for(mine, 3600 * 1000); });
        ASSERT_EQ(queue_message(forOther), QUEUE_TAKEN);
        ASSERT_EQ(queue_message(forMe), QUEUE_TAKEN);
        forwarder.join();
        EXPECT_EQ(taken.load(), forMe);
        EXPECT_EQ(take_message_for(other), forOther);
        EXPECT_EQ(queued_messages(), 0u);
        free_io_buf(forMe);
        free_io_buf(forOther);
    }));
}

// A link at its share may send nothing more of its client's data until its
// client takes a message. One that forwards and gets more than its limit
// while half the queue is taken is ended: it takes no more (until its
// connection lets the id go), its waiting reader is woken, and its
// forwarder still gets all it held, then nothing without a wait. A link
// still being set up, and other links, are untouched.
TEST(MessageQueue, ALinkWaitsAtItsShareAndIsEndedAtItsLimitAlone) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        relays_test_set_clock_factor(1);
        uint8_t slow[4];
        uint8_t settingUp[4];
        uint8_t others[2][4];
        new_host_link_id(nullptr, slow);
        new_host_link_id(nullptr, settingUp);
        for (auto& id : others) new_host_link_id(nullptr, id);
        link_forwarding(slow);
        for (const auto& id : others) link_forwarding(id);
        for (size_t i = 0; i < LINK_QUEUE_SHARE; ++i) {
            EXPECT_TRUE(link_may_send(slow, 0)) << i;
            ASSERT_EQ(queue_message(messageFor(slow)), QUEUE_TAKEN) << i;
        }
        EXPECT_FALSE(link_may_send(slow, 20));
        EXPECT_TRUE(link_may_send(others[0], 0));
        // Its client takes one: the waiting reader goes on.
        std::thread taker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            free_io_buf(take_message_for(slow));
        });
        EXPECT_TRUE(link_may_send(slow, 60000));
        taker.join();

        // While half the queue is free a link may go beyond its limit.
        std::vector<io_buf*> held;
        while (held.size() + LINK_QUEUE_SHARE - 1 < LINK_QUEUE_LIMIT + 10) {
            held.push_back(messageFor(slow));
            ASSERT_EQ(queue_message(held.back()), QUEUE_TAKEN);
        }
        // Half of it taken by others: the next one ends it. A link still
        // being set up has no limit.
        for (size_t i = 0; queued_messages() < MSG_QUEUE_MAX_SLOTS / 2 + 10; ++i)
            ASSERT_EQ(queue_message(messageFor(others[i % 2])), QUEUE_TAKEN) << i;
        for (size_t i = 0; i < LINK_QUEUE_LIMIT + 10; ++i) ASSERT_EQ(queue_message(messageFor(settingUp)), QUEUE_TAKEN);
        EXPECT_FALSE(link_ended(slow));
        // A reader that waits below its share is woken by the end (an hour:
        // nothing else ends its wait while the test runs).
        std::thread reader([&] { EXPECT_FALSE(link_may_send(slow, 3600 * 1000)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 2; ++i) {
            io_buf* refused = messageFor(slow);
            EXPECT_EQ(queue_message(refused), QUEUE_DROPPED) << i;
            free_io_buf(refused);
        }
        reader.join();
        EXPECT_TRUE(link_ended(slow));
        EXPECT_EQ(countLines(cache, "Link id " + hexId(slow) + " holds 410 messages, the most one link may hold: link ended."),
                  1u);
        // Its forwarder gets the rest of what it held, in order, then none.
        for (size_t i = 0; i < LINK_QUEUE_SHARE - 1; ++i) free_io_buf(take_message_for(slow));
        for (io_buf* io : held) {
            io_buf* taken = wait_message_for(slow, 3600 * 1000);
            EXPECT_EQ(taken, io);
            free_io_buf(taken);
        }
        EXPECT_EQ(wait_message_for(slow, 3600 * 1000), nullptr);
        for (const auto& id : {settingUp, others[0], others[1]}) EXPECT_FALSE(link_ended(id));

        // Its connection lets the id go: it is forgotten, ended no more.
        release_host_link_id(slow);
        EXPECT_FALSE(link_ended(slow));
        cdevrelay_test_reset_queue();
    }));
}

// A full queue refuses, and says so once per episode; room is made by
// ending the forwarding link that holds the most (its messages go at once),
// never one still being set up nor the BMC's new requests; with only those
// left, none is made.
TEST(MessageQueue, AFullQueueIsEmptiedOfTheForwardingLinkThatHoldsTheMost) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        relays_test_set_clock_factor(1);
        uint8_t big[4];
        uint8_t small[4];
        uint8_t settingUp[4];
        for (auto* id : {big, small, settingUp}) new_host_link_id(nullptr, id);
        link_forwarding(big);
        link_forwarding(small);
        const uint8_t newRequest[4] = {0, 0, 0, 0};
        ASSERT_EQ(queue_message(messageFor(newRequest)), QUEUE_TAKEN);
        for (int i = 0; i < 600; ++i) ASSERT_EQ(queue_message(messageFor(settingUp)), QUEUE_TAKEN) << i;
        for (int i = 0; i < 249; ++i) ASSERT_EQ(queue_message(messageFor(big)), QUEUE_TAKEN) << i;
        for (int i = 0; i < 150; ++i) ASSERT_EQ(queue_message(messageFor(small)), QUEUE_TAKEN) << i;
        ASSERT_EQ(queued_messages(), MSG_QUEUE_MAX_SLOTS);
        for (int i = 0; i < 2; ++i) {
            io_buf* refused = messageFor(small);
            EXPECT_EQ(queue_message(refused), QUEUE_FULL) << i;
            free_io_buf(refused);
        }
        EXPECT_EQ(countLines(cache, "message list reached max length"), 1u);
        EXPECT_FALSE(wait_queue_room(20));

        // A connection that takes its next message wakes a waiting reader.
        std::thread taker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            free_io_buf(take_message_for(small));
        });
        EXPECT_TRUE(wait_queue_room(60000));
        taker.join();
        ASSERT_EQ(queue_message(messageFor(small)), QUEUE_TAKEN);

        EXPECT_TRUE(make_room());
        EXPECT_TRUE(link_ended(big));
        EXPECT_EQ(queued_messages(), MSG_QUEUE_MAX_SLOTS - 249);
        EXPECT_EQ(take_message_for(big), nullptr);
        EXPECT_EQ(countLines(cache, "Link id " + hexId(big) +
                                        " holds the most messages of the full queue (249): link ended, its messages dropped."),
                  1u);
        EXPECT_TRUE(make_room());
        EXPECT_TRUE(link_ended(small));
        EXPECT_FALSE(make_room());
        EXPECT_FALSE(link_ended(settingUp));
        io_buf* request = take_message_for(newRequest);
        EXPECT_NE(request, nullptr);
        free_io_buf(request);

        // Full again after it drained below half: a second episode.
        release_host_link_id(settingUp);
        EXPECT_EQ(queued_messages(), 0u);
        uint8_t again[4][4];
        for (auto& id : again) new_host_link_id(nullptr, id);
        for (size_t i = 0; queued_messages() < MSG_QUEUE_MAX_SLOTS; ++i)
            ASSERT_EQ(queue_message(messageFor(again[i % 4])), QUEUE_TAKEN) << i;
        io_buf* refused = messageFor(again[0]);
        EXPECT_EQ(queue_message(refused), QUEUE_FULL);
        free_io_buf(refused);
        EXPECT_EQ(countLines(cache, "message list reached max length"), 2u);
        cdevrelay_test_reset_queue();
    }));
}

TEST(MessageQueue, OldMessagesAndHeaderlessOnesAreReleasedByTheCollector) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        uint8_t live[4];
        new_host_link_id(nullptr, live);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(queue_message(messageFor(live)), QUEUE_TAKEN) << i;
        relays_test_advance_clock(MSG_EXPIRY_SECONDS * 1000);
        EXPECT_EQ(collect_garbage(), 0);  // 600 s are not more than 600 s
        relays_test_advance_clock(1000);
        EXPECT_EQ(collect_garbage(), 10);
        EXPECT_EQ(queued_messages(), 0u);
        // Released ones no longer count towards the link's share.
        EXPECT_TRUE(link_may_send(live, 0));
        // A message without a whole header goes at the next collection.
        io_buf* cut = messageFor(live);
        cut->iov[0].iov_len = 10;
        ASSERT_EQ(queue_message(cut), QUEUE_TAKEN);
        EXPECT_EQ(collect_garbage(), 1);
    }));
}

}  // namespace
