/*
 * Tests the disk, log, checksum, time and path helpers of CommonMethods against the real system.
 * Running short of space is tried on a tiny tmpfs that a forked child mounts for itself; the child
 * sends its verdict back as text through a pipe, so the host's disks do not matter. Time tests set
 * a FakeClock to a chosen local time of the current day. Checks that need root are skipped or left
 * out for other users.
 */
#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/Exceptions.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

uint64_t freeBytes(const std::string& path) {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(path.c_str(), &vfs), 0);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the product
    // is in bytes and leaves out space reserved for root.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Runs body in a child with its own mount namespace and a small tmpfs at
// mountPoint. Returns the failure text ("" on success), or nullopt when the
// machine does not allow the namespace.
template <class Body>
std::optional<std::string> inSmallTmpfs(const std::string& mountPoint, Body body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The mount tree has to be made private before the tmpfs is added; with shared propagation
        // the new mount would appear in the parent's namespace too.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            ::_exit(77);
        // The body returns text because a gtest failure recorded in the child would not reach the
        // parent's results.
        const std::string failure = body();
        (void)!::write(pipeFds[1], failure.data(), failure.size());
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end, otherwise read would never report the end of the
    // data. Reading comes before waitpid, so a long message cannot fill the pipe and leave both
    // processes waiting.
    std::string message;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // 77 is kept apart from the 1 of a failed body, so that the caller can skip the test instead
    // of failing it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status)) return "child crashed";
    return message;
}

TEST(SafeWrite, RefusesWhenSpaceIsShort) {
    test::TempInstallRoot root(false);
    const std::string disk = root.file("disk");
    std::filesystem::create_directories(disk);
    const auto result = inSmallTmpfs(disk, [&]() -> std::string {
        const std::string target = disk + "/out";
        const uint64_t free = freeBytes(disk);
        // If all 256 KiB are free this is 131073 bytes, and twice that is 262146, just above the
        // 262144 available, so the default ratio must refuse it.
        const std::string tooBig(free / 2 + 1, 'x');
        auto r = CommonMethods::safeWrite(tooBig, target);
        if (r.code != 507 || r.message() != "The remaining drive space is insufficient for writing process.")
            return "expected 507, got " + r.message();
        // The refusal has to come before anything is opened, so neither the target nor its
        // temporary "~out" may exist.
        if (std::filesystem::exists(target) || std::filesystem::exists(disk + "/~out")) return "507 wrote something";
        // Staying 8192 bytes below half leaves room for rounding to whole pages: 131072 - 8192 =
        // 122880.
        const std::string fits(free / 2 - 8192, 'y');
        r = CommonMethods::safeWrite(fits, target);
        if (r.code != 200) return "expected 200, got " + r.message();
        struct stat st {};
        ::stat(target.c_str(), &st);
        // The umask can only be read by setting it, so the lambda sets 0 and puts the old value
        // back at once. With umask 022 the mode expected is 0640, with 077 it is 0600.
        if ((st.st_mode & 0777) != (0640 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }()))
            return "mode not kept";
        // A write that runs out of space half-way keeps the former file.
        const std::string huge(free, 'z');
        // Ratio 0 lets the write past the space check, so it fails only once the disk is full. It
        // must fail, since the data is as large as the space that was free before the target took
        // its share.
        r = CommonMethods::safeWrite(huge, target, 0);
        if (r.code != 400 || r.message().rfind("Failed to write file, exception detail: ", 0) != 0)
            return "expected 400 on a full disk, got " + r.message();
        if (std::filesystem::file_size(target) != fits.size()) return "the former file was damaged";
        if (std::filesystem::exists(disk + "/~out")) return "temporary file left";
        // Copies follow the same rule with their own ratios.
        r = CommonMethods::safeCopyFile(target, disk + "/copy", 2);
        // The target occupies 122880 bytes, so at most 139264 remain, less than the 245760 that
        // ratio 2 calls for.
        if (r.code != 507 || r.message() != "The remaining drive space is insufficient for copying process.")
            return "expected copy 507, got " + r.message();
        // Neither "not" nor "yet" exists, so the figure has to come from an existing parent
        // folder. It is returned as text in KiB.
        if (CommonMethods::getLocalDiskFree(disk + "/not/yet") != std::to_string(freeBytes(disk) / 1024))
            return "free space of a path to be made";
        return "";
    });
    if (!result) GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(*result, "");
}

TEST(SafeWrite, InputsAndFlags) {
    test::TempInstallRoot root(false);
    EXPECT_EQ(CommonMethods::safeWrite(5, root.file("x")), ResultPair(400, "Invalid input parameter."));
    EXPECT_EQ(CommonMethods::safeWrite("hello", root.file("x")), ResultPair(200, ""));
    EXPECT_EQ(root.read("x"), "hello");
    // The flags passed here lack O_TRUNC, so the two bytes overwrite the start of "hello" and
    // "llo" stays.
    EXPECT_EQ(CommonMethods::safeWrite("HE", root.file("x"), 2, O_RDWR | O_CREAT, 0600), ResultPair(200, ""));
    EXPECT_EQ(root.read("x"), "HEllo");
    // The explicit length of 2 keeps the zero byte in the string, and 0xff shows that bytes need
    // not be valid UTF-8.
    EXPECT_EQ(CommonMethods::safeWriteBytes(std::string("\xff\x00", 2), root.file("b")).code, 200);
    EXPECT_EQ(root.read("b"), std::string("\xff\x00", 2));
    const auto failed = CommonMethods::safeWrite("x", root.file("no/such/dir/x"));
    EXPECT_EQ(failed.code, 400);
    EXPECT_EQ(failed.message().rfind("Failed to write file, exception detail: ", 0), 0u);

    root.write("src", "payload");
    std::filesystem::create_directories(root.file("into"));
    // When the target is a folder, the copy goes inside it under the source's name.
    EXPECT_EQ(CommonMethods::safeCopyFile(root.file("src"), root.file("into")), ResultPair(200, ""));
    EXPECT_EQ(root.read("into/src"), "payload");
    EXPECT_EQ(CommonMethods::safeCopyFile(root.file("src"), root.file("copy")), ResultPair(200, ""));
    EXPECT_EQ(root.read("copy"), "payload");
    EXPECT_EQ(CommonMethods::safeCopyFile(root.file("absent"), root.file("copy")).code, 400);

    // Other tests write beside this one; the exact figure is checked on the private tmpfs.
    const std::string free = CommonMethods::getLocalDiskFree(root.path());
    ASSERT_FALSE(free.empty());
    // Parallel builds on this disk move the figure between two readings.
    constexpr double slackKiB = 1024.0 * 1024;
    // The slack is 1024 * 1024 KiB, that is 1 GiB either way.
    EXPECT_NEAR(std::stod(free), static_cast<double>(freeBytes(root.path()) / 1024), slackKiB);
    // An empty path stands for the current folder, so it should agree with ".".
    const std::string empty = CommonMethods::getLocalDiskFree("");
    const std::string dot = CommonMethods::getLocalDiskFree(".");
    ASSERT_FALSE(empty.empty());
    ASSERT_FALSE(dot.empty());
    EXPECT_NEAR(std::stod(empty), std::stod(dot), slackKiB);
}

TEST(DiskHelpers, TailAndBackup) {
    test::TempInstallRoot root(false);
    // The file has 19 bytes with line ends at offsets 3, 7, 13 and 18. A tail of 5 therefore
    // starts at 14, of 6 at 13, of 8 at 11 and of 11 at 8; a limit beyond the size returns every
    // line.
    root.write("app.log", "one\ntwo\nthree\nfour\n");
    using Lines = std::vector<std::string>;
    EXPECT_EQ(CommonMethods::tail(root.file("app.log"), 0), Lines{});
    EXPECT_EQ(CommonMethods::tail(root.file("app.log"), 100), (Lines{"one\n", "two\n", "three\n", "four\n"}));
    EXPECT_EQ(CommonMethods::tail(root.file("app.log"), 5), Lines{"four\n"});      // starts right after a line end
    EXPECT_EQ(CommonMethods::tail(root.file("app.log"), 6), Lines{"four\n"});      // starts on a line end
    EXPECT_EQ(CommonMethods::tail(root.file("app.log"), 8), Lines{"four\n"});      // mid-line: skips to the next
    EXPECT_EQ(CommonMethods::tail(root.file("app.log"), 11), (Lines{"three\n", "four\n"}));
    EXPECT_THROW(CommonMethods::tail(root.file("missing"), 5), FileNotFoundError);

    std::string content;
    // The last hundred lines have 9 bytes each, so 100 bytes hold 11 whole lines, or 99 bytes.
    for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i) + "\n";
    root.write("big.log", content);
    CommonMethods::backupAndTruncateFile(root.file("big.log"), 100);
    EXPECT_EQ(root.read("big.log"), "");
    const std::string backup = root.read("big.log.1");
    EXPECT_LE(backup.size(), 100u);
    // Starting with "line " shows that no partial line was kept, and the next check that the
    // backup is the very end of the log.
    EXPECT_EQ(backup.rfind("line ", 0), 0u);
    EXPECT_EQ(content.substr(content.size() - backup.size()), backup);
    root.write("small.log", "a\nb\n");
    CommonMethods::backupAndTruncateFile(root.file("small.log"), 100, ".bak");
    EXPECT_EQ(root.read("small.log.bak"), "a\nb\n");
    try {
        CommonMethods::backupAndTruncateFile(root.file("gone.log"), 10);
        ADD_FAILURE();
    } catch (const FileNotFoundError& e) {
        // The message carries only the file's name, not its folder.
        EXPECT_STREQ(e.what(), "File not found: gone.log");
    }
}

TEST(DiskHelpers, Checksum) {
    test::TempInstallRoot root(false);
    root.write("abc", "abc");
    // This is the published SHA-256 test value for "abc", so the check does not depend on the code
    // under test.
    EXPECT_EQ(CommonMethods::getChecksumData(root.file("abc"), "sha256"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CommonMethods::getChecksumData(root.file("missing"), "sha256"), std::nullopt);
    // An unknown algorithm gives the same nullopt as a missing file, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(CommonMethods::getChecksumData(root.file("abc"), "nohash"), std::nullopt);
}

TEST(TimeHelpers, SecondsUntilTargetTime) {
    FakeClock clock;
    auto at = [&](int h, int m, int s) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // Only the time of day is replaced. With tm_isdst at -1, mktime works out itself whether
        // daylight saving applies.
        local.tm_hour = h, local.tm_min = m, local.tm_sec = s, local.tm_isdst = -1;
        clock.setNow(std::chrono::system_clock::from_time_t(std::mktime(&local)));
    };
    at(12, 0, 0);
    EXPECT_DOUBLE_EQ(CommonMethods::getSecondsUntilNextTargetTime(Value("12:05:00"), clock), 300);
    // A target equal to the present moment means the next day. The hour of tolerance allows for
    // days of 23 or 25 hours when the clocks change.
    EXPECT_NEAR(CommonMethods::getSecondsUntilNextTargetTime(Value("12:00:00"), clock), 86400, 3600);
    at(12, 6, 0);
    // The target passed one minute ago, which leaves 86400 - 60 = 86340 seconds.
    EXPECT_NEAR(CommonMethods::getSecondsUntilNextTargetTime(Value("12:05:00"), clock), 86340, 3600);
    clock.advance(std::chrono::milliseconds(250));
    // Fractions count: from 12:06:00.250 to 12:07:00 is 59.75 seconds.
    EXPECT_DOUBLE_EQ(CommonMethods::getSecondsUntilNextTargetTime(Value("12:07:00"), clock), 59.75);
    EXPECT_DOUBLE_EQ(CommonMethods::getSecondsUntilNextTargetTime(clock.now() + std::chrono::seconds(30), clock), 30);

    // Hours and minutes out of range, a missing part, letters, a trailing space and empty text are
    // all value errors; a value that is not text, as below, is a type error.
    for (const char* bad : {"25:00:00", "12:00", "12:60:00", "aa:bb:cc", "12:00:00 ", ""})
        EXPECT_THROW(CommonMethods::getSecondsUntilNextTargetTime(Value(bad), clock), InvalidValueError) << bad;
    try {
        CommonMethods::getSecondsUntilNextTargetTime(Value(5), clock);
        ADD_FAILURE();
    } catch (const InvalidTypeError& e) {
        EXPECT_STREQ(e.what(), "Target time should be a string or a datetime object, but got <class 'int'>");
    }
}

TEST(SystemHelpers, RootUserAndInstallRoot) {
    EXPECT_EQ(CommonMethods::isRootUser(), ::getuid() == 0);
    if (::geteuid() == 0) {
        // A process that has given up root this way cannot get it back, so the change is made in a
        // child and the later tests keep their rights.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setuid(65534) != 0) ::_exit(2);
            ::_exit(CommonMethods::isRootUser() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    test::TempInstallRoot root(false);
    // Each thread writes its own element and both are joined before the reads, so no lock is
    // needed.
    std::string seen[2];
    std::thread a([&] { seen[0] = CommonMethods::getProjectAbsolutePath(); });
    std::thread b([&] { seen[1] = CommonMethods::getProjectAbsolutePath(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], root.path());
    EXPECT_EQ(seen[1], root.path());
}

TEST(SystemHelpers, ContainedPath) {
    test::TempInstallRoot root(false);
    std::filesystem::create_directories(root.file("log/sub"));
    ASSERT_EQ(::symlink("/etc", root.file("log/out").c_str()), 0);
    EXPECT_EQ(CommonMethods::containedPath(root.file("log"), "sub/x"), root.file("log/sub/x"));
    // An absolute path is accepted too, as long as it lies below the base.
    EXPECT_EQ(CommonMethods::containedPath(root.file("log"), root.file("log/sub")), root.file("log/sub"));
    EXPECT_EQ(CommonMethods::containedPath(root.file("log"), "../config"), std::nullopt);
    // "out" is a link to /etc, so the path leaves the base once the link is followed, although its
    // text begins with it.
    EXPECT_EQ(CommonMethods::containedPath(root.file("log"), "out/passwd"), std::nullopt);
    // "logbook" begins with the text "log" but is a sibling folder, so comparing bare string
    // prefixes would wrongly accept it.
    EXPECT_EQ(CommonMethods::containedPath(root.file("log"), root.file("logbook")), std::nullopt);
}

}  // namespace
}  // namespace kelo
