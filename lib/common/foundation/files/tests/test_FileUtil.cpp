#include "lib/common/foundation/files/FileUtil.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileUtil, ListDirectoryNamesInOrder) {
    test::TempInstallRoot root(false);
    root.write("list/b.log", "");
    root.write("list/a.log", "");
    root.write("list/sub/c.log", "");
    root.write("list/.hidden", "");
    EXPECT_EQ(FileUtil::listDirectory(root.file("list")),
              (std::vector<std::string>{".hidden", "a.log", "b.log", "sub"}));
    EXPECT_EQ(FileUtil::listDirectory(root.file("list/sub")), std::vector<std::string>{"c.log"});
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
    root.write("latin1", "[a]\nk=\xe9\n");
    root.write("crlf.ini", "[a]\r\nk=v\r\n");

    EXPECT_EQ(FileUtil::readFile(root.file("missing")), std::make_pair(false, std::string()));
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
    for (const auto& c : cases) {
        const auto [kind, content] = FileUtil::decodeFile(root.file(c.file));
        EXPECT_EQ(kind, c.kind) << c.file;
        EXPECT_EQ(toJsonText(content), c.content) << c.file;
    }
    // "null" is JSON that says nothing, so the text is tried as INI and refused.
    EXPECT_THROW(FileUtil::decodeFile(root.file("null.json")), IniParseError);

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
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_FALSE(root.exists("config/~Kelo.ini"));

    EXPECT_TRUE(FileUtil::writeToFile(CommonUtil::encodeString("{\"x\": 1}"), target));
    EXPECT_EQ(FileUtil::decodeFile(target).second, Value::parse(R"({"x": 1})"));

    for (const char* nothing : {"", "   \n", "# only a comment\n"}) {
        EXPECT_FALSE(FileUtil::writeToFile(nothing, target)) << nothing;
        EXPECT_EQ(FileUtil::decodeFile(target).second, Value::parse(R"({"x": 1})"));
        EXPECT_FALSE(root.exists("config/~Kelo.ini"));
    }
    EXPECT_THROW(FileUtil::writeToFile("neither ini nor json", target), IniParseError);
    EXPECT_THROW(FileUtil::writeToFile("[a]\nk=50%\n", target), IniInterpolationError);
    EXPECT_EQ(FileUtil::decodeFile(target).second, Value::parse(R"({"x": 1})"));
    EXPECT_FALSE(root.exists("config/~Kelo.ini"));

    // A new target gets the default creation mode under the umask.
    const mode_t old = ::umask(027);
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=v\n", root.file("config/new.ini")));
    ::umask(old);
    EXPECT_EQ(modeOf(root.file("config/new.ini")), 0640u);

    // An explicit temporary path is used and removed.
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=w\n", target, root.file("elsewhere.tmp")));
    EXPECT_FALSE(root.exists("elsewhere.tmp"));
    (void)tmp;
}

TEST(FileUtil, WriteToFileFollowsNoLinks) {
    test::TempInstallRoot root(false);
    root.write("victim", "keep");
    root.write("config/a.ini", "[a]\nk=v\n");
    // A planted link at the temporary name is removed, not written through.
    ASSERT_EQ(::symlink(root.file("victim").c_str(), root.file("config/~a.ini").c_str()), 0);
    EXPECT_TRUE(FileUtil::writeToFile("[a]\nk=w\n", root.file("config/a.ini")));
    EXPECT_EQ(root.read("victim"), "keep");
    EXPECT_EQ(root.read("config/a.ini"), "[a]\nk=w\n");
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
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (int i = 0;; ++i) {
                if (i == 0) (void)!::write(ready[1], "x", 1);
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
        ASSERT_TRUE(FileUtil::writeToFile(texts[round % 2], target));
        ASSERT_EQ(FileUtil::decodeFile(target).second, dicts[round % 2]);
        ASSERT_FALSE(root.exists("config/~Kelo.ini")) << "round " << round;
    }
}

}  // namespace
}  // namespace kelo
