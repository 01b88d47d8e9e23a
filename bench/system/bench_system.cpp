// The agent as a whole: the supervisor with the collector service and the
// Redfish server in a temporary install root (the end-to-end test's world:
// recording service tools, BMC simulator, fixture token). Every figure is
// printed beside an anchor measured in the same run, as a ratio, because the
// machine is shared and its speed moves with its load: CPU against one
// RSA-3072 signature made here with OpenSSL, in short rounds between the
// pieces of the work it is compared with; start-up against one RSA-3072 key,
// in rounds beside the start; memory against node_exporter (when the Debian
// package prometheus-node-exporter is installed; the bench starts it on
// 127.0.0.1 and ends it), measured at the same steps. See README.md.
//
//   build/release/bench/bench_system [--idle-seconds 600] [--gets 1000]
//                                    [--resource Systems/1/Summary] [--scrapes 1000]
//
// Runs as root (the Redfish server drops to an agent user). Never run by ctest.
// The request channel accepts about ten connections a second, so the GET
// rate of a resource read through the collector service is capped; the CPU
// per GET is the figure.
#include "bench/ServerChild.h"
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "lib/common/rest/RedfishClient.h"
#include "testsupport/ChannelTestSupport.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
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
    long scrapes = 1000;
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

// VmRSS in KiB; -1 when the process is gone.
long residentKiB(pid_t pid) { return statusKib(pid, "VmRSS"); }

// The proportional set size: shared pages divided among their users.
long proportionalKiB(pid_t pid) {
    std::istringstream rollup(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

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
// shared libraries, and other anonymous memory. Beside it, what the process
// would hold if nothing else mapped its files: its own pages (private ones,
// and all of a mapping of no file), and per mapped file the pages that other
// processes map too, which a set of processes counts once.
struct MemoryParts {
    long heap = 0, arenas = 0, stacks = 0, program = 0, libraries = 0, other = 0;  // KiB resident
    long arenaCount = 0, stackCount = 0, libraryCount = 0;
    long own = 0;                              // KiB
    std::map<std::string, long> sharedFiles;  // KiB by "device inode"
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
    std::string line, path, file;
    uintptr_t from = 0, to = 0;
    bool inMapping = false;
    const auto kib = [&](size_t nameLength) { return std::strtol(line.c_str() + nameLength, nullptr, 10); };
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
            file = inode == "0" ? std::string() : device + " " + inode;
            from = std::strtoull(range.c_str(), nullptr, 16);
            to = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
            inMapping = true;
            continue;
        }
        if (!inMapping) continue;
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
            parts.own += kib(14);
        } else if (line.rfind("Shared_Clean:", 0) == 0 || line.rfind("Shared_Dirty:", 0) == 0) {
            (file.empty() ? parts.own : parts.sharedFiles[file]) += kib(13);
        }
        if (line.rfind("Rss:", 0) != 0) continue;
        const long rss = kib(4);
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

// What a set of processes would hold alone: the own pages of each, and one
// copy of each mapped file (the most of it that one of them maps).
long aloneKiB(const std::vector<MemoryParts>& processes) {
    long total = 0;
    std::map<std::string, long> files;
    for (const MemoryParts& parts : processes) {
        total += parts.own;
        for (const auto& [file, kib] : parts.sharedFiles) files[file] = std::max(files[file], kib);
    }
    for (const auto& entry : files) total += entry.second;
    return total;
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

std::string fixed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The rounds of one anchor, each taken beside a piece of the work it is
// compared with; figures are judged against their median. The machine is
// shared: when the rounds' range (highest less lowest) is more than a
// quarter of the median, its speed moved under the work, and the figures
// judged against it are marked "unsteady".
class Anchor {
public:
    static constexpr double UNSTEADY_RANGE = 0.25;

    void add(double value) { rounds_.push_back(value); }
    void add(const Anchor& other) { rounds_.insert(rounds_.end(), other.rounds_.begin(), other.rounds_.end()); }
    size_t size() const { return rounds_.size(); }
    double median() const {
        if (rounds_.empty()) return 0;
        std::vector<double> sorted = rounds_;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double low() const { return rounds_.empty() ? 0 : *std::min_element(rounds_.begin(), rounds_.end()); }
    double high() const { return rounds_.empty() ? 0 : *std::max_element(rounds_.begin(), rounds_.end()); }
    bool unsteady() const { return high() - low() > UNSTEADY_RANGE * median(); }
    // "2.05 ms (1.98-2.40, 9 rounds)": format takes one value, in the unit scale makes of seconds.
    std::string text(const char* format, double scale, const char* unit) const {
        return fixed(format, median() * scale) + " " + unit + " (" + fixed(format, low() * scale) + "-" +
               fixed(format, high() * scale) + ", " + std::to_string(size()) + " rounds)";
    }

private:
    std::vector<double> rounds_;
};

// A round of the CPU anchor: the CPU seconds of one RSA-3072 signature of a
// SHA-256 digest (PKCS#1 v1.5), the mean of a few made here with OpenSSL,
// what a full TLS handshake costs the server with such a key (and what
// `openssl speed rsa3072` counts).
class Signer {
public:
    static constexpr int SIGNATURES = 20;

    Signer() : key_(EVP_RSA_gen(3072)) {
        if (!key_) throw std::runtime_error("RSA key generation failed");
    }
    ~Signer() { EVP_PKEY_free(key_); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    double round() const {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_, nullptr);
        bool ok = context && EVP_PKEY_sign_init(context) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1;
        const unsigned char digest[32] = {1, 2, 3};
        std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key_)));
        const double start = threadCpuSeconds();
        for (int i = 0; ok && i < SIGNATURES; ++i) {
            size_t length = signature.size();
            ok = EVP_PKEY_sign(context, signature.data(), &length, digest, sizeof digest) == 1;
        }
        const double seconds = (threadCpuSeconds() - start) / SIGNATURES;
        EVP_PKEY_CTX_free(context);
        if (!ok) throw std::runtime_error("RSA signature failed");
        return seconds;
    }

private:
    EVP_PKEY* key_;
};

// A round of the start-up anchor: the CPU seconds to make one RSA-3072 key,
// as each server of the agent does at every start. A random key's prime
// search varies several-fold from key to key, so every round makes the same
// key, from one fixed stream of test randomness in a library context of its
// own (the bench's connections keep the real one): rounds then differ by
// the machine's speed alone. This seed's search costs about what random keys
// cost on average (README.md says how that was checked).
class KeyMaker {
public:
    static constexpr unsigned SEED = 9;

    KeyMaker() : library_(OSSL_LIB_CTX_new()), randomness_(8 << 20) {
        // Far more than the search draws; running dry fails the key, never silently.
        std::mt19937_64 stream(SEED);
        for (size_t i = 0; i < randomness_.size(); i += 8) {
            const uint64_t word = stream();
            std::memcpy(randomness_.data() + i, &word, 8);
        }
        if (!library_ || RAND_set_DRBG_type(library_, "TEST-RAND", nullptr, nullptr, nullptr) != 1)
            throw std::runtime_error("no test randomness for the key anchor");
    }
    ~KeyMaker() { OSSL_LIB_CTX_free(library_); }
    KeyMaker(const KeyMaker&) = delete;
    KeyMaker& operator=(const KeyMaker&) = delete;

    double round() {
        // Given again, the stream starts again at its first byte.
        OSSL_PARAM stream[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, randomness_.data(),
                                                                 randomness_.size()),
                               OSSL_PARAM_construct_end()};
        for (EVP_RAND_CTX* generator : {RAND_get0_public(library_), RAND_get0_private(library_)}) {
            if (!generator || EVP_RAND_CTX_set_params(generator, stream) != 1)
                throw std::runtime_error("cannot set the key anchor's randomness");
        }
        const double start = threadCpuSeconds();
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(library_, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        const bool ok = context && EVP_PKEY_keygen_init(context) == 1 &&
                        EVP_PKEY_CTX_set_rsa_keygen_bits(context, 3072) == 1 && EVP_PKEY_generate(context, &key) == 1;
        const double seconds = threadCpuSeconds() - start;
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(context);
        if (!ok) throw std::runtime_error("RSA key generation failed");
        return seconds;
    }

private:
    OSSL_LIB_CTX* library_;
    std::vector<unsigned char> randomness_;
};

// The BMC's token requests at the pace of scripts/run.sh's simulator
// (kelo-bmc-sim --token-request-every 3): while the agent is connected, a
// request every 3 s, each waited for up to 3 s.
class TokenRequests {
public:
    static constexpr std::chrono::seconds EVERY{3};

    explicit TokenRequests(sim::BmcSimulator& bmc) : bmc_(bmc), thread_([this] { run(); }) {}
    ~TokenRequests() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    TokenRequests(const TokenRequests&) = delete;
    TokenRequests& operator=(const TokenRequests&) = delete;

    long sent() const { return sent_; }
    // With a token the simulator accepts.
    long answered() const { return answered_; }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, EVERY, [this] { return stop_; })) {
            lock.unlock();
            if (bmc_.connected()) {
                ++sent_;
                const auto answer = bmc_.waitForTokenAnswer(bmc_.requestAgentToken(), EVERY);
                if (answer && answer->valid) ++answered_;
            }
            lock.lock();
        }
    }

    sim::BmcSimulator& bmc_;
    std::atomic<long> sent_{0}, answered_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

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

    explicit NodeExporter(int connectionsAtOnce) {
        if (::access(PROGRAM, X_OK) != 0) return;
        port_ = freePort();
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
        // Its default serves 40 scrapes at once and refuses the rest; the burst is 64.
        const std::string atOnce = "--web.max-requests=" + std::to_string(connectionsAtOnce);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::setpgid(0, 0);
            char* const argv[] = {const_cast<char*>(PROGRAM), const_cast<char*>(listen.c_str()),
                                  const_cast<char*>(atOnce.c_str()), nullptr};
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
    long scrapes(long count) const {
        long good = 0;
        for (long i = 0; i < count; ++i) good += scrape(port_) ? 1 : 0;
        return good;
    }
    // Scrapes on as many connections at once; the number answered.
    long burst(int connections) const {
        std::atomic<long> good{0};
        std::latch ready(connections);
        std::vector<std::thread> clients;
        for (int i = 0; i < connections; ++i) {
            clients.emplace_back([&] {
                ready.arrive_and_wait();
                if (scrape(port_)) ++good;
            });
        }
        for (std::thread& client : clients) client.join();
        return good;
    }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

// --- The ratio table -------------------------------------------------------------------

struct Row {
    std::string figure, value, anchor, ratio, target, judged;
};
std::vector<Row> table;

// The verdict on a target, against the median of its anchor.
std::string judged(bool met, bool unsteady = false) {
    return std::string(met ? "met" : "missed") + (unsteady ? ", unsteady" : "");
}

void printTable() {
    size_t widths[6] = {6, 5, 6, 5, 6, 6};
    for (const Row& row : table) {
        const std::string* cells[6] = {&row.figure, &row.value, &row.anchor, &row.ratio, &row.target, &row.judged};
        for (size_t i = 0; i < 6; ++i) widths[i] = std::max(widths[i], cells[i]->size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    const std::string& e, const std::string& f) {
        std::printf("%-*s | %*s | %-*s | %*s | %-*s | %s\n", static_cast<int>(widths[0]), a.c_str(),
                    static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                    static_cast<int>(widths[3]), d.c_str(), static_cast<int>(widths[4]), e.c_str(), f.c_str());
    };
    std::printf("\n");
    line("figure", "value", "anchor (same run: median (range, rounds))", "ratio", "target", "judged");
    line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
         std::string(widths[3], '-'), std::string(widths[4], '-'), std::string(widths[5], '-'));
    for (const Row& row : table) line(row.figure, row.value, row.anchor, row.ratio, row.target, row.judged);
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
    long resident = 0, proportional = 0, alone = 0;  // KiB, the processes together
    long anonymous = 0;                               // KiB, RssAnon: what a leak would grow
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

using ProcessList = std::vector<std::pair<const char*, pid_t>>;

Memory printMemory(const char* when, const ProcessList& processes) {
    std::printf("memory %s (MiB; heap = main heap + arenas):\n", when);
    Memory total;
    std::vector<MemoryParts> all;
    for (const auto& [name, pid] : processes) {
        const long rss = residentKiB(pid), pss = proportionalKiB(pid);
        const MemoryParts m = memoryPartsOf(pid);
        all.push_back(m);
        total.resident += rss > 0 ? rss : 0;
        total.proportional += pss > 0 ? pss : 0;
        total.anonymous += std::max(statusKib(pid, "RssAnon"), 0L);
        std::printf("  %-17s RSS %5.1f PSS %5.1f | heap %4.1f + %ld arenas %4.1f | %ld stacks %4.1f | program %4.1f |"
                    " %ld libraries %4.1f | other %4.1f\n",
                    name, mib(rss), mib(pss), mib(m.heap), m.arenaCount, mib(m.arenas), m.stackCount, mib(m.stacks),
                    mib(m.program), m.libraryCount, mib(m.libraries), mib(m.other));
    }
    // One process alone holds what it maps: its RSS.
    total.alone = aloneKiB(all);
    if (processes.size() > 1) {
        std::printf("  %-17s RSS %5.1f PSS %5.1f alone %5.1f (own pages, each mapped file once), anonymous %.1f\n",
                    "together", mib(total.resident), mib(total.proportional), mib(total.alone), mib(total.anonymous));
    }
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
    Anchor signature;  // the CPU anchor's rounds between the pieces of the run
    double cpuPerGet() const { return cpu / static_cast<double>(std::max(gets, 1L)); }
};

enum class Connections { FullHandshakeEach, ResumedEach, KeepAlive };

// GETs in pieces of this many, with a round of the CPU anchor before the
// first and after each; the CPU and time of the rounds are not the GETs'.
const long GETS_BETWEEN_ROUNDS = 25;

GetRun runGets(const test::ManagerProgramWorld& w, const Processes& p, const std::string& resource, long gets,
               Connections mode, const Signer& signer) {
    KeepAliveClient client(w.world.httpPort, tokenOf(w), mode != Connections::FullHandshakeEach,
                           mode != Connections::KeepAlive);
    // A few warm-up requests outside the measurement.
    for (int i = 0; i < 10; ++i) client.get(resource);
    client.connections = client.resumed = 0;
    GetRun run;
    run.signature.add(signer.round());
    while (run.gets < gets && !interrupted) {
        const CpuTime redfishBefore = cpuOf(p.redfish), monitorBefore = cpuOf(p.monitor);
        const double before = agentCpu(p);
        const auto start = Steady::now();
        for (long n = 0; n < GETS_BETWEEN_ROUNDS && run.gets < gets && !interrupted; ++n, ++run.gets) {
            if (client.get(resource) != 200) ++run.failures;
        }
        run.seconds += std::chrono::duration<double>(Steady::now() - start).count();
        run.cpu += agentCpu(p) - before;
        run.redfishCpu += cpuOf(p.redfish).own - redfishBefore.own;
        run.monitorCpu += cpuOf(p.monitor).own - monitorBefore.own;
        run.signature.add(signer.round());
    }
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
    std::printf("  one RSA-3072 signature between the pieces: %s\n", run.signature.text("%.3f", 1e3, "ms").c_str());
    return run.cpuPerGet();
}

// Clients on as many connections at once: each makes its own (a full TLS
// handshake), GETs the resource and keeps the connection until every one has
// its answer, so that the Redfish server holds them all, and their threads,
// at one time.
struct Burst {
    long answered = 0;  // with 200
    long other = 0;     // another status, or no answer
    double seconds = 0;
};
Burst burst(const test::ManagerProgramWorld& w, const std::string& resource, int connections) {
    std::atomic<long> answered{0}, other{0};
    std::latch ready(connections), done(connections);
    std::vector<std::thread> clients;
    const auto start = Steady::now();
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&] {
            KeepAliveClient client(w.world.httpPort, tokenOf(w), false);
            ready.arrive_and_wait();
            try {
                ++(client.get(resource) == 200 ? answered : other);
            } catch (const std::exception&) {
                ++other;
            }
            done.arrive_and_wait();
        });
    }
    for (std::thread& client : clients) client.join();
    return {answered, other, std::chrono::duration<double>(Steady::now() - start).count()};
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

// Rounds of the start-up anchor on each side of the start.
const int KEY_ROUNDS = 3;
const int BURST_CONNECTIONS = 64;

// The three rows of one step's memory (RSS, PSS, alone), each beside
// node_exporter's of the same step; the targets given are the RSS one's and
// the PSS ratio's.
void memoryRows(const std::string& step, const Memory& agent, const Memory& exporter, double rssLimitMiB,
                double pssLimitRatio) {
    const auto mibText = [](long kib) { return fixed("%.1f MiB", mib(kib)); };
    const auto anchored = [&](const char* figure, long value, long anchor, std::string target, std::string verdict) {
        table.push_back({figure, mibText(value), anchor < 0 ? "-" : std::string("node_exporter ") + mibText(anchor),
                         anchor < 0 ? "-" : ratio(static_cast<double>(value), static_cast<double>(anchor)),
                         std::move(target), std::move(verdict)});
    };
    anchored(("memory " + step + ", 3 processes: RSS").c_str(), agent.resident, exporter.resident,
             rssLimitMiB > 0 ? fixed("<= %.1f MiB", rssLimitMiB) : "",
             rssLimitMiB > 0 ? judged(mib(agent.resident) <= rssLimitMiB) : "");
    const bool pssJudged = pssLimitRatio > 0 && exporter.proportional > 0;
    anchored("  PSS", agent.proportional, exporter.proportional,
             pssLimitRatio > 0 ? fixed("<= %.2fx", pssLimitRatio) : "",
             pssJudged ? judged(agent.proportional <= pssLimitRatio * static_cast<double>(exporter.proportional)) : "");
    anchored("  alone (own pages, each file once)", agent.alone, exporter.alone, "", "");
}

int run(const Options& options) {
    printMachine();
    const Signer signer;
    KeyMaker keys;
    Anchor keyAnchor;
    for (int i = 0; i < KEY_ROUNDS; ++i) keyAnchor.add(keys.round());
    // The world's programs run in a network namespace of their own; the
    // exporter starts in it too, or its later scrapes would reach nothing.
    test::ManagerProgramWorld w;
    NodeExporter exporter(BURST_CONNECTIONS);
    const Memory none{-1, -1, -1, -1};
    const ProcessList exporterProcess = {{"node_exporter", exporter.pid()}};
    Memory exporterStart = none;
    if (exporter.running()) {
        exporterStart = printMemory("of node_exporter after its start", exporterProcess);
    } else {
        std::printf("node_exporter: not installed (%s), memory is shown without its anchor\n", NodeExporter::PROGRAM);
    }

    const auto start = Steady::now();
    startQuietly(w);
    // The BMC asks for the agent token from the start, as in the field.
    const TokenRequests tokenRequests(*w.simulator);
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
    for (int i = 0; i < KEY_ROUNDS; ++i) keyAnchor.add(keys.round());
    std::printf("one RSA-3072 key (the same key each round, seed %u), %d rounds before the start and %d after it: "
                "%s\n",
                KeyMaker::SEED, KEY_ROUNDS, KEY_ROUNDS, keyAnchor.text("%.3f", 1, "s").c_str());
    const Memory afterStart = printMemory("after the start", p.all());

    std::vector<CpuTime> before;
    std::vector<std::map<pid_t, ThreadCpu>> threadsBefore;
    for (const auto& entry : p.all()) {
        before.push_back(cpuOf(entry.second));
        threadsBefore.push_back(threadsOf(entry.second));
    }
    const CpuTime exporterBefore = exporter.running() ? cpuOf(exporter.pid()) : CpuTime{};
    const long requestsBefore = tokenRequests.sent(), answersBefore = tokenRequests.answered();
    const auto idleStart = Steady::now();
    while (!interrupted && Steady::now() - idleStart < std::chrono::seconds(options.idleSeconds)) {
        std::this_thread::sleep_for(200ms);
    }
    const double idle = std::chrono::duration<double>(Steady::now() - idleStart).count();
    const long requests = tokenRequests.sent() - requestsBefore, answers = tokenRequests.answered() - answersBefore;
    std::printf("idle for %.0f s, the BMC asking for the agent token every %lld s (%ld requests, %ld answered with"
                " the token):\n",
                idle, static_cast<long long>(TokenRequests::EVERY.count()), requests, answers);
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

    // --gets GETs in three ways, then as many more over kept connections.
    const long first = std::max(options.gets / 5, 1L), second = std::max(options.gets / 5, 1L);
    const long rest = std::max(options.gets - first - second, 1L);
    const GetRun full = runGets(w, p, resource, first, Connections::FullHandshakeEach, signer);
    printGets("GET, a new connection with a full TLS handshake each", full);
    const GetRun resumed = runGets(w, p, resource, second, Connections::ResumedEach, signer);
    printGets("GET, a new connection each, TLS session resumed", resumed);
    const GetRun kept = runGets(w, p, resource, rest, Connections::KeepAlive, signer);
    printGets("GET over kept connections (resumed when the server closes one)", kept);
    const long gets = first + second + rest;
    const Memory afterGets = printMemory(("after " + std::to_string(gets) + " GETs").c_str(), p.all());
    Memory exporterScraped = none;
    if (exporter.running()) {
        const auto scrapeStart = Steady::now();
        const long good = exporter.scrapes(options.scrapes);
        std::printf("node_exporter: %ld of %ld scrapes answered, in %.1f s\n", good, options.scrapes,
                    std::chrono::duration<double>(Steady::now() - scrapeStart).count());
        exporterScraped = printMemory("of node_exporter after them", exporterProcess);
    }
    const GetRun again = runGets(w, p, resource, options.gets, Connections::KeepAlive, signer);
    printGets("GET over kept connections, a second round", again);
    const Memory afterMore = printMemory("after a second round of GETs", p.all());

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

    const Burst agentBurst = burst(w, resource, BURST_CONNECTIONS);
    std::printf("%d connections at once, a GET each: %ld answered 200, %ld otherwise, in %.2f s\n", BURST_CONNECTIONS,
                agentBurst.answered, agentBurst.other, agentBurst.seconds);
    const std::string burstStep = "after " + std::to_string(BURST_CONNECTIONS) + " connections at once";
    const Memory afterBurst = printMemory(burstStep.c_str(), p.all());
    Memory exporterBurst = none;
    if (exporter.running()) {
        const long good = exporter.burst(BURST_CONNECTIONS);
        std::printf("node_exporter: %d scrapes at once, %ld answered\n", BURST_CONNECTIONS, good);
        exporterBurst = printMemory("of node_exporter after them", exporterProcess);
    }

    Anchor signatures;
    for (const GetRun* run : {&full, &resumed, &kept, &again}) signatures.add(run->signature);
    table.push_back({"CPU anchor: one RSA-3072 signature, all rounds", fixed("%.3f ms", signatures.median() * 1e3),
                     "range " + fixed("%.3f", signatures.low() * 1e3) + "-" + fixed("%.3f ms", signatures.high() * 1e3) +
                         ", " + std::to_string(signatures.size()) + " rounds",
                     "-", "", signatures.unsteady() ? "unsteady" : ""});
    const auto cpuRow = [&](const char* figure, const GetRun& run, double limit) {
        const double anchor = run.signature.median();
        const bool unsteady = run.signature.unsteady();
        table.push_back({figure, fixed("%.2f ms", run.cpuPerGet() * 1e3),
                         "RSA-3072 sign " + run.signature.text("%.2f", 1e3, "ms"), ratio(run.cpuPerGet(), anchor),
                         limit > 0 ? fixed("<= %.1fx", limit) : "",
                         limit > 0 ? judged(run.cpuPerGet() <= limit * anchor, unsteady) : (unsteady ? "unsteady" : "")});
    };
    cpuRow("agent CPU per GET, full TLS handshake each", full, 1.5);
    cpuRow("agent CPU per GET, TLS session resumed each", resumed, 0);
    cpuRow("agent CPU per GET, kept connection", kept, 0.5);
    const double pauseMs = 100;  // the request channel's accept pause
    const double probeP50 = percentile(probeMs, 0.5), systemP50 = percentile(systemMs, 0.5);
    table.push_back({"kept connection, 401 of /redfish/v1/odata p50", fixed("%.2f ms", probeP50), "-", "-", "<= 2 ms",
                     judged(probeP50 <= 2)});
    table.push_back({"  p99", fixed("%.2f ms", percentile(probeMs, 0.99)), "-", "-", "", ""});
    table.push_back({"kept connection, Systems/1 p50", fixed("%.2f ms", systemP50), fixed("accept pause %.0f ms", pauseMs),
                     fixed("%+.1f ms", systemP50 - pauseMs), "<= +5 ms", judged(systemP50 - pauseMs <= 5)});
    table.push_back({"  p99", fixed("%.2f ms", percentile(systemMs, 0.99)), fixed("accept pause %.0f ms", pauseMs),
                     fixed("%+.1f ms", percentile(systemMs, 0.99) - pauseMs), "", ""});
    const std::string exporterIdleText =
        exporterIdle < 0 ? "-" : fixed("node_exporter %.3f %%", 100.0 * exporterIdle / idle);
    const double idleShare = 100.0 * idleTotal / idle;
    table.push_back({fixed("idle CPU over %.0f s, share of one core", idle) +
                         fixed(", token asked every %.0f s", static_cast<double>(TokenRequests::EVERY.count())),
                     fixed("%.3f %%", idleShare), exporterIdleText, "-", "<= 0.08 %", judged(idleShare <= 0.08)});
    memoryRows("after start", afterStart, exporterStart, 0, 0);
    memoryRows("after " + std::to_string(gets) + " GETs", afterGets, exporterScraped, 32.0, 0.75);
    // The kernel takes back program and library pages under memory pressure
    // and maps them again when they run, so RSS moves either way without a
    // leak; a leak grows anonymous memory.
    const long growth = afterMore.anonymous - afterGets.anonymous;
    table.push_back({fixed("growth over %.0f more GETs, anonymous memory", static_cast<double>(options.gets)),
                     fixed("%+.1f MiB", mib(growth)), "-", "-", "none", judged(mib(growth) < 0.05)});
    table.push_back({"  RSS", fixed("%+.1f MiB", mib(afterMore.resident - afterGets.resident)), "-", "-", "", ""});
    memoryRows(burstStep, afterBurst, exporterBurst, 0, 0);
    // Two servers each make a key at start, one after the other.
    const double key = keyAnchor.median();
    table.push_back({"start-up anchor: one RSA-3072 key", fixed("%.3f s", key),
                     "range " + fixed("%.3f", keyAnchor.low()) + "-" + fixed("%.3f s", keyAnchor.high()) + ", " +
                         std::to_string(keyAnchor.size()) + " rounds",
                     "-", "", keyAnchor.unsteady() ? "unsteady" : ""});
    const std::string keyText = "RSA-3072 key " + keyAnchor.text("%.2f", 1, "s");
    table.push_back({"start to first 401 of /redfish/v1/odata", fixed("%.2f s", first401), keyText, ratio(first401, key),
                     "<= 2.0 s", judged(first401 <= 2.0)});
    // The supervisor waits 5 s of silence before it counts the Redfish server as started.
    table.push_back({"start to first 200 of Systems/1", fixed("%.2f s", firstSystem), keyText,
                     fixed("5 s + %.2fx", (firstSystem - 5) / key), fixed("<= 5 s + 1.5x = %.2f s", 5 + 1.5 * key),
                     judged(firstSystem <= 5 + 1.5 * key, keyAnchor.unsteady())});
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
