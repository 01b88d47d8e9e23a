// Processes told by their executable and user, on real child processes.
#include "lib/common/foundation/process/ProcPrograms.h"

#include "testsupport/RunningProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace kelo {
namespace {

namespace fs = std::filesystem;

using Child = test::RunningProgram;

// Gives each test its own copy of the program in a folder named after the test's pid, so processes
// started elsewhere from another file cannot match.
class ProcPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelo-procprog-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The child run as user 65534 must be able to enter the folder to execute the copy.
        fs::permissions(dir_, fs::perms::all);
        program_ = (dir_ / "dhclient").string();
        // Without an overwrite option the copy fails when the target exists, which is why the
        // replacement test removes the file first.
        fs::copy_file(KELO_FAKE_DHCLIENT, program_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static bool has(const std::vector<ProgramProcess>& found, pid_t pid) {
        return std::any_of(found.begin(), found.end(), [&](const auto& p) { return p.pid == pid; });
    }

    fs::path dir_;
    std::string program_;
};

TEST_F(ProcPrograms, OnlyTheProgramsOwnRootProcessesCount) {
    Child own(program_, {"dhclient", "-d", "300", "-lf", "/tmp/x lease"});
    Child otherUser(program_, {"dhclient", "-d", "301"}, 65534);
    // Another program whose command line reads like the client's.
    Child planted("/usr/bin/sleep", {program_, "302"});
    const auto found = processesOfProgram(program_);
    ASSERT_TRUE(found);
    // Stops here if the child is missing; otherwise the loop below would compare nothing and still
    // pass.
    ASSERT_TRUE(has(*found, own.pid()));
    EXPECT_FALSE(has(*found, otherUser.pid()));
    EXPECT_FALSE(has(*found, planted.pid()));
    for (const auto& p : *found) {
        if (p.pid != own.pid()) continue;
        // The blank inside the last argument shows that arguments are not split at blanks.
        EXPECT_EQ(p.arguments, (std::vector<std::string>{"dhclient", "-d", "300", "-lf", "/tmp/x lease"}));
    }
    // Looked up through a link to it, the program is the same.
    fs::create_symlink(program_, dir_ / "link");
    EXPECT_TRUE(has(processesOfProgram((dir_ / "link").string()).value(), own.pid()));
    EXPECT_FALSE(has(processesOfProgram(program_, 65534).value(), own.pid()));
    EXPECT_TRUE(has(processesOfProgram(program_, 65534).value(), otherUser.pid()));
}

TEST_F(ProcPrograms, AProgramReplacedOnDiskStillCounts) {
    Child own(program_, {"dhclient", "-d", "303"});
    // An upgrade puts a new file in the old one's place.
    fs::remove(program_);
    // The running child keeps the removed file open as its executable, and Linux then shows its
    // exe link with " (deleted)" after the path.
    fs::copy_file(KELO_FAKE_DHCLIENT, program_);
    const auto found = processesOfProgram(program_);
    ASSERT_TRUE(found);
    EXPECT_TRUE(has(*found, own.pid()));
}

TEST_F(ProcPrograms, NoProcessFolderIsAFailedReadAMissingProgramNone) {
    EXPECT_FALSE(processesOfProgram(program_, 0, (dir_ / "absent").string()));
    const auto none = processesOfProgram((dir_ / "absent").string());
    // An empty list is a successful answer, unlike the missing optional above for an unreadable
    // process folder.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kelo
