/*
 * Tests the configuration store through its static calls: load and checkModificationTime for
 * reading, patchRequest for changing. The store keeps its cache and test hooks for the whole
 * process, so the fixtures reset it around each test and give it files in a temporary install
 * root. A typical PATCH test takes a fresh ETag by loading, sends a JSON body, compares the
 * answered code and text, then reads the file itself from disk instead of asking the store's
 * cache. The ETag has to be taken after the last edit of the file, or the answer is 412. The
 * concurrency tests stop a PATCH inside the store through its hook, and the last group checks the
 * shipped schemas and settings against each other.
 */
#include "lib/common/ConfigStore/ConfigFile.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/ConfigStore/BasePatchConfig.h"
#include "lib/common/ConfigStore/SchemaValidation.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "testsupport/CacheSegments.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"
#include "lib/common/channel/KeloSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Several values are spelled so that typing them loses the original text: 3.10 becomes 3.1, 007
// becomes 7, FALSE becomes false and the empty quota becomes null. The PATCH tests use them to
// show that untouched keys keep their text. The Kelo_Monitor section has to stay last, because
// KeloBlacklist removes it by cutting the text at its header.
const char* const kKeloIni = R"([Kelo_System]
Kelo_version=3.10
Kelo_user=kelo
Kelo_http_server_ip=fe80::1
Kelo_http_server_port=8090
Kelo_socket_port=8091
Kelo_oblo=FALSE
Kelo_nic=veth
Tarn_ip=169.254.0.1
Kelo_netmask=255.255.0.0
Kelo_syslog=false
Kelo_network_type=veth
Kelo_multi_command_number=007
cpu_quota=
Kelo_nicIndex=3

[Kelo_Monitor]
Kelo_enable_default_disk_usage_blacklist=true
Kelo_disk_usage_blacklist=sda1,/boot
)";

// The content is JSON in spite of the file's extension. OS and EventCheck have different interval
// bounds, and the Drives interval is null to cover a timer without one. Of the Drives actions, two
// start with "Drives_" and carry disableResource, one lacks the underscore after Drives, and
// Drives_Temp lacks the key, so TimerPatch can tell which of them a switch reaches.
const char* const kMonitorIni = R"({"OS": {"description": "os", "enabled": true, "minIntervalTime": 10,
  "maxIntervalTime": 3600, "intervalTime": 60, "runTimes": 0, "action": {"OS_All": {"disableResource": false}}},
 "EventCheck": {"enabled": true, "intervalTime": 30, "minIntervalTime": 5, "maxIntervalTime": 600},
 "Drives": {"enabled": true, "intervalTime": null, "minIntervalTime": 10, "maxIntervalTime": 3600,
  "action": {"Drives_All": {"disableResource": false}, "Drives_Dynamic": {"disableResource": false},
   "DrivesSilkScreen_All": {"disableResource": false}, "Drives_Temp": {"params": null}}}})";

// Logger levels are DEBUG and handler levels INFO, so a test can see which of the two a PATCH
// changed. The percent signs in the format line would break a reader that expands references.
const char* const kLoggingCfg = R"(# comment
[loggers]
keys=root,commonLogger,httpLogger

[logger_commonLogger]
level=DEBUG
handlers=commonHandler

[handler_commonHandler]
level=INFO
args=('./log/common.log', 'a', 10485760, 5)

[logger_httpLogger]
level=DEBUG

[handler_httpHandler]
level=INFO

[formatter_fileFormatter]
format=%(asctime)s %(levelname)s %(message)s
)";

// The second logging file. Its ETag is part of the one a logging PATCH must present, even when the
// body names no Zil level.
const char* const kZilLoggingCfg = R"([logger_zilLogger]
level=DEBUG

[handler_zilHandler]
level=INFO
)";

// Text that does not parse marks the test as failed and yields null, so the caller goes on instead
// of stopping here.
Value json(const char* text) {
    auto value = parseJsonText(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Value());
}

// Gives each test its own install root with known Kelo, Monitor and logging files. The helpers
// below either go through the store (the ETag ones and patchKelo) or look at the disk (stamp and
// iniOf), and most tests compare the two sides.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first so that nothing cached from an earlier test's root can answer for
        // the files written below.
        ConfigFile::resetForTest();
        root.write("config/Kelo.ini", kKeloIni, 0640);
        root.write("config/Monitor.ini", kMonitorIni, 0640);
        root.write("config/logging.cfg", kLoggingCfg, 0640);
        root.write("tools/zil/logging.cfg", kZilLoggingCfg, 0640);
    }
    // Runs while the install root still exists, as the members of the fixture are destroyed after
    // TearDown.
    void TearDown() override { ConfigFile::resetForTest(); }

    // Passing true makes load add the member "ETag" plus the id to the data. If the load fails,
    // the result is an empty string, which patchRequest refuses with 400.
    std::string etagOf(const std::string& id) {
        const auto result = ConfigFile::load(id, true);
        EXPECT_EQ(result.code, 200);
        return result.data.value("ETag" + id, std::string());
    }
    // Takes the entry's name in the file, not the timer's public name: for the timer LocalEvent it
    // must be called with EventCheck. The tag covers that one entry, so a change to another timer
    // leaves it valid.
    std::string timerEtag(const std::string& entry) {
        return CommonMethods::generateETag(ConfigFile::load("Monitor").data[entry]);
    }
    // A logging PATCH spans two files, so its tag is made from both file tags joined into one
    // string, Logging first. The order matters: the other way round gives a different tag, and a
    // change in either file makes the old one stale.
    std::string loggingEtag() {
        return CommonMethods::generateETag(Value(etagOf("Logging") + etagOf("LoggingZil")));
    }
    // Tests compare two of these to show that a file was not written again. A file that cannot be
    // examined makes value() throw, which fails the test.
    FileStamp stamp(const std::string& relative) { return ConfigFile::stampOf(root.file(relative)).value(); }
    // Moves a file's modification time, as a hand edit within one clock tick
    // would not.
    void touch(const std::string& relative, int64_t seconds) {
        // Sets access and modification time to whole seconds. Callers use times far from the
        // present, so that the new stamp differs from that of any write made during the test.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, root.file(relative).c_str(), times, 0), 0);
    }
    // Reads the file from disk in plain or hex form and gives the values as text. Expectations on
    // the result are therefore strings, such as "9000" or "007", where load would give numbers.
    Value iniOf(const std::string& relative) {
        ConfigParserAdv parser;
        parser.readString(ConfigFile::decodeConfigFile("", root.read(relative)).second);
        return parser.sectionToDict(true);
    }
    // Takes a new ETag for each call, so a refusal in a test comes from the body or the host and
    // not from a stale tag.
    ResultPair patchKelo(const char* body) { return ConfigFile::patchRequest(json(body), etagOf("Kelo"), "Kelo"); }

    test::TempInstallRoot root;
};

// --- Reading ------------------------------------------------------------------

TEST_F(ConfigFileTest, TypesIniValues) {
    const auto result = ConfigFile::load("Kelo");
    ASSERT_EQ(result.code, 200);
    const Value& system = result.data["Kelo_System"];
    // The typed view reads 3.10 as the number 3.1, so the written form cannot be rebuilt from it.
    // KeloPatchWritesOnlyWhatItNames checks that a PATCH still keeps "3.10".
    EXPECT_EQ(system["Kelo_version"], 3.1);
    EXPECT_EQ(system["Kelo_oblo"], false);
    EXPECT_EQ(system["Kelo_multi_command_number"], 7);
    EXPECT_EQ(system["Kelo_http_server_ip"], "fe80::1");
    // A key with an empty value is present and null, not missing and not an empty string.
    EXPECT_TRUE(system["cpu_quota"].is_null());
    EXPECT_EQ(result.data["Kelo_Monitor"]["Kelo_disk_usage_blacklist"], json(R"(["sda1", "/boot"])"));
    // The tag is added on request only; a plain load leaves it out.
    EXPECT_FALSE(result.data.contains("ETagKelo"));
    // The logging files are read raw.
    EXPECT_EQ(ConfigFile::load("Logging").data["formatter_fileFormatter"]["format"],
              "%(asctime)s %(levelname)s %(message)s");
}

// Follows the cycle of a GET. The check answers 200 with no data when the file has to be loaded,
// 204 with the cached data when it is unchanged, and 442 when it is gone; load answers 441 for a
// file it cannot read.
TEST_F(ConfigFileTest, GetCycleFollowsTheFile) {
    EXPECT_EQ(ConfigFile::checkModificationTime("Kelo", true), ResultPair(200, Value::object()));
    const auto loaded = ConfigFile::load("Kelo", true);
    ASSERT_EQ(loaded.code, 200);
    Value withoutTag = loaded.data;
    // The tag cannot cover itself, so it is removed before the same tag is computed here.
    withoutTag.erase("ETagKelo");
    EXPECT_EQ(loaded.data["ETagKelo"], CommonMethods::generateETag(withoutTag));

    const auto again = ConfigFile::checkModificationTime("Kelo", true);
    EXPECT_EQ(again.code, 204);
    EXPECT_EQ(again.data, loaded.data);
    // The cached data was loaded with its tag, yet a check that does not ask for the tag gets the
    // data without it.
    EXPECT_EQ(ConfigFile::checkModificationTime("Kelo").data, withoutTag);

    // A hand edit of the same size, given a new time: loaded again.
    std::string text = kKeloIni;
    // 21 is the length of "Kelo_socket_port=8091", and the new text is as long. The file size
    // stays the same, so the change has to be noticed by the time.
    text.replace(text.find("Kelo_socket_port=8091"), 21, "Kelo_socket_port=8092");
    root.write("config/Kelo.ini", text, 0640);
    touch("config/Kelo.ini", 1000000000);
    // The check only reports that a load is due. The cache catches up in the load below, after
    // which the check answers 204 again.
    EXPECT_EQ(ConfigFile::checkModificationTime("Kelo").code, 200);
    const auto reloaded = ConfigFile::load("Kelo", true);
    EXPECT_EQ(reloaded.data["Kelo_System"]["Kelo_socket_port"], 8092);
    EXPECT_NE(reloaded.data["ETagKelo"], loaded.data["ETagKelo"]);
    EXPECT_EQ(ConfigFile::checkModificationTime("Kelo").code, 204);

    ::unlink(root.file("config/Kelo.ini").c_str());
    // A missing file gives different codes by call: 442 from the check, 441 from the load, and
    // neither hands out the data cached before.
    EXPECT_EQ(ConfigFile::checkModificationTime("Kelo"), ResultPair(442, Value::object()));
    EXPECT_EQ(ConfigFile::load("Kelo"), ResultPair(441, Value::object()));
}

TEST_F(ConfigFileTest, FailedLoadAnswers441UntilTheFileChanges) {
    // Four ways to fail: an INI line without a delimiter, an odd number of hex digits with and
    // without spaces, and hex whose bytes FF FE are not valid UTF-8.
    for (const char* broken : {"[Kelo_System]\nno delimiter here\n", "abc", "61 62 6", "ff fe"}) {
        SCOPED_TRACE(broken);
        // Each round starts without the failure remembered from the round before.
        ConfigFile::resetForTest();
        root.write("config/Kelo.ini", broken, 0640);
        touch("config/Kelo.ini", 1000000000);
        // The first check answers 200 even for a broken file, because it looks at whether the file
        // changed and not at its content. The load then fails, and the next check repeats that 441
        // instead of inviting another load.
        ASSERT_EQ(ConfigFile::checkModificationTime("Kelo").code, 200);
        EXPECT_EQ(ConfigFile::load("Kelo").code, 441);
        EXPECT_EQ(ConfigFile::checkModificationTime("Kelo").code, 441);
        root.write("config/Kelo.ini", kKeloIni, 0640);
        // One second later than the broken file, so the repaired one counts as changed and the
        // remembered failure is dropped.
        touch("config/Kelo.ini", 1000000001);
        EXPECT_EQ(ConfigFile::checkModificationTime("Kelo").code, 200);
        EXPECT_EQ(ConfigFile::load("Kelo").code, 200);
    }
}

// The JSON parser stops at a NUL byte: a timer table cut by one, or one
// that is no record, is refused like any broken file, not served in part.
TEST_F(ConfigFileTest, TimerTableThatIsNoWholeRecordIsRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; as plain C strings the first two cases would end
    // at "666" and "{}". The last two are valid JSON, but an array and a number instead of an
    // object.
    for (const std::string& broken : {"666\0{\"OS\": {}}"s, "{}\0garbage"s, "[1, 2]"s, "5"s}) {
        SCOPED_TRACE(broken);
        ConfigFile::resetForTest();
        root.write("config/Monitor.ini", broken, 0640);
        EXPECT_EQ(ConfigFile::load("Monitor").code, 441);
    }
    root.write("config/Monitor.ini", kMonitorIni, 0640);
    EXPECT_EQ(ConfigFile::load("Monitor").code, 200);
}

TEST_F(ConfigFileTest, DecodesTheStrictHexForm) {
    const std::string plain = "[a]\nk=v\n";
    // Builds the hex form with the same helper the other tests use to store a file as hex. The
    // first half of decodeConfigFile's result tells whether the input was hex, which a later write
    // needs to keep the form.
    const std::string hex = CommonUtil::encodeString(plain);
    EXPECT_EQ(ConfigFile::decodeConfigFile("Kelo", hex), std::make_pair(true, plain));
    EXPECT_EQ(ConfigFile::decodeConfigFile("Kelo", hex + "\n"), std::make_pair(true, plain));
    EXPECT_EQ(ConfigFile::decodeConfigFile("Kelo", plain), std::make_pair(false, plain));
    EXPECT_EQ(ConfigFile::decodeConfigFile("Kelo", "{\"a\": 1}"), std::make_pair(false, std::string("{\"a\": 1}")));
    // Text made of hex digits only counts as hex, so an odd count is an error and does not fall
    // back to plain text.
    EXPECT_THROW(ConfigFile::decodeConfigFile("Kelo", "616"), std::exception);
    // A line break at the end is accepted above, but one in the middle makes the text plain
    // instead of hex. It is then returned as it is, without an error.
    EXPECT_FALSE(ConfigFile::decodeConfigFile("Kelo", "61\n62\n").first);
    // Single spaces between bytes are part of the hex form. This one decodes, but FF FE is not
    // UTF-8, so it is refused.
    EXPECT_THROW(ConfigFile::decodeConfigFile("Kelo", "ff fe"), std::exception);
}

// --- Kelo ---------------------------------------------------------------------

TEST_F(ConfigFileTest, KeloPatchWritesOnlyWhatItNames) {
    // The body uses the public names and nests the BMC address; in the file they become
    // Kelo_socket_port, Tarn_ip and Kelo_syslog. The number and the boolean are written as the
    // texts "9000" and "true".
    EXPECT_EQ(patchKelo(R"({"Attributes": {"SocketPort": 9000, "BMCRelevantAttributes": {"BMCIp": "169.254.0.9"},
                                           "SyslogEnabled": true}})"),
              ResultPair(200, "OK"));
    const Value written = iniOf("config/Kelo.ini");
    EXPECT_EQ(written["Kelo_System"]["Kelo_socket_port"], "9000");
    EXPECT_EQ(written["Kelo_System"]["Tarn_ip"], "169.254.0.9");
    EXPECT_EQ(written["Kelo_System"]["Kelo_syslog"], "true");
    // Untouched values keep the text they were read from.
    EXPECT_EQ(written["Kelo_System"]["Kelo_version"], "3.10");
    // The capitals show that the original text was kept: a boolean written back from its typed
    // value would be in lower case, like Kelo_syslog above.
    EXPECT_EQ(written["Kelo_System"]["Kelo_oblo"], "FALSE");
    EXPECT_EQ(written["Kelo_System"]["Kelo_multi_command_number"], "007");
    EXPECT_EQ(written["Kelo_System"]["Kelo_nicIndex"], "3");
    EXPECT_EQ(written["Kelo_Monitor"]["Kelo_disk_usage_blacklist"], "sda1,/boot");
    EXPECT_EQ(ConfigFile::load("Kelo").data["Kelo_System"]["Kelo_socket_port"], 9000);
    // No file of this name may stay behind after a successful write.
    EXPECT_FALSE(FileUtil::exists(root.file("config/~Kelo.ini")));
    struct stat st {};
    ASSERT_EQ(::stat(root.file("config/Kelo.ini").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so the comparison
    // fails if the write loses or widens the 0640 the file had.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ConfigFileTest, KeloPatchChecksTheETagAndSkipsNoChange) {
    // Kept in a variable because the same tag is used for several requests: it must survive a
    // PATCH without effect and fail after one that writes.
    const std::string etag = etagOf("Kelo");
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), "0123456789abcdef", "Kelo"),
              ResultPair(412, "If Match check failed."));
    const FileStamp before = stamp("config/Kelo.ini");
    // Each value equals what the file holds once typed: 8091 as a number, and the list as
    // "sda1,/boot". The answer is still 200, and the equal stamp below shows that the file was not
    // written.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 8091, "HttpServerIp": "fe80::1"},
                                               "MonitorPolicy": {"DiskUsageBlacklist": ["sda1", "/boot"]}})"),
                                       etag, "Kelo"),
              ResultPair(200, "OK"));
    EXPECT_EQ(stamp("config/Kelo.ini"), before);
    // After a write the old ETag is stale.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo").code, 200);
    // The write just before changed the content, so the tag that was valid until then now gives
    // 412.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9001}})"), etag, "Kelo").code, 412);
}

TEST_F(ConfigFileTest, KeloPatchKeepsTheFileForm) {
    // The file starts out as hex. The PATCH has to decode it, change one value and encode the
    // whole again, so the flag checked below must still be true.
    root.write("config/Kelo.ini", CommonUtil::encodeString(kKeloIni), 0640);
    EXPECT_EQ(patchKelo(R"({"Attributes": {"SocketPort": 9000}})").code, 200);
    const std::string text = root.read("config/Kelo.ini");
    EXPECT_TRUE(ConfigFile::decodeConfigFile("Kelo", text).first);
    EXPECT_EQ(iniOf("config/Kelo.ini")["Kelo_System"]["Kelo_socket_port"], "9000");

    root.write("config/Kelo.ini", kKeloIni, 0640);
    // The old time sets this plain file apart from the hex one the PATCH has just written.
    touch("config/Kelo.ini", 1000000000);
    EXPECT_EQ(patchKelo(R"({"Attributes": {"SocketPort": 9000}})").code, 200);
    EXPECT_FALSE(ConfigFile::decodeConfigFile("Kelo", root.read("config/Kelo.ini")).first);
}

TEST_F(ConfigFileTest, KeloBlacklist) {
    std::string names;
    Value thirty = Value::array();
    // Thirty names of nine characters make 30 * 9 + 29 commas = 299 characters once joined. The
    // refusal is a 400, where a schema failure would be a 443, and the old list stays in the file.
    for (int i = 0; i < 30; ++i) thirty.push_back(kelo::format("disk%05d", i));
    Value body = {{"MonitorPolicy", {{"DiskUsageBlacklist", thirty}}}};
    EXPECT_EQ(ConfigFile::patchRequest(body, etagOf("Kelo"), "Kelo"), ResultPair(400, "Parameter is invalid."));
    EXPECT_EQ(iniOf("config/Kelo.ini")["Kelo_Monitor"]["Kelo_disk_usage_blacklist"], "sda1,/boot");

    // Repeated names are written once, and the order of first appearance is kept.
    EXPECT_EQ(patchKelo(R"({"MonitorPolicy": {"DiskUsageBlacklist": ["sdb", "sdb", "sdc"]}})").code, 200);
    EXPECT_EQ(iniOf("config/Kelo.ini")["Kelo_Monitor"]["Kelo_disk_usage_blacklist"], "sdb,sdc");
    // An empty list leaves the key in the file with an empty value.
    EXPECT_EQ(patchKelo(R"({"MonitorPolicy": {"DiskUsageBlacklist": []}})").code, 200);
    EXPECT_EQ(iniOf("config/Kelo.ini")["Kelo_Monitor"]["Kelo_disk_usage_blacklist"], "");

    // Without a Kelo_Monitor section the two keys go to Kelo_System.
    std::string text = kKeloIni;
    // Cuts the text just before the section header, which works because that section is the last
    // one in kKeloIni.
    root.write("config/Kelo.ini", text.substr(0, text.find("[Kelo_Monitor]")), 0640);
    touch("config/Kelo.ini", 1000000000);
    EXPECT_EQ(patchKelo(R"({"MonitorPolicy": {"DiskUsageBlacklist": ["sdd"],
                                              "DefaultDiskUsageBlacklistEnabled": false}})").code, 200);
    const Value written = iniOf("config/Kelo.ini");
    // The missing section is not created; both keys are expected in Kelo_System.
    EXPECT_FALSE(written.contains("Kelo_Monitor"));
    EXPECT_EQ(written["Kelo_System"]["Kelo_disk_usage_blacklist"], "sdd");
    EXPECT_EQ(written["Kelo_System"]["Kelo_enable_default_disk_usage_blacklist"], "false");
}

// Runs two tables of bad bodies, first with the shipped schema and then with one that accepts any
// member. The codes tell the stages apart: 443 for a schema failure or a key that may not be
// written, 400 for a value the store itself refuses.
TEST_F(ConfigFileTest, KeloRefusals) {
    struct Refusal {
        const char* body;
        ResultPair answer;
    };
    const ResultPair schemaFailed(443, "Schema validation failed.");
    const ResultPair invalid(400, "Parameter is invalid.");
    const std::vector<Refusal> shippedSchema{
        {R"({"Attributes": {"User": "root"}})", schemaFailed},
        {R"({"Attributes": {"Nic": "eth0"}})", schemaFailed},
        {R"({"Attributes": {"Path": "/tmp"}})", schemaFailed},
        {R"({"Attributes": {"SocketPort": 80}})", schemaFailed},
        {R"({"Attributes": {"SocketPort": "9000"}})", schemaFailed},
        {R"({"Attributes": {"Unknown": 1}})", schemaFailed},
        {R"({"Attributes": {"Netmask": "255.255.0.0\nKelo_user=root"}})", schemaFailed},
        {R"({"Attributes": {"NetworkType": "wifi"}})", schemaFailed},
        {R"({"Other": {}})", schemaFailed},
        {R"({"Attributes": {"Netmask": "255.0.255.0"}})", invalid},
    };
    for (const auto& r : shippedSchema) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(patchKelo(r.body), r.answer);
    }
    // With a schema that lets everything through, the store still refuses.
    root.write("bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore/RfKELO.json",
               R"({"type": "object", "properties": {}, "additionalProperties": true})");
    // User and Version still give 443 here, so read-only keys are refused apart from the schema.
    // The line break, carriage return and NUL cases guard the INI file: a value with a line break
    // could otherwise add a line such as Kelo_user=root.
    const std::vector<Refusal> looseSchema{
        {R"({"Attributes": {"User": "root"}})", schemaFailed},
        {R"({"Attributes": {"Version": "9"}})", schemaFailed},
        {R"({"Attributes": {"HttpServerIp": "fe80::1\nKelo_user=root"}})", invalid},
        {R"({"Attributes": {"Netmask": "255.255.0.0\u0000"}})", invalid},
        {R"({"Attributes": {"HttpServerIp": "fe80::1\r"}})", invalid},
        {R"({"Attributes": {"HttpServerPort": {"a": 1}}})", invalid},
        {R"({"Attributes": {"HttpServerPort": 0}})", invalid},
        {R"({"Attributes": {"SocketPort": 1023}})", invalid},
        {R"({"Attributes": {"SyslogEnabled": "true"}})", invalid},
        {R"({"Attributes": {"BMCIp": "fe80::1"}})", invalid},
        {R"({"Attributes": {"BMCVethIp": "169.254.0.1"}})", invalid},
        {R"({"Attributes": {"CPUQuota": 9}})", invalid},
        {R"({"MonitorPolicy": {"DiskUsageBlacklist": ["a,b"]}})", invalid},
        {R"({"MonitorPolicy": {"DiskUsageBlacklist": [["a"]]}})", invalid},
        {R"({"MonitorPolicy": {"DiskUsageBlacklist": "sda"}})", invalid},
    };
    for (const auto& r : looseSchema) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(patchKelo(r.body), r.answer);
    }
    // Compares the raw text, so it also fails if a refused PATCH only rewrote the file in another
    // layout.
    EXPECT_EQ(root.read("config/Kelo.ini"), kKeloIni);
}

// A "%" would read back as written by the raw reader of the store only;
// refused, as kelocli conf refuses it, with the one log line.
TEST_F(ConfigFileTest, KeloRefusesPercentSigns) {
    // The second body doubles the sign, the usual INI escape, and is refused as well. The third
    // puts the sign in an address instead of a disk name.
    for (const char* body : {R"({"MonitorPolicy": {"DiskUsageBlacklist": ["sd%a"]}})",
                             R"({"MonitorPolicy": {"DiskUsageBlacklist": ["sd%%a"]}})",
                             R"({"Attributes": {"HttpServerIp": "fe80::1%eth0"}})"}) {
        SCOPED_TRACE(body);
        root.write("bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore/RfKELO.json",
                   R"({"type": "object", "properties": {}, "additionalProperties": true})");
        // Declared inside the loop, so each body has to produce the log line itself.
        test::LogCapture capture(log::commonLogger());
        EXPECT_EQ(patchKelo(body), ResultPair(400, "Parameter is invalid."));
        EXPECT_TRUE(capture.contains("holds a percent sign, which the INI reader takes for a reference.",
                                     log::Level::Error));
    }
    EXPECT_EQ(root.read("config/Kelo.ini"), kKeloIni);
}

// The whole PATCH, from its read to its write, holds the file's lock: another
// process (here flock(1) on the lock file) cannot take it in between.
TEST_F(ConfigFileTest, PatchHoldsTheFileLockFromReadToWrite) {
    // Collects one exit code for each run of the hook. The comparison with {7} below therefore
    // checks both that the hook ran once and that the lock was taken at that moment.
    std::vector<int> otherWriter;
    // The hook runs inside patchRequest. With -n flock gives up at once instead of waiting, and -E
    // 7 makes a held lock exit with 7, which cannot be confused with the 0 of "true" or flock's
    // usual failure code 1.
    ConfigFile::setPatchHookForTest([&](const std::string&) {
        otherWriter.push_back(
            test::runToolOutput({"/usr/bin/flock", "-n", "-E", "7", root.file("config/.Kelo.ini.lock"), "true"}).first);
    });
    EXPECT_EQ(patchKelo(R"({"Attributes": {"SocketPort": 9000}})"), ResultPair(200, "OK"));
    // The hook refers to a local vector, so it is removed before that vector goes out of scope.
    ConfigFile::setPatchHookForTest(nullptr);
    EXPECT_EQ(otherWriter, std::vector<int>{7});
    // Let go, and its lock file with it.
    EXPECT_FALSE(root.exists("config/.Kelo.ini.lock"));
}

// A full disk: nothing is lost, and the answer names the cause.
TEST_F(ConfigFileTest, FullDiskAnswersWithItsCause) {
    test::TestNamespaceOptions options;
    // The small file system is mounted over the config folder and hides what SetUp wrote there, so
    // Kelo.ini is written again inside the namespace.
    options.tmpfs = {{root.file("config"), "size=64k"}};
    test::expectPassed(test::TestNamespace(options).run([&] {
        root.write("config/Kelo.ini", kKeloIni, 0640);
        // Taken before the disk is filled and used for both requests. The second one succeeds with
        // it, which also shows that the failed write left the content unchanged.
        const std::string etag = etagOf("Kelo");
        {
            // Fills what is left of the disk.
            std::FILE* filler = std::fopen(root.file("config/filler").c_str(), "w");
            ASSERT_NE(filler, nullptr);
            const std::string block(4096, 'f');
            // The flush after each block matters: fwrite alone may report success while the bytes
            // are still in the stream's buffer, and the full disk would go unnoticed.
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        }
        // The code is the 441 of a failed load, so the text is what tells the client that space is
        // the cause.
        EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo"),
                  ResultPair(441, "The remaining drive space is insufficient for writing process."));
        EXPECT_EQ(root.read("config/Kelo.ini"), kKeloIni);
        ::unlink(root.file("config/filler").c_str());
        EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo"),
                  ResultPair(200, "OK"));
    }));
}

// Goes through the conditions for cdev one at a time: an OS record, an accepted vendor and
// architecture, then an executable bin/manager. Each step repairs one condition and expects the
// next to refuse. Turning Oblo on depends on bin/oblotool in the same way.
TEST_F(ConfigFileTest, KeloNetworkTypeAndBlackBoxNeedTheHost) {
    const ResultPair invalid(400, "Parameter is invalid.");
    const char* const cdev = R"({"Attributes": {"NetworkType": "cdev"}})";
    {
        test::LogCapture capture(log::commonLogger());
        EXPECT_EQ(patchKelo(cdev), invalid);
        EXPECT_TRUE(capture.contains("Failed to get OS info.", log::Level::Error));
    }
    Value os = {{"Vendor", "SUSE"}, {"Arch", "x86_64"}};
    // The reader refers to os instead of copying it, so the later assignments to os change the
    // host the store sees without setting the reader again.
    ConfigFile::setOsRecordReader([&os] { return std::optional<Value>(os); });
    {
        test::LogCapture capture(log::commonLogger());
        EXPECT_EQ(patchKelo(cdev), invalid);
        EXPECT_TRUE(capture.contains("Cannot modify network type for 'SUSE' 'x86_64'.", log::Level::Error));
    }
    os = {{"Vendor", "Citrix"}, {"Arch", "x86_64"}};
    EXPECT_EQ(patchKelo(cdev), invalid);
    os = {{"Vendor", "SUSE"}, {"Arch", "aarch64"}};
    EXPECT_EQ(patchKelo(cdev), invalid);  // no bin/manager yet
    root.write("bin/manager", "#!/bin/sh\n", 0644);
    // The file exists with mode 0644 now; its presence alone is not enough.
    EXPECT_EQ(patchKelo(cdev), invalid);  // not executable
    ::chmod(root.file("bin/manager").c_str(), 0755);
    EXPECT_EQ(patchKelo(cdev), ResultPair(200, "OK"));
    EXPECT_EQ(iniOf("config/Kelo.ini")["Kelo_System"]["Kelo_network_type"], "cdev");
    // Back to veth needs nothing of the host.
    ConfigFile::setOsRecordReader(nullptr);
    // With the reader removed, cdev would fail for lack of an OS record, as it did at the start.
    // Veth succeeds, so it does not ask for one.
    EXPECT_EQ(patchKelo(R"({"Attributes": {"NetworkType": "veth"}})").code, 200);

    EXPECT_EQ(patchKelo(R"({"Attributes": {"ObloEnabled": true}})"), invalid);
    // An empty file without execute permission is enough here, unlike bin/manager above.
    root.write("bin/oblotool", "", 0644);
    EXPECT_EQ(patchKelo(R"({"Attributes": {"ObloEnabled": true}})").code, 200);
    EXPECT_EQ(iniOf("config/Kelo.ini")["Kelo_System"]["Kelo_oblo"], "true");
}

TEST_F(ConfigFileTest, RequestAndFileFailures) {
    const ResultPair invalid(400, "Parameter is invalid.");
    // One tag serves most requests below, since none of them changes the file's content.
    const std::string etag = etagOf("Kelo");
    // The four requests fail on their form: an empty body, an empty ETag, an id that load knows
    // but PATCH does not take, and a Monitor view used as an id of its own.
    EXPECT_EQ(ConfigFile::patchRequest(Value::object(), etag, "Kelo"), invalid);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {}})"), "", "Kelo"), invalid);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {}})"), etag, "LoggingZil"), invalid);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Kelo": {}})"), etag, "Overview"), invalid);

    // The lock file's name taken by a folder: the file cannot be locked, so
    // nothing is read or written.
    ASSERT_EQ(::mkdir(root.file("config/.Kelo.ini.lock").c_str(), 0700), 0);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo"),
              ResultPair(441, "Failed to load the requested file."));
    EXPECT_EQ(root.read("config/Kelo.ini"), kKeloIni);
    ASSERT_EQ(::rmdir(root.file("config/.Kelo.ini.lock").c_str()), 0);

    const std::string store = "bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore/";
    ::unlink(root.file(store + "RfKELO.json").c_str());
    // A schema that is missing or does not parse refuses the body with 443, so nothing is written
    // unchecked.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo"),
              ResultPair(443, "Schema validation failed."));
    root.write(store + "RfKELO.json", "{not json");
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo").code, 443);
    // A schema that breaks the validator's rules.
    root.write(store + "RfKELO.json", R"({"type": "object"})");
    // An object schema without "properties" makes the validator throw SchemaRuleError. That
    // surfaces as 400, not as the 443 of a body that fails validation.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo"), invalid);

    ::unlink(root.file("config/Kelo.ini").c_str());
    // The broken schema is still in place and would give 400, so the 441 shows that the file is
    // loaded before the schema is used.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo"),
              ResultPair(441, "Failed to load the requested file."));
}

// --- Monitor ------------------------------------------------------------------

TEST_F(ConfigFileTest, TimerPatch) {
    // The timer's name goes in as the fourth argument, and the caller passes the tag, because this
    // test also needs wrong ones.
    const auto patch = [&](const char* timer, const char* body, const std::string& etag) {
        return ConfigFile::patchRequest(json(body), etag, "Monitor", std::string(timer));
    };
    // Compared with the timer's own ETag, not the file's.
    EXPECT_EQ(patch("OS", R"({"IntervalInSeconds": 120})", etagOf("Monitor")).code, 412);
    // The bounds come from the timer's own entry, 10 to 3600 for OS. 5 and 3601 fall just outside
    // the range or below it, and the bounds themselves cannot be changed by a PATCH.
    EXPECT_EQ(patch("OS", R"({"IntervalInSeconds": 5})", timerEtag("OS")), ResultPair(443, "Schema validation failed."));
    EXPECT_EQ(patch("OS", R"({"IntervalInSeconds": 3601})", timerEtag("OS")).code, 443);
    EXPECT_EQ(patch("OS", R"({"MaxIntervalInSeconds": 86400})", timerEtag("OS")).code, 443);
    // 3600 is accepted, so the upper bound is inclusive. The null description means no change: the
    // text "os" is still there below.
    EXPECT_EQ(patch("OS", R"({"IntervalInSeconds": 3600, "Enabled": false, "Description": null})", timerEtag("OS")),
              ResultPair(200, "OK"));
    Value table = json(root.read("config/Monitor.ini").c_str());
    EXPECT_EQ(table["OS"]["intervalTime"], 3600);
    EXPECT_EQ(table["OS"]["enabled"], false);
    EXPECT_EQ(table["OS"]["description"], "os");
    // Compares the entry as text, so a reordered or retyped member in a timer the PATCH did not
    // name would show.
    EXPECT_EQ(toJsonText(table["EventCheck"]), toJsonText(json(kMonitorIni)["EventCheck"]));

    // LocalEvent is the file's EventCheck entry.
    EXPECT_EQ(patch("LocalEvent", R"({"IntervalInSeconds": 600})", timerEtag("EventCheck")).code, 200);
    EXPECT_EQ(json(root.read("config/Monitor.ini").c_str())["EventCheck"]["intervalTime"], 600);

    // A null interval stays null; nothing changes, nothing is written.
    const FileStamp before = stamp("config/Monitor.ini");
    // The body gives a valid interval, but a timer whose stored interval is null has none to set.
    // The answer is 200 all the same.
    EXPECT_EQ(patch("Drives", R"({"IntervalInSeconds": 60})", timerEtag("Drives")), ResultPair(200, "OK"));
    EXPECT_EQ(stamp("config/Monitor.ini"), before);

    // The switch is inverted in the file: Enabled false becomes disableResource true. It reaches
    // the actions whose names start with "Drives_", so DrivesSilkScreen_All keeps false, and
    // Drives_Temp does not gain a key it lacked.
    EXPECT_EQ(patch("Drives", R"({"TimerActionStatus": {"Drives": {"Enabled": false}}})", timerEtag("Drives")).code,
              200);
    const Value actions = json(root.read("config/Monitor.ini").c_str())["Drives"]["action"];
    EXPECT_EQ(actions["Drives_All"]["disableResource"], true);
    EXPECT_EQ(actions["Drives_Dynamic"]["disableResource"], true);
    EXPECT_EQ(actions["DrivesSilkScreen_All"]["disableResource"], false);
    EXPECT_FALSE(actions["Drives_Temp"].contains("disableResource"));

    // GPU has no entry in this table. The next request names no timer at all; both are 400.
    EXPECT_EQ(patch("GPU", R"({"Enabled": true})", timerEtag("OS")), ResultPair(400, "Parameter is invalid."));
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Enabled": true})"), timerEtag("OS"), "Monitor").code, 400);
}

// Descriptions are bounded; a content that the channel could not carry as
// one reply is refused before it is written; a description too long already
// in the file is served cut, and a PATCH of what is shown mends it.
TEST_F(ConfigFileTest, TimerContentStaysServable) {
    // Without a timer the request goes to the Overview, and the tag then has to be that of the
    // whole table instead of one entry.
    const auto patch = [&](const std::string& body, const std::optional<std::string>& timer = std::string("OS")) {
        return ConfigFile::patchRequest(*parseJsonText(body), timer ? timerEtag(*timer) : etagOf("Monitor"),
                                        "Monitor", timer.value_or("Overview"));
    };
    const ResultPair invalid(400, "Parameter is invalid.");
    // Characters, not bytes: 256 two-byte ones are taken, one more is not.
    std::string longest;
    // Each character takes two bytes in UTF-8, so the text is 256 characters but 512 bytes long. A
    // limit counted in bytes would refuse it.
    for (int i = 0; i < 256; ++i) longest += "\u00e9";
    EXPECT_EQ(patch(R"({"Description": ")" + longest + "x\"}"), invalid);
    EXPECT_EQ(patch(R"({"OS": {"Description": ")" + longest + "x\"}})", std::nullopt), invalid);
    EXPECT_EQ(root.read("config/Monitor.ini"), kMonitorIni);
    EXPECT_EQ(patch(R"({"Description": ")" + longest + "\"}"), ResultPair(200, "OK"));
    EXPECT_EQ(CommonUtil::utf8Length(json(root.read("config/Monitor.ini").c_str())["OS"]["description"].get<std::string>()),
              256u);

    // A table that nearly fills the channel's reply by itself (a list an
    // administrator made long): a short description still fits, a 256
    // characters long one would not.
    Value table = json(kMonitorIni);
    table["OS"]["description"] = "os";
    const size_t base = toJsonText(table).size();
    // Replacing null (4 bytes) by a quoted text adds its length minus 2, so the table becomes
    // maxDataLen - 222 bytes long. A 256-character description adds 254 to the size and passes the
    // limit by 32; one of 40 adds 38 and leaves 184 bytes for the rest of the reply.
    table["Drives"]["action"]["Drives_Temp"]["params"] = std::string(KeloSocket::maxDataLen - 220 - base, 'p');
    root.write("config/Monitor.ini", toJsonText(table), 0640);
    const std::string full = root.read("config/Monitor.ini");
    EXPECT_EQ(patch(R"({"Description": ")" + std::string(256, 'd') + "\"}"), invalid);
    // The refusal has to come before the write: a table too large to send could no longer be read
    // through the channel.
    EXPECT_EQ(root.read("config/Monitor.ini"), full);
    EXPECT_EQ(patch(R"({"Description": ")" + std::string(40, 'd') + "\"}"), ResultPair(200, "OK"));

    table = json(kMonitorIni);
    // Puts the long text straight into the file, as a hand edit would, because a PATCH refuses it.
    table["OS"]["description"] = std::string(40000, 'x');
    root.write("config/Monitor.ini", toJsonText(table), 0640);
    {
        test::LogCapture capture(log::commonLogger());
        const auto loaded = ConfigFile::load("Monitor", true);
        ASSERT_EQ(loaded.code, 200);
        EXPECT_EQ(loaded.data["OS"]["description"], std::string(256, 'x'));
        // The cut is what makes the reply fit; the whole load still answers 200, and the file
        // keeps the long text until a PATCH replaces it.
        EXPECT_TRUE(KeloSocket::replyFits(loaded.toValue()));
        EXPECT_TRUE(capture.contains("The description of timer OS is longer than 256 characters; it is served cut.",
                                     log::Level::Error));
    }
    // The tag here comes from the served table with its cut description. The request succeeds, so
    // the store compares against what it shows and not against the long text in the file.
    EXPECT_EQ(patch(R"({"Description": "os again"})"), ResultPair(200, "OK"));
    EXPECT_EQ(json(root.read("config/Monitor.ini").c_str())["OS"]["description"], "os again");
}

TEST_F(ConfigFileTest, TimerPatchKeepsHexForm) {
    // The JSON table can be stored as hex too. The PATCH must write it back in that form, which
    // the flag from decodeConfigFile confirms.
    root.write("config/Monitor.ini", CommonUtil::encodeString(kMonitorIni), 0640);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"RunTimes": 3})"), timerEtag("OS"), "Monitor", std::string("OS")).code,
              200);
    const auto [hex, text] = ConfigFile::decodeConfigFile("Monitor", root.read("config/Monitor.ini"));
    EXPECT_TRUE(hex);
    EXPECT_EQ(json(text.c_str())["OS"]["runTimes"], 3);
}

TEST_F(ConfigFileTest, OverviewPatch) {
    const auto patch = [&](const char* body, const std::string& etag) {
        return ConfigFile::patchRequest(json(body), etag, "Monitor", std::string("Overview"));
    };
    // The reverse of TimerPatch: the Overview is guarded by the tag of the whole table, so a
    // single timer's tag gives 412.
    EXPECT_EQ(patch(R"({"OS": {"IntervalInSeconds": 120}})", timerEtag("OS")).code, 412);
    // Bounds per timer: OS 10..3600, LocalEvent 5..600.
    EXPECT_EQ(patch(R"({"OS": {"IntervalInSeconds": 700}, "LocalEvent": {"IntervalInSeconds": 700}})",
                    etagOf("Monitor"))
                  .code,
              443);
    // GPU is a name the schema knows but this file lacks. It is skipped here and no entry is made
    // for it, whereas a PATCH of GPU alone answers 400.
    EXPECT_EQ(patch(R"({"OS": {"IntervalInSeconds": 700}, "LocalEvent": {"IntervalInSeconds": 7},
                        "GPU": {"Enabled": false}})",
                    etagOf("Monitor")),
              ResultPair(200, "OK"));
    const Value table = json(root.read("config/Monitor.ini").c_str());
    EXPECT_EQ(table["OS"]["intervalTime"], 700);
    EXPECT_EQ(table["EventCheck"]["intervalTime"], 7);
    EXPECT_FALSE(table.contains("GPU"));
    EXPECT_EQ(patch(R"({"Unknown": {}})", etagOf("Monitor")).code, 443);
}

// --- Logging ------------------------------------------------------------------

TEST_F(ConfigFileTest, PermanentLoggingPatch) {
    const FileStamp zilBefore = stamp("tools/zil/logging.cfg");
    // The tag of logging.cfg alone is not enough, even though the body changes that file only; the
    // tag must cover both logging files.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Common": "WARNING"}})"),
                                       etagOf("Logging"), "Logging")
                  .code,
              412);
    // Cdev has no section of its own in this file, and the request still succeeds. The checks
    // below show that Common changes the handler's level and leaves the logger's at DEBUG.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Common": "WARNING",
                                                                                        "Cdev": "DEBUG"}})"),
                                       loggingEtag(), "Logging"),
              ResultPair(200, "OK"));
    const Value written = iniOf("config/logging.cfg");
    EXPECT_EQ(written["handler_commonHandler"]["level"], "WARNING");
    EXPECT_EQ(written["logger_commonLogger"]["level"], "DEBUG");
    EXPECT_EQ(written["handler_httpHandler"]["level"], "INFO");
    // The percent signs have to survive reading and writing, or the logging library could no
    // longer use the format.
    EXPECT_EQ(written["formatter_fileFormatter"]["format"], "%(asctime)s %(levelname)s %(message)s");
    EXPECT_EQ(written["handler_commonHandler"]["args"], "('./log/common.log', 'a', 10485760, 5)");
    // No Zil level was named, so the second file is not written although its tag was checked.
    EXPECT_EQ(stamp("tools/zil/logging.cfg"), zilBefore);

    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Zil": "ERROR"}})"),
                                       loggingEtag(), "Logging")
                  .code,
              200);
    EXPECT_EQ(iniOf("tools/zil/logging.cfg")["handler_zilHandler"]["level"], "ERROR");

    const FileStamp before = stamp("config/logging.cfg");
    // Common is at WARNING already, so the request succeeds and the stamp below stays the same.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Common": "WARNING"}})"),
                                       loggingEtag(), "Logging"),
              ResultPair(200, "OK"));
    EXPECT_EQ(stamp("config/logging.cfg"), before);
}

TEST_F(ConfigFileTest, LoggingRefusals) {
    const ResultPair invalid(400, "Parameter is invalid.");
    // The bodies lack PermanentEnable, name no level, or give null as the level; each leaves
    // nothing definite to do and gives 400. The unknown level TRACE is caught by the schema and
    // gives 443.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"LogLevel": {"Common": "DEBUG"}})"), loggingEtag(), "Logging"),
              invalid);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {}})"), loggingEtag(), "Logging"),
              invalid);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Common": null}})"),
                                       loggingEtag(), "Logging"),
              invalid);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Common": "TRACE"}})"),
                                       loggingEtag(), "Logging")
                  .code,
              443);
    // Taken before the file is deleted, because loggingEtag has to load both files.
    const std::string etag = loggingEtag();
    ::unlink(root.file("tools/zil/logging.cfg").c_str());
    // Only Common is named, yet the missing second file makes the request fail: both are loaded
    // before anything is changed.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Common": "DEBUG"}})"), etag,
                                       "Logging"),
              ResultPair(441, "Failed to load the requested file."));
}

TEST_F(ConfigFileTest, TemporaryLoggingPatchWritesTheDebugEntry) {
    FakeClock clock;
    // A fixed clock makes the end time in the entry predictable: 1700000000 + 5 * 60 = 1700000300.
    clock.setNow(std::chrono::system_clock::time_point(1700000000s));
    ConfigFile::setClockForTest(&clock);
    struct Written {
        std::string key, data;
        int64_t expire;
    };
    std::vector<Written> writes;
    // The writer returns this variable by reference to it, so setting it to -1 later turns the
    // same writer into a failing one.
    int answer = 0;
    ConfigFile::setDebugEntryWriter([&](const std::string& key, const std::string& data, int64_t expire) {
        writes.push_back({key, data, expire});
        return answer;
    });
    const std::string before = root.read("config/logging.cfg");
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": false, "ActiveTimeInMins": 5,
                                               "LogLevel": {"Common": "DEBUG", "VethDriver": "INFO"}})"),
                                       loggingEtag(), "Logging"),
              ResultPair(200, "OK"));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].key, "kelo_debug");
    // The two names use different level scales: DEBUG is 10 for commonLogger, while INFO is 1 for
    // lnk_veth.
    EXPECT_EQ(writes[0].data, "time:1700000300|commonLogger:10|lnk_veth:1");
    // The writer receives a duration in seconds, while the entry's text holds the absolute end
    // time.
    EXPECT_EQ(writes[0].expire, 300);
    EXPECT_EQ(root.read("config/logging.cfg"), before);

    // The default duration is ten minutes; the same levels are written again.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": false, "LogLevel": {"Tvbox": "WARNING"}})"),
                                       loggingEtag(), "Logging")
                  .code,
              200);
    // Ten minutes give 1700000000 + 600. The public name Tvbox is written as oblotool, and WARNING
    // is 30.
    EXPECT_EQ(writes.back().data, "time:1700000600|oblotool:30");
    EXPECT_EQ(writes.back().expire, 600);

    const ResultPair invalid(400, "Parameter is invalid.");
    // A duration of zero minutes is refused before the writer is called, as the count of writes at
    // the end confirms.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": false, "ActiveTimeInMins": 0,
                                               "LogLevel": {"Common": "DEBUG"}})"),
                                       loggingEtag(), "Logging"),
              invalid);
    // From here on the cache write fails. The client gets a plain 400, and the return code appears
    // in the log alone.
    answer = -1;
    test::LogCapture capture(log::commonLogger());
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": false, "LogLevel": {"Common": "DEBUG"}})"),
                                       loggingEtag(), "Logging"),
              invalid);
    EXPECT_TRUE(capture.contains("write cache fail, ret: -1.", log::Level::Error));
    // Two successful writes and the failed one; the request with zero minutes added none.
    EXPECT_EQ(writes.size(), 3u);
}

// The native cache keys its segment by the install root's bin/; what the
// probe leaves in the kernel goes with the test.
TEST_F(ConfigFileTest, TemporaryLoggingPatchReachesTheSharedMemoryCache) {
    // The library has to be in the temporary root, because the probe runs from there and uses the
    // native cache.
    root.installLibrary("libagentutil.so");
    const std::string probe = root.file("bin/config_store_probe");
    std::filesystem::copy_file(test::TempInstallRoot::buildDir() + "/tests/config_store_probe", probe);
    // Declared before the probe runs, so the segments are cleaned up even when an ASSERT below
    // leaves the test early.
    test::CacheSegments cleanup(root.file("bin"));
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    CommandOptions options;
    options.timeout = 30;
    // The probe is a process of its own and uses the real clock. Its end time is therefore checked
    // against a range, from 300 seconds after the start to 300 after the finish.
    const int64_t before = seconds();
    const auto run = CommandManage::execCommand(
        {probe, "logging",
         R"({"PermanentEnable": false, "ActiveTimeInMins": 5, "LogLevel": {"Common": "DEBUG", "VethDriver": "INFO"}})"},
        std::nullopt, false, {}, options);
    const int64_t after = seconds();
    ASSERT_EQ(run.code, 0) << run.message();
    std::vector<std::string> lines;
    std::istringstream out(run.message());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // The probe prints the PATCH code, the cache's return code, the entry's text and its expiry.
    // The count is asserted because the lines are accessed by index below.
    ASSERT_EQ(lines.size(), 4u) << run.message();
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[1], "0");
    const std::string prefix = "time:";
    const std::string items = "|commonLogger:10|lnk_veth:1";
    // Asserted before the number is cut out, since the length computed in the next line is
    // meaningful only if both ends match.
    ASSERT_TRUE(lines[2].starts_with(prefix) && lines[2].ends_with(items)) << lines[2];
    const int64_t end = std::stoll(lines[2].substr(prefix.size(), lines[2].size() - prefix.size() - items.size()));
    EXPECT_GE(end, before + 300);
    EXPECT_LE(end, after + 300);
    // Unlike the 300 given to the writer, the record read back holds an absolute time.
    const int64_t expiry = std::stoll(lines[3]);
    EXPECT_GE(expiry, before + 300);
    EXPECT_LE(expiry, after + 300);
    // A temporary change lives in the cache alone; the logging file stays as it was.
    EXPECT_EQ(root.read("config/logging.cfg"), kLoggingCfg);
}

// --- Concurrency ----------------------------------------------------------------

// Holds the first PATCH of one id inside the store until released.
class PatchGate {
public:
    explicit PatchGate(std::string id) : id_(std::move(id)) {
        // The hook runs on the thread that does the PATCH, so waiting in it stops that request in
        // the middle while other threads carry on.
        ConfigFile::setPatchHookForTest([this](const std::string& id) {
            if (id != id_) return;
            std::unique_lock lock(mutex_);
            // Just the first PATCH is stopped. A later one of the same id passes through, so a
            // test can send more requests after opening the gate.
            if (held_) return;
            held_ = true;
            cv_.notify_all();
            // The wait gives up the mutex, so waitHeld and open can proceed. The predicate also
            // covers a gate that was opened before the wait began.
            cv_.wait(lock, [this] { return released_; });
        });
    }
    ~PatchGate() {
        // Opening comes first, so a PATCH still waiting in the hook can finish before the gate's
        // members are gone.
        open();
        ConfigFile::setPatchHookForTest(nullptr);
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        // The time limit turns a PATCH that never reaches the hook into a failed test instead of a
        // hang.
        return cv_.wait_for(lock, 30s, [this] { return held_; });
    }
    void open() {
        {
            // The flag is set under the mutex, so a waiter cannot check it, miss the notification
            // and then sleep for good.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::string id_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
};

TEST_F(ConfigFileTest, OnePatchPerIdAtATime) {
    PatchGate gate("Kelo");
    const std::string etag = etagOf("Kelo");
    // Needs a thread of its own because the gate blocks it inside patchRequest.
    auto first = std::async(std::launch::async, [&] {
        return ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9000}})"), etag, "Kelo");
    });
    // Ensures that the first PATCH is really under way, or the second could come first and
    // succeed.
    ASSERT_TRUE(gate.waitHeld());
    // The second PATCH of the same id is turned away at once with 400; it does not wait for the
    // first. Its tag is still valid, so the tag is not the reason.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"Attributes": {"SocketPort": 9001}})"), etag, "Kelo"),
              ResultPair(400, "Parameter is invalid."));
    // Another id is not held up: this request runs to its end while the Kelo one is stopped.
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"PermanentEnable": true, "LogLevel": {"Common": "ERROR"}})"),
                                       loggingEtag(), "Logging"),
              ResultPair(200, "OK"));
    gate.open();
    EXPECT_EQ(first.get(), ResultPair(200, "OK"));
    EXPECT_EQ(iniOf("config/Kelo.ini")["Kelo_System"]["Kelo_socket_port"], "9000");
    // The flag is free again.
    EXPECT_EQ(patchKelo(R"({"Attributes": {"SocketPort": 9002}})").code, 200);
}

// Timers and the Overview are stored in one file, so a PATCH of one timer also blocks the Overview
// and other timers. Both refused requests carry valid tags, which leaves the running PATCH as the
// reason.
TEST_F(ConfigFileTest, TimerAndOverviewShareTheMonitorFlag) {
    PatchGate gate("Monitor");
    auto first = std::async(std::launch::async, [&] {
        return ConfigFile::patchRequest(json(R"({"RunTimes": 2})"), timerEtag("OS"), "Monitor", std::string("OS"));
    });
    ASSERT_TRUE(gate.waitHeld());
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"OS": {"RunTimes": 3}})"), etagOf("Monitor"), "Monitor",
                                       std::string("Overview"))
                  .code,
              400);
    EXPECT_EQ(ConfigFile::patchRequest(json(R"({"RunTimes": 3})"), timerEtag("EventCheck"), "Monitor",
                                       std::string("LocalEvent"))
                  .code,
              400);
    gate.open();
    EXPECT_EQ(first.get().code, 200);
    EXPECT_EQ(json(root.read("config/Monitor.ini").c_str())["OS"]["runTimes"], 2);
}

TEST_F(ConfigFileTest, ParallelReadersAndWriters) {
    // Readers copy the cache while PATCHes of two ids and hand edits run.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    // Four threads do what a GET does, for both ids, until they are told to stop. 200 from the
    // check means a load is due and 204 means the cache serves; any other code counts as a
    // failure.
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                for (const char* id : {"Kelo", "Monitor"}) {
                    auto check = ConfigFile::checkModificationTime(id, true);
                    if (check.code == 200) check = ConfigFile::load(id, true);
                    if (check.code != 200 && check.code != 204) ++failures;
                }
            }
        });
    int done = 0;
    // Each round runs one Kelo and one Monitor PATCH side by side and waits for both. No two
    // requests for the same id overlap, so each of them is expected to give 200.
    for (int i = 0; i < 20; ++i) {
        auto kelo = std::async(std::launch::async, [&, i] {
            Value body = {{"Attributes", {{"SocketPort", 9000 + i}}}};
            return ConfigFile::patchRequest(body, etagOf("Kelo"), "Kelo").code;
        });
        // runTimes starts at 0, so i + 1 makes every round a real change that has to be written.
        // The ports 9000 to 9019 do the same for Kelo.
        const int monitor = ConfigFile::patchRequest(Value{{"RunTimes", i + 1}}, timerEtag("OS"), "Monitor",
                                                     std::string("OS"))
                                .code;
        const int keloCode = kelo.get();
        EXPECT_EQ(keloCode, 200);
        EXPECT_EQ(monitor, 200);
        done += keloCode == 200;
    }
    stop = true;
    // The threads have to be joined before the counters they refer to are read for the last time
    // and destroyed.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(done, 0);
    EXPECT_EQ(ConfigFile::load("Kelo").code, 200);
    EXPECT_EQ(ConfigFile::load("Monitor").code, 200);
}

// --- Shipped data -----------------------------------------------------------------

class ShippedData : public ::testing::Test {
protected:
    // No files are written here, unlike in ConfigFileTest, so these tests see the settings and
    // schemas as the install root supplies them.
    void SetUp() override { ConfigFile::resetForTest(); }
    void TearDown() override { ConfigFile::resetForTest(); }

    // Loads a schema from the store and puts the referenced parts in place of the nested "$ref"
    // members.
    Value schema(const std::string& id) {
        const auto bytes = FileUtil::readBytes(root.file(
            "bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore/" + id + ".json"));
        EXPECT_TRUE(bytes) << id;
        auto parsed = parseJsonText(bytes.value_or(""));
        EXPECT_TRUE(parsed && parsed->is_object()) << id;
        Value value = parsed.value_or(Value::object());
        // The schema is passed twice because it is both the document to look in and the one to
        // change. The validator follows just the "$ref" at the top of a schema it is given, so
        // nested ones have to be resolved beforehand.
        CommonMethods::replaceContentInfo(value, value, "$ref");
        return value;
    }

    test::TempInstallRoot root;
};

TEST_F(ShippedData, SchemasLoadAndAcceptTheResetBody) {
    for (const char* id : {"RfKELO", "RfMonitor", "RfMonitorTimer", "RfMonitorOverview", "RfLogging", "RfManagerReset"})
        schema(id);
    // True selects PATCH/POST mode, in which a read-only property would refuse its value.
    EXPECT_TRUE(SchemaValidator::executeSchema(schema("RfManagerReset"), json(R"({"ResetType": "ForceRestart"})"),
                                               true));
}

// Keeps two lists in step: the "readonly" marks in the schema and the names BasePatchConfig lets a
// client write. A mark too many or too few fails, since both sides are compared for each known
// name.
TEST_F(ShippedData, KeloSchemaMarksExactlyTheReadOnlyKeys) {
    const Value kelo = schema("RfKELO");
    const Value& attributes = kelo["properties"]["Attributes"]["properties"];
    // A public name can sit in one of three places: the attributes, the BMC group nested in them,
    // or the monitor policy. The result points into the schema above, which has to outlive it.
    const auto find = [&](std::string_view name) -> const Value* {
        for (const Value* place : {&attributes, &attributes["BMCRelevantAttributes"]["properties"],
                                   &kelo["properties"]["MonitorPolicy"]["properties"]})
            if (place->contains(name)) return &(*place)[std::string(name)];
        return nullptr;
    };
    for (const auto& [key, name] : RfConstCommon::KELO_CONFIG_REDFISH_FORMAT) {
        SCOPED_TRACE(std::string(name));
        const Value* property = find(name);
        ASSERT_TRUE(property);
        // A property without a "readonly" member counts as writable.
        EXPECT_EQ(property->value("readonly", false), !BasePatchConfig::isWritable(name));
    }
}

TEST_F(ShippedData, KeloIniFitsItsSchema) {
    // The shipped file, arranged as the Base resource shows it.
    const auto loaded = ConfigFile::load("Kelo");
    ASSERT_EQ(loaded.code, 200);
    Value attributes = Value::object(), bmc = Value::object(), policy = Value::object();
    for (const auto& [key, name] : RfConstCommon::KELO_CONFIG_REDFISH_FORMAT) {
        // These two keys belong to the Kelo_Monitor section and to MonitorPolicy in the resource;
        // the other keys are looked up in Kelo_System.
        const bool monitor = key.starts_with("Kelo_enable_default") || key == "Kelo_disk_usage_blacklist";
        const Value& section = loaded.data[monitor ? "Kelo_Monitor" : "Kelo_System"];
        ASSERT_TRUE(section.contains(key)) << key;
        // Names starting with BMC go to the nested group, which is attached to the attributes once
        // the loop has filled it.
        Value& target = monitor ? policy : name.starts_with("BMC") ? bmc : attributes;
        target[std::string(name)] = section[std::string(key)];
    }
    attributes["BMCRelevantAttributes"] = bmc;
    const Value resource = {{"@odata.id", "/redfish/v1/Sms/1/Managers/Kelo/Base"}, {"Id", "Base"},
                            {"Attributes", attributes}, {"MonitorPolicy", policy}};
    EXPECT_TRUE(SchemaValidator::executeSchema(schema("RfKELO"), resource));
    // The same resource is refused in PATCH mode, because it contains read-only properties such as
    // User, and those refuse any value there.
    EXPECT_FALSE(SchemaValidator::executeSchema(schema("RfKELO"), resource, true));
}

// The bound a PATCH keeps to is the one the schemas tell clients.
TEST_F(ShippedData, SchemasStateTheDescriptionBound) {
    // Anyone who changes the constant has to change both schemas with it, as each states the
    // number itself.
    EXPECT_EQ(schema("RfMonitorTimer")["definitions"]["MonitorTimer"]["properties"]["Description"]["maxLength"],
              RfConstCommon::MONITOR_DESCRIPTION_MAX_LENGTH);
    EXPECT_EQ(schema("RfMonitorOverview")["definitions"]["MonitorTimerSettings"]["properties"]["Description"]["maxLength"],
              RfConstCommon::MONITOR_DESCRIPTION_MAX_LENGTH);
}

TEST_F(ShippedData, TimerOverviewAndLogsResourcesFitTheirSchemas) {
    // A full timer as a GET would show it, including the bounds that a PATCH may not set, so it is
    // checked without PATCH mode.
    const Value timer = json(R"({"@odata.id": "/redfish/v1/Sms/1/Managers/Kelo/Monitors/OS", "Id": "OS", "Name": "OS",
        "Description": "os", "Enabled": true, "IntervalInSeconds": 60, "RunTimes": 0, "MinIntervalInSeconds": 10,
        "MaxIntervalInSeconds": 3600, "TimerActionStatus": {"OS": {"Enabled": true}}})");
    EXPECT_TRUE(SchemaValidator::executeSchema(schema("RfMonitorTimer"), timer));
    Value overview = {{"Id", "Overview"}};
    // One timer stands in for every allowed name, so a name missing from the Overview schema would
    // show up here.
    for (const auto name : RfConstCommon::MONITOR_TIMER_WHITELIST) overview[std::string(name)] = timer;
    EXPECT_TRUE(SchemaValidator::executeSchema(schema("RfMonitorOverview"), overview));
    Value logs = {{"Id", "Logs"}, {"PermanentEnable", true}, {"ActiveTimeInMins", 10}, {"LogLevel", Value::object()}};
    // The zil level is null and the others are INFO, which checks that the schema also takes a
    // logger without a known level.
    for (const auto& [id, name] : RfConstCommon::LOGGING_CONFIG_REDFISH_FORMAT)
        logs["LogLevel"][std::string(name)] = id == "zil" ? Value() : Value("INFO");
    EXPECT_TRUE(SchemaValidator::executeSchema(schema("RfLogging"), logs));
    const Value monitors = json(R"({"Name": "Monitors", "Members": [{"@odata.id": "/redfish/v1/Sms/1/Managers/Kelo/Monitors/OS"}],
        "Members@odata.count": 1})");
    EXPECT_TRUE(SchemaValidator::executeSchema(schema("RfMonitor"), monitors));
}

}  // namespace
}  // namespace kelo
