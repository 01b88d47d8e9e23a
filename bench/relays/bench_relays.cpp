// Throughput and CPU per MiB through the relay chain: clients through
// tcprelay and cdevrelay (the shipped programs) over the BMC simulator's
// relay end at /dev/net_cdev to an echo service on the BMC's side, with 1
// and 8 connections at once. Every byte crosses the chain twice (there and
// back). The anchor of the same run: the same echo through one plain copy
// hop (socat when it is installed, else a TCP proxy of the test support),
// and the chain's throughput as a ratio of it. Runs as root in a test world
// of its own.
//
//   bench_relays [MiB per connection (default 16)]
#include "bench/ProcessCpu.h"
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "testsupport/TestNamespace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <sstream>
#include <string>
#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using kelo::bench::processCpuSeconds;
using kelo::bench::processTreeCpuSeconds;
using kelo::bench::selfCpuSeconds;

using kelo::sim::BmcRelayEnd;
using kelo::sim::BmcSimulator;
using kelo::sim::RelayFraming;
using kelo::sim::RelayPort;
using namespace kelo::test;
using namespace std::chrono_literals;



// Echoes of `connections` clients at once through the port; the seconds they
// took, the seconds from the last client's first echoed byte on (the
// connections' set-up left out), and how many came back intact.
struct Round {
    double seconds = 0;
    double streaming = 0;
    int intact = 0;
};

Round echoRound(uint16_t port, int connections, const std::string& data) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<int> intact{0};
    std::mutex lock;
    Clock::time_point allFlowing = start;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&] {
            const int fd = connectTcp(port);
            if (fd < 0) return;
            std::thread writer([&] { sendAll(fd, data); });
            std::string back = readUpTo(fd, 1);
            {
                std::lock_guard hold(lock);
                allFlowing = std::max(allFlowing, Clock::now());
            }
            back += readUpTo(fd, data.size() - back.size());
            writer.join();
            ::close(fd);
            if (back == data) ++intact;
        });
    }
    for (auto& client : clients) client.join();
    const auto end = Clock::now();
    return {std::chrono::duration<double>(end - start).count(), std::chrono::duration<double>(end - allFlowing).count(),
            intact.load()};
}

// A plain proxy: one thread per direction per connection, copying through
// a 256 KiB buffer, a half-close passed on as one.
class CopyProxy {
public:
    explicit CopyProxy(uint16_t target) : target_(target), listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("copy proxy");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                const int server = connectTcp(target_);
                if (server < 0) {
                    ::close(client);
                    continue;
                }
                std::lock_guard hold(mutex_);
                fds_.insert(fds_.end(), {client, server});
                copiers_.emplace_back([client, server] { copy(client, server); });
                copiers_.emplace_back([client, server] { copy(server, client); });
            }
        });
    }
    ~CopyProxy() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        std::lock_guard hold(mutex_);
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& copier : copiers_) copier.join();
        for (const int fd : fds_) ::close(fd);
    }
    uint16_t port() const { return port_; }

private:
    static void copy(int from, int to) {
        std::vector<char> block(256 * 1024);
        ssize_t n;
        bool open = true;
        while (open && (n = ::recv(from, block.data(), block.size(), 0)) > 0) {
            for (ssize_t done = 0; done < n;) {
                const ssize_t sent = ::send(to, block.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (sent <= 0) {
                    open = false;
                    break;
                }
                done += sent;
            }
        }
        ::shutdown(to, SHUT_WR);
    }
    uint16_t target_;
    int listen_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> copiers_;
    std::vector<int> fds_;
};

// One copy hop to the echo service: socat (when it runs) or the bench's own
// proxy. Its port, and its name for the table; port 0 when it could not start.
class OneHop {
public:
    OneHop(uint16_t target, bool socat) {
        if (!socat) {
            proxy_ = std::make_unique<CopyProxy>(target);
            port_ = proxy_->port();
            name_ = "copy proxy";
            return;
        }
        const std::string listen = "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string connect = "TCP:127.0.0.1:" + std::to_string(target);
        char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()),
                        const_cast<char*>(connect.c_str()), nullptr};
        name_ = "socat";
        if (::posix_spawnp(&socat_, "socat", nullptr, nullptr, argv, environ) == 0 &&
            eventually([] { return portBound(kSocatPort); }, 10s)) {
            port_ = kSocatPort;
            return;
        }
        stopSocat();
    }
    ~OneHop() { stopSocat(); }
    uint16_t port() const { return port_; }
    const char* name() const { return name_; }
    // socat's CPU time with its connections' processes once they all were
    // reaped; below zero for the bench's own proxy (its threads are the
    // bench's).
    double cpuSeconds() const {
        if (socat_ <= 0) return -1;
        const std::string children = "/proc/" + std::to_string(socat_) + "/task/" + std::to_string(socat_) + "/children";
        eventually([&] {
            std::ifstream in(children);
            std::string pid;
            return !(in >> pid);
        }, 5s);
        return processTreeCpuSeconds(socat_);
    }

private:
    static constexpr uint16_t kSocatPort = 8890;
    void stopSocat() {
        if (socat_ <= 0) return;
        ::kill(socat_, SIGTERM);
        ::waitpid(socat_, nullptr, 0);
        socat_ = 0;
    }
    pid_t socat_ = 0;
    std::unique_ptr<CopyProxy> proxy_;
    uint16_t port_ = 0;
    const char* name_ = "";
};

std::string shipped(const TempInstallRoot& root, const std::string& program) {
    const std::string path = root.file("bin/" + program);
    std::filesystem::copy_file(TempInstallRoot::buildDir() + "/bin/" + program, path);
    return path;
}

constexpr int kRounds[] = {1, 8};

// The anchor's rounds and the chain's ratios to them.
void printAnchor(const OneHop& hop, size_t mibPerConnection, const double chainRate[2],
                 const double chainStreaming[2]) {
    if (hop.port() == 0) {
        std::printf("\none-hop anchor (%s): not installed\n", hop.name());
        return;
    }
    std::printf("\none-hop anchor (%s)\n%-12s %10s %10s %10s %10s %18s %12s\n", hop.name(), "connections", "MiB", "MiB/s",
                "streaming", "chain/hop", "streaming chain/hop", "hop s/MiB");
    for (int r = 0; r < 2; ++r) {
        const int connections = kRounds[r];
        const std::string data = patternBytes(mibPerConnection << 20, static_cast<unsigned>(connections));
        const double hopBefore = hop.cpuSeconds();
        const Round round = echoRound(hop.port(), connections, data);
        const double mib = 2.0 * static_cast<double>(mibPerConnection) * connections;
        const double rate = mib / round.seconds;
        const double streaming = mib / round.streaming;
        const double hopAfter = hop.cpuSeconds();
        char hopCpu[32] = "-";
        if (hopBefore >= 0) std::snprintf(hopCpu, sizeof hopCpu, "%.4f", (hopAfter - hopBefore) / mib);
        std::printf("%-12d %10.0f %10.1f %10.1f %10.2f %18.2f %12s%s\n", connections, mib, rate, streaming,
                    chainRate[r] / rate, chainStreaming[r] / streaming, hopCpu,
                    round.intact == connections ? "" : "  (an echo differed or broke off)");
        std::fflush(stdout);
    }
}

void run(size_t mibPerConnection) {
    TempInstallRoot root(false);
    BmcSimulator bmc("/run/ipmi.sock");
    BmcRelayEnd end(bmc, "/dev/net_cdev", RelayFraming::Messages);
    EchoServer service;
    bmc.updateState([&](kelo::sim::BmcState& state) {
        state.relayPorts[40443] = RelayPort{RelayPort::Answer::Accept, {}, service.port(), false};
    });
    end.start();
    RelayProcess cdev({shipped(root, "cdevrelay"), "/dev/net_cdev", "8880"}, {}, "1");
    RelayProcess tcp({shipped(root, "tcprelay"), "127.0.0.1/8881", "127.0.0.1/8880", "40443"}, {}, "1");
    if (!end.waitForOpens(1, 30s) || !eventually([] { return portBound(8881); }, 30s)) {
        std::fprintf(stderr, "bench_relays: the relays did not start\n");
        return;
    }
    // MiB/s counts the connections' set-up (the state machine's passes);
    // "streaming" the time from the last connection's first echoed byte.
    // The BMC end is the simulator's two serving threads; "bench" the clients
    // and the BMC-side echo service.
    std::printf("%-12s %10s %10s %10s %14s %14s %14s %12s\n", "connections", "MiB", "MiB/s", "streaming",
                "cdevrelay s/MiB", "tcprelay s/MiB", "BMC end s/MiB", "bench s/MiB");
    bool broken = false;
    double chainRate[2] = {0, 0};
    double chainStreaming[2] = {0, 0};
    for (int r = 0; r < 2; ++r) {
        const int connections = kRounds[r];
        const std::string data = patternBytes(mibPerConnection << 20, static_cast<unsigned>(connections));
        const double cdevBefore = processCpuSeconds(cdev.pid());
        const double tcpBefore = processCpuSeconds(tcp.pid());
        const double ownBefore = selfCpuSeconds();
        const double endBefore = end.serveCpuSeconds();
        const Round round = echoRound(8881, connections, data);
        // Both directions: each MiB is carried there and back.
        const double mib = 2.0 * static_cast<double>(mibPerConnection) * connections;
        chainRate[r] = mib / round.seconds;
        chainStreaming[r] = mib / round.streaming;
        const double endSpent = end.serveCpuSeconds() - endBefore;
        std::printf("%-12d %10.0f %10.1f %10.1f %14.4f %14.4f %14.4f %12.4f%s\n", connections, mib, chainRate[r],
                    chainStreaming[r],
                    (processCpuSeconds(cdev.pid()) - cdevBefore) / mib, (processCpuSeconds(tcp.pid()) - tcpBefore) / mib,
                    endSpent / mib, (selfCpuSeconds() - ownBefore - endSpent) / mib,
                    round.intact == connections ? "" : "  (an echo differed or broke off)");
        std::fflush(stdout);
        broken = broken || round.intact != connections;
    }
    // The anchors: the same echoes through one copy hop, measured now, by
    // socat when it is installed and by the bench's own proxy.
    for (const bool socat : {true, false})
        printAnchor(OneHop(service.port(), socat), mibPerConnection, chainRate, chainStreaming);
    // What went wrong, when something did: the relays log only errors.
    for (const char* log : {"log/cdevrelay.log", "log/tcprelay.log"}) {
        if (broken && root.exists(log)) std::printf("--- %s\n%s", log, root.read(log).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    if (getuid() != 0) {
        std::fprintf(stderr, "bench_relays: run it as root (it makes a test world of its own)\n");
        return 1;
    }
    TestNamespaceOptions options;
    options.privateDev = true;
    return TestNamespace(options).run([&] { run(mib == 0 ? 16 : mib); });
}
