// The store and the validator as the registry calls them: by function name
// with items, and PATCH with the body text first.
#include "lib/common/ConfigStore/ConfigStoreCollectors.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/ConfigStore/ConfigFile.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

class ConfigStoreCollectorsTest : public ::testing::Test {
protected:
    ConfigStoreCollectorsTest() {
        root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=kelo\nKelo_syslog=false\n", 0640);
        LibAdapter::resetForTest();
        ConfigFile::resetForTest();
        registerConfigStoreCollectors();
        // The shipped registry names both classes.
        LibAdapter::initResources();
    }
    ~ConfigStoreCollectorsTest() override {
        LibAdapter::resetForTest();
        ConfigFile::resetForTest();
    }
    static Value call(const char* model, const char* func, LibAdapter::Items items) {
        return LibAdapter::libRESTfulGetInterface(model, false, items, func);
    }
    static Value patch(const Value& body, LibAdapter::Items items) {
        return LibAdapter::libRESTfulInterface("ConfigFile", "PATCH", body, false, items);
    }
    test::TempInstallRoot root;
};

TEST_F(ConfigStoreCollectorsTest, ReadsAndPatchesByName) {
    EXPECT_EQ(call("ConfigFile", "checkModificationTime", {"Kelo", true})[0], 200);
    const Value loaded = call("ConfigFile", "load", {"Kelo", true});
    ASSERT_EQ(loaded[0], 200);
    EXPECT_EQ(loaded[1]["Kelo_System"]["Kelo_syslog"], false);
    const std::string etag = loaded[1]["ETagKelo"].get<std::string>();
    EXPECT_EQ(call("ConfigFile", "checkModificationTime", {"Kelo", true})[0], 204);

    EXPECT_EQ(patch(R"({"Attributes": {"SyslogEnabled": true}})", {etag, "Kelo"}),
              Value({{"status", 200}, {"message", Value::object()}}));
    EXPECT_NE(root.read("config/Kelo.ini").find("Kelo_syslog=true"), std::string::npos);
    // Stale ETag, no body, an id that is no text: the store's refusals as 400.
    const Value stale = patch(R"({"Attributes": {"SyslogEnabled": false}})", {etag, "Kelo"});
    EXPECT_EQ(stale, Value({{"status", 400}, {"message", "If Match check failed."}}));
    EXPECT_EQ(patch(nullptr, {etag, "Kelo"})["message"], "Parameter is invalid.");
    EXPECT_EQ(call("ConfigFile", "load", {7})[1], "Parameter is invalid.");
}

// Texts that would read as NaN or infinity stay texts, so the reply crosses
// the channel as JSON and the reader computes the same ETag again.
TEST_F(ConfigStoreCollectorsTest, NonFiniteNumberTextsCrossTheChannelAsTexts) {
    struct Case {
        const char* text;
        Value typed;
    };
    const std::vector<Case> cases = {
        {"nan", "nan"},           {"NaN", "NaN"},   {"inf", "inf"},       {"-inf", "-inf"},
        {"Infinity", "Infinity"}, {"1e999", "1e999"}, {"-1e999", "-1e999"}, {"1.5", 1.5},
        {"1e-999", 0.0},          {"7", 7},
    };
    std::string ini = "[Kelo_System]\nKelo_user=kelo\n[Values]\n";
    // Keys appended apart: a literal + a temporary string draws a false
    // -Wrestrict from GCC 12 at -O3.
    const auto key = [](size_t i) { return std::string("v").append(std::to_string(i)); };
    for (size_t i = 0; i < cases.size(); ++i) ini += key(i) + "=" + cases[i].text + "\n";
    root.write("config/Kelo.ini", ini, 0640);
    const std::string token(64, 'a');
    LibAdapter::setKELOToken(token);
    test::DispatcherChannel dispatcher;
    ASSERT_TRUE(dispatcher.start());

    const Value reply = dispatcher.channel->libRESTfulFuncWithToken("ConfigFile", Value::array({"Kelo", true}), "load",
                                                                    token);
    ASSERT_TRUE(reply.is_array() && reply.size() == 2) << reply;
    ASSERT_EQ(reply[0], 200) << reply;
    Value content = reply[1];
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(content["Values"][key(i)], cases[i].typed) << cases[i].text;
    }
    const Value etag = content["ETagKelo"];
    content.erase("ETagKelo");
    EXPECT_EQ(etag, CommonMethods::generateETag(content));
}

TEST_F(ConfigStoreCollectorsTest, ValidatesInReadAndPatchMode) {
    const Value schema = {{"type", "object"},
                          {"properties", {{"Id", {{"type", "string"}, {"readonly", true}}}}}};
    EXPECT_EQ(call("SchemaValidator", "executeSchema", {schema, Value{{"Id", "x"}}, false}), true);
    EXPECT_EQ(call("SchemaValidator", "executeSchema", {schema, Value{{"Id", "x"}}, true}), false);
    EXPECT_EQ(call("SchemaValidator", "executeSchema", {schema, Value{{"Id", 1}}, false}), false);
}

}  // namespace
}  // namespace kelo
