/*
 * Tests how CommonMethods reads and writes INI settings: the configuration of a full root, the
 * cache in front of the files, hex-encoded content and the conversion to integers. A lookup goes
 * by section and key, optionally with a file and a root, and gives nullopt when something is
 * absent. DataCache belongs to the whole process, so tests that depend on its state clear it
 * before they start and again when they end.
 */
#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/DataCache.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

TEST(ConfigValues, ShippedKeloIni) {
    // Without the false argument the root already holds config/Kelo.ini; nothing in this test
    // writes it.
    test::TempInstallRoot root;
    EXPECT_EQ(CommonMethods::getProjectAbsolutePath(), root.path());
    const auto parser = CommonMethods::readConfigValue(root.file("config/Kelo.ini"));
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->sections(), (std::vector<std::string>{"Kelo_System", "Kelo_Monitor"}));
    for (const char* key :
         {"Kelo_version", "Kelo_support_service", "Kelo_multi_command_number", "Kelo_user", "Kelo_http_server_ip",
          "Kelo_http_server_port", "Kelo_socket_port", "Kelo_cdev", "Kelo_usb", "Kelo_path", "Kelo_oblo",
          "Kelo_nic", "Tarn_ip", "Tarn_veth_ip", "Kelo_netmask", "Tarn_netmask", "Kelo_syslog", "Tarn_event",
          "Kelo_support_https", "actual_memory_usage", "Kelo_release_date", "Kelo_network_type",
          "Kelo_support_config_rules", "cpu_quota"})
        EXPECT_TRUE(parser->hasOption("Kelo_System", key)) << key;
    for (const char* key : {"Kelo_enable_default_disk_usage_blacklist", "Kelo_disk_usage_blacklist"})
        EXPECT_TRUE(parser->hasOption("Kelo_Monitor", key)) << key;
    const auto user = CommonMethods::getConfigValue("Kelo_System", "Kelo_user");
    ASSERT_TRUE(user);
    EXPECT_NE(*user, "root");
    // 8091 is also the fallback of getIntValue, so it is the loop over the keys that proves the
    // port is present.
    EXPECT_EQ(CommonMethods::getIntValue(CommonMethods::getConfigValue("Kelo_System", "Kelo_socket_port")), 8091);
}

TEST(ConfigValues, LookupsAndCache) {
    test::TempInstallRoot root(false);
    DataCache::clear();
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_user"), std::nullopt);  // no file
    // A missing file must leave no entry behind, or the file written next could stay unseen.
    EXPECT_EQ(DataCache::size(), 0u);

    // This content is hex and later versions are plain text; the lookup reads both.
    root.write("config/Kelo.ini", CommonUtil::encodeString("[Kelo_System]\nKelo_user=kelo\nEmpty=\n"));
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_user"), "kelo");
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "kelo_user"), std::nullopt);
    // The last argument makes key names match in any case; without it, as above, "kelo_user" does
    // not find "Kelo_user".
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "kelo_user", "config/Kelo.ini", std::nullopt, true),
              "kelo");
    // A key with nothing after the equals sign has the value "", which differs from a key that is
    // absent.
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Empty"), "");
    EXPECT_EQ(CommonMethods::getConfigValue("Nope", "Kelo_user"), std::nullopt);
    // An absolute path and a relative one with an explicit root lead to the same file.
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_user", root.file("config/Kelo.ini")), "kelo");
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_user", "config/Kelo.ini", root.path()), "kelo");

    // A file changed on disk by someone else is never served stale.
    root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=other\n");
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_user"), "other");
    ASSERT_TRUE(FileUtil::writeToFile("[Kelo_System]\nKelo_user=third\n", root.file("config/Kelo.ini")));
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_user"), "third");
    EXPECT_EQ(CommonMethods::getConfigValueWithoutCache("Kelo_System", "Kelo_user"), "third");

    root.write("config/Kelo.ini", "[Kelo_System]\nbroken line\n");
    // A line without a delimiter makes the file invalid, and the lookup throws instead of
    // answering nullopt as it does for a missing key.
    EXPECT_THROW(CommonMethods::getConfigValue("Kelo_System", "Kelo_user"), IniParseError);
    DataCache::clear();
}

TEST(ConfigValues, SetIniFieldValueWritesHexAtomically) {
    test::TempInstallRoot root(false);
    DataCache::clear();
    root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=kelo\nKelo_socket_port=8091\n", 0640);
    // This read puts 8091 in the cache, so a stale entry would show up in the read after the
    // write.
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_socket_port"), "8091");

    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_socket_port", "9000");
    EXPECT_EQ(CommonMethods::getConfigValue("Kelo_System", "Kelo_socket_port"), "9000");
    // readFile returns whether the file was hex together with the decoded text. The input was
    // plain, so the write has encoded it. The writer puts a blank line after a section, hence the
    // two line ends.
    const auto [encoded, text] = FileUtil::readFile(root.file("config/Kelo.ini"));
    EXPECT_TRUE(encoded);
    EXPECT_EQ(text, "[Kelo_System]\nKelo_user=kelo\nKelo_socket_port=9000\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(root.file("config/Kelo.ini").c_str(), &st), 0);
    // The rewrite keeps the 0640 the file was created with.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(root.exists("config/~Kelo.ini"));

    // Another process sees the new value too.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits a copy of the parent's cache; clearing it forces the value to come
        // from disk.
        DataCache::clear();
        const auto value = CommonMethods::getConfigValue("Kelo_System", "Kelo_socket_port");
        ::_exit(value == "9000" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_THROW(CommonMethods::setIniFieldValue("NoSection", "k", "v"), IniNoSectionError);
    // A single percent sign is refused because interpolation gives it a meaning; a literal one is
    // written "%%".
    EXPECT_THROW(CommonMethods::setIniFieldValue("Kelo_System", "k", "50%"), IniInterpolationError);
    EXPECT_THROW(CommonMethods::setIniFieldValue("Kelo_System", "k", "v", "config/absent.ini"), std::system_error);
    // The refused writes must not have reached the file, so this read goes past the cache.
    EXPECT_EQ(CommonMethods::getConfigValueWithoutCache("Kelo_System", "k"), std::nullopt);
    DataCache::clear();
}

TEST(ConfigValues, GetIntValue) {
    // Text converts only when it consists of digits, so "-1" and "+5" both give the fallback,
    // which is 8091 unless the caller passes another.
    EXPECT_EQ(CommonMethods::getIntValue(Value("-1")), 8091);
    EXPECT_EQ(CommonMethods::getIntValue(Value(42)), 42);
    EXPECT_EQ(CommonMethods::getIntValue(Value()), 8091);
    EXPECT_EQ(CommonMethods::getIntValue(Value("123")), 123);
    EXPECT_EQ(CommonMethods::getIntValue(Value("12a"), 7), 7);
    EXPECT_EQ(CommonMethods::getIntValue(std::optional<std::string>(), -1), -1);
    EXPECT_EQ(CommonMethods::getIntValue(std::optional<std::string>("+5"), -1), -1);
    // A number too large for 64 bits gives the fallback, not a clamped value.
    EXPECT_EQ(CommonMethods::getIntValue(std::optional<std::string>("99999999999999999999999"), -1), -1);
}

}  // namespace
}  // namespace kelo
