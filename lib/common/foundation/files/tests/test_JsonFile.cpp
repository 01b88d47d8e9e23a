/*
 * Stores a value as JSON in plain, sorted and indented, or hex form and loads it back.
 */
#include "lib/common/foundation/files/JsonFile.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(JsonFile, StoreAndLoad) {
    test::TempInstallRoot root(false);
    const std::string path = root.file("config/a.json");
    const Value data = Value::parse(R"({"b": "\u00e9", "a": [1, 2]})");
    EXPECT_TRUE(JsonFile::store(path, data));
    // By default the keys keep their insertion order, b before a, and non-ASCII letters are
    // written as escapes.
    EXPECT_EQ(root.read("config/a.json"), R"({"b": "\u00e9", "a": [1, 2]})");
    EXPECT_FALSE(root.exists("config/~a.json"));
    EXPECT_TRUE(JsonFile::store(path, data, true, 2));
    EXPECT_EQ(root.read("config/a.json"), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"\\u00e9\"\n}");

    EXPECT_TRUE(JsonFile::store(path, data, false, std::nullopt, true));
    EXPECT_EQ(CommonUtil::decodeString(root.read("config/a.json")), R"({"b": "\u00e9", "a": [1, 2]})");
    // Loading recognises the hex form without being told.
    EXPECT_EQ(JsonFile::load(path), data);

    // A missing file is nullopt, but an existing file that is empty or malformed throws, so
    // callers can tell the two apart.
    EXPECT_EQ(JsonFile::load(root.file("missing.json")), std::nullopt);
    root.write("bad.json", "{nope");
    root.write("empty.json", "");
    EXPECT_THROW(JsonFile::load(root.file("bad.json")), JsonDecodeError);
    EXPECT_THROW(JsonFile::load(root.file("empty.json")), JsonDecodeError);
}

}  // namespace
}  // namespace kelo
