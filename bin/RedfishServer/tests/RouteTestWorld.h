// A world for route tests: the shipped templates and schemas in a temporary
// install root; behind the server's channel the collector service's
// dispatcher with its token gate and the real model registry, which holds
// the configuration store, the schema validator and fixture collectors for
// the models not built yet; and the route groups of the Nic, Storage and
// agent configuration resources in a web application that requests are
// handed to directly.
#pragma once

#include "bin/RedfishServer/ManagerConfigURIs.h"
#include "bin/RedfishServer/NicURIs.h"
#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RfWebApp.h"
#include "bin/RedfishServer/StorageURIs.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/ConfigStore/ConfigStoreCollectors.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/channel/SocketModel.h"
#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/FixtureCollectors.h"
#include "testsupport/TempInstallRoot.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <string>

namespace kelo::test {

// The server's channel answered in process by the collector service's
// channel callback, through the reply text the channel carries.
class DispatcherChannel : public RedfishChannel {
public:
    Value send(const ChannelRequest& r) override {
        sent.fetch_add(1);
        const SocketModel record(r.method, r.modelName, r.requestType, r.requestData, r.needList, r.item1, r.item2,
                                 r.item3, r.item4, r.func, r.requestToken);
        // The Redfish program runs as the agent's own user.
        const KeloSocket::Peer peer{getuid(), true};
        const Value result = LibAdapter::libSocketCallFunction(record.getSocketInfo(), peer);
        // What the channel server sends, within its bound.
        if (!KeloSocket::replyFits(result))
            return Value{{"status", 500}, {"message", std::string(KeloSocket::RESPONSE_TOO_LONG_TEXT)}};
        return KeloSocket::parseReplyText(KeloSocket::replyText(result));
    }
    // Requests sent so far.
    std::atomic<size_t> sent{0};
};

class RouteTestWorld {
public:
    static constexpr const char* PREFIX = "/redfish/v1/Sms/1/";

    RouteTestWorld() : token(64, 'c') {
        LibAdapter::resetForTest();
        ConfigFile::resetForTest();
        registerConfigStoreCollectors();
        collectors.install();
        // The shipped registry, with the fixture models added.
        Value classMap = JsonFile::load(root.file("config/ClassMap.ini")).value_or(Value::object());
        const Value fixtures = FixtureCollectors::classMap();
        for (const auto& [model, entry] : fixtures.items()) classMap[model] = entry;
        JsonFile::store(root.file("config/ClassMap.ini"), classMap);
        LibAdapter::initResources();
        LibAdapter::setKELOToken(token);
        LibAdapter::setTARNSmsInfo(Value::array({"Sms", "1"}));
        setTimers(Value::object());
        channel = std::make_shared<DispatcherChannel>();
        setRedfishChannel(channel);
        rebuild();
    }
    ~RouteTestWorld() {
        setRedfishChannel(nullptr);
        RedfishGlobals::resetCachesForTest();
        LibAdapter::resetForTest();
        ConfigFile::resetForTest();
    }
    RouteTestWorld(const RouteTestWorld&) = delete;
    RouteTestWorld& operator=(const RouteTestWorld&) = delete;

    // The timer table the server's gate reads (getTimersCfg).
    void setTimers(const Value& timers) {
        LibAdapter::setKeloTimersCfg(timers);
        RedfishGlobals::resetCachesForTest();
    }

    // Reads the templates again, after a test changed them.
    void rebuild() {
        app = std::make_unique<RfWebApp>();
        tree = std::make_unique<RfServiceRoot>(profileDirectory());
        nic = std::make_shared<NicURIs>();
        storage = std::make_shared<StorageURIs>();
        config = std::make_shared<ManagerConfigURIs>();
        for (RouteGroup* group : {static_cast<RouteGroup*>(nic.get()), static_cast<RouteGroup*>(storage.get()),
                                  static_cast<RouteGroup*>(config.get())}) {
            group->root = tree.get();
            group->registerRoutes(app->routes());
        }
    }

    // One request below the plug-in pair, with the agent's token unless told otherwise.
    RfResponse call(const std::string& method, const std::string& below, const std::string& body = {},
                    const HeaderList& headers = {}, bool withToken = true) {
        RfRequest request;
        request.method = method;
        request.path = PREFIX + below;
        request.target = request.path;
        request.body = body;
        request.headers = headers;
        if (withToken) request.headers.emplace_back("X-Auth-Token", token);
        return app->handle(request);
    }
    RfResponse get(const std::string& below) { return call("GET", below); }

    static Value json(const RfResponse& response) { return parseJsonText(response.body).value_or(Value()); }

    // A template file of the installation, by its directory below redfish/v1.
    std::string templateFile(const std::string& directory) const {
        return root.file(std::string(TEMPLATES) + directory + "/index.json");
    }

    static constexpr const char* TEMPLATES = "bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/";

    TempInstallRoot root;
    std::string token;
    FixtureCollectors collectors;
    std::shared_ptr<DispatcherChannel> channel;
    std::unique_ptr<RfServiceRoot> tree;
    std::unique_ptr<RfWebApp> app;
    std::shared_ptr<NicURIs> nic;
    std::shared_ptr<StorageURIs> storage;
    std::shared_ptr<ManagerConfigURIs> config;
};

}  // namespace kelo::test
