// Commands on the worker thread under a timeout. The worker, once started,
// lives for the process and refuses every unload, so each test runs in a
// process of its own (CTest runs each test case alone). Only the worker's
// time-outs are waited for in real time (whole seconds); the fake's other
// delays are milliseconds.
#include "native/libdiskagent/tests/DiskWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using kelo::test::abandonMarked;
using kelo::test::DiskWorld;
using kelo::test::eventually;
using kelo::test::workerBusy;

// Builds one scripted answer for the fake. `call` counts from 1 and picks which occurrence of the
// command the rule applies to, so a test can delay the first call and let the second one answer at
// once.
nlohmann::json delayed(int type, int cmd, int call, int delayMs, int status = 0) {
    return {{"type", type}, {"cmd", cmd}, {"call", call}, {"delayMs", delayMs}, {"status", status}};
}

// Reads the completion semaphore without waiting on it. It has to be 0 between commands: a post
// left over from an abandoned command would end the next wait at once with an old result. Starting
// from -1 keeps a failed read from looking like 0.
int doneValue() {
    int value = -1;
    sem_getvalue(&g_storelib_cmd.done, &value);
    return value;
}

// Loads slot 4 on the caller's thread, then switches to the worker with a
// one-second timeout.
struct WorkerWorld {
    DiskWorld world;
    // The load is done in caller mode so that the library's first command is not subject to the
    // one-second limit and the worker is first used by the test's own command.
    explicit WorkerWorld(const nlohmann::json& rules) {
        world.install("libstorelibir-3.so");
        world.scenario({{"libstorelibir-3.so", {{"commands", rules}}}});
        disk_set_timeout_type(STORELIB_MODE_CALLER);
        EXPECT_EQ(disk_init(0, world.root().c_str()), 0);
        disk_set_timeout_type(STORELIB_MODE_WORKER);
        EXPECT_EQ(disk_set_cmd_timeout(1), 0);
    }
};

// 4u << 24 is 0x04000000, the id range of slot 4, where libstorelibir-3.so is loaded.
constexpr uint32_t kController = 4u << 24;

// The fake needs 2000 ms and the limit is 1 s, so the first command is given up while the worker
// stays busy for about another second. The second command falls into that gap and is refused.
TEST(StorelibWorker, TimeoutRefusalAndTheNextCommandAfterTheWorkerIsDone) {
    WorkerWorld w(nlohmann::json::array({delayed(0, 3, 1, 2000, 0)}));
    // The abandoned command's buffer goes to the worker, which frees it.
    auto* late = static_cast<STORELIB_CTRL_LIST_S*>(std::calloc(1, sizeof(STORELIB_CTRL_LIST_S)));
    auto first = kelo::test::command(0, 3, late, sizeof *late);
    bool handedOver = false;
    // Once handedOver is true, the test must neither read nor free `late`; the worker may still
    // write to it. That is why it comes from calloc and not from the stack.
    EXPECT_EQ(storelib_fire_cmd_ex(kController, &first, &handedOver), DISK_ERR_TIMEOUT);
    EXPECT_TRUE(handedOver);
    EXPECT_TRUE(abandonMarked());

    STORELIB_CTRL_LIST_S mine{};
    auto refused = kelo::test::command(0, 3, &mine, sizeof mine);
    EXPECT_EQ(storelib_fire_cmd_ex(kController, &refused, &handedOver), DISK_ERR_TIMEOUT);
    EXPECT_FALSE(handedOver) << "a refused command keeps its buffer";
    const auto diskLog = w.world.diskLog();
    // Both commands return DISK_ERR_TIMEOUT, so only the two log lines tell an expired wait from a
    // refusal.
    EXPECT_EQ(DiskWorld::count(diskLog, "storelib_wait_timout,\\d+ -> Storelib cmd execute timeout."), 1u) << diskLog;
    EXPECT_EQ(DiskWorld::count(diskLog, "storelib_timeout_init,\\d+ -> There is a command is executing!"), 1u);

    ASSERT_TRUE(eventually([] { return !workerBusy(); }));
    EXPECT_FALSE(abandonMarked());
    EXPECT_EQ(doneValue(), 0) << "the late result is swallowed";
    EXPECT_EQ(g_storelib_cmd.command.pData, nullptr);

    auto next = kelo::test::command(0, 3, &mine, sizeof mine);
    EXPECT_EQ(storelib_fire_cmd(kController, &next), 0);
    EXPECT_EQ(mine.count, 1u);
    EXPECT_EQ(mine.ctrlId[0], kController);
}

// Covers the narrow case where the wait has expired but the command is not yet marked as
// abandoned. The fake takes 1300 ms against a limit of 1 s, and the hook holds the caller until
// the worker is done. The caller then keeps its buffer, so a stack list is fine here.
TEST(StorelibWorker, WorkerFinishingAfterTheExpiryHandsItsResultToTheCaller) {
    WorkerWorld w(nlohmann::json::array({delayed(0, 3, 1, 1300, 0), delayed(0, 3, 2, 0, 0x8042)}));
    // Between the wait's expiry and the mark the worker completes.
    diskagent_test_set_timeout_hook([] { EXPECT_TRUE(eventually([] { return !workerBusy(); })); });
    STORELIB_CTRL_LIST_S list{};
    auto first = kelo::test::command(0, 3, &list, sizeof list);
    EXPECT_EQ(storelib_fire_cmd(kController, &first), 0);
    diskagent_test_set_timeout_hook(nullptr);
    EXPECT_EQ(list.count, 1u);
    EXPECT_FALSE(abandonMarked());
    EXPECT_EQ(doneValue(), 0);

    auto second = kelo::test::command(0, 3, &list, sizeof list);
    // The second rule answers 0x8042 while the first command gave 0, so a leftover completion
    // would show as 0.
    EXPECT_EQ(storelib_fire_cmd(kController, &second), 0x8042) << "its own result, not a stale one";
}

// Type and command decide which allocations hang on the block, and so what the worker has to free.
struct AbandonCase {
    const char* name;
    uint8_t type;
    uint8_t cmd;
};

class AbandonedBuffers : public ::testing::TestWithParam<AbandonCase> {};

// The worker frees every buffer of an abandoned command (the leak checker
// of the sanitizer build sees any it misses).
TEST_P(AbandonedBuffers, FreedByTheWorker) {
    const auto c = GetParam();
    // The delay of 1500 ms outlasts the 1 s limit, and the late status is a failure, so the
    // freeing must not depend on success.
    WorkerWorld w(nlohmann::json::array({delayed(c.type, c.cmd, 1, 1500, 0x8019)}));
    auto block = kelo::test::command(c.type, c.cmd);
    // Two levels of allocation: the inner buffer is reachable only through the frame, so it has to
    // be freed before the frame.
    if (c.type == 6 && c.cmd == 3) {
        auto* frame = static_cast<STORELIB_DCMD_FRAME_S*>(std::calloc(1, sizeof(STORELIB_DCMD_FRAME_S)));
        frame->pData = std::calloc(1, 80);
        block.pData = frame;
        block.dataSize = sizeof *frame;
    } else if (c.cmd == 1) {
        // The registration input hangs on param, apart from the reply in pData; freeing pData
        // alone would leak it.
        block.param.record = std::calloc(1, sizeof(STORELIB_AEN_REGISTER_S));
        block.pData = std::calloc(1, sizeof(STORELIB_AEN_REPLY_S));
        block.dataSize = sizeof(STORELIB_AEN_REPLY_S);
    } else {
        block.pData = std::calloc(1, 2392);
        block.dataSize = 2392;
    }
    // From here the worker owns the buffers, so the test does not free them.
    EXPECT_EQ(storelib_fire_cmd(kController, &block), DISK_ERR_TIMEOUT);
    ASSERT_TRUE(eventually([] { return !workerBusy(); }));
    EXPECT_FALSE(abandonMarked());
    EXPECT_EQ(g_storelib_cmd.command.pData, nullptr);
    EXPECT_EQ(g_storelib_cmd.command.param.record, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbandonedBuffers,
                         ::testing::Values(AbandonCase{"PlainBuffer", 1, 0}, AbandonCase{"DcmdFrame", 6, 3},
                                           AbandonCase{"RegistrationInput", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the timed-out command is still running inside the library, closing it would pull the code
// from under the worker. So slot 1 keeps its handle, although the scan reports no library.
TEST(StorelibWorker, InitLibTimeoutLeavesTheLibraryOpenAndCountsAsNotLoaded) {
    DiskWorld world;
    world.install("libstorelibir.so");
    world.scenario({{"libstorelibir.so", {{"commands", nlohmann::json::array({delayed(0, 0, 1, 2000, 0)})}}}});
    // Unlike WorkerWorld, worker mode is on before disk_init, which puts the library's first
    // command itself under the limit.
    disk_set_timeout_type(STORELIB_MODE_WORKER);
    ASSERT_EQ(disk_set_cmd_timeout(1), 0);
    EXPECT_EQ(disk_init(0, world.root().c_str()), DISK_ERR_NO_LIBRARY);
    const auto diskLog = world.diskLog();
    EXPECT_GE(DiskWorld::count(diskLog, "lib libstorelibir.so, controller count: 0, init result: -8096"), 1u) << diskLog;
    EXPECT_EQ(DiskWorld::count(diskLog, "Failed to initialize controller"), 0u);
    EXPECT_NE(g_storelib_objs[1].handle, nullptr);
    ASSERT_TRUE(eventually([] { return !workerBusy(); }));
    // Looked at only after the worker is idle, so that a command 9 sent during the late completion
    // would be counted too.
    EXPECT_EQ(DiskWorld::count(world.fakeLog(), "type=0 cmd=9 "), 0u) << world.fakeLog();
}

// Nothing is loaded, so ids outside the slots and the empty slot 0 must give the same status as in
// caller mode, and no command may be left pending on the worker.
TEST(StorelibWorker, NoEntryAnswersLikeTheCallersThread) {
    DiskWorld world;
    disk_set_timeout_type(STORELIB_MODE_WORKER);
    for (uint32_t ctrlId : {0x06000000u, 0xFF000000u, 0x00000000u}) {
        auto block = kelo::test::command(0, 3);
        EXPECT_EQ(storelib_fire_cmd(ctrlId, &block), STORELIB_STATUS_NO_ENTRY) << std::hex << ctrlId;
    }
    EXPECT_FALSE(workerBusy());
}

TEST(StorelibWorker, NoUnloadWhileTheWorkerExists) {
    WorkerWorld w(nlohmann::json::array());
    STORELIB_CTRL_LIST_S list{};
    auto block = kelo::test::command(0, 3, &list, sizeof list);
    // This first command in worker mode starts the thread; without it the cleanup below would have
    // nothing to hold it back.
    ASSERT_EQ(storelib_fire_cmd(kController, &block), 0);
    ASSERT_NE(g_storelib_cmd_thread_id, 0u);
    w.world.install("libstorelib.so");
    // Back in caller mode, the cleanup is still refused: what counts is that the thread exists,
    // not which mode is set.
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    ASSERT_EQ(disk_init(0, w.world.root().c_str()), 0);
    disk_cleanup();
    EXPECT_NE(g_storelib_objs[0].handle, nullptr);
    EXPECT_EQ(DiskWorld::count(w.world.fakeLog(), "type=0 cmd=9 "), 0u);
}

}  // namespace
