/*
 * Checks that a library enters the process only at the first call through it, by searching the
 * process's own memory map, and that a missing library or symbol is reported by name.
 */
#include "lib/common/foundation/process/LazyLibrary.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "lib/common/foundation/process/tests/LazyProbe.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo {
namespace {

LazyLibrary& probeLibrary() {
    // Shared by the tests, so once one has called through it the library counts as loaded for the
    // later ones too.
    static LazyLibrary library(KELO_LAZY_PROBE);
    return library;
}

bool probeMapped() {
    const std::string name = KELO_LAZY_PROBE;
    return readProcFile("/proc/self/maps").value_or("").find(name.substr(name.rfind('/'))) != std::string::npos;
}

TEST(LazyLibrary, OpensTheLibraryAtTheFirstCall) {
    // Needs a process that has not used the probe library yet. The death test's calls do not
    // count, as they run in a child process.
    ASSERT_FALSE(probeMapped()) << "linked to the test program";
    EXPECT_EQ(KELO_LAZY_CALL(probeLibrary(), kelo_lazy_probe_add)(40, 2), 42);
    EXPECT_TRUE(probeMapped());
    EXPECT_EQ(KELO_LAZY_CALL(probeLibrary(), kelo_lazy_probe_add)(-1, 1), 0);
    EXPECT_TRUE(probeLibrary().error().empty());
}

TEST(LazyLibrary, AMissingLibraryFailsEachLoadWithTheLoadersReason) {
    LazyLibrary missing("libkelo-not-installed.so.7");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(missing.load());
        EXPECT_NE(missing.error().find("libkelo-not-installed.so.7"), std::string::npos) << missing.error();
    }
}

TEST(LazyLibraryDeathTest, AMissingSymbolEndsTheProgramAsTheDynamicLinkerWould) {
    EXPECT_DEATH(probeLibrary().symbol("kelo_lazy_probe_gone"), "undefined symbol: kelo_lazy_probe_gone");
    EXPECT_DEATH(LazyLibrary("libkelo-not-installed.so.7").symbol("f"), "libkelo-not-installed.so.7");
}

}  // namespace
}  // namespace kelo
