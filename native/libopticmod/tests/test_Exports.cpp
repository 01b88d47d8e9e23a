/*
 * Compares the dynamic symbols that the built shared library defines with the names in the export
 * map, and pins that list at 61 entries.
 */
#include "testsupport/ExportList.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace {

using kelo::test::TempInstallRoot;

TEST(OpticmodExports, LibraryExportsExactlyTheList) {
    const auto listed = kelo::test::listedExports(TempInstallRoot::sourceDir() + "/native/libopticmod/exports.map");
    EXPECT_EQ(listed.size(), 16u + 42u + 3u);
    const auto defined = kelo::test::definedDynamicSymbols(TempInstallRoot::buildDir() + "/lib64/libopticmod.so");
    EXPECT_EQ(defined, listed);
}

}  // namespace
