// The layers of lib/ and native/, as lib/common/README.md draws them: a room
// uses only rooms on lines below its own, no file below lib/, native/ or
// tools/ includes a program's header from bin/, and every room is drawn.
// Tests and fuzz targets may use any room of the library, never bin/.
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Room name -> line index, 0 for the top line.
using Drawing = std::map<std::string, std::size_t>;

// The lines of the fenced block marked "layers"; '#' starts a comment.
Drawing readDrawing(const fs::path& readme, std::vector<std::string>& breaks) {
    Drawing drawing;
    std::ifstream in(readme);
    std::string line;
    bool inside = false;
    // Advances just for lines that name a room, so blank and comment-only lines leave no gap. In
    // the fixture below, high gets 0, mid and side get 1, and foundation/low gets 2.
    std::size_t index = 0;
    while (std::getline(in, line)) {
        if (!inside) {
            // The opening fence must match exactly; with a trailing space the block would not be
            // seen.
            inside = line == "```layers";
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            break;
        }
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string room;
        bool any = false;
        while (words >> room) {
            // emplace does not overwrite, so a room drawn twice keeps its first line index for the
            // later comparisons.
            if (!drawing.emplace(room, index).second) {
                breaks.push_back(readme.string() + ": room " + room + " is drawn twice");
            }
            any = true;
        }
        if (any) {
            ++index;
        }
    }
    // An unreadable README also ends here, because a stream that failed to open simply yields no
    // lines.
    if (drawing.empty()) {
        breaks.push_back(readme.string() + ": no ```layers block");
    }
    return drawing;
}

bool isSource(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".c" || ext == ".cpp" || ext == ".inc";
}

// A test or fuzz target: any folder of the path named so.
bool isTestFile(const fs::path& relative) {
    // Whole path components are compared, so a folder such as "mytests" does not count.
    for (const auto& part : relative) {
        if (part == "tests" || part == "fuzz") {
            return true;
        }
    }
    return false;
}

// The room a path below lib/ or native/ belongs to: lib/common/<room>,
// lib/common/foundation/<part> as foundation/<part>, lib/Linux/<room> (the
// Linux half shares its neutral room's name), native/<library>.
std::optional<std::string> roomOf(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        parts.push_back(part.string());
    }
    // Three parts mean a library folder plus something inside it: native/libnew/src/New.c gives
    // native/libnew, while a file directly below native/ has no room.
    if (parts.size() >= 3 && parts[0] == "native") {
        return "native/" + parts[1];
    }
    // At least one part must follow the room name, so a file lying directly in lib/common is not
    // taken for a room.
    if (parts.size() >= 4 && parts[0] == "lib" && (parts[1] == "common" || parts[1] == "Linux")) {
        if (parts[2] == "tests") {
            return std::nullopt;  // the library's own checks, this one
        }
        // lib/common/foundation/low/Low.h gives foundation/low. A file directly in foundation has
        // four parts and falls through to the room "foundation".
        if (parts[2] == "foundation" && parts.size() >= 5) {
            return "foundation/" + parts[3];
        }
        return parts[2];
    }
    return std::nullopt;
}

// Walks the source files line by line and collects messages instead of stopping at the first, so
// that one run reports the whole tree. The order of the checks inside matters: the ban on bin/
// comes before the exits for tests and files without a room.
std::vector<std::string> findLayerBreaks(const fs::path& root) {
    std::vector<std::string> breaks;
    const Drawing drawing = readDrawing(root / "lib/common/README.md", breaks);
    // Matches quoted includes; angle-bracket ones are ignored. The capture needs at least one
    // character, so taking the first component of the header path below is valid.
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::set<std::string> undrawn;
    for (const char* top : {"lib", "native", "tools"}) {
        // The directory iterator throws on a folder that does not exist, and the fixture tree
        // starts without native/ and tools/.
        if (!fs::exists(root / top)) {
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || !isSource(entry.path())) {
                continue;
            }
            // Rooms and test folders are judged on the path relative to the root. Otherwise a
            // checkout that itself lies below a folder called "tests" would count as test code
            // throughout.
            const fs::path file = fs::relative(entry.path(), root);
            const std::optional<std::string> room = roomOf(file);
            const bool test = isTestFile(file);
            // The insert runs last and succeeds once per room, so an undrawn room is reported for
            // the first file met and not again.
            if (room && !drawing.contains(*room) && undrawn.insert(*room).second) {
                breaks.push_back("room " + *room + " (" + file.parent_path().string() + ") is not drawn");
            }
            std::ifstream in(entry.path());
            std::string line;
            std::size_t number = 0;
            while (std::getline(in, line)) {
                ++number;
                std::smatch match;
                if (!std::regex_search(line, match, include)) {
                    continue;
                }
                const fs::path header = match[1].str();
                const std::string where = file.string() + ":" + std::to_string(number) + ": ";
                // Applies to tests and to tools as well, which is why it stands before the next
                // exit.
                if (*header.begin() == "bin") {
                    breaks.push_back(where + "includes the program header " + header.string());
                    continue;
                }
                // Tools and the checks in lib/common/tests have no room, and tests may reach
                // upwards, so neither goes through the layer rules.
                if (!room || test) {
                    continue;
                }
                if (*header.begin() == "testsupport") {
                    breaks.push_back(where + "production code includes test support " + header.string());
                    continue;
                }
                // Headers next to the file, or outside the tree, are not rooms.
                const std::optional<std::string> used = roomOf(header);
                // A Linux file that includes its neutral half has the same room on both sides and
                // passes. "Near.h" yields no room at all.
                if (!used || *used == *room || !fs::exists(root / header)) {
                    continue;
                }
                const auto own = drawing.find(*room);
                const auto other = drawing.find(*used);
                if (own == drawing.end() || other == drawing.end()) {
                    continue;  // reported once as not drawn
                }
                // A smaller index is a higher line. With foundation/low at 2 and mid at 1, an
                // include of mid from foundation/low gives 1 <= 2 and is a break; equal indexes
                // break the rule too.
                if (other->second <= own->second) {
                    breaks.push_back(where + *room + " uses " + *used + " (" + header.string() + "), which is " +
                                     (other->second == own->second ? "on its own line" : "above it"));
                }
            }
        }
    }
    return breaks;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(Layers, TheTreeKeepsTheDrawnLayers) {
    // The source tree is found through this variable, so the test fails rather than passing
    // silently when it is not set.
    const char* source = std::getenv("KELO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::vector<std::string> breaks = findLayerBreaks(source);
    EXPECT_TRUE(breaks.empty()) << joined(breaks);
}

// A small tree shows that the check finds each kind of break it promises.
class LayersOfAFixture : public ::testing::Test {
protected:
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = fs::path(dir_.path()) / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the tree is scanned. An existing file is replaced.
        std::ofstream(path) << text;
    }
    void SetUp() override {
        // This drawing has a comment and two rooms sharing a line, so the parser's special cases
        // are covered along with the layers.
        write("lib/common/README.md", "text\n\n```layers\nhigh   # a comment\nmid  side\nfoundation/low\n```\n");
        write("lib/common/high/High.h", "#include \"lib/common/mid/Mid.h\"\n");
        write("lib/common/mid/Mid.h", "#include \"lib/common/foundation/low/Low.h\"\n#include <vector>\n");
        write("lib/Linux/mid/MidLinux.cpp", "#include \"lib/common/mid/Mid.h\"\n");
        write("lib/common/side/Side.h", "");
        write("lib/common/foundation/low/Low.h", "#include \"Near.h\"\n");
        // An upward include from a test folder, which must not be reported.
        write("lib/common/foundation/low/tests/test_Low.cpp", "#include \"lib/common/high/High.h\"\n");
        write("bin/prog/Prog.h", "");
    }
    // Scans the tree anew on each call, so files written or removed in between are taken into
    // account.
    std::vector<std::string> breaks() const { return findLayerBreaks(dir_.path()); }
    kelo::test::TempDir dir_;
};

TEST_F(LayersOfAFixture, DownwardUsesAndTestsPass) {
    EXPECT_TRUE(breaks().empty()) << joined(breaks());
}

// Each case adds one file to the valid tree, expects exactly one message and removes the file
// again, so the cases do not influence each other.
TEST_F(LayersOfAFixture, EachKindOfBreakIsFound) {
    struct Case {
        std::string file;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"lib/common/foundation/low/Up.cpp", "#include \"lib/common/mid/Mid.h\"\n",
         "lib/common/foundation/low/Up.cpp:1: foundation/low uses mid (lib/common/mid/Mid.h), which is above it"},
        {"lib/Linux/mid/Aside.cpp", "x\n#include \"lib/common/side/Side.h\"\n",
         "lib/Linux/mid/Aside.cpp:2: mid uses side (lib/common/side/Side.h), which is on its own line"},
        {"lib/common/high/tests/test_High.cpp", "#include \"bin/prog/Prog.h\"\n",
         "lib/common/high/tests/test_High.cpp:1: includes the program header bin/prog/Prog.h"},
        {"tools/tool/Tool.cpp", "#include \"bin/prog/Prog.h\"\n",
         "tools/tool/Tool.cpp:1: includes the program header bin/prog/Prog.h"},
        {"lib/common/mid/Probe.cpp", "#include \"testsupport/TempDir.h\"\n",
         "lib/common/mid/Probe.cpp:1: production code includes test support testsupport/TempDir.h"},
        {"native/libnew/src/New.c", "", "room native/libnew (native/libnew/src) is not drawn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file, c.text);
        const std::vector<std::string> found = breaks();
        // A fatal check, since found[0] is read next. It leaves the test before the file is
        // removed, which does no harm because each test gets its own folder.
        ASSERT_EQ(found.size(), 1u) << joined(found);
        EXPECT_EQ(found[0], c.expected);
        // The emptied folders stay behind, but the scan looks at regular files and so finds no
        // room in them.
        fs::remove(fs::path(dir_.path()) / c.file);
    }
}

}  // namespace
