// Resident memory of the Redfish server under hostile unauthenticated
// clients, while a good client (the right token) keeps asking: idle, then
// the peak and the figure after each load.
//
//   - header lines without end: clients that open TLS, send a request line
//     and header lines until the server answers or closes, and start again;
//   - 40 clients at once sending 99 MiB PATCH bodies with a wrong token, and
//     40 without a token, three rounds each;
//   - 40 clients at once sending chunked 99 MiB bodies to the event receiver
//     (a route without authentication, so its bodies are read).
//
// The server runs in a child process over a stand-in collector service.
//
//   bench_redfish [seconds of endless headers (default 60)] [header clients (default 4)]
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
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kelo::bench::ServerChild;
using kelo::bench::statusKib;
using kelo::test::RawTlsConnection;

const std::string GOOD(64, 'g');

int serve() {
    // As the program's own start does.
    kelo::limitMallocArenas();
    kelo::mapLargeBlocks();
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
    void add(int status) { ++answers[std::clamp(status / 100, 0, 5)]; }
    std::string text() const {
        return "no answer " + std::to_string(answers[0].load()) + ", 2xx " + std::to_string(answers[2].load()) +
               ", 4xx " + std::to_string(answers[4].load()) + ", 5xx " + std::to_string(answers[5].load());
    }
};

// Runs the load beside a good client and a sampler of the server's size.
void measure(const ServerChild& server, const char* what, const std::function<void(Tally&)>& load) {
    std::atomic<bool> done{false};
    std::atomic<long> peak{statusKib(server.pid, "VmRSS")};
    std::atomic<long> served{0}, failed{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), statusKib(server.pid, "VmRSS"));
            std::this_thread::sleep_for(50ms);
        }
    });
    std::thread good([&] {
        while (!done) {
            RawTlsConnection connection(server.port);
            connection.send("GET /redfish/v1/odata HTTP/1.1\r\nHost: a\r\nX-Auth-Token: " + GOOD +
                            "\r\nConnection: close\r\n\r\n");
            ++(status(connection) == 200 ? served : failed);
        }
    });
    Tally tally;
    load(tally);
    done = true;
    sampler.join();
    good.join();
    std::this_thread::sleep_for(500ms);
    std::printf("%-58s peak %7ld KiB, after %7ld KiB; good client served %ld, failed %ld; hostile: %s\n", what,
                peak.load(), statusKib(server.pid, "VmRSS"), served.load(), failed.load(), tally.text().c_str());
    std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--serve") return serve();
    // The hostile clients write on after the server has closed.
    std::signal(SIGPIPE, SIG_IGN);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int headerClients = argc > 2 ? std::atoi(argv[2]) : 4;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const ServerChild server({self, "--serve"});
    if (server.port <= 0) return 1;

    for (int i = 0; i < 20; ++i) {
        RawTlsConnection connection(server.port);
        connection.send("GET /redfish/v1/odata HTTP/1.1\r\nHost: a\r\nX-Auth-Token: " + GOOD + "\r\n\r\n");
        status(connection);
    }
    std::this_thread::sleep_for(500ms);
    std::printf("Redfish server resident memory (KiB); idle %ld\n", statusKib(server.pid, "VmRSS"));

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
