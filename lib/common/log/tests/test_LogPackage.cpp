// The LogDump package and its cap, over real files in a temporary install
// root: additions without a cap, the exact cap, the cut of a file over the
// cap, compressed files that do not fit, and a full disk.
#include "lib/common/log/LogCollect.h"

#include "lib/common/archive/ZipFile.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/log/tests/LogCollectProbe.h"
#include "lib/common/task/Task.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <random>
#include <sys/stat.h>

namespace kelo {
namespace {

constexpr int64_t MIB = LogCollect::MIB;
// packLog gets the path with this stem and without an extension, while collector.package holds the
// name with ".zip". Both are built from STEM so that they name the same archive.
const std::string STEM = "LogDump-20261227090000";

// Bytes that deflate cannot shrink, the same for the same seed.
std::string noise(size_t size, unsigned seed) {
    // The generator's whole state comes from the seed, so a test can call noise(size, seed) again
    // to compare content instead of keeping a copy. With the same seed, a longer result begins
    // with the bytes of a shorter one.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// A failed stat gives -1, which keeps a missing file apart from an empty one of size 0.
int64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> entriesOf(const std::string& archive) {
    // With -Z1, unzip prints one entry name per line in the archive's own order, so callers can
    // check the order of additions as well as the names.
    const ResultPair listed = CommandManage::execCommand({"unzip", "-Z1", archive});
    EXPECT_EQ(listed.code, 0) << listed.message();
    std::vector<std::string> names;
    std::string text = listed.message();
    // Splits at newlines and drops empty lines. For "a\nb" the first pass takes "a" from 0 to 1,
    // the second "b" from 2 to 3, and the start then moves to 4, past the size of 3, which ends
    // the loop.
    for (size_t at = 0; at <= text.size();) {
        // A last line without a newline makes find return npos; the minimum turns that into the
        // end of the text.
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) names.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::string memberOf(const std::string& archive, const std::string& entry) {
    // With -p, unzip writes the entry's bare bytes to its output, so noise can be compared byte
    // for byte.
    return test::runToolOutput({"/usr/bin/unzip", "-p", archive, entry}).second;
}

// GoogleTest builds a new fixture for each test, so root, collector and doneList start fresh. A
// test that loops over several cases shares them between the rounds and has to reset them itself.
class LogPackage : public ::testing::Test {
protected:
    LogPackage() {
        // The work directory lies inside the log directory, as log/collect under log, so sources
        // and package share the same root and go away with it.
        collector.collectPath = root.file("log/collect");
        collector.KelologPath = root.file("log");
        collector.package = STEM + ".zip";
        std::filesystem::create_directories(collector.collectPath);
    }

    // A source file under log/.
    std::string source(const std::string& name, const std::string& content) const {
        root.write("log/" + name, content);
        return root.file("log/" + name);
    }
    // The file is written under log/ first and then packed as dir/name. An empty dir puts the
    // entry at the top of the archive without a leading slash, as "6002.zip" shows in the first
    // test.
    ResultPair add(const std::string& name, const std::string& content, const std::string& dir = "kelolog") {
        return collector.packLog(source(name, content), name, zipPath(), doneList, dir);
    }
    std::string zipPath() const { return collector.collectPath + "/" + STEM; }
    std::string packagePath() const { return zipPath() + ".zip"; }
    // Lists the whole work directory, so comparing it with an exact set also catches leftover
    // backups and temporary copies.
    std::set<std::string> workFiles() const { return test::namesIn(collector.collectPath); }

    // The root is declared before the collector, so it is built first and destroyed last; the
    // collector's paths point into it for the collector's whole life.
    test::TempInstallRoot root{false};
    LogCollect collector;
    LogCollect::DoneList doneList;
};

// MaxLogSizeMib keeps its default here, which is the case without a cap. Compare the tests below,
// which set it to 1 and then expect a different message and a backup file.
TEST_F(LogPackage, WithoutCapEveryFileGoesInWithoutBackups) {
    EXPECT_EQ(add("common.log", "line\n"), ResultPair(200, "Compress log files to " + STEM + ".zip successfully."));
    EXPECT_EQ(workFiles(), std::set<std::string>{STEM + ".zip"});
    // 3 MiB of noise stays about 3 MiB in the archive, well above the 1 MiB cap of the other
    // tests, so a cap applied by mistake would show here.
    EXPECT_TRUE(add("Arc-2026-12-26.zip", noise(3 * MIB, 1)).ok());
    EXPECT_TRUE(add("6002.zip", "task", "").ok());
    EXPECT_EQ(workFiles(), std::set<std::string>{STEM + ".zip"});
    const std::vector<std::string> expected{"kelolog/common.log", "kelolog/Arc-2026-12-26.zip", "6002.zip"};
    // doneList holds entry names, not source paths, and must agree with the archive in both
    // content and order.
    EXPECT_EQ(doneList, expected);
    EXPECT_EQ(entriesOf(packagePath()), expected);
    EXPECT_EQ(test::readText(packagePath()).empty(), false);
    struct stat st {};
    ASSERT_EQ(::stat(packagePath().c_str(), &st), 0);
    // The mask 07777 keeps the special bits along with the permission bits, so the package must be
    // readable by its owner and have no other bit set.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_FALSE(collector.doneFlag);
}

TEST_F(LogPackage, PackageThatMeetsTheCapExactlyStops) {
    collector.MaxLogSizeMib = 1;
    const std::string first = noise(300 * 1024, 2);
    // Finds the second file's size that makes the package exactly 1 MiB.
    const std::string scratch = root.file("scratch");
    std::filesystem::create_directories(scratch);
    // A first guess: 300 KiB and 700 KiB of noise make 1000 KiB, which leaves 24 KiB for the
    // archive's headers and for the correction in the loop.
    size_t secondSize = 700 * 1024;
    int64_t built = 0;
    // Noise does not shrink, so a byte more in the source is about a byte more in the archive and
    // the correction closes in quickly. If a round built 1024500 bytes, 24076 would be missing and
    // the next size would be 716800 + 24076 = 740876. The limit of 40 rounds ends a search that
    // does not settle, and the assertion after the loop reports it.
    for (int round = 0; round < 40; ++round) {
        std::filesystem::remove(scratch + "/p.zip");
        root.write("scratch/first.log", first);
        root.write("scratch/second.log", noise(secondSize, 3));
        // The entry names must be those that add() will produce, because a zip archive stores the
        // names and their length counts towards its size.
        ASSERT_TRUE(ZipFile::compressLogFiles({scratch + "/first.log", scratch + "/second.log"},
                                              std::vector<std::string>{"kelolog/first.log", "kelolog/second.log"},
                                              scratch + "/p.zip")
                        .ok());
        built = sizeOf(scratch + "/p.zip");
        if (built == MIB) break;
        // The difference is negative when the archive came out too large, so the sum is done in
        // signed numbers before it goes back to size_t.
        secondSize = static_cast<size_t>(static_cast<int64_t>(secondSize) + (MIB - built));
    }
    ASSERT_EQ(built, MIB) << "no size found";

    // Below the cap an addition answers with an empty message and leaves a .bak.zip beside the
    // package, unlike the run without a cap.
    EXPECT_EQ(add("first.log", first), ResultPair(200, ""));
    EXPECT_EQ(workFiles(), (std::set<std::string>{STEM + ".zip", STEM + ".bak.zip"}));
    // Reaching the cap exactly ends the collection: the message changes, doneFlag is set and the
    // backup is gone. The second file must still be in the package in full, not cut.
    EXPECT_EQ(add("second.log", noise(secondSize, 3)), ResultPair(200, "Collect log completely."));
    EXPECT_TRUE(collector.doneFlag);
    EXPECT_EQ(sizeOf(packagePath()), MIB);
    EXPECT_EQ(workFiles(), std::set<std::string>{STEM + ".zip"});
    EXPECT_EQ(memberOf(packagePath(), "kelolog/second.log"), noise(secondSize, 3));
}

TEST_F(LogPackage, FileOverTheCapIsCutToItsNewestPart) {
    struct Case {
        std::string earlier;  // a small file added first, or none
    };
    // Runs once with an empty package and once with 100 KiB already in it, since the room left for
    // the large file differs. Both rounds use the same fixture, hence the reset of directory,
    // doneList and doneFlag.
    for (const Case& c : {Case{""}, Case{"boot.log"}}) {
        SCOPED_TRACE(c.earlier);
        std::filesystem::remove_all(collector.collectPath);
        std::filesystem::create_directories(collector.collectPath);
        doneList.clear();
        collector.doneFlag = false;
        collector.MaxLogSizeMib = 1;
        std::vector<std::string> expected;
        if (!c.earlier.empty()) {
            ASSERT_EQ(add(c.earlier, noise(100 * 1024, 4)), ResultPair(200, ""));
            expected.push_back("kelolog/" + c.earlier);
        }
        // 1.5 MiB of noise cannot be compressed below the 1 MiB cap, so the file has to be cut.
        const std::string big = noise(MIB + MIB / 2, 5);
        const ResultPair added = add("common.log", big);
        EXPECT_TRUE(added.ok()) << added.message();
        EXPECT_TRUE(collector.doneFlag);
        expected.push_back("kelolog/common.log");
        EXPECT_EQ(entriesOf(packagePath()), expected);
        const std::string kept = memberOf(packagePath(), "kelolog/common.log");
        // An empty entry would pass the suffix comparison below, because an empty string is the
        // end of any text.
        ASSERT_FALSE(kept.empty());
        EXPECT_LT(kept.size(), big.size());
        // The kept part must be the end of the source. If 1000000 of the 1572864 bytes were kept,
        // the comparison would start at offset 572864.
        EXPECT_EQ(big.substr(big.size() - kept.size()), kept);
        // The cut aims near the cap and not at an exact size, so the package may end up to 16 KiB
        // to either side of it.
        EXPECT_LT(std::abs(sizeOf(packagePath()) - MIB), 16 * 1024) << sizeOf(packagePath());
        EXPECT_EQ(workFiles(), std::set<std::string>{STEM + ".zip"});
    }
}

TEST_F(LogPackage, CompressedFileWithoutRoomIsSkippedAndLaterFilesTried) {
    collector.MaxLogSizeMib = 1;
    ASSERT_EQ(add("common.log", noise(600 * 1024, 6)), ResultPair(200, ""));
    // 600 KiB and another 600 KiB exceed 1024 KiB. A compressed file is left out whole instead of
    // being cut, and the answer is still 200, told apart by its message.
    EXPECT_EQ(add("Arc-2026-12-26.zip", noise(600 * 1024, 7)), ResultPair(200, "Pack log completely."));
    // 600 KiB and 100 KiB fit, so the skipped archive must not have ended the collection; doneFlag
    // stays false for the same reason.
    EXPECT_EQ(add("service.log", noise(100 * 1024, 8)), ResultPair(200, ""));
    EXPECT_FALSE(collector.doneFlag);
    const std::vector<std::string> expected{"kelolog/common.log", "kelolog/service.log"};
    EXPECT_EQ(doneList, expected);
    EXPECT_EQ(entriesOf(packagePath()), expected);
    EXPECT_FALSE(workFiles().count("Arc-2026-12-26.zip"));
}

// Admitted by its size, pushed over the cap by the archive's own headers:
// the package goes back to what it was and never ends above the cap.
TEST_F(LogPackage, CompressedFileOverTheCapByItsHeadersLeavesThePackageAtTheCap) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier);
        std::filesystem::remove_all(collector.collectPath);
        std::filesystem::create_directories(collector.collectPath);
        doneList.clear();
        collector.MaxLogSizeMib = 1;
        std::vector<std::string> expected;
        int64_t present = 0;
        if (earlier) {
            ASSERT_EQ(add("common.log", noise(200 * 1024, 9)), ResultPair(200, ""));
            expected.push_back("kelolog/common.log");
            present = sizeOf(packagePath());
        }
        // The content is exactly as large as the room left: 1 MiB for an empty package, otherwise
        // 1 MiB less the present package. Any header bytes on top then carry the archive over the
        // cap.
        EXPECT_EQ(add("dump.tar.gz", noise(static_cast<size_t>(MIB - present), 10), "tarnlog"),
                  ResultPair(200, "Pack log completely."));
        EXPECT_EQ(doneList, expected);
        EXPECT_FALSE(collector.doneFlag);
        if (earlier) {
            EXPECT_EQ(entriesOf(packagePath()), expected);
            EXPECT_EQ(sizeOf(packagePath()), present);
        } else {
            // With nothing packed earlier, the state to go back to is no package at all, not an
            // empty archive.
            EXPECT_FALSE(std::filesystem::exists(packagePath()));
        }
    }
}

// A work directory on a disk too small for the copies: 507 at once, and for
// a BMC request no upload and the disk's resolution on the task.
TEST(LogPackageDisk, FullDiskStopsTheCollectionWithoutUpload) {
    test::TempInstallRoot root(false);
    test::TestNamespaceOptions options;
    // The small file system is mounted over log/, so the sources must be written inside the
    // namespace run; files written there before would be hidden by the mount.
    options.tmpfs = {{root.file("log"), "size=512k"}};
    test::expectPassed(test::TestNamespace(options).run([&] {
        // Of 512 KiB the source takes 200 KiB. The remaining 312 KiB hold one more copy of that
        // size but not two, and noise gains nothing from compression.
        root.write("log/common.log", noise(200 * 1024, 11));
        root.write("log/service.log", "small\n");
        std::filesystem::create_directories(root.file("log/collect"));
        LogCollect collector;
        collector.collectPath = root.file("log/collect");
        collector.package = STEM + ".zip";
        LogCollect::DoneList doneList;
        const ResultPair full = collector.collLogCommon({"common.log", "service.log"}, root.file("log"),
                                                        root.file("log/collect/") + STEM, doneList, "kelolog");
        EXPECT_EQ(full, ResultPair(507, "The remaining drive space is insufficient for copying process."));
        // service.log is tiny, yet it must not be packed either: the full disk ends the whole run
        // at the first file and leaves no partial copy behind.
        EXPECT_TRUE(doneList.empty());
        EXPECT_TRUE(test::namesIn(root.file("log/collect")).empty());

        Task::resetForTest();
        // The uploader would answer 200 if it were called, so an empty list of hand-overs shows
        // that the upload was not attempted.
        auto uploader = std::make_shared<RecordingUploader>(ResultPair{200, "sent"});
        LogCollectProbe::setUploader(uploader);
        auto request = std::make_shared<LogCollect>();
        // The cap of 1 MiB is larger than the 512 KiB disk, so the disk is the limit that is met
        // first.
        const ResultPair started = request->postRequest(
            Value{{"Type", "Kelo"}, {"TargetDevice", "2001:db8::7"}, {"MaxLogSizeMib", 1}, {"Protocol", "SFTP"},
                  {"Port", 22}, {"User", "u"}, {"Password", "p"}, {"LogPath", "/logs"}});
        ASSERT_TRUE(started.ok()) << started.message();
        // postRequest only reports that the collection started. The workers must be joined before
        // the task, the uploader and the work directory show the final state.
        LogCollectProbe::joinWorkers();
        EXPECT_TRUE(uploader->handOvers().empty());
        const Value task = Task::getTaskObj("6002")->getTaskInfo();
        EXPECT_EQ(task["TaskState"], "Exception");
        EXPECT_EQ(task["Message"], "The remaining drive space is insufficient for copying process.");
        EXPECT_EQ(task["Resolution"], "Check the disk where Kelo is located, release space, and try again.");
        EXPECT_FALSE(root.exists("log/collect"));
        // The uploader and the tasks are shared beyond this test's own objects, so both are put
        // back before the run ends.
        LogCollectProbe::reset();
        Task::resetForTest();
    }));
}

}  // namespace
}  // namespace kelo
