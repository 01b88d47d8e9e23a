// The SFTP client against a real sshd in a test world of its own: over IPv4
// on loopback and over IPv6 link-local addresses on a veth pair.
#include "lib/common/transfer/SftpProcess.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "testsupport/LogCapture.h"
#include "testsupport/SshServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands directly in kelo and not in
// the unnamed namespace below. A failed comparison then shows the dumped code and text.
inline void PrintTo(const ResultPair& result, std::ostream* out) { *out << result.toValue().dump(); }

namespace {

using test::SshServer;

constexpr const char* USER = "kelosftp";
constexpr const char* PASSWORD = "S3cret-pass";
// RemoteFiles hands this uid to SftpFolder, so it must change together with the numbering in
// sshAccounts.
constexpr uid_t USER_UID = 64201;  // the second of sshAccounts

test::TestNamespaceOptions world(std::vector<test::TestVeth> veths = {}) {
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{USER, PASSWORD}});
    options.veths = std::move(veths);
    return options;
}

// A folder the login user reads and writes.
struct RemoteFiles : test::SftpFolder {
    RemoteFiles() : test::SftpFolder(USER_UID) {}
};

void skipWithoutSshd() {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
}

// An ASSERT that fails inside the body returns from the body only; expectPassed then judges what
// run gave back.
void runWorld(const std::function<void()>& body, std::vector<test::TestVeth> veths = {}) {
    test::expectPassed(test::TestNamespace(world(std::move(veths))).run(body));
}

void setAttrCases();

// The pair has to exist because scopes are names of real interfaces: fe80::1%veth is accepted
// below and fe80::1%nosuch is not. No server is contacted, so this test needs no sshd.
TEST(SftpProcessTest, SetAttrFamiliesAndScope) {
    runWorld([] { setAttrCases(); }, {test::TestVeth{"veth", "vb"}});
}

void setAttrCases() {
    struct Case {
        const char* nic;
        const char* nicIndex;
        const char* address;
        std::string host;
        int version;
    };
    // Kelo_nic wins over Kelo_nicIndex: with veth and 3, fe80::1 becomes fe80::1%veth. With an
    // empty nic the index setting supplies the scope, and the global address 2001:db8::1 gets one
    // as well. An IPv4 address stays as given.
    const std::vector<Case> cases{
        {"veth", "3", "fe80::1", "fe80::1%veth", 6},
        {"", "veth", "2001:db8::1", "2001:db8::1%veth", 6},
        {"veth", "", "192.0.2.10", "192.0.2.10", 4},
        {"veth", "", "fe80::1%lo", "fe80::1%lo", 6},  // its own scope is kept
    };
    for (const auto& c : cases) {
        // A new install root for each case keeps the interface settings of one case from reaching
        // the next.
        test::TempInstallRoot root;
        root.write("config/Kelo.ini", std::string("[Kelo_System]\nKelo_nic=") + c.nic +
                                          "\nKelo_nicIndex=" + c.nicIndex + "\n");
        SftpProcess client;
        ASSERT_TRUE(client.setAttr(c.address, "22", USER, PASSWORD)) << c.address;
        EXPECT_EQ(client.host(), c.host);
        EXPECT_EQ(client.port(), 22);
        EXPECT_EQ(client.ipVersion(), c.version);
        EXPECT_EQ(client.hasSockaddr(), c.version == 6);
        client.clearAttr();
        EXPECT_EQ(client.host(), "");
        EXPECT_EQ(client.ipVersion(), 6);
        EXPECT_FALSE(client.hasSockaddr());
    }
    SftpProcess client;
    // A port that is not a number ends in two ways: an exception for the IPv4 address, a false
    // return for the IPv6 one. A caller has to be ready for both.
    EXPECT_THROW(client.setAttr("192.0.2.10", "2x", USER, PASSWORD), std::exception);
    EXPECT_FALSE(client.setAttr("fe80::1", "2x", USER, PASSWORD));
    EXPECT_FALSE(client.setAttr("fe80::1%nosuch", "22", USER, PASSWORD));
}

TEST(SftpProcessTest, OperationsOverIPv4) {
    skipWithoutSshd();
    runWorld([] {
        // The root is made first and so destroyed last, which keeps the client's known hosts file
        // inside it for the whole body.
        test::TempInstallRoot root;
        SshServer server;
        RemoteFiles files;
        const std::string regular = files.put("pkg.zip", "zip content");
        const std::string empty = files.put("empty.zip", "");
        ASSERT_EQ(::symlink(regular.c_str(), files.file("link.zip").c_str()), 0);

        SftpProcess client;
        ASSERT_TRUE(client.setAttr("127.0.0.1", std::to_string(server.port()), USER, PASSWORD));
        EXPECT_FALSE(client.hasSockaddr());
        // On success the code carries the size itself, 11 for the eleven characters of "zip
        // content". An empty file therefore gives 0, and only a negative code means failure.
        EXPECT_EQ(client.getRemoteFileSize(regular), ResultPair(11, "Get remote file size successuflly."));
        EXPECT_EQ(client.getRemoteFileSize(empty), ResultPair(0, "Get remote file size successuflly."));
        EXPECT_EQ(client.remoteFilePathIsLink(regular), ResultPair(0, "remote file path is a valid path."));
        // The size follows the link; the link check does not.
        EXPECT_EQ(client.getRemoteFileSize(files.file("link.zip")).code, 11);
        EXPECT_EQ(client.remoteFilePathIsLink(files.file("link.zip")),
                  ResultPair(-1, "remote file path is not a valid path."));

        test::TempDir local;
        EXPECT_EQ(client.sftpDownloadFile(regular, local.file("pkg.zip")), ResultPair(0, "Download file successfully."));
        EXPECT_EQ(test::readText(local.file("pkg.zip")), "zip content");

        const std::string uploaded = files.file("up.zip");
        // With false as third argument the same method uploads. The remote path still comes first
        // and the local one second, so the local file is now the source, and 0440 is the mode the
        // remote file must end with.
        EXPECT_EQ(client.sftpDownloadFile(uploaded, local.file("pkg.zip"), false, 0440),
                  ResultPair(0, "Upload file successfully."));
        struct stat st {};
        ASSERT_EQ(::stat(uploaded.c_str(), &st), 0);
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of them may be
        // set either.
        EXPECT_EQ(st.st_mode & 07777, 0440u);
        EXPECT_EQ(test::readText(uploaded), "zip content");

        // A missing file, a wrong password and an unreachable server give one
        // text; the log names each cause.
        const ResultPair failed(-1, "Failed to get file size.");
        SftpProcess wrong;
        ASSERT_TRUE(wrong.setAttr("127.0.0.1", std::to_string(server.port()), USER, "not-the-password"));
        SftpProcess unreachable;
        // Nothing listens on port 1 in this test world, so the connect itself is refused. setAttr
        // still succeeds, as it does with the wrong password above.
        ASSERT_TRUE(unreachable.setAttr("127.0.0.1", "1", USER, PASSWORD));
        const std::string missing = files.file("missing.zip");
        const std::string on = " on 127.0.0.1:";
        struct Cause {
            const SftpProcess* client;
            std::string path;
            std::string logged;
        };
        // Two of the expected texts stop at an open bracket, which leaves the detail after it free
        // to vary.
        for (const Cause& c : {Cause{&client, missing, "SFTP size query of " + missing + on +
                                                           std::to_string(server.port()) +
                                                           " failed: refused by the server (no such file)."},
                               Cause{&wrong, regular, "SFTP size query of " + regular + on +
                                                          std::to_string(server.port()) +
                                                          " failed: authentication refused ("},
                               Cause{&unreachable, regular, "SFTP size query of " + regular + on +
                                                                "1 failed: connection refused (connect: "}}) {
            // A capture for each cause ties the count to this one query: a second logged attempt
            // would make it 2.
            test::LogCapture logs;
            EXPECT_EQ(c.client->getRemoteFileSize(c.path), failed) << c.logged;
            EXPECT_EQ(logs.countContaining(c.logged), 1u) << c.logged;
        }
        test::LogCapture logs;
        // A link and a failed check share the code -1, so only the text tells them apart.
        EXPECT_EQ(wrong.remoteFilePathIsLink(regular),
                  ResultPair(-1, "Failed to check whether remote file path is a valid path."));
        EXPECT_TRUE(logs.containsAny("SFTP link check of " + regular + on + std::to_string(server.port()) +
                                     " failed: authentication refused ("));
        EXPECT_EQ(client.sftpDownloadFile(missing, local.file("m.zip")), ResultPair(-1, "Download file error."));
        EXPECT_TRUE(logs.containsAny("SFTP download of " + missing + on + std::to_string(server.port()) +
                                     " failed: refused by the server (no such file)."));
        // A file longer than the size its download was given.
        EXPECT_EQ(client.sftpDownloadFile(regular, local.file("cut.zip"), true, std::nullopt, 5),
                  ResultPair(-1, "Download file error."));
        EXPECT_TRUE(logs.containsAny("SFTP download of " + regular + on + std::to_string(server.port()) +
                                     " failed: size bound (the remote file is longer than its checked size 5)."));
        // No partial file may stay behind that a later step could take for the whole package.
        EXPECT_FALSE(std::filesystem::exists(local.file("cut.zip")));
    });
}

TEST(SftpProcessTest, PasswordNeverLogged) {
    skipWithoutSshd();
    runWorld([] {
        test::TempInstallRoot root;
        SshServer server;
        // The capture starts before either client gets its login, so anything setAttr logs is
        // searched as well.
        test::LogCapture logs;
        SftpProcess client;
        ASSERT_TRUE(client.setAttr("127.0.0.1", std::to_string(server.port()), USER, PASSWORD));
        // The results are ignored on purpose: the calls are here to run the failure paths, which
        // are the ones that write to the log.
        client.getRemoteFileSize("/nonexistent/file");
        client.sftpDownloadFile("/nonexistent/file", "/tmp/kelo-never-written");
        SftpProcess wrong;
        ASSERT_TRUE(wrong.setAttr("127.0.0.1", std::to_string(server.port()), USER, "other-secret"));
        wrong.getRemoteFileSize("/nonexistent/file");
        EXPECT_FALSE(logs.containsAny(PASSWORD));
        EXPECT_FALSE(logs.containsAny("other-secret"));
    });
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// The path is resolved at each call, so a TempInstallRoot must be alive when this is used.
std::string knownHosts() { return test::readText(installPath("config/sftp_known_hosts")); }

TEST(SftpProcessTest, HostKeyTrustOnFirstUseAndChangeRefused) {
    skipWithoutSshd();
    runWorld([] {
        test::TempInstallRoot root;
        RemoteFiles files;
        const std::string file = files.put("pkg.zip", "abc");
        // The port is fixed because two servers take it in turn; the first frees it at the end of
        // its block.
        const int port = 40022;
        {
            SshServer first("127.0.0.1", {}, port);
            SftpProcess client;
            ASSERT_TRUE(client.setAttr("127.0.0.1", std::to_string(port), USER, PASSWORD));
            client.setHostKeyServer("192.0.2.7", "2222");  // what the mapping leads to
            EXPECT_EQ(client.getRemoteFileSize(file).code, 3);
            // The whole file is compared, so exactly one entry was written. A port other than 22
            // gives the form [host]:port, while port 22 further down gives the bare host.
            EXPECT_EQ(knownHosts(), "[192.0.2.7]:2222 " + first.publicKey() + "\n");
            struct stat st {};
            ASSERT_EQ(::stat(installPath("config/sftp_known_hosts").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(client.getRemoteFileSize(file).code, 3);  // known now
        }
        // Another server answers on the same local port with another key.
        SshServer second("127.0.0.1", {}, port);
        SftpProcess client;
        ASSERT_TRUE(client.setAttr("127.0.0.1", std::to_string(port), USER, PASSWORD));
        // A new name makes this a first use again, although the address and port are those of the
        // first server. The line break at the start of the text searched for shows that the entry
        // was added after an earlier one.
        client.setHostKeyServer("192.0.2.8", "22");
        EXPECT_EQ(client.getRemoteFileSize(file).code, 3);
        EXPECT_NE(knownHosts().find("\n192.0.2.8 " + second.publicKey() + "\n"), std::string::npos) << knownHosts();

        // The first server's name with the second's key: refused before any
        // login attempt reaches the server, and not retried.
        const size_t loginRequests = count(second.log(), "userauth-request");
        const size_t closedBefore = count(second.log(), "Connection closed by 127.0.0.1");
        test::LogCapture logs;
        SftpProcess changed;
        ASSERT_TRUE(changed.setAttr("127.0.0.1", std::to_string(port), USER, PASSWORD));
        changed.setHostKeyServer("192.0.2.7", "2222");
        EXPECT_EQ(changed.getRemoteFileSize(file), ResultPair(-1, "Failed to get file size."));
        // The link check names the changed key in its result. The size query and the download
        // return their general texts, and there only the log tells the cause.
        EXPECT_EQ(changed.remoteFilePathIsLink(file), ResultPair(-1, "The host key of the SFTP server has changed."));
        EXPECT_EQ(changed.sftpDownloadFile(file, "/tmp/kelo-never-written"), ResultPair(-1, "Download file error."));
        // One such line means one attempt; a broken session gives three in the next test.
        EXPECT_EQ(logs.countContaining("Download retry time is"), 1u);
        EXPECT_TRUE(logs.containsAny("[192.0.2.7]:2222"));
        EXPECT_TRUE(logs.containsAny(installPath("config/sftp_known_hosts")));
        // Both refused connections have ended on the server's side.
        EXPECT_TRUE(second.waitForLog([&](const std::string& text) {
            return count(text, "Connection closed by 127.0.0.1") >= closedBefore + 2;
        })) << second.log();
        const std::string log = second.log();
        // The one accepted login belongs to the query stored under 192.0.2.8.
        EXPECT_EQ(count(log, "Accepted password"), 1u) << log;
        EXPECT_EQ(count(log, "userauth-request"), loginRequests) << log;
        EXPECT_EQ(log.find("Failed password"), std::string::npos) << log;
    });
}

TEST(SftpProcessTest, BrokenSessionsAreRetried) {
    skipWithoutSshd();
    // A download has three attempts. After two kills the third can still succeed; three kills use
    // them all up.
    for (const int kills : {2, 3}) {
        runWorld([kills] {
            test::TempInstallRoot root;
            SshServer server;
            RemoteFiles files;
            // The server's open of a FIFO waits, and the test ends the
            // session there.
            const std::string fifo = files.file("pkg.zip");
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
            SftpProcess client;
            ASSERT_TRUE(client.setAttr("127.0.0.1", std::to_string(server.port()), USER, PASSWORD));
            test::TempDir local;
            test::LogCapture logs;
            // The download needs its own thread, as it blocks on the FIFO while this one ends its
            // sessions. A deferred launch would not start before get().
            auto transfer =
                std::async(std::launch::async, [&] { return client.sftpDownloadFile(fifo, local.file("pkg.zip")); });
            for (int k = 0; k < kills; ++k) {
                // Waiting for the open makes sure the kill hits a session in the middle of a
                // download and not one still logging in.
                ASSERT_TRUE(server.waitForFifoOpen());
                // The attempt after the last kill finds a regular file.
                if (k == 1 && kills == 2) {
                    // The swap comes before the second kill, because the retry may start right
                    // after it. rename replaces the FIFO in one step, so the path is never
                    // missing, and the session already waiting still holds the old FIFO.
                    ASSERT_EQ(::rename(files.put("next", "payload").c_str(), fifo.c_str()), 0);
                }
                server.signalSessions(SIGKILL);
            }
            if (kills < 3) {
                // get() waits for the download to end, so the log counts below are final.
                EXPECT_EQ(transfer.get(), ResultPair(0, "Download file successfully."));
                EXPECT_EQ(test::readText(local.file("pkg.zip")), "payload");
            } else {
                EXPECT_EQ(transfer.get(), ResultPair(-1, "Download file error."));
            }
            // Both runs make three attempts with two retries between them, whether the last one
            // succeeds or not.
            EXPECT_EQ(logs.countContaining("through sftp failed, begin retry"), 2u);
            EXPECT_EQ(logs.countContaining("Download retry time is"), 3u);
            // Each killed session is named as the connection lost.
            EXPECT_EQ(logs.countContaining("SFTP download of " + fifo + " on 127.0.0.1:" +
                                           std::to_string(server.port()) + " failed: connection lost ("),
                      static_cast<size_t>(kills));
        });
    }
}

TEST(SftpProcessTest, RefusedConnectRetriedOverIPv4Only) {
    skipWithoutSshd();
    runWorld(
        [] {
            test::TempInstallRoot root;
            root.write("config/Kelo.ini", "[Kelo_System]\nKelo_nic=va\n");
            // nodad skips duplicate address detection, so the address can be used at once and the
            // server can bind without a wait.
            ASSERT_EQ(test::ip({"addr", "add", "fe80::a/64", "dev", "va", "nodad"}), 0);
            ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"addr", "add", "fe80::b/64", "dev", "vb", "nodad"}), 0);
            // A scope is valid only on its own side of the pair: the server in the peer namespace
            // binds through vb, and the client reaches the same address through va.
            SshServer server("fe80::b%vb", test::TestNamespace::PEER);
            RemoteFiles files;
            const std::string file = files.put("pkg.iso", "iso bytes");

            SftpProcess client;
            ASSERT_TRUE(client.setAttr("fe80::b", std::to_string(server.port()), USER, PASSWORD));
            EXPECT_EQ(client.host(), "fe80::b%va");
            EXPECT_TRUE(client.hasSockaddr());
            EXPECT_EQ(client.getRemoteFileSize(file).code, 9);
            EXPECT_EQ(client.remoteFilePathIsLink(file).code, 0);
            test::TempDir local;
            EXPECT_EQ(client.sftpDownloadFile(file, local.file("pkg.iso")).code, 0);
            EXPECT_EQ(test::readText(local.file("pkg.iso")), "iso bytes");
            // No setHostKeyServer call was made, so the client's own address and port name the
            // entry. The scope %va is left out, which keeps the entry independent of the local
            // interface name.
            EXPECT_NE(knownHosts().find("[fe80::b]:" + std::to_string(server.port()) + " "), std::string::npos);

            struct Case {
                std::string address;
                size_t attempts;
            };
            // Nothing listens on the port after the server's, so both connects are refused. The
            // IPv6 download gives up after one attempt, while the IPv4 one uses all three.
            for (const Case& c : {Case{"fe80::b", 1}, Case{"127.0.0.1", 3}}) {
                test::LogCapture logs;
                SftpProcess refused;
                ASSERT_TRUE(refused.setAttr(c.address, std::to_string(server.port() + 1), USER, PASSWORD));
                EXPECT_EQ(refused.sftpDownloadFile(file, local.file("x.iso")), ResultPair(-1, "Download file error."));
                EXPECT_EQ(logs.countContaining("Download retry time is"), c.attempts) << c.address;
                // Each attempt must log its own refusal, so this count equals the number of
                // attempts.
                EXPECT_EQ(logs.countContaining(" failed: connection refused (connect: Connection refused)."), c.attempts)
                    << c.address;
            }
        },
        {test::TestVeth{"va", "vb"}});
}

}  // namespace
}  // namespace kelo
