// The Software log collection with a fixture script of a managed software:
// the request checks, the script's statuses, the package pick and its checks,
// and the upload of package and checksum file (to a real sshd, and to a
// recording hand-over that sees the local modes).
#include "lib/common/log/LogCollect.h"

#include "lib/common/log/tests/LogCollectProbe.h"
#include "lib/common/task/Task.h"
#include "testsupport/SshServer.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelo {
namespace {

// The same name and password go into the request body and into the account made for the sshd test,
// so the two cannot drift apart.
constexpr const char* USER = "kelosftp";
constexpr const char* PASSWORD = "S3cret-pass";
constexpr uid_t USER_UID = 64201;  // the second of sshAccounts

// The software's script: its extra parameter picks what it leaves behind.
std::string fixtureScript(const std::string& argsFile) {
    // The script gets the action, the work directory and, if given, the parameter. It first
    // records its arguments with "|" after each, so an empty argument is visible: two arguments
    // give "collect_log|dir|", an empty third gives "collect_log|dir||". It then works in the
    // directory from $2 and lets $3 choose the outcome; an absent or unlisted $3 falls to the last
    // branch, which leaves a good package. The log path is put in single quotes and so must not
    // contain one.
    return "#!/bin/sh\n"
           "printf '%s|' \"$@\" > '" + argsFile + "'\n"
           "w=\"$2\"\n"
           "cd \"$w\" || exit 9\n"
           "case \"$3\" in\n"
           "exit100) exit 100;;\n"
           "exit101) exit 101;;\n"
           "exit3) echo broken; exit 3;;\n"
           "twotar) echo a > a.tar.gz; echo b > b.tar.gz; echo z > z.zip; sha256sum z.zip > z.zip.sha256;;\n"
           "twoeach) for n in a b; do echo $n > $n.tar.gz; echo $n > $n.zip; done;;\n"
           "badname) echo x > 'a b.zip'; sha256sum 'a b.zip' > 'a b.zip.sha256';;\n"
           "emptysum) echo x > tool.zip; : > tool.zip.sha256;;\n"
           "nosum) echo x > tool.zip;;\n"
           "wrongsum) echo x > tool.zip; echo 0000 > tool.zip.sha256;;\n"
           "huge) truncate -s 7G tool.tar.gz; : > tool.tar.gz.sha256;;\n"
           "big) head -c 2097152 /dev/zero > tool.tar.gz; sha256sum tool.tar.gz > tool.tar.gz.sha256;;\n"
           "*) echo logs of the tool > tool.tar.gz; sha256sum tool.tar.gz > tool.tar.gz.sha256;;\n"
           "esac\n"
           "echo collected by tool\n";
}

// A null parameter leaves SoftwareParameter out of the request, while an empty string sends it
// empty. The script sees the difference as two or three arguments, so the two must stay apart.
Value softwareBody(const Value& parameter = nullptr, int64_t cap = 0) {
    Value body{{"Type", "Software"}, {"TargetDevice", "192.0.2.2"}, {"MaxLogSizeMib", cap}, {"Protocol", "SFTP"},
               {"Port", 22}, {"User", USER}, {"Password", PASSWORD}, {"LogPath", "/upload"}, {"SoftwareName", "tool"},
               {"UploadViaTarn", false}};
    if (!parameter.is_null()) body["SoftwareParameter"] = parameter;
    return body;
}

// The root comes first among the members, and the script is written once both members exist. Each
// instance is a complete installation with the one script "tool", so tests that need a clean state
// build a new one.
struct SoftwareWorld {
    test::TempInstallRoot root;
    CollectionTestWorld world;
    // Mode 0540 gives the owner read and execute rights, which the script needs to be run as a
    // program.
    SoftwareWorld() { root.write("config/exresource/tool.sh", fixtureScript(root.file("log/args")), 0540); }
    std::string work() const { return root.file("log/softwareCollect"); }

    // Runs one collection to its end; the task's public fields.
    Value collect(const Value& body) {
        auto collection = std::make_shared<LogCollect>();
        const ResultPair started = collection->postRequest(body);
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // one; a refused request is recorded as a failure and the function goes on.
        EXPECT_EQ(started.code, 200) << started.message();
        // The script, the checks and the upload run after postRequest has returned. Reading the
        // task before the join could catch it half way.
        LogCollectProbe::joinWorkers();
        // If no task was made, for instance after a refused request, the result is a null Value
        // instead of an access through an empty pointer.
        return collection->task() ? collection->task()->getTaskInfo() : Value();
    }
};

TEST(LogSoftware, RequestChecks) {
    SoftwareWorld w;
    // The link leads to the working tool.sh, so its refusal must come from its being a link and
    // not from a missing target.
    w.root.write("config/exresource/link.sh", "");
    ::unlink(w.root.file("config/exresource/link.sh").c_str());
    ::symlink(w.root.file("config/exresource/tool.sh").c_str(), w.root.file("config/exresource/link.sh").c_str());
    struct Case {
        std::function<void(Value&)> change;
        std::string message;
    };
    // Each case changes one member of an otherwise valid body, so the message can be pinned to
    // that member. "../exresource/tool" would lead to the existing script and must still be
    // refused because of its path parts, and 101 characters is the first length above the limit of
    // 100.
    const std::vector<Case> cases{
        {[](Value& b) { b.erase("SoftwareName"); },
         "The SoftwareName parameter is required when the type of log collection is Software."},
        {[](Value& b) { b["SoftwareName"] = 5; }, "SoftwareName is invalid because its type is not string."},
        {[](Value& b) { b["SoftwareParameter"] = 5; }, "SoftwareParameter is invalid because its type is not string."},
        {[](Value& b) { b["SoftwareName"] = "../x"; }, "The software script does not exist."},
        {[](Value& b) { b["SoftwareName"] = "../exresource/tool"; }, "The software script does not exist."},
        {[](Value& b) { b["SoftwareName"] = "other"; }, "The software script does not exist."},
        {[](Value& b) { b["SoftwareName"] = "link"; }, "The software script does not exist."},
        {[](Value& b) { b["SoftwareParameter"] = std::string(101, 'a'); },
         "The length of SoftwareParameter is greater than 100."},
        {[](Value& b) { b["SoftwareParameter"] = "a b"; }, "The value of the SoftwareParameter parameter is invalid."},
        {[](Value& b) { b["SoftwareParameter"] = "a;b"; }, "The value of the SoftwareParameter parameter is invalid."},
        // The software checks come first, the request's other members after.
        {[](Value& b) { b["Port"] = 0; }, "Port:0 is invalid, it should be between 1 and 65535."},
    };
    for (const Case& c : cases) {
        Value body = softwareBody();
        c.change(body);
        LogCollect collection;
        EXPECT_EQ(collection.postRequest(body).toValue(), ResultPair(400, c.message).toValue()) << toJsonText(body);
    }
    // A refused request must leave no trace: no task was created, and the script did not run, as
    // it would have written its arguments file first.
    EXPECT_TRUE(Task::taskIds().empty());
    EXPECT_FALSE(w.root.exists("log/args"));
}

TEST(LogSoftware, ScriptOutcomesAndPackageChecks) {
    struct Case {
        // Goes to softwareBody as it is: null omits the member, and any text reaches the script as
        // its third argument.
        Value parameter;
        int64_t cap;
        std::string state;
        std::string message;              // <work> stands for the work directory
        std::vector<std::string> handed;  // packages handed to the upload
    };
    // The command as the error messages print it, with quoted arguments separated by commas. The
    // cases append the parameter and the brackets, and the marks are filled in once the paths of
    // the round are known.
    const std::string script = "'<root>/config/exresource/tool.sh', 'collect_log', '<work>'";
    // "twotar" shows the pick: two tar.gz files rule that kind out, and the single zip is taken;
    // "twoeach" leaves no kind with exactly one file. "huge" has an empty checksum file but must
    // fail on its size, so the size is checked before the checksum. Its 7 x 1073741824 =
    // 7516192768 bytes come from truncate, which need not fill the disk. "big" is 2 MiB against a
    // cap of 1.
    const std::vector<Case> cases{
        {nullptr, 0, "Completed", "Upload log collection package and checksum file successfully.",
         {"tool.tar.gz", "tool.tar.gz.sha256"}},
        {"", 0, "Completed", "Upload log collection package and checksum file successfully.",
         {"tool.tar.gz", "tool.tar.gz.sha256"}},
        {"twotar", 0, "Completed", "Upload log collection package and checksum file successfully.",
         {"z.zip", "z.zip.sha256"}},
        {"exit100", 0, "Exception", "The remaining drive space is insufficient for log collection.", {}},
        {"exit101", 0, "Exception", "[" + script + ", 'exit101'] return 101, log collection interface does not support.", {}},
        {"exit3", 0, "Exception",
         "Failed to execute command:[" + script + ", 'exit3'], result:[3, 'broken'].", {}},
        {"twoeach", 0, "Exception", "Get log file in '<work>' failed.", {}},
        {"badname", 0, "Exception", "Invalid log file name(a b.zip).", {}},
        {"emptysum", 0, "Exception", "Verifying the checksum of file[<work>/tool.zip] failed.", {}},
        {"wrongsum", 0, "Exception", "Verifying the checksum of file[<work>/tool.zip] failed.", {}},
        {"nosum", 0, "Exception", "Reading content of <work>/tool.zip.sha256 failed.", {}},
        {"huge", 0, "Exception", "FileSize(7516192768 bytes) is greater than 6G.", {}},
        {"big", 1, "Exception", "FileSize(2097152 bytes) is greater than 1MB.", {}},
    };
    for (const Case& c : cases) {
        // Every case gets its own installation, because the arguments file and the work directory
        // of an earlier case would falsify the checks.
        SoftwareWorld w;
        auto uploader = std::make_shared<RecordingUploader>(ResultPair{200, "sent"});
        LogCollectProbe::setUploader(uploader);
        const Value task = w.collect(softwareBody(c.parameter, c.cap));
        std::string message = c.message;
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<work>", w.work()},
                                          {"<root>", w.root.path()}}) {
            // Replaces each occurrence by searching again from the start. This ends because the
            // inserted paths do not contain the marks themselves.
            for (size_t at; (at = message.find(mark)) != std::string::npos;) message.replace(at, mark.size(), value);
        }
        const std::string name = toJsonText(c.parameter);
        EXPECT_EQ(task.value("TaskState", Value()), c.state) << name;
        EXPECT_EQ(task.value("Message", Value()), message) << name;
        // Progress reaches 100 for failed collections too; it tells that the task has ended, and
        // TaskState tells how.
        EXPECT_EQ(task.value("Progress", Value()), "100") << name;
        std::vector<std::string> handed;
        for (const auto& record : uploader->handOvers()) {
            // Only the file name is kept, since the directory in front of it is different for each
            // temporary root.
            handed.push_back(record.packagePath.substr(record.packagePath.find_last_of('/') + 1));
            // The mode and the task are those recorded at the hand-over. They cannot be read
            // later, as the work directory is gone by the end and the task has moved on from 50.
            EXPECT_EQ(record.mode, 0400u) << record.packagePath;
            EXPECT_EQ(record.task.value("Progress", Value()), "50");
        }
        // The comparison includes the order: the package is handed over before its checksum file.
        // For the failing cases the list must be empty.
        EXPECT_EQ(handed, c.handed) << name;
        // The work directory is removed after success and failure alike, so a failed package does
        // not stay on the disk.
        EXPECT_FALSE(w.root.exists("log/softwareCollect")) << name;
        if (c.parameter.is_null()) {
            EXPECT_EQ(w.root.read("log/args"), "collect_log|" + w.work() + "|");
        }
        if (c.parameter == "") {
            EXPECT_EQ(w.root.read("log/args"), "collect_log|" + w.work() + "||");
        }
        if (c.parameter == "exit100") {
            // A full disk reported by the script through status 100 gets the severity Warning and
            // its own resolution, not the one that asks to wait for a running collection.
            EXPECT_EQ(task.value("Severity", Value()), "Warning");
            EXPECT_NE(task.value("Resolution", Value()), "Wait until the log collect is complete.");
        }
    }
}

TEST(LogSoftware, PackageAndChecksumReachTheServer) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{USER, PASSWORD}});
    options.veths = {test::TestVeth{"va", "vb", "192.0.2.1/24", "192.0.2.2/24"}};
    test::expectPassed(test::TestNamespace(options).run([] {
        // No recording uploader is set in this test, so the package goes over the real SFTP
        // connection to the server.
        SoftwareWorld w;
        test::SshServer server("192.0.2.2", test::TestNamespace::PEER);
        test::SftpFolder remote(USER_UID);
        Value body = softwareBody();
        body["Port"] = server.port();
        body["LogPath"] = remote.path();
        const Value task = w.collect(body);
        EXPECT_EQ(task.value("TaskState", Value()), "Completed") << task;
        EXPECT_EQ(test::readText(remote.file("tool.tar.gz")), "logs of the tool\n");
        const std::string checksum = test::readText(remote.file("tool.tar.gz.sha256"));
        // sha256sum writes the digest, two spaces and the name. Finding the bare name after two
        // spaces shows that the checksum was made for the file without a directory, so it can be
        // checked next to the remote copy.
        EXPECT_NE(checksum.find("  tool.tar.gz"), std::string::npos) << checksum;
        // The remote files keep the server's default mode.
        struct stat st {};
        ASSERT_EQ(::stat(remote.file("tool.tar.gz").c_str(), &st), 0);
        // The local package has mode 0400 when it is handed over; the upload must not carry that
        // mode to the remote file.
        EXPECT_NE(st.st_mode & 07777, 0400u);
    }));
}

}  // namespace
}  // namespace kelo
