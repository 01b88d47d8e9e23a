/*
 * Compares the dynamic symbols the built libdiskagent.so defines with those exports.map lists, and
 * pins the list at 129 names, so adding one means updating the sum.
 */
#include "testsupport/ExportList.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace {

using kelo::test::TempInstallRoot;

TEST(DiskExports, LibraryExportsExactlyTheList) {
    const auto listed = kelo::test::listedExports(TempInstallRoot::sourceDir() + "/native/libdiskagent/exports.map");
    EXPECT_EQ(listed.size(), 57u + 35u + 17u + 20u);
    const auto defined = kelo::test::definedDynamicSymbols(TempInstallRoot::buildDir() + "/lib64/libdiskagent.so");
    EXPECT_EQ(defined, listed);
}

}  // namespace
