// Model Memory against the dmidecode stand-in, a cached OS record and
// redirected soft-offline and kernel-log files: a plain file that accepts,
// /dev/full that refuses, a FIFO without a reader that blocks.
#include "lib/Linux/memory/Memory.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/SimHostTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::Linux {
namespace {

using namespace std::chrono_literals;

// A value that is no result pair becomes code -1 with the value itself as the message, so the
// failed comparison prints what came back and nothing is dereferenced empty.
ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

// A file that can't be opened also reads as the empty string, so an empty result alone doesn't
// prove that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Append mode adds behind what a reader of the file has already consumed, as new kernel records
// would come. The stream closes on return, so the text is in the file before the caller goes on.
void appendFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// An OS that ISOLATE_CFG supports: the kernel version starts with the listed "3.10.0-957". Refusal
// messages join vendor, major and minor version, here to "CentOS7.6".
const Value OS_RECORD{{"Vendor", "CentOS"},
                      {"MajorVersion", "7"},
                      {"MinorVersion", "6"},
                      {"KernelVersion", "3.10.0-957.el7.x86_64"},
                      {"Arch", "x86_64"}};

// SupportedOSType nests architecture, then vendor, then a list of kernel version beginnings.
// SoftOffline maps a text in the kernel's message to a result code: 0 is answered as success with
// 200, while another code such as 5 is returned together with its pattern.
const Value ISOLATE_CFG{{"SupportedOSType", {{"x86_64", {{"CentOS", {"3.10.0-957", "4.18.0"}}}}}},
                        {"SoftOffline", {{"page already poisoned", 0}, {"migration failed", 5}}}};

// Gives each test a temporary install root with its own registry, isolation config and kernel log
// file. Memory keeps its member list, paths and copier in static state, so that state is reset
// both before and after each test; otherwise one test's list or redirected path would show up in
// the next.
class MemoryTest : public test::CollectorTestBase {
protected:
    void SetUp() override {
        test::CollectorTestBase::SetUp();
        Memory::resetForTest();
        Memory::registerClass();
        test::loadRegistry(root, Value{{"Memory", {{"class", Memory::CLASS_PATH}, {"keys", ""}}}},
                           Value{{"OS", {{"isLocal", false}, {"action", {{"OS_All", Value::object()}}}}}});
        JsonFile::store(root.file("lib/Linux/config/MemoryIsolate.ini"), ISOLATE_CFG);
        kmsg = root.file("kmsg");
        // This record is older than every request. It must not turn up in the copy, which
        // KernelLogCopiedForTheRequestWindowOnly checks by comparing the whole copied text.
        std::ofstream(kmsg) << "6,100,1000,-;an old record before the request\n";
        Memory::setKmsgPathForTest(kmsg);
    }
    void TearDown() override {
        // The reset comes first because it waits for the copier, which still works on files below
        // the root that the base class set up.
        Memory::resetForTest();
        LibAdapter::resetForTest();
        test::CollectorTestBase::TearDown();
    }
    // Isolation takes the system's vendor, architecture and kernel from this cached record. A test
    // that doesn't call this gets "Failed to get OS info." instead of reaching the later checks.
    void cacheOs(const Value& os) { LibAdapter::setResource(os, "OS", LibAdapter::ALL_SLOT, false); }
    // Static and with a fresh Memory for each call, so tests can run it on several threads at once
    // without sharing an object; what the requests share is Memory's static state.
    static ResultPair isolate(const Value& body) {
        Memory m;
        return pairOf(m.postRequest({body}));
    }
    // The pair returned for a read carries only 200 and an empty message; the record itself stays
    // in the object and is fetched from it afterwards.
    static Value member(const std::string& id) {
        Memory m;
        EXPECT_EQ(pairOf(m.getAllInfo({id})), (ResultPair{200, ""}));
        return m.getJsonInfo();
    }
    static Value list() {
        Memory m;
        EXPECT_EQ(pairOf(m.getAllInfo({})), (ResultPair{200, ""}));
        return m.items();
    }

    test::SimHostTools tools;
    std::string kmsg;
    // Outlives the copier, which TearDown joins.
    FakeClock clock;
};

TEST_F(MemoryTest, CollectionSkipsEmptySlotsInOutputOrder) {
    tools.answerFixture("dmidecode", "memory", "dmidecode-memory-4dimm.txt");
    EXPECT_EQ(list(), (Value{"DIMM000", "DIMM010", "DIMM100", "DIMM120"}));
    // The object that read the list is gone by now, so this shows that the list is kept for the
    // whole process. The single dmidecode call checked next shows that asking for it runs no new
    // command.
    EXPECT_EQ(Memory::memItemList(), (Value{"DIMM000", "DIMM010", "DIMM100", "DIMM120"}));
    EXPECT_EQ(tools.calls("dmidecode"), std::vector<std::string>{"-t memory"});

    // A failing dmidecode is answered with 200 and an empty list, not with an error. The four
    // earlier names don't survive it, so DIMM000 is now unknown and gets 404.
    tools.fail("dmidecode", "memory", 1);
    EXPECT_EQ(list(), Value::array());
    Memory m;
    EXPECT_EQ(pairOf(m.getAllInfo({"DIMM000"})), (ResultPair{404, "The resource does not exist."}));
}

TEST_F(MemoryTest, MemberFromItsBlock) {
    tools.answerFixture("dmidecode", "memory", "dmidecode-memory-4dimm.txt");
    ASSERT_EQ(list().size(), 4u);
    const Value dimm = member("DIMM120");
    EXPECT_EQ(dimm["Name"], "DIMM120");
    EXPECT_EQ(dimm["Description"], "Memory");
    EXPECT_EQ(dimm["MemoryType"], "DDR4");
    EXPECT_EQ(dimm["MemoryDeviceType"], "DDR4");
    EXPECT_EQ(dimm["CapacityMiB"], 32768);
    EXPECT_EQ(dimm["DataWidthBits"], 64);
    EXPECT_EQ(dimm["BusWidthBits"], 72);
    EXPECT_EQ(dimm["AllowedSpeedsMHz"], 2933);
    EXPECT_EQ(dimm["OperatingSpeedMhz"], 2933);
    EXPECT_EQ(dimm["Manufacturer"], "Samsung");
    EXPECT_EQ(dimm["SerialNumber"], "0x00000004");
    EXPECT_EQ(dimm["PartNumber"], "M393A4K40DB2-CVF");
    EXPECT_EQ(dimm["RankCount"], 2);
    EXPECT_EQ(dimm["DeviceLocator"], "DIMM120");
    // Socket 1, channel 2 and slot 0 agree with the digits of DIMM120 in turn. Controller has no
    // value but its key must stay in the record as null.
    EXPECT_EQ(dimm["MemoryLocation"], (Value{{"Socket", 1}, {"Controller", nullptr}, {"Channel", 2}, {"Slot", 0}}));
    EXPECT_EQ(dimm["Status"], (Value{{"State", nullptr}, {"Health", nullptr}}));
    EXPECT_EQ(dimm["FirmwareRevision"], Value::array());
    // The record is const, and reading a missing key from a const JSON object with [] is
    // undefined, so presence is tested with contains.
    EXPECT_TRUE(dimm.contains("MemorySubsystemControllerProductID"));
    EXPECT_FALSE(dimm.contains("items"));

    const Value mib = member("DIMM010");
    EXPECT_EQ(mib["CapacityMiB"], 16384);
    EXPECT_EQ(mib["OperatingSpeedMhz"], 2666);
    EXPECT_EQ(mib["RankCount"], 1);
}

// "DIMM 1" is the beginning of "DIMM 10", which also comes first in the output. A search by prefix
// would therefore return serial number 0x0000000A for DIMM 1 instead of 0x00000001.
TEST_F(MemoryTest, LocatorMatchedExactly) {
    tools.answerFixture("dmidecode", "memory", "dmidecode-memory-dimm1-dimm10.txt");
    // DIMM 1's bank locator line comes before its locator line.
    EXPECT_EQ(list(), (Value{"DIMM 10", "DIMM 1", "DIMM 2", "DIMM 3"}));
    EXPECT_EQ(member("DIMM 1")["SerialNumber"], "0x00000001");
    EXPECT_EQ(member("DIMM 1")["MemoryLocation"]["Slot"], 1);
    EXPECT_EQ(member("DIMM 10")["SerialNumber"], "0x0000000A");
}

TEST_F(MemoryTest, UnknownMemberReadsTheListFirst) {
    tools.answerFixture("dmidecode", "memory", "dmidecode-memory-dimm1-dimm10.txt");
    // No list read yet in this process: the member is still found.
    EXPECT_EQ(member("DIMM 10")["SerialNumber"], "0x0000000A");
    // One call fills the member list and the other reads the member's own block.
    EXPECT_EQ(tools.calls("dmidecode").size(), 2u);
    Memory m;
    EXPECT_EQ(pairOf(m.getAllInfo({"DIMM 1"})).code, 200);
    EXPECT_EQ(pairOf(m.getAllInfo({"DIMM"})), (ResultPair{404, "The resource does not exist."}));
    EXPECT_EQ(pairOf(m.getAllInfo({"dimm 1"})), (ResultPair{404, "The resource does not exist."}));
}

// DIMM 2 and DIMM 3 have locators, so they are listed and known, but their blocks give no usable
// record. That must be a 500, distinct from the 404 for an unknown id, and must not keep the list
// from being answered.
TEST_F(MemoryTest, UnreadableBlocksAnswer500) {
    tools.answerFixture("dmidecode", "memory", "dmidecode-memory-dimm1-dimm10.txt");
    for (const char* id : {"DIMM 2", "DIMM 3"}) {
        const Value reply = LibAdapter::libRESTfulGetInterface("Memory", false, {id});
        EXPECT_EQ(reply["status"], 500) << id << " " << toJsonText(reply);
    }
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Memory", true), test::okReply(Value{"DIMM 10", "DIMM 1", "DIMM 2", "DIMM 3"}));
}

// Walks through the support check one obstacle at a time. Each refusal is 400 with the inner code
// 1, so only the message tells the causes apart.
TEST_F(MemoryTest, SupportCheck) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string message;
    };
    const Case cases[] = {
        {"no OS record", [] {}, "Failed to get OS info."},
        {"no vendor",
         [&] {
             Value os = OS_RECORD;
             os["Vendor"] = "";
             cacheOs(os);
         },
         "Failed to get memory isolation system version info."},
        {"no config",
         [&] {
             cacheOs(OS_RECORD);
             std::filesystem::remove(root.file("lib/Linux/config/MemoryIsolate.ini"));
         },
         "Failed to read the config of memory isolation."},
        {"other architecture",
         [&] {
             Value os = OS_RECORD;
             os["Arch"] = "riscv64";
             cacheOs(os);
         },
         "The system does not support memory isolation."},
        {"other kernel",
         [&] {
             Value os = OS_RECORD;
             os["KernelVersion"] = "5.10.0-60.18.0.50.x86_64";
             cacheOs(os);
         },
         "The CentOS7.6, kernel:5.10.0-60.18.0.50.x86_64 does not support memory isolation."},
        {"other vendor",
         [&] {
             Value os = OS_RECORD;
             // The kernel stays 3.10.0-957, which is listed, but only under CentOS: vendor and
             // kernel have to match together.
             os["Vendor"] = "Ubuntu";
             os["MajorVersion"] = "22";
             os["MinorVersion"] = "04";
             cacheOs(os);
         },
         "The Ubuntu22.04, kernel:3.10.0-957.el7.x86_64 does not support memory isolation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases change the cached OS record or delete the config, so both are put back
        // before each case makes its own change.
        LibAdapter::setResource(Value(), "OS", LibAdapter::ALL_SLOT, false);
        JsonFile::store(root.file("lib/Linux/config/MemoryIsolate.ini"), ISOLATE_CFG);
        c.setUp();
        EXPECT_EQ(isolate(Value{{"MemoryAddress", 4096}}), (ResultPair{400, Value::array({1, c.message})}));
    }
    EXPECT_EQ(Memory::getReqCnt(), 0);
}

TEST_F(MemoryTest, RequestChecks) {
    cacheOs(OS_RECORD);
    const std::string parameter = "Parameter MemoryAddress is incorrect, it must be a positive numeric integer.";
    struct Case {
        Value body;
        ResultPair answer;
    };
    // Inner code 2 stands for an empty body and 3 for a bad parameter. An unknown key is refused
    // even beside a valid MemoryAddress, and a string, a fraction or a boolean is not converted to
    // an integer.
    const Case cases[] = {
        {Value(), {400, Value::array({2, "The request data cannot be empty."})}},
        {Value::object(), {400, Value::array({2, "The request data cannot be empty."})}},
        {Value{{"Address", 1}}, {400, Value::array({3, "Invalid parameter, MemoryAddress is needed."})}},
        {Value{{"MemoryAddress", 1}, {"Foo", 1}}, {400, Value::array({3, "Invalid parameter: Foo."})}},
        {Value{{"MemoryAddress", -1}}, {400, Value::array({3, parameter})}},
        {Value{{"MemoryAddress", "4096"}}, {400, Value::array({3, parameter})}},
        {Value{{"MemoryAddress", 4096.5}}, {400, Value::array({3, parameter})}},
        {Value{{"MemoryAddress", true}}, {400, Value::array({3, parameter})}},
        // Accepted, but this kernel has no soft-offline file.
        {Value{{"MemoryAddress", 0}}, {1, "Failed to soft offline memory."}},
    };
    // The directory is missing too, so opening for writing can't create the file. Only the last
    // case gets that far; the others are refused before any write.
    Memory::setSoftOfflinePathForTest(root.file("no/soft_offline_page"));
    for (const auto& c : cases) EXPECT_EQ(isolate(c.body), c.answer) << toJsonText(c.body);
    EXPECT_EQ(Memory::getReqCnt(), 0);
}

TEST_F(MemoryTest, AcceptedWrite) {
    cacheOs(OS_RECORD);
    const std::string file = root.file("soft_offline_page");
    std::ofstream(file).close();
    Memory::setSoftOfflinePathForTest(file);
    EXPECT_EQ(isolate(Value{{"MemoryAddress", 123456789}}), (ResultPair{200, "Isolate memory successfully."}));
    // The address is written as plain decimal digits without a newline, and as a byte address, not
    // divided by the page size.
    EXPECT_EQ(readFile(file), "123456789");
    EXPECT_EQ(Memory::getReqCnt(), 0);
}

TEST_F(MemoryTest, RefusedWriteExplainedByTheKernelLog) {
    cacheOs(OS_RECORD);
    // Opening /dev/full works but writing to it fails with "No space left on device", which stands
    // in for a kernel that refuses the request.
    Memory::setSoftOfflinePathForTest("/dev/full");
    const uint64_t address = 0x1234567;
    // The kernel log names the page frame, not the address: with 4096-byte pages 0x1234567 /
    // 0x1000 gives "0x1234". The page size is asked for because it differs between systems.
    const std::string pfn = kelo::format("0x%x", static_cast<int64_t>(address / Memory::pageSize()));
    struct Case {
        std::string record;
        ResultPair answer;
    };
    // The first record maps to 0 and so to success although the write failed. The second matches
    // "migration failed" despite its capital M and yields 5. The third names another page, so no
    // result is found and the answer is 4.
    const Case cases[] = {
        {"6,200,2000,-;soft offline: " + pfn + ": page already poisoned\n SUBSYSTEM=memory\n",
         {200, "Isolate memory successfully."}},
        {"6,201,2001,-;soft offline: " + pfn + ": Migration failed -16, type 0x17ffffc0020018\n",
         {5, Value::array({5, "migration failed"})}},
        {"6,202,2002,-;soft offline: 0x99999: page already poisoned\n",
         {4, Value::array({4, "Failed to get isolate result."})}},
    };
    // The cases use one address and one growing log file. A later case would get the first case's
    // answer if records from before its own request were looked at.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // A new capture for each round, so that the wait below sees this round's message and not
        // the one left by the round before.
        test::LogCapture log;
        auto answer = std::async(std::launch::async, [&] { return isolate(Value{{"MemoryAddress", address}}); });
        // The kernel's line comes while the request runs, after the copier
        // has opened the log (it does so before the writer starts).
        ASSERT_TRUE(test::eventually([&] { return log.containsAny("Soft offline memory address: " + std::to_string(address)); }));
        appendFile(kmsg, c.record);
        EXPECT_EQ(answer.get(), c.answer);
        EXPECT_TRUE(log.containsAny("exception: No space left on device"));
    }
    EXPECT_EQ(Memory::getReqCnt(), 0);
}

TEST_F(MemoryTest, KernelLogCopiedForTheRequestWindowOnly) {
    cacheOs(OS_RECORD);
    Memory::setSoftOfflinePathForTest("/dev/full");
    test::LogCapture kmsgLog(log::kmsgLogger());
    test::LogCapture log;
    auto answer = std::async(std::launch::async, [&] { return isolate(Value{{"MemoryAddress", 8192}}); });
    ASSERT_TRUE(test::eventually([&] { return log.containsAny("Soft offline memory address: 8192"); }));
    // Only the text after the first semicolon of a record is kept, so "second; with a semicolon"
    // stays whole, and the indented continuation lines are dropped. Neither text names the
    // requested page, hence code 4 below.
    appendFile(kmsg, "4,300,3000,-;first kernel line\n SUBSYSTEM=x\n DEVICE=y\n6,301,3001,c;second; with a semicolon\n");
    EXPECT_EQ(pairOf(answer.get().toValue()).code, 4);
    // Emptied at the end and handed to the kernel-message log as one record.
    ASSERT_TRUE(test::eventually([&] { return kmsgLog.records().size() == 1; }));
    EXPECT_EQ(kmsgLog.records()[0].message, "first kernel line\nsecond; with a semicolon\n");
    EXPECT_TRUE(test::eventually([&] { return readFile(root.file("log/tmp_kmsg_log")).empty(); }));
    struct stat st {};
    // The copy is emptied but not removed, so stat has to succeed; the mask cuts the file type
    // bits and leaves the permissions.
    ASSERT_EQ(::stat(root.file("log/tmp_kmsg_log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(MemoryTest, BlockedWriteAnswersAfterTheWaitAndLogsLate) {
    cacheOs(OS_RECORD);
    const std::string fifo = root.file("soft_offline_page");
    // Opening a FIFO for writing blocks until some process opens it for reading, which holds the
    // writer thread as a hanging kernel call would.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Memory::setSoftOfflinePathForTest(fifo);
    BaseLibClass::setClockForTest(&clock);
    test::LogCapture log;
    auto answer = std::async(std::launch::async, [&] { return isolate(Value{{"MemoryAddress", 4096}}); });
    // Whatever fails below, the request's wait ends before its future is waited for.
    struct EndWaits {
        FakeClock& clock;
        ~EndWaits() { clock.advance(std::chrono::hours(1)); }
    } endWaits{clock};
    ASSERT_TRUE(test::eventually([&] { return log.containsAny("Soft offline memory address: 4096"); }));
    // The request and the copier wait on the clock; the writer hangs in open.
    ASSERT_TRUE(clock.awaitSleepers(2));
    clock.advance(Memory::WRITER_WAIT);
    EXPECT_EQ(answer.get(), (ResultPair{1, "Failed to soft offline memory."}));
    EXPECT_EQ(Memory::getReqCnt(), 0);

    // A reader lets the write through; its outcome is logged when it comes.
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char got[32] = {};
    ASSERT_EQ(::read(fd, got, sizeof got), 4);
    ::close(fd);
    EXPECT_STREQ(got, "4096");
    EXPECT_TRUE(test::eventually([&] { return log.containsAny("Soft offline memory address: 4096 ended after the wait, status: True."); }));
}

TEST_F(MemoryTest, RealSoftOfflineFileRefusedInTests) {
    cacheOs(OS_RECORD);
    test::LogCapture log;
    EXPECT_EQ(isolate(Value{{"MemoryAddress", 4096}}), (ResultPair{1, "Failed to soft offline memory."}));
    // The answer is the same whether the file is refused or absent, so the refusal message can be
    // expected only where the kernel has the file.
    if (std::filesystem::exists(Memory::SOFT_OFFLINE_PATH)) {
        EXPECT_TRUE(log.containsAny("Refused to write /sys/devices/system/memory/soft_offline_page"));
    }
}

TEST_F(MemoryTest, ConcurrentRequestsShareOneCopier) {
    cacheOs(OS_RECORD);
    const std::string file = root.file("soft_offline_page");
    std::ofstream(file).close();
    Memory::setSoftOfflinePathForTest(file);
    std::vector<std::future<ResultPair>> answers;
    // The index is captured by value because the loop changes it while the threads run. The
    // addresses go from 0 to 28672 in steps of 4096.
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [i] { return isolate(Value{{"MemoryAddress", 4096 * i}}); }));
    for (auto& a : answers) EXPECT_EQ(a.get(), (ResultPair{200, "Isolate memory successfully."}));
    EXPECT_EQ(Memory::getReqCnt(), 0);
}

TEST(MemoryParsing, KernelRecordsAndNumbers) {
    // A line without a record header is passed through unchanged, while " SUBSYSTEM=a" is dropped
    // for its leading space.
    EXPECT_EQ(Memory::kmsgLines("6,1,2,-;text one\n SUBSYSTEM=a\n4,2,3,c;two;three\nplain line\n"),
              "text one\ntwo;three\nplain line\n");
    EXPECT_EQ(Memory::filterDigitFromStr("2933 MT/s"), 2933);
    EXPECT_EQ(Memory::filterDigitFromStr("Node12x"), 12);
    EXPECT_EQ(Memory::filterDigitFromStr("Unknown"), std::nullopt);
}

TEST(MemoryShipped, IsolateConfig) {
    test::TempInstallRoot root;
    const auto cfg = JsonFile::load(root.file("lib/Linux/config/MemoryIsolate.ini"));
    ASSERT_TRUE(cfg && cfg->is_object());
    EXPECT_TRUE((*cfg)["SupportedOSType"].is_object());
    // The codes become result codes, so a shipped entry with a quoted number would be wrong.
    for (const auto& [pattern, code] : (*cfg)["SoftOffline"].items()) EXPECT_TRUE(code.is_number_integer()) << pattern;
}

}  // namespace
}  // namespace kelo::Linux

namespace kelo::Linux {
namespace {

TEST_F(MemoryTest, ThroughTheShippedRegistry) {
    registerMemoryCollectors();
    // The fixture wrote its own registry over the copies: the shipped files.
    const std::string shipped = test::TempInstallRoot::sourceDir() + "/config/";
    test::loadRegistry(root, *JsonFile::load(shipped + "ClassMap.ini"), *JsonFile::load(shipped + "Monitor.ini"));
    tools.answerFixture("dmidecode", "memory", "dmidecode-memory-4dimm.txt");
    EXPECT_EQ(LibAdapter::libTimerInterface("Memory", "All", true),
              test::okReply(Value{"DIMM000", "DIMM010", "DIMM100", "DIMM120"}));
    const Value member = LibAdapter::libTimerInterface("Memory", "Dynamic", false, nullptr, nullptr, {"DIMM100"});
    ASSERT_EQ(member["status"], 200);
    EXPECT_EQ(member["message"]["MemoryLocation"]["Socket"], 1);
    // The timer's later runs keep the full record.
    EXPECT_EQ(LibAdapter::libTimerInterface("Memory", "Dynamic", false, nullptr, nullptr, {"DIMM100"})["status"], 200);
    const auto cached = LibAdapter::getExistResource("Memory", LibAdapter::ALL_SLOT, {"DIMM100"});
    ASSERT_TRUE(cached);
    // CapacityMiB is still there after two Dynamic runs, so the second one didn't replace the
    // cached record with a smaller one.
    EXPECT_EQ((*cached)["CapacityMiB"], 32768);

    cacheOs(OS_RECORD);
    Memory::setSoftOfflinePathForTest(root.file("none"));
    // The body is given as JSON text here and as a ready value in the next call; both forms have
    // to reach the same checks.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Memory", "POST", toJsonText(Value{{"MemoryAddress", -1}})),
              (Value{{"status", 400},
                     {"message", Value::array({3, "Parameter MemoryAddress is incorrect, it must be a positive "
                                                  "numeric integer."})}}));
    // Memory's own code 1 is not passed on as the status: the caller sees 400 with the plain
    // message.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Memory", "POST", Value{{"MemoryAddress", 4096}}),
              (Value{{"status", 400}, {"message", "Failed to soft offline memory."}}));
}

}  // namespace
}  // namespace kelo::Linux
