/*
 * Tests reading, decoding and replacing files on real temporary folders, with other processes and
 * threads as rivals. A write takes the target's lock, puts the text into a temporary beside the
 * target unless a path is given, and then replaces the target, so a reader finds the old or the
 * new text. Afterwards neither the temporary nor the lock file may remain. Forked children supply
 * what one process cannot: ids of dead writers and a writer killed in the middle of its work.
 */
#include "lib/common/foundation/files/FileUtil.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission and set-id bits and drops the file type, so results compare
    // directly with values such as 0640.
    return st.st_mode & 07777;
}

// The names in a folder that begin with prefix: the temporaries of a target
// ("~<name>" and a writer's suffix) or its lock file.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : FileUtil::listDirectory(folder).value_or(std::vector<std::string>{}))
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    return found;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t deadPid() {
    // The child must be reaped as well as ended, because a zombie still counts as an existing
    // process when its id is probed.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(FileUtil, ListDirectoryNamesInOrder) {
    test::TempInstallRoot root(false);
    root.write("list/b.log", "");
    root.write("list/a.log", "");
    root.write("list/sub/c.log", "");
    root.write("list/.hidden", "");
    // Hidden names are included, subfolders appear by name without being entered, and the order is
    // sorted.
    EXPECT_EQ(FileUtil::listDirectory(root.file("list")),
              (std::vector<std::string>{".hidden", "a.log", "b.log", "sub"}));
    EXPECT_EQ(FileUtil::listDirectory(root.file("list/sub")), std::vector<std::string>{"c.log"});
    // Cleared first so that ENOENT can come only from the call below; callers rely on errno to
    // tell why the result is nullopt.
    errno = 0;
    EXPECT_EQ(FileUtil::listDirectory(root.file("missing")), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(FileUtil::listDirectory(root.file("list/a.log")), std::nullopt);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(FileUtil, ReadFileAndDecode) {
    test::TempInstallRoot root(false);
    root.write("plain.ini", "[A]\nKey=V\n");
    root.write("hex.json", CommonUtil::encodeString("{\"a\": [1]}") + "\n");
    root.write("null.json", "null");
    root.write("list.json", "[]");
    root.write("empty", "");
    // The byte e9 followed by a line break is not valid UTF-8, so reading this file must throw.
    root.write("latin1", "[a]\nk=\xe9\n");
    root.write("crlf.ini", "[a]\r\nk=v\r\n");

    EXPECT_EQ(FileUtil::readFile(root.file("missing")), std::make_pair(false, std::string()));
    // The first member tells whether the file held hex text. The flag lowercases everything,
    // values included: V becomes v. A missing file looks the same as an empty plain one.
    EXPECT_EQ(FileUtil::readFile(root.file("plain.ini"), true), std::make_pair(false, std::string("[a]\nkey=v\n")));
    EXPECT_EQ(FileUtil::readFile(root.file("hex.json")), std::make_pair(true, std::string("{\"a\": [1]}")));
    EXPECT_EQ(FileUtil::readFile(root.file("crlf.ini")).second, "[a]\nk=v\n");
    EXPECT_THROW(FileUtil::readFile(root.file("latin1")), TextDecodeError);

    struct Case {
        const char* file;
        const char* kind;
        const char* content;
    };
    const Case cases[] = {
        {"plain.ini", "ini", R"({"A": {"Key": "V"}})"},
        {"hex.json", "json", R"({"a": [1]})"},
        {"list.json", "json", "[]"},
        {"empty", "json", "null"},
        {"missing", "json", "null"},
    };
    // The content decides the kind, with JSON tried before INI. An empty or missing file counts as
    // JSON null.
    for (const auto& c : cases) {
        const auto [kind, content] = FileUtil::decodeFile(root.file(c.file));
        EXPECT_EQ(kind, c.kind) << c.file;
        EXPECT_EQ(toJsonText(content), c.content) << c.file;
    }
    // "null" is JSON that says nothing, so the text is tried as INI and refused.
    EXPECT_THROW(FileUtil::decodeFile(root.file("null.json")), IniParseError);

    // The string decoders answer text they cannot use with an empty object, unlike decodeFile,
    // which throws.
    EXPECT_EQ(FileUtil::decodeStringAsJson("nope"), Value::object());
    EXPECT_EQ(FileUtil::decodeStringAsIni(""), Value::object());
    EXPECT_EQ(FileUtil::encodeFile(root.file("plain.ini")), CommonUtil::encodeString("[A]\nKey=V\n"));
    EXPECT_EQ(FileUtil::encodeFile(root.file("empty")), "");
    EXPECT_EQ(FileUtil::encodeFile(root.file("missing")), "");
}

TEST(FileUtil, WriteToFileReplacesOrRefuses) {
    test::TempInstallRoot root(false);
    const std::string target = root.file("config/Kelo.ini");
    const std::string tmp = root.file("config/~Kelo.ini");
    root.write("config/Kelo.ini", "[a]\nk=old\n", 0640);

    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=new\n", target));
    EXPECT_EQ(root.read("config/Kelo.ini"), "[a]\nk=new\n");
    // The new text arrives in another file, so the old mode has to be carried over to it.
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(namesStartingWith(root.file("config"), "~"), std::vector<std::string>{});
    EXPECT_EQ(namesStartingWith(root.file("config"), ".Kelo.ini"), std::vector<std::string>{});

    EXPECT_TRUE(FileUtil::writeToFile(CommonUtil::encodeString("{\"x\": 1}"), target));
    EXPECT_EQ(FileUtil::decodeFile(target).second, Value::parse(R"({"x": 1})"));

    // Text without any settings gives false, while text that cannot be parsed throws. In both
    // cases the target keeps its content and no temporary stays behind.
    for (const char* nothing : {"", "   \n", "# only a comment\n"}) {
        EXPECT_FALSE(FileUtil::writeToFile(nothing, target)) << nothing;
        EXPECT_EQ(FileUtil::decodeFile(target).second, Value::parse(R"({"x": 1})"));
        EXPECT_EQ(namesStartingWith(root.file("config"), "~"), std::vector<std::string>{});
    }
    EXPECT_THROW(FileUtil::writeToFile("neither ini nor json", target), IniParseError);
    // This is well-formed INI, but the single percent cannot be expanded, so it is refused before
    // the target is touched.
    EXPECT_THROW(FileUtil::writeToFile("[a]\nk=50%\n", target), IniInterpolationError);
    EXPECT_EQ(FileUtil::decodeFile(target).second, Value::parse(R"({"x": 1})"));
    EXPECT_EQ(namesStartingWith(root.file("config"), "~"), std::vector<std::string>{});

    // A new target gets the default creation mode under the umask.
    const mode_t old = ::umask(027);
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=v\n", root.file("config/new.ini")));
    ::umask(old);
    EXPECT_EQ(modeOf(root.file("config/new.ini")), 0640u);

    // A temporary path given is used as it stands and removed.
    root.write("elsewhere.tmp", "left by a killed writer");
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=w\n", target, root.file("elsewhere.tmp")));
    EXPECT_FALSE(root.exists("elsewhere.tmp"));
    EXPECT_EQ(root.read("config/Kelo.ini"), "[a]\nk=w\n");
    (void)tmp;
}

TEST(FileUtil, WriteToFileFollowsNoLinks) {
    test::TempInstallRoot root(false);
    root.write("victim", "keep");
    root.write("config/a.ini", "[a]\nk=v\n");
    // A link planted under a dead writer's temporary name is removed, not
    // written through.
    const std::string planted = "config/~a.ini." + std::to_string(deadPid()) + ".AbCd12";
    ASSERT_EQ(::symlink(root.file("victim").c_str(), root.file(planted).c_str()), 0);
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=w\n", root.file("config/a.ini")));
    EXPECT_EQ(root.read("victim"), "keep");
    EXPECT_EQ(root.read("config/a.ini"), "[a]\nk=w\n");
    EXPECT_FALSE(std::filesystem::is_symlink(root.file(planted)));
    // A target that is a link is refused.
    ASSERT_EQ(::symlink(root.file("victim").c_str(), root.file("config/link.ini").c_str()), 0);
    EXPECT_THROW(FileUtil::writeToFile("[a]\nk=w\n", root.file("config/link.ini")), std::system_error);
    EXPECT_EQ(root.read("victim"), "keep");
}

// A writer killed at any moment leaves the target as the old or the new text,
// and the next write cleans up after it.
TEST(FileUtil, WriteSurvivesKillAtAnyPoint) {
    test::TempInstallRoot root(false);
    const std::string target = root.file("config/Kelo.ini");
    // Both texts have the same 400 keys but different values, so a cut or mixed file would equal
    // neither dictionary.
    std::string texts[2];
    for (int t = 0; t < 2; ++t) {
        texts[t] = "[Kelo_System]\n";
        for (int i = 0; i < 400; ++i)
            texts[t] += "key" + std::to_string(i) + "=value" + std::to_string(t) + "_" + std::to_string(i) + "\n";
    }
    const Value dicts[2] = {FileUtil::decodeStringAsIni(texts[0]), FileUtil::decodeStringAsIni(texts[1])};
    ASSERT_TRUE(FileUtil::writeToFile(texts[0], target));

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> delayUs(0, 4000);
    for (int round = 0; round < 100; ++round) {
        // The child sends one byte just before its first write, so the random delay starts there
        // and not at the fork.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (int i = 0;; ++i) {
                if (i == 0) (void)!::write(ready[1], "x", 1);
                // An exception leaves through _exit, which skips the parent's test teardown in the
                // child. The parent then sees a normal exit instead of a signal and fails the
                // round.
                try {
                    FileUtil::writeToFile(texts[(round + i + 1) % 2], target);
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delayUs(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in round " << round;

        const Value now = FileUtil::decodeFile(target).second;
        ASSERT_TRUE(now == dicts[0] || now == dicts[1]) << "round " << round;
        // The next write must succeed straight after the kill, whatever the dead writer left, and
        // it does the cleaning up.
        ASSERT_TRUE(FileUtil::writeToFile(texts[round % 2], target));
        ASSERT_EQ(FileUtil::decodeFile(target).second, dicts[round % 2]);
        // The killed writer's temporary and lock file are gone.
        ASSERT_EQ(namesStartingWith(root.file("config"), "~"), std::vector<std::string>{}) << "round " << round;
        ASSERT_EQ(namesStartingWith(root.file("config"), ".Kelo.ini"), std::vector<std::string>{}) << round;
    }
}

// Temporaries go only when their writer no longer runs; other names that
// merely look alike stay.
TEST(FileUtil, StaleTemporariesOfDeadWritersOnly) {
    test::TempInstallRoot root(false);
    root.write("config/a.ini", "[a]\nk=v\n");
    const std::string dead = std::to_string(deadPid());
    // The parent process stands for another writer that is still running.
    const std::string live = std::to_string(::getppid());
    // Each name misses the pattern in one point: no suffix, a live id, an extra .bak part, five
    // closing characters instead of six, an x before the id, or no leading tilde.
    const std::vector<std::string> kept{"~a.ini", "~a.ini." + live + ".AbCd12", "~a.ini.bak." + dead + ".AbCd12",
                                        "~a.ini." + dead + ".AbCd1", "~a.ini.x" + dead + ".AbCd12", "a.ini." + dead + ".AbCd12"};
    for (const auto& name : kept) root.write("config/" + name, "kept");
    root.write("config/~a.ini." + dead + ".AbCd12", "[a]\nk=half");
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=w\n", root.file("config/a.ini")));
    std::vector<std::string> left = namesStartingWith(root.file("config"), "~");
    // The final dot in the prefix finds the name without a tilde but leaves out the target a.ini
    // itself.
    for (const auto& name : namesStartingWith(root.file("config"), "a.ini.")) left.push_back(name);
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
}

// The lock of one file: taken again by its own thread, waited for by others,
// seen by other processes (flock(1) here), and gone once let go.
TEST(FileUtil, WriteLockExcludesOthersAndNestsInItsThread) {
    test::TempInstallRoot root(false);
    root.write("config/a.ini", "[a]\nk=v\n");
    const std::string target = root.file("config/a.ini");
    // With -n the command gives up at once, and -E makes it exit with 7 on a conflict, which sets
    // a held lock apart from other failures.
    const auto otherProcess = [&] {
        return test::runToolOutput({"/usr/bin/flock", "-n", "-E", "7", root.file("config/.a.ini.lock"), "true"}).first;
    };
    {
        FileWriteLock outer(target);
        EXPECT_TRUE(FileWriteLock::heldByThisThread(target));
        // The write of this thread takes it again instead of waiting for itself.
        EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=w\n", target));
        // The nested write has already let go of its own hold, and the outer one must still keep
        // other processes out.
        EXPECT_EQ(otherProcess(), 7);
        std::thread other([&] {
            try {
                FileWriteLock lock(target, std::chrono::milliseconds(50));
                ADD_FAILURE() << "a second thread took the lock";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
            }
        });
        other.join();
    }
    EXPECT_FALSE(FileWriteLock::heldByThisThread(target));
    EXPECT_FALSE(root.exists("config/.a.ini.lock"));
    // A lock file left by a holder that was killed stands in no one's way.
    root.write("config/.a.ini.lock", "");
    // A flock ends with the process that held it, so the mere presence of the file blocks nobody.
    // The write takes it over and removes it.
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=x\n", target));
    EXPECT_FALSE(root.exists("config/.a.ini.lock"));
    EXPECT_EQ(root.read("config/a.ini"), "[a]\nk=x\n");
}

}  // namespace
}  // namespace kelo
