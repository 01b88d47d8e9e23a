// Throughput and CPU per MiB through the relay chain: clients through
// tcprelay and cdevrelay (the shipped programs) over the BMC simulator's
// relay end at /dev/net_cdev to an echo service on the BMC's side, with 1
// and 8 connections at once. Every byte crosses the chain twice (there and
// back). The anchor of the same run: the same echo through one plain copy
// hop (socat when it is installed, else a TCP proxy of the test support),
// and the chain's throughput as a ratio of it. Then request/answer round
// trips (100-byte requests, 16, 64 and 128 KiB answers of one write each)
// through the chain and through socat; a client that floods one port and
// reads nothing while another port's echo is asked; clients that read part
// of an endless stream and close. Runs as root in a test world of its own.
//
// With --sftp-mib, the agent's own SFTP download of a file of that size,
// straight from an sshd and through the chain to it.
//
//   bench_relays [MiB per connection (default 16)] [--flood-seconds N (10)]
//                [--closers N (300)] [--sftp-mib N (none)]
#include "bench/ProcessCpu.h"
#include "lib/common/transfer/SftpProcess.h"
#include "native/relays/include/RelaySocket.h"
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "testsupport/SshServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestNamespace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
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

constexpr size_t kRequestSize = 100;
constexpr size_t kRequestAnswerMax = 131072;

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
    // noDelay: socat sets TCP_NODELAY on both of its sockets, as the relays
    // do, so that its own writes in pieces do not wait either.
    OneHop(uint16_t target, bool socat, bool noDelay = false) {
        if (!socat) {
            proxy_ = std::make_unique<CopyProxy>(target);
            port_ = proxy_->port();
            name_ = "copy proxy";
            return;
        }
        const std::string option = noDelay ? ",nodelay" : "";
        const std::string listen = "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr,fork" + option;
        const std::string connect = "TCP:127.0.0.1:" + std::to_string(target) + option;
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

// A BMC-side service that answers each request of 100 bytes with one write
// of the size its first four bytes name (little-endian), as a file server
// answers a read.
class AnswerServer {
public:
    AnswerServer() : service_(answer) {}
    uint16_t port() const { return service_.port(); }

private:
    static void answer(int fd) {
        const std::string answers = patternBytes(kRequestAnswerMax);
        char request[kRequestSize];
        while (::recv(fd, request, sizeof request, MSG_WAITALL) == static_cast<ssize_t>(sizeof request)) {
            uint32_t size;
            std::memcpy(&size, request, sizeof size);
            if (size > answers.size() || ::send(fd, answers.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
                return;
        }
    }
    LoopbackService service_;
};

struct Latency {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    int answered = 0;
};

// Milliseconds of the samples: median, 99th percentile and largest.
Latency summary(std::vector<double> ms) {
    Latency out;
    out.answered = static_cast<int>(ms.size());
    if (ms.empty()) return out;
    std::sort(ms.begin(), ms.end());
    out.p50 = ms[ms.size() / 2];
    out.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    out.max = ms.back();
    return out;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Requests of 100 bytes answered with `size` bytes each, one at a time over
// one kept connection; the round trips in milliseconds.
Latency requestAnswers(uint16_t port, uint32_t size, int rounds) {
    std::vector<double> ms;
    const int fd = connectTcp(port);
    if (fd < 0) return {};
    std::string request(kRequestSize, 'r');
    std::memcpy(request.data(), &size, sizeof size);
    for (int i = 0; i < rounds + 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!sendAll(fd, request) || readUpTo(fd, size).size() != size) break;
        if (i >= 5) ms.push_back(msSince(start));  // the first ones warm the path
    }
    ::close(fd);
    return summary(std::move(ms));
}

constexpr uint32_t kAnswerSizes[] = {16384, 65536, 131072};
constexpr int kAnswerRounds = 400;

void printRequestAnswers(uint16_t chainPort, uint16_t hopPort, const char* hopName) {
    std::printf("\nrequest/answer: %d requests of %zu bytes on one connection, each answered by one write\n"
                "%-10s %12s %12s %12s %14s %14s %12s\n",
                kAnswerRounds, kRequestSize, "answer", "chain p50", "chain p99", "chain max", "one hop p50", "one hop p99",
                "p50 ratio");
    for (const uint32_t size : kAnswerSizes) {
        const Latency chain = requestAnswers(chainPort, size, kAnswerRounds);
        const Latency hop = hopPort != 0 ? requestAnswers(hopPort, size, kAnswerRounds) : Latency{};
        std::printf("%-10s %9.3f ms %9.3f ms %9.3f ms %11.3f ms %11.3f ms %12.2f%s\n",
                    (std::to_string(size / 1024) + " KiB").c_str(), chain.p50, chain.p99, chain.max, hop.p50, hop.p99,
                    hop.p50 > 0 ? chain.p50 / hop.p50 : 0.0,
                    chain.answered == kAnswerRounds ? "" : "  (answers missing through the chain)");
    }
    std::printf("(one hop: %s with TCP_NODELAY)\n", hopName);
    std::fflush(stdout);
}

// Echoes of 64 bytes on one kept connection, one every `pause`, for
// `seconds`, each given up to 5 s.
struct Probe {
    std::vector<double> ms;
    int asked = 0;
};

Probe echoProbe(int fd, double seconds, std::chrono::milliseconds pause) {
    Probe probe;
    const std::string text(64, 'p');
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ++probe.asked;
        const auto start = std::chrono::steady_clock::now();
        if (!sendAll(fd, text)) break;
        std::string back;
        while (back.size() < text.size() && msSince(start) < 5000) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            char block[64];
            const ssize_t n = ::recv(fd, block, text.size() - back.size(), 0);
            if (n <= 0) break;
            back.append(block, static_cast<size_t>(n));
        }
        if (back.size() == text.size()) probe.ms.push_back(msSince(start));
        if (back.size() != text.size()) break;  // a late answer would be taken for the next one
        std::this_thread::sleep_for(pause);
    }
    return probe;
}

// A client sends without end and reads nothing on one port while another
// port's echo is asked every 0.2 s.
void printFlood(uint16_t floodPort, uint16_t echoPort, int seconds) {
    const int kept = connectTcp(echoPort);
    if (kept < 0) return;
    echoProbe(kept, 0.5, 10ms);
    const auto start = std::chrono::steady_clock::now();
    Flooder flooder(floodPort);
    double endedAfter = -1;
    std::atomic<bool> watching{true};
    std::thread watch([&] {
        while (watching.load() && endedAfter < 0) {
            if (!flooder.connected()) endedAfter = msSince(start) / 1000;
            std::this_thread::sleep_for(50ms);
        }
    });
    const Probe probe = echoProbe(kept, seconds, 200ms);
    watching = false;
    watch.join();
    ::close(kept);
    const Latency echo = summary(probe.ms);
    std::printf("\nflood: a client sends without end and reads nothing for %d s (send limit %.0f s)\n"
                "  it sent %.1f MiB; %s\n"
                "  another port's echo (64 bytes every 0.2 s): %d of %d answered, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                seconds, static_cast<double>(RELAY_SEND_STALL_MS) / 1000, static_cast<double>(flooder.sent()) / (1 << 20),
                endedAfter >= 0 ? ("the relay ended it after " + std::to_string(endedAfter) + " s").c_str()
                                : (flooder.heldBack() ? "held back to the end" : "not held back at the end"),
                echo.answered, probe.asked, echo.p50, echo.p99, echo.max);
    std::fflush(stdout);
}

// Clients that each read 100 KB of an endless BMC-side stream and close,
// four at a time (the relays listen with a backlog of 5: a larger burst can
// lose a connection to a dropped handshake); then how soon the BMC's streams stop, what cdevrelay
// still spends, and another port's echo beside its idle latency.
// The threads a process runs: two per link it carries, beside its own.
int threadCount(pid_t pid) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// How often a text stands in a file.
size_t countIn(const std::string& path, const std::string& text) {
    const std::string content = readText(path);
    size_t n = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++n;
    return n;
}

void printClosers(uint16_t streamPort, uint16_t echoPort, StreamServer& stream, pid_t cdev, int clients,
                  const std::string& cdevLog) {
    constexpr int batch = 4;
    const int kept = connectTcp(echoPort);
    if (kept < 0) return;
    echoProbe(kept, 0.5, 10ms);
    const Latency idle = summary(echoProbe(kept, 2, 20ms).ms);
    const int threadsBefore = threadCount(cdev);
    int read = 0;
    for (int from = 0; from < clients; from += batch) {
        std::vector<std::thread> readers;
        std::atomic<int> whole{0};
        for (int i = from; i < std::min(clients, from + batch); ++i) {
            readers.emplace_back([&] {
                const int fd = connectTcp(streamPort);
                if (fd < 0) return;
                if (readUpTo(fd, 100000).size() == 100000) ++whole;
                ::close(fd);
            });
        }
        for (auto& reader : readers) reader.join();
        read += whole.load();
    }
    const auto closed = std::chrono::steady_clock::now();
    eventually([&] { return stream.live() == 0; }, 120s);
    const double stoppedAfter = msSince(closed) / 1000;
    const int left = stream.live();
    const double cpuBefore = processCpuSeconds(cdev);
    const Latency after = summary(echoProbe(kept, 3, 20ms).ms);
    const double cpu = processCpuSeconds(cdev) - cpuBefore;
    const int threads = threadCount(cdev);
    ::close(kept);
    std::printf("\nclosers: %d clients read 100 KB each of an endless stream and closed (%d read it whole)\n"
                "  links cdevrelay ended for what they held: %zu at their limit, %zu for room in the full queue\n"
                "  the BMC's streams %s %.1f s after the last close\n"
                "  cdevrelay CPU over the next 3 s: %.3f s; its threads then: %d (%d before the clients)\n"
                "  another port's echo p50: %.3f ms idle before, %.3f ms after (max %.3f ms)\n",
                clients, read, countIn(cdevLog, "the most one link may hold"), countIn(cdevLog, "of the full queue"),
                left == 0 ? "all stopped" : (std::to_string(left) + " still streaming").c_str(),
                stoppedAfter, cpu, threads, threadsBefore, idle.p50, after.p50, after.max);
    std::fflush(stdout);
}

constexpr const char* kSftpUser = "kelobench";
constexpr const char* kSftpPassword = "Bench-pass-1";
constexpr uid_t kSftpUid = 64201;  // the second of sshAccounts

// The agent's SFTP download (its own client, 64 KiB reads) of a file of
// `mib` MiB, straight from the sshd and through the chain to it.
void printSftp(const kelo::test::SshServer& server, uint16_t chainPort, size_t mib) {
    const kelo::test::SftpFolder remote(kSftpUid);
    const std::string file = remote.file("package.zip");
    {
        const std::string block = patternBytes(1 << 20, 3);
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ::chmod(file.c_str(), 0644);
    const kelo::test::TempDir local;
    std::printf("\nSFTP download of %zu MiB by the agent's client\n%-20s %10s %10s\n", mib, "road", "seconds", "MiB/s");
    double straight = 0;
    for (const auto& [road, port] : {std::pair{"straight", server.port()}, std::pair{"through the chain", int{chainPort}}}) {
        kelo::SftpProcess client;
        client.setAttr("127.0.0.1", std::to_string(port), kSftpUser, kSftpPassword);
        const std::string target = local.file("package.zip");
        const auto start = std::chrono::steady_clock::now();
        const kelo::ResultPair result = client.sftpDownloadFile(file, target);
        const double seconds = msSince(start) / 1000;
        const bool whole = result.code == 0 && std::filesystem::file_size(target) == mib << 20;
        const double rate = static_cast<double>(mib) / seconds;
        if (straight == 0) straight = rate;
        std::printf("%-20s %10.2f %10.1f%s\n", road, seconds, rate, whole ? "" : "  (the download failed)");
        std::filesystem::remove(target);
    }
    std::fflush(stdout);
}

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

struct Options {
    size_t mibPerConnection = 16;
    int floodSeconds = 10;
    int closers = 300;
    size_t sftpMib = 0;
};

void run(const Options& options) {
    const size_t mibPerConnection = options.mibPerConnection;
    TempInstallRoot root(false);
    BmcSimulator bmc("/run/ipmi.sock");
    BmcRelayEnd end(bmc, "/dev/net_cdev", RelayFraming::Messages);
    EchoServer service;
    AnswerServer answers;
    StreamServer stream;
    EchoServer flooded;
    std::unique_ptr<kelo::test::SshServer> sshd;
    if (options.sftpMib > 0 && !kelo::test::sshdProgram().empty()) sshd = std::make_unique<kelo::test::SshServer>();
    // BMC port, service port, local port of its tcprelay.
    std::vector<std::array<uint16_t, 3>> ports = {{40443, service.port(), 8881},
                                                   {40444, answers.port(), 8882},
                                                   {40445, stream.port(), 8883},
                                                   {40446, flooded.port(), 8884}};
    if (sshd) ports.push_back({22, static_cast<uint16_t>(sshd->port()), 8885});
    bmc.updateState([&](kelo::sim::BmcState& state) {
        for (const auto& port : ports) state.relayPorts[port[0]] = RelayPort{RelayPort::Answer::Accept, {}, port[1], false};
    });
    end.start();
    RelayProcess cdev({shipped(root, "cdevrelay"), "/dev/net_cdev", "8880"}, {}, "1");
    const std::string tcprelay = shipped(root, "tcprelay");
    std::vector<std::unique_ptr<RelayProcess>> tcps;
    for (const auto& port : ports) {
        tcps.push_back(std::make_unique<RelayProcess>(
            std::vector<std::string>{tcprelay, "127.0.0.1/" + std::to_string(port[2]), "127.0.0.1/8880",
                                     std::to_string(port[0])},
            std::vector<std::pair<std::string, std::string>>{}, "1"));
    }
    RelayProcess& tcp = *tcps.front();
    if (!end.waitForOpens(1, 30s) || !eventually([&] {
            return std::all_of(ports.begin(), ports.end(), [](const auto& port) { return portBound(port[2]); });
        }, 30s)) {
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
    {
        const OneHop hop(answers.port(), true, true);
        printRequestAnswers(8882, hop.port(), hop.port() != 0 ? hop.name() : "socat not installed");
    }
    if (options.floodSeconds > 0) printFlood(8884, 8881, options.floodSeconds);
    if (options.closers > 0)
        printClosers(8883, 8881, stream, cdev.pid(), options.closers, root.file("log/cdevrelay.log"));
    if (sshd) printSftp(*sshd, 8885, options.sftpMib);
    if (options.sftpMib > 0 && !sshd) std::printf("\nSFTP: sshd is not unpacked (scripts/install-deps.sh)\n");
    // What went wrong, when something did: the relays log only errors.
    for (const char* log : {"log/cdevrelay.log", "log/tcprelay.log"}) {
        if (broken && root.exists(log)) std::printf("--- %s\n%s", log, root.read(log).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--flood-seconds" || argument == "--closers") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            (argument == "--flood-seconds" ? options.floodSeconds : options.closers) = value;
        } else if (argument == "--sftp-mib" && i + 1 < argc) {
            options.sftpMib = std::strtoul(argv[++i], nullptr, 10);
        } else if (const size_t mib = std::strtoul(argv[i], nullptr, 10); mib > 0) {
            options.mibPerConnection = mib;
        } else {
            std::fprintf(stderr, "usage: bench_relays [MiB per connection] [--flood-seconds N] [--closers N] "
                                 "[--sftp-mib N]\n");
            return 1;
        }
    }
    if (getuid() != 0) {
        std::fprintf(stderr, "bench_relays: run it as root (it makes a test world of its own)\n");
        return 1;
    }
    TestNamespaceOptions namespaceOptions;
    namespaceOptions.privateDev = true;
    namespaceOptions.accounts = kelo::test::sshAccounts({{kSftpUser, kSftpPassword}});
    return TestNamespace(namespaceOptions).run([&] { run(options); });
}
