// The agent as a whole: the supervisor with the collector service and the
// Redfish server in a temporary install root (the end-to-end test's world:
// recording service tools, BMC simulator, fixture token). Every figure is
// printed beside an anchor measured in the same run, as a ratio, because the
// machine is shared and absolute times move with its load: CPU against one
// RSA-3072 signature made here with OpenSSL, memory against the resident
// size of node_exporter (when the Debian package prometheus-node-exporter is
// installed; the bench starts it on 127.0.0.1 and ends it). See README.md.
//
//   build/release/bench/bench_system [--idle-seconds 600] [--gets 1000]
//                                    [--resource Systems/1/Summary] [--scrapes 50]
//
// Runs as root (the Redfish server drops to an agent user). Never run by ctest.
// The request channel accepts about ten connections a second, so the GET
// rate of a resource read through the collector service is capped; the CPU
// per GET is the figure.
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "lib/common/rest/RedfishClient.h"
#include "testsupport/ChannelTestSupport.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
    std::string resource = "Systems/1/Summary";
    long scrapes = 50;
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
        } else if (name == "--scrapes") {
            if (!parseNumber(value, options.scrapes)) return std::nullopt;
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

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A "Name:   123 kB" value of a /proc status or smaps file; -1 when absent.
long kibField(const std::string& text, const std::string& name) {
    size_t at = text.rfind(name + ":", 0) == 0 ? 0 : text.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    if (at > 0 || text[0] == '\n') ++at;
    return std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
}

// VmRSS in KiB; -1 when the process is gone.
long residentKiB(pid_t pid) { return kibField(readFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS"); }

// The proportional set size: shared pages divided among their users.
long proportionalKiB(pid_t pid) { return kibField(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss"); }

struct CpuTime {
    double own = 0;       // utime + stime
    double children = 0;  // cutime + cstime: the commands it ran and waited for
    bool valid = false;
};

CpuTime cpuOfStat(const std::string& path) {
    const std::string text = readFile(path);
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

CpuTime cpuOf(pid_t pid) { return cpuOfStat("/proc/" + std::to_string(pid) + "/stat"); }

// CPU of each thread of a process, by thread id, with the thread's name.
struct ThreadCpu {
    std::string name;
    double cpu = 0;
};
std::map<pid_t, ThreadCpu> threadsOf(pid_t pid) {
    std::map<pid_t, ThreadCpu> threads;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        std::string name = readFile(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        const CpuTime cpu = cpuOfStat(entry.path() / "stat");
        if (cpu.valid) threads[tid] = {name, cpu.own};
    }
    return threads;
}

// Resident memory of a process by kind of mapping, from smaps: the main heap,
// the glibc arenas (anonymous mappings on a 64 MiB boundary), thread stacks
// (the mappings that hold a thread's stack pointer), the program's own file,
// shared libraries, and other anonymous memory.
struct MemoryParts {
    long heap = 0, arenas = 0, stacks = 0, program = 0, libraries = 0, other = 0;  // KiB resident
    long arenaCount = 0, stackCount = 0, libraryCount = 0;
};
MemoryParts memoryPartsOf(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::vector<uintptr_t> stackPointers;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base + "/task", ec)) {
        // "nr arg1 ... arg6 sp pc" while in a system call: the sp is the second-last field.
        std::istringstream fields(readFile(entry.path() / "syscall"));
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() >= 3) stackPointers.push_back(std::strtoull(f[f.size() - 2].c_str(), nullptr, 16));
    }
    std::error_code exeError;
    const std::string exe = std::filesystem::read_symlink(base + "/exe", exeError).string();
    MemoryParts parts;
    std::set<std::string> libraries;
    std::istringstream smaps(readFile(base + "/smaps"));
    std::string line, path;
    uintptr_t from = 0, to = 0;
    bool inMapping = false;
    while (std::getline(smaps, line)) {
        const size_t space = line.find(' ');
        const size_t dash = line.find('-');
        if (space != std::string::npos && dash != std::string::npos && dash < space &&
            std::isxdigit(static_cast<unsigned char>(line[0]))) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            path.clear();
            std::getline(fields >> std::ws, path);
            from = std::strtoull(range.c_str(), nullptr, 16);
            to = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
            inMapping = true;
            continue;
        }
        if (!inMapping || line.rfind("Rss:", 0) != 0) continue;
        const long rss = std::strtol(line.c_str() + 4, nullptr, 10);
        const bool holdsStack = std::any_of(stackPointers.begin(), stackPointers.end(),
                                            [&](uintptr_t sp) { return sp >= from && sp < to; });
        if (path == "[heap]") {
            parts.heap += rss;
        } else if (path == "[stack]" || holdsStack) {
            parts.stacks += rss;
            ++parts.stackCount;
        } else if (path.empty() && from % (64UL << 20) == 0) {
            parts.arenas += rss;
            ++parts.arenaCount;
        } else if (!path.empty() && path == exe) {
            parts.program += rss;
        } else if (path.find(".so") != std::string::npos) {
            parts.libraries += rss;
            libraries.insert(path);
        } else {
            parts.other += rss;
        }
    }
    parts.libraryCount = static_cast<long>(libraries.size());
    return parts;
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
    // closeEach: every GET asks for its connection to be closed after the answer.
    // An empty token sends none.
    KeepAliveClient(int port, std::string token, bool resume, bool closeEach = false)
        : port_(port), token_(std::move(token)), resume_(resume), closeEach_(closeEach) {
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
                                    (token_.empty() ? "" : "\r\nX-Auth-Token: " + token_) +
                                    (closeEach_ ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n");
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
    bool closeEach_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    SSL_SESSION* session_ = nullptr;
    int fd_ = -1;
    std::string buffer_;
};

// --- Anchors ---------------------------------------------------------------------------

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds of one RSA-3072 signature (SHA-256, PKCS#1 v1.5) made here
// with OpenSSL: the server's share of a full TLS handshake with such a key.
double rsaSignatureSeconds() {
    EVP_PKEY* key = EVP_RSA_gen(3072);
    if (!key) throw std::runtime_error("RSA key generation failed");
    const unsigned char message[32] = {1, 2, 3};
    std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
    const int rounds = 200;
    const double start = threadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t length = signature.size();
        const bool ok = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                        EVP_DigestSign(context, signature.data(), &length, message, sizeof message) == 1;
        EVP_MD_CTX_free(context);
        if (!ok) {
            EVP_PKEY_free(key);
            throw std::runtime_error("RSA signature failed");
        }
    }
    const double seconds = (threadCpuSeconds() - start) / rounds;
    EVP_PKEY_free(key);
    return seconds;
}

// CPU seconds to make one RSA-3072 key, the mean of a few (the prime search
// varies a lot): each server of the agent makes one at every start.
double rsaKeySeconds() {
    const int rounds = 4;
    const double start = threadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
        EVP_PKEY* key = EVP_RSA_gen(3072);
        if (!key) throw std::runtime_error("RSA key generation failed");
        EVP_PKEY_free(key);
    }
    return (threadCpuSeconds() - start) / rounds;
}

// One plain HTTP GET of node_exporter's metrics; true on a 200 answer.
bool scrape(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// node_exporter on 127.0.0.1 for the length of the run, when installed.
class NodeExporter {
public:
    static constexpr const char* PROGRAM = "/usr/bin/prometheus-node-exporter";

    NodeExporter() {
        if (::access(PROGRAM, X_OK) != 0) return;
        port_ = freePort();
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::setpgid(0, 0);
            char* const argv[] = {const_cast<char*>(PROGRAM), const_cast<char*>(listen.c_str()), nullptr};
            char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
            ::execve(PROGRAM, argv, envp);
            ::_exit(127);
        }
        const auto deadline = Steady::now() + 20s;
        while (pid_ > 0 && Steady::now() < deadline && !scrape(port_)) std::this_thread::sleep_for(50ms);
        if (pid_ > 0 && !running()) pid_ = 0;
    }
    ~NodeExporter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    long scrapes(int count) const {
        long good = 0;
        for (int i = 0; i < count; ++i) good += scrape(port_) ? 1 : 0;
        return good;
    }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

// --- The ratio table -------------------------------------------------------------------

struct Row {
    std::string figure, value, anchor, ratio, target;
};
std::vector<Row> table;

std::string fixed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void printTable() {
    size_t widths[5] = {6, 5, 6, 5, 6};
    for (const Row& row : table) {
        const std::string* cells[5] = {&row.figure, &row.value, &row.anchor, &row.ratio, &row.target};
        for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], cells[i]->size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    const std::string& e) {
        std::printf("%-*s | %*s | %-*s | %*s | %s\n", static_cast<int>(widths[0]), a.c_str(),
                    static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                    static_cast<int>(widths[3]), d.c_str(), e.c_str());
    };
    std::printf("\n");
    line("figure", "value", "anchor (same run)", "ratio", "target");
    line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
         std::string(widths[3], '-'), std::string(widths[4], '-'));
    for (const Row& row : table) line(row.figure, row.value, row.anchor, row.ratio, row.target);
}

// --- Measurements ----------------------------------------------------------------------

// The agent token, fetched as the BMC fetches it once the agent answers.
const std::string& tokenOf(const test::ManagerProgramWorld& w) {
    static std::string token;
    if (token.empty()) token = w.agentToken(1s);
    return token;
}

std::optional<RedfishResponse> answerOf(const test::ManagerProgramWorld& w, const std::string& path,
                                        bool withToken = true) {
    try {
        std::vector<std::pair<std::string, std::string>> headers;
        if (withToken) headers.emplace_back("X-Auth-Token", tokenOf(w));
        return RedfishClient("GET", w.world.url(path), "", headers, 2s).request();
    } catch (const RedfishClientError&) {
    }
    return std::nullopt;
}

std::optional<int> statusOf(const test::ManagerProgramWorld& w, const std::string& path, bool withToken = true) {
    const auto answer = answerOf(w, path, withToken);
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

struct Memory {
    long resident = 0, proportional = 0;  // KiB, the three processes together
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

Memory printMemory(const char* when, const Processes& p) {
    std::printf("resident memory %s (MiB; heap = main heap + arenas):\n", when);
    Memory total;
    for (const auto& [name, pid] : p.all()) {
        const long rss = residentKiB(pid), pss = proportionalKiB(pid);
        const MemoryParts m = memoryPartsOf(pid);
        total.resident += rss > 0 ? rss : 0;
        total.proportional += pss > 0 ? pss : 0;
        std::printf("  %-17s RSS %5.1f PSS %5.1f | heap %4.1f + %ld arenas %4.1f | %ld stacks %4.1f | program %4.1f |"
                    " %ld libraries %4.1f | other %4.1f\n",
                    name, mib(rss), mib(pss), mib(m.heap), m.arenaCount, mib(m.arenas), m.stackCount, mib(m.stacks),
                    mib(m.program), m.libraryCount, mib(m.libraries), mib(m.other));
    }
    std::printf("  %-17s RSS %5.1f PSS %5.1f\n", "together", mib(total.resident), mib(total.proportional));
    return total;
}

double agentCpu(const Processes& p) {
    double total = 0;
    for (const auto& entry : p.all()) {
        const CpuTime cpu = cpuOf(entry.second);
        total += cpu.own + cpu.children;
    }
    return total;
}

struct GetRun {
    long gets = 0;
    double seconds = 0;
    double cpu = 0;  // the three processes and the commands they ran
    double redfishCpu = 0;
    double monitorCpu = 0;
    long connections = 0;
    long resumed = 0;
    long failures = 0;
};

enum class Connections { FullHandshakeEach, ResumedEach, KeepAlive };

GetRun runGets(const test::ManagerProgramWorld& w, const Processes& p, const std::string& resource, long gets,
               Connections mode) {
    KeepAliveClient client(w.world.httpPort, tokenOf(w), mode != Connections::FullHandshakeEach,
                           mode != Connections::KeepAlive);
    // A few warm-up requests outside the measurement.
    for (int i = 0; i < 10; ++i) client.get(resource);
    client.connections = client.resumed = 0;
    GetRun run;
    const CpuTime redfishBefore = cpuOf(p.redfish), monitorBefore = cpuOf(p.monitor);
    const double before = agentCpu(p);
    const auto start = Steady::now();
    for (; run.gets < gets && !interrupted; ++run.gets) {
        if (client.get(resource) != 200) ++run.failures;
    }
    run.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    run.cpu = agentCpu(p) - before;
    run.redfishCpu = cpuOf(p.redfish).own - redfishBefore.own;
    run.monitorCpu = cpuOf(p.monitor).own - monitorBefore.own;
    run.connections = client.connections;
    run.resumed = client.resumed;
    return run;
}

double printGets(const char* title, const GetRun& run) {
    const double n = static_cast<double>(std::max(run.gets, 1L));
    std::printf("%s: %ld GETs in %.2f s (%.0f/s), %ld connections (%ld resumed), %ld not 200\n", title, run.gets,
                run.seconds, n / run.seconds, run.connections, run.resumed, run.failures);
    std::printf("  CPU per GET: all %.0f us (Kelo_RedfishMain %.0f us, Monitor %.0f us; clock tick %.0f ms)\n",
                run.cpu / n * 1e6, run.redfishCpu / n * 1e6, run.monitorCpu / n * 1e6, 1000.0 / TICKS_PER_SECOND);
    return run.cpu / n;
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

// CPU over the idle period by thread name (threads of one name summed), the
// busiest first. Threads that ended within the period are gone from /proc;
// their CPU is what the process spent beyond its living threads.
void printThreads(const char* name, double processCpu, const std::map<pid_t, ThreadCpu>& before,
                  const std::map<pid_t, ThreadCpu>& after) {
    std::map<std::string, std::pair<double, int>> byName;  // CPU, threads
    double living = 0;
    for (const auto& [tid, thread] : after) {
        const auto was = before.find(tid);
        const double cpu = thread.cpu - (was == before.end() ? 0 : was->second.cpu);
        living += cpu;
        auto& entry = byName[thread.name + (was == before.end() ? " (new)" : "")];
        entry.first += cpu;
        ++entry.second;
    }
    std::vector<std::pair<double, std::string>> used;
    for (const auto& [thread, entry] : byName) {
        if (entry.first > 0)
            used.emplace_back(entry.first, entry.second > 1 ? thread + " x" + std::to_string(entry.second) : thread);
    }
    const double ended = processCpu - living;
    if (ended > 0.005) used.emplace_back(ended, "(ended threads)");
    std::sort(used.rbegin(), used.rend());
    std::printf("    %s threads: %zu, with CPU:", name, after.size());
    if (used.empty()) std::printf(" none");
    for (const auto& [cpu, thread] : used) std::printf(" %s %.2f s;", thread.c_str(), cpu);
    std::printf("\n");
}

// Wall time of each GET over one kept connection, in ms, sorted.
std::vector<double> latencies(const test::ManagerProgramWorld& w, const std::string& path, bool withToken, int count) {
    KeepAliveClient client(w.world.httpPort, withToken ? tokenOf(w) : std::string(), true);
    client.get(path);  // the handshake, outside the figures
    std::vector<double> ms;
    for (int i = 0; i < count && !interrupted; ++i) {
        const auto start = Steady::now();
        client.get(path);
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
    if (client.connections > 1) std::printf("  note: %s took %ld connections\n", path.c_str(), client.connections);
    std::sort(ms.begin(), ms.end());
    return ms;
}

double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return -1;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * static_cast<double>(sorted.size())))];
}

std::string ratio(double value, double anchor) {
    if (anchor <= 0) return "-";
    return fixed("%.2fx", value / anchor);
}

int run(const Options& options) {
    printMachine();
    const double rsaBefore = rsaSignatureSeconds();
    const double keySeconds = rsaKeySeconds();
    std::printf("one RSA-3072 key made: %.3f s (mean of 4)\n", keySeconds);
    // The world's programs run in a network namespace of their own; the
    // exporter starts in it too, or its later scrapes would reach nothing.
    test::ManagerProgramWorld w;
    NodeExporter exporter;
    long exporterStart = -1;
    if (exporter.running()) {
        exporterStart = residentKiB(exporter.pid());
        std::printf("node_exporter: pid %d, RSS %.1f MiB after start\n", exporter.pid(), mib(exporterStart));
    } else {
        std::printf("node_exporter: not installed (%s), memory is shown without its anchor\n", NodeExporter::PROGRAM);
    }

    const auto start = Steady::now();
    startQuietly(w);
    const auto since = [&] { return std::chrono::duration<double>(Steady::now() - start).count(); };

    // The steps seen from outside: each process appears, the liveness probe's
    // 401 and the first 200 of the system resource, the collector base done.
    double monitorSeen = -1, redfishSeen = -1, first401 = -1, firstSystem = -1, firstResource = -1, started = -1;
    std::string system, resource;
    const auto deadline = start + 300s;
    while (Steady::now() < deadline && !interrupted &&
           (first401 < 0 || firstSystem < 0 || firstResource < 0 || started < 0)) {
        if (!w.manager->running()) break;
        if (monitorSeen < 0 && w.only("Monitor")) monitorSeen = since();
        if (redfishSeen < 0 && w.only("Kelo_RedfishMain")) redfishSeen = since();
        if (first401 < 0 && statusOf(w, "/redfish/v1/odata", false) == 401) first401 = since();
        if (first401 >= 0 && system.empty()) system = resourcePath(w, "Systems/1");
        if (!system.empty() && firstSystem < 0 && statusOf(w, system) == 200) firstSystem = since();
        if (!system.empty() && resource.empty()) resource = resourcePath(w, options.resource);
        if (!resource.empty() && firstResource < 0 && statusOf(w, resource) == 200) firstResource = since();
        if (started < 0 && w.logIndex("Monitor run AfterTimer success.") != std::string::npos) started = since();
        std::this_thread::sleep_for(10ms);
    }
    if (first401 < 0 || firstSystem < 0 || firstResource < 0 || started < 0) {
        std::fprintf(stderr, "the agent did not come up:\n%s\n", w.report().c_str());
        return 1;
    }
    Processes p{w.manager->pid(), w.only("Monitor"), w.only("Kelo_RedfishMain")};
    if (!p.monitor || !p.redfish) {
        std::fprintf(stderr, "expected one Monitor and one Kelo_RedfishMain\n");
        return 1;
    }
    std::printf("start-up, seconds from the supervisor's start:\n");
    std::printf("  Monitor running %.3f, Kelo_RedfishMain running %.3f\n", monitorSeen, redfishSeen);
    std::printf("  first 401 of /redfish/v1/odata %.3f, first 200 of %s %.3f, of %s %.3f\n", first401,
                system.c_str(), firstSystem, resource.c_str(), firstResource);
    std::printf("  \"Monitor run AfterTimer success.\" %.3f\n", started);
    const Memory afterStart = printMemory("after the start", p);

    std::vector<CpuTime> before;
    std::vector<std::map<pid_t, ThreadCpu>> threadsBefore;
    for (const auto& entry : p.all()) {
        before.push_back(cpuOf(entry.second));
        threadsBefore.push_back(threadsOf(entry.second));
    }
    const CpuTime exporterBefore = exporter.running() ? cpuOf(exporter.pid()) : CpuTime{};
    const auto idleStart = Steady::now();
    while (!interrupted && Steady::now() - idleStart < std::chrono::seconds(options.idleSeconds)) {
        std::this_thread::sleep_for(200ms);
    }
    const double idle = std::chrono::duration<double>(Steady::now() - idleStart).count();
    std::printf("idle for %.0f s:\n", idle);
    size_t i = 0;
    double idleTotal = 0;
    for (const auto& [name, pid] : p.all()) {
        const CpuTime after = cpuOf(pid);
        if (!after.valid) {
            std::printf("  %-18s gone\n", name);
            ++i;
            continue;
        }
        const double own = after.own - before[i].own, children = after.children - before[i].children;
        idleTotal += own + children;
        std::printf("  %-18s CPU %7.2f s (%.3f%% of one CPU), commands it ran %.2f s\n", name, own,
                    100.0 * own / idle, children);
        printThreads(name, own, threadsBefore[i], threadsOf(pid));
        ++i;
    }
    std::printf("  %-18s CPU %7.2f s with the commands they ran (%.3f%% of one CPU)\n", "together", idleTotal,
                100.0 * idleTotal / idle);
    double exporterIdle = -1;
    if (exporter.running()) {
        const CpuTime after = cpuOf(exporter.pid());
        exporterIdle = after.own - exporterBefore.own;
        std::printf("  %-18s CPU %7.2f s unscraped\n", "node_exporter", exporterIdle);
    }
    if (w.only("Monitor") != p.monitor || w.only("Kelo_RedfishMain") != p.redfish)
        std::printf("  note: a child was restarted during the idle period\n");

    // 1,000 GETs in three ways, then 1,000 more over kept connections.
    const long first = std::max(options.gets / 5, 1L), second = std::max(options.gets / 5, 1L);
    const long rest = std::max(options.gets - first - second, 1L);
    const double fullCpu = printGets("GET, a new connection with a full TLS handshake each",
                                     runGets(w, p, resource, first, Connections::FullHandshakeEach));
    const double resumedCpu = printGets("GET, a new connection each, TLS session resumed",
                                        runGets(w, p, resource, second, Connections::ResumedEach));
    const double keptCpu = printGets("GET over kept connections (resumed when the server closes one)",
                                     runGets(w, p, resource, rest, Connections::KeepAlive));
    const Memory afterGets = printMemory("after the first GETs", p);
    printGets("GET over kept connections, a second round", runGets(w, p, resource, options.gets, Connections::KeepAlive));
    const Memory afterMore = printMemory("after a second round of GETs", p);

    // One kept connection each (the server keeps it for 100 requests): the
    // liveness probe's 401 without a token, and the system resource, which
    // crosses the request channel and its accept pause.
    const int latencyCount = 98;
    const std::vector<double> probeMs = latencies(w, "/redfish/v1/odata", false, latencyCount);
    const std::vector<double> systemMs = latencies(w, system, true, latencyCount);
    std::printf("latency over one kept connection, %d GETs each: 401 of /redfish/v1/odata p50 %.2f ms p99 %.2f ms;"
                " %s p50 %.2f ms p99 %.2f ms\n",
                latencyCount, percentile(probeMs, 0.5), percentile(probeMs, 0.99), system.c_str(),
                percentile(systemMs, 0.5), percentile(systemMs, 0.99));

    long exporterScraped = -1, exporterScrapedPss = -1;
    if (exporter.running()) {
        const long good = exporter.scrapes(static_cast<int>(options.scrapes));
        exporterScraped = residentKiB(exporter.pid());
        exporterScrapedPss = proportionalKiB(exporter.pid());
        std::printf("node_exporter: %ld of %ld scrapes answered, RSS %.1f MiB PSS %.1f MiB after them\n", good,
                    options.scrapes, mib(exporterScraped), mib(exporterScrapedPss));
    }
    const double rsaAfter = rsaSignatureSeconds();
    const double rsa = (rsaBefore + rsaAfter) / 2;
    std::printf("one RSA-3072 signature: %.3f ms at the start, %.3f ms at the end\n", rsaBefore * 1e3, rsaAfter * 1e3);

    const std::string rsaText = fixed("RSA-3072 sign %.2f ms", rsa * 1e3);
    table.push_back({"agent CPU per GET, full TLS handshake each", fixed("%.2f ms", fullCpu * 1e3), rsaText,
                     ratio(fullCpu, rsa), "<= 1.5x"});
    table.push_back({"agent CPU per GET, TLS session resumed each", fixed("%.2f ms", resumedCpu * 1e3), rsaText,
                     ratio(resumedCpu, rsa), ""});
    table.push_back({"agent CPU per GET, kept connection", fixed("%.2f ms", keptCpu * 1e3), rsaText,
                     ratio(keptCpu, rsa), "<= 0.5x"});
    const double pauseMs = 100;  // the request channel's accept pause
    table.push_back({"kept connection, 401 of /redfish/v1/odata p50", fixed("%.2f ms", percentile(probeMs, 0.5)), "-",
                     "-", "<= 2 ms"});
    table.push_back({"  p99", fixed("%.2f ms", percentile(probeMs, 0.99)), "-", "-", ""});
    table.push_back({"kept connection, Systems/1 p50", fixed("%.2f ms", percentile(systemMs, 0.5)),
                     fixed("accept pause %.0f ms", pauseMs), fixed("%+.1f ms", percentile(systemMs, 0.5) - pauseMs),
                     "<= +5 ms"});
    table.push_back({"  p99", fixed("%.2f ms", percentile(systemMs, 0.99)), fixed("accept pause %.0f ms", pauseMs),
                     fixed("%+.1f ms", percentile(systemMs, 0.99) - pauseMs), ""});
    const std::string exporterIdleText =
        exporterIdle < 0 ? "-" : fixed("node_exporter %.3f %%", 100.0 * exporterIdle / idle);
    table.push_back({fixed("idle CPU over %.0f s, share of one core", idle), fixed("%.3f %%", 100.0 * idleTotal / idle),
                     exporterIdleText, "-", "<= 0.08 %"});
    const auto mibText = [](long kib) { return fixed("%.1f MiB", mib(kib)); };
    const std::string startText = exporterStart < 0 ? "-" : "node_exporter " + mibText(exporterStart);
    const std::string scrapedText = exporterScraped < 0 ? "-" : "node_exporter " + mibText(exporterScraped);
    const std::string scrapedPssText = exporterScrapedPss < 0 ? "-" : "node_exporter " + mibText(exporterScrapedPss);
    const long gets = first + second + rest;
    table.push_back({"resident memory after start, 3 processes", mibText(afterStart.resident), startText,
                     exporterStart < 0 ? "-" : ratio(afterStart.resident, exporterStart), ""});
    table.push_back({"  proportional", mibText(afterStart.proportional), "-", "-", ""});
    table.push_back({fixed("resident memory after %.0f GETs", static_cast<double>(gets)), mibText(afterGets.resident),
                     scrapedText, exporterScraped < 0 ? "-" : ratio(afterGets.resident, exporterScraped),
                     "<= 32.0 MiB"});
    table.push_back({"  proportional", mibText(afterGets.proportional), scrapedPssText,
                     exporterScrapedPss < 0 ? "-" : ratio(afterGets.proportional, exporterScrapedPss), "<= 0.75x"});
    table.push_back({fixed("growth over %.0f more GETs", static_cast<double>(options.gets)),
                     fixed("%+.1f MiB", mib(afterMore.resident - afterGets.resident)), "-", "-", "none"});
    // Two servers each make a key at start, one after the other.
    const std::string keyText = fixed("RSA-3072 key %.2f s", keySeconds);
    table.push_back({"start to first 401 of /redfish/v1/odata", fixed("%.2f s", first401), keyText,
                     ratio(first401, keySeconds), "<= 2.0 s"});
    // The supervisor waits 5 s of silence before it counts the Redfish server as started.
    table.push_back({"start to first 200 of Systems/1", fixed("%.2f s", firstSystem), keyText,
                     fixed("5 s + %.2fx", (firstSystem - 5) / keySeconds),
                     fixed("<= 5 s + 1.5x = %.2f s", 5 + 1.5 * keySeconds)});
    printTable();
    return interrupted ? 1 : 0;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
    const auto options = kelo::bench::parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--idle-seconds N] [--gets N] [--resource Systems/1/Summary | /redfish/v1/...]"
                     " [--scrapes N]\n", argv[0]);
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
