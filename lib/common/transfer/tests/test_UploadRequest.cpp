// The standalone download (model Upload) through the real request channel
// and dispatcher, in a test world of its own with a real sshd.
#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/task/Task.h"
#include "lib/common/transfer/Upload.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/SshServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace kelo {
namespace {

constexpr const char* USER = "kelofile";
constexpr const char* PASSWORD = "Thr33-pass";
// The same value is set in the adapter and sent along with each post.
const std::string TOKEN(64, 'u');

// The channel, the dispatcher and the registry in the world's install root.
struct Agent {
    // Declared first and so destroyed last: the install root is still there while the dispatcher
    // goes down.
    test::TempInstallRoot root;
    test::TempDir emptyDev{"/tmp/kelo-nodev-"};
    test::DispatcherChannel dispatcher;
    Agent() {
        // Tasks, status slots and adapter data live in static state. They are cleared before
        // anything is registered or initialised, as a later reset could wipe what the setup has
        // just put in place.
        Task::resetForTest();
        UpgradeStatus::resetForTest();
        LibAdapter::resetForTest();
        Upload::registerCollector();
        LibAdapter::initResources();
        LibAdapter::setKELOToken(TOKEN);
        // No optical drive, and no pause between attempts.
        Linux::HostPaths::setRootsForTest({.dev = emptyDev.path()});
        BaseLibClass::setSleeperForTest([](Clock::Duration) {});
        // Started last, when token, dev root and sleeper are set, so no request can meet a
        // half-prepared agent.
        if (!dispatcher.start()) ADD_FAILURE() << "channel";
    }
    ~Agent() {
        // A download goes on in the background after its reply. Waiting for it first keeps a
        // worker from running on while the dispatcher, the task registry and the test settings are
        // taken away beneath it.
        Upload::waitForWorkers();
        dispatcher.stop();
        Task::shutdown();
        BaseLibClass::setSleeperForTest(nullptr);
        Linux::HostPaths::resetRootsForTest();
        LibAdapter::resetForTest();
    }
    Value post(const Value& body) const {
        return dispatcher.channel->libRESTfulInterface("Upload", "POST", body, false, nullptr, nullptr, nullptr,
                                                       nullptr, TOKEN);
    }
};

void runWorld(const std::function<void()>& body) {
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{USER, PASSWORD}});
    test::expectPassed(test::TestNamespace(options).run(body));
}

// The default digest has the 64 digits of a SHA-256 value, enough for tests where no file ever
// arrives to be compared. The uri has the form server, optional port, then path, without a scheme.
Value sftpBody(const std::string& uri, const std::string& digest = std::string(64, 'a')) {
    return Value{{"ImageURI", uri},     {"ChecksumType", "SHA256"}, {"ChecksumData", digest},
                 {"TransferProtocol", "SFTP"}, {"DownloadViaTarn", false}, {"User", USER},
                 {"Password", PASSWORD}};
}

// Works on its own copy, as does with() below, so one base body can be varied from case to case.
Value without(Value body, const std::string& member) {
    body.erase(member);
    return body;
}

Value with(Value body, const std::string& member, Value value) {
    body[member] = std::move(value);
    return body;
}

TEST(UploadRequestTest, ParameterChecks) {
    runWorld([] {
        Agent agent;
        // Carries no User, Password or DownloadViaTarn, and is still accepted further down: those
        // are demanded for SFTP only, as the refused cases show.
        const Value cd{{"ImageURI", "c.iso"},
                       {"ChecksumType", "SHA256"},
                       {"ChecksumData", std::string(64, 'a')},
                       {"TransferProtocol", "CDROM"}};
        struct Case {
            Value body;
            std::string message;
        };
        // Each body differs from an acceptable one in a single member, so the message can be
        // traced to that member.
        const std::vector<Case> refused{
            {without(sftpBody("192.0.2.10/pkg.zip"), "DownloadViaTarn"), "DownloadViaTarn is invalid."},
            {sftpBody("pkg.zip"), "ImageURI is invalid."},
            {sftpBody("192.0.2.10/img/pk$g.zip"), "File name:pk$g.zip in /img/pk$g.zip is invalid."},
            {sftpBody("192.0.2.10/a;b.zip"), "File name:a;b.zip in /a;b.zip is invalid."},
            {sftpBody("192.0.2.10/pkg.exe"), "File format is not supported."},
            {with(sftpBody("192.0.2.10/pkg.zip"), "ChecksumType", "sha256"), "ChecksumType is not supported."},
            {with(sftpBody("192.0.2.10/pkg.zip"), "TransferProtocol", "HTTPS"), "TransferProtocol is not supported."},
            {with(sftpBody("192.0.2.10/pkg.zip"), "ImageURI", 7), "ImageURI is invalid."},
            {with(sftpBody("192.0.2.10/pkg.zip"), "ChecksumData", ""), "ChecksumData can not be empty."},
            {with(sftpBody("192.0.2.10/pkg.zip"), "AllowStop", "yes"), "AllowStop is invalid."},
            {with(sftpBody("192.0.2.10/pkg.zip"), "Foo", 1), "Invalid parameter: Foo."},
            {sftpBody("300.1.1.1/pkg.zip"), "ServerIP:300.1.1.1 is invalid."},
            {sftpBody("[fe80::1]:70000/pkg.zip"), "ServerPort:70000 is invalid."},
            {with(sftpBody("192.0.2.10/pkg.zip"), "User", std::string(33, 'u')), "User or Password is invalid."},
            {without(sftpBody("192.0.2.10/pkg.zip"), "Password"), "User or Password is invalid."},
        };
        for (const auto& c : refused) {
            // The whole reply is compared, so an extra member in a refusal would fail the test
            // too.
            EXPECT_EQ(agent.post(c.body), (Value{{"status", 400}, {"message", c.message}})) << c.body.dump();
        }
        // A refused request must not leave a task behind; this has to be asked before the accepted
        // ones create theirs.
        EXPECT_TRUE(Task::taskIds().empty());
        // Calls the model directly, past the channel, to hand it a null body.
        Upload direct;
        EXPECT_EQ(direct.postRequest({Value()}), ResultPair(400, "Request data is None.").toValue());

        struct Accepted {
            Value body;
            // Values rather than strings because the kinds differ: a default port comes back as
            // the number 22, a port from the uri as the text it was written in, and CDROM has null
            // for both.
            Value ServerIP, ServerPort;
            std::string path, fileName;
        };
        // The file names all differ, since a second download of a name still in progress would be
        // refused. An IPv6 address needs brackets only when a port follows. Blanks, parentheses
        // and an ampersand pass in a name where a dollar sign or semicolon does not, and the
        // extension may be in upper case.
        const std::vector<Accepted> accepted{
            {sftpBody("192.168.1.10/images/pkg.zip"), "192.168.1.10", 22, "/images/pkg.zip", "pkg.zip"},
            {sftpBody("[fe80::1]:2222/pkg.iso"), "fe80::1", "2222", "/pkg.iso", "pkg.iso"},
            {sftpBody("fe80::1/b.iso"), "fe80::1", 22, "/b.iso", "b.iso"},
            {sftpBody("192.0.2.10/My File (1) & co.ZIP"), "192.0.2.10", 22, "/My File (1) & co.ZIP",
             "My File (1) & co.ZIP"},
            {cd, nullptr, nullptr, "/c.iso", "c.iso"},  // a leading "/" added
        };
        for (const auto& c : accepted) {
            const Value reply = agent.post(c.body);
            ASSERT_EQ(reply["status"], 200) << reply.dump();
            const Value& fields = reply["message"];
            EXPECT_EQ(fields["ServerIP"], c.ServerIP) << c.path;
            EXPECT_EQ(fields["ServerPort"], c.ServerPort) << c.path;
            EXPECT_EQ(fields["ImageURI"], c.path);
            EXPECT_EQ(fields["fileName"], c.fileName);
            // Sent as SHA256 and returned in lower case, the form that also ends the name of the
            // digest file.
            EXPECT_EQ(fields["ChecksumType"], "sha256");
            EXPECT_EQ(fields["fileDesPath"], installPath("download/" + c.fileName));
            EXPECT_EQ(fields["checksumFile"], installPath("download/" + c.fileName + ".sha256"));
            EXPECT_TRUE(fields["TaskId"].is_number_integer());
            EXPECT_FALSE(fields.contains("Password"));
            EXPECT_FALSE(fields.contains("User"));
            // Searches the full text of the reply, so the password would be noticed under whatever
            // member name it appeared.
            EXPECT_EQ(reply.dump().find(PASSWORD), std::string::npos);
        }
        // The states below are final only after the workers have ended.
        Upload::waitForWorkers();
        // Nothing reachable: every one of them ended in Exception and left nothing.
        for (const auto& id : Task::taskIds()) {
            EXPECT_EQ(Task::queryTask(id)["TaskState"], "Exception") << id;
        }
        // Neither a partial file nor a digest file may remain after a failure.
        EXPECT_TRUE(test::namesIn(installPath("download")).empty());
    });
}

// A file that cannot be read gives an empty digest, which the request refuses, so the mistake
// shows up at the first post.
std::string digestOf(const std::string& path) { return CommonMethods::getChecksumData(path, "sha256").value_or(""); }

std::string upper(std::string text) {
    // std::toupper is undefined for negative values, hence the cast through unsigned char.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(UploadRequestTest, DownloadVerifiedAndKept) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        Agent agent;
        test::SshServer server;
        test::SftpFolder remote;
        const std::string file = remote.put("pkg.zip", "standalone payload");
        const std::string digest = digestOf(file);
        // No separator is needed between port and path, because file is absolute and brings its
        // own leading slash.
        const std::string uri = "127.0.0.1:" + std::to_string(server.port()) + file;
        const std::string local = installPath("download/pkg.zip");
        const std::string sum = local + ".sha256";

        const Value reply = agent.post(sftpBody(uri, digest));
        ASSERT_EQ(reply["status"], 200) << reply.dump();
        Upload::waitForWorkers();
        const Value task = Task::queryTask(reply["message"]["TaskId"]);
        EXPECT_EQ(task["TaskState"], "Completed") << task.dump();
        EXPECT_EQ(test::readText(local), "standalone payload");
        // The digest file holds the digest alone, with no file name and no line end after it.
        EXPECT_EQ(test::readText(sum), digest);
        for (const auto& path : {local, sum}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << path;
        }

        // Kept while both exist: refused without overwrite.
        EXPECT_EQ(agent.post(with(sftpBody(uri, digest), "AllowOverwrite", false)),
                  (Value{{"status", 400}, {"message", "The specified file already exists."}}));
        // The file without its digest file is the rest of a failed download.
        std::filesystem::remove(sum);
        // Gives the leftover other content than the remote file, so the check below proves it was
        // replaced and not merely kept.
        std::ofstream(local) << "partial";
        ASSERT_EQ(agent.post(with(sftpBody(uri, digest), "AllowOverwrite", false))["status"], 200);
        Upload::waitForWorkers();
        EXPECT_EQ(test::readText(local), "standalone payload");
        EXPECT_EQ(test::readText(sum), digest);

        // Upper-case hexadecimal never matches: Exception, both files gone.
        const Value mismatch = agent.post(sftpBody(uri, upper(digest)));
        // The case of the digest is not questioned at the request; the mismatch appears only once
        // the file has arrived. The pair from the download before still exists, so this also shows
        // that overwriting is allowed when AllowOverwrite is not sent.
        ASSERT_EQ(mismatch["status"], 200);
        Upload::waitForWorkers();
        const Value failed = Task::queryTask(mismatch["message"]["TaskId"]);
        EXPECT_EQ(failed["TaskState"], "Exception");
        EXPECT_EQ(failed["Message"], "Verifying the checksum of file failed.");
        EXPECT_EQ(failed["Severity"], "Warning");
        // The good copy of the earlier download is gone as well: a failed replacement does not
        // bring it back.
        EXPECT_FALSE(std::filesystem::exists(local));
        EXPECT_FALSE(std::filesystem::exists(sum));
    });
}

TEST(UploadRequestTest, OneDownloadPerFileName) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        Agent agent;
        test::SshServer server;
        test::SftpFolder remote;
        const std::string file = remote.put("pkg.zip", "held then sent");
        const std::string digest = digestOf(file);
        // A stopped listener holds the first download in its wait for the
        // server's banner.
        ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
        const Value first = agent.post(
            with(sftpBody("127.0.0.1:" + std::to_string(server.port()) + file, digest), "AllowStop", true));
        ASSERT_EQ(first["status"], 200) << first.dump();
        // Another server and another folder, yet refused: what counts is the final name, as both
        // would be written to download/pkg.zip.
        EXPECT_EQ(agent.post(sftpBody("192.0.2.99/other/pkg.zip")),
                  (Value{{"status", 400}, {"message", "/other/pkg.zip is uploading. Please try it later."}}));
        // Its stop callback answers that it cannot stop.
        const Value taskId = first["message"]["TaskId"];
        // The reply carries the id as a number, while the stop request is given it as text.
        EXPECT_EQ(Task::stopTask(Value{{"TaskId", toDisplayText(taskId)}}),
                  ResultPair(400, "Stop action is not supported."));
        // The server has to run again before the wait, or the held download could not finish.
        ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
        Upload::waitForWorkers();
        // Completed, so the refused stop left the running download alone.
        EXPECT_EQ(Task::queryTask(first["message"]["TaskId"])["TaskState"], "Completed");
        EXPECT_EQ(test::readText(installPath("download/pkg.zip")), "held then sent");
        // Free again once it ended.
        EXPECT_EQ(agent.post(sftpBody("192.0.2.99/other/pkg.zip"))["status"], 200);
    });
}

}  // namespace
}  // namespace kelo
