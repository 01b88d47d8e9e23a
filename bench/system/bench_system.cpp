// The agent as a whole: the supervisor with the collector service and the
// Redfish server in a temporary install root (the end-to-end test's world:
// recording service tools, BMC simulator, fixture token). Measures the time
// from the supervisor's start to the first 200 answer, the resident memory
// of the three processes after the start and after an idle period, the CPU
// they use while idle, and the CPU per GET of a cached resource.
//
//   build/release/bench/bench_system [--idle-seconds 600] [--gets 1000]
//                                    [--resource Systems/1]
//
// Runs as root (the Redfish server drops to an agent user). Never run by ctest.
// The request channel accepts about ten connections a second and the Redfish
// server answers one request per connection, so the GET rate of a resource
// read through the collector service is capped; the CPU per GET is the figure.
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "lib/common/rest/RedfishClient.h"
#include "testsupport/ChannelTestSupport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <thread>

namespace kelo::bench {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

struct Options {
    long idleSeconds = 600;
    long gets = 1000;
    // Below the plug-in's root (/redfish/v1/<name>/<id>/), or a full path.
    std::string resource = "Systems/1";
};

bool parseNumber(const char* text, long& out) {
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, out);
    return error == std::errc() && at == end && out >= 0;
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        if (name == "--idle-seconds") {
            if (!parseNumber(value, options.idleSeconds)) return std::nullopt;
        } else if (name == "--gets") {
            if (!parseNumber(value, options.gets) || options.gets == 0) return std::nullopt;
        } else if (name == "--resource") {
            options.resource = value;
            if (options.resource.empty()) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// --- /proc ---------------------------------------------------------------------------

const double TICKS_PER_SECOND = static_cast<double>(::sysconf(_SC_CLK_TCK));

// VmRSS in KiB; -1 when the process is gone.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct CpuTime {
    double own = 0;       // utime + stime
    double children = 0;  // cutime + cstime: the commands it ran and waited for
    bool valid = false;
};

CpuTime cpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // Field 3 (state) is f[0]; utime, stime, cutime, cstime are fields 14-17.
    if (f.size() < 15) return {};
    const auto tick = [&](size_t field) { return std::strtod(f[field - 3].c_str(), nullptr) / TICKS_PER_SECOND; };
    return {tick(14) + tick(15), tick(16) + tick(17), true};
}

struct Processes {
    pid_t manager = 0, monitor = 0, redfish = 0;
    std::vector<std::pair<const char*, pid_t>> all() const {
        return {{"Manager", manager}, {"Monitor", monitor}, {"Kelo_RedfishMain", redfish}};
    }
};

// --- A keep-alive HTTPS client ---------------------------------------------------------

// GETs over one TLS connection for as long as the server keeps it open; a
// connection the server closes is opened again, resuming the TLS session
// when resume is set.
class KeepAliveClient {
public:
    KeepAliveClient(int port, std::string token, bool resume) : port_(port), token_(std::move(token)), resume_(resume) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) throw std::runtime_error("SSL_CTX_new failed");
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // the server's own self-signed certificate
    }
    ~KeepAliveClient() {
        closeConnection();
        if (session_) SSL_SESSION_free(session_);
        SSL_CTX_free(ctx_);
    }

    // The status of the answer; throws when none came.
    int get(const std::string& path) {
        if (!ssl_) connect();
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nX-Auth-Token: " + token_ + "\r\nConnection: keep-alive\r\n\r\n";
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) {
            // The server closed an idle connection: once more on a new one.
            closeConnection();
            connect();
            if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0)
                throw std::runtime_error("write failed");
        }
        return readAnswer();
    }

    long connections = 0;
    long resumed = 0;

private:
    void connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (resume_ && session_) SSL_set_session(ssl_, session_);
        if (SSL_connect(ssl_) != 1) {
            ERR_clear_error();
            throw std::runtime_error("TLS handshake failed");
        }
        ++connections;
        if (SSL_session_reused(ssl_)) ++resumed;
        buffer_.clear();
    }
    void closeConnection() {
        if (ssl_) {
            if (resume_) {
                if (SSL_SESSION* latest = SSL_get1_session(ssl_)) {
                    if (session_) SSL_SESSION_free(session_);
                    session_ = latest;
                }
            }
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool fill() {
        char chunk[16384];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    int readAnswer() {
        size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) throw std::runtime_error("connection closed before the answer");
        }
        const std::string head = lower(buffer_.substr(0, headEnd));
        if (head.rfind("http/1.", 0) != 0 || head.size() < 12) throw std::runtime_error("not an HTTP answer");
        const int status = std::atoi(head.c_str() + 9);
        bool closeAfter = head.find("\r\nconnection: close") != std::string::npos;
        size_t bodyEnd = std::string::npos;
        const size_t length = head.find("\r\ncontent-length:");
        if (length != std::string::npos) {
            bodyEnd = headEnd + 4 + std::strtoul(head.c_str() + length + 17, nullptr, 10);
        } else if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
            throw std::runtime_error("chunked answers are not read by this client");
        } else {
            closeAfter = true;  // the body ends with the connection
        }
        if (bodyEnd != std::string::npos) {
            while (buffer_.size() < bodyEnd) {
                if (!fill()) throw std::runtime_error("connection closed inside the body");
            }
            buffer_.erase(0, bodyEnd);
        } else {
            while (fill()) {
            }
            buffer_.clear();
        }
        if (closeAfter) closeConnection();
        return status;
    }

    int port_;
    std::string token_;
    bool resume_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    SSL_SESSION* session_ = nullptr;
    int fd_ = -1;
    std::string buffer_;
};

// --- Measurements ----------------------------------------------------------------------

// The agent token, fetched as the BMC fetches it once the agent answers.
const std::string& tokenOf(const test::ManagerProgramWorld& w) {
    static std::string token;
    if (token.empty()) token = w.agentToken(1s);
    return token;
}

std::optional<RedfishResponse> answerOf(const test::ManagerProgramWorld& w, const std::string& path) {
    try {
        return RedfishClient("GET", w.world.url(path), "", {{"X-Auth-Token", tokenOf(w)}}, 2s).request();
    } catch (const RedfishClientError&) {
    }
    return std::nullopt;
}

std::optional<int> statusOf(const test::ManagerProgramWorld& w, const std::string& path) {
    const auto answer = answerOf(w, path);
    return answer ? std::optional<int>(answer->statusCode) : std::nullopt;
}

// The path of a resource below the plug-in's root, which the service root
// names in its Systems link (/redfish/v1/<name>/<id>/Systems); empty while
// the service root does not answer with it.
std::string resourcePath(const test::ManagerProgramWorld& w, const std::string& resource) {
    if (resource[0] == '/') return resource;
    const auto answer = answerOf(w, "/redfish/v1");
    if (!answer || answer->statusCode != 200) return {};
    try {
        const std::optional<Value> parsed = parseJsonText(answer->body);
        if (!parsed || !parsed->is_object()) return {};
        const Value& root = *parsed;
        const auto systems = root.find("Systems");
        if (systems == root.end() || !systems->is_object() || !systems->contains("@odata.id")) return {};
        const std::string link = (*systems)["@odata.id"].get<std::string>();
        const size_t at = link.rfind("/Systems");
        if (at == std::string::npos) return {};
        return link.substr(0, at + 1) + resource;
    } catch (const std::exception&) {
        return {};
    }
}

// Starts the supervisor with its standard output and error (and so its
// children's) in a file of the install root, away from the report.
void startQuietly(test::ManagerProgramWorld& w) {
    const std::string file = w.world.root.file("log/bench_programs.out");
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot open " + file);
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    w.startManager();
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    ::close(out);
}

void printMemory(const char* when, const Processes& p) {
    std::printf("resident memory %s:\n", when);
    long total = 0;
    for (const auto& [name, pid] : p.all()) {
        const long kib = residentKiB(pid);
        total += kib > 0 ? kib : 0;
        std::printf("  %-18s pid %-7d VmRSS %8.1f MiB\n", name, pid, kib / 1024.0);
    }
    std::printf("  %-18s              %8.1f MiB\n", "together", total / 1024.0);
}

struct GetRun {
    double seconds = 0;
    double redfishCpu = 0;
    double monitorCpu = 0;
    long connections = 0;
    long resumed = 0;
    long failures = 0;
};

GetRun runGets(const test::ManagerProgramWorld& w, const Processes& p, const std::string& resource, long gets,
               bool resume) {
    KeepAliveClient client(w.world.httpPort, tokenOf(w), resume);
    // A few warm-up requests outside the measurement.
    for (int i = 0; i < 20; ++i) client.get(resource);
    client.connections = client.resumed = 0;
    GetRun run;
    const CpuTime redfishBefore = cpuOf(p.redfish), monitorBefore = cpuOf(p.monitor);
    const auto start = Steady::now();
    for (long i = 0; i < gets && !interrupted; ++i) {
        if (client.get(resource) != 200) ++run.failures;
    }
    run.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const CpuTime redfishAfter = cpuOf(p.redfish), monitorAfter = cpuOf(p.monitor);
    run.redfishCpu = redfishAfter.own - redfishBefore.own;
    run.monitorCpu = monitorAfter.own - monitorBefore.own;
    run.connections = client.connections;
    run.resumed = client.resumed;
    return run;
}

void printGets(const char* title, const GetRun& run, long gets) {
    const double n = static_cast<double>(gets);
    std::printf("%s: %ld GETs in %.2f s (%.0f/s), %ld connections (%ld resumed), %ld not 200\n", title, gets,
                run.seconds, n / run.seconds, run.connections, run.resumed, run.failures);
    std::printf("  CPU per GET: Kelo_RedfishMain %.1f us, Monitor %.1f us (clock tick %.0f ms)\n",
                run.redfishCpu / n * 1e6, run.monitorCpu / n * 1e6, 1000.0 / TICKS_PER_SECOND);
}

void printMachine() {
    utsname host{};
    ::uname(&host);
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("machine: %s %s, %ld CPUs (%s), load %.2f %.2f %.2f\n", host.sysname, host.release,
                ::sysconf(_SC_NPROCESSORS_ONLN), model.c_str(), load[0], load[1], load[2]);
}

int run(const Options& options) {
    printMachine();
    test::ManagerProgramWorld w;
    const auto start = Steady::now();
    startQuietly(w);
    const auto since = [&] { return std::chrono::duration<double>(Steady::now() - start).count(); };

    double firstOk = -1, firstResource = -1, started = -1;
    std::string resource;
    const auto deadline = start + 300s;
    while (Steady::now() < deadline && !interrupted && (firstOk < 0 || firstResource < 0 || started < 0)) {
        if (!w.manager->running()) break;
        if (firstOk < 0 && statusOf(w, "/redfish/v1/odata") == 200) firstOk = since();
        if (firstOk >= 0 && resource.empty()) resource = resourcePath(w, options.resource);
        if (!resource.empty() && firstResource < 0 && statusOf(w, resource) == 200) firstResource = since();
        if (started < 0 && w.logIndex("Monitor run AfterTimer success.") != std::string::npos) started = since();
        std::this_thread::sleep_for(10ms);
    }
    if (firstOk < 0 || firstResource < 0 || started < 0) {
        std::fprintf(stderr, "the agent did not come up:\n%s\n", w.report().c_str());
        return 1;
    }
    Processes p{w.manager->pid(), w.only("Monitor"), w.only("Kelo_RedfishMain")};
    if (!p.monitor || !p.redfish) {
        std::fprintf(stderr, "expected one Monitor and one Kelo_RedfishMain\n");
        return 1;
    }
    std::printf("Manager start to first 200 of /redfish/v1/odata: %.3f s\n", firstOk);
    std::printf("Manager start to first 200 of %s: %.3f s\n", resource.c_str(), firstResource);
    std::printf("Manager start to \"Monitor run AfterTimer success.\": %.3f s\n", started);
    printMemory("after the start", p);

    std::vector<CpuTime> before;
    for (const auto& entry : p.all()) before.push_back(cpuOf(entry.second));
    const auto idleStart = Steady::now();
    while (!interrupted && Steady::now() - idleStart < std::chrono::seconds(options.idleSeconds)) {
        std::this_thread::sleep_for(200ms);
    }
    const double idle = std::chrono::duration<double>(Steady::now() - idleStart).count();
    std::printf("idle for %.0f s:\n", idle);
    size_t i = 0;
    double total = 0;
    for (const auto& [name, pid] : p.all()) {
        const CpuTime after = cpuOf(pid);
        if (!after.valid) {
            std::printf("  %-18s gone\n", name);
            ++i;
            continue;
        }
        const double own = after.own - before[i].own, children = after.children - before[i].children;
        total += own;
        std::printf("  %-18s CPU %7.2f s (%.3f%% of one CPU), commands it ran %.2f s\n", name, own,
                    100.0 * own / idle, children);
        ++i;
    }
    std::printf("  %-18s CPU %7.2f s\n", "together", total);
    if (w.only("Monitor") != p.monitor || w.only("Kelo_RedfishMain") != p.redfish)
        std::printf("  note: a child was restarted during the idle period\n");
    printMemory("after the idle period", p);

    printGets("GET keep-alive (session resumed when the server closes)", runGets(w, p, resource, options.gets, true), options.gets);
    printGets("GET with a full TLS handshake per connection", runGets(w, p, resource, options.gets, false), options.gets);
    return interrupted ? 1 : 0;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
    const auto options = kelo::bench::parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--idle-seconds N] [--gets N] [--resource Systems/1 | /redfish/v1/...]\n", argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s: runs as root (the Redfish server drops to an agent user)\n", argv[0]);
        return 2;
    }
    // Ctrl-C ends the idle wait and the GET loop; the world then stops every process.
    struct sigaction action {};
    action.sa_handler = [](int) { kelo::bench::interrupted = true; };
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return kelo::bench::run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_system: %s\n", error.what());
        return 1;
    }
}
