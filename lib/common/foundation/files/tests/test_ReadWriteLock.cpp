#include "lib/common/foundation/files/ReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

TEST(ReadWriteLock, ReadersShareWriterWaits) {
    ReadWriteLock lock;
    lock.acquireRead();
    // A second reader gets in while the first holds the lock.
    auto reader = std::async(std::launch::async, [&] {
        lock.acquireRead();
        return true;
    });
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        lock.acquireWrite();
        wrote = true;
        lock.releaseWrite();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(wrote.load());
    lock.releaseRead();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(wrote.load());  // one reader still in
    // The last reader out releases the writer's permit, from another thread.
    std::thread([&] { lock.releaseRead(); }).join();
    writer.join();
    EXPECT_TRUE(wrote.load());
}

}  // namespace
}  // namespace kelo
