// The START of model OAMConfig: the configuration first, then the library;
// a configuration that fails its check keeps the library from loading.
#include "lib/Linux/nic/OAMCLib.h"
#include "lib/Linux/nic/OAMCfg.h"
#include "lib/Linux/nic/tests/LinkWorld.h"

#include <gtest/gtest.h>

namespace {

using namespace nictest;
using Model = kelo::Linux::OAMCfg;

Value started(Model& model) { return model.startRequest({}); }

TEST(OAMCfgStart, WithoutFileOrLibraryItStartsOnTheDefaults) {
    TempInstallRoot root(false);
    expectPassed(runInChild([&] {
        Model model;
        // Neither missing part fails the start: the defaults become the configuration and are
        // written to config/OAM.ini, and the absent library only leaves OAM unloaded.
        EXPECT_EQ(started(model), (ResultPair{200, "OK."}.toValue()));
        EXPECT_EQ(Model::OAMCfgGet(), Model::defaultConfig());
        EXPECT_TRUE(root.exists("config/OAM.ini"));
        EXPECT_FALSE(kelo::OAMCLib::isLoaded());
        EXPECT_EQ(model.stopRequest({}), (ResultPair{200, "OK."}.toValue()));
    }));
}

TEST(OAMCfgStart, AFailedCheckIsTheAnswerAndTheLibraryStaysUnloaded) {
    TempInstallRoot root(false);
    // A working library is installed on purpose. If it is still unloaded afterwards, the failed
    // check must have ended the start before the load, and not a missing file.
    nictest::installAs(root, "sim/linkoam/liblinkoam.so", "liblinkoam.so");
    root.write("config/OAM.ini", R"({"Enable": true, "EthernetInterfaceList": "va", "PassiveMode": true,
                                     "SendPktIntervalMS": 1200, "LostLinkTimeMS": 1200})");
    expectPassed(runInChild([&] {
        Model model;
        EXPECT_EQ(started(model), (ResultPair{400, "OAM config check failed."}.toValue()));
        EXPECT_FALSE(kelo::OAMCLib::isLoaded());
    }));
}

TEST(OAMCfgStart, AGoodConfigurationLoadsTheLibraryOnce) {
    TempInstallRoot root(false);
    nictest::installAs(root, "sim/linkoam/liblinkoam.so", "liblinkoam.so");
    expectPassed(runInChild([&] {
        Model model;
        EXPECT_EQ(started(model), (ResultPair{200, "OK."}.toValue()));
        EXPECT_TRUE(kelo::OAMCLib::isLoaded());
        // The configuration passes again, and the answer is the text the library's init gives on a
        // repeated call. The START thus hands on the init's result, and a second START still
        // counts as success.
        EXPECT_EQ(started(model), (ResultPair{200, "OAM library is already initialized."}.toValue()));
    }));
}

}  // namespace
