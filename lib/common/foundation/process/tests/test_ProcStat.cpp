#include "lib/common/foundation/process/ProcStat.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

TEST(ProcStat, FieldsStartAfterTheLastParenthesisOfTheName) {
    struct Row {
        std::string line;
        std::vector<std::string> first;
    };
    const std::vector<Row> rows = {
        {"42 (Monitor) S 1 42 42 0", {"S", "1", "42", "42", "0"}},
        // A program may name itself with blanks and parentheses.
        {"42 (a) R 7 (b) Z 1 9 9\n", {"Z", "1", "9", "9"}},
        {"42 (x)  D\t3  5", {"D", "3", "5"}},
        {"42 (x)", {}},
        {"42 Monitor S 1", {}},
        {"", {}},
    };
    for (const Row& row : rows) {
        const std::vector<std::string_view> fields = procStatFields(row.line);
        EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), row.first) << row.line;
    }
}

TEST(ProcStat, TheNameLiesBetweenTheFirstAndTheLastParenthesis) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"42 (Monitor) S 1", "Monitor"},
        {"42 (a) R 7 (b) Z 1", "a) R 7 (b"},
        {"42 () S 1", ""},
        {"42 )x( S 1", std::nullopt},
        {"42 Monitor S 1", std::nullopt},
    };
    for (const auto& [line, name] : rows) {
        const auto found = procStatName(line);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, name) << line;
    }
}

// A process names itself as it likes, line feeds included: only the line
// feed the kernel adds goes.
TEST(ProcStat, TheCommNameIsTheWholeTextBeforeTheKernelsLineFeed) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"zil\n", "zil"}, {"zil\nx\n", "zil\nx"}, {"zil\n\n", "zil\n"}, {"zil", "zil"}, {"\n", ""}, {"", ""},
    };
    for (const auto& [comm, name] : rows) EXPECT_EQ(procCommName(comm), name) << comm;
}

// A real process: its files read whole while it runs, and "no such process"
// (no exception, no partial text) once it has ended, also through a file
// opened while it still ran.
class ProcFileReader : public ::testing::Test {
protected:
    void SetUp() override {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Running the program, not the fork of the test any more. The kernel
        // names the process before it lays out the new arguments, so a
        // program whose name has changed can still show an empty command
        // line for a moment: wait for both.
        for (int i = 0; i < 6000; ++i) {
            const auto stat = readProcFile(file("stat"));
            const auto cmdline = readProcFile(file("cmdline"));
            if (stat && procStatName(*stat) == "sleep" && cmdline && !cmdline->empty()) break;
            ::usleep(5000);
        }
    }
    void TearDown() override { end(); }
    std::string file(const std::string& name) const { return "/proc/" + std::to_string(pid) + "/" + name; }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    pid_t pid = -1;
};

TEST_F(ProcFileReader, ALiveProcessIsReadWhole) {
    const auto stat = readProcFile(file("stat"));
    ASSERT_TRUE(stat);
    const auto fields = procStatFields(*stat);
    ASSERT_GE(fields.size(), 3u) << *stat;
    EXPECT_EQ(fields[2], std::to_string(::getpgid(pid))) << *stat;
    EXPECT_EQ(readProcFile(file("cmdline")), std::string("sleep\0" "60\0", 9));
}

TEST_F(ProcFileReader, AProcessThatEndedIsNoSuchProcess) {
    const std::vector<std::string> names = {"stat", "status", "cmdline"};
    std::vector<int> opened;
    for (const auto& name : names) {
        opened.push_back(::open(file(name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(opened.back(), 0) << name;
    }
    const std::string stat = file("stat");
    end();
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(readProcFile(opened[i]), std::nullopt) << names[i] << " opened before the end";
        ::close(opened[i]);
    }
    EXPECT_EQ(readProcFile(stat), std::nullopt);
}

}  // namespace
}  // namespace kelo
