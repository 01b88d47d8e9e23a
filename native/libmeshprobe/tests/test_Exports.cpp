/*
 * Compares the dynamic symbols of the built shared library with its export map, so a symbol added
 * or dropped on one side alone fails the test.
 */
#include "testsupport/ExportList.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace {

using kelo::test::TempInstallRoot;

TEST(MeshExports, LibraryExportsExactlyTheList) {
    const auto listed = kelo::test::listedExports(TempInstallRoot::sourceDir() + "/native/libmeshprobe/exports.map");
    EXPECT_EQ(listed.size(), 17u);
    const auto defined = kelo::test::definedDynamicSymbols(TempInstallRoot::buildDir() + "/lib64/libmeshprobe.so");
    EXPECT_EQ(defined, listed);
}

}  // namespace
