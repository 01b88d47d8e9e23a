/*
 * Builds a small tree of template files in a temporary install root and reads it back through
 * RfServiceRoot. The fixture tests write their files first and construct the tree afterwards,
 * because what the tree holds depends on the files present at that moment. They then check which
 * nodes hold data, which print "null", which are absent and which files stop the construction. The
 * last test loads the shipped profile instead and walks the whole node table.
 */
#include "bin/RedfishServer/RfResource.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelo {
namespace {

namespace fs = std::filesystem;

class TemplateTreeTest : public ::testing::Test {
protected:
    void put(const std::string& directory, const std::string& text = "{\"Id\": \"x\"}") {
        root.write("profile/" + directory + "/index.json", text);
    }
    std::string base() const { return root.file("profile"); }
    // The base that the fixture tests lay down before their own templates: without the metadata
    // file the tree refuses to load, as BrokenTemplatesStopTheStart shows.
    void minimal() {
        put("redfish/v1", R"({"Name": "root"})");
        root.write("profile/redfish/v1/$metadata/index.xml", "<xml/>");
    }
    test::TempInstallRoot root{false};
};

TEST_F(TemplateTreeTest, MissingTemplateSwitchesTheSubtreeOff) {
    minimal();
    put("redfish/v1/Systems");
    put("redfish/v1/Systems/1");
    put("redfish/v1/Systems/1/Power/1");  // present, but its parent is not
    put("redfish/v1/Systems/1/GPUs");
    put("redfish/v1/Systems/1/GPUs/1/Summary");  // the summary hangs below the collection
    RfServiceRoot tree(base());
    EXPECT_TRUE(tree.node("systems.system1")->hasData());
    const RfResource* power = tree.node("systems.system1.powerColl");
    ASSERT_NE(power, nullptr);
    EXPECT_FALSE(power->hasData());
    EXPECT_EQ(power->getResource(), "null");
    // A node that lacks its own template still exists and prints "null", but a node below it is a
    // null pointer even though its file is there.
    EXPECT_EQ(tree.node("systems.system1.powerColl.power1"), nullptr);
    EXPECT_EQ(tree.node("systems.system1.gpuColl.gpu")->getResource(), "null");
    EXPECT_TRUE(tree.node("systems.system1.gpuColl.gpuSummary")->hasData());
    // A path the tree does not know throws, so a null pointer means a known node that is switched
    // off.
    EXPECT_THROW(tree.node("systems.nothing"), std::logic_error);
}

TEST_F(TemplateTreeTest, EveryCallGivesAFreshText) {
    minimal();
    put("redfish/v1/Managers", R"({"b": 1, "a": {"c": "_SoftwareName/_SoftwareID"}})");
    RfServiceRoot tree(base());
    const RfResource* managers = tree.node("managers");
    const std::string first = managers->getResource();
    // Members keep the order of the file, b before a, and placeholders stay unreplaced.
    EXPECT_EQ(first, "{\n    \"b\": 1,\n    \"a\": {\n        \"c\": \"_SoftwareName/_SoftwareID\"\n    }\n}");
    Value copy = managers->copyTemplate().value();
    copy["b"] = 2;
    EXPECT_EQ(managers->getResource(), first);
    EXPECT_EQ(dynamic_cast<const RfResourceRaw*>(tree.node("odataMetadata"))->text(), "<xml/>");
}

TEST_F(TemplateTreeTest, BrokenTemplatesStopTheStart) {
    minimal();
    put("redfish/v1/TaskService", "{broken");
    EXPECT_THROW(RfServiceRoot{base()}, TemplateLoadError);
    // With the broken file gone, the missing metadata is the one cause left for the second throw.
    fs::remove(root.file("profile/redfish/v1/TaskService/index.json"));
    fs::remove(root.file("profile/redfish/v1/$metadata/index.xml"));
    EXPECT_THROW(RfServiceRoot{base()}, TemplateLoadError);
}

TEST(ShippedTemplates, LoadAndHoldEveryNode) {
    test::TempInstallRoot root;
    RfServiceRoot tree(profileDirectory());
    RfServiceVersions versions(profileDirectory());
    EXPECT_TRUE(versions.hasData());
    EXPECT_TRUE(tree.hasData());
    for (const RfServiceRoot::NodeSpec& spec : RfServiceRoot::nodeTable()) {
        const RfResource* node = tree.node(spec.memberPath);
        ASSERT_NE(node, nullptr) << spec.memberPath;
        EXPECT_TRUE(node->hasData()) << spec.directory;
    }
}

}  // namespace
}  // namespace kelo
