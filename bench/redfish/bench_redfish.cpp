// Resident memory of the Redfish server under hostile unauthenticated
// clients, while a good client (the right token) keeps asking: idle, then
// the peak and the figure after each load, the server's threads and
// descriptors at their peak, and the good client's answers, failures and
// slowest answer.
//
//   - slowloris: 2000 clients that open TLS, send a request line and then
//     one header byte every 4 s, for 120 s; a client whose connection the
//     server answers or closes connects again at once;
//   - header lines without end: clients that open TLS, send a request line
//     and header lines until the server answers or closes, and start again;
//   - 40 clients at once sending 99 MiB PATCH bodies with a wrong token, and
//     40 without a token, three rounds each;
//   - 40 clients at once sending chunked 99 MiB bodies to the event receiver
//     (a route without authentication, so its bodies are read).
//
// The server runs in a child process over a stand-in collector service,
// with the open-file limit the agent ships (1024).
//
//   bench_redfish [seconds of endless headers (default 60)] [header clients (default 4)]
//                 [slowloris seconds (default 120)] [slowloris clients (default 2000)]
//
// The slowloris round alone against a server already running (the
// installed agent, with its token), its figures read from its process:
//
//   bench_redfish --against PORT PID TOKEN [slowloris seconds] [slowloris clients]
#include "bench/ServerChild.h"
#include "bin/RedfishServer/tests/FakeRedfishChannel.h"
#include "bin/RedfishServer/tests/RawTlsConnection.h"
#include "bin/RedfishServer/tests/RedfishTestServer.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/MallocArenas.h"
#include "testsupport/TempInstallRoot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <openssl/ssl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kelo::bench::ServerChild;
using kelo::bench::statusKib;
using kelo::test::RawTlsConnection;

const std::string GOOD(64, 'g');

// The open-file limit the agent ships with.
constexpr rlim_t SHIPPED_OPEN_FILES = 1024;

int serve() {
    // As the program's own start does.
    kelo::limitMallocArenas();
    kelo::mapLargeBlocks();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min(files.rlim_max, SHIPPED_OPEN_FILES);
    ::setrlimit(RLIMIT_NOFILE, &files);
    for (auto* logger : {&kelo::log::commonLogger(), &kelo::log::httpLogger()}) {
        logger->setLevel(kelo::log::Level::Critical);
    }
    kelo::test::TempInstallRoot root;
    kelo::test::FakeRedfishChannel::Installed channel{[](const kelo::ChannelRequest& request) {
        if (request.method == "getTarnSmsInfo") {
            if (request.requestToken != GOOD) return kelo::Value::array({401, "Failed to verify token."});
            return kelo::Value::array({"Sms", "1"});
        }
        return kelo::Value(true);
    }};
    kelo::test::RedfishTestServer server(true);
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

// The status of the first answer on the connection, 0 when none came.
int status(RawTlsConnection& connection) {
    const std::string answer = connection.answer();
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

// Sends the head, then piece after piece (total bytes, or without end when
// total is 0) until the server answers or closes; the answer's status.
int hostile(int port, const std::string& head, const std::string& piece, size_t total) {
    RawTlsConnection connection(port);
    if (!connection.send(head)) return 0;
    for (size_t sent = 0; total == 0 || sent < total; sent += piece.size()) {
        if (connection.answerWaiting() || !connection.send(piece)) break;
    }
    return status(connection);
}

struct Tally {
    std::atomic<long> answers[6] = {};  // by status class: none, 1xx .. 5xx
    std::atomic<long> unserved{0};      // connections that ended before their TLS handshake did
    void add(int status) { ++answers[std::clamp(status / 100, 0, 5)]; }
    std::string text() const {
        std::string text = "no answer " + std::to_string(answers[0].load()) + ", 2xx " +
                           std::to_string(answers[2].load()) + ", 4xx " + std::to_string(answers[4].load()) + ", 5xx " +
                           std::to_string(answers[5].load());
        if (unserved) text += ", no TLS connection " + std::to_string(unserved.load());
        return text;
    }
};

long descriptors(pid_t pid) {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

// Runs the load beside a good client and a sampler of the server's size,
// threads and descriptors.
// The server measured, and the token its good client sends.
struct Target {
    pid_t pid;
    int port;
    std::string token;
};

void measure(const Target& server, const char* what, const std::function<void(Tally&)>& load) {
    std::atomic<bool> done{false};
    const long idleThreads = statusKib(server.pid, "Threads");
    std::atomic<long> peak{statusKib(server.pid, "VmRSS")};
    std::atomic<long> threads{statusKib(server.pid, "Threads")};
    std::atomic<long> files{descriptors(server.pid)};
    std::atomic<long> served{0}, failed{0};
    std::atomic<double> slowest{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), statusKib(server.pid, "VmRSS"));
            threads = std::max(threads.load(), statusKib(server.pid, "Threads"));
            files = std::max(files.load(), descriptors(server.pid));
            std::this_thread::sleep_for(50ms);
        }
    });
    std::thread good([&] {
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            RawTlsConnection connection(server.port);
            connection.send("GET /redfish/v1/odata HTTP/1.1\r\nHost: a\r\nX-Auth-Token: " + server.token +
                            "\r\nConnection: close\r\n\r\n");
            ++(status(connection) == 200 ? served : failed);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            slowest = std::max(slowest.load(), seconds);
        }
    });
    Tally tally;
    load(tally);
    done = true;
    sampler.join();
    good.join();
    // The hostile connections end; the server gives back what they held.
    for (int i = 0; i < 200 && statusKib(server.pid, "Threads") > idleThreads; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    std::printf("%-58s peak %7ld KiB, after %7ld KiB; threads %4ld, descriptors %4ld at most; good client served %ld, "
                "failed %ld, slowest %.3f s; hostile: %s\n",
                what, peak.load(), statusKib(server.pid, "VmRSS"), threads.load(), files.load(), served.load(),
                failed.load(), slowest.load(), tally.text().c_str());
    std::fflush(stdout);
}

// One slowloris client until the end: it connects, sends the request line
// and then one header byte every interval; it finds its connection answered
// or closed on its next beat and connects again at once.
void slowClient(int port, SSL_CTX* context, std::chrono::steady_clock::time_point end, Tally& tally) {
    const std::string start = "GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\r\nHost: a\r\nX-Slow: ";
    constexpr auto INTERVAL = 4s;
    while (std::chrono::steady_clock::now() < end) {
        RawTlsConnection connection(port, context);
        if (!connection.open() || !connection.send(start)) {
            ++tally.unserved;
            continue;
        }
        for (auto beat = std::chrono::steady_clock::now() + INTERVAL; beat < end; beat += INTERVAL) {
            std::this_thread::sleep_until(beat);
            if (connection.answerWaiting()) {
                tally.add(status(connection));
                break;
            }
            if (!connection.send("a")) break;
        }
    }
}

void slowloris(int port, int clients, double seconds, Tally& tally) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back([&] { slowClient(port, context, end, tally); });
    for (auto& thread : threads) thread.join();
    SSL_CTX_free(context);
}

void parallel(int clients, int rounds, Tally& tally, const std::function<int()>& one) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) tally.add(one());
        });
    }
    for (auto& thread : threads) thread.join();
}

void slowlorisRound(const Target& server, double seconds, int clients) {
    const std::string what = std::to_string(clients) + " slowloris clients, a header byte every 4 s, " +
                             std::to_string(static_cast<int>(seconds)) + " s";
    measure(server, what.c_str(), [&](Tally& tally) { slowloris(server.port, clients, seconds, tally); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--serve") return serve();
    // The hostile clients write on after the server has closed.
    std::signal(SIGPIPE, SIG_IGN);
    // The hostile clients need a descriptor each.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (argc >= 5 && std::string(argv[1]) == "--against") {
        const Target server{static_cast<pid_t>(std::atoi(argv[3])), std::atoi(argv[2]), argv[4]};
        std::printf("Redfish server resident memory (KiB); idle %ld\n", statusKib(server.pid, "VmRSS"));
        slowlorisRound(server, argc > 5 ? std::atof(argv[5]) : 120.0, argc > 6 ? std::atoi(argv[6]) : 2000);
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int headerClients = argc > 2 ? std::atoi(argv[2]) : 4;
    const double slowSeconds = argc > 3 ? std::atof(argv[3]) : 120.0;
    const int slowClients = argc > 4 ? std::atoi(argv[4]) : 2000;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const ServerChild child({self, "--serve"});
    if (child.port <= 0) return 1;
    const Target server{child.pid, child.port, GOOD};

    for (int i = 0; i < 20; ++i) {
        RawTlsConnection connection(server.port);
        connection.send("GET /redfish/v1/odata HTTP/1.1\r\nHost: a\r\nX-Auth-Token: " + GOOD + "\r\n\r\n");
        status(connection);
    }
    std::this_thread::sleep_for(500ms);
    std::printf("Redfish server resident memory (KiB); idle %ld\n", statusKib(server.pid, "VmRSS"));

    slowlorisRound(server, slowSeconds, slowClients);

    const std::string filler = "X-Filler: " + std::string(100, 'v') + "\r\n";
    measure(server, "header lines without end", [&](Tally& tally) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::vector<std::thread> threads;
        for (int i = 0; i < headerClients; ++i) {
            threads.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end) {
                    tally.add(hostile(server.port, "GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\r\nHost: a\r\n", filler, 0));
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });

    const size_t bodyBytes = size_t{99} << 20;
    const std::string piece(64 * 1024, 'x');
    const std::string patch = "PATCH /redfish/v1/Sms/1/Managers/Kelo/Base HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                              std::to_string(bodyBytes) + "\r\n";
    measure(server, "40 x 3 PATCH bodies of 99 MiB, wrong token", [&](Tally& tally) {
        parallel(40, 3, tally, [&] { return hostile(server.port, patch + "X-Auth-Token: wrong\r\n\r\n", piece, bodyBytes); });
    });
    measure(server, "40 x 3 PATCH bodies of 99 MiB, no token", [&](Tally& tally) {
        parallel(40, 3, tally, [&] { return hostile(server.port, patch + "\r\n", piece, bodyBytes); });
    });
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string chunk = size + piece + "\r\n";
    measure(server, "40 x 3 chunked bodies of 99 MiB to the event receiver", [&](Tally& tally) {
        parallel(40, 3, tally, [&] {
            return hostile(server.port,
                           "POST /redfish/v1/Sms/1/EventService/EventReceiver HTTP/1.1\r\nHost: a\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n",
                           chunk, bodyBytes);
        });
    });
    std::printf("peak over the whole run (VmHWM) %ld KiB\n", statusKib(server.pid, "VmHWM"));
    return 0;
}
