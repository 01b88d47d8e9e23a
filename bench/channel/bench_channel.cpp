// Round trips of the request channel: rate and CPU time per round trip, on
// the server and on the client, for 1 and 8 concurrent clients, with full
// TLS handshakes and with resumed sessions. Then the server's resident
// memory, idle and while 40 clients at once send requests four times the
// request limit (which any local user can send before a token is checked).
// The server runs in a child process so that its CPU time and memory are
// its own.
//
//   bench_channel [seconds per run (default 3)] [accept pause in ms (default 0; 100 as shipped)]
#include "bench/ProcessCpu.h"
#include "bench/ServerChild.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kelo::bench::processCpuSeconds;
using kelo::bench::selfCpuSeconds;
using kelo::bench::statusKib;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelo::KeloSocket::Client;
using kelo::KeloSocket::Server;


void quietLogs() {
    for (auto* logger : {&kelo::log::commonLogger(), &kelo::log::httpLogger()}) logger->setLevel(kelo::log::Level::Critical);
}

// Child: serve an echo of the request until stdin closes; print the port.
int serve(const std::string& root, int pauseMs) {
    kelo::setInstallRootForTest(root);
    quietLogs();
    Server::Options options;
    options.acceptPause = std::chrono::milliseconds(pauseMs);
    options.startWait = 60s;
    Server server(options);
    const auto started = server.initServer(0, [](const std::string& request, const kelo::KeloSocket::Peer&) {
        return kelo::Value(request);
    });
    if (started.code != 0) return 1;
    std::printf("%d\n", server.boundPort());
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

struct Run {
    int clients;
    bool resume;
};

// The echo server in a child process; it ends when its input closes.
struct EchoServer : kelo::bench::ServerChild {
    EchoServer(const std::string& self, const std::string& root, int pauseMs)
        : ServerChild({self, "--serve", root, std::to_string(pauseMs)}) {}
};

// Resident memory of the server idle, and at its peak while 40 clients send
// oversized requests at once (several rounds, so that they overlap).
void measureMemory(const std::string& self, const std::string& root, int pauseMs) {
    constexpr int CLIENTS = 40;
    constexpr int ROUNDS = 3;
    const EchoServer server(self, root, pauseMs);
    Client client;
    if (client.initClient(server.port, true).code != 0) std::exit(1);
    for (int i = 0; i < 3; ++i) client.sendMsg("warm up", 30s);
    std::this_thread::sleep_for(200ms);
    const long idle = statusKib(server.pid, "VmRSS");
    const long idlePeak = statusKib(server.pid, "VmHWM");

    const std::string oversized(4 * kelo::KeloSocket::maxRequestLen, 'x');
    std::atomic<long> refused{0}, other{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < CLIENTS; ++i) {
        senders.emplace_back([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                const auto sent = client.sendMsg(oversized, 60s);
                const bool invalid = sent.code == 0 && sent.data.is_string() &&
                                     sent.data.get<std::string>().find("Request data is invalid.") != std::string::npos;
                ++(invalid ? refused : other);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    const long peak = statusKib(server.pid, "VmHWM");
    const long after = statusKib(server.pid, "VmRSS");
    std::printf("\nserver resident memory, %d clients x %d rounds of %zu-byte requests"
                " (limit %zu, pending bound %zu)\n",
                CLIENTS, ROUNDS, oversized.size(), kelo::KeloSocket::maxRequestLen,
                kelo::KeloSocket::maxPendingRequestBytes);
    std::printf("idle %ld KiB (peak so far %ld KiB); peak under load %ld KiB; after %ld KiB; refused %ld, other %ld\n",
                idle, idlePeak, peak, after, refused.load(), other.load());
    std::fflush(stdout);
}

void measure(const std::string& self, const std::string& root, int pauseMs, double seconds, const Run& run) {
    const EchoServer server(self, root, pauseMs);
    const pid_t child = server.pid;
    const int port = server.port;

    Client client({.resumeSessions = run.resume});
    if (client.initClient(port, true).code != 0) std::exit(1);
    const std::string request =
        R"({"method": "libRESTfulInterface", "modelName": "Drives", "requestType": "GET", "requestData": null, )"
        R"("needList": false, "item1": "0", "item2": null, "item3": null, "item4": null, "func": null, )"
        R"("requestToken": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})";
    for (int i = 0; i < 3; ++i) client.sendMsg(request, 30s);  // warm up, first session

    std::atomic<bool> stop{false};
    std::atomic<long> trips{0}, failures{0};
    const double serverBefore = processCpuSeconds(child);
    const double clientBefore = selfCpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < run.clients; ++i) {
        workers.emplace_back([&] {
            while (!stop) {
                if (client.sendMsg(request, 30s).code == 0) ++trips;
                else ++failures;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double serverCpu = processCpuSeconds(child) - serverBefore;
    const double clientCpu = selfCpuSeconds() - clientBefore;

    const double n = static_cast<double>(trips.load());
    std::printf("%-8s %7d %10.1f %14.3f %14.3f %8ld\n", run.resume ? "resumed" : "full", run.clients, n / elapsed,
                n > 0 ? serverCpu * 1000 / n : 0.0, n > 0 ? clientCpu * 1000 / n : 0.0, failures.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--serve") return serve(argv[2], std::atoi(argv[3]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int pauseMs = argc > 2 ? std::atoi(argv[2]) : 0;
    quietLogs();

    char pattern[] = "/tmp/kelo-bench-channel-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern;
    fs::create_directories(root + "/config");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/lib64");
    fs::copy_file(std::string(KELO_SOURCE_DIR) + "/config/tls.ini", root + "/config/tls.ini");
    { std::ofstream(root + "/config/Kelo.ini") << "[Kelo_System]\nKelo_user=kelo\n"; }
    kelo::setInstallRootForTest(root);

    const std::string self = fs::read_symlink("/proc/self/exe");
    // The server loads the certificate extension from its root's lib64.
    const fs::path build = fs::path(self).parent_path().parent_path();
    fs::copy_file(build / "lib64" / "libcertload.so", root + "/lib64/libcertload.so");
    std::printf("accept pause %d ms, %.1f s per run; CPU in ms per round trip\n", pauseMs, seconds);
    std::printf("%-8s %7s %10s %14s %14s %8s\n", "session", "clients", "trips/s", "server cpu", "client cpu",
                "failed");
    for (const bool resume : {false, true}) {
        for (const int clients : {1, 8}) measure(self, root, pauseMs, seconds, {clients, resume});
    }
    measureMemory(self, root, pauseMs);
    fs::remove_all(root);
    return 0;
}
