/*
 * Compares the symbols that libagentutil.so defines with those listed in exports.map, so an extra
 * or a missing one fails.
 */
#include "testsupport/ExportList.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace {

using kelo::test::TempInstallRoot;

TEST(Exports, LibraryExportsExactlyTheList) {
    const auto listed = kelo::test::listedExports(TempInstallRoot::sourceDir() + "/native/libagentutil/exports.map");
    // Keeps two empty lists from passing as equal.
    EXPECT_GT(listed.size(), 40u);
    const auto defined = kelo::test::definedDynamicSymbols(TempInstallRoot::buildDir() + "/lib64/libagentutil.so");
    EXPECT_EQ(defined, listed);
}

}  // namespace
