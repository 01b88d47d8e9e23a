// The download engine against a real sshd in a test world, and the CD-ROM
// download from ext2 images on loop devices mounted in the world's own mount
// namespace.
#include "lib/common/transfer/Upload.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "testsupport/FakeAgentRegistration.h"
#include "testsupport/MappedBmc.h"
#include "testsupport/LogCapture.h"
#include "testsupport/SshServer.h"
#include "testsupport/TcpForwarder.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace kelo {

// googletest finds this through argument-dependent lookup when a ResultPair comparison fails. It
// has to stay in kelo itself, as a copy in the anonymous namespace below would not be found.
inline void PrintTo(const ResultPair& result, std::ostream* out) { *out << result.toValue().dump(); }

namespace {

constexpr const char* USER = "keloget";
constexpr const char* PASSWORD = "An0ther-pass";
// One number serves as TaskId, status slot and worker registration, so the download under test,
// its slot and its worker mark belong together.
constexpr int64_t SLOT = 7002;

// The account made here is the one fill() logs in with, so a test that downloads over SFTP has to
// run inside this world.
void runWorld(const std::function<void()>& body) {
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{USER, PASSWORD}});
    test::expectPassed(test::TestNamespace(options).run(body));
}

// A tmpfs of that size on a fresh folder of the world.
struct SmallDisk {
    // Destroyed after the body of ~SmallDisk has run, so the folder is removed only once the tmpfs
    // is off it.
    test::TempDir dir{"/tmp/kelo-disk-"};
    explicit SmallDisk(const std::string& size, unsigned long flags = MS_NOSUID | MS_NODEV) {
        // A constructor has no result to return, so a failed mount is recorded as a test failure
        // and the object still exists. MS_NODEV in the default flags forbids opening device nodes,
        // which is why the CD-ROM test passes its own flags.
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", flags, ("size=" + size).c_str()) != 0)
            ADD_FAILURE() << "tmpfs on " << dir.path();
    }
    // MNT_DETACH takes the mount out of the tree even while something still has a file open on it.
    ~SmallDisk() { ::umount2(dir.path().c_str(), MNT_DETACH); }
};

// ftruncate sets the length without allocating blocks, so a file of 6 GiB costs no disk space
// while the server still reports its full size.
std::string sized(const test::SftpFolder& dir, const std::string& name, off_t size) {
    const std::string path = dir.file(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) ADD_FAILURE() << "sparse file " << path;
    ::close(fd);
    return path;
}

// A download object filled as its users fill it: server, login, slot, lists.
void fill(Upload& download, const std::string& server, const std::string& port, std::vector<std::string> sources,
          std::vector<std::string> destinations, const std::string& dstPath = {}) {
    download.ServerIP = server;
    download.ServerPort = port;
    download.setCredentials(USER, PASSWORD);
    download.TaskId = SLOT;
    download.srcURIList = std::move(sources);
    download.dstURIList = std::move(destinations);
    // Tests that get as far as the transfer pass the folder of their destinations; those that end
    // at the port mapping leave this empty.
    download.dstPath = dstPath;
}

TEST(UploadTest, SftpChecksBeforeAnyByteAndDownload) {
    // Asked outside runWorld because GTEST_SKIP only returns from the function it stands in;
    // inside the lambda it would end the lambda and not the test.
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        test::TempInstallRoot root;
        test::SshServer server;
        test::SftpFolder remote;
        // Sizes from sparse files: no byte of them is ever written.
        const std::string big = sized(remote, "big.iso", 6442450944);
        // 6 * 1024^3 is 6442450944, the size of big.iso. This file is one byte longer, so the two
        // sit on either side of the limit: the first passes the size check and fails on storage,
        // the second fails on size.
        const std::string bigger = sized(remote, "bigger.iso", 6442450945);
        const std::string empty = sized(remote, "empty.zip", 0);
        const std::string small = remote.put("small.zip", std::string(300 * 1024, 'k'));
        // The link points to a file that downloads well on its own, so its refusal can only come
        // from being a link.
        const std::string link = remote.file("link.zip");
        ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);
        // 1 MiB holds the 300 KiB of small.zip at ratio 1. At ratio 4 the case expects a refusal,
        // in keeping with 4 * 300 = 1200 KiB against 1024.
        SmallDisk disk("1m");
        UpgradeStatus::createSlot(SLOT);

        struct Case {
            std::vector<std::string> sources;
            std::vector<std::string> destinations;
            int64_t ratio;
            ResultPair expected;
        };
        const std::string target = disk.dir.file("out");
        // The successful case has to stay last: all cases share one target, and a file left by an
        // earlier success would break the check that a refused download wrote nothing.
        const std::vector<Case> cases{
            {{big}, {target}, 1, {400, "Not enough storage available."}},  // past the size limit
            {{bigger}, {target}, 1, {400, "FileSize(6442450945) is greater than 6G."}},
            {{empty}, {target}, 1, {400, "Total size of files is zero."}},
            {{small}, {target}, 4, {400, "Not enough storage available."}},
            {{link}, {target}, 1, {400, "remote file path is not a valid path."}},
            {{remote.file("missing.zip")}, {target}, 1,
             {400, "Failed to check whether remote file path is a valid path."}},
            {{small, empty}, {target}, 1,
             {400, "Number of src files[['" + small + "', '" + empty + "']] is not equal to dest files[['" + target +
                       "']]."}},
            {{small}, {target}, 1, {200, "Download File successfully."}},
        };
        for (const auto& c : cases) {
            Upload download;
            fill(download, "127.0.0.1", std::to_string(server.port()), c.sources, c.destinations, disk.dir.path());
            download.compressRatio = c.ratio;
            auto worker = std::make_shared<Upload::WorkerMark>();
            Upload::registerExecThread(SLOT, worker);
            EXPECT_EQ(download.execSftpDownload(false), c.expected) << c.sources.front();
            // Looked at before the worker is unregistered, so it is the download itself that must
            // have ended its watch, not the cleanup in the next line.
            EXPECT_FALSE(Upload::hasWatch(SLOT));
            Upload::unregisterExecThread(SLOT);
            if (c.expected.code == 200) {
                EXPECT_EQ(test::readText(target), std::string(300 * 1024, 'k'));
                struct stat st {};
                ASSERT_EQ(::stat(target.c_str(), &st), 0);
                // The mask drops the file type bits of st_mode and leaves the permissions: owner
                // reads and writes, group reads, others nothing.
                EXPECT_EQ(st.st_mode & 0777, 0640u);
            } else {
                // Nothing of a refused download reached the disk.
                EXPECT_FALSE(std::filesystem::exists(target)) << c.sources.front();
            }
        }
    });
}

TEST(UploadTest, AFileLongerThanItsCheckedSizeStopsThereAndFails) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        test::TempInstallRoot root;
        test::SshServer server;
        test::SftpFolder remote;
        const std::string head = remote.put("head.zip", std::string(300 * 1024, 'k'));
        const std::string grows = remote.put("grows.zip", std::string(100 * 1024, 'g'));
        // The file grows after its size was checked: every time the server
        // opens the first file (the sizes of all are checked before it, the
        // second is fetched after it), a block is added to the second.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Added after remote.put has written the file, so the opens made while creating it are not
        // seen and only later ones wake the feeder.
        ASSERT_GE(::inotify_add_watch(watch, head.c_str(), IN_OPEN), 0);
        // The feeder sleeps in poll without a time limit; writing to this descriptor is what ends
        // it.
        const int stop = ::eventfd(0, EFD_CLOEXEC);
        std::atomic<int> grown{0};
        std::thread feeder([&] {
            const std::string block(64 * 1024, 'g');
            for (;;) {
                pollfd waits[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
                // The stop descriptor is tested before the events are read, so once the test has
                // asked for the end no further block is added, even if an open is still queued.
                if (::poll(waits, 2, -1) <= 0 || waits[1].revents) return;
                char events[4096];
                // One read takes all the queued events that fit, so grown counts wake-ups rather
                // than single opens.
                if (::read(watch, events, sizeof events) <= 0) return;
                // The temporary stream is closed at the end of the statement, so the block is in
                // the file before grown goes up. The first wake-up takes the file from 100 to 164
                // KiB, a second one to 228, so a size checked anew is outgrown again.
                std::ofstream(grows, std::ios::app) << block;
                ++grown;
            }
        });
        // Far more room than both files need even after growing, so the failure cannot come from
        // the storage check.
        SmallDisk disk("8m");
        UpgradeStatus::createSlot(SLOT);
        // Makes the pauses between attempts return at once. The sleeper is static state, hence the
        // reset with nullptr after the download.
        BaseLibClass::setSleeperForTest([](Clock::Duration) {});
        Upload download;
        const std::string first = disk.dir.file("head.zip");
        const std::string second = disk.dir.file("grows.zip");
        fill(download, "127.0.0.1", std::to_string(server.port()), {head, grows}, {first, second}, disk.dir.path());
        auto worker = std::make_shared<Upload::WorkerMark>();
        Upload::registerExecThread(SLOT, worker);
        test::LogCapture logs;
        const ResultPair result = download.execSftpDownload(false);
        Upload::unregisterExecThread(SLOT);
        BaseLibClass::setSleeperForTest(nullptr);
        const uint64_t one = 1;
        // Must come before the join, which would otherwise wait forever for a thread asleep in
        // poll.
        ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        // Joined before the descriptors are closed, as the feeder polls both, and before grown is
        // read for its final value.
        feeder.join();
        ::close(watch);
        ::close(stop);
        // Each attempt stops at its first block past the size it checked and
        // leaves no file; the reply stays the download's own, the log names
        // the bound.
        EXPECT_EQ(result, ResultPair(400, "Execute upload exception."));
        EXPECT_FALSE(std::filesystem::exists(second));
        // The feeder wakes on opens of the first file, so this count also shows that each attempt
        // starts again from the head of the list and not from the file that failed.
        EXPECT_EQ(grown.load(), Upload::DOWNLOAD_ATTEMPTS);
        EXPECT_EQ(logs.countContaining("SFTP download of " + grows + " on 127.0.0.1:" + std::to_string(server.port()) +
                                       " failed: size bound (the remote file is longer than its checked size "),
                  static_cast<size_t>(Upload::DOWNLOAD_ATTEMPTS));
    });
}

TEST(UploadTest, RefusedMappingEndsTheDownloadAtOnce) {
    test::TempInstallRoot root;
    BaseLibClass::setSleeperForTest([](Clock::Duration) {});
    Upload download;
    // The server is a documentation address and no world is built: the download has to end before
    // it connects anywhere.
    fill(download, "192.0.2.10", "22", {"/pkg.zip"}, {root.file("download/pkg.zip")});
    test::LogCapture logs;
    // No registration with the BMC: the mapping is refused.
    EXPECT_EQ(download.execSftpDownload(true), ResultPair(400, "Create mapping port failed."));
    // The reply alone could also follow a series of failed attempts; the absent retry line proves
    // there was just one.
    EXPECT_EQ(logs.countContaining("Download file retry"), 0u);
    BaseLibClass::setSleeperForTest(nullptr);
}

TEST(UploadTest, StalledTransferLosesItsMappingAndIsTriedAgain) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        test::TempInstallRoot root;
        test::SshServer server;
        test::SftpFolder remote;
        const std::string content(100 * 1024, 'm');
        const std::string file = remote.put("pkg.zip", content);
        test::TempDir local("/tmp/kelo-local-");
        UpgradeStatus::createSlot(SLOT);

        test::MappedBmc bmc;
        test::TcpForwarder forwarder(server.port());
        // The first mapping's third connection (after the link and size
        // checks, the transfer) gets no byte through.
        forwarder.hold(3);
        // The first callback opens the forwarder and returns its port for an added mapping, the
        // second cuts it off for a deleted one. That cut breaks the held connection, which is what
        // frees the stalled transfer for its next attempt.
        bmc.answer(
            [&] {
                forwarder.listen();
                return static_cast<uint16_t>(forwarder.port());
            },
            [&] { forwarder.drop(); });

        Upload download;
        // Nothing answers at this address and port; the download can succeed only by going through
        // the mapped local port.
        fill(download, "192.0.2.50", "22", {file}, {local.file("pkg.zip")}, local.path());
        auto worker = std::make_shared<Upload::WorkerMark>();
        Upload::registerExecThread(SLOT, worker);
        test::LogCapture logs;
        // Runs on its own thread because this one has to move the clock meanwhile. The future is
        // declared after everything the lambda refers to, so its destructor waits for the download
        // before those objects go.
        auto result = std::async(std::launch::async, [&] { return download.execSftpDownload(true); });
        // The watch's passes, one clock step each, until the mapping goes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Two commands sent means the first mapping was added and deleted. The deadline is on the
        // real clock, since the one in bmc moves only when it is advanced.
        while (bmc.sent().size() < 2 && std::chrono::steady_clock::now() < deadline) {
            // The clock moves only when somebody is asleep on it; a step taken before the watch
            // has gone to sleep would not count towards its wait.
            if (bmc.clock.awaitSleepers(1, std::chrono::milliseconds(10))) bmc.clock.advance(Upload::WATCH_INTERVAL);
        }
        EXPECT_EQ(result.get(), ResultPair(200, "Download File successfully."));
        Upload::unregisterExecThread(SLOT);
        EXPECT_EQ(bmc.sent(), (std::vector<std::string>{"add", "delete", "add", "delete"}));
        EXPECT_EQ(logs.count("The download progress is not updated for a long time,The port mapping will be cleared."),
                  1u);
        EXPECT_EQ(logs.count("Download file retry, remaining times is 2."), 1u);
        EXPECT_EQ(test::readText(local.file("pkg.zip")), content);
        // Two attempts of three connections each: link check, size check and transfer. The held
        // one is the third of the six.
        EXPECT_EQ(forwarder.accepted(), 6);
        // The key is kept under the server asked for, not the local port.
        EXPECT_NE(test::readText(installPath("config/sftp_known_hosts")).find("192.0.2.50 " + server.publicKey()),
                  std::string::npos);
        // The table is static, and an entry left in it would make a download from another server
        // wait, as the next test shows.
        EXPECT_TRUE(BaseLibClass::portMapDict().empty());
    });
}

TEST(UploadTest, SecondServerGivesUpAfterTheMappingWait) {
    test::TempInstallRoot root;
    test::MappedBmc bmc;
    bmc.answer([] { return static_cast<uint16_t>(40000); }, [] {});
    // Takes the mapping for a first server and never gives it back, so the download below, which
    // asks for another server, finds it busy.
    ASSERT_EQ(BaseLibClass::createMappingPort("192.0.2.60", "22").code, 200);
    const auto started = bmc.clock.monotonic();
    Upload download;
    fill(download, "192.0.2.61", "22", {"/pkg.zip"}, {root.file("download/pkg.zip")});
    EXPECT_EQ(download.execSftpDownload(true), ResultPair(400, "Create mapping port failed."));
    // The wait is measured on the clock of bmc, so the limit can pass without the test taking that
    // long.
    EXPECT_GE(bmc.clock.monotonic() - started, BaseLibClass::PORT_MAP_BUSY_LIMIT);
    // The second server was refused before any command went out for it, and the mapping of the
    // first was not deleted to make room.
    EXPECT_EQ(bmc.sent(), std::vector<std::string>{"add"});
}

// An ext2 image of the files (path below the image, content).
std::string image(const test::TempDir& dir, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    // Staging folder and image take their names from the same argument, so several images can
    // share one work folder as long as their names differ.
    const std::string tree = dir.file(name + ".d");
    std::filesystem::create_directories(tree);
    for (const auto& [path, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(tree + "/" + path).parent_path());
        std::ofstream(tree + "/" + path) << content;
    }
    const std::string file = dir.file(name + ".img");
    // mke2fs copies the tree into the image through -d, so nothing needs mounting here. -F lets it
    // work on a regular file instead of a block device, and 1M is the size of the file system.
    if (test::runTool({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext2", "-d", tree, file, "1M"}) != 0)
        ADD_FAILURE() << "mke2fs " << file;
    return file;
}

// A loop device of the image (on the host's /dev, which losetup needs), and
// its block node in the test's dev root.
struct LoopNode {
    // Stays empty when losetup fails; the test asserts on that, and the destructor then has
    // nothing to detach.
    std::string loop;
    LoopNode(const std::string& imageFile, const std::string& node) {
        auto [status, out] = test::runToolOutput({"/usr/sbin/losetup", "-f", "--show", imageFile});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        if (status != 0) {
            ADD_FAILURE() << "losetup " << imageFile;
            return;
        }
        // Stored before the node is made, so the loop device is detached even if mknod fails.
        loop = out;
        struct stat st {};
        // The kernel goes by the device number, not the name: a node with the st_rdev of the loop
        // device reaches the same image under the name sr1 or sr2.
        if (::stat(loop.c_str(), &st) != 0 || ::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0)
            ADD_FAILURE() << "block node " << node;
    }
    ~LoopNode() {
        if (!loop.empty()) test::runTool({"/usr/sbin/losetup", "-d", loop});
    }
};

bool mountedAnywhereBelow(const std::string& folder) {
    // A plain text search through the mounts of this process's own namespace. Any path that
    // contains the folder counts as a hit, so it is the answer false that proves something.
    return test::readText("/proc/self/mountinfo").find(folder) != std::string::npos;
}

TEST(UploadTest, CdromDownload) {
    runWorld([] {
        test::TempInstallRoot root;
        test::TempDir work("/tmp/kelo-cd-");
        // The dev root on a tmpfs of its own: the one below /tmp may not
        // allow device nodes.
        SmallDisk devRoot("1m", MS_NOSUID);
        Linux::HostPaths::setRootsForTest({.dev = devRoot.dir.path()});
        UpgradeStatus::createSlot(SLOT);
        const std::string mountPoint = installPath("log/mount");
        const std::string dest = work.file("dest");
        std::filesystem::create_directories(dest);

        // Besides running one download, this checks after each run, successful or not, that the
        // image is unmounted and the mount folder removed. The destinations are bare file names,
        // so sub/inner.zip is to arrive as inner.zip directly in dest.
        const auto download = [&](std::vector<std::string> sources) {
            Upload cd;
            cd.TaskId = SLOT;
            cd.srcURIList = std::move(sources);
            cd.dstURIList.clear();
            for (const auto& source : cd.srcURIList)
                cd.dstURIList.push_back(std::filesystem::path(source).filename().string());
            auto worker = std::make_shared<Upload::WorkerMark>();
            Upload::registerExecThread(SLOT, worker);
            const ResultPair result = cd.execCdromDownload(dest);
            Upload::unregisterExecThread(SLOT);
            EXPECT_FALSE(mountedAnywhereBelow(mountPoint));
            EXPECT_FALSE(std::filesystem::exists(mountPoint));
            return result;
        };
        // Run before any sr node exists, to get the answer for a machine without a drive.
        EXPECT_EQ(download({"/pkg.iso"}), ResultPair(400, "No image can be mounted."));

        // sr0 is no file system; sr1 lacks the file; sr2 holds it.
        std::ofstream(devRoot.dir.file("sr0")) << "";
        LoopNode first(image(work, "first", {{"other.iso", "other"}, {"escape/readme.iso", "x"}}),
                       devRoot.dir.file("sr1"));
        // The folder sub and the file pkg.iso in the root of this image matter for the last loop,
        // which tries to leave the image through the one and names the other.
        LoopNode second(image(work, "second", {{"pkg.iso", "the image"}, {"sub/inner.zip", "inner"}}),
                        devRoot.dir.file("sr2"));
        ASSERT_FALSE(first.loop.empty());
        ASSERT_FALSE(second.loop.empty());

        // Both files are only on sr2, so the search must go on past a device that does not mount
        // and one that lacks them. One source has a leading slash and the other none, and both are
        // found.
        EXPECT_EQ(download({"/pkg.iso", "sub/inner.zip"}), ResultPair(200, ""));
        EXPECT_EQ(test::readText(dest + "/pkg.iso"), "the image");
        EXPECT_EQ(test::readText(dest + "/inner.zip"), "inner");
        struct stat st {};
        ASSERT_EQ(::stat((dest + "/pkg.iso").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);

        // Paths that leave the mount point count as missing on every device.
        for (const char* outside : {"/../../../etc/hostname", "/sub/../../pkg.iso"}) {
            // In /sub/../../pkg.iso the first step up returns to the root of the image and the
            // second leaves it. Code that simply stopped at the root would find the real pkg.iso
            // there and wrongly succeed.
            EXPECT_EQ(download({outside}),
                      ResultPair(400, "The required file cannot be found when the image is mounted."))
                << outside;
        }
        Linux::HostPaths::resetRootsForTest();
    });
}

}  // namespace
}  // namespace kelo
