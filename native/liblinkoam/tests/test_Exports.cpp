/*
 * Compares the dynamic symbols defined by the built shared library with the names listed in its
 * export map, so an extra or missing symbol fails.
 */
#include "testsupport/ExportList.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace {

using kelo::test::TempInstallRoot;

TEST(OamExports, LibraryExportsExactlyTheList) {
    const auto listed = kelo::test::listedExports(TempInstallRoot::sourceDir() + "/native/liblinkoam/exports.map");
    EXPECT_EQ(listed.size(), 39u);
    const auto defined = kelo::test::definedDynamicSymbols(TempInstallRoot::buildDir() + "/lib64/liblinkoam.so");
    EXPECT_EQ(defined, listed);
}

}  // namespace
