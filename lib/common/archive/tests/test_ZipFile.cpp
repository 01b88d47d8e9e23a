/*
 * Packs and unpacks small archives through the static ZipFile functions and checks the files,
 * modes, return values and log lines that result. makeZip and makeTarGz build the inputs straight
 * from libzip and libarchive, so a test can store names and modes that ZipFile has to refuse.
 * zipNames, zipStat and gunzip read results back without ZipFile, and the unzip, tar and stat
 * commands give a second opinion. Tests run in the fixture's work directory with a capture on the
 * common logger. A refusal is usually checked twice: by the false return, and by the tree that
 * must not have appeared.
 */
#include "lib/common/archive/ZipFile.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <archive.h>
#include <archive_entry.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

// An aggregate, so tests write members as brace lists and leave the tail at its defaults: {"a",
// "1"} is a regular file with mode 0100644.
struct ZipMember {
    std::string name;
    std::string data;
    uint32_t mode = 0100644;  // st_mode form, stored in the upper 16 bits
    bool directory = false;
};

// Writes a zip exactly as given, names and modes unchecked.
void makeZip(const std::string& path, const std::vector<ZipMember>& members) {
    int err = 0;
    // ZIP_TRUNCATE discards an archive already at the path, so a loop can reuse one file name, as
    // the traversal test does with bad.zip.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
    // checks.
    ASSERT_NE(za, nullptr);
    for (const auto& m : members) {
        zip_int64_t idx;
        if (m.directory) {
            idx = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The last argument 0 leaves the bytes owned by members. libzip reads them only in
            // zip_close, so the vector has to outlive that call.
            zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
            idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_RAW);
        }
        ASSERT_GE(idx, 0) << m.name << ": " << zip_strerror(za);
        // Unix zips keep st_mode in the upper half of the external attributes: 0100644 is 0x81A4
        // and is stored as 0x81A40000.
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, m.mode << 16);
    }
    ASSERT_EQ(zip_close(za), 0);
}

// Names come back in archive order, so tests can compare the order too. An archive that does not
// open records a failure and gives an empty list.
std::vector<std::string> zipNames(const std::string& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr);
    std::vector<std::string> names;
    if (!za) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_discard(za);
    return names;
}

zip_stat_t zipStat(const std::string& path, const std::string& name) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    zip_stat_t st;
    // Initialised before anything can fail, so that an early return hands back a struct with no
    // field marked valid instead of garbage.
    zip_stat_init(&st);
    EXPECT_NE(za, nullptr);
    if (!za) return st;
    // With flags 0 the whole name has to match, so "a.log" does not find "dir/a.log".
    EXPECT_EQ(zip_stat(za, name.c_str(), 0, &st), 0) << name;
    zip_discard(za);
    return st;
}

// The constructor is not explicit and everything but the name has a default, so {"ok"} in a member
// list is an empty regular file with mode 0644.
struct TarMemberSpec {
    TarMemberSpec(std::string n, mode_t t = AE_IFREG, std::string d = "", mode_t p = 0644, std::string l = "")
        : name(std::move(n)), type(t), data(std::move(d)), perm(p), link(std::move(l)) {}
    std::string name;
    mode_t type;
    std::string data;
    mode_t perm;
    std::string link;  // symlink target or hard-link name
};

void makeTarGz(const std::string& path, const std::vector<TarMemberSpec>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The GNU format carries names beyond the 100 bytes of the header's name field in an extra
    // entry, which the 255 and 256 character names need.
    archive_write_set_format_gnutar(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.perm);
        archive_entry_set_mtime(e, 1700000000, 0);
        // The entry type decides what link means: with AE_IFLNK it is a symbolic target, with any
        // other type a hard link. So {"h", AE_IFREG, "", 0644, "ok"} is a hard link to ok and not
        // a file.
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        else if (!m.link.empty()) archive_entry_set_hardlink(e, m.link.c_str());
        // The header's size is a promise for the bytes that follow, so links, directories and
        // fifos must say 0.
        const int64_t size = m.type == AE_IFREG && m.link.empty() ? static_cast<int64_t>(m.data.size()) : 0;
        archive_entry_set_size(e, size);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << archive_error_string(a);
        if (size > 0) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// The tar stream inside a gzip file.
std::string gunzip(const std::string& path) {
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    // The raw format hands out whatever the gzip filter yields as one member. A tar reader would
    // consume the header blocks that the caller wants to look at.
    archive_read_support_format_raw(a);
    std::string out;
    archive_entry* e = nullptr;
    if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK &&
        archive_read_next_header(a, &e) == ARCHIVE_OK) {
        char buf[8192];
        // Zero is the end and a negative value an error. Both end the loop, so a broken stream
        // gives a shorter string and no failure here.
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    archive_read_free(a);
    return out;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits, which the tests on stripping them need to see.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The mode is set by chmod after the write, because chmod ignores the umask while file creation
// does not. The stream is a temporary, closed before chmod runs.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a match with non-empty text also shows
// that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below dir, as relative paths.
std::set<std::string> treeOf(const std::string& dir) {
    std::set<std::string> out;
    // A missing directory counts as empty, so a refusal test passes whether or not the target
    // itself was created.
    if (!fs::exists(dir)) return out;
    // Directories are listed as well as files, so an empty set means that nothing at all was made
    // below dir.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// The member order matters: work is built from root, so root has to be declared before it.
class ZipFileTest : public ::testing::Test {
protected:
    ZipFileTest() : root(false), work(root.file("work")), capture(log::commonLogger()) {
        fs::create_directories(work);
    }
    std::string path(const std::string& rel) const { return work + "/" + rel; }

    test::TempInstallRoot root;
    std::string work;
    test::LogCapture capture;
};

TEST_F(ZipFileTest, ZipDirStoresFilesRelativeTopDownWithModesAndUnpacksThem) {
    writeFile(path("src/top.txt"), "top\n", 0755);
    writeFile(path("src/sub/inner.txt"), "inner\n", 0600);
    writeFile(path("src/sub/deeper/z"), std::string(100000, 'z'), 0640);
    fs::create_directories(path("src/empty"));
    const time_t stamp = 1700000000;  // even: DOS times have two-second steps
    struct utimbuf times {stamp, stamp};
    ::utime(path("src/top.txt").c_str(), &times);

    ZipFile::zip_dir(path("src"), path("pkg.zip"));

    const auto listed = CommandManage::execCommand({"unzip", "-Z1", path("pkg.zip")});
    ASSERT_EQ(listed.code, 0) << listed.message();
    // Names are relative to src, a directory's own files come before those deeper down, and
    // src/empty has no entry at all.
    EXPECT_EQ(listed.message(), "top.txt\nsub/inner.txt\nsub/deeper/z");
    const auto top = zipStat(path("pkg.zip"), "top.txt");
    EXPECT_EQ(top.mtime, stamp);
    EXPECT_EQ(zipStat(path("pkg.zip"), "sub/deeper/z").comp_method, ZIP_CM_DEFLATE);

    ASSERT_TRUE(ZipFile::unzip_file(path("pkg.zip"), path("out")));
    // The target directory follows the umask, so the test reads it: 0750 stays 0750 under 027 but
    // becomes 0700 under 077. The members' modes below are expected exactly as stored.
    EXPECT_EQ(modeOf(path("out")), 0750u & ~FileUtil::currentUmask());
    EXPECT_EQ(readFile(path("out/sub/deeper/z")), std::string(100000, 'z'));
    EXPECT_EQ(modeOf(path("out/top.txt")), 0755u);
    EXPECT_EQ(modeOf(path("out/sub/inner.txt")), 0600u);
    EXPECT_EQ(modeOf(path("out/sub/deeper/z")), 0640u);
    EXPECT_FALSE(fs::exists(path("out/empty")));
}

TEST_F(ZipFileTest, UnzipRefusesTraversalNamesAndWritesNothingOutside) {
    // Each name has ".." as a whole component or starts at the root. "a/b/../c" would stay inside
    // the target and is refused all the same, and in "\\..\\x" the backslashes count as
    // separators.
    const std::vector<std::string> refused = {"../x", "/abs", "a/../../x", "a/b/../c", "\\..\\x", "a/..", ".."};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        // name refers into the vector, so the pointer difference is its index and each case
        // unpacks into a fresh target: t-0, t-1 and so on.
        const std::string target = path("t-" + std::to_string(&name - refused.data()));
        makeZip(path("bad.zip"), {{"first", "1"}, {name, "evil"}, {"after", "2"}});
        test::LogCapture local(log::commonLogger());
        EXPECT_FALSE(ZipFile::unzip_file(path("bad.zip"), target));
        EXPECT_TRUE(local.contains("File access denied, illegal syntax used in filename: " + name, log::Level::Error));
        // Members before the refused one stay; nothing after it, nothing outside.
        EXPECT_EQ(treeOf(target), std::set<std::string>{"first"});
    }
    // From work/t-0, a followed "../x" would land at work/x, which this listing would show as "x".
    EXPECT_EQ(treeOf(work).count("x"), 0u);
    EXPECT_FALSE(fs::exists("/abs"));

    // Two dots within a longer component are an ordinary name, and a backslash becomes a directory
    // separator on disk.
    makeZip(path("ok.zip"), {{"a..b", "fine"}, {"dir\\inner", "slashed"}});
    ASSERT_TRUE(ZipFile::unzip_file(path("ok.zip"), path("ok")));
    EXPECT_EQ(readFile(path("ok/a..b")), "fine");
    EXPECT_EQ(readFile(path("ok/dir/inner")), "slashed");
}

TEST_F(ZipFileTest, UnzipKeepsPermissionBitsOnly) {
    // 0106755 is a regular file with set-user-id, set-group-id and 0755; 0101777 has the sticky
    // bit on top of 0777. The file type and those special bits must not reach the disk.
    makeZip(path("m.zip"), {{"exec", "x", 0100755}, {"none", "n", 0}, {"setid", "s", 0106755}, {"sticky", "t", 0101777}});
    ASSERT_TRUE(ZipFile::unzip_file(path("m.zip"), path("out")));
    EXPECT_EQ(modeOf(path("out/exec")), 0755u);
    // A stored mode of 0 carries no permissions, and the file then gets 0600 instead of staying
    // unreadable to its owner.
    EXPECT_EQ(modeOf(path("out/none")), 0600u);
    EXPECT_EQ(modeOf(path("out/setid")), 0755u);
    EXPECT_EQ(modeOf(path("out/sticky")), 0777u);
}

TEST_F(ZipFileTest, UnzipNeverWritesThroughLinks) {
    fs::create_directories(path("outside"));
    // A link left in the target, and a package that writes through it.
    fs::create_directories(path("target"));
    fs::create_symlink(path("outside"), path("target/link"));
    // The archive holds no link and no "..", so a check of its names alone would pass it. Only the
    // link already on disk leads outside, and that has to be noticed while unpacking.
    makeZip(path("via.zip"), {{"link/x", "evil"}});
    EXPECT_FALSE(ZipFile::unzip_file(path("via.zip"), path("target")));
    EXPECT_TRUE(capture.contains("unzip_file exception zipFileName:" + path("via.zip"), log::Level::Error));
    // A link member, alone or with a file through it: refused before
    // anything is written, never a plain file holding the target's name.
    for (const std::vector<ZipMember>& members :
         {std::vector<ZipMember>{{"first", "1"}, {"l", path("outside"), 0120777}},
          std::vector<ZipMember>{{"l", path("outside"), 0120777}, {"l/x", "evil"}}}) {
        // The type bits in 0120777 mark the member as a symbolic link, and its data is the link's
        // target.
        makeZip(path("member.zip"), members);
        test::LogCapture local(log::commonLogger());
        EXPECT_FALSE(ZipFile::unzip_file(path("member.zip"), path("target2")));
        EXPECT_TRUE(local.contains("File access denied,illegal file : contain soft link. ", log::Level::Error));
        // Even "first", stored ahead of the link, is absent. A refused name behaves differently:
        // there the members before it stay.
        EXPECT_TRUE(treeOf(path("target2")).empty());
    }
    // A link in place of a member's file.
    fs::create_directories(path("target3"));
    // The link dangles, since outside/victim does not exist. Creating f through it would create
    // victim, which the last check of this test would find.
    fs::create_symlink(path("outside/victim"), path("target3/f"));
    makeZip(path("file.zip"), {{"f", "evil"}});
    EXPECT_FALSE(ZipFile::unzip_file(path("file.zip"), path("target3")));
    EXPECT_TRUE(treeOf(path("outside")).empty());
}

TEST_F(ZipFileTest, UnzipLimitsCountAndInflatedSizeBeforeWriting) {
    makeZip(path("three.zip"), {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // The limits are the number of files and then the total of inflated bytes. Three members are
    // over 2.
    EXPECT_FALSE(ZipFile::unzip_file(path("three.zip"), path("count"), {2, 1000}));
    EXPECT_TRUE(capture.contains("The number of files in the " + path("three.zip") + " exceeds 2.", log::Level::Error));
    EXPECT_TRUE(treeOf(path("count")).empty());
    // The limit is inclusive: three files pass a limit of 3.
    EXPECT_TRUE(ZipFile::unzip_file(path("three.zip"), path("count3"), {3, 1000}));

    // 101 bytes in all, highly compressible; the limit is on what inflates.
    makeZip(path("big.zip"), {{"a", std::string(60, 'a')}, {"b", std::string(41, 'b')}});
    // 60 + 41 is 101, one over the limit, while neither member exceeds it alone, so the sizes have
    // to be added up.
    EXPECT_FALSE(ZipFile::unzip_file(path("big.zip"), path("size"), {10, 100}));
    EXPECT_TRUE(capture.contains("zipFileName:" + path("big.zip") + " is larger than 6GB,stop unzip.", log::Level::Error));
    EXPECT_TRUE(treeOf(path("size")).empty());
    EXPECT_TRUE(ZipFile::unzip_file(path("big.zip"), path("size101"), {10, 101}));
}

TEST_F(ZipFileTest, UnzipDirectoryMembersAndFailures) {
    makeZip(path("d.zip"), {{"d/", "", 040755, true}, {"d/f", "x"}});
    ASSERT_TRUE(ZipFile::unzip_file(path("d.zip"), path("out")));
    EXPECT_TRUE(fs::is_directory(path("out/d")));
    // A directory member that exists already is a failure.
    EXPECT_FALSE(ZipFile::unzip_file(path("d.zip"), path("out")));
    // Not a zip; target's parent missing.
    writeFile(path("junk.zip"), "not a zip");
    EXPECT_FALSE(ZipFile::unzip_file(path("junk.zip"), path("j")));
    // Unpacking creates the target directory itself, as with out above, but not a missing chain of
    // parents.
    EXPECT_FALSE(ZipFile::unzip_file(path("d.zip"), path("no/such/parent")));
}

TEST_F(ZipFileTest, CompressLogFilesAppendsDeletesAndSealsThePackage) {
    // An empty list, or a name list of another length than the file list, is a caller's error and
    // throws. Trouble with the files themselves comes back as a result with code 400.
    EXPECT_THROW(ZipFile::compressLogFiles({}, std::nullopt, path("p.zip")), std::invalid_argument);
    EXPECT_THROW(ZipFile::compressLogFiles({path("a"), path("b")}, std::vector<std::string>{"one"}, path("p.zip")),
                 std::invalid_argument);

    writeFile(path("log/a.log.2024-01-01"), std::string(5000, 'a'));
    writeFile(path("log/b.log.2024-01-01"), "b\n");
    // Without a name list each member takes its file's base name.
    auto r = ZipFile::compressLogFiles({path("log/a.log.2024-01-01"), path("log/b.log.2024-01-01")}, std::nullopt,
                                       path("log/pkg.zip"));
    EXPECT_EQ(r, ResultPair(200, "Compress log files to pkg.zip successfully."));
    EXPECT_FALSE(fs::exists(path("log/a.log.2024-01-01")));
    EXPECT_FALSE(fs::exists(path("log/b.log.2024-01-01")));
    // Only a run that stored every file seals the package with 0400; the failed run further down
    // leaves it at 0640.
    EXPECT_EQ(modeOf(path("log/pkg.zip")), 0400u);
    EXPECT_EQ(zipStat(path("log/pkg.zip"), "a.log.2024-01-01").comp_method, ZIP_CM_DEFLATE);
    const auto st = CommandManage::execCommand({"stat", "-c", "%a", path("log/pkg.zip")});
    EXPECT_EQ(st.message(), "400");

    // Appending under given names; a missing file stops the run, keeping
    // what was stored before it.
    writeFile(path("log/c"), "c\n");
    writeFile(path("log/d"), "d\n");
    // The package is still sealed at 0400 from the run before, and appending has to work
    // regardless.
    r = ZipFile::compressLogFiles({path("log/c"), path("log/missing"), path("log/d")},
                                  std::vector<std::string>{"C", "M", "D"}, path("log/pkg.zip"));
    EXPECT_EQ(r.code, 400);
    // rfind with position 0 is a starts-with test. The reason after "error:" is left open, so only
    // the beginning and the final dot are compared. The text names the file, missing, and not its
    // member name M.
    EXPECT_EQ(r.message().rfind("Failed to compress missing to pkg.zip, error:", 0), 0u) << r.message();
    EXPECT_EQ(r.message().back(), '.');
    EXPECT_EQ(zipNames(path("log/pkg.zip")), (std::vector<std::string>{"a.log.2024-01-01", "b.log.2024-01-01", "C"}));
    // c was stored before the failure, so its source is gone; d comes after the missing file, was
    // never tried and stays.
    EXPECT_FALSE(fs::exists(path("log/c")));
    EXPECT_TRUE(fs::exists(path("log/d")));
    EXPECT_EQ(modeOf(path("log/pkg.zip")), 0640u);

    // A name already stored is refused, and its file kept.
    writeFile(path("log/again"), "again\n");
    r = ZipFile::compressLogFiles({path("log/again")}, std::vector<std::string>{"C"}, path("log/pkg.zip"));
    EXPECT_EQ(r.code, 400);
    EXPECT_TRUE(fs::exists(path("log/again")));
    EXPECT_EQ(zipNames(path("log/pkg.zip")).size(), 3u);

    // A link is refused, not followed (the source goes once stored).
    writeFile(path("secret"), "secret\n");
    fs::create_symlink(path("secret"), path("log/link"));
    r = ZipFile::compressLogFiles({path("log/link")}, std::nullopt, path("log/pkg.zip"));
    EXPECT_EQ(r.code, 400);
    EXPECT_TRUE(fs::is_symlink(path("log/link")));

    // unzip -t inflates the members and checks their CRCs, which shows the package intact after
    // three failed runs.
    const auto unz = CommandManage::execCommand({"unzip", "-t", path("log/pkg.zip")});
    EXPECT_EQ(unz.code, 0) << unz.message();
}

TEST_F(ZipFileTest, RemoveFileFromZipDropsOnlyTheExactName) {
    // "xa.log" and "dir/a.log" both end in "a.log", so matching by suffix or by base name would
    // drop too much.
    makeZip(path("r.zip"), {{"a.log", std::string(3000, 'a')}, {"xa.log", "xa"}, {"b.log", "b"}, {"dir/a.log", "da"}});
    const auto before = zipStat(path("r.zip"), "xa.log");
    ZipFile::removeFilefromZip(path("r.zip"), "a.log");
    EXPECT_EQ(zipNames(path("r.zip")), (std::vector<std::string>{"xa.log", "b.log", "dir/a.log"}));
    const auto after = zipStat(path("r.zip"), "xa.log");
    // The kept members must come through with checksum, time and compression method unchanged.
    EXPECT_EQ(after.crc, before.crc);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(after.comp_method, before.comp_method);
    // No temporary file is left beside it or in the working directory.
    EXPECT_EQ(treeOf(work), std::set<std::string>{"r.zip"});
    EXPECT_FALSE(fs::exists("temp.zip"));

    // A name that is not in the archive is no error and changes nothing, whereas a missing archive
    // throws.
    ZipFile::removeFilefromZip(path("r.zip"), "absent");
    EXPECT_EQ(zipNames(path("r.zip")).size(), 3u);
    for (const auto* n : {"xa.log", "b.log", "dir/a.log"}) ZipFile::removeFilefromZip(path("r.zip"), n);
    // Taking out the last member must leave an archive that still opens, since zipNames records a
    // failure when zip_open gives null.
    EXPECT_TRUE(zipNames(path("r.zip")).empty());
    EXPECT_THROW(ZipFile::removeFilefromZip(path("none.zip"), "a"), std::exception);
}

TEST_F(ZipFileTest, TargzWritesGnuTarWithModesAndTimesAndUnpacks) {
    writeFile(path("task/run.sh"), "#!/bin/sh\n", 0750);
    writeFile(path("task/data/info.json"), "{}", 0400);
    struct utimbuf times {1600000000, 1600000000};
    ::utime(path("task/run.sh").c_str(), &times);

    // The trailing slash must not empty the stored top name: entries still begin with task/.
    ASSERT_TRUE(ZipFile::targz_file(path("task/"), path("task.tar.gz")));
    const auto tar = gunzip(path("task.tar.gz"));
    // The magic check below reads bytes 257 to 264, so the stream has to hold at least 265.
    ASSERT_GT(tar.size(), 265u);
    // The magic at offset 257 tells the formats apart: GNU has "ustar", two spaces and a NUL,
    // POSIX has "ustar", a NUL and "00". The length 8 is given because the string would otherwise
    // end before the NUL.
    EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
    const auto listed = CommandManage::execCommand({"tar", "-tzf", path("task.tar.gz")});
    ASSERT_EQ(listed.code, 0) << listed.message();
    EXPECT_NE(listed.message().find("task/run.sh"), std::string::npos);
    EXPECT_NE(listed.message().find("task/data/info.json"), std::string::npos);

    ASSERT_TRUE(ZipFile::untargz_file(path("task.tar.gz"), path("out")));
    EXPECT_EQ(modeOf(path("out/task/run.sh")), 0750u);
    EXPECT_EQ(modeOf(path("out/task/data/info.json")), 0400u);
    struct stat st {};
    ::stat(path("out/task/run.sh").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1600000000);

    ASSERT_TRUE(ZipFile::targz_file(path("task"), path("named.tar.gz"), std::string("renamed")));
    // The optional third argument replaces the top directory's name in the archive, so the listing
    // starts with it instead of task.
    EXPECT_EQ(CommandManage::execCommand({"tar", "-tzf", path("named.tar.gz")}).message().rfind("renamed", 0), 0u);
    EXPECT_FALSE(ZipFile::targz_file(path("absent"), path("x.tar.gz")));
    EXPECT_TRUE(capture.contains("targz_file exception dirName:" + path("absent"), log::Level::Error));
    EXPECT_FALSE(fs::exists(path("x.tar.gz")));
}

TEST_F(ZipFileTest, UntargzRefusesHostileArchivesBeforeUnpacking) {
    // message is looked for within the log, so a fixed beginning is enough where a path follows.
    // Empty limits stand for the defaults of ArchiveLimits.
    struct Case {
        std::vector<TarMemberSpec> members;
        std::string message;
        ArchiveLimits limits;
    };
    // One more than the longest name accepted; the archive at the end of this test carries one of
    // 255.
    const std::string longName(256, 'n');
    const std::vector<Case> cases = {
        {{{"ok"}, {"/etc/evil"}}, "File access denied, illegal syntax used in filename: /etc/evil", {}},
        {{{"ok"}, {"../evil"}}, "File access denied, illegal syntax used in filename: ../evil", {}},
        {{{"ok"}, {"a/../../evil"}}, "File access denied, illegal syntax used in filename: a/../../evil", {}},
        {{{"ok"}, {longName}}, "File access denied, illegal filename length: " + longName, {}},
        {{{"ok"}, {"a$b"}}, "File access denied,filename contains special characters.", {}},
        {{{"ok"}, {"a;b"}}, "File access denied,filename contains special characters.", {}},
        {{{"ok"}, {"a*b"}}, "File access denied,filename contains special characters.", {}},
        {{{"ok"}, {"l", AE_IFLNK, "", 0777, "/etc"}, {"l/passwd", AE_IFREG, "evil"}},
         "File access denied,illegal file : contain soft link. ", {}},
        {{{"ok"}, {"h", AE_IFREG, "", 0644, "ok"}}, "File access denied,illegal file type: h.", {}},
        {{{"ok"}, {"fifo", AE_IFIFO}}, "File access denied,illegal file type: fifo.", {}},
        {{{"a"}, {"b"}, {"c"}}, "The number of files in the ", {2, 100}},
        {{{"a", AE_IFREG, std::string(60, 'a')}, {"b", AE_IFREG, std::string(41, 'b')}},
         "tar FileName:", {10, 100}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string archive = path("bad" + std::to_string(i) + ".tar.gz");
        const std::string target = path("t" + std::to_string(i));
        makeTarGz(archive, cases[i].members);
        // Several cases expect the same text, so each needs its own capture, or an earlier case
        // could satisfy a later one.
        test::LogCapture local(log::commonLogger());
        EXPECT_FALSE(ZipFile::untargz_file(archive, target, cases[i].limits));
        EXPECT_TRUE(local.contains(cases[i].message, log::Level::Error)) << cases[i].message;
        // Not even the leading "ok" is there: the whole archive is checked before the first write,
        // while unzip_file leaves the members ahead of a refused name.
        EXPECT_TRUE(treeOf(target).empty());
    }
    EXPECT_FALSE(fs::exists("/etc/evil"));
    EXPECT_FALSE(fs::exists(path("evil")));

    // At the limits, and the names that stay allowed.
    makeTarGz(path("fine.tar.gz"), {{std::string(255, 'n')}, {"a..b"}, {"A-z_0 (1).x:y\\z"}, {"./dot/", AE_IFDIR}});
    // Four members without a byte of data meet both limits exactly.
    EXPECT_TRUE(ZipFile::untargz_file(path("fine.tar.gz"), path("fine"), {4, 0}));
}

TEST_F(ZipFileTest, UntargzStripsSetIdBitsAndRefusesLinksInTheTarget) {
    // 04755 is set-user-id with 0755, and 03775 is set-group-id and sticky with 0775. Both the
    // file and the directory must lose the extra bits.
    makeTarGz(path("setid.tar.gz"), {{"suid", AE_IFREG, "x", 04755}, {"dir", AE_IFDIR, "", 03775}});
    ASSERT_TRUE(ZipFile::untargz_file(path("setid.tar.gz"), path("out")));
    EXPECT_EQ(modeOf(path("out/suid")), 0755u);
    EXPECT_EQ(modeOf(path("out/dir")), 0775u);

    fs::create_directories(path("outside"));
    fs::create_directories(path("target"));
    fs::create_symlink(path("outside"), path("target/link"));
    makeTarGz(path("via.tar.gz"), {{"link/x", AE_IFREG, "evil"}});
    EXPECT_FALSE(ZipFile::untargz_file(path("via.tar.gz"), path("target")));
    EXPECT_TRUE(capture.contains("untargz_file exception unTarGzFileName:" + path("via.tar.gz"), log::Level::Error));
    EXPECT_TRUE(treeOf(path("outside")).empty());

    writeFile(path("junk.tar.gz"), "junk");
    // untargz_file turns a failure into false, while untargz_file_check lets the exception out to
    // its caller.
    EXPECT_FALSE(ZipFile::untargz_file(path("junk.tar.gz"), path("j")));
    EXPECT_THROW(ZipFile::untargz_file_check(path("junk.tar.gz"), path("j")), std::exception);
}

}  // namespace
