// kelocli conf against the files of a temporary install root.
#include "tools/kelocli/tests/CliWorld.h"

#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "testsupport/TempDir.h"

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelo::test {
namespace {

// Each section ends with a blank line, the form in which kelocli writes INI text, so a test can
// compare the whole file with nothing but the changed values replaced.
const std::string KELO_INI =
    "[Kelo_System]\nKelo_version=1.0.0\nKelo_user=kelo\nKelo_socket_port=8091\n\n"
    "[Kelo_Monitor]\nKelo_enable_default_disk_usage_blacklist=true\nKelo_disk_usage_blacklist=\n\n";
const std::string MONITOR_INI = "{\"OS\": {\"enabled\": true, \"delay\": 5, \"description\": \"Sch\\u00f6n\"}}";

// Gives the plain text whether a file is stored hex-encoded or not: an empty result of
// decodeString is taken to mean that the text was not encoded, and the text is returned as it
// came.
std::string decoded(const std::string& text) {
    const std::string plain = CommonUtil::decodeString(text);
    return plain.empty() ? text : plain;
}

// Gives each test an install root of its own, with Kelo.ini hex-encoded and the two JSON files
// plain, so both stored forms are met. The tests change files through the installed kelocli as a
// child process, then judge by its exit status, its output and what lies in the root afterwards.
class ConfOpTest : public ::testing::Test {
protected:
    void SetUp() override {
        cli.root().write("config/Kelo.ini", CommonUtil::encodeString(KELO_INI), 0640);
        cli.root().write("config/Monitor.ini", MONITOR_INI, 0640);
        cli.root().write("config/OAM.ini", "{\"Enable\": false, \"Ports\": [{\"Name\": \"eth0\"}]}", 0640);
    }
    // Puts the verb in front, so in a test's argument list [0] is the operation, [2] the file name
    // and [4] the key path; the failure messages below rely on these positions.
    ProgramResult conf(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"conf"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return cli.run(all);
    }
    std::string file(const std::string& relative) const { return decoded(cli.root().read(relative)); }
    // Temporaries and lock files a write left in config/.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(cli.root().file("config"))) {
            const std::string name = entry.path().filename().string();
            if (name.front() == '~' || name.ends_with(".lock")) names.push_back(name);
        }
        return names;
    }

    CliRoot cli;
};

// Kelo.ini is encoded on disk and must come out decoded, with one line break added after the
// file's own text. Monitor.ini lies on one line and must come out indented by two spaces, its
// escape kept.
TEST_F(ConfOpTest, ShowPrintsThePlainText) {
    ProgramResult result = conf({"show", "-n", "Kelo.ini"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, KELO_INI + "\n");
    result = conf({"show", "-n", "Monitor.ini"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "{\n  \"OS\": {\n    \"enabled\": true,\n    \"delay\": 5,\n    \"description\": \"Sch\\u00f6n\"\n  }\n}\n");
    // A show leaves no operation record in the log, unlike a change, which the next test finds
    // there.
    EXPECT_EQ(cli.root().read("log/cli.log").find("Operation"), std::string::npos);
}

// Paths and values are separated by "#" and paired by position: the first path takes "ops", the
// second "9091".
TEST_F(ConfOpTest, BatchChangeWritesBothHexEncoded) {
    // SetUp stored the file encoded; it is made plain here to show that a change also encodes a
    // file that was not.
    cli.root().write("config/Kelo.ini", KELO_INI, 0640);
    const ProgramResult result =
        conf({"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_user#Kelo_System.Kelo_socket_port", "-v", "ops#9091"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Config file operation success.\n");
    const std::string written = cli.root().read("config/Kelo.ini");
    // 5b is the hex code of "[", the first character of "[Kelo_System]"; the bytes are written as
    // hex pairs with a space after each.
    EXPECT_EQ(written.substr(0, 3), "5b ");
    EXPECT_EQ(decoded(written),
              "[Kelo_System]\nKelo_version=1.0.0\nKelo_user=ops\nKelo_socket_port=9091\n\n"
              "[Kelo_Monitor]\nKelo_enable_default_disk_usage_blacklist=true\nKelo_disk_usage_blacklist=\n\n");
    // The log record names the whole command line, beginning with the program's path in this root.
    EXPECT_NE(cli.root().read("log/cli.log").find("Operation succeeded: Config file operation success. Commands: ['" +
                                                  cli.root().file("bin/kelocli") + "', 'conf', 'modify'"),
              std::string::npos);
}

// Values arrive as text and are typed before they are stored: "False" becomes the JSON false and
// "8092" a number, without quotes. Keys that were not named keep their value and their order.
TEST_F(ConfOpTest, JsonValuesAreTypedAndWrittenOnOneLine) {
    ProgramResult result = conf({"modify", "-n", "Monitor.ini", "-a", "OS.enabled#OS.delay", "-v", "False#8092"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(file("config/Monitor.ini"),
              "{\"OS\": {\"enabled\": false, \"delay\": 8092, \"description\": \"Sch\\u00f6n\"}}");
    // A path through a list is searched element by element; add appends to a list.
    result = conf({"modify", "-n", "OAM.ini", "-a", "Ports.Name", "-v", "eth1"});
    EXPECT_EQ(result.status, 0) << result.out;
    result = conf({"del", "-n", "OAM.ini", "-a", "Enable"});
    EXPECT_EQ(result.status, 0) << result.out;
    // One check covers both changes: the name inside the list's object is replaced, and Enable is
    // gone.
    EXPECT_EQ(file("config/OAM.ini"), "{\"Ports\": [{\"Name\": \"eth1\"}]}");
    result = conf({"add", "-n", "OAM.ini", "-a", "Ports", "-v", "7"});
    EXPECT_EQ(result.status, 0) << result.out;
    // The 7 is stored as a number behind the object that was already in the list.
    EXPECT_EQ(file("config/OAM.ini"), "{\"Ports\": [{\"Name\": \"eth1\"}, 7]}");
}

// Each refusal has an exit status and a message of its own, and scripts can depend on both, so the
// cases compare both exactly. The file and the folder are checked after the loop, which shows that
// none of the cases wrote or left anything.
TEST_F(ConfOpTest, RefusalsLeaveTheFileAsItWas) {
    const std::string blacklist257(257, 'a');
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    };
    // Some cases show what is checked first. The four paths of the first case do not exist in
    // OAM.ini, yet the answer is about their number. Two paths with one value fail on the count.
    // In a batch delete, one key that may not be deleted refuses the whole batch, although the
    // message speaks of a single parameter.
    const std::vector<Case> cases{
        {{"modify", "-n", "OAM.ini", "-a", "a#b#c#d", "-v", "1#2#3#4"}, 138,
         "The number of parameters exceeds the upper limit (3)."},
        {{"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_user#Kelo_System.Kelo_socket_port", "-v", "x"}, 139,
         "The --value count is different from the --arg count."},
        {{"modify", "-n", "Kelo.ini"}, 140, "Required parameters for --arg."},
        {{"del", "-n", "Kelo.ini", "-a", "Kelo_Monitor.Kelo_enable_default_disk_usage_blacklist"}, 165,
         "Failed to delete the parameter, this parameter cannot be deleted."},
        {{"del", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_user#Kelo_Monitor.Kelo_enable_default_disk_usage_blacklist"},
         165, "Failed to delete the parameter, this parameter cannot be deleted."},
        {{"add", "-n", "Kelo.ini", "-a", "Kelo_System.foo", "-v", "1"}, 129, "The argument cannot be accessed."},
        {{"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_oblo", "-v", "true"}, 131,
         "An error occurs when the config file is modified or data is added."},
        // The first change of a batch is not written when the second fails.
        {{"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_user#Kelo_System.Kelo_oblo", "-v", "ops#true"}, 131,
         "An error occurs when the config file is modified or data is added."},
        {{"modify", "-n", "Kelo.ini", "-a", "Kelo_Monitor.Kelo_disk_usage_blacklist", "-v", blacklist257}, 164,
         "Invalid parameter value."},
        {{"modify", "-n", "Kelo.ini", "-a", "Kelo_Monitor.Kelo_enable_default_disk_usage_blacklist", "-v", "yes"},
         164, "Invalid parameter value."},
        {{"encode", "-n", "Kelo.ini"}, 134, "The file is encoded."},
        {{"show", "-n", "Manager.cfg"}, 126, "The operation or argument is not supported."},
        {{"show", "-n", "Nothing.ini"}, 128, "The path does not exist."},
        {{"show", "-n", "/etc/passwd"}, 130, "Bad data. The file cannot be parsed or read."},
    };
    // The encoded bytes are compared, not the decoded text, so even a rewrite with the same
    // content in another form would show.
    const std::string before = cli.root().read("config/Kelo.ini");
    for (const auto& c : cases) {
        const ProgramResult result = conf(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << " " << c.arguments[2];
        EXPECT_EQ(result.out, c.out + "\n") << c.arguments[0] << " " << c.arguments[2];
    }
    EXPECT_EQ(cli.root().read("config/Kelo.ini"), before);
    // A refused change must also take away its temporary and its lock file.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Keys that would change the file's structure, and "%", which the INI
// reader takes for a reference: refused, the files byte for byte as before.
TEST_F(ConfOpTest, KeysAndValuesAnIniFileCannotHoldAreRefused) {
    // A plain file, so the comparison at the end would also notice a refusal that had merely
    // encoded it.
    cli.root().write("config/syslog.ini", "[Kelo_syslog]\ntype=user\n\n", 0640);
    struct Case {
        std::string file;
        std::string path;
        std::string value;
        int status;
    };
    // A key that would break the file's structure gives 164, a value with a percent sign 137. The
    // doubled "%%" is refused like the single one, although an INI reader would take it for a
    // literal percent sign.
    const std::vector<Case> cases{
        {"syslog.ini", "Kelo_syslog.[Evil]", "1", 164},
        {"syslog.ini", "Kelo_syslog.a]b", "1", 164},
        {"syslog.ini", "Kelo_syslog.a=b", "1", 164},
        {"syslog.ini", "Kelo_syslog.a:b", "1", 164},
        {"syslog.ini", "Kelo_syslog. lead", "1", 164},
        {"syslog.ini", "Kelo_syslog.trail ", "1", 164},
        // ("#" separates paths on the command line, so no key begins with it.)
        {"syslog.ini", "Kelo_syslog.;c", "1", 164},
        {"syslog.ini", "Kelo_syslog.type", "50%", 137},
        {"syslog.ini", "Kelo_syslog.type", "%(type)s", 137},
        {"Kelo.ini", "Kelo_Monitor.Kelo_disk_usage_blacklist", "sd%a", 137},
        {"Kelo.ini", "Kelo_Monitor.Kelo_disk_usage_blacklist", "sd%%a", 137},
    };
    const std::string syslog = cli.root().read("config/syslog.ini");
    const std::string kelo = cli.root().read("config/Kelo.ini");
    for (const auto& c : cases) {
        // Both operations must refuse alike, whether the key is already in the file, as type is,
        // or would be new, as "a]b" is.
        for (const char* operation : {"add", "modify"}) {
            const ProgramResult result = conf({operation, "-n", c.file, "-a", c.path, "-v", c.value});
            EXPECT_EQ(result.status, c.status) << operation << " " << c.path << " " << c.value << ": " << result.out;
        }
    }
    EXPECT_EQ(cli.root().read("config/syslog.ini"), syslog);
    EXPECT_EQ(cli.root().read("config/Kelo.ini"), kelo);
    // The exit status tells only that the value was refused; the path and the reason are found in
    // the log.
    EXPECT_NE(cli.root().read("log/cli.log").find(
                  "The value of Kelo_Monitor.Kelo_disk_usage_blacklist holds a percent sign, which the INI reader "
                  "takes for a reference."),
              std::string::npos);
    // JSON keeps no references: there "%" is just a character.
    EXPECT_EQ(conf({"modify", "-n", "Monitor.ini", "-a", "OS.description", "-v", "50%"}).status, 0);
}

// What kelocli writes into Kelo.ini and Monitor.ini is checked as the
// resources show it, against their schemas: no value of its makes one
// unreadable.
TEST_F(ConfOpTest, ValuesMeetTheSchemaOfTheirResource) {
    // Holds the keys the cases below change, each with a legal value or empty; modify refuses a
    // key the file lacks, so a missing one would fail for another reason than the schema.
    cli.root().write("config/Kelo.ini",
                     CommonUtil::encodeString("[Kelo_System]\nKelo_user=kelo\nKelo_socket_port=8091\nTarn_event=false\n"
                                              "cpu_quota=\nKelo_netmask=255.255.0.0\n\n[Kelo_Monitor]\n"
                                              "Kelo_disk_usage_blacklist=\n\n"),
                     0640);
    // The interval starts inside its bounds, 10 to 3600. Below, 5 lies under the lower bound and
    // is refused, while 3600 equals the upper bound and is taken.
    cli.root().write("config/Monitor.ini",
                     R"({"OS": {"enabled": true, "description": "os", "intervalTime": 60, "minIntervalTime": 10, )"
                     R"("maxIntervalTime": 3600, "runTimes": 0}})",
                     0640);
    struct Case {
        std::string file;
        std::string path;
        std::string value;
    };
    // Each value is wrong in one respect: a number where true or false is wanted, a port out of
    // range or not a number, a netmask of three parts, a text that is too long. So a case that
    // passes points at the one check that no longer works.
    const std::vector<Case> refused{
        {"Kelo.ini", "Kelo_System.Tarn_event", "1"},
        {"Kelo.ini", "Kelo_System.Kelo_socket_port", "80"},
        {"Kelo.ini", "Kelo_System.Kelo_socket_port", "port"},
        {"Kelo.ini", "Kelo_System.cpu_quota", "5"},
        {"Kelo.ini", "Kelo_System.Kelo_netmask", "255.255.0"},
        // A value the channel's reply could not carry with the rest.
        {"Kelo.ini", "Kelo_System.Kelo_user", std::string(40000, 'u')},
        {"Monitor.ini", "OS.enabled", "1"},
        {"Monitor.ini", "OS.intervalTime", "5"},
        {"Monitor.ini", "OS.runTimes", "-2"},
        {"Monitor.ini", "OS.description", std::string(257, 'd')},
    };
    // Taken after both files were written anew above, so that the comparison is with this test's
    // content and not with SetUp's.
    const std::string kelo = cli.root().read("config/Kelo.ini");
    const std::string monitor = cli.root().read("config/Monitor.ini");
    for (const auto& c : refused) {
        const ProgramResult result = conf({"modify", "-n", c.file, "-a", c.path, "-v", c.value});
        EXPECT_EQ(result.status, 164) << c.path << " " << c.value.substr(0, 20);
        EXPECT_EQ(result.out, "Invalid parameter value.\n") << c.path;
    }
    EXPECT_EQ(cli.root().read("config/Kelo.ini"), kelo);
    EXPECT_EQ(cli.root().read("config/Monitor.ini"), monitor);
    // These stand just inside the rules that the refused values break: 256 characters pass where
    // 257 did not, and an empty cpu_quota passes where 5 did not.
    const std::vector<Case> taken{
        {"Kelo.ini", "Kelo_System.Tarn_event", "true"},
        {"Kelo.ini", "Kelo_System.Kelo_user", "1000"},  // a name, even when it reads like a number
        {"Kelo.ini", "Kelo_System.cpu_quota", ""},
        {"Monitor.ini", "OS.intervalTime", "3600"},
        {"Monitor.ini", "OS.description", std::string(256, 'd')},
    };
    for (const auto& c : taken) EXPECT_EQ(conf({"modify", "-n", c.file, "-a", c.path, "-v", c.value}).status, 0) << c.path;
    // The line breaks on both sides make the search match a whole line, so neither a longer value
    // such as 10000 nor a key that merely ends in the same letters would do.
    EXPECT_NE(file("config/Kelo.ini").find("\nKelo_user=1000\n"), std::string::npos) << file("config/Kelo.ini");
    EXPECT_NE(file("config/Kelo.ini").find("\nTarn_event=true\n"), std::string::npos) << file("config/Kelo.ini");
}

// The file as its reader took it goes back: a continued value stays
// continued (so no key moves into it) and "%%" stays as written.
TEST_F(ConfOpTest, ValuesGoBackAsTheyWereRead) {
    // The tab makes "kept=1" a continuation of note. If it were written back without the
    // indentation, it would become a key of its own. The value of format holds both an escaped
    // percent sign and a reference to type.
    cli.root().write("config/syslog.ini",
                     "[Kelo_syslog]\ntype=user\nnote=first\n\tkept=1\nformat=%%s of %(type)s\n\n[Other]\nk=v\n", 0640);
    // Two changes in a row, so that the second reads what the first wrote; an escape that loses or
    // gains a percent sign at each write would show after two.
    for (const char* value : {"local0", "local1"})
        ASSERT_EQ(conf({"modify", "-n", "syslog.ini", "-a", "Kelo_syslog.type", "-v", value}).status, 0);
    ConfigParserAdv parser;
    parser.readString(file("config/syslog.ini"));
    // With true the values come raw, references unexpanded. That is the form to compare, since
    // expansion would hide whether the text itself was kept.
    EXPECT_EQ(parser.sectionToDict(true), parseJsonText(R"({"Kelo_syslog": {"type": "local1", "note": "first\nkept=1",
        "format": "%%s of %(type)s"}, "Other": {"k": "v"}})").value());
    // Expanded, "%%" gives "%" and "%(type)s" gives the value just written, so "%%s of %(type)s"
    // reads "%s of local1".
    EXPECT_EQ(parser.get("Kelo_syslog", "format"), "%s of local1");
}

// Writers of one file at once, each a kelocli of its own changing a key of
// its own, while the file is read again and again: every change that was
// answered with success is in the file at the end, and no reader ever saw
// it empty or cut short.
TEST_F(ConfOpTest, WritersAtOnceLoseNothing) {
    // The key is a section and a key joined by a dot; value gives what the writer sets in round i,
    // so the end state can be computed without any record of the run.
    struct Writer {
        std::string key;
        std::function<std::string(int)> value;
    };
    // No two writers share a key, so each key has one right value at the end, that of the last
    // round. With twelve rounds i ends at 11: the port is 2011, cpu_quota is 21, Tarn_event is
    // true and Kelo_syslog is false.
    const std::vector<Writer> writers{
        {"Kelo_System.Kelo_socket_port", [](int i) { return std::to_string(2000 + i); }},
        {"Kelo_System.Kelo_http_server_port", [](int i) { return std::to_string(3000 + i); }},
        {"Kelo_System.Kelo_multi_command_number", [](int i) { return std::to_string(i); }},
        {"Kelo_System.cpu_quota", [](int i) { return std::to_string(10 + i); }},
        {"Kelo_System.Tarn_event", [](int i) { return i % 2 ? "true" : "false"; }},
        {"Kelo_System.Kelo_syslog", [](int i) { return i % 2 ? "false" : "true"; }},
    };
    std::string text = "[Kelo_System]\n";
    // Each key must be present from the start, though empty, because modify refuses a key the file
    // does not hold. The name is what follows the dot in the writer's path.
    for (const auto& w : writers) text += w.key.substr(w.key.find('.') + 1) + "=\n";
    text += "\n[Kelo_Monitor]\nKelo_disk_usage_blacklist=\n\n";
    cli.root().write("config/Kelo.ini", CommonUtil::encodeString(text), 0640);

    constexpr int ROUNDS = 12;
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0}, badReads{0};
    // Reads without taking any lock, as a program unaware of kelocli would. Were the file replaced
    // in steps, this thread could meet it half written.
    std::thread reader([&] {
        while (writing) {
            const std::string bytes = cli.root().read("config/Kelo.ini");
            ++reads;
            try {
                ConfigParserAdv parser;
                parser.readString(decoded(bytes));
                // Kelo_Monitor stands last in the file, so a text that is empty or cut before it
                // has fewer than two sections. Text that cannot be parsed is counted in the catch
                // below.
                if (parser.sections().size() != 2) ++badReads;
            } catch (const std::exception&) {
                ++badReads;
            }
        }
    });
    // Sized before the threads start and not resized after; each thread appends to its own inner
    // list, so no lock is needed.
    std::vector<std::vector<int>> statuses(writers.size());
    std::vector<std::thread> running;
    for (size_t w = 0; w < writers.size(); ++w)
        running.emplace_back([&, w] {
            // Every round is a kelocli process of its own, so the writers can exclude each other
            // only through the file system, not through anything held in memory.
            for (int i = 0; i < ROUNDS; ++i)
                statuses[w].push_back(conf({"modify", "-n", "Kelo.ini", "-a", writers[w].key, "-v", writers[w].value(i)}).status);
        });
    // The writers are joined before the flag falls, so the reader stays at work for as long as
    // anything is written.
    for (auto& t : running) t.join();
    writing = false;
    reader.join();

    ConfigParserAdv parser;
    parser.readString(file("config/Kelo.ini"));
    for (size_t w = 0; w < writers.size(); ++w) {
        // All twelve answers must be 0: a writer that meets another has to wait its turn and may
        // not give up.
        EXPECT_EQ(statuses[w], std::vector<int>(ROUNDS, 0)) << writers[w].key;
        const std::string key = writers[w].key.substr(writers[w].key.find('.') + 1);
        // A key that holds an older value here means that another writer put back a file it had
        // read before this change.
        EXPECT_EQ(parser.get("Kelo_System", key, true), writers[w].value(ROUNDS - 1)) << key;
    }
    // Without a single read, the zero count of bad reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// kelocli writers of Kelo.ini and the agent's PATCH of Managers/Kelo/Base
// at once, each changing keys of its own, while a reader reads the file
// again and again: every write answered with success is in the file at the
// end, no PATCH answered otherwise landed, and no reader saw the file empty
// or cut short.
TEST_F(ConfOpTest, WritersAndAPatchAtOnceLoseNothing) {
    // The blacklist belongs to the PATCH and the four keys of the list below to the kelocli
    // writers. Kelo_user has no writer.
    cli.root().write("config/Kelo.ini",
                     CommonUtil::encodeString("[Kelo_System]\nKelo_user=kelo\nKelo_socket_port=8091\n"
                                              "Kelo_http_server_port=8090\nKelo_multi_command_number=7\n"
                                              "Tarn_event=false\ncpu_quota=\n\n[Kelo_Monitor]\n"
                                              "Kelo_enable_default_disk_usage_blacklist=true\n"
                                              "Kelo_disk_usage_blacklist=\n\n"),
                     0640);
    struct Writer {
        std::string key;
        std::function<std::string(int)> value;
    };
    // After ten rounds i ends at 9, which gives the ports 2009 and 3009, the command number 10 and
    // Tarn_event true.
    const std::vector<Writer> writers{
        {"Kelo_System.Kelo_socket_port", [](int i) { return std::to_string(2000 + i); }},
        {"Kelo_System.Kelo_http_server_port", [](int i) { return std::to_string(3000 + i); }},
        {"Kelo_System.Kelo_multi_command_number", [](int i) { return std::to_string(1 + i); }},
        {"Kelo_System.Tarn_event", [](int i) { return i % 2 ? "true" : "false"; }},
    };
    constexpr int ROUNDS = 10;
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0}, badReads{0};
    std::thread reader([&] {
        while (writing) {
            ++reads;
            try {
                ConfigParserAdv parser;
                // The read itself stands inside the try, so a file that cannot be read at a given
                // moment counts as a bad read as well.
                parser.readString(decoded(cli.root().read("config/Kelo.ini")));
                if (parser.sections().size() != 2) ++badReads;
            } catch (const std::exception&) {
                ++badReads;
            }
        }
    });
    // The PATCH loop: each attempt sets a list of its own; one that meets a
    // changed ETag is refused (412) and tried again with the new one.
    std::vector<int> patchCodes;
    // This and patchCodes are written by the patcher thread alone and read by the test after the
    // join, so they need no lock.
    std::string lastLanded;
    std::thread patcher([&] {
        for (int i = 0; writing; ++i) {
            // The number makes each name unique, so the value in the file tells which attempt
            // wrote it. Attempt 27 gives "sdb27": 27 modulo 26 is 1, the letter b.
            const std::string drive = "sd" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
            // Loaded anew for each attempt, so that the ETag fits the current file. A kelocli
            // write between this load and the PATCH makes it stale, and the answer is then 412.
            const auto loaded = ConfigFile::load("Kelo", true);
            const std::string etag = loaded.data.value("ETagKelo", std::string());
            const ResultPair answer = ConfigFile::patchRequest(
                *parseJsonText(R"({"MonitorPolicy": {"DiskUsageBlacklist": [")" + drive + R"("]}})"), etag, "Kelo");
            patchCodes.push_back(answer.code);
            // Only a success moves this on. If a PATCH refused after the last success had still
            // written its list, the final comparison would find the wrong name.
            if (answer.code == 200) lastLanded = drive;
        }
    });
    // Before each of its writes, a writer finds its last value still there:
    // no other writer, PATCH included, wrote back what it had read before.
    std::atomic<int> lost{0};
    std::vector<std::vector<int>> statuses(writers.size());
    std::vector<std::thread> running;
    for (size_t w = 0; w < writers.size(); ++w)
        running.emplace_back([&, w] {
            const std::string key = writers[w].key.substr(writers[w].key.find('.') + 1);
            for (int i = 0; i < ROUNDS; ++i) {
                // Round 0 has no earlier value of this writer to look for; the file still holds
                // the starting value.
                if (i > 0) {
                    ConfigParserAdv now;
                    now.readString(file("config/Kelo.ini"));
                    // Between its rounds nobody else may touch this key, so any other value means
                    // a stale copy was written back. This catches a loss that the writer's next
                    // round would cover up again.
                    if (now.get("Kelo_System", key, true) != writers[w].value(i - 1)) ++lost;
                }
                statuses[w].push_back(
                    conf({"modify", "-n", "Kelo.ini", "-a", writers[w].key, "-v", writers[w].value(i)}).status);
            }
        });
    for (auto& t : running) t.join();
    // The patcher may still be in the middle of an attempt and land it after the last kelocli
    // write. The checks below run after both joins, so they also cover that late write, which must
    // leave the writers' values standing.
    writing = false;
    patcher.join();
    reader.join();

    ConfigParserAdv parser;
    parser.readString(file("config/Kelo.ini"));
    for (size_t w = 0; w < writers.size(); ++w) {
        // The kelocli writers are not refused for a PATCH that came between: each change must
        // succeed at the first try, while the PATCH is the side that retries.
        EXPECT_EQ(statuses[w], std::vector<int>(ROUNDS, 0)) << writers[w].key;
        const std::string key = writers[w].key.substr(writers[w].key.find('.') + 1);
        EXPECT_EQ(parser.get("Kelo_System", key, true), writers[w].value(ROUNDS - 1)) << key;
    }
    EXPECT_EQ(lost.load(), 0);
    // 412 is the one refusal allowed; any other code would mean the PATCH failed for a reason that
    // has nothing to do with the race.
    for (const int code : patchCodes) EXPECT_TRUE(code == 200 || code == 412) << code;
    // If each attempt had met a changed ETag, the test would have shown nothing about the two
    // kinds of writer together, so that counts as a failure too.
    ASSERT_FALSE(lastLanded.empty()) << "no PATCH landed";
    // The list holds a single name, because each PATCH sets the whole list and does not add to it.
    EXPECT_EQ(parser.get("Kelo_Monitor", "Kelo_disk_usage_blacklist", true), lastLanded);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A disk without room: the file stays, and the answer says why.
TEST_F(ConfOpTest, FullDiskIsNamed) {
    TestNamespaceOptions options;
    // A file system of 64 KiB of its own, so the disk can be filled quickly and without touching
    // the host's.
    options.tmpfs = {{cli.root().file("full"), "size=64k"}};
    // The folder serves as the mount point and so has to exist before the namespace is set up.
    std::filesystem::create_directories(cli.root().file("full"));
    expectPassed(TestNamespace(options).run([&] {
        // Written inside the namespace, so it lands on the small file system, and before the
        // filler, while there is still room.
        cli.root().write("full/syslog.ini", "[Kelo_syslog]\ntype=user\n\n", 0640);
        {
            std::FILE* filler = std::fopen(cli.root().file("full/filler").c_str(), "w");
            ASSERT_NE(filler, nullptr);
            const std::string block(4096, 'f');
            // Goes on until a block no longer fits. The flush sends each block to the file system
            // at once; otherwise the C library's buffer would hide the full disk. At most sixteen
            // blocks of 4096 bytes fit into 64 KiB, so the loop ends soon.
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        }
        const ProgramResult result =
            conf({"modify", "-n", cli.root().file("full/syslog.ini"), "-a", "Kelo_syslog.type", "-v", "local0"});
        EXPECT_EQ(result.status, 132);
        EXPECT_EQ(result.out, "The remaining drive space is insufficient for writing process.\n");
        // The file was plain and must still be plain: a failed write may neither cut it short nor
        // leave it encoded.
        EXPECT_EQ(cli.root().read("full/syslog.ini"), "[Kelo_syslog]\ntype=user\n\n");
    }));
}

// Three ways out of the install root: a name in config/ that is a link to the outside, a relative
// path with "..", and an absolute path. Each must be refused with the answer for unreadable data,
// so the message does not tell whether the target exists or could be edited.
TEST_F(ConfOpTest, PathsLeavingTheRootAreRefused) {
    TempDir outside;
    cli.root().write("../OAM.ini", "{\"Enable\": false}");
    // The file is copied out before it is removed, so the link's target is a file kelocli would
    // accept by its content; the refusal can then only come from where it lies.
    std::filesystem::copy_file(cli.root().file("config/OAM.ini"), outside.file("OAM.ini"));
    std::filesystem::remove(cli.root().file("config/OAM.ini"));
    std::filesystem::create_symlink(outside.file("OAM.ini"), cli.root().file("config/OAM.ini"));
    const std::vector<std::vector<std::string>> cases{
        {"modify", "-n", "OAM.ini", "-a", "Enable", "-v", "true"},
        {"modify", "-n", "../OAM.ini", "-a", "Enable", "-v", "true"},
        {"modify", "-n", outside.file("OAM.ini"), "-a", "Enable", "-v", "true"},
    };
    for (const auto& arguments : cases) {
        const ProgramResult result = conf(arguments);
        EXPECT_EQ(result.status, 130) << arguments[2];
        EXPECT_EQ(result.out, "Bad data. The file cannot be parsed or read.\n") << arguments[2];
    }
    // The exit status alone would not show a write that happened before the refusal, so both files
    // outside are read again.
    EXPECT_EQ(readText(outside.file("OAM.ini")), "{\"Enable\": false, \"Ports\": [{\"Name\": \"eth0\"}]}");
    EXPECT_EQ(cli.root().read("../OAM.ini"), "{\"Enable\": false}");
}

TEST_F(ConfOpTest, LineBreaksInIniTextAreRefusedBeforeAnyWrite) {
    cli.root().write("config/HarddiskIOAnalysis.ini", "[IOAnalysis]\nperiodSecond=60\n\n", 0640);
    // Line feed and carriage return, in a value, in the second value of a batch, in a key path,
    // and in a file that is stored plain. Written as they are, they would add lines to the INI
    // text, such as a Kelo_path key or a section of their own.
    const std::vector<std::vector<std::string>> cases{
        {"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_user", "-v", "x\nKelo_path=/x/evil\n[Evil]\ny=1"},
        {"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_user", "-v", "x\rKelo_path=/x/evil"},
        {"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_socket_port#Kelo_System.Kelo_user", "-v", "9091#x\ny=1"},
        {"add", "-n", "HarddiskIOAnalysis.ini", "-a", "IOAnalysis.k\n[Evil]\nk", "-v", "1"},
        {"modify", "-n", "HarddiskIOAnalysis.ini", "-a", "IOAnalysis.periodSecond", "-v", "5\n[Evil]"},
    };
    const std::string kelo = cli.root().read("config/Kelo.ini");
    const std::string disk = cli.root().read("config/HarddiskIOAnalysis.ini");
    for (const auto& arguments : cases) {
        const ProgramResult result = conf(arguments);
        // A line break in the key path gives the same answer as one in a value.
        EXPECT_EQ(result.status, 137) << arguments[4];
        EXPECT_EQ(result.out, "The string contains invalid characters.\n") << arguments[4];
    }
    // In the batch case the first value, 9091, was a good one; the unchanged bytes show that it
    // was not written either.
    EXPECT_EQ(cli.root().read("config/Kelo.ini"), kelo);
    EXPECT_EQ(cli.root().read("config/HarddiskIOAnalysis.ini"), disk);
    // The file still takes an ordinary change afterwards.
    EXPECT_EQ(conf({"modify", "-n", "Kelo.ini", "-a", "Kelo_System.Kelo_user", "-v", "ops"}).status, 0);
    // JSON writes a line break as an escape, so it stays one value there.
    EXPECT_EQ(conf({"modify", "-n", "Monitor.ini", "-a", "OS.description", "-v", "a\nb"}).status, 0);
    // What is stored is a backslash and an n, two characters inside the JSON string, so the file
    // stays on one line.
    EXPECT_EQ(file("config/Monitor.ini"), "{\"OS\": {\"enabled\": true, \"delay\": 5, \"description\": \"a\\nb\"}}");
}

// The list of keys that may be changed has to be chosen by the file a name leads to. Chosen by the
// name given, a link called OAM.ini would open Kelo.ini to changes that Kelo.ini's own list
// refuses.
TEST_F(ConfOpTest, WhiteListFollowsTheLinkToTheRealFile) {
    std::filesystem::remove(cli.root().file("config/OAM.ini"));
    // The target is relative and lies in config/ as well, so the refusal below is not the one for
    // leaving the root.
    std::filesystem::create_symlink("Kelo.ini", cli.root().file("config/OAM.ini"));
    const std::string before = cli.root().read("config/Kelo.ini");
    const ProgramResult result = conf({"modify", "-n", "OAM.ini", "-a", "Kelo_System.Kelo_version", "-v", "9.9.9"});
    // 129 is the answer for a key outside the list, the same that the refusals test gets for
    // Kelo_System.foo.
    EXPECT_EQ(result.status, 129);
    EXPECT_EQ(result.out, "The argument cannot be accessed.\n");
    EXPECT_EQ(cli.root().read("config/Kelo.ini"), before);
    // Through the link the real file's own list holds.
    EXPECT_EQ(conf({"modify", "-n", "OAM.ini", "-a", "Kelo_System.Kelo_user", "-v", "ops"}).status, 0);
    EXPECT_NE(file("config/Kelo.ini").find("\nKelo_user=ops\n"), std::string::npos);
    // The change has to reach the target through the link. A new file moved over the link's own
    // name would leave a regular file here and the target unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(cli.root().file("config/OAM.ini")));
}

// An upgrade must not drop what an administrator changed with conf: every
// shipped file the installed kelocli edits has a merge rule (keys relative to
// config/), and every INI section it may change is merged.
TEST(ConfOpShippedFiles, EveryEditableFileHasAMergeRule) {
    // A root of its own, without the fixture, whose SetUp would put test content in place of files
    // this test wants to see as shipped.
    CliRoot cli;
    const auto rules = parseJsonText(cli.root().read("lib/common/config/UpdateConfigWhiteList.ini"));
    ASSERT_TRUE(rules && rules->is_object());
    const std::filesystem::path config = cli.root().file("config");
    size_t editable = 0;
    for (const char* folder : {"config", "lib/common/config", "lib/Linux/config"}) {
        for (const auto& entry : std::filesystem::directory_iterator(cli.root().file(folder))) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            const ProgramResult shown = cli.run({"conf", "show", "-n", name});
            // 126 means the name is not one kelocli handles, 128 that it does not find it, so
            // neither can be changed with conf. Any other status, even a failed read, keeps the
            // file in the test.
            if (shown.status == 126 || shown.status == 128) continue;
            // kelocli finds a name in config/ first; a copy elsewhere is not the one it edits.
            if (std::string(folder) != "config" && std::filesystem::exists(config / name)) continue;
            ++editable;
            // Built in the form the rules use: a file in lib/Linux/config becomes
            // "../lib/Linux/config/" and its name, one in config/ is its bare name.
            const std::string key = std::filesystem::relative(entry.path(), config).lexically_normal().string();
            // Several rules can match one file; the last match is kept, which is enough to see
            // that there is one and to read its field type.
            const Value* rule = nullptr;
            for (const auto& [ruleName, value] : rules->items())
                if (std::filesystem::path(ruleName).lexically_normal().string() == key) rule = &value;
            ASSERT_NE(rule, nullptr) << key << " has no merge rule";
            // Rules of other types are not tied to INI sections, so for them the existence of a
            // rule is all that is asked.
            if (rule->value("fieldType", "") != "key_value_pair") continue;
            ConfigParserAdv shipped;
            shipped.readFile(entry.path().string());
            for (const auto& section : shipped.sections()) {
                // One rule names one section, so a file with several sections needs several rules.
                // JSON keys should not repeat within an object, so such rules spell the path
                // differently, and normalising it brings them together, as "./a.ini" and "a.ini".
                bool merged = false;
                for (const auto& [ruleName, value] : rules->items())
                    merged = merged || (std::filesystem::path(ruleName).lexically_normal().string() == key &&
                                        value.value("fieldSection", "") == section);
                EXPECT_TRUE(merged) << key << " [" << section << "] has no merge rule";
            }
        }
    }
    // Guards against a loop that skipped everything, for example because show failed for each
    // name, and so found nothing to complain about.
    EXPECT_GE(editable, 6u);
}

// The value is a list separated by commas, checked as a whole against the resource's schema before
// it is stored.
TEST_F(ConfOpTest, BlacklistIsCheckedAgainstTheSchemaAndLosesDuplicates) {
    ProgramResult result =
        conf({"modify", "-n", "Kelo.ini", "-a", "Kelo_Monitor.Kelo_disk_usage_blacklist", "-v", "sda,sdb,sda"});
    EXPECT_EQ(result.status, 0) << result.out;
    // The second "sda" is dropped and the order of first appearance kept, so "sda,sdb,sda" is
    // stored as "sda,sdb".
    EXPECT_NE(file("config/Kelo.ini").find("\nKelo_disk_usage_blacklist=sda,sdb\n"), std::string::npos);
    // An empty entry breaks the schema's pattern.
    result = conf({"modify", "-n", "Kelo.ini", "-a", "Kelo_Monitor.Kelo_disk_usage_blacklist", "-v", "sda,,sdb"});
    EXPECT_EQ(result.status, 164);
    // Without the schema file no value passes.
    std::filesystem::remove(
        cli.root().file("bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore/RfKELO.json"));
    result = conf({"modify", "-n", "Kelo.ini", "-a", "Kelo_Monitor.Kelo_disk_usage_blacklist", "-v", "sdc"});
    // "sdc" is well formed, so the missing schema is what refuses it: a value that cannot be
    // checked is not written.
    EXPECT_EQ(result.status, 164);
    EXPECT_NE(cli.root().read("log/cli.log").find("Schema validation exception:"), std::string::npos);
}

// The agent may run under another account than the administrator who calls kelocli, so a changed
// file that took on the caller's owner or a default mode could become unreadable for it.
TEST_F(ConfOpTest, ChangedFileKeepsModeAndOwner) {
    const std::string path = cli.root().file("config/Monitor.ini");
    // An owner that differs from the account running the test; giving a file away needs root
    // rights. The ids are plain numbers and need no account on the host.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(conf({"modify", "-n", "Monitor.ini", "-a", "OS.enabled", "-v", "false"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission bits together with
    // the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
}

// The counterpart of the refusal for Kelo.ini, which is already encoded and gives 134; here the
// file starts plain.
TEST_F(ConfOpTest, EncodeWritesThePlainFileHexEncoded) {
    const ProgramResult result = conf({"encode", "-n", "Monitor.ini"});
    EXPECT_EQ(result.status, 0);
    // The text is encoded as it stands: the JSON is not laid out anew on the way, so decoding
    // gives back the same bytes.
    EXPECT_EQ(cli.root().read("config/Monitor.ini"), CommonUtil::encodeString(MONITOR_INI));
}

}  // namespace
}  // namespace kelo::test
