// The Linux mesh detection settings: the board name through the dmidecode
// stand-in (this machine has no DMI tables), and the START that reads the
// file and loads the library.
#include "lib/Linux/nic/MeshDetectCLib.h"
#include "lib/Linux/nic/MeshDetectCfg.h"
#include "lib/Linux/nic/tests/LinkWorld.h"
#include "testsupport/SimHostTools.h"

#include <gtest/gtest.h>

namespace {

using namespace nictest;
using kelo::test::SimHostTools;
using Model = kelo::Linux::MeshDetectCfg;

// The name is the text after the colon with its outer blanks cut and its inner one kept: "
// KRD7VBNC X1  " gives "KRD7VBNC X1". Output without such a line and a failed run both give no
// name, not an empty one.
TEST(MeshDetectCfgBoard, TheFirstProductNameLineTrimmedOrNone) {
    SimHostTools tools;
    const struct {
        std::string output;
        int rc;
        std::optional<std::string> board;
    } rows[] = {
        {"# dmidecode 3.4\nBase Board Information\n\tManufacturer: X\n\tProduct Name:  KRD7VBNC X1  \n"
         "\tProduct Name: SECOND\n",
         0, "KRD7VBNC X1"},
        {"Base Board Information\n\tManufacturer: X\n", 0, std::nullopt},
        {"", 1, std::nullopt},
    };
    for (const auto& row : rows) {
        tools.answer("dmidecode", "t2", row.output, row.rc);
        Model model;
        EXPECT_EQ(model.getBoardName(), row.board) << row.output;
    }
}

TEST(MeshDetectCfgStart, ReadsTheFileAndLoadsTheLibraryAlwaysAnsweringOk) {
    // The file has to be in lib64/ before the start, which loads it from the install root; the
    // child process keeps the loaded library out of the other tests.
    TempInstallRoot root(false);
    root.installLibrary("libmeshprobe.so");
    const Value file = Value{{"EthernetInterfaceList", Value::object()}, {"SendPktIntervalMS", 50}};
    root.write("config/MeshDetect.ini", file.dump());
    expectPassed(runInChild([&] {
        Model model;
        EXPECT_EQ(model.startRequest({}), (ResultPair{200, "OK."}.toValue()));
        EXPECT_EQ(Model::getCfg(), file);
        EXPECT_NE(kelo::MeshDetectCLib::getLibHandle(), nullptr);
        // The library is still loaded from the first start, so only the message differs; the code
        // stays 200.
        EXPECT_EQ(model.startRequest({}), (ResultPair{200, "MeshDetect library is already initialized."}.toValue()));
        EXPECT_EQ(model.stopRequest({}), (ResultPair{200, "OK."}.toValue()));
    }));
}

}  // namespace
