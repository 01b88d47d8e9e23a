// Throughput and CPU per MiB through the relay chain: clients through
// tcprelay and cdevrelay (the shipped programs) over the BMC simulator's
// relay end at /dev/net_cdev to an echo service on the BMC's side, with 1
// and 8 connections at once. Every byte crosses the chain twice (there and
// back). Runs as root in a test world of its own.
//
//   bench_relays [MiB per connection (default 16)]
#include "bench/ProcessCpu.h"
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "testsupport/TestNamespace.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using kelo::bench::processCpuSeconds;
using kelo::bench::selfCpuSeconds;

using kelo::sim::BmcRelayEnd;
using kelo::sim::BmcSimulator;
using kelo::sim::RelayFraming;
using kelo::sim::RelayPort;
using namespace kelo::test;
using namespace std::chrono_literals;



std::string shipped(const TempInstallRoot& root, const std::string& program) {
    const std::string path = root.file("bin/" + program);
    std::filesystem::copy_file(TempInstallRoot::buildDir() + "/bin/" + program, path);
    return path;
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
    std::printf("%-12s %10s %10s %14s %14s %14s\n", "connections", "MiB", "MiB/s", "cdevrelay s/MiB",
                "tcprelay s/MiB", "BMC end s/MiB");
    bool broken = false;
    for (const int connections : {1, 8}) {
        const std::string data = patternBytes(mibPerConnection << 20, static_cast<unsigned>(connections));
        const double cdevBefore = processCpuSeconds(cdev.pid());
        const double tcpBefore = processCpuSeconds(tcp.pid());
        const double ownBefore = selfCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        std::atomic<int> intact{0};
        for (int i = 0; i < connections; ++i) {
            clients.emplace_back([&] {
                const int fd = connectTcp(8881);
                if (fd < 0) return;
                std::thread writer([&] { sendAll(fd, data); });
                const std::string back = readUpTo(fd, data.size());
                writer.join();
                ::close(fd);
                if (back == data) ++intact;
            });
        }
        for (auto& client : clients) client.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Both directions: each MiB is carried there and back.
        const double mib = 2.0 * static_cast<double>(mibPerConnection) * connections;
        std::printf("%-12d %10.0f %10.1f %14.4f %14.4f %14.4f%s\n", connections, mib, mib / seconds,
                    (processCpuSeconds(cdev.pid()) - cdevBefore) / mib, (processCpuSeconds(tcp.pid()) - tcpBefore) / mib,
                    (selfCpuSeconds() - ownBefore) / mib,
                    intact.load() == connections ? "" : "  (an echo differed or broke off)");
        std::fflush(stdout);
        broken = broken || intact.load() != connections;
    }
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
