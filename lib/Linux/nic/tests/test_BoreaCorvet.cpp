#include "lib/Linux/nic/BoreaCorvet.h"

#include "testsupport/CollectorTestBase.h"
#include "testsupport/SimHostTools.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

// Has the same short name as the class under test, so the tests name that class through the alias
// Reader.
class BoreaCorvet : public test::CollectorTestBase {
protected:
    void SetUp() override {
        test::CollectorTestBase::SetUp();
        Linux::BoreaCorvet::resetForTest();
    }
    void TearDown() override {
        Linux::BoreaCorvet::resetForTest();
        test::CollectorTestBase::TearDown();
    }
    using Reader = Linux::BoreaCorvet;
};

// Arguments follow the field order of CorvetInfo, which is filled by position; the last field is
// "corvet" for records of either tool.
Linux::CorvetInfo record(const std::string& card, const std::string& bdf, const std::string& nic, const std::string& port,
                  const std::string& tool = "corvetadm") {
    return Linux::CorvetInfo{card, bdf, nic, port, tool, "corvet"};
}

TEST_F(BoreaCorvet, TwoCardsOfTwoFunctionsGiveFourRecords) {
    test::SimHostTools tools;
    tools.addTool("corvetadm");
    tools.answerFixture("corvetadm", "info", "corvetadm-info-two-cards.txt");
    const auto items = Reader::getItems();
    EXPECT_EQ(items, (std::vector<Linux::CorvetInfo>{record("corvet0", "0000:3b:00.0", "enp59s0f0", "0"),
                                              record("corvet0", "0000:3b:00.1", "enp59s0f1", "1"),
                                              record("corvet1", "0000:5e:00.0", "enp94s0f0", "0"),
                                              record("corvet1", "0000:5e:00.1", "enp94s0f1", "1")}));
    // Once a run listed cards the tool is not asked again.
    EXPECT_EQ(Reader::getItems().size(), 4u);
    // Without an address the interface name alone decides. This is the third query, yet the call
    // log below holds a single "info".
    EXPECT_TRUE(Reader::isBoreaCorvet(std::nullopt, std::string("enp94s0f1")));
    EXPECT_EQ(tools.calls("corvetadm"), std::vector<std::string>{"info"});
}

TEST_F(BoreaCorvet, FailedOrEmptyListingsAreAskedAgain) {
    test::SimHostTools tools;
    tools.addTool("corvetadm");
    struct Case {
        std::string output;
        int rc;
    };
    // The third case pairs a well-formed listing with exit code 3: a failing exit code discards
    // the records.
    for (const Case& c : {Case{test::SimHostTools::fixture("corvetadm-info-failed.txt"), 0}, Case{"Devices found: 0\n", 0},
                          Case{test::SimHostTools::fixture("corvetadm-info-two-cards.txt"), 3}}) {
        Reader::resetForTest();
        tools.answer("corvetadm", "info", c.output, c.rc);
        // The log grows across the cases, so the count is taken relative to this point; two
        // queries must add two runs.
        const size_t before = tools.calls("corvetadm").size();
        EXPECT_TRUE(Reader::getItems().empty()) << c.output;
        EXPECT_TRUE(Reader::getItems().empty()) << c.output;
        EXPECT_EQ(tools.calls("corvetadm").size(), before + 2) << c.output;
    }
    // A listing that names a card ends the asking.
    tools.answerFixture("corvetadm", "info", "corvetadm-info-two-cards.txt");
    EXPECT_EQ(Reader::getItems().size(), 4u);
    const size_t after = tools.calls("corvetadm").size();
    Reader::getItems();
    EXPECT_EQ(tools.calls("corvetadm").size(), after);
}

TEST_F(BoreaCorvet, WithoutTheToolsNothingRunsNotEvenFromAnInheritedPath) {
    test::TempDir elsewhere("/tmp/kelo-path-");
    const std::string tool = elsewhere.file("corvetadm");
    {
        std::ofstream out(tool);
        out << "#!/bin/sh\ntouch '" << elsewhere.file("ran") << "'\n";
    }
    // Without the execute bit the script could not run, and the test would pass for the wrong
    // reason.
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    const char* saved = std::getenv("PATH");
    const std::string path = elsewhere.path() + ":" + (saved ? saved : "");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(Reader::isBoreaCorvet(std::string("0000:3b:00.0"), std::string("enp59s0f0")));
    EXPECT_EQ(Reader::getCorvetInfoByBdf("0000:3b:00.0"), std::nullopt);
    EXPECT_TRUE(Reader::getBoreaCorvetTotalItem().empty());
    if (saved) ::setenv("PATH", saved, 1);
    // The script's only effect is this marker file, so its absence shows that the copy on PATH was
    // not run.
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("ran")));
}

TEST_F(BoreaCorvet, AnAddressOfBothToolsGivesTheFirstToolsRecord) {
    test::SimHostTools tools;
    tools.addTool("corvetadm");
    tools.addTool("corvetadm3");
    tools.answerFixture("corvetadm", "info", "corvetadm-info-two-cards.txt");
    // Same address as corvet0's first function but another card and interface name, which makes
    // visible whose record is returned.
    tools.answer("corvetadm3", "info", "|--corvet7(SmartNIC)\n|    |--0000:3b:00.0(NIC:ens3)\n");
    const auto found = Reader::getCorvetInfoByBdf("0000:3b:00.0");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, record("corvet0", "0000:3b:00.0", "enp59s0f0", "0"));
    const auto all = Reader::getBoreaCorvetTotalItem();
    // Four records of the first tool plus one of the second: the total list keeps both records of
    // the shared address, in tool order.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back(), record("corvet7", "0000:3b:00.0", "ens3", "0", "corvetadm3"));
}

}  // namespace
}  // namespace kelo
