// The rules file's text form and its lock on the open file.
#include "tools/zil/ZilComm.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kelo::zil {
namespace {

TEST(ZilCommText, SortedPlainCharacterOrderFourBlanksAsciiNoFinalNewline) {
    const Value config{{"client.2", {{"Type", "bmcAsClient"}, {"BmcEnable", nullptr}}},
                       {"client.10", {{"DestIP", "h\u00f6st"}, {"ListenIP", Value::array()}}},
                       {"ClientEnableFlag", false}};
    EXPECT_EQ(ZilComm::configText(config),
              "{\n"
              "    \"ClientEnableFlag\": false,\n"
              "    \"client.10\": {\n"
              "        \"DestIP\": \"h\\u00f6st\",\n"
              "        \"ListenIP\": []\n"
              "    },\n"
              "    \"client.2\": {\n"
              "        \"BmcEnable\": null,\n"
              "        \"Type\": \"bmcAsClient\"\n"
              "    }\n"
              "}");
}

TEST(ZilCommText, RewriteReplacesTheWholeFileInPlaceUnderTheLock) {
    kelo::test::TempDir dir;
    const std::string path = dir.path() + "/zil.ini";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_TRUE(ZilComm::lock(fd));
    // The lock belongs to the open file: another open of it waits.
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // flock treats two opens of one file as separate holders even within one process, so this
    // non-blocking try fails as another process's would.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    // 5000 blanks are far longer than the new text, so a rewrite that did not also shorten the
    // file would leave blanks for readAll to return.
    const std::string before = std::string(5000, ' ');
    ASSERT_EQ(::pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
    struct stat first {};
    ::fstat(fd, &first);
    ASSERT_TRUE(ZilComm::rewrite(fd, Value{{"ClientEnableFlag", true}}));
    ZilComm::unlock(fd);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ZilComm::readAll(other), "{\n    \"ClientEnableFlag\": true\n}");
    struct stat second {};
    ::fstat(other, &second);
    // An unchanged inode shows the file was not swapped for a new one. Descriptors opened earlier,
    // such as other, therefore still read the current rules and lock the same file.
    EXPECT_EQ(second.st_ino, first.st_ino);
    ::close(other);
    ::close(fd);
}

}  // namespace
}  // namespace kelo::zil
