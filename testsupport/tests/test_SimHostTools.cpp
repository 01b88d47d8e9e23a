// The storage stand-ins of sim/hosttools, run as the agent runs them: the
// case each call form names, its calls record, and the controller tools by
// their fixed paths below an install root.
#include "testsupport/SimHostTools.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using kelo::test::runToolOutput;
using kelo::test::SimHostTools;
using kelo::test::TempInstallRoot;

// Each row stores an answer under a case name, runs the tool with the arguments and expects that
// answer back. Leading dashes are dropped and words joined, so "-D /dev/md126" becomes "D-md126",
// while "-t 1" becomes "t1" and a call without arguments takes the tool's own name. Exit status 3
// and the case name in the text show that the stored answer was used.
TEST(SimHostToolsStorage, CallFormsNameTheirCases) {
    SimHostTools tools;
    const struct {
        std::string tool;
        std::vector<std::string> arguments;
        std::string caseName;
    } cases[] = {
        {"mdadm", {"-D", "/dev/md126"}, "D-md126"},
        {"ipmitool", {"fru"}, "fru"},
        {"lsscsi", {"-H"}, "H"},
        {"lsscsi", {}, "lsscsi"},
        {"morunadm", {"show", "allctrl", "j"}, "show-allctrl-j"},
        {"morunadm", {"c3", "show", "status", "j"}, "c3-show-status-j"},
        {"dmidecode", {"-t", "1"}, "t1"},
    };
    for (const auto& c : cases) {
        tools.answer(c.tool, c.caseName, "answer of " + c.caseName + "\n", 3);
        std::vector<std::string> command{tools.dir() + "/" + c.tool};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const auto [status, output] = runToolOutput(command);
        EXPECT_EQ(status, 3) << c.caseName;
        EXPECT_EQ(output, "answer of " + c.caseName + "\n") << c.caseName;
    }
    // The record keeps the arguments as they were passed, not the case name. It is read before the
    // refused mdadm call below, so it holds just the one call from the table.
    EXPECT_EQ(tools.calls("mdadm"), std::vector<std::string>{"-D /dev/md126"});
    // Forms the agent never uses are refused.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{tools.dir() + "/mdadm", "-D", "md126"},
          std::vector<std::string>{tools.dir() + "/ipmitool", "raw", "6", "1"},
          std::vector<std::string>{tools.dir() + "/morunadm"}}) {
        // Status 2 tells a refusal apart from the stored answers, which end with 3.
        EXPECT_EQ(runToolOutput(command).first, 2) << command[1];
    }
}

TEST(SimHostToolsStorage, ControllerToolsAnswerBelowTheInstallRoot) {
    TempInstallRoot root(false);
    SimHostTools::installControllerTools(root);
    SimHostTools::answerControllerTool(root, "storcli64", "c0-show-nolog", "FW Version = 5.1\n");
    // An answer may also be a failure: no output and exit status 1, which the arcconf call below
    // has to pass on.
    SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-ad", "", 1);
    const auto shown = runToolOutput({root.file("bin/storcli64"), "/c0", "show", "nolog"}, root.file("log"));
    EXPECT_EQ(shown, (std::pair<int, std::string>{0, "FW Version = 5.1\n"}));
    EXPECT_EQ(runToolOutput({root.file("bin/arcconf"), "getconfig", "1", "ad"}).first, 1);
    // Read before the unnamed call below, so only the /c0 call is expected here.
    EXPECT_EQ(SimHostTools::controllerToolCalls(root, "storcli64"), std::vector<std::string>{"/c0 show nolog"});
    // A call the scenario does not name fails.
    EXPECT_EQ(runToolOutput({root.file("bin/storcli64"), "/c1", "show"}).first, 1);
}

}  // namespace
