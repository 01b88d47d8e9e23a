// The real request channel inside a test process: this process's dispatcher
// behind a channel server on a free loopback port, and the channel client the
// Redfish server talks through.
#pragma once

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/channel/KeloSocket.h"

#include <chrono>
#include <memory>

namespace kelo::test {

struct DispatcherChannel {
    std::unique_ptr<KeloSocket::Server> server;
    KeloSocket::Client client;
    std::unique_ptr<LibRESTfulAdapter> channel;

    // False when the server or the client could not start.
    bool start() {
        using namespace std::chrono_literals;
        KeloSocket::Server::Options options;
        options.acceptPause = 0ms;  // no pause between a test's requests
        options.startWait = 60s;
        server = std::make_unique<KeloSocket::Server>(options);
        if (server->initServer(0, &LibAdapter::libSocketCallFunction).code != 0) return false;
        if (client.initClient(server->boundPort(), true).code != 0) return false;
        channel = std::make_unique<LibRESTfulAdapter>(30s, client);
        return true;
    }
    void stop() {
        if (server) server->stopServer();
        server.reset();
    }
    ~DispatcherChannel() { stop(); }
};

}  // namespace kelo::test
