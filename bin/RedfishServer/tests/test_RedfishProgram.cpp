// Black-box runs of Kelo_RedfishMain against the test collector service: the
// real channel server and dispatcher with fixture collectors, real TLS, real
// user switch, curl and openssl as the BMC would talk.
#include "bin/RedfishServer/tests/RedfishProgramWorld.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kelo {
namespace {

using test::RedfishProgramWorld;

// Returns what follows the colon, including the leading tab, or an empty string when the process
// is gone or has no such line.
std::string procStatusLine(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 makes this a test for a prefix. The colon belongs to
        // it, so that a key cannot match a longer one that begins alike.
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// Splits at white space, so the tabs of a status line vanish. Empty text gives an empty list, and
// a loop over that checks nothing; callers that rely on a loop should check the size first.
std::vector<std::string> fields(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// Runs openssl as a client against the server under test. The timeout keeps a connection that
// hangs from holding up the suite.
ResultPair openssl(const std::vector<std::string>& arguments) {
    Command command = {"/usr/bin/openssl", "s_client"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.timeout = 20;
    return CommandManage::execCommand(command, std::nullopt, false, {}, options);
}

bool fileHolds(const std::filesystem::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration. A file that
    // cannot be opened gives empty content and so counts as not holding the text.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
}

TEST(RedfishProgram, ServesHttpsAsTheAgentUser) {
    RedfishProgramWorld world;
    world.startCollector();
    // Taken before the start, so that the search of /tmp below can leave out older files.
    const auto started = std::filesystem::file_time_type::clock::now();
    ASSERT_TRUE(world.startServer()) << world.report();
    const pid_t pid = world.server->pid();

    // The whole process runs as nobody, with no group of root left.
    const std::vector<std::string> uids = fields(procStatusLine(pid, "Uid"));
    const std::vector<std::string> gids = fields(procStatusLine(pid, "Gid"));
    // The line lists the real, effective, saved and file system IDs. The saved one matters too:
    // were it still 0, the process could take root back.
    ASSERT_EQ(uids.size(), 4u);
    for (const std::string& uid : uids) EXPECT_EQ(uid, "65534");
    for (const std::string& gid : gids) EXPECT_EQ(gid, "65534");
    for (const std::string& group : fields(procStatusLine(pid, "Groups"))) EXPECT_NE(group, "0");

    // TLS 1.2 only, with the certificate written at this start.
    const std::string target = "127.0.0.1:" + std::to_string(world.httpPort);
    const ResultPair tls12 = openssl({"-connect", target, "-tls1_2", "-showcerts"});
    EXPECT_EQ(tls12.code, 0) << tls12.message();
    const std::string served = tls12.message();
    // Finds the first certificate in the client's output, which is the server's own; -showcerts
    // would print further ones of a chain after it.
    const size_t begin = served.find("-----BEGIN CERTIFICATE-----");
    const size_t end = served.find("-----END CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos);
    // The cut from the client's output stops at the END line, so the newline that closes the file
    // has to go before the two can be equal.
    std::string written = world.root.read("config/https_crt/https.crt");
    while (!written.empty() && written.back() == '\n') written.pop_back();
    // 25 is the length of the END line, which makes the cut include it.
    EXPECT_EQ(served.substr(begin, end + 25 - begin), written);
    EXPECT_NE(openssl({"-connect", target, "-tls1_3"}).code, 0);
    for (const char* old : {"-tls1_1", "-tls1"}) {
        // At its default security level a current openssl client may refuse these old versions by
        // itself, which would say nothing about the server. Level 0 lets the client offer them, so
        // that the refusal is the server's.
        const ResultPair refused = openssl({"-connect", target, old, "-cipher", "DEFAULT:@SECLEVEL=0"});
        EXPECT_NE(refused.code, 0) << old;
        EXPECT_EQ(refused.message().find("BEGIN CERTIFICATE"), std::string::npos) << old;
    }

    // No private key anywhere the process could have written one.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.root.path())) {
        if (entry.is_regular_file()) {
            EXPECT_FALSE(fileHolds(entry.path(), "PRIVATE KEY")) << entry.path();
        }
    }
    // Other processes use /tmp as well, and entries may vanish during the walk. The error code
    // forms keep that from throwing and ending the test.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             "/tmp", std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        if (error || !it->is_regular_file(error) || ::stat(it->path().c_str(), &st) != 0) continue;
        // Leaves the files that the agent user owns and that were written since the start, which
        // are those this server could have made.
        if (st.st_uid != 65534 || it->last_write_time(error) < started) continue;
        EXPECT_FALSE(fileHolds(it->path(), "PRIVATE KEY")) << it->path();
    }
}

TEST(RedfishProgram, CurlSuite) {
    RedfishProgramWorld world;
    world.startCollector();
    ASSERT_TRUE(world.startServer()) << world.report();

    // Slash twins, answered alike without a redirect.
    const auto root = world.get("/redfish/v1");
    const auto twin = world.get("/redfish/v1/");
    EXPECT_EQ(root.status, 200);
    // The same body with status 200 for both spellings; a redirect would have shown as another
    // status or body.
    EXPECT_EQ(root.body, twin.body);
    EXPECT_NE(root.body.find("\"@odata.id\": \"/redfish/v1/Sms/1\""), std::string::npos);
    EXPECT_EQ(world.get("/redfish/v1/Sms/1/SchemaStore/RfKELO/").status, 200);

    const auto missing = world.get("/redfish/v1/Sms/1/Nowhere");
    EXPECT_EQ(missing.status, 404);
    // The status in this body is a quoted string, unlike the number in the 401 and 413 answers
    // below.
    EXPECT_EQ(missing.body, R"({"status": "404", "message": "The requested URL was not found on the server."})");
    // Sent with a valid token, so the 405 is about the method and not about access.
    EXPECT_EQ(world.curl({"-X", "DELETE", "-H", "X-Auth-Token: " + RedfishProgramWorld::TOKEN,
                          world.url("/redfish/v1/odata")})
                  .status,
              405);

    // Oversized bodies are refused before any authentication.
    const auto declared = world.curl({"-X", "POST", "-H", "Content-Length: 104857601", "-H", "Expect:",
                                      world.url("/redfish/v1/Sms/1/Nowhere")});
    // The declared length is 100 MiB plus one byte, and no body follows, so the header alone must
    // decide. The request has no token and an unknown path: an answer of 401 or 404 would mean the
    // size was looked at too late. The bare "Expect:" stops curl from sending that header and
    // waiting for a go-ahead.
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, R"({"status": 413, "message": "Content Too Large"})");
    const std::string big = world.root.file("log/big.bin");
    // The comma operator creates the empty file first, as resize_file needs an existing one. It
    // then grows to 4096 bytes beyond 100 MiB without the test having to write them.
    std::filesystem::resize_file((world.root.write("log/big.bin", ""), big), 104857600 + 4096);
    const auto chunked = world.curl({"-X", "POST", "-H", "Transfer-Encoding: chunked", "-H", "Expect:",
                                     "--data-binary", "@" + big,
                                     world.url("/redfish/v1/Sms/1/EventService/EventReceiver")});
    // A chunked request declares no length, so the server can find the excess only by counting
    // what it receives.
    EXPECT_EQ(chunked.status, 413);

    // A write without a body (curl -X POST) is its route's to answer, at
    // once; a Range is ignored, the answer whole.
    const std::string token = "X-Auth-Token: " + RedfishProgramWorld::TOKEN;
    const auto bodiless =
        world.curl({"-X", "POST", "-H", token, world.url("/redfish/v1/Sms/1/EventService/Subscriptions")});
    EXPECT_EQ(bodiless.status, 400);
    EXPECT_NE(bodiless.body.find("Parameter is invalid"), std::string::npos) << bodiless.body;
    const auto ranged = world.curl({"-r", "0-9", "-H", token, world.url("/redfish/v1")});
    EXPECT_EQ(ranged.status, 200);
    // A server that honoured the range would send ten bytes and status 206.
    EXPECT_EQ(ranged.body, root.body);
    EXPECT_FALSE(ranged.hasHeader("Content-Range"));

    const auto metadata = world.get("/redfish/v1/$metadata");
    EXPECT_EQ(metadata.status, 200);
    EXPECT_TRUE(metadata.hasHeader("Content-Type: application/xml"));

    // The token table.
    const auto probe = world.get("/redfish/v1/odata", std::nullopt);
    EXPECT_EQ(probe.status, 401);
    EXPECT_TRUE(probe.hasHeader("WWW-Authenticate: Basic realm=\"Authentication Required\""));
    EXPECT_EQ(probe.body, R"({"status": 401, "message": "Unauthorized Access."})");
    // An empty token is treated like a missing one and gets the challenge header; a wrong token is
    // refused without it.
    const auto empty = world.get("/redfish/v1/odata", "");
    EXPECT_EQ(empty.status, 401);
    EXPECT_TRUE(empty.hasHeader("WWW-Authenticate"));
    const auto wrongT = world.get("/redfish/v1/odata", "wrong");
    EXPECT_EQ(wrongT.status, 401);
    EXPECT_FALSE(wrongT.hasHeader("WWW-Authenticate"));
    // The service root refuses a wrong token as well, so it is no exception to the check.
    EXPECT_EQ(world.get("/redfish/v1", "wrong").status, 401);
    EXPECT_EQ(world.get("/redfish/v1/odata").status, 200);

    // A path whose plug-in pair is not the collector's.
    const auto mismatch = world.get("/redfish/v1/Sms/2/SchemaStore/RfKELO");
    // The same path with the pair Sms/1 was answered with 200 above, so the 404 comes from the 2
    // alone.
    EXPECT_EQ(mismatch.status, 404);
    EXPECT_EQ(mismatch.body, R"({"status": "404", "message": "The requested URL was not found on the server."})");
}

TEST(RedfishProgram, FalseInAnyCaseServesHttpWithAWarning) {
    RedfishProgramWorld world;
    // Upper case on purpose: the setting is compared without regard to case.
    world.settings["Kelo_support_https"] = "FALSE";
    world.startCollector();
    ASSERT_TRUE(world.startServer()) << world.report();
    EXPECT_EQ(world.get("/redfish/v1/odata", std::nullopt).status, 401);
    // The certificate is written even though this run does not use it for serving.
    EXPECT_TRUE(world.root.exists("config/https_crt/https.crt"));
    EXPECT_NE(world.root.read("log/http_server.log").find("WARNING"), std::string::npos);
    EXPECT_NE(world.root.read("log/http_server.log").find("plain HTTP"), std::string::npos);
}

TEST(RedfishProgram, ServesTheLinkLocalAddressOfVeth) {
    // The server's end "veth" holds fe80::2.
    test::TestNetwork network({test::TestVeth{"veth", "vethpeer"}});
    // With nodad the address is usable at once. Otherwise it stays tentative while the kernel
    // looks for duplicates, and a bind in that time fails.
    ASSERT_EQ(network.first().ip({"-6", "addr", "add", "fe80::2/64", "dev", "veth", "nodad"}), 0);
    RedfishProgramWorld world(network.first().name());
    world.settings["Kelo_http_server_ip"] = "fe80::2";
    // In a URL the percent sign before the zone has to be written as %25; the log line checked
    // below has the plain form, fe80::2%veth.
    world.host = "[fe80::2%25veth]";
    world.fixture["vethMode"] = true;
    world.startCollector();
    ASSERT_TRUE(world.startServer()) << world.report();
    const auto probe = world.get("/redfish/v1/odata", std::nullopt);
    EXPECT_EQ(probe.status, 401);
    EXPECT_TRUE(probe.hasHeader("WWW-Authenticate"));
    EXPECT_EQ(world.get("/redfish/v1/odata").status, 200);
    EXPECT_NE(world.root.read("log/http_server.log")
                  .find(" * Running on https://[fe80::2%veth]:" + std::to_string(world.httpPort)),
              std::string::npos);
}

TEST(RedfishProgram, SecondServerOnThePortFailsToBind) {
    RedfishProgramWorld world;
    world.startCollector();
    ASSERT_TRUE(world.startServer()) << world.report();
    const pid_t first = world.server->pid();

    // The same program of the same install root, started once more.
    test::ChildProcess second(world.wrap({world.root.file("bin/Kelo_RedfishMain")}));
    // 98 is Linux's EADDRINUSE. The second program must print this line itself, and the time limit
    // keeps a silent one from blocking the test.
    EXPECT_EQ(second.readLine(std::chrono::seconds(40)).value_or(""),
              "[98, 'Redfish server start failed. Address already in use.']");
    EXPECT_EQ(second.waitExit(std::chrono::seconds(40)), 1);
    // One listener on the port, and it is the first server's.
    const ResultPair listeners =
        CommandManage::execCommand({"/usr/bin/ss", "-Hltnp", "sport = :" + std::to_string(world.httpPort)});
    std::istringstream lines(listeners.message());
    std::vector<std::string> found;
    for (std::string row; std::getline(lines, row);) {
        if (!row.empty()) found.push_back(row);
    }
    ASSERT_EQ(found.size(), 1u) << listeners.message();
    // The comma ends the number, so that pid 12 is not found in pid=123.
    EXPECT_NE(found[0].find("pid=" + std::to_string(first) + ","), std::string::npos) << found[0];
    EXPECT_EQ(world.get("/redfish/v1/odata", std::nullopt).status, 401);
}

// The setting allows 1 to 65535: a port only root may bind is bound before
// the drop to the agent user, so the BMC keeps the service it set.
TEST(RedfishProgram, APortBelow1024IsBoundBeforeTheDrop) {
    RedfishProgramWorld world;
    // The world builds its URLs from httpPort and the server reads the setting, so the two have to
    // agree.
    world.httpPort = 300;
    world.settings["Kelo_http_server_port"] = "300";
    world.startCollector();
    ASSERT_TRUE(world.startServer()) << world.report();
    // The IDs are read after the start succeeded: the port is bound and root is already given up
    // in all four.
    EXPECT_EQ(fields(procStatusLine(world.server->pid(), "Uid")), std::vector<std::string>(4, "65534"));
    EXPECT_EQ(world.get("/redfish/v1/odata", std::nullopt).status, 401);
    EXPECT_EQ(world.get("/redfish/v1/odata").status, 200);
}

// What a full disk does to the certificate file: the server serves the
// pair it made in memory and says so once.
TEST(RedfishProgram, ACertificateFileThatCannotBeWrittenLeavesTheServerServing) {
    RedfishProgramWorld world;
    // A plain file stands where the folder should be. Creating https.crt below it fails even for
    // root, which a mere lack of permission would not ensure.
    world.root.write("config/https_crt", "not a folder", 0644);
    world.startCollector();
    ASSERT_TRUE(world.startServer()) << world.report();
    EXPECT_EQ(world.get("/redfish/v1/odata").status, 200);
    const ResultPair served = openssl({"-connect", "127.0.0.1:" + std::to_string(world.httpPort), "-tls1_2"});
    EXPECT_NE(served.message().find("BEGIN CERTIFICATE"), std::string::npos) << served.message();
    const std::string log = world.root.read("log/http_server.log");
    const std::string failure = "Failed to write the certificate config/https_crt/https.crt;";
    EXPECT_NE(log.find(failure), std::string::npos) << log;
    // The first and the last occurrence are at the same place, so the message was logged exactly
    // once.
    EXPECT_EQ(log.find(failure), log.rfind(failure)) << log;
    // The server must not clear the obstacle away to make room for its folder.
    EXPECT_EQ(world.root.read("config/https_crt"), "not a folder");
}

// One way for the start to fail: prepare spoils the settings, the fixture or the install root, and
// line and status are the printed result and the exit status expected for it.
struct FailureRow {
    std::string name;
    std::function<void(RedfishProgramWorld&)> prepare;
    // False where the start must fail before the collector is needed, as with the bad channel
    // port.
    bool collector;
    std::string line;
    int status;
};

// Found by googletest through the argument's type; without it a failing row would be shown as raw
// bytes instead of its name.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class StartFailures : public ::testing::TestWithParam<FailureRow> {};

TEST_P(StartFailures, PrintTheStartResultLine) {
    const FailureRow& row = GetParam();
    RedfishProgramWorld world;
    // Has to come before the collector starts, so that changes to the fixture and the settings are
    // in place for both programs.
    row.prepare(world);
    if (row.collector) world.startCollector();
    const auto [line, status] = world.startFailure();
    EXPECT_EQ(line, row.line);
    EXPECT_EQ(status, row.status);
}

// The expected lines are lists in Python notation: a text that itself holds single quotes, as for
// MissingUser, is put in double quotes. The exit status is 1 except for ChannelPort and
// BrokenTemplate, which expect 2. The function at the end turns each row's name into part of the
// test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailures,
    ::testing::Values(
        FailureRow{"ChannelPort", [](auto& w) { w.settings["Kelo_socket_port"] = "80"; }, false,
                   "[1, 'Socket server port is invalid.']", 2},
        FailureRow{"MissingUser", [](auto& w) { w.settings["Kelo_user"] = std::nullopt; }, true,
                   "[1, \"Failed to parse Kelo.ini file: No option 'Kelo_user' in section: 'Kelo_System'.\"]", 1},
        FailureRow{"EmptyNic", [](auto& w) { w.settings["Kelo_nic"] = ""; }, true,
                   "[1, 'Failed to get Kelo NIC index.']", 1},
        FailureRow{"SegmentCheck",
                   [](auto& w) {
                       w.fixture["vethMode"] = true;
                       w.settings["Tarn_ip"] = "192.0.3.1";
                   },
                   true,
                   "[1, 'Failed to verify the IP address. The Kelo and Tarn are on different network segments.']", 1},
        FailureRow{"ConfigIP",
                   [](auto& w) {
                       // Here the addresses are left alone and the collector refuses the
                       // configuration itself; its message must reach the start line unchanged.
                       w.fixture["vethMode"] = true;
                       w.fixture["configIP"] =
                           Value{{"status", 400}, {"message", "Failed to verify the Tarn network segment:x"}};
                   },
                   true, "[1, 'Failed to verify the Tarn network segment:x']", 1},
        FailureRow{"UnknownUser", [](auto& w) { w.settings["Kelo_user"] = "kelo-no-such-user"; }, true,
                   "[1, 'Redfish server start failed, user kelo-no-such-user does not exist.']", 1},
        FailureRow{"RootUser", [](auto& w) { w.settings["Kelo_user"] = "root"; }, true,
                   "[1, 'Redfish server start failed, request failed.']", 1},
        FailureRow{"BrokenTemplate",
                   [](auto& w) {
                       // A lone brace is not JSON. The file stays readable with mode 0644, so it
                       // is the parsing that fails, in contrast to the row below, where mode 0700
                       // shuts the agent user out of the folder.
                       w.root.write("bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/Systems/index.json", "{",
                                    0644);
                   },
                   true, "[1, 'Redfish server encountered exception.']", 2},
        FailureRow{"UnreadableTemplates",
                   [](auto& w) { ::chmod(w.root.file("bin/RedfishServer/MockupData").c_str(), 0700); }, true,
                   "[1, 'Redfish server start failed, templates cannot be read.']", 1},
        FailureRow{"NoNetworkMode", [](auto& w) { w.fixture["vethMode"] = nullptr; }, true,
                   "[1, 'Failed to get network type.']", 1}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

}  // namespace
}  // namespace kelo
