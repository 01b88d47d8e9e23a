// CfgMerge run as a child program from <root>/bin of a temporary install
// root, merging an old configuration folder into a new one.
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/Value.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelo::ConfigParserAdv;
using kelo::Value;
using kelo::test::runToolOutput;
using kelo::test::TempInstallRoot;

constexpr const char* kUsage = "Parameter is invalid, Usage: CfgMerge oldpath newPath isVMware\n";

class CfgMergeTest : public ::testing::Test {
protected:
    CfgMergeTest() : tool_(root_.installProgram("CfgMerge")), old_(root_.file("old")), new_(root_.file("new")) {
        fs::create_directories(old_);
        fs::create_directories(new_);
    }

    std::pair<int, std::string> run(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{tool_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runToolOutput(command);
    }
    std::pair<int, std::string> merge(const std::string& isVMware = "0") { return run({old_, new_, isVMware}); }
    std::string header() const {
        return "Old version config path is " + old_ + ".\nNew version config path is " + new_ + ".\n";
    }
    void rules(const std::string& json) { root_.write("lib/common/config/UpdateConfigWhiteList.ini", json); }
    void write(const std::string& folder, const std::string& name, const std::string& text) {
        fs::create_directories(fs::path(folder + "/" + name).parent_path());
        root_.write(fs::relative(folder + "/" + name, root_.path()).string(), text);
    }
    std::string read(const std::string& folder, const std::string& name) {
        return kelo::test::readText(folder + "/" + name);
    }
    Value json(const std::string& folder, const std::string& name) {
        return kelo::parseJsonText(read(folder, name)).value_or(Value());
    }
    // The section's keys and values as the merged file holds them.
    std::vector<std::pair<std::string, std::string>> section(const std::string& name, const std::string& section) {
        ConfigParserAdv parser;
        parser.readString(read(new_, name));
        return parser.items(section, true);
    }

    TempInstallRoot root_;
    std::string tool_;
    std::string old_;
    std::string new_;
};

using Items = std::vector<std::pair<std::string, std::string>>;

TEST_F(CfgMergeTest, ArgumentsAndRuleFile) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {{}, kUsage},
        {{old_, new_}, kUsage},
        {{old_, new_ + "/absent", "0"}, kUsage},
        {{root_.file("config/Kelo.ini"), new_, "0"}, kUsage},
        {{old_, new_, "yes"},
         header() + "Failed to update configuration, message is invalid literal for an integer: 'yes'.\n"},
    };
    for (const auto& c : cases) {
        const auto [status, output] = run(c.arguments);
        EXPECT_EQ(status, 1) << output;
        EXPECT_EQ(output, c.output);
    }
    fs::remove(root_.file("lib/common/config/UpdateConfigWhiteList.ini"));
    const auto [status, output] = merge();
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("Failed to update configuration, message is The rule file "), std::string::npos) << output;
}

TEST_F(CfgMergeTest, JsonMergeCarriesOldValuesExceptListedKeys) {
    for (const bool keepC : {false, true}) {
        rules(std::string(R"({"a.json": {"fieldType": "json", "fieldName": [)") + (keepC ? R"("c")" : "") + "]}}");
        write(old_, "a.json", R"({"a": 1, "b": {"c": 2}, "x": 5, "l": [1, 2]})");
        write(new_, "a.json", R"({"a": 0, "b": {"c": 3, "d": 4}, "l": [3]})");
        const auto [status, output] = merge();
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("src_data:{'c': 2} not include 'd'\n"), std::string::npos) << output;
        const Value expected = {{"a", 1}, {"b", {{"c", keepC ? 3 : 2}, {"d", 4}}}, {"l", {1, 2}}};
        EXPECT_EQ(json(new_, "a.json"), expected) << keepC;
    }
    // Stored with sorted keys and an indent of 4.
    EXPECT_EQ(read(new_, "a.json").substr(0, 15), "{\n    \"a\": 1,\n ");
}

TEST_F(CfgMergeTest, JsonFilesMissingOrBroken) {
    rules(R"({"a.json": {"fieldType": "json"}, "b.json": {"fieldType": "json"}, "c.ini": {"fieldType": "xml"},
              "gone/d.json": {"fieldType": "json"}})");
    write(new_, "a.json", R"({"a": 0})");
    write(old_, "b.json", R"({"a": 1})");
    // A folder the new version no longer has gets nothing.
    write(old_, "gone/d.json", R"({"a": 1})");
    write(old_, "c.ini", R"({"a": 1})");
    write(new_, "c.ini", R"({"a": 2})");
    auto [status, output] = merge();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(read(new_, "a.json"), R"({"a": 0})");
    // A file the new version does not ship is taken over as it is.
    EXPECT_EQ(read(new_, "b.json"), R"({"a": 1})");
    EXPECT_NE(output.find("Old config " + old_ + "/b.json is carried over: the new version does not ship it.\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(read(new_, "c.ini"), R"({"a": 2})");
    EXPECT_FALSE(fs::exists(new_ + "/gone"));

    write(old_, "a.json", "{ not json");
    std::tie(status, output) = merge();
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("Update a.json has error.\nFailed to update configuration.\n"), std::string::npos) << output;
}

TEST_F(CfgMergeTest, IniMergeCases) {
    const std::string rule = R"({"K.ini": {"fieldSection": "Sys", "fieldType": "key_value_pair",
        "fieldName": ["kelo_version", "pinned"], "fieldNonexistentValue": {"Fresh": "filled"}}})";
    const std::string newFile = "[Sys]\nKelo_version=2.0\nuser=new\npinned=new\nFresh=default\nnew_only=n\n\n[Other]\nz=1\n\n";
    struct Case {
        std::string name;
        std::string oldFile;
        std::string newFile;
        std::string output;       // a line the run prints
        Items expected;           // the merged section; empty: the file is left as it was
    } cases[] = {
        {"carried, keeping the old letter case", "[sys]\nKELO_VERSION=1.0\nUser=AdminName\nPinned=old\ngone=x\n",
         newFile, "Old Kelo version is 1.0.\nNew Kelo version is 2.0.\n",
         {{"Kelo_version", "2.0"}, {"user", "AdminName"}, {"pinned", "new"}, {"Fresh", "filled"}, {"new_only", "n"}}},
        {"equal versions", "[Sys]\nKelo_version=2.0\nuser=admin\n", newFile, "Kelo Version has no change.\n", {}},
        {"version 1.2", "[Sys]\nKelo_version=1.0\nuser=admin\n",
         "[Sys]\nKelo_version=1.2.3\nuser=new\n", "The Kelo version is not supported.\n", {}},
        {"old section missing", "[Else]\nuser=admin\n", newFile, "", {}},
        {"new section missing", "[Sys]\nuser=admin\n", "[Else]\nuser=new\n", "", {}},
    };
    rules(rule);
    for (const auto& c : cases) {
        write(old_, "K.ini", c.oldFile);
        write(new_, "K.ini", c.newFile);
        const auto [status, output] = merge();
        EXPECT_EQ(status, 0) << c.name << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << c.name << output;
        if (c.expected.empty()) {
            EXPECT_EQ(read(new_, "K.ini"), c.newFile) << c.name;
        } else {
            EXPECT_EQ(section("K.ini", "Sys"), c.expected) << c.name;
            EXPECT_EQ(section("K.ini", "Other"), (Items{{"z", "1"}})) << c.name;
        }
    }
    write(old_, "K.ini", "[Sys]\nuser=admin\n");
    write(new_, "K.ini", "not an ini file\n");
    const auto [status, output] = merge();
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("Update K.ini has error.\n"), std::string::npos) << output;
}

TEST_F(CfgMergeTest, HexEncodedIniStaysEncoded) {
    rules(R"({"K.ini": {"fieldSection": "Sys", "fieldType": "key_value_pair", "needEncode": true}})");
    write(old_, "K.ini", "[Sys]\nuser=admin\n");
    // The new version delivers the file hex-encoded.
    write(new_, "K.ini", kelo::CommonUtil::encodeString("[Sys]\nuser=new\n"));
    const auto [status, output] = merge();
    EXPECT_EQ(status, 0) << output;
    const auto [encoded, text] = kelo::FileUtil::readFile(new_ + "/K.ini");
    EXPECT_TRUE(encoded);
    EXPECT_NE(text.find("user=admin"), std::string::npos) << text;
}

// With the shipped rules, an administrator's values of both Kelo.ini
// sections reach the new version's file, whose own version stays.
TEST_F(CfgMergeTest, ShippedRulesCarryBothKeloSections) {
    for (const char* name : {"Kelo.ini", "Monitor.ini", "syslog.ini"})
        fs::copy_file(root_.file(std::string("config/") + name), new_ + "/" + name);
    std::string oldKelo = root_.read("config/Kelo.ini");
    const auto replace = [&](const std::string& from, const std::string& to) {
        oldKelo.replace(oldKelo.find(from), from.size(), to);
    };
    replace("Kelo_version=1.0.0", "Kelo_version=0.9.1");
    replace("Kelo_user=kelo", "Kelo_user=OpsAdmin");
    replace("Kelo_http_server_port=8090", "Kelo_http_server_port=9443");
    replace("Kelo_release_date=2024-06-30", "Kelo_release_date=2023-01-01");
    replace("Kelo_disk_usage_blacklist=", "Kelo_disk_usage_blacklist=/dev/sdb");
    write(old_, "Kelo.ini", oldKelo);
    write(old_, "syslog.ini", "[Kelo_syslog]\ntype=local0\n");
    Value monitor = kelo::parseJsonText(root_.read("config/Monitor.ini")).value();
    monitor["OS"]["intervalTime"] = 600;
    monitor["OS"]["minIntervalTime"] = 1;
    write(old_, "Monitor.ini", monitor.dump());

    const auto [status, output] = merge();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Old Kelo version is 0.9.1.\nNew Kelo version is 1.0.0.\n"), std::string::npos) << output;
    ConfigParserAdv kelo;
    kelo.readString(read(new_, "Kelo.ini"));
    const std::pair<const char*, const char*> expected[] = {
        {"Kelo_version", "1.0.0"},     {"Kelo_user", "OpsAdmin"},    {"Kelo_http_server_port", "9443"},
        {"Kelo_release_date", "2024-06-30"}, {"Kelo_cdev", "/dev/net_cdev"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(kelo.get("Kelo_System", key, true), value) << key;
    EXPECT_EQ(kelo.get("Kelo_Monitor", "Kelo_disk_usage_blacklist", true), "/dev/sdb");
    EXPECT_EQ(section("syslog.ini", "Kelo_syslog"), (Items{{"type", "local0"}}));
    const Value merged = json(new_, "Monitor.ini");
    EXPECT_EQ(merged["OS"]["intervalTime"], 600);
    EXPECT_EQ(merged["OS"]["minIntervalTime"], 60);
}

// Files an administrator edits with kelocli conf (written hex-encoded) keep
// their values in the new version, also the one below lib/.
TEST_F(CfgMergeTest, ShippedRulesCarryEditedJsonFiles) {
    struct Case {
        std::string file;  // below the install root
        std::string section;
        std::string key;
        Value value;
    } cases[] = {
        {"config/HarddiskIOAnalysis.ini", "SlowDisk", "periodSecond", 120},
        {"config/EthernetInterface.ini", "VFConfig", "Enable", true},
        {"lib/Linux/config/WatchDog.ini", "", "TimeOut", 450},
    };
    // Both versions laid out as install trees: <version>/config and <version>/lib.
    const std::string oldRoot = root_.file("oldroot"), newRoot = root_.file("newroot");
    for (const auto& c : cases) {
        Value edited = kelo::parseJsonText(root_.read(c.file)).value();
        (c.section.empty() ? edited : edited[c.section])[c.key] = c.value;
        write(oldRoot, c.file, kelo::CommonUtil::encodeString(kelo::toJsonText(edited)));
        write(newRoot, c.file, root_.read(c.file));
    }
    const auto [status, output] = run({oldRoot + "/config", newRoot + "/config", "0"});
    EXPECT_EQ(status, 0) << output;
    for (const auto& c : cases) {
        const Value merged = json(newRoot, c.file);
        EXPECT_EQ((c.section.empty() ? merged : merged[c.section])[c.key], c.value) << c.file;
    }
}

// A temporary left by a killed run is never shipped, even when this run has
// nothing to write; other files named with "~" stay.
TEST_F(CfgMergeTest, StaleTemporariesAreRemovedFirst) {
    rules(R"({"K.ini": {"fieldSection": "Sys", "fieldType": "key_value_pair"}, "a.json": {"fieldType": "json"}})");
    write(new_, "K.ini", "[Sys]\nuser=new\n");
    write(new_, "~K.ini", "[Sys]\nuser=ha");
    write(new_, "~a.json", "{");
    write(new_, "exresource/~ExternalResource.ini", "{");
    write(new_, "~notes.txt", "kept");
    const auto [status, output] = merge();
    EXPECT_EQ(status, 0) << output;
    for (const char* name : {"~K.ini", "~a.json", "exresource/~ExternalResource.ini"})
        EXPECT_FALSE(fs::exists(new_ + "/" + name)) << name;
    EXPECT_EQ(read(new_, "~notes.txt"), "kept");
    EXPECT_EQ(read(new_, "K.ini"), "[Sys]\nuser=new\n");
}

// A value that would end its line is not carried into the new file.
TEST_F(CfgMergeTest, CarriedValuesNeverAddLines) {
    rules(R"({"K.ini": {"fieldSection": "Sys", "fieldType": "key_value_pair"}})");
    // A continued value reads back with a line break inside.
    write(old_, "K.ini", "[Sys]\nuser=admin\n\tpath=/x/evil\nport=9\n");
    write(new_, "K.ini", "[Sys]\nuser=new\nport=1\npath=/opt\n");
    const auto [status, output] = merge();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(section("K.ini", "Sys"), (Items{{"user", "new"}, {"port", "9"}, {"path", "/opt"}}));
}

// The configuration files the agent writes at run time into config/ that no
// version ships: config/OAM.ini (the OAM settings the collector service
// stores). The external-resource list config/exresource/ExternalResource.ini
// is written at run time too and has a merge of its own.
const std::set<std::string> kWrittenAtRunTime = {"OAM.ini"};

// Every file the shipped rules name is one an administrator may change in
// config/: it ships there, or the agent writes it there at run time; and
// every file the agent writes there at run time is named.
TEST_F(CfgMergeTest, ShippedRulesNameConfigurationFiles) {
    const auto rulesValue = kelo::parseJsonText(root_.read("lib/common/config/UpdateConfigWhiteList.ini"));
    ASSERT_TRUE(rulesValue && rulesValue->is_object());
    const auto& writtenAtRunTime = kWrittenAtRunTime;
    for (const auto& file : writtenAtRunTime) {
        EXPECT_FALSE(fs::exists(TempInstallRoot::sourceDir() + "/config/" + file)) << file << " ships after all";
        EXPECT_TRUE(rulesValue->contains(file)) << file;
    }
    for (const auto& [name, rule] : rulesValue->items()) {
        const std::string file = fs::path(name).lexically_normal().string();
        EXPECT_TRUE(fs::exists(TempInstallRoot::sourceDir() + "/config/" + file) || writtenAtRunTime.count(file))
            << name;
        EXPECT_TRUE(rule.value("fieldType", "") == "json" || rule.value("fieldType", "") == "key_value_pair") << name;
        if (rule.value("fieldType", "") != "key_value_pair") continue;
        ConfigParserAdv shipped;
        shipped.readFile(TempInstallRoot::sourceDir() + "/config/" + file);
        EXPECT_TRUE(shipped.hasSection(rule.value("fieldSection", ""))) << name;
    }
}

// An upgrade keeps what the agent wrote at run time: with the shipped rules,
// an install whose config/OAM.ini lists ports gives the new version, which
// ships none, the same file; and an external-resource folder shipped without
// its list takes the old list over.
TEST_F(CfgMergeTest, ShippedRulesCarryRunTimeFiles) {
    // As the collector service stores it: keys sorted, hex-encoded.
    const std::string oam = kelo::CommonUtil::encodeString(
        R"({"Enable": true, "EthernetInterfaceList": "eth0,eth2", "LostLinkTimeMS": 1500, "PassiveMode": false, )"
        R"("SendPktIntervalMS": 300})");
    for (const auto& file : kWrittenAtRunTime) write(old_, file, oam);
    write(old_, "exresource/ExternalResource.ini", R"({"tool": ["a.sh"]})");
    write(new_, "exresource/b.sh", "echo b\n");
    const auto [status, output] = merge();
    EXPECT_EQ(status, 0) << output;
    for (const auto& file : kWrittenAtRunTime) EXPECT_EQ(read(new_, file), oam) << file;
    EXPECT_EQ(json(new_, "exresource/ExternalResource.ini"), Value::parse(R"({"tool": ["a.sh"]})"));
    EXPECT_EQ(read(new_, "exresource/b.sh"), "echo b\n");
}

// Two rules that name one file merge into one write: when the second fails,
// the file stays as the new version ships it, never half merged.
TEST_F(CfgMergeTest, RulesOfOneFileWriteItOnce) {
    // The second rule sets a value the INI writer refuses ("%" outside a
    // reference), after the first has merged its section.
    rules(R"({"K.ini": {"fieldSection": "Sys", "fieldType": "key_value_pair"},
              "./K.ini": {"fieldSection": "Mon", "fieldType": "key_value_pair",
                          "fieldNonexistentValue": {"extra": "50%"}}})");
    write(old_, "K.ini", "[Sys]\nuser=admin\n\n[Mon]\nlist=/dev/sdb\n");
    const std::string shipped = "[Sys]\nuser=new\n\n[Mon]\nlist=\nextra=1\n";
    write(new_, "K.ini", shipped);
    auto [status, output] = merge();
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(read(new_, "K.ini"), shipped);

    rules(R"({"K.ini": {"fieldSection": "Sys", "fieldType": "key_value_pair"},
              "./K.ini": {"fieldSection": "Mon", "fieldType": "key_value_pair"}})");
    std::tie(status, output) = merge();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(section("K.ini", "Sys"), (Items{{"user", "admin"}}));
    EXPECT_EQ(section("K.ini", "Mon"), (Items{{"list", "/dev/sdb"}, {"extra", "1"}}));
}

TEST_F(CfgMergeTest, ExternalResources) {
    rules("{}");
    // No folder in the new version: the old one is copied whole.
    write(old_, "exresource/ExternalResource.ini", R"({"a": ["x"]})");
    write(old_, "exresource/a.sh", "echo a\n");
    auto [status, output] = merge();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(read(new_, "exresource/ExternalResource.ini"), R"({"a": ["x"]})");
    EXPECT_EQ(read(new_, "exresource/a.sh"), "echo a\n");

    // Lists united, keys the new one lacks added, the other files taken over.
    write(old_, "exresource/ExternalResource.ini", R"({"a": ["x", "y"], "b": ["z"], "c": ["same"]})");
    write(new_, "exresource/ExternalResource.ini", R"({"a": ["x", "w"], "c": ["same"]})");
    write(new_, "exresource/a.sh", "echo new\n");
    std::tie(status, output) = merge();
    EXPECT_EQ(status, 0) << output;
    const Value merged = json(new_, "exresource/ExternalResource.ini");
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(std::set<std::string>(merged["a"].begin(), merged["a"].end()), (std::set<std::string>{"x", "y", "w"}));
    EXPECT_EQ(merged["b"], Value({"z"}));
    EXPECT_EQ(merged["c"], Value({"same"}));
    EXPECT_EQ(read(new_, "exresource/a.sh"), "echo a\n");

    // No ExternalResource.ini in the old folder: a failure.
    fs::remove(old_ + "/exresource/ExternalResource.ini");
    std::tie(status, output) = merge();
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find(" is empty.\nFailed to update configuration.\n"), std::string::npos) << output;
}

// A run killed at any point of its write leaves the new file as it was or
// fully merged (both sections of its two rules), never cut short.
TEST_F(CfgMergeTest, KilledDuringIniWriteLeavesAWholeFile) {
    rules(R"({"K.ini": {"fieldSection": "Sys", "fieldType": "key_value_pair"},
              "./K.ini": {"fieldSection": "Mon", "fieldType": "key_value_pair"}})");
    std::string oldText, newText;
    for (const char* section : {"Sys", "Mon"}) {
        oldText += std::string("[") + section + "]\n";
        newText += std::string("[") + section + "]\n";
        for (int i = 0; i < 200; ++i) {
            oldText += "key" + std::to_string(i) + "=old value " + std::to_string(i) + "\n";
            newText += "key" + std::to_string(i) + "=new value " + std::to_string(i) + "\n";
        }
    }
    write(old_, "K.ini", oldText);
    write(new_, "K.ini", newText);
    ASSERT_EQ(merge().first, 0);
    const std::string mergedText = read(new_, "K.ini");
    ASSERT_NE(mergedText, newText);

    // Kill points spread over one whole run's length.
    const auto started = std::chrono::steady_clock::now();
    write(new_, "K.ini", newText);
    ASSERT_EQ(merge().first, 0);
    const auto runLength = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> pick(0, std::max<long>(1, runLength.count()));
    for (int round = 0; round < 40; ++round) {
        write(new_, "K.ini", newText);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(tool_.c_str(), tool_.c_str(), old_.c_str(), new_.c_str(), "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        usleep(static_cast<useconds_t>(pick(random)));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string left = read(new_, "K.ini");
        EXPECT_TRUE(left == newText || left == mergedText) << "round " << round << ":\n" << left.substr(0, 200);
        ConfigParserAdv parser;
        EXPECT_NO_THROW(parser.readString(left)) << round;
    }
}

}  // namespace
