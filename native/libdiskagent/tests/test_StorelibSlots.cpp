// Loading the vendor libraries and running commands on the caller's thread,
// against the fake library set dlopen-ed from a temporary install root.
// The library's slots live for the process: every test runs in a process of
// its own (CTest runs each test case alone).
#include "native/libdiskagent/tests/DiskWorld.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kelo::test::DiskWorld;

// Names one fake library file to put under the install root before the scan. A null `as` turns
// into an empty name in ScanOutcome, and a non-null one installs the file under another name:
// MissingEntry puts libstorelibir-2.so where slot 1's libstorelibir.so is expected.
struct Placed {
    const char* built;
    const char* folder;
    const char* as;
};

// One layout of files plus the fake's scripted answers, with what the scan must report. The two
// pattern lists are judged differently: a diskLines pattern has to appear at least once, while a
// fakeLines count is exact, so a count of 0 asserts that nothing of the kind reached the fake.
struct LoadCase {
    const char* name;
    std::vector<Placed> files;
    nlohmann::json scenario;
    int result;
    int processLib;
    std::vector<std::string> diskLines;  // patterns each found in disk_so.log
    std::vector<std::pair<std::string, size_t>> fakeLines;  // pattern, times in the fake's log
};

class StorelibLoad : public ::testing::TestWithParam<LoadCase> {};

// Files and scenario have to be in place before disk_init, because the scan opens the libraries
// and sends them their first commands inside that call. The logs are read only afterwards and are
// printed with a failed expectation.
TEST_P(StorelibLoad, ScanOutcome) {
    const auto& c = GetParam();
    DiskWorld world;
    for (const auto& file : c.files) world.install(file.built, file.folder, file.as ? file.as : "");
    world.scenario(c.scenario);
    // Set before disk_init since the scan itself sends commands, which would otherwise run in
    // whatever mode is current.
    disk_set_timeout_type(STORELIB_MODE_CALLER);

    EXPECT_EQ(disk_init(0, world.root().c_str()), c.result);
    EXPECT_EQ(get_processLib_command(), c.processLib);
    const auto diskLog = world.diskLog();
    for (const auto& pattern : c.diskLines) EXPECT_GE(DiskWorld::count(diskLog, pattern), 1u) << pattern << "\n" << diskLog;
    const auto fakeLog = world.fakeLog();
    for (const auto& [pattern, times] : c.fakeLines) {
        EXPECT_EQ(DiskWorld::count(fakeLog, pattern), times) << pattern << "\n" << fakeLog;
    }
}

// The closing space ends the command number, so a longer number that begins with 0 is not counted.
// Without a library name in front the pattern counts the command for all fakes together;
// SlotsFourAndFive puts the name in front to count each library apart.
const std::string kInitLine = "type=0 cmd=0 ";

INSTANTIATE_TEST_SUITE_P(
    Cases, StorelibLoad,
    ::testing::Values(
        // Slot 1 ends the scan at once and leaves the loaded flag alone.
        LoadCase{"SlotOneOnly",
                 {{"libstorelibir.so", "lib64", nullptr}, {"libstorelib.so", "lib64", nullptr}},
                 nlohmann::json::object(),
                 0,
                 0,
                 {"storelib_load_libstorelib,\\d+ -> lib libstorelibir.so, controller count: 1, init result: 0"},
                 {{kInitLine, 1}, {"libstorelib.so", 0}}},
        LoadCase{"SlotsFourAndFive",
                 {{"libstorelibir-3.so", "lib64", nullptr}, {"libstorelibit.so", "lib64", nullptr}},
                 {{"libstorelibit.so", {{"controllers", 3}, {"simulation", true}}}},
                 0,
                 1,
                 {"lib libstorelibir-3.so, controller count: 1, init result: 0",
                  "lib libstorelibit.so, controller count: 3, init result: 0",
                  "running under Simulation Mode"},
                 {{"libstorelibir-3.so " + kInitLine, 1}, {"libstorelibit.so " + kInitLine, 1}}},
        LoadCase{"OnlyUnderLib",
                 {{"libstorelibir-2.so", "lib", nullptr}},
                 nlohmann::json::object(),
                 0,
                 1,
                 {"storelib_load lib64 failed! project_real_path = /", "lib libstorelibir-2.so, controller count: 1"},
                 {{kInitLine, 1}}},
        // Slot 1, then 0, 2, 4 and 5, in each of the two folders.
        LoadCase{"NoneAnywhere", {}, nlohmann::json::object(), DISK_ERR_NO_LIBRARY, 0,
                 {"Failed to load library, error code: 2"}, {}},
        LoadCase{"CountZero",
                 {{"libstorelibir-3.so", "lib64", nullptr}},
                 {{"libstorelibir-3.so", {{"controllers", 0}}}},
                 DISK_ERR_NO_LIBRARY,
                 0,
                 {"lib libstorelibir-3.so, controller count: 0, init result: 0"},
                 {{kInitLine, 1}, {"type=0 cmd=9 ", 1}}},
        // A file without the slot's entry function: another library's file
        // under slot 1's name.
        LoadCase{"MissingEntry",
                 {{"libstorelibir-2.so", "lib64", "libstorelibir.so"}},
                 nlohmann::json::object(),
                 DISK_ERR_NO_LIBRARY,
                 0,
                 {"storelib_load_libstorelib,\\d+ -> No entry function for controller."},
                 {{kInitLine, 0}}},
        LoadCase{"InitLibFails",
                 {{"libstorelib.so", "lib64", nullptr}},
                 {{"libstorelib.so", {{"commands", {{{"type", 0}, {"cmd", 0}, {"status", 0x8001}}}}}}},
                 DISK_ERR_NO_LIBRARY,
                 0,
                 {"init_lib in ProcessLibCommandCall, lib_call = 32769",
                  "lib libstorelib.so, controller count: 0, init result: -8109",
                  "Failed to initialize controller, code: -8109."},
                 {{kInitLine, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty root each attempt fails and logs one line: five slots in two folders give 5 * 2 =
// 10. The NoneAnywhere case above asks only for at least one such line, so a skipped slot or
// folder would show here alone.
TEST(StorelibLoadScan, NoneAnywhereTriesFiveSlotsPerFolder) {
    DiskWorld world;
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    EXPECT_EQ(disk_init(0, world.root().c_str()), DISK_ERR_NO_LIBRARY);
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "Failed to load library, error code: 2"), 10u) << world.diskLog();
}

TEST(StorelibLoadScan, RootMustBeAbsolute) {
    DiskWorld world;
    // A library is installed, so the refusals below come from the path and not from an empty root.
    world.install("libstorelibir.so");
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    EXPECT_EQ(disk_init(0, nullptr), DISK_ERR_NO_LIBRARY);
    EXPECT_EQ(storelib_load(nullptr, 0), DISK_ERR_NO_LIBRARY);
    EXPECT_EQ(storelib_load("kelo/lib64", 0), DISK_ERR_NO_LIBRARY);
    // An empty log shows that no command reached the library through any of the three calls.
    EXPECT_EQ(world.fakeLog(), "");
}

// Slot state outlives a scan. A second disk_init must keep the open handle, yet send the type 0,
// command 0 call again, hence two such lines for one handle.
TEST(StorelibLoadScan, SecondLoadRepeatsInitLibWithoutReopening) {
    DiskWorld world;
    world.install("libstorelibir-3.so");
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    // libstorelibir-3.so belongs to slot 4, so its handle is the one to compare across the two
    // scans.
    void* handle = g_storelib_objs[4].handle;
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    EXPECT_EQ(g_storelib_objs[4].handle, handle);
    EXPECT_EQ(DiskWorld::count(world.fakeLog(), "type=0 cmd=0 "), 2u);
}

// Walks one slot through load, unload and load again. The unload has to clear handle and entry
// together with the process-wide command pointer, because a pointer kept after the library is
// closed would lead into unmapped code.
TEST(StorelibCleanup, UnloadsAndTheNextInitLoadsAgain) {
    DiskWorld world;
    world.install("libstorelib.so");
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    ASSERT_EQ(get_processLib_command(), 1);

    disk_cleanup();
    EXPECT_EQ(g_storelib_objs[0].handle, nullptr);
    EXPECT_EQ(g_storelib_objs[0].entry, nullptr);
    EXPECT_EQ(get_processLib_command(), 0) << "no dangling entry after the unload";
    EXPECT_EQ(DiskWorld::count(world.fakeLog(), "libstorelib.so type=0 cmd=9 ctrl=0x00000000"), 1u);
    auto none = kelo::test::command(0, 3);
    // With the pointer cleared, a command without a controller has to come back with a status
    // instead of being called through.
    EXPECT_EQ(storelib_fire_cmd(STORELIB_NO_CONTROLLER, &none), STORELIB_STATUS_NO_ENTRY);

    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    EXPECT_EQ(get_processLib_command(), 1);
    // The fake's log runs across both loads, so the total is one line from each disk_init.
    EXPECT_EQ(DiskWorld::count(world.fakeLog(), "type=0 cmd=0 "), 2u);
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "g_process_lib_command is NULL"), 1u);
}

// Cleanup treats the slots differently: slot 0 (libstorelib.so) is closed, slot 5
// (libstorelibit.so) keeps its handle and must go on answering.
TEST(StorelibCleanup, LeavesSlotsFourAndFive) {
    DiskWorld world;
    world.install("libstorelib.so");
    world.install("libstorelibit.so");
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    disk_cleanup();
    EXPECT_EQ(g_storelib_objs[0].handle, nullptr);
    EXPECT_NE(g_storelib_objs[5].handle, nullptr);
    // A controller of slot 5 still reaches its library.
    STORELIB_CTRL_LIST_S list{};
    auto block = kelo::test::command(0, 3, &list, sizeof list);
    // The slot sits in the top byte of a controller id: 5u << 24 is 0x05000000. The id in the
    // returned list carries the same slot bits, so it can be used for further commands as it is.
    EXPECT_EQ(storelib_fire_cmd(5u << 24, &block), 0);
    EXPECT_EQ(list.ctrlId[0], 5u << 24);
}

// Only slots 0 and 2 are filled. 0x00000001 has top byte 0 and goes to slot 0, 0x02000000 goes to
// slot 2; slot 1 is empty, and 6 and 0xFE name no loaded slot, so those three ids give the
// no-entry status.
TEST(StorelibFire, RoutesBySlotBitsOnTheCallersThread) {
    DiskWorld world;
    world.install("libstorelib.so");
    world.install("libstorelibir-2.so");
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    struct Route {
        uint32_t ctrlId;
        int status;
        uint32_t firstId;
    };
    for (const Route& route : {Route{0x00000001, 0, 0x00000000}, Route{0x02000000, 0, 0x02000000},
                               Route{0x01000000, STORELIB_STATUS_NO_ENTRY, 0}, Route{0x06000000, STORELIB_STATUS_NO_ENTRY, 0},
                               Route{0xFE000000, STORELIB_STATUS_NO_ENTRY, 0}}) {
        // A fresh zeroed list for each route keeps an id from the previous round from passing as
        // this round's answer. Slot 0's first id is itself 0, so there the status tells success
        // from refusal.
        STORELIB_CTRL_LIST_S list{};
        auto block = kelo::test::command(0, 3, &list, sizeof list);
        block.ctrlId = route.ctrlId;
        EXPECT_EQ(storelib_fire_cmd(route.ctrlId, &block), route.status) << std::hex << route.ctrlId;
        EXPECT_EQ(list.ctrlId[0], route.firstId) << std::hex << route.ctrlId;
    }
    // Slot 0 is loaded here, so the error is due to the null block alone.
    EXPECT_EQ(storelib_fire_cmd(0, nullptr), DISK_ERR_NULL);
}

// Needs no library, as it only works on the settings. The refused 0 must leave the 5 set just
// before it, which differs from the default checked first.
TEST(StorelibSettings, TimeoutOfZeroIsRefusedAndKeepsThePrevious) {
    storelib_cmd_para_init();
    EXPECT_EQ(g_storelib_cmd.timeoutSeconds, uint64_t{STORELIB_DEFAULT_TIMEOUT_S});
    EXPECT_EQ(disk_set_cmd_timeout(5), 0);
    EXPECT_EQ(disk_set_cmd_timeout(0), DISK_ERR_NOT_FOUND);
    EXPECT_EQ(g_storelib_cmd.timeoutSeconds, 5u);
    EXPECT_EQ(disk_set_timeout_type(STORELIB_MODE_WORKER), 0);
    EXPECT_EQ(disk_get_index_by_wwid(), -1);
}

}  // namespace
