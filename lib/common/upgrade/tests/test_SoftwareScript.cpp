// The software script contract as the log collection uses it: the arguments
// a real script receives, its statuses, and the checksum file beside its
// package.
#include "lib/common/upgrade/SoftwareScript.h"

#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelo {
namespace {

// A real shell script is written into the temporary root and run through collectLog, so the check
// covers argument order, exit status and captured output together.
TEST(SoftwareScriptTest, CollectLogPassesItsArgumentsAndStatus) {
    test::TempInstallRoot root;
    const std::string args = root.file("log/args");
    const auto script = SoftwareScript::scriptPath("tool", "Linux");
    ASSERT_TRUE(script);
    EXPECT_EQ(*script, root.file("config/exresource/tool.sh"));
    // The script writes each argument followed by "|", which makes argument boundaries visible,
    // and exits with its third argument, or 100 when there is none.
    root.write("config/exresource/tool.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + args + "'\necho collected\nexit ${3:-100}\n",
               0750);
    const std::string work = root.file("log/softwareCollect");
    // Without an extra the script sees two arguments and exits 100, expected back as
    // NO_DISK_SPACE; the extras "101" and "0" become the exit status themselves.
    struct Case {
        std::optional<std::string> extra;
        int64_t status;
        std::string args;
    } cases[] = {
        {std::nullopt, SoftwareScript::NO_DISK_SPACE, "collect_log|" + work + "|"},
        {"101", SoftwareScript::COLLECT_NOT_SUPPORTED, "collect_log|" + work + "|101|"},
        {"0", 0, "collect_log|" + work + "|0|"},
    };
    for (const Case& c : cases) {
        const ResultPair result = SoftwareScript::collectLog(*script, work, c.extra);
        EXPECT_EQ(result.code, c.status);
        EXPECT_NE(result.message().find("collected"), std::string::npos);
        EXPECT_EQ(root.read("log/args"), c.args);
    }
    // A parameter past the limit never reaches the script.
    root.write("log/args", "");
    // The argument file was emptied just before, so finding it still empty shows that the script
    // did not run and that the code 1 is collectLog's own.
    EXPECT_EQ(SoftwareScript::collectLog(*script, work, std::string(101, 'x')).code, 1);
    EXPECT_EQ(root.read("log/args"), "");
    for (const char* name : {"", ".", "..", "a/b", "a b"}) EXPECT_FALSE(SoftwareScript::scriptPath(name, "Linux")) << name;
    EXPECT_EQ(SoftwareScript::baseName("disk tool x"), "disk_tool_x");
}

TEST(SoftwareScriptTest, ChecksumIsTheFirstWordOfItsFile) {
    test::TempInstallRoot root;
    const std::string package = root.file("log/tool.tar.gz");
    EXPECT_EQ(SoftwareScript::recordedChecksum(package), std::nullopt);
    const std::string digest(64, 'a');
    // The digest must be found before a file name, after a blank line and without a closing
    // newline.
    for (const std::string& text : {digest + "  tool.tar.gz\n", "\n" + digest, digest}) {
        root.write("log/tool.tar.gz.sha256", text);
        EXPECT_EQ(SoftwareScript::recordedChecksum(package), digest) << text;
    }
    // A file of nothing but white space has no first word and answers like a missing file.
    root.write("log/tool.tar.gz.sha256", " \n");
    EXPECT_EQ(SoftwareScript::recordedChecksum(package), std::nullopt);
}

}  // namespace
}  // namespace kelo
