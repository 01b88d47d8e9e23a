/*
 * Pins the INI dialect of the parser: what it accepts, how it expands %(name)s references, and the
 * text it writes back. Parsing and expansion are separate steps, so a value with a broken
 * reference loads without complaint and fails when it is read with expansion. Text goes in through
 * readString, readFile or read, and comes out through get, sectionToDict, toText or writeData. A
 * refused text must leave the parser as it was.
 */
#include "lib/common/foundation/files/ConfigParserAdv.h"

#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace kelo {
namespace {

struct DialectCase {
    const char* name;
    const char* text;
    const char* dict;  // raw sectionToDict as JSON text; nullptr: refused
};

TEST(ConfigParserAdv, Dialect) {
    // Results are compared as JSON text, so key order counts too: in default_everywhere the
    // defaults come first and a section's own k replaces the value in its place. Indentation
    // continues a value just when a key is already open, which is why indented_key_after_header
    // yields two keys but indented_header_continues swallows [b]. Blank lines survive inside a
    // value and are dropped after it.
    const DialectCase cases[] = {
        {"plain", "[a]\nk=v\nk2 : v2\n", R"({"a": {"k": "v", "k2": "v2"}})"},
        {"first_delimiter_splits", "[a]\nk = x=y:z\nc: d=e\n", R"({"a": {"k": "x=y:z", "c": "d=e"}})"},
        {"blanks_around", "[a]\n   k   =   v v  \n", R"({"a": {"k": "v v"}})"},
        {"empty_value", "[a]\nk=\n", R"({"a": {"k": ""}})"},
        {"comments_whole_line_only", "# c\n[a]\n; c\n  # c\nk=v # not a comment ; nor this\n",
         R"({"a": {"k": "v # not a comment ; nor this"}})"},
        {"continuation", "[a]\nk=one\n  two\n\tthree\nn=1\n", R"({"a": {"k": "one\ntwo\nthree", "n": "1"}})"},
        {"blank_inside_value_kept", "[a]\nk=one\n\n  two\n\n\nn=1\n", R"({"a": {"k": "one\n\ntwo", "n": "1"}})"},
        {"comment_inside_value_skipped", "[a]\nk=one\n# c\n  two\n", R"({"a": {"k": "one\ntwo"}})"},
        {"indented_key_after_header", "[a]\n  k=v\n  j=w\n", R"({"a": {"k": "v", "j": "w"}})"},
        {"indented_header_continues", "[a]\nk=v\n  [b]\n", R"({"a": {"k": "v\n[b]"}})"},
        {"case_kept", "[Sec]\nKey=V\nkey=v\n", R"({"Sec": {"Key": "V", "key": "v"}})"},
        {"sections_case_sensitive", "[a]\nk=1\n[A]\nk=2\n", R"({"a": {"k": "1"}, "A": {"k": "2"}})"},
        {"default_everywhere", "[DEFAULT]\nd=0\nk=def\n[a]\nk=own\n[b]\n",
         R"({"a": {"d": "0", "k": "own"}, "b": {"d": "0", "k": "def"}})"},
        {"empty_section", "[a]\n", R"({"a": {}})"},
        {"crlf", "[a]\r\nk=v\r\n", R"({"a": {"k": "v"}})"},
        {"empty_text", "", "{}"},
        {"key_before_section", "k=v\n[a]\n", nullptr},
        {"duplicate_section", "[a]\nk=1\n[b]\n[a]\n", nullptr},
        {"duplicate_key", "[a]\nk=1\nk = 2\n", nullptr},
        {"duplicate_key_in_default", "[DEFAULT]\nk=1\nk=2\n[a]\n", nullptr},
        {"key_without_delimiter", "[a]\nkey only\n", nullptr},
        {"empty_key", "[a]\n=v\n", nullptr},
        {"bad_header", "[]\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigParserAdv parser;
        if (!c.dict) {
            EXPECT_THROW(parser.readString(c.text), IniParseError);
            // Several refused texts begin with a valid section, so this shows that nothing read
            // before the bad line is kept.
            EXPECT_TRUE(parser.sections().empty());
            continue;
        }
        parser.readString(c.text);
        EXPECT_EQ(toJsonText(parser.sectionToDict(true)), c.dict);
        EXPECT_FALSE(parser.hasSection("DEFAULT"));
    }
}

TEST(ConfigParserAdv, RefusedTextLeavesParserUnchanged) {
    ConfigParserAdv parser;
    parser.readString("[a]\nk=v\n");
    // Section b and its key are well formed and come before the broken line, yet neither may reach
    // the parser.
    EXPECT_THROW(parser.readString("[b]\nx=1\nbroken\n"), IniParseError);
    EXPECT_EQ(parser.sections(), std::vector<std::string>{"a"});
}

TEST(ConfigParserAdv, Interpolation) {
    ConfigParserAdv parser;
    parser.readString(
        "[DEFAULT]\nroot=/opt\n[a]\ndir=%(root)s/kelo\nlog=%(dir)s/log\npct=50%%\nbad=50%\n"
        "missing=%(nope)s\nsyntax=%(x\nraw=%%(dir)s\n");
    // Expansion runs through two levels: log needs dir, and dir needs root, which is found in
    // DEFAULT. This gives /opt, then /opt/kelo, then /opt/kelo/log.
    EXPECT_EQ(parser.get("a", "log"), "/opt/kelo/log");
    EXPECT_EQ(parser.get("a", "pct"), "50%");
    // The doubled percent becomes a single one and the result is not expanded again, so the
    // reference stays as literal text.
    EXPECT_EQ(parser.get("a", "raw"), "%(dir)s");
    EXPECT_EQ(parser.get("a", "bad", true), "50%");
    for (const char* key : {"bad", "missing", "syntax"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(parser.get("a", key), IniInterpolationError);
    }
    // One value that cannot be expanded fails the whole dictionary, whereas an absent key or
    // section is merely nullopt.
    EXPECT_THROW(parser.sectionToDict(), IniInterpolationError);
    EXPECT_EQ(parser.get("a", "absent"), std::nullopt);
    EXPECT_EQ(parser.get("nosection", "log"), std::nullopt);
}

TEST(ConfigParserAdv, InterpolationNestsTenDeep) {
    // Builds keys that each refer to the next. For 2 references: k0=x%(k1)s, k1=x%(k2)s, k2=end,
    // so k0 reads as xxend. Each level adds one x, which lets the result show the depth reached.
    auto chain = [](int references) {
        std::string text = "[a]\n";
        // Appended apart: a literal + a temporary string draws a false
        // -Wrestrict from GCC 12 at -O3.
        for (int i = 0; i < references; ++i) {
            text += 'k';
            text += std::to_string(i);
            text += "=x%(k";
            text += std::to_string(i + 1);
            text += ")s\n";
        }
        text += "k" + std::to_string(references) + "=end\n";
        ConfigParserAdv parser;
        parser.readString(text);
        return parser;
    };
    EXPECT_EQ(chain(10).get("a", "k0"), std::string(10, 'x') + "end");
    EXPECT_THROW(chain(11).get("a", "k0"), IniInterpolationError);
    // A key that names itself never ends.
    ConfigParserAdv loop;
    loop.readString("[a]\nk=%(k)s\n");
    EXPECT_THROW(loop.get("a", "k"), IniInterpolationError);
}

TEST(ConfigParserAdv, SetRefusesStrayPercent) {
    ConfigParserAdv parser;
    parser.readString("[a]\nk=v\n");
    EXPECT_THROW(parser.set("a", "k", "50%"), IniInterpolationError);
    EXPECT_THROW(parser.set("a", "k", "%(x"), IniInterpolationError);
    EXPECT_EQ(parser.get("a", "k"), "v");
    // Setting a value checks its percent syntax but not whether the reference exists: j is added
    // afterwards and is looked up when k is read.
    parser.set("a", "k", "50%% of %(j)s");
    parser.set("a", "j", "all");
    EXPECT_EQ(parser.get("a", "k"), "50% of all");
    EXPECT_THROW(parser.set("b", "k", "v"), IniNoSectionError);
}

TEST(ConfigParserAdv, FormLowFoldsKeys) {
    const char* text = "[Kelo_System]\nKelo_socket_port=8091\n";
    // With true, keys are folded both when stored and when looked up, so all three spellings find
    // the same entry.
    ConfigParserAdv folded(true);
    folded.readString(text);
    EXPECT_EQ(folded.get("Kelo_System", "Kelo_socket_port"), "8091");
    EXPECT_EQ(folded.get("Kelo_System", "kelo_socket_port"), "8091");
    EXPECT_EQ(folded.get("Kelo_System", "KELO_SOCKET_PORT"), "8091");
    EXPECT_FALSE(folded.hasSection("kelo_system"));  // section names never change

    ConfigParserAdv exact;
    exact.readString(text);
    EXPECT_EQ(exact.get("Kelo_System", "Kelo_socket_port"), "8091");
    EXPECT_EQ(exact.get("Kelo_System", "kelo_socket_port"), std::nullopt);
}

TEST(ConfigParserAdv, WriterRoundTrip) {
    ConfigParserAdv parser;
    parser.readString("[b]\nk=one\n  two\nx = 1\n[DEFAULT]\nd=0\n");
    // DEFAULT is written first although it was read last, continuation lines are indented with a
    // tab, and a blank line closes each section.
    EXPECT_EQ(parser.toText(), "[DEFAULT]\nd=0\n\n[b]\nk=one\n\ttwo\nx=1\n\n");
    EXPECT_EQ(parser.toText(true), "[DEFAULT]\nd = 0\n\n[b]\nk = one\n\ttwo\nx = 1\n\n");
    ConfigParserAdv again;
    again.readString(parser.toText());
    EXPECT_EQ(again.sectionToDict(true), parser.sectionToDict(true));
    EXPECT_EQ(ConfigParserAdv::writeSection("s", {{"a", "1"}}, ": "), "[s]\na: 1\n\n");
}

TEST(ConfigParserAdv, FilesPlainOrHexAndWriteData) {
    test::TempInstallRoot root(false);
    root.write("plain.ini", "[a]\nk=v\n");
    root.write("hex.ini", "5b 61 5d 0a 6b 3d 76 0a\n");  // "[a]\nk=v\n" with a final line break
    root.write("bad.ini", "[a]\nnonsense\n");
    for (const char* name : {"plain.ini", "hex.ini"}) {
        ConfigParserAdv parser;
        parser.readFile(root.file(name));
        EXPECT_EQ(parser.get("a", "k"), "v") << name;
    }
    ConfigParserAdv many;
    // A missing file is skipped and left out of the returned list, but a file that exists and does
    // not parse throws.
    EXPECT_EQ(many.read({root.file("missing.ini"), root.file("plain.ini")}),
              std::vector<std::string>{root.file("plain.ini")});
    EXPECT_THROW(many.read({root.file("bad.ini")}), IniParseError);

    const int fd = ::open(root.file("plain.ini").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    many.writeData(fd, true);
    ::close(fd);
    // The final 0a is the blank line the writer puts after a section, so this has one byte more
    // than hex.ini.
    EXPECT_EQ(root.read("plain.ini"), "5b 61 5d 0a 6b 3d 76 0a 0a");
}

}  // namespace
}  // namespace kelo
