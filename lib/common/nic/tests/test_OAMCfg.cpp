// The OAM configuration: the check the reload tool runs without a collector
// service, the ETag, the sameness test, the file config/OAM.ini (defaults for
// a missing or garbled file, written back sorted and hex-encoded), the GET
// and the running index list. Loads run in child processes, since the
// configuration is loaded once per process.
#include "lib/common/nic/OAMCfg.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using kelo::OAMCfg;
using kelo::ResultPair;
using kelo::Value;
using kelo::test::expectPassed;
using kelo::test::runInChild;
using kelo::test::TempInstallRoot;

// Takes its values in a fixed order, with the two times last and in milliseconds: config(true,
// "eth0", true, 150, 1200) has a send interval of 150 and a lost link time of 1200. The parameters
// are plain Values, so a row can hold any JSON type.
Value config(Value enable, Value list, Value passive, Value interval, Value lostLink) {
    return Value{{"Enable", enable},
                 {"EthernetInterfaceList", list},
                 {"PassiveMode", passive},
                 {"SendPktIntervalMS", interval},
                 {"LostLinkTimeMS", lostLink}};
}

// Works on its own copy of the record, so the base that several rows share stays unchanged. A key
// that is not there yet is added, which is how a sixth key gets into the sameness test.
Value with(Value record, const std::string& key, Value value) {
    record[key] = std::move(value);
    return record;
}

// Removes the key altogether, which is a different input from setting it to null; the tests below
// use both.
Value without(Value record, const std::string& key) {
    record.erase(key);
    return record;
}

// The bad rows made from the good record change one value, so the message shows which rule
// answered. The rows run through the rules in turn: an object, the types, times above zero,
// multiples of 100, and the interval below the lost link time. An interval of 150 passes the first
// three and stops at the fourth.
TEST(OAMCfgCheck, TheFirstFailingRuleIsTheAnswer) {
    const Value good = config(true, "eth0, eth1", false, 200, 1200);
    const struct {
        Value record;
        bool ok;
        std::string message;
    } rows[] = {
        {good, true, "OK"},
        {OAMCfg::defaultConfig(), true, "OK"},
        {with(good, "Enable", false), true, "OK"},
        {with(good, "EthernetInterfaceList", "no such port,,"), true, "OK"},
        // Above the library's range, but the check lets it through.
        {with(good, "SendPktIntervalMS", 1500), false,
         "OAM send interval 1500 is greater than or equal to lost link time 1200."},
        {config(true, "eth0", true, 1500, 3000), true, "OK"},
        {Value("Enable"), false, "Invalid argument format."},
        {Value::array({good}), false, "Invalid argument format."},
        {with(good, "Enable", "eth0, eth1"), false, "Invalid argument type."},
        {with(good, "PassiveMode", 1), false, "Invalid argument type."},
        {with(good, "SendPktIntervalMS", 200.0), false, "Invalid argument type."},
        {with(good, "SendPktIntervalMS", true), false, "Invalid argument type."},
        {with(good, "LostLinkTimeMS", "1200"), false, "Invalid argument type."},
        {with(good, "EthernetInterfaceList", Value::array({"eth0"})), false, "Invalid argument type."},
        {without(good, "PassiveMode"), false, "Invalid argument type."},
        {with(good, "LostLinkTimeMS", nullptr), false, "Invalid argument type."},
        {with(good, "SendPktIntervalMS", 0), false, "Invalid time argument."},
        {with(good, "LostLinkTimeMS", -100), false, "Invalid time argument."},
        {with(good, "SendPktIntervalMS", 150), false, "OAM timer precision is 100ms, while intervals are 150 and 1200."},
        {with(good, "LostLinkTimeMS", 1250), false, "OAM timer precision is 100ms, while intervals are 200 and 1250."},
        {with(good, "SendPktIntervalMS", 1200), false,
         "OAM send interval 1200 is greater than or equal to lost link time 1200."},
    };
    // The record is printed with a failed expectation, as the loop gives no other hint of which
    // row it was on.
    for (const auto& row : rows) {
        const auto [ok, message] = OAMCfg::OAMCfgSimpleCheck(row.record);
        EXPECT_EQ(ok, row.ok) << row.record.dump();
        EXPECT_EQ(message, row.message) << row.record.dump();
    }
}

// The two fixed digests pin the text that is hashed; the comparisons after them only show that it
// depends on the values. Enable and PassiveMode are false and true in the first record and true
// and false in the second, so swapping the two in the text would change both digests.
TEST(OAMCfgETag, PrintsTheFiveValuesInItsOrderAndChangesWithEachOfThem) {
    // The last 16 digits of SHA-256 over the printed text of
    // "FalseTrue200''1200" (double-quoted, as it holds single quotes).
    EXPECT_EQ(OAMCfg::GenerateETag(OAMCfg::defaultConfig()), "0a9efcd5d46296a0");
    EXPECT_EQ(OAMCfg::GenerateETag(config(true, "eth0,eth1", false, 1000, 5000)), "ff8ef39c1ae1cdea");

    const Value base = config(true, "eth0", true, 200, 1200);
    const std::string etag = OAMCfg::GenerateETag(base);
    // A separate copy must give the same tag, so the tag rests on the values and not on the object
    // that holds them.
    EXPECT_EQ(etag, OAMCfg::GenerateETag(Value(base)));
    EXPECT_EQ(etag.size(), 16u);
    // Each of these differs from the base in one value. The list "eth0 " differs only by a
    // trailing blank, so the list has to go into the tag as raw text, not as parsed port names.
    const Value changed[] = {with(base, "Enable", false), with(base, "PassiveMode", false),
                             with(base, "SendPktIntervalMS", 300), with(base, "LostLinkTimeMS", 1300),
                             with(base, "EthernetInterfaceList", "eth0 ")};
    for (const Value& other : changed) EXPECT_NE(OAMCfg::GenerateETag(other), etag) << other.dump();
}

// The rows also fix the edges: a key outside the five is ignored, a missing key equals a null one,
// and the list is compared as text, so a blank after the comma counts. A value that is not an
// object is never the same, not even null against null.
TEST(OAMCfgDiff, SameWhenAllFiveValuesAreEqual) {
    const Value base = config(true, "eth0, eth1", true, 200, 1200);
    const struct {
        Value first;
        Value second;
        bool same;
    } rows[] = {
        {base, base, true},
        {base, with(base, "Other", 1), true},
        {without(base, "Enable"), with(base, "Enable", nullptr), true},
        {base, with(base, "EthernetInterfaceList", "eth0,eth1"), false},
        {base, with(base, "LostLinkTimeMS", 1300), false},
        {base, without(base, "PassiveMode"), false},
        {base, Value("text"), false},
        {Value(), Value(), false},
    };
    for (const auto& row : rows) EXPECT_EQ(OAMCfg::OAMConfDiff(row.first, row.second), row.same) << row.second.dump();
}

// The file's text once decoded, which must have been hex-encoded.
std::string decodedFile(const TempInstallRoot& root) {
    const std::string raw = root.read("config/OAM.ini");
    const std::string text = kelo::CommonUtil::decodeString(raw);
    // EXPECT is needed here, since an ASSERT macro returns without a value and would not compile
    // in a function that returns a string. Empty decoded text is taken as the sign of a file that
    // was not encoded.
    EXPECT_FALSE(text.empty()) << "not hex-encoded: " << raw;
    return text;
}

// The null pointer stands for no file at all; the other entries are broken JSON, an empty file and
// text made of hex digits that yields no configuration. The caller gets 200 in these cases, just
// as for a good file.
TEST(OAMCfgFile, AMissingOrGarbledFileGivesTheDefaultsWrittenBackSortedAndEncoded) {
    const std::string sortedDefaults =
        R"({"Enable": false, "EthernetInterfaceList": "", "LostLinkTimeMS": 1200, "PassiveMode": true, "SendPktIntervalMS": 200})";
    const char* const files[] = {nullptr, "{not json", "", "0a1b"};
    for (const char* content : files) {
        // A new root for each content, since the load writes the defaults back and the next round
        // would otherwise read a good file.
        TempInstallRoot root(false);
        if (content != nullptr) root.write("config/OAM.ini", content);
        expectPassed(runInChild([&] {
            // Before the load there is no value, so OAMCfgGet does not load the file by itself.
            EXPECT_FALSE(OAMCfg::OAMCfgGet().has_value());
            EXPECT_EQ(OAMCfg::OAMCfgInit(), (ResultPair{200, "OK."}));
            EXPECT_EQ(OAMCfg::OAMCfgGet(), OAMCfg::defaultConfig());
            EXPECT_EQ(decodedFile(root), sortedDefaults);
        }), content == nullptr ? "missing file" : content);
    }
}

TEST(OAMCfgFile, AGoodFileIsLoadedInEitherFormAndOnlyOnce) {
    // Differs from the defaults in all five values, so a load that fell back to the defaults could
    // not pass for this one.
    const Value stored = config(true, "eth0, eth1", false, 100, 1000);
    for (bool encoded : {false, true}) {
        TempInstallRoot root(false);
        const std::string text = stored.dump();
        root.write("config/OAM.ini", encoded ? kelo::CommonUtil::encodeString(text) : text);
        expectPassed(runInChild([&] {
            EXPECT_EQ(OAMCfg::OAMCfgInit(), (ResultPair{200, "OK."}));
            EXPECT_EQ(OAMCfg::OAMCfgGet(), stored);
            // The plain file, too, must come back encoded and with its keys sorted, so a load
            // rewrites a good file as well.
            EXPECT_EQ(decodedFile(root),
                      R"({"Enable": true, "EthernetInterfaceList": "eth0, eth1", "LostLinkTimeMS": 1000, "PassiveMode": false, "SendPktIntervalMS": 100})");
            // A later load keeps what is loaded, whatever the file says now.
            root.write("config/OAM.ini", OAMCfg::defaultConfig().dump());
            // The second call still answers 200, so its result does not tell whether the file was
            // read.
            EXPECT_EQ(OAMCfg::OAMCfgInit(), (ResultPair{200, "OK."}));
            EXPECT_EQ(OAMCfg::OAMCfgGet(), stored);
        }), encoded ? "encoded" : "plain");
    }
}

// A file that parses but breaks a rule is treated differently from a garbled one: it is not
// replaced by the defaults. Here 150 is no multiple of 100, so the load answers 400 and the text
// on disk stays plain and unsorted.
TEST(OAMCfgFile, AFileThatFailsTheCheckLeavesOamUnconfiguredAndTheFileAsItWas) {
    TempInstallRoot root(false);
    const std::string text = config(true, "eth0", true, 150, 1200).dump();
    root.write("config/OAM.ini", text);
    expectPassed(runInChild([&] {
        EXPECT_EQ(OAMCfg::OAMCfgInit(), (ResultPair{400, "OAM config check failed."}));
        EXPECT_FALSE(OAMCfg::OAMCfgGet().has_value());
        EXPECT_EQ(root.read("config/OAM.ini"), text);
        // With nothing loaded, an object still answers, but with nulls and without an ETag.
        OAMCfg object;
        EXPECT_TRUE(object.getAllInfo({}).is_null());
        EXPECT_TRUE(object.attribute("ETag").is_null());
        EXPECT_TRUE(object.attribute("Enable").is_null());
    }));
}

TEST(OAMCfgFile, TheGetServesTheLoadedValuesWithTheirETag) {
    TempInstallRoot root(false);
    const Value stored = config(true, "eth0", true, 200, 1200);
    root.write("config/OAM.ini", stored.dump());
    expectPassed(runInChild([&] {
        // ASSERT leaves the lambda at once, as the steps below mean nothing without a loaded
        // configuration.
        ASSERT_EQ(OAMCfg::OAMCfgInit(), (ResultPair{200, "OK."}));
        OAMCfg object;
        EXPECT_EQ(object.getAllInfo({Value("1")}), (ResultPair{400, "Invalid arguments."}.toValue()));
        // Null means success here: the call fills the object, and the values are then read through
        // getJsonInfo. An argument, as in the line before, is refused with 400.
        EXPECT_TRUE(object.getAllInfo({}).is_null());
        const Value reply = object.getJsonInfo();
        // Walks the stored keys only, so the reply may hold more than these, such as the ETag
        // checked next.
        for (const auto& [key, value] : stored.items()) EXPECT_EQ(reply[key], value) << key;
        EXPECT_EQ(reply["ETag"], OAMCfg::GenerateETag(stored));
        // A change goes to memory and file at once.
        const Value changed = with(stored, "Enable", false);
        EXPECT_TRUE(OAMCfg::OAMCfgSet(changed));
        EXPECT_EQ(OAMCfg::OAMCfgGet(), changed);
        EXPECT_EQ(decodedFile(root),
                  R"({"Enable": false, "EthernetInterfaceList": "eth0", "LostLinkTimeMS": 1200, "PassiveMode": true, "SendPktIntervalMS": 200})");
    }));
}

TEST(OAMCfgRunningList, AFetchLeavesAnEmptyListSoOnlyOneStopperGetsThePorts) {
    OAMCfg::OAMRunningIdxListSet({3, 5, 7});
    // Reading with Get must leave the list in place, or the threads below would find nothing to
    // fetch.
    EXPECT_EQ(OAMCfg::OAMRunningIdxListGet(), (std::vector<uint32_t>{3, 5, 7}));
    // Adds up the sizes seen by all four threads. One of them gets 3 ports and the others 0, which
    // makes 3; if two threads got the same list, the sum would be 6.
    std::atomic<int> fetchedPorts{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) {
        stoppers.emplace_back([&] { fetchedPorts += static_cast<int>(OAMCfg::OAMRunningIdxListFetch().size()); });
    }
    for (auto& stopper : stoppers) stopper.join();
    EXPECT_EQ(fetchedPorts.load(), 3);
    EXPECT_TRUE(OAMCfg::OAMRunningIdxListGet().empty());
}

}  // namespace
