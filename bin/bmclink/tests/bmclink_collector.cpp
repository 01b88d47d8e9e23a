// A collector service for the BMC link's black-box tests: the real IPMI
// channel, registration, model registry (the shipped ClassMap.ini with the
// BMC link's models), dispatcher and request channel, started as the
// collector service starts them. Copied into <root>/bin so it finds the
// test's install root; it serves until it is killed.
//
// Arguments: the agent token, and a folder of fake tools searched first.
#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibAdapter.h"
#include "bin/bmclink/BmcLinkModels.h"
#include "bin/bmclink/BmcLinkServices.h"
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    using namespace kelo;
    if (argc != 3) {
        std::fprintf(stderr, "usage: bmclink_collector <token> <tool folder>\n");
        return 2;
    }
    std::vector<std::string> path{argv[2]};
    for (const auto& dir : CommandManage::toolSearchPath()) path.push_back(dir);
    CommandManage::setToolSearchPath(path);

    // Its log goes where the collector service's goes, below the root.
    log::initLogger();
    registerBmcLinkModels();
    BaseLibAdapter::Services services;
    services.bmcLink = installBmcLinkServices();
    BaseLibAdapter::setServices(services);
    LibAdapter::initResources();
    BaseLibAdapter::setKELOToken(argv[1]);

    auto channel = std::make_shared<Linux::CharDevice>();
    const ResultPair opened = channel->startRequest();
    auto fail = [](const Value& reply) {
        std::printf("%s\n", toPrintedText(Value::array({1, reply})).c_str());
        std::fflush(stdout);
        return 1;
    };
    if (!opened.ok()) return fail(opened.data);
    for (const char* service : {"RegInfo", "Register"}) {
        const Value reply = LibAdapter::libRequestInterface(service, "START", nullptr);
        if (reply.value("status", 0) != 200) return fail(reply);
    }
    const ResultPair started =
        KeloSocket::Server::process().initServer(KeloSocket::configuredPort(), LibAdapter::libSocketCallFunction);
    std::printf("%s\n", toPrintedText(started.toValue()).c_str());
    std::fflush(stdout);
    if (!started.ok()) return 1;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
