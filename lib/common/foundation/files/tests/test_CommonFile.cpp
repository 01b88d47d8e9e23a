/*
 * Exercises CommonFile on real files in a temporary root that each test creates for itself.
 * Contents are laid down through the root helper, changed through CommonFile and read back, so the
 * return value and the bytes on disk are both checked. One check needs an unprivileged user, which
 * a forked child provides when the tests run as root.
 */
#include "lib/common/foundation/files/CommonFile.h"

#include "lib/common/foundation/files/FileUtil.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

// Runs fn in a child process as an unprivileged user; its exit code, or -1
// when the test cannot drop privileges (not root).
template <class Fn>
int runAsNobody(Fn fn) {
    if (::geteuid() != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to go first: once setuid has given up root, setgid would be refused. _exit
        // skips the exit handlers and buffers inherited from the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 98 marks a child killed by a signal, so a crash cannot pass for a result of fn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(CommonFile, StoreChecksTypeFirst) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("f");
    root.write("f", "keep");
    EXPECT_FALSE(CommonFile::store(path, 42));
    EXPECT_FALSE(CommonFile::store(path, Value::array({"a", 1})));
    EXPECT_EQ(root.read("f"), "keep");  // wrong data never empties the file
    // List items are joined without a separator: "a\n" and "b" become "a\nb", and no line end is
    // added after the last one.
    EXPECT_TRUE(CommonFile::store(path, Value::array({"a\n", "b"})));
    EXPECT_EQ(root.read("f"), "a\nb");
    EXPECT_TRUE(CommonFile::store(path, "+c", true));
    EXPECT_EQ(root.read("f"), "a\nb+c");
    // Empty text is valid data and still creates the file.
    EXPECT_TRUE(CommonFile::store(root.file("new"), ""));
    EXPECT_TRUE(root.exists("new"));
}

TEST(CommonFile, LoadRanges) {
    test::TempInstallRoot root(false);
    root.write("f", "0123456789abcdefghij");
    root.write("u", "h\xc3\xa9llo\r\nw");
    const std::string f = root.file("f");
    // Offset 5 with length 10 covers positions 5 to 14, that is "5" to "e".
    EXPECT_EQ(CommonFile::load(f, false, 5, 10), "56789abcde");
    // Without a length the offset has no effect and the whole file comes back.
    EXPECT_EQ(CommonFile::load(f, false, 5), "0123456789abcdefghij");
    EXPECT_EQ(CommonFile::load(f, false, -1), std::nullopt);
    // Only two bytes follow offset 18, so the length of 10 ends at the end of the file.
    EXPECT_EQ(CommonFile::load(f, true, 18, 10), "ij");
    EXPECT_EQ(CommonFile::load(root.file("missing")), std::nullopt);
    // Text mode counts characters and reads "\r\n" as one line break.
    EXPECT_EQ(CommonFile::load(root.file("u"), false, 0, 7), "h\xc3\xa9llo\nw");
    EXPECT_EQ(CommonFile::load(root.file("u"), false, 0, 2), "h\xc3\xa9");
    EXPECT_EQ(CommonFile::load(root.file("u"), true, 0, 2), "h\xc3");
    // The offset counts bytes even in text mode: byte 2 is the second half of the two-byte letter,
    // which cannot start a character.
    EXPECT_THROW(CommonFile::load(root.file("u"), false, 2, 1), TextDecodeError);
}

TEST(CommonFile, SedFileItem) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("ifcfg");
    root.write("ifcfg", "ipaddr=10.0.0.1\n\n\nNETMASK=255.0.0.0\nGATEWAY=10.0.0.254\n");
    // Keys match in any case, so "ipaddr=" goes for IPADDR. The blank lines are dropped too, and
    // the new text lands at the end.
    EXPECT_TRUE(CommonFile::sedFileItem(path, std::vector<std::string>{"IPADDR", "NETMASK"},
                                        std::string("IPADDR=10.0.0.2\n"), true));
    EXPECT_EQ(root.read("ifcfg"), "GATEWAY=10.0.0.254\nIPADDR=10.0.0.2\n");
    EXPECT_TRUE(CommonFile::sedFileItem(path, std::nullopt, std::string("DNS=1\n"), true));
    EXPECT_EQ(root.read("ifcfg"), "GATEWAY=10.0.0.254\nIPADDR=10.0.0.2\nDNS=1\n");
    // With false as the last argument the former content is replaced instead of extended.
    EXPECT_TRUE(CommonFile::sedFileItem(path, std::nullopt, std::string("ONLY=1\n"), false));
    EXPECT_EQ(root.read("ifcfg"), "ONLY=1\n");
}

TEST(CommonFile, CutFile) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("app.log");
    root.write("app.log", "0123456789", 0644);
    // The size is cut from the front: 4 of 10 bytes go and "456789" stays. Cutting exactly the 6
    // that remain leaves an empty file, not a missing one.
    EXPECT_TRUE(CommonFile::cutFile(path, 4));
    EXPECT_EQ(root.read("app.log"), "456789");
    EXPECT_TRUE(CommonFile::cutFile(path, 6));
    EXPECT_EQ(root.read("app.log"), "");
    EXPECT_FALSE(root.exists("app.log.bak"));
    EXPECT_FALSE(CommonFile::cutFile(root.file("missing"), 0));
    root.write("app.log", "abc");
    EXPECT_FALSE(CommonFile::cutFile(path, -1));
    EXPECT_EQ(root.read("app.log"), "abc");
    EXPECT_FALSE(root.exists("app.log.bak"));

    root.write("secret", "abc", 0600);
    ::chmod(root.path().c_str(), 0755);
    // The child can enter the directory but not open the 0600 file, so cutFile must report false,
    // which becomes exit code 0.
    const int code = runAsNobody([&] { return CommonFile::cutFile(root.file("secret"), 1) ? 1 : 0; });
    if (code >= 0) {
        EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(root.read("secret"), "abc");
}

TEST(CommonFile, CreateDeleteAndFolders) {
    test::TempInstallRoot root(false);
    root.write("keep", "content");
    CommonFile::createFileWithMode(root.file("keep"), 0600);
    EXPECT_EQ(root.read("keep"), "content");
    // A fixed umask makes the expected mode independent of the environment: 0640 & ~022 is still
    // 0640.
    const mode_t old = ::umask(022);
    CommonFile::createFileWithMode(root.file("made"), 0640);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(root.file("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A link is removed, never its target's mode changed.
    ASSERT_EQ(::symlink(root.file("keep").c_str(), root.file("link").c_str()), 0);
    CommonFile::deleteFile(root.file("link"));
    EXPECT_FALSE(root.exists("link"));
    ASSERT_EQ(::stat(root.file("keep").c_str(), &st), 0);
    // This is the mode createFileWithMode was given for the existing file above.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CommonFile::deleteFile(root.file("keep"));
    EXPECT_FALSE(root.exists("keep"));
    CommonFile::deleteFile(root.file("keep"));  // missing: nothing

    std::filesystem::create_directories(root.file("tree/a/b"));
    std::filesystem::create_directories(root.file("tree/c"));
    // Folders that hold nothing but folders count as empty; one file at any depth, as below, ends
    // that.
    EXPECT_TRUE(CommonFile::isEmptyDir(root.file("tree")));
    EXPECT_FALSE(CommonFile::isEmptyDir(root.file("made")));
    root.write("tree/a/b/file", "x", 0400);
    EXPECT_FALSE(CommonFile::isEmptyDir(root.file("tree")));
    ::chmod(root.file("tree/a/b").c_str(), 0500);
    // Removing an entry needs write permission on its folder, which 0500 withholds from users
    // other than root, so removeDir has to get past the modes.
    CommonFile::removeDir(root.file("tree"));
    EXPECT_FALSE(root.exists("tree"));
    EXPECT_THROW(CommonFile::removeDir(root.file("tree")), std::system_error);

    std::filesystem::create_directories(root.file("gone/x"));
    CommonFile::deleteDir(root.file("gone"));
    EXPECT_FALSE(root.exists("gone"));
    // Unlike removeDir, deleteDir accepts both no path and a folder that is already gone.
    CommonFile::deleteDir(std::nullopt);
    CommonFile::deleteDir(root.file("gone"));

    root.write("src", "bytes\n", 0600);
    CommonFile::copyFile(root.file("src"), root.file("dst"));
    EXPECT_EQ(root.read("dst"), "bytes\n");
    EXPECT_THROW(CommonFile::copyFile(root.file("absent"), root.file("dst")), std::system_error);
}

}  // namespace
}  // namespace kelo
