// oblotool's command line and its parse command, run as a child program
// from <root>/bin of a temporary install root against images made by the
// builder: the report's texts, the areas it copies, and the failures.
#include "native/oblotool/tests/ObloImageBuilder.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kelo::test::ObloImageBuilder;
using kelo::test::readText;
using kelo::test::runToolOutput;
using kelo::test::TempInstallRoot;

// Checks the parse results from outside the program, by exit status, printed text and the report
// file. An image's usual path is a builder's fields, build(), a file in the working folder, a run
// of the tool, and the report read back as a string. Each test gets a fresh fixture and so its own
// install root, but within one test every parse() reuses data.img and Result.txt, so a report has
// to be kept as the returned string. The numbers used below follow the builder's layout: a 96-byte
// super block, eight slots of 16384 bytes, thread information from 131168, and printk sections
// placed back from the image's end.
const std::string kUsage =
    "Usage:\n"
    "oblotool <-r|-p|-v|-h>\n"
    "-r,--read [output filename]:                  read data from oblo\n"
    "-p,--parse <data filename> [parse filename]:  parse oblo original data\n"
    "-v,--version:                                 display the software version information\n"
    "-h,--help:                                    display the help information\n";
// Expected after errors in the "user" form, in place of the full usage text; it offers reading but
// no parsing.
const std::string kUserUsage =
    "Usage:\n"
    "oblotool user -r : operate with user region of oblo\n"
    "-r,--read [output filename]:                  read data from oblo\n";
// Leading part of the report's heading lines. Headings carry more stars after their title, which
// is why some expected texts below begin with "*\n": they pin a section's text to the line right
// after a heading.
const std::string kStars = "*******************************";

class ObloParseTest : public ::testing::Test {
protected:
    // Both strings are computed from root_, so root_ must be complete before this initializer list
    // reaches them.
    ObloParseTest() : tool_(root_.installProgram("oblotool")), work_(root_.file("bin")) {}

    // Takes the arguments by value because it puts the program's path in front of them. The tool
    // runs in work_, so relative names in the arguments, such as "../log/report.txt", start from
    // the root's bin folder.
    std::pair<int, std::string> run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), tool_);
        return runToolOutput(arguments, work_);
    }
    // Returns the absolute path, though a test may also pass the bare name, since the file lies in
    // the tool's working folder.
    std::string writeImage(const std::string& name, const std::string& bytes) {
        root_.write("bin/" + name, bytes);
        return work_ + "/" + name;
    }
    // Parses the image into Result.txt of the working folder; the report.
    std::string parse(const std::string& image, int expectedStatus = 0) {
        // No report name is given, so the tool falls back to Result.txt.
        const auto [status, output] = run({"-p", writeImage("data.img", image)});
        EXPECT_EQ(status, expectedStatus) << output;
        EXPECT_EQ(output, expectedStatus == 0 ? "Parse oblo data succeed!\n" : "Parse oblo data failed!\n");
        // Read after failures too: a super block that is refused still leaves its reason in the
        // report, while standard output has just the general failure text.
        return readText(work_ + "/Result.txt");
    }

    // Must stay declared before tool_ and work_: members are built in declaration order, whatever
    // the order of the initializer list.
    TempInstallRoot root_{false};
    std::string tool_;
    std::string work_;
};

// The cases pin which usage text goes with which mistake and that the first option decides, as "-h
// -v" prints the help alone. "--v" has to work as a short form of "--version". Outputs are
// compared whole, so a changed letter in a message fails here.
TEST_F(ObloParseTest, CommandLineFormsAndTheirTexts) {
    // The tool's messages start with the path it was called by, which is the absolute path run()
    // puts first.
    const std::string program = tool_;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {{}, 254, kUsage},
        {{"-r", "a", "b", "c"}, 254, "input parameter too much\n" + kUsage},
        {{"user"}, 254, program + ": need a vaild option after 'user'\n" + kUserUsage},
        {{"user", "-p"}, 254, program + ": need a vaild option\n" + kUserUsage},
        {{"-x"}, 254, program + ": need a vaild option\n" + kUsage},
        {{"read"}, 254, program + ": need a vaild option\n" + kUsage},
        {{"-v"}, 0, "The software version is:5.39\n"},
        {{"--v"}, 0, "The software version is:5.39\n"},
        {{"--help"}, 0, kUsage},
        {{"-h", "-v"}, 0, kUsage},
        {{"-p"}, 254, kUsage},
        {{"--parse", "missing.img"}, 254, "Parse oblo data failed!\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Joins the arguments into one string so that a failure tells which case it was; for the
        // case without arguments it stays empty.
        for (const auto& a : c.arguments) shown += a + " ";
        const auto [status, output] = run(c.arguments);
        EXPECT_EQ(status, c.status) << shown;
        EXPECT_EQ(output, c.output) << shown;
    }
}

// Three used slots (one empty record, one too long), thread information and
// both printk sections: the whole report as the golden file has it.
TEST_F(ObloParseTest, ReportEqualsTheGoldenReport) {
    ObloImageBuilder image;
    image.totalPanics = 5;
    image.slots[0] = {1, 951753600, "slot zero record\n"};
    image.slots[2] = {3, 100, "slot two: oops at 0xdead\n"};
    // The length of 0 is spelled out, but leaving it at -1 would give the same descriptor, as the
    // record is empty.
    image.slots[5] = {3, 200, "", 0};
    // One byte more than the 16384 bytes of a slot's area. Only the descriptor claims this length;
    // no record bytes are placed.
    image.slots[6] = {2, 0, "", 16385};
    image.thread = "thread: swapper/0 pid 1\n";
    image.printk[0].text = "current kernel messages\n";
    image.printk[1].text = "last kernel messages\n";
    const std::string report = parse(image.build());
    // The golden file is read from the source tree and compared byte for byte, so any change of
    // the report's wording or spacing needs that file updated as well.
    EXPECT_EQ(report, readText(TempInstallRoot::sourceDir() + "/native/oblotool/tests/fixtures/golden_Result.txt"));
    struct stat st {};
    // Stops the test if there is no file, as st would otherwise hold zeros and the mode check
    // would say nothing useful.
    ASSERT_EQ(stat((work_ + "/Result.txt").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and set-id bits, so the mode has to be
    // exactly 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A name given after the image replaces the default one: the report lands in the root's log folder
// and no Result.txt appears beside the image.
TEST_F(ObloParseTest, ReportFileNamedOnTheCommandLine) {
    ObloImageBuilder image;
    const auto [status, output] = run({"-p", writeImage("named.img", image.build()), "../log/report.txt"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(root_.read("log/report.txt").find(" Record panics 0 \n"), std::string::npos);
    EXPECT_FALSE(root_.exists("bin/Result.txt"));
}

// Each case changes a few builder fields and lists pieces of the report that must follow one
// another. The pieces need not be adjacent, so a case pins just what it is about.
TEST_F(ObloParseTest, EdgeCasesOfTheReport) {
    struct Case {
        std::string name;
        ObloImageBuilder image;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    {
        // With all marks 0 no record is listed, and the thread information heading comes straight
        // after the two counts.
        Case c{"no used slot", {}, {" Total panics 0 \n Record panics 0 \n\n" + kStars + "Thread information"}};
        cases.push_back(c);
    }
    {
        // The mark outranks the time: slot 4 with mark 3 and time 100 becomes RecordNo 0, ahead of
        // slot 1 with mark 1 and time 900. Shown times are eight hours ahead of the stored ones:
        // 100 + 28800 = 28900, which is 08:01:40.
        Case c{"mark order", {}, {}};
        c.image.slots[1] = {1, 900, "mark one\n"};
        c.image.slots[4] = {3, 100, "mark three\n"};
        c.expected = {"RecordNo 0" + kStars + "***************************\n Panic Time    (28900)(s)[1970-01-01 "
                      "08:01:40]\n Record Length [11(byte)]\n\nmark three\n\n" + kStars + "RecordNo 1"};
        cases.push_back(c);
    }
    {
        // With equal marks the greater time wins, so slot 1 (1000) precedes slot 0 (100) although
        // its index is higher.
        Case c{"same mark, latest first", {}, {"(29800)(s)[1970-01-01 08:16:40]\n Record Length [6(byte)]\n\nlater\n\n" +
                                               kStars + "RecordNo 1"}};
        c.image.slots[0] = {2, 100, "early\n"};
        c.image.slots[1] = {2, 1000, "later\n"};
        cases.push_back(c);
    }
    {
        // Sorted latest first, all of mark 1.
        Case c{"times", {}, {"(4102444800)(s)[2100-01-01 00:00:00]", "(951868800)(s)[2000-03-01 00:00:00]",
                             "(951782400)(s)[2000-02-29 00:00:00]", "(28800)(s)[1970-01-01 08:00:00]"}};
        // Time 0 is still a used slot, because the mark decides that. The other times cover the
        // leap day of 2000, the day after it, and a value above 2^31 that a signed 32-bit field
        // would turn negative: 4102416000 + 28800 = 4102444800, the first second of 2100.
        c.image.slots[0] = {1, 0, "a"};
        c.image.slots[1] = {1, 951753600, "b"};
        c.image.slots[2] = {1, 4102416000u, "c"};
        c.image.slots[3] = {1, 951840000, "d"};
        cases.push_back(c);
    }
    {
        // Tags are compared with their case, so "CURR" counts as a lost flag and its text is not
        // announced as a printk section. The second descriptor has a known tag but length 0, which
        // gives the other text.
        Case c{"printk tags", {}, {"\nThe printk 0 section flag is lost.\n", "The last printk information",
                                   "There is no useful information of last printk.\n"}};
        c.image.printk[0] = {"CURR", "x", -1};
        c.image.printk[1] = {"last", "", -1};
        cases.push_back(c);
    }
    {
        // The tag names the heading and the descriptor's index picks the bytes. With the tags
        // exchanged, section 0 is therefore printed first and under "last", and section 1 under
        // "current".
        Case c{"descriptor i is section i", {}, {"There is no useful information of RecordNo 0.\n",
                                                 "The last printk information", "*\nfirst section\n",
                                                 "The current printk information", "*\nsecond section\n"}};
        c.image.printk[0] = {"last", "first section\n", -1};
        c.image.printk[1] = {"curr", "second section\n", -1};
        c.image.threadLength = 0;
        cases.push_back(c);
    }
    {
        // Both lengths are one too large. A printk section holds 524288 bytes. Thread information
        // starts at 131168 and has to end where section 0 starts, 3145728 bytes before the image's
        // end, so the limit is the image size less 3276896; for 4 MiB that is 917408.
        Case c{"lengths out of range", {}, {"The length of thread information is error.\n",
                                            "The length of current printk is error.\n"}};
        c.image.printk[0] = {"curr", "", 524289};
        c.image.threadLength = (4u << 20) - 3276896 + 1;
        cases.push_back(c);
    }
    {
        // The other side of the same limit: 917408 bytes end exactly at printk section 0 and are
        // accepted. The builder places just the seven bytes of "threads"; the rest of the area is
        // zeros.
        Case c{"longest thread information", {}, {"Thread information", "*\nthreads", "The current printk"}};
        c.image.thread = "threads";
        c.image.threadLength = (4u << 20) - 3276896;
        cases.push_back(c);
    }
    // Each case's texts in report order.
    for (auto& c : cases) {
        const std::string report = parse(c.image.build());
        // Moves past each text once found, so the next one must come later in the report. After a
        // miss it stays where it is, and the remaining texts are still looked for.
        size_t from = 0;
        for (const auto& text : c.expected) {
            const size_t at = report.find(text, from);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << text << "\n" << report;
            if (at != std::string::npos) from = at + text.size();
        }
    }
}

// The multi-byte fields read in the byte order the mark tells: the same
// image in both orders gives the same report.
TEST_F(ObloParseTest, BothByteOrders) {
    ObloImageBuilder image;
    image.totalPanics = 2;
    image.slots[3] = {1, 951753600, "record bytes\n"};
    image.thread = "threads\n";
    image.printk[1].text = "last messages\n";
    const std::string little = image.build();
    // Checks the builder first: were both images laid out alike, equal reports would prove nothing
    // about byte order.
    EXPECT_EQ(little.substr(4, 4), std::string("\x86\xC0\x02\xB2", 4));
    image.littleEndian = false;
    const std::string big = image.build();
    EXPECT_EQ(big.substr(4, 4), std::string("\xB2\x02\xC0\x86", 4));
    const std::string reportLittle = parse(little);
    // Guards the comparison below, which two equally empty reports would also pass.
    EXPECT_NE(reportLittle.find("record bytes\n"), std::string::npos);
    EXPECT_EQ(parse(big), reportLittle);
}

TEST_F(ObloParseTest, SuperBlockFailuresWriteTheirTexts) {
    ObloImageBuilder badSum;
    // Makes the 96 bytes add up to 1 instead of 0 modulo 256, with the other fields left valid.
    badSum.breakChecksum = true;
    ObloImageBuilder badMagic;
    // The builder computes the checksum after placing the magic, so the sum still holds and the
    // magic alone is wrong.
    badMagic.magic = 0xB202C087u;
    ObloImageBuilder swapped;  // the little-endian magic in a big-endian image
    swapped.littleEndian = false;
    // Written big-endian, this value gives the bytes 86 C0 02 B2, the same as a valid
    // little-endian magic. It is refused because byte 0 announces the other order.
    swapped.magic = 0x86C002B2u;
    ObloImageBuilder shortImage;
    // One byte less than the super block. The builder leaves out the checksum for such a size, but
    // the length text shows that the size is what gets reported.
    shortImage.size = 95;
    struct Case {
        std::string name;
        std::string image;
        std::string report;
    } cases[] = {
        {"checksum", badSum.build(), "The oblo checksum is error!\n"},
        {"magic", badMagic.build(), "this is not DDR oblo!\n"},
        {"magic in the other order", swapped.build(), "this is not DDR oblo!\n"},
        {"95 bytes", shortImage.build(), "oblo image's length is less than super block's length!\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.image, 254), c.report) << c.name;
}

// Short images hold only some areas: each area that does not fit is reported
// by its length text, nothing is read past the end, and the parse succeeds.
TEST_F(ObloParseTest, ShortImagesReportTheAreasTheyLack) {
    auto filled = [](size_t size) {
        ObloImageBuilder image;
        image.size = size;
        // Slot 0 covers bytes 96 to 16479 and fits in both sizes used below. Slot 7 starts at 96 +
        // 7 * 16384 = 114784, beyond the 102400 bytes of the small image but inside the 3 MiB one.
        image.slots[0] = {2, 0, "inside\n"};
        image.slots[7] = {1, 0, std::string(100, 'r')};
        image.thread = "threads\n";
        image.printk[0].text = "curr text\n";
        image.printk[1].text = "last text\n";
        return image;
    };
    const std::string small = parse(filled(100 * 1024).build());
    EXPECT_NE(small.find("\n\ninside\n"), std::string::npos);
    // The 7 is the slot's index and not its place in the sorted list, where it would come second
    // after slot 0's higher mark.
    EXPECT_NE(small.find("The length of 7 slot panic is error.\n"), std::string::npos);
    EXPECT_NE(small.find("The length of thread information is error.\n"), std::string::npos);
    EXPECT_NE(small.find("The length of current printk is error.\n"), std::string::npos);
    EXPECT_NE(small.find("The length of last printk is error.\n"), std::string::npos);

    // 3 MiB: the printk sections fit (section 0 starts at 0), the thread area does not.
    ObloImageBuilder three = filled(3u << 20);
    // Has to be empty: in an image of exactly 3 MiB section 0 begins at byte 0, and the builder
    // would write its text over the byte order mark and the magic.
    three.printk[0] = {"curr", "", 0};
    const std::string mid = parse(three.build());
    EXPECT_NE(mid.find(std::string(100, 'r')), std::string::npos);
    // Thread information would have to end before section 0, which here starts at 0, so it has no
    // room although byte 131168 exists.
    EXPECT_NE(mid.find("The length of thread information is error.\n"), std::string::npos);
    EXPECT_NE(mid.find("There is no useful information of current printk.\n"), std::string::npos);
    EXPECT_NE(mid.find("last text\n"), std::string::npos);
}

// A 20 MiB file is parsed from its first 16 MiB: the printk sections lie 3
// and 2.5 MiB before the 16 MiB mark.
TEST_F(ObloParseTest, LargeFileUsesItsFirstSixteenMebibytes) {
    ObloImageBuilder head;
    // Just the super block is built. The two texts below serve to set the descriptor lengths, 12
    // and 11, and are themselves not placed, as the image is far too short for the sections.
    head.size = 96;
    head.printk[0].text = std::string(12, 'x');
    head.printk[1].text = std::string(11, 'y');
    const std::string path = writeImage("big.img", head.build());
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string first = "section zero";
        const std::string second = "section one";
        // The texts must be as long as the descriptors say: "section zero" has 12 bytes and
        // "section one" 11. Writing at fixed offsets leaves gaps that read as zeros, so no 20 MiB
        // buffer is needed.
        ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 16777216 - 3145728), static_cast<ssize_t>(first.size()));
        ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 16777216 - 2621440), static_cast<ssize_t>(second.size()));
        const std::string decoy = "decoy";
        // Lies where section 0 would be if it were counted back from the end of the 20 MiB file,
        // so finding it in the report would mean the wrong end was used.
        ASSERT_EQ(::pwrite(fd, decoy.data(), decoy.size(), 20971520 - 3145728), static_cast<ssize_t>(decoy.size()));
        // Extends the file with zeros to its full 20 MiB.
        ASSERT_EQ(::ftruncate(fd, 20971520), 0);
        ::close(fd);
    }
    const auto [status, output] = run({"-p", path});
    EXPECT_EQ(status, 0) << output;
    const std::string report = readText(work_ + "/Result.txt");
    EXPECT_NE(report.find("*\nsection zero\n"), std::string::npos) << report;
    EXPECT_NE(report.find("*\nsection one"), std::string::npos) << report;
    EXPECT_EQ(report.find("decoy"), std::string::npos);
}

TEST_F(ObloParseTest, DataAndReportPathsRefused) {
    root_.write("bin/empty.img", "");
    ObloImageBuilder image;
    writeImage("good.img", image.build());
    // 128 characters with the suffix. The file really exists, so the refusal comes from the length
    // of the name and not from a missing file.
    const std::string longName = std::string(128 - 4, 'n') + ".img";
    writeImage(longName, image.build());
    ASSERT_EQ(longName.size(), 128u);
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {{"-p", "empty.img"}, "Parse oblo data failed!\n"},
        {{"-p", "absent.img"}, "Parse oblo data failed!\n"},
        {{"-p", longName}, "Parse oblo data failed!\n"},
        {{"-p", "good.img", "no/such/folder/r.txt"}, "Parse oblo data failed!\n"},
        {{"-p", "good.img", "r&.txt"}, "Only support character "},
    };
    for (const auto& c : cases) {
        const auto [status, output] = run(c.arguments);
        EXPECT_EQ(status, 254) << c.arguments.back();
        // Compares as many characters as the case gives, because the message on unsupported
        // characters goes on after this beginning.
        EXPECT_EQ(output.substr(0, c.output.size()), c.output) << c.arguments.back();
    }
    // Unlike a bad super block, which is explained in the report, these refusals leave no report
    // file behind.
    EXPECT_FALSE(root_.exists("bin/Result.txt"));
    EXPECT_FALSE(root_.exists("bin/r&.txt"));
}

}  // namespace
