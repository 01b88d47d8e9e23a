// oblotool's region reads: the program, installed in a root whose log level
// for "oblotool" is set, reads the device stand-in at /dev/oblo in a test
// world's private /dev.
#include "native/libagentutil/include/agentutil.h"
#include "sim/oblo/ObloStandIn.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kelo::sim::ObloRegions;
using kelo::sim::ObloStandIn;
using kelo::test::CacheTestRoot;
using kelo::test::readText;
using kelo::test::runToolOutput;
using kelo::test::TestNamespace;

std::string pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The product alone repeats every 256 bytes, which would hide chunks that were swapped or
    // saved twice. The division adds 1 every 4099 bytes: with seed 7, byte 0 is 7 and byte 524288,
    // the start of the second chunk, is 7 + 127 = 134.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 4099) & 0xff);
    return bytes;
}

class ObloReadTest : public ::testing::Test {
protected:
    // cache_ is declared before the two strings, which are computed from its root.
    ObloReadTest() : tool_(cache_.root().installProgram("oblotool")), work_(cache_.root().file("bin")) {
        const std::string entry = "1767225600|oblotool:40";
        write_cache_data("kelo_debug", entry.c_str(), static_cast<int32_t>(entry.size()), 600);
    }

    struct Outcome {
        // Stays -1 if the outcome file cannot be parsed, so a broken run matches neither of the
        // statuses the tests expect, 0 and 254.
        int status = -1;
        std::string output;
        int requests = 0;
    };
    // Runs the tool in a world whose /dev/oblo serves the regions (none: no
    // device at all); the outcome is written back through a file.
    // A small file system laid over the root's log/small, when given (tmpfs
    // options such as "size=1m").
    Outcome run(const std::vector<std::string>& arguments, const std::optional<ObloRegions>& regions,
                const std::string& smallFolder = "") {
        kelo::test::TestNamespaceOptions options;
        options.privateDev = true;
        if (!smallFolder.empty()) {
            // Created before the world starts, as the small file system needs an existing folder
            // to be laid over.
            std::filesystem::create_directories(cache_.root().file("log/small"));
            options.tmpfs = {{cache_.root().file("log/small"), smallFolder}};
        }
        // Placed in log and not in log/small, so that the small file system does not cover it.
        const std::string result = cache_.root().file("log/outcome");
        const int world = TestNamespace(options).run([&] {
            std::optional<ObloStandIn> device;
            if (regions) {
                // Made inside the world, because /dev is private there; it has to be serving
                // before the tool is started.
                device.emplace("/dev/oblo", *regions);
                device->start();
            }
            std::vector<std::string> command = arguments;
            command.insert(command.begin(), tool_);
            const auto [status, output] = runToolOutput(command, work_);
            // Taken after the tool has ended, so the count is final; a world without a device
            // reports 0.
            const int requests = device ? device->requests() : 0;
            FILE* out = std::fopen(result.c_str(), "w");
            ASSERT_NE(out, nullptr);
            // The two numbers fill the first line and the output follows unchanged, so it may
            // itself have several lines.
            std::fprintf(out, "%d %d\n%s", status, requests, output.c_str());
            std::fclose(out);
        });
        EXPECT_EQ(world, 0);
        Outcome outcome;
        const std::string text = readText(result);
        std::sscanf(text.c_str(), "%d %d", &outcome.status, &outcome.requests);
        // Skips the line of numbers: in "254 1\nRead" the line break is at 5 and the output starts
        // at 6. Without a line break, npos + 1 wraps to 0 and the whole text is kept.
        outcome.output = text.substr(std::min(text.size(), text.find('\n') + 1));
        return outcome;
    }
    // Gives an empty string while there is no log file, so a missing log shows up as a failed
    // check.
    std::string log() { return cache_.root().exists("log/oblotool.log") ? cache_.root().read("log/oblotool.log") : ""; }
    // Matches a message up to the end of its line, so a text that is just the beginning of a
    // longer message does not count.
    bool logged(const std::string& text) { return log().find(" -> " + text + "\n") != std::string::npos; }

    CacheTestRoot cache_;
    std::string tool_;
    std::string work_;
};

TEST_F(ObloReadTest, ImageRegionSavedByteExact) {
    ObloRegions regions;
    regions.image = pattern(2 * 524288 + 1000, 7);  // two full chunks and a part
    const auto outcome = run({"-r", "saved.img"}, regions);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "Read data from the oblo successfully.\n");
    // One query for the length, then one request for each chunk: 524288, 524288 and 1000 bytes.
    EXPECT_EQ(outcome.requests, 1 + 3);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(cache_.root().read("bin/saved.img") == regions.image);
    struct stat st {};
    ASSERT_EQ(stat(cache_.root().file("bin/saved.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ObloReadTest, DefaultNamesInTheWorkingFolder) {
    ObloRegions regions;
    regions.image = pattern(3000, 1);
    regions.user = pattern(5000, 2);
    EXPECT_EQ(run({"--read"}, regions).status, 0);
    EXPECT_EQ(run({"user", "--r"}, regions).status, 0);
    // Month and day have no leading zero, while hour, minute and second may be 0, as in
    // "_2001-3-7_0-5-9.img".
    const std::regex date("_\\d{4}-[1-9]\\d?-[1-9]\\d?_\\d{1,2}-\\d{1,2}-\\d{1,2}\\.img");
    int images = 0, users = 0;
    for (const auto& name : kelo::test::namesIn(work_)) {
        const std::string content = readText(work_ + "/" + name);
        // The prefix has 11 characters but 10 are cut, because its last underscore is the one the
        // expression begins with. The user name below works the same way with 15 and 14.
        if (name.rfind("oblo_data__", 0) == 0 && std::regex_match(name.substr(10), date)) {
            ++images;
            EXPECT_TRUE(content == regions.image) << name;
        }
        if (name.rfind("oblo_user_log__", 0) == 0 && std::regex_match(name.substr(14), date)) {
            ++users;
            EXPECT_TRUE(content == regions.user) << name;
        }
    }
    // Exactly one file each: a second one would mean that a run left something besides its output.
    EXPECT_EQ(images, 1);
    EXPECT_EQ(users, 1);
}

// Plain reads of at most 512 KiB, at most 33 of them.
TEST_F(ObloReadTest, UserRegionAndItsReadLimit) {
    // The limit is 33 * 524288 = 17301504 bytes, which must still pass, while one byte more fails.
    // 700000 needs a full read and a partial one, and an empty region counts as success with an
    // empty file.
    struct Case {
        size_t size;
        int status;
        std::string output;
    } cases[] = {
        {0, 0, "Read data from user log successfully!\n"},
        {700000, 0, "Read data from user log successfully!\n"},
        {17301504, 0, "Read data from user log successfully!\n"},
        {17301505, 254, "Read data from oblo failed!\n"},
    };
    for (const auto& c : cases) {
        ObloRegions regions;
        regions.user = pattern(c.size, 3);
        const auto outcome = run({"user", "-r", "../log/user.img"}, regions);
        EXPECT_EQ(outcome.status, c.status) << c.size;
        EXPECT_EQ(outcome.output, c.output) << c.size;
        if (c.status == 0) {
            EXPECT_TRUE(cache_.root().read("log/user.img") == regions.user) << c.size;
        }
    }
    EXPECT_TRUE(logged("read times too much!")) << log();
    EXPECT_TRUE(logged("read data from user log region failed!")) << log();
}

// A length the tool cannot read whole is refused before any file is made:
// a user region beyond 33 reads (its 64-bit length whole, not its low 32
// bits), a region larger than the output's file system has room for.
TEST_F(ObloReadTest, LengthsThatCannotBeReadWholeAreRefused) {
    struct Case {
        std::vector<std::string> arguments;
        ObloRegions regions;
        std::string small;  // tmpfs options of log/small, "" for none
        std::string log;
    };
    // The region holds 100 bytes and claims another length. For 2^32 + 100 the low 32 bits are
    // exactly 100, so a length cut to 32 bits would look right and the read would succeed.
    const auto user = [](uint64_t length) {
        ObloRegions regions;
        regions.user = pattern(100, 8);
        regions.userLength = length;
        return regions;
    };
    const auto image = [](size_t size, std::optional<uint64_t> length) {
        ObloRegions regions;
        regions.image = pattern(size, 9);
        regions.imageLength = length;
        return regions;
    };
    const std::vector<Case> cases{
        {{"user", "-r", "../log/wide.img"}, user((uint64_t{1} << 32) + 100), "",
         "oblo user len 4294967396 needs more than 33 reads of 524288 bytes!"},
        {{"user", "-r", "../log/wide.img"}, user(uint64_t{1} << 40), "",
         "oblo user len 1099511627776 needs more than 33 reads of 524288 bytes!"},
        {{"user", "-r", "../log/small/user.img"}, user(2 * 1048576), "size=1m",
         "region len 2097152 is more than the 1048576 bytes free in " + cache_.root().file("log/small") + "!"},
        {{"-r", "../log/small/image.img"}, image(2 * 1048576, std::nullopt), "size=1m",
         "region len 2097152 is more than the 1048576 bytes free in " + cache_.root().file("log/small") + "!"},
        {{"-r", "../log/wide.img"}, image(1000, uint64_t{1} << 40), "", "region len 1099511627776 is more than the "},
    };
    for (const Case& c : cases) {
        const std::string output = c.arguments.back();
        const auto outcome = run(c.arguments, c.regions, c.small);
        EXPECT_EQ(outcome.status, 254) << output;
        EXPECT_EQ(outcome.output, "Read data from oblo failed!\n") << output;
        EXPECT_EQ(outcome.requests, 1) << output;  // the length query alone
        // Searches for the beginning of a message instead of using logged(): the last case cannot
        // know how much room the root's file system has. That case relies on less than 1 TiB being
        // free there.
        EXPECT_NE(log().find(" -> " + c.log), std::string::npos) << c.log << "\n" << log();
        EXPECT_FALSE(cache_.root().exists("log/wide.img")) << output;
    }
    EXPECT_TRUE(logged("read data from user log region failed!"));
    EXPECT_TRUE(logged("read data from oblo failed!"));
}

// A region that ends early: the user region's reads come back empty until
// the limit; the image's chunk request fails.
TEST_F(ObloReadTest, DeviceFailures) {
    ObloRegions shortUser;
    shortUser.user = pattern(100, 4);
    // Claims twice what the region holds, so the tool keeps asking for the missing 100 bytes.
    shortUser.userLength = 200;
    auto outcome = run({"user", "-r", "u.img"}, shortUser);
    EXPECT_EQ(outcome.status, 254);
    EXPECT_TRUE(logged("read times too much!"));

    ObloRegions failing;
    failing.image = pattern(600000, 5);
    // The first chunk, at offset 0, is served and the second, at 524288, fails, so the error comes
    // after data has already been read.
    failing.failChunkFrom = 524288;
    outcome = run({"-r", "i.img"}, failing);
    EXPECT_EQ(outcome.status, 254);
    EXPECT_EQ(outcome.output, "Read data from oblo failed!\n");
    EXPECT_TRUE(logged("ioctrl failed, operate flag:0, ret:-1"));
    EXPECT_TRUE(logged("read oblo image failed!"));

    // No device at all. The two regions are opened with different log texts, so both are tried.
    outcome = run({"-r", "i.img"}, std::nullopt);
    EXPECT_EQ(outcome.status, 254);
    EXPECT_TRUE(logged("can not open /dev/oblo!"));
    outcome = run({"user", "-r", "u.img"}, std::nullopt);
    EXPECT_EQ(outcome.status, 254);
    EXPECT_TRUE(logged("Cann't open /dev/oblo"));
}

// Output paths refused before the device is opened, and no file made.
TEST_F(ObloReadTest, OutputPathsRefused) {
    ObloRegions regions;
    regions.image = pattern(100, 6);
    // 128 characters with the suffix, the number that the expected log text repeats.
    const std::string longName = std::string(124, 'l') + ".img";
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::string log;
    } cases[] = {
        {{"-r", "no/such/folder/x.img"}, "Read data from oblo failed!\n", "Get no/such/folder realpath failed!"},
        {{"-r", "a&b.img"}, "Only support character ", "realpath has special character " + work_ + "/a&b.img ."},
        {{"user", "-r", "a`b.img"}, "Only support character ", "oblo_realpath failed!"},
        {{"-r", longName}, "Read data from oblo failed!\n", "path_name_len(128) is too long!"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.arguments, regions);
        EXPECT_EQ(outcome.status, 254) << c.arguments.back();
        EXPECT_EQ(outcome.output.substr(0, c.output.size()), c.output) << c.arguments.back();
        // No request, not even for the length, shows that the path is checked before the device is
        // asked.
        EXPECT_EQ(outcome.requests, 0) << c.arguments.back();
        EXPECT_TRUE(logged(c.log)) << c.log << "\n" << log();
    }
    // The installed program is the one file left, so none of the refused names was created.
    EXPECT_EQ(kelo::test::namesIn(work_), std::set<std::string>{"oblotool"});
}

}  // namespace
