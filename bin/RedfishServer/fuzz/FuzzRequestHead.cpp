// Fuzz target: a request as any local process may send it, before any token
// is checked: the server's own connection handling (the bounded stream, the
// framing and Expect checks, the routing and the answers before the body)
// reads one connection's bytes off a loopback listener, with every route
// group the program registers, while the request channel refuses every
// token. Whatever the bytes, no answer but a refusal comes back: a 4xx, or
// 501 for a transfer coding the server does not know (RFC 9112 asks for
// it); no route answers, nothing is promised (100 Continue), nothing else
// fails (5xx).
//
// Input: the bytes of one connection, sent whole before the client's end
// of writing; the server's answers are read to its close.
#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RedfishMain.h"
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/RfHttpServer.h"
#include "bin/RedfishServer/RfResource.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "testsupport/fuzz/QuietLogs.h"
#include "testsupport/fuzz/ScratchFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace kelo;

// Every request is a refused token, as the collector service answers one
// it does not know.
class RefusingChannel : public RedfishChannel {
public:
    Value send(const ChannelRequest&) override { return Value::array({401, "Unauthorized"}); }
};

struct World {
    std::unique_ptr<RfHttpServer> server;
    std::unique_ptr<RfServiceRoot> tree;
    std::unique_ptr<RfServiceVersions> versions;
    std::unique_ptr<RfWebApp> app;
    std::thread thread;
    int port = 0;

    World() = default;
    World(World&&) = default;
    // At the process's exit: a running listener's thread may not outlive it.
    ~World() {
        if (!thread.joinable()) return;
        server->stop();
        thread.join();
    }
};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

// Some hundred connections a second for minutes use up the local ports
// (each waits a minute in TIME_WAIT): a connect that finds none waits for
// one to free instead of ending the run.
int connectWhenPortsAllow(int port) {
    for (int tries = 0; tries < 1200; ++tries) {
        const int fd = connectTo(port);
        if (fd >= 0) return fd;
        // A signal (the fuzzer's own timer) can cut a connect short too.
        if (errno != EADDRNOTAVAIL && errno != EAGAIN && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "cannot connect to the server: %s\n", std::strerror(errno));
    std::abort();
}

// The connection's bytes go out while its answers come in (a server that
// answers early and stops reading would otherwise hold both ends); the
// answers to the server's close.
std::string exchange(int port, const uint8_t* data, size_t size) {
    const int fd = connectWhenPortsAllow(port);
    size_t sent = 0;
    bool writing = true;
    if (size == 0) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    std::string answers;
    for (;;) {
        pollfd wait{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        // Past the server's read time-out: it closes before this ends.
        const int ready = ::poll(&wait, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            std::fprintf(stderr, "the server neither closed nor read on\n");
            std::abort();
        }
        if (writing && (wait.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server closed
            if (sent == size) writing = false;
            if (!writing) ::shutdown(fd, SHUT_WR);
        }
        if (wait.revents & (POLLIN | POLLERR | POLLHUP)) {
            char chunk[16384];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) answers.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        }
    }
    ::close(fd);
    return answers;
}

World& world() {
    static const fuzz::ScratchFolder scratch("kelo-fuzz-redfish");
    static World made = [] {
        World w;
        const std::filesystem::path root = scratch.path() / "kelo";
        std::filesystem::create_directories(root);
        std::filesystem::copy(KELO_SOURCE_ROOT "/config", root / "config", std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(root / "bin/RedfishServer");
        std::filesystem::create_directory_symlink(KELO_SOURCE_ROOT "/bin/RedfishServer/MockupData",
                                                  root / "bin/RedfishServer/MockupData");
        std::filesystem::create_directories(root / "log");
        std::filesystem::create_directories(root / "lib64");
        std::filesystem::create_symlink(KELO_CERTLOAD, root / "lib64/libcertload.so");
        setInstallRootForTest(root.string());

        HttpServerParams params;
        params.ipAddr = "127.0.0.1";
        params.https = false;
        params.nicName = "veth";
        params.user = "nobody";
        RedfishGlobals::setServerParams(params);
        setRedfishChannel(std::make_shared<RefusingChannel>());
        w.server = RedfishMain::getTlsContext();
        if (!w.server) std::abort();
        w.tree = std::make_unique<RfServiceRoot>(profileDirectory());
        w.versions = std::make_unique<RfServiceVersions>(profileDirectory());
        RedfishMain::registerBluePrint(*w.tree);
        w.app = RedfishURIs::buildApp(*w.tree, *w.versions);
        if (!w.server->bind("127.0.0.1", 0).ok()) std::abort();
        w.port = w.server->boundPort();
        w.thread = std::thread([&server = *w.server, &app = *w.app] { server.listen(app); });
        // Serving once a connection is answered.
        const uint8_t probe[] = "GET /redfish/v1 HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int i = 0; i < 500; ++i) {
            const int fd = connectTo(w.port);
            if (fd >= 0) {
                ::close(fd);
                if (!exchange(w.port, probe, sizeof probe - 1).empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return w;
    }();
    return made;
}

// Every status line the server wrote. Answers follow each other without a
// break, and a HEAD answer announces a body it does not carry, so each
// "HTTP/1.x " in the stream is taken as one: the bodies of the refusals are
// fixed texts that never hold it.
void checkAnswers(const std::string& answers) {
    if (!answers.empty() && answers.compare(0, 5, "HTTP/") != 0) {
        std::fprintf(stderr, "wrote something else than an answer:\n%s\n", answers.c_str());
        std::abort();
    }
    for (size_t at = answers.find("HTTP/1."); at != std::string::npos; at = answers.find("HTTP/1.", at + 1)) {
        const int status = std::atoi(answers.c_str() + std::min(at + 9, answers.size()));
        const bool refused = (status >= 400 && status <= 499) || status == 501;
        if (!refused) {
            std::fprintf(stderr, "answered %d without a token:\n%s\n", status, answers.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const World& w = world();
    checkAnswers(exchange(w.port, data, size));
    return 0;
}
