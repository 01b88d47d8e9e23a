// kelocli collectlog run as a real child of a temporary install root: the
// input checks, the lock, a collection to its package in --path, a copy the
// file system refuses, and the BMC type without the collector service.
#include "tools/kelocli/tests/CliWorld.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

using test::CliRoot;

struct CollectRoot : CliRoot {
    CollectRoot() { root().write("log/common.log", "a line of the common log\n", 0640); }
    std::vector<std::string> names(const std::string& dir) const {
        const auto found = test::namesIn(dir);
        return {found.begin(), found.end()};
    }
    bool leftNothing() const {
        return !root().exists("log/kelocli_collect") && !root().exists(".LogCollectFileLock.lock");
    }
};

TEST(LogCollectOpTest, InputChecks) {
    CollectRoot cli;
    test::TempDir target;
    std::ofstream(target.file("file")) << "x";
    ASSERT_EQ(::symlink(target.path().c_str(), target.file("link").c_str()), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"-p", target.file("none")}, "the path of input is not exist."},
        {{"-p", target.file("link")}, "the path of input is a SymbolicLink, not a dictionary."},
        {{"-p", target.file("file")}, "the path of input is not a valid dictionary path."},
        {{"-p", target.path(), "-s", "0"}, "the size of input is invalid or the remaining disk space fails to be obtained."},
        {{"-p", target.path(), "-s", "-3"}, "the size of input is invalid or the remaining disk space fails to be obtained."},
        // More than any disk here holds.
        {{"-p", target.path(), "-s", "1000000000000"},
         "the size of input is invalid or the remaining disk space fails to be obtained."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"collectlog"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const test::ProgramResult result = cli.run(arguments);
        EXPECT_EQ(result.status, 163) << c.text << result.err;
        EXPECT_EQ(result.out, c.text + "\n");
        EXPECT_TRUE(cli.leftNothing());
    }
    const test::ProgramResult badType = cli.run({"collectlog", "-p", target.path(), "-t", "Disk"});
    EXPECT_EQ(badType.status, 2);
    EXPECT_NE(badType.err.find("invalid choice: 'Disk'"), std::string::npos) << badType.err;
}

TEST(LogCollectOpTest, OneCollectionAtATimeThenThePackageInPath) {
    CollectRoot cli;
    test::TempDir target;
    // Another run holds the lock.
    const std::string lock = cli.root().file(".LogCollectFileLock.lock");
    const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const test::ProgramResult refused = cli.run({"collectlog", "-p", target.path(), "-t", "Kelo", "-s", "10"});
    EXPECT_EQ(refused.status, 160);
    EXPECT_EQ(refused.out, "log collect is already running, please wait.\n");
    EXPECT_TRUE(cli.root().exists(".LogCollectFileLock.lock"));
    EXPECT_TRUE(cli.names(target.path()).empty());
    ::close(held);

    const test::ProgramResult done = cli.run({"collectlog", "-p", target.path(), "-t", "Kelo", "-s", "10"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "log collect operation success.\n");
    const auto names = cli.names(target.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("LogDump-[0-9]{14}\\.zip"))) << names[0];
    const ResultPair listed = CommandManage::execCommand({"unzip", "-Z1", target.file(names[0])});
    EXPECT_NE(listed.message().find("kelolog/common.log"), std::string::npos) << listed.message();
    EXPECT_TRUE(cli.leftNothing());
}

TEST(LogCollectOpTest, FailuresKeepTheirCodes) {
    CollectRoot cli;
    test::TempDir target;
    ASSERT_EQ(::chmod(target.path().c_str(), 0555), 0);
    // Root without the override of file modes: the copy is refused.
    const std::string kelocli = cli.root().file("bin/kelocli");
    const test::ProgramResult refused = test::runProgram(
        {"/usr/bin/setpriv", "--bounding-set", "-dac_override", "--inh-caps", "-dac_override", kelocli, "collectlog",
         "-p", target.path(), "-t", "Kelo", "-s", "10"});
    EXPECT_EQ(refused.status, 159) << refused.err;
    EXPECT_EQ(refused.out, "Request for logDump collection has exception.\n");
    EXPECT_TRUE(cli.names(target.path()).empty());
    EXPECT_TRUE(cli.leftNothing());

    // The BMC's logs without a collector service to ask: its own code and text.
    ASSERT_EQ(::chmod(target.path().c_str(), 0755), 0);
    cli.root().write("config/socket_crt/socket.crt", "not a certificate\n");
    cli.root().write("config/Kelo.ini", "[Kelo_System]\nKelo_socket_port=1\n");
    const test::ProgramResult tarn = cli.run({"collectlog", "-p", target.path(), "-t", "Tarn", "-s", "10"});
    EXPECT_EQ(tarn.status, 448 & 0xff) << tarn.err;
    EXPECT_EQ(tarn.out, "The Kelo fails to request the BMC.\n");
    EXPECT_TRUE(cli.leftNothing());
}

}  // namespace
}  // namespace kelo
