// The token gate over the real channel: the dispatcher as the server's
// callback, callers as root (in process) and as other users (the raw probe
// run with setpriv).
#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/foundation/files/CacheCLib.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeAdapterServices.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Each admission rule gets a caller that passes and one that fails: a right and a wrong token from
// this process, then two probe users without a token, then the refused user again with one.
TEST(ChannelTokenGate, AdmitsByTokenOrByTheCallersUser) {
    test::TempInstallRoot root;
    // Names the user whose requests pass without a token. The probe below runs once as this user
    // and twice as another one.
    root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=daemon\n");
    BaseLibAdapter::resetForTest();
    // The wrong token further down is also 64 characters long, so its refusal comes from the
    // content and not from the length.
    const std::string token(64, 'e');
    BaseLibAdapter::setKELOToken(token);
    test::FakeModelRegistry registry;
    KeloSocket::Server::Options options;
    options.acceptPause = 0ms;
    options.startWait = 60s;
    KeloSocket::Server server(options);
    // Port 0 lets the system pick a free port, so the clients and the probe must ask boundPort()
    // for it.
    ASSERT_EQ(server.initServer(0,
                                [&](const std::string& request, const KeloSocket::Peer& peer) {
                                    return BaseLibAdapter::callFunction(registry, request, peer);
                                })
                  .code,
              0);
    KeloSocket::Client client;
    ASSERT_EQ(client.initClient(server.boundPort(), true).code, 0);
    const LibRESTfulAdapter channel(30s, client);
    // A refusal is a [code, message] array, while an answered model request is an object with
    // status and message.
    const Value refused = Value::array({401, "Failed to verify token."});
    const Value ok{{"status", 200}, {"message", "ok"}};

    EXPECT_EQ(channel.libRESTfulGetInterface("Drives", false, "0", nullptr, nullptr, nullptr, token), ok);
    EXPECT_EQ(channel.libRESTfulGetInterface("Drives", false, "0", nullptr, nullptr, nullptr, std::string(64, 'f')),
              refused);
    EXPECT_EQ(channel.libRESTfulGetInterface("Drives", false, "0", nullptr, nullptr, nullptr, ""), refused);
    // No token is sent here, and running as root does not make up for that. The heartbeat after it
    // is answered on the same terms, so the refusal depends on the method too.
    EXPECT_EQ(channel.libRESTfulCallInterface("PlatformProc", true, "doExit"), refused);
    EXPECT_EQ(channel.socketHeartBeat()["certificateStatus"], false);  // root

    // The probe sends raw text instead of going through the adapter, so the request record is
    // built by hand.
    const std::string heartbeat = SocketModel("socketHeartBeat", nullptr).getSocketInfo();
    // Code 0 only says that the probe ran. The refused user below gets code 0 as well, so the
    // reply text has to be checked separately.
    const ResultPair agentUser = test::runTlsProbe(server.boundPort(), heartbeat, "daemon");
    ASSERT_EQ(agentUser.code, 0) << agentUser.message();
    EXPECT_NE(agentUser.message().find("\"restartRedfish\": false"), std::string::npos) << agentUser.message();
    const ResultPair otherUser = test::runTlsProbe(server.boundPort(), heartbeat, "nobody", "nogroup");
    ASSERT_EQ(otherUser.code, 0) << otherUser.message();
    // The refusal travels as a printed list with single quotes, which is not JSON; a client must
    // be able to read that form too.
    EXPECT_EQ(otherUser.data, "[401, 'Failed to verify token.']");

    // The token is the last of eleven arguments, so the unused ones before it are filled with
    // null, and needList with false.
    const std::string withToken = SocketModel("socketHeartBeat", nullptr, nullptr, nullptr, false, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, token)
                                      .getSocketInfo();
    const ResultPair otherWithToken = test::runTlsProbe(server.boundPort(), withToken, "nobody", "nogroup");
    EXPECT_NE(otherWithToken.message().find("\"certificateStatus\""), std::string::npos) << otherWithToken.message();
    BaseLibAdapter::resetForTest();
}

TEST(ChannelTokenGate, ProcessClientServesTheDebugLevelReadOfAProcessThatIsNotRoot) {
    test::TempInstallRoot root;
    root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=daemon\n");
    BaseLibAdapter::resetForTest();
    test::FakeModelRegistry registry;
    KeloSocket::Server::Options options;
    options.startWait = 60s;
    KeloSocket::Server server(options);
    std::mutex mutex;
    std::vector<Value> methods;
    ASSERT_EQ(server.initServer(0,
                                [&](const std::string& request, const KeloSocket::Peer& peer) {
                                    {
                                        std::lock_guard lock(mutex);
                                        // Text that does not parse is recorded without a method
                                        // name, which makes the comparison below fail instead of
                                        // ending the handler early.
                                        methods.push_back(parseJsonText(request).value_or(Value())["method"]);
                                    }
                                    return BaseLibAdapter::callFunction(registry, request, peer);
                                })
                  .code,
              0);
    EXPECT_TRUE(CacheCLib::rfRPCObtainCache(CacheCLib::CACHE_DEBUG_KEY).is_null());  // no client yet
    ASSERT_EQ(KeloSocket::Client::process().initClient(server.boundPort()).code, 0);
    // Without the native library the collector service answers "", which
    // reaches the caller as an empty reply: null.
    EXPECT_TRUE(CacheCLib::rfRPCObtainCache(CacheCLib::CACHE_DEBUG_KEY).is_null());
    {
        std::lock_guard lock(mutex);
        // Exactly one entry also proves that the read made before the client was initialised sent
        // nothing.
        EXPECT_EQ(methods, std::vector<Value>{"getLogCacheInfo"});
    }
    server.stopServer();
    // The server may still be running when stopServer() returns. Without this wait the last read
    // could still be answered.
    ASSERT_TRUE(test::eventually([&] { return !server.isRunning(); }));
    // A client that was initialised but finds no server gives an error object, unlike the null of
    // a client that was never initialised.
    EXPECT_EQ(CacheCLib::rfRPCObtainCache(CacheCLib::CACHE_DEBUG_KEY),
              (Value{{"status", 400}, {"message", "Connect server failed."}}));
}

}  // namespace
}  // namespace kelo
