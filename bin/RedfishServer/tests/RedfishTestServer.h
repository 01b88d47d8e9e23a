// A Redfish server running in the test process on a free loopback port:
// the shipped templates, the queued route groups and the root routes over
// a real HTTP or HTTPS listener.
#pragma once

#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RedfishMain.h"
#include "bin/RedfishServer/RedfishURIs.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "lib/common/foundation/files/InstallRoot.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kelo::test {

class RedfishTestServer {
public:
    // extra: a route group of the test, queued after the shipped ones.
    explicit RedfishTestServer(bool https, std::shared_ptr<RouteGroup> extra = nullptr) {
        HttpServerParams params;
        params.ipAddr = "127.0.0.1";
        params.https = https;
        params.nicName = "veth";
        params.user = "nobody";
        RedfishGlobals::setServerParams(params);
        server_ = RedfishMain::getTlsContext();
        if (!server_) throw std::runtime_error("no listener");
        tree_ = std::make_unique<RfServiceRoot>(profileDirectory());
        versions_ = std::make_unique<RfServiceVersions>(profileDirectory());
        RedfishMain::registerBluePrint(*tree_);
        if (extra) {
            extra->root = tree_.get();
            RedfishURIs::registerBluePrint(extra);
        }
        app_ = RedfishURIs::buildApp(*tree_, *versions_);
        const ResultPair bound = server_->bind("127.0.0.1", 0);
        if (!bound.ok()) throw std::runtime_error(bound.message());
        thread_ = std::thread([this] { server_->listen(*app_); });
        // The listener accepts once listen() runs; wait for that.
        for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RedfishTestServer() {
        server_->stop();
        thread_.join();
    }

    int port() const { return server_->boundPort(); }
    bool https() const { return server_->https(); }
    const RfServiceRoot& tree() const { return *tree_; }

    // A client of the listener (certificates not checked: the test server's
    // certificate is checked where that matters).
    std::unique_ptr<httplib::ClientImpl> client() const {
        if (https()) {
            auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", port());
            tls->enable_server_certificate_verification(false);
            tls->set_read_timeout(30);
            return tls;
        }
        auto plain = std::make_unique<httplib::ClientImpl>("127.0.0.1", port());
        plain->set_read_timeout(30);
        return plain;
    }

private:
    bool ready() {
        httplib::ClientImpl probe("127.0.0.1", port());
        probe.set_connection_timeout(0, 100000);
        if (https()) {
            httplib::SSLClient tls("127.0.0.1", port());
            tls.enable_server_certificate_verification(false);
            return static_cast<bool>(tls.Get("/"));
        }
        return static_cast<bool>(probe.Get("/"));
    }

    std::unique_ptr<RfHttpServer> server_;
    std::unique_ptr<RfServiceRoot> tree_;
    std::unique_ptr<RfServiceVersions> versions_;
    std::unique_ptr<RfWebApp> app_;
    std::thread thread_;
};

}  // namespace kelo::test
