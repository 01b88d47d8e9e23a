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
#include "bin/RedfishServer/tests/RedfishTestServer.h"
#include "lib/common/foundation/files/InstallRoot.h"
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

// An install root of the shipped configuration and templates, and a
// request channel that refuses every token.
void prepare() {
    static const fuzz::ScratchFolder scratch("kelo-fuzz-redfish");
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
    setRedfishChannel(std::make_shared<RefusingChannel>());
}

// The program's server over plain HTTP, once per process.
const test::RedfishTestServer& server() {
    static const bool prepared = (prepare(), true);
    (void)prepared;
    static const test::RedfishTestServer made(false);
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
    checkAnswers(exchange(server().port(), data, size));
    return 0;
}
