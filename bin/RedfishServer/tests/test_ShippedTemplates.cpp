// The shipped templates against what fills them: every key a template
// expects from its collector occurs in that collector's reply (a fixture
// written from the collector's attribute list), and the placeholders each
// route relies on are where the route looks for them.
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RfResource.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/ConfigStore/SchemaValidation.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kelo {
namespace {

// A file that cannot be opened gives empty text, which is not valid JSON, so a missing fixture is
// reported by the exception below with its path.
Value readJson(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::optional<Value> parsed = parseJsonText(text.str());
    if (!parsed) throw std::runtime_error("cannot parse " + path);
    return *parsed;
}

// Taken from the source directory and not from the temporary install root; the result ends with a
// slash, so callers append the file name directly.
std::string fixtures() { return test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/"; }

// Keys a template holds for itself: never taken from a collector's reply.
const std::set<std::string> STATIC_KEYS = {"@odata.type", "@odata.context", "@odata.id", "Members@odata.count", "Id",
                                           "Name", "Description", "Members", "Actions", "Oem", "Tovane", "Links",
                                           "target"};

// An array is judged by its first element alone, and an empty array is not a link.
bool isLink(const Value& value) {
    if (value.is_object()) return value.contains("@odata.id");
    return value.is_array() && !value.empty() && value[0].is_object() && value[0].contains("@odata.id");
}

// The keys of the template that neither the reply nor the template's own
// keys account for, as the fill would search for them.
void unfilled(const Value& templ, const Value& reply, const std::set<std::string>& extra, const std::string& path,
              std::vector<std::string>& missing) {
    // Elements share the path of their array, so a key missing from the second element is reported
    // without an index.
    if (templ.is_array()) {
        for (const Value& element : templ) unfilled(element, reply, extra, path, missing);
        return;
    }
    if (!templ.is_object()) return;
    for (const auto& [key, value] : templ.items()) {
        // Skipping a key skips everything below it: what lies under Oem or Actions, for example,
        // is not checked here.
        if (STATIC_KEYS.count(key) || extra.count(key) || key.rfind('#', 0) == 0 || isLink(value)) continue;
        // The search is done by the server's own replaceKV on a throwaway object, so a key counts
        // as present exactly when the fill would find it, and the template stays untouched.
        Value probe = Value::object();
        if (RedfishGlobals::replaceKV(probe, key, reply)) continue;
        // A container absent from the reply may only group other keys, so its children are looked
        // up in the same whole reply. For a template {"A": {"B": 0}} and a reply holding B,
        // nothing is missing; without B the list gets "A.B". An empty container has no children to
        // save it and is missing itself.
        if ((value.is_object() || value.is_array()) && !value.empty()) {
            unfilled(value, reply, extra, path + key + ".", missing);
        } else {
            missing.push_back(path + key);
        }
    }
}

TEST(ShippedTemplates, FillKeysOccurInTheCollectorsReplies) {
    test::TempInstallRoot root;
    RfServiceRoot tree(profileDirectory());
    const Value mapping = readJson(fixtures() + "template_models.json");
    // An empty mapping would let the loop pass without having checked a single template.
    ASSERT_FALSE(mapping.empty());
    for (const auto& [memberPath, source] : mapping.items()) {
        const RfResource* node = tree.node(memberPath);
        ASSERT_TRUE(node && node->hasData()) << memberPath;
        const std::string model = source.at("model").get<std::string>();
        const Value reply = readJson(fixtures() + "replies/" + model + ".json");
        std::set<std::string> extra;
        // Keys that this one template holds for itself, on top of the names in STATIC_KEYS.
        for (const Value& key : source.at("static")) extra.insert(key.get<std::string>());
        std::vector<std::string> missing;
        unfilled(*node->copyTemplate(), reply, extra, "", missing);
        // Missing keys are gathered first, so one failure names all of them for the template.
        EXPECT_TRUE(missing.empty()) << memberPath << " (" << model << ") lacks: " << toPrintedText(Value(missing));
    }
}

TEST(ShippedTemplates, PlaceholdersWhereTheRoutesLook) {
    test::TempInstallRoot root;
    RfServiceRoot tree(profileDirectory());
    for (const RfServiceRoot::NodeSpec& spec : RfServiceRoot::nodeTable()) {
        // This node is raw XML and has no JSON template to copy.
        if (spec.memberPath == "odataMetadata") continue;
        const Value templ = *tree.node(spec.memberPath)->copyTemplate();
        const std::string text = toJsonText(templ);
        // Every link of the plug-in's tree carries the plug-in placeholder.
        if (templ.contains("@odata.id") && spec.memberPath != "odataServiceDoc") {
            EXPECT_NE(templ["@odata.id"].get<std::string>().find("/redfish/v1/_SoftwareName/_SoftwareID"),
                      std::string::npos)
                << spec.directory;
        }
        // A collection builds its members from one pattern with entityID; the
        // fixed collections list their members as they stand.
        static const std::set<std::string_view> fixed = {"managers", "systems", "systems.system1.powerColl",
                                                         "systems.system1.storageColl", "eventService.eventColl"};
        if (templ.contains("Members@odata.count") && !fixed.count(spec.memberPath)) {
            // Exactly one pattern is required. This has to stop the test when it fails, because
            // the next check indexes the first member.
            ASSERT_TRUE(templ["Members"].is_array() && templ["Members"].size() == 1) << spec.directory;
            EXPECT_NE(templ["Members"][0]["@odata.id"].get<std::string>().find("entityID"), std::string::npos)
                << spec.directory;
        }
        // Looks for a backslash followed by u, which is how JSON text writes an escaped character.
        EXPECT_EQ(text.find("\\u"), std::string::npos) << spec.directory;
    }
    // The at() calls throw when the member or its link is absent, so a renamed member ends the
    // test instead of comparing an empty string.
    auto link = [&](const std::string& node, const std::string& member) {
        return tree.node(node)->copyTemplate()->at(member).at("@odata.id").get<std::string>();
    };
    // The placeholder differs by resource: the GPU, NPU and drive links carry oDataID, the
    // InfiniBand and VLAN links entityID, and the Statistics link ethX. A template edited to use
    // another of these names would keep it unreplaced in the reply.
    EXPECT_NE(link("systems.system1.gpuColl.gpu", "Summary").find("oDataID"), std::string::npos);
    EXPECT_NE(link("systems.system1.npuColl.npu", "Summary").find("oDataID"), std::string::npos);
    EXPECT_NE(link("systems.system1.infinibandColl.ibX", "Sff").find("entityID"), std::string::npos);
    EXPECT_NE(link("systems.system1.infinibandColl.ibX.sff", "Diagnostic").find("entityID"), std::string::npos);
    EXPECT_NE(link("systems.system1.ethernetColl.ethX", "VLANs").find("entityID"), std::string::npos);
    EXPECT_NE(link("systems.system1.ethernetColl.ethX.oam", "Statistics").find("ethX"), std::string::npos);
    EXPECT_NE(link("systems.system1.storageColl.storage.drivesColl.drives", "RebuildStatus").find("oDataID"),
              std::string::npos);
    const Value controller =
        *tree.node("systems.system1.storageColl.storage.storageControllersColl.storageControllers")->copyTemplate();
    EXPECT_NE(controller["Battery"][0]["@odata.id"].get<std::string>().find("entityID"), std::string::npos);
    EXPECT_NE(controller["Oem"]["Tovane"]["BitError"]["@odata.id"].get<std::string>().find("entityID"),
              std::string::npos);
    const Value drive = *tree.node("systems.system1.storageColl.storage.drivesColl.drives")->copyTemplate();
    // The template has to offer both variants, since one drive template serves either kind of
    // drive.
    EXPECT_TRUE(drive["SMARTInfo"].contains("SAS_SmartInfo") && drive["SMARTInfo"].contains("SATA_SmartInfo"));
    const Value volume = *tree.node("systems.system1.storageColl.storage.volumesColl.volumes")->copyTemplate();
    EXPECT_NE(volume["Links"]["Drives"][0]["@odata.id"].get<std::string>().find("entityID"), std::string::npos);
    const Value logService = *tree.node("systems.system1.logservice.log1")->copyTemplate();
    EXPECT_NE(logService["Actions"]["Oem"]["Tovane"]["#LogService.CollectLog"]["target"].get<std::string>().find(
                  "oDataID"),
              std::string::npos);
    const Value timer = *tree.node("managers.managerKelo.monitor.timer")->copyTemplate();
    // The whole text is searched, so the placeholder may stand in any member; the schema test
    // below replaces it the same way.
    EXPECT_NE(toJsonText(timer).find("_timerId"), std::string::npos);
    EXPECT_FALSE((*tree.node("managers.managerKelo.logs")->copyTemplate())["LogLevel"].empty());
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The configuration resources as a GET fills them pass the schemas the
// server names in their Link header.
TEST(ShippedTemplates, FilledConfigurationResourcesPassTheirSchemas) {
    test::TempInstallRoot root;
    RfServiceRoot tree(profileDirectory());
    // The template node, the reply that fills it and the schema that the result must pass.
    struct Case {
        std::string node, fixture, schema;
    };
    const Case cases[] = {
        {"managers.managerKelo.base", "_KeloBase", "RfKELO"},
        {"managers.managerKelo.monitor.timer", "_MonitorTimer", "RfMonitorTimer"},
        {"managers.managerKelo.monitor.overview", "_MonitorOverview", "RfMonitorOverview"},
        {"managers.managerKelo.logs", "_Logs", "RfLogging"},
    };
    for (const Case& c : cases) {
        // Placeholders are replaced in the text before it is parsed, so they are caught at any
        // depth. The fill comes afterwards, which keeps values from the fixture out of these
        // replacements.
        std::string text = RedfishGlobals::replacePluginNameAndID(
            toJsonText(*tree.node(c.node)->copyTemplate()), "Sms", "1");
        text = RedfishGlobals::replaceAll(text, "_timerId", "Nic");
        Value resource = parseJsonText(text).value();
        RedfishGlobals::replaceKVList(resource, readJson(fixtures() + "replies/" + c.fixture + ".json"));
        Value schema = RedfishGlobals::loadSchemaFile(c.schema).value();
        // The schema is both the target and the source, so its "$ref" entries are handled within
        // the one document before the validator receives it.
        CommonMethods::replaceContentInfo(schema, schema, "$ref");
        EXPECT_TRUE(SchemaValidator::executeSchema(schema, resource, false)) << c.node << " " << toJsonText(resource);
    }
    // The monitor collection is checked apart from the table because its members come from a list
    // of names and not from a fill by keys. The finished reply is parsed again, so what is
    // validated is the body a client would receive.
    Value monitors = *tree.node("managers.managerKelo.monitor")->copyTemplate();
    const RfResponse listed = RedfishGlobals::updateJsonOfMemCountAndOdataId(
        monitors, Value{{"status", 200}, {"message", {"Nic", "Drives", "Overview"}}}, "e", "Sms", "1");
    Value schema = RedfishGlobals::loadSchemaFile("RfMonitor").value();
    EXPECT_TRUE(SchemaValidator::executeSchema(schema, parseJsonText(listed.body).value(), false)) << listed.body;
}

}  // namespace
}  // namespace kelo
