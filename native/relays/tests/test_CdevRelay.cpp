// cdevrelay's message queue and host link ids, in process, each test in a
// child of its own with the relay clock frozen and debug lines on.
#include "native/relays/include/CdevRelay.h"
#include "native/relays/include/RelayRuntime.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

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

TEST(HostLinkIds, SkipAnIdOfAConnectedNodeAndFlushStaleMessagesOfTheNewOne) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        node_list connected;
        node_list_init(&connected);
        relay_node* holder = alloc_node(-1);
        const uint8_t held[4] = {0x01, 0x07, 0xDB, 0x00};
        std::memcpy(holder->host_link_id, held, 4);
        add_to_head(&connected, holder);
        const uint8_t next[4] = {0x02, 0x07, 0xDB, 0x00};
        const uint8_t other[4] = {0x09, 0x09, 0x09, 0x09};
        ASSERT_EQ(queue_message(messageFor(next)), 0);
        ASSERT_EQ(queue_message(messageFor(other)), 0);
        ASSERT_EQ(queue_message(messageFor(next)), 0);

        uint8_t id[4];
        new_host_link_id(&connected, id);
        EXPECT_EQ(std::memcmp(id, next, 4), 0);
        EXPECT_EQ(queued_messages(), 1u);
        EXPECT_EQ(countLines(cache, "Flush link msg for link_id: 0x0207db00"), 2u);
        EXPECT_EQ(countLines(cache, "Flushed 2 link msg in total"), 1u);
        io_buf* left = take_message_for(other);
        EXPECT_NE(left, nullptr);
        free_io_buf(left);
        detach_one_node(&connected, holder);
        free_node(holder);
    }));
}

TEST(MessageQueue, TakesTheOldestOfALinkAndReusesEmptiedSlots) {
    kelo::test::expectPassed(runInChild([] {
        const uint8_t a[4] = {1, 0, 0, 0};
        const uint8_t b[4] = {2, 0, 0, 0};
        io_buf* firstA = messageFor(a);
        io_buf* secondA = messageFor(a);
        ASSERT_EQ(queue_message(firstA), 0);
        ASSERT_EQ(queue_message(messageFor(b)), 0);
        ASSERT_EQ(queue_message(secondA), 0);
        EXPECT_EQ(take_message_for(a), firstA);
        EXPECT_EQ(take_message_for(a), secondA);
        EXPECT_EQ(take_message_for(a), nullptr);
        free_io_buf(firstA);
        free_io_buf(secondA);
        // The emptied slots serve again: 998 more fit beside b's.
        for (int i = 0; i < 999; ++i) ASSERT_EQ(queue_message(messageFor(a)), 0) << i;
        EXPECT_EQ(queued_messages(), 1000u);
        cdevrelay_test_reset_queue();
    }));
}

TEST(MessageQueue, AWaitingForwarderIsWokenByAMessageOfItsLinkOnly) {
    kelo::test::expectPassed(runInChild([] {
        const uint8_t mine[4] = {3, 0, 0, 0};
        const uint8_t other[4] = {4, 0, 0, 0};
        io_buf* forMe = messageFor(mine);
        io_buf* forOther = messageFor(other);
        std::atomic<io_buf*> taken{nullptr};
        // An hour: only the arrival of its message can end the wait while
        // the test runs.
        std::thread forwarder([&] { taken = wait_message_for(mine, 3600 * 1000); });
        ASSERT_EQ(queue_message(forOther), 0);
        ASSERT_EQ(queue_message(forMe), 0);
        forwarder.join();
        EXPECT_EQ(taken.load(), forMe);
        EXPECT_EQ(take_message_for(other), forOther);
        EXPECT_EQ(queued_messages(), 0u);
        free_io_buf(forMe);
        free_io_buf(forOther);
    }));
}

TEST(MessageQueue, ThousandMessagesFillItOnceAndOldOnesAreReleased) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        // Messages of a connection that lives: nothing can make room.
        uint8_t live[4];
        new_host_link_id(nullptr, live);
        for (size_t i = 0; i < MSG_QUEUE_MAX_SLOTS; ++i) ASSERT_EQ(queue_message(messageFor(live)), 0) << i;
        for (int i = 0; i < 3; ++i) {
            io_buf* dropped = messageFor(live);
            EXPECT_EQ(queue_message(dropped), -1);
            free_io_buf(dropped);
        }
        EXPECT_EQ(countLines(cache, "message list reached max length"), 1u);
        const uint8_t unknown[4] = {7, 7, 7, 7};

        relays_test_advance_clock(MSG_EXPIRY_SECONDS * 1000);
        EXPECT_EQ(collect_garbage(), 0);  // 600 s are not more than 600 s
        relays_test_advance_clock(1000);
        EXPECT_EQ(collect_garbage(), static_cast<int>(MSG_QUEUE_MAX_SLOTS));
        EXPECT_EQ(queued_messages(), 0u);
        // A message without a whole header goes at the next collection.
        io_buf* cut = messageFor(unknown);
        cut->iov[0].iov_len = 10;
        ASSERT_EQ(queue_message(cut), 0);
        EXPECT_EQ(collect_garbage(), 1);
    }));
}

TEST(MessageQueue, AFullQueueHasRoomAgainOnceAMessageIsTakenAndAwaitedOnesAreKnown) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        relays_test_set_clock_factor(1);
        const uint8_t newRequest[4] = {0, 0, 0, 0};
        const uint8_t ended[4] = {7, 7, 7, 7};
        uint8_t live[4];
        new_host_link_id(nullptr, live);
        for (const auto& [id, awaited] : {std::pair{newRequest, true}, std::pair{ended, false},
                                          std::pair{static_cast<const uint8_t*>(live), true}}) {
            io_buf* io = messageFor(id);
            EXPECT_EQ(message_awaited(io), awaited) << link_id_value(id);
            free_io_buf(io);
        }

        EXPECT_TRUE(wait_queue_room(0));
        for (size_t i = 0; i < MSG_QUEUE_MAX_SLOTS; ++i) ASSERT_EQ(queue_message(messageFor(live)), 0) << i;
        EXPECT_FALSE(wait_queue_room(0));
        EXPECT_FALSE(wait_queue_room(20));
        // A connection that takes its next message wakes the waiting reader.
        std::thread taker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            free_io_buf(take_message_for(live));
        });
        EXPECT_TRUE(wait_queue_room(60000));
        taker.join();
        ASSERT_EQ(queue_message(messageFor(live)), 0);
        EXPECT_FALSE(wait_queue_room(0));
        release_host_link_id(live);
        EXPECT_TRUE(wait_queue_room(0));
    }));
}

TEST(MessageQueue, AFullQueueDropsOnlyWhatNoConnectionHolds) {
    kelo::test::expectPassed(runInChild([] {
        CacheTestRoot cache;
        quietWorld(cache);
        const uint8_t newRequest[4] = {0, 0, 0, 0};
        const uint8_t ended[4] = {7, 7, 7, 7};
        uint8_t live[4];
        new_host_link_id(nullptr, live);
        ASSERT_EQ(queue_message(messageFor(newRequest)), 0);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(queue_message(messageFor(live)), 0) << i;
        for (int i = 0; i < 499; ++i) ASSERT_EQ(queue_message(messageFor(ended)), 0) << i;
        ASSERT_EQ(queued_messages(), MSG_QUEUE_MAX_SLOTS);

        // Full: the ended link's messages make room for the live one's.
        ASSERT_EQ(queue_message(messageFor(live)), 0);
        EXPECT_EQ(queued_messages(), 502u);
        EXPECT_EQ(take_message_for(ended), nullptr);
        io_buf* request = take_message_for(newRequest);
        EXPECT_NE(request, nullptr);
        free_io_buf(request);
        EXPECT_EQ(countLines(cache, "message list reached max length"), 1u);

        // The live connection ends: its messages go with it.
        release_host_link_id(live);
        EXPECT_EQ(queued_messages(), 0u);

        // Full again after it drained: a second episode, warned once.
        uint8_t second[4];
        new_host_link_id(nullptr, second);
        for (size_t i = 0; i < MSG_QUEUE_MAX_SLOTS; ++i) ASSERT_EQ(queue_message(messageFor(second)), 0) << i;
        for (int i = 0; i < 2; ++i) {
            io_buf* refused = messageFor(second);
            EXPECT_EQ(queue_message(refused), -1);
            free_io_buf(refused);
        }
        EXPECT_EQ(countLines(cache, "message list reached max length"), 2u);
        cdevrelay_test_reset_queue();
    }));
}

}  // namespace
