// The collector service program as the end-to-end tests run it: the real
// entry with every area's collectors, the recording tools of
// KELO_TEST_TOOL_DIR first on its search path, and two fixture models:
// KeloToken (a service that installs the agent token of config/test_token,
// with the real token generator)
// and Upgrade, whose isUpgAllowStop answers [200, allowStop] from
// config/test_upgrade.json (true when the file is missing).
#include "lib/common/agent/KeloToken.h"
#include "bin/adapter/BaseLibAdapter.h"
#include "bin/bmclink/BmcLinkServices.h"
#include "bin/monitor/Monitor.h"
#include "bin/monitor/RegisterCollectors.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/FileUtil.h"
#include "lib/common/foundation/InstallRoot.h"
#include "lib/common/foundation/JsonFile.h"
#include "lib/common/foundation/LogSetup.h"
#include "lib/common/foundation/MallocArenas.h"
#include "testsupport/RecordingTools.h"

namespace {

using namespace kelo;

void registerFixtures() {
    CollectorClass token;
    token.classPath = "test.fixtures.KeloToken";
    token.make = [] { return std::make_shared<Collector>(); };
    token.operations.emplace("startRequest", [](Collector&, const CallArgs&) -> Value {
        const auto text = FileUtil::readBytes(installPath("config/test_token"));
        if (!text) return Value::array({400, "no test token"});
        BaseLibAdapter::setKELOToken(*text);
        return nullptr;
    });
    token.operations.emplace("stopRequest", [](Collector&, const CallArgs&) -> Value { return nullptr; });
    // The subscription token comes from the real generator.
    token.operations.emplace("regernateToken", [](Collector&, const CallArgs&) -> Value {
        const auto made = KeloToken::regernateToken();
        return made ? Value(*made) : Value();
    });
    CollectorFactory::add(std::move(token));

    CollectorClass upgrade;
    upgrade.classPath = "lib.common.upgrade.Upgrade.Upgrade";
    upgrade.make = [] { return std::make_shared<Collector>(); };
    upgrade.operations.emplace("isUpgAllowStop", [](Collector&, const CallArgs&) -> Value {
        bool allow = true;
        try {
            if (auto fixture = JsonFile::load(installPath("config/test_upgrade.json")))
                allow = fixture->value("allowStop", true);
        } catch (...) {
        }
        return Value::array({200, allow});
    });
    CollectorFactory::add(std::move(upgrade));
}

}  // namespace

int main() {
    kelo::limitMallocArenas();
    kelo::log::initLogger();
    kelo::test::useRecordingToolsFromEnvironment();
    kelo::registerAllCollectors();
    registerFixtures();
    kelo::BaseLibAdapter::Services services;
    services.bmcLink = kelo::installBmcLinkServices();
    services.subscribe = kelo::bmcSubscribeService();
    return kelo::Monitor::main(std::move(services));
}
