// A real SSH/SFTP server for tests: the sshd of the openssh-server package,
// unpacked below the build folder by scripts/test-sshd.sh (never installed),
// or that of the host's installed package, run as a child process with its own host key and settings in
// a temporary folder, password login, internal-sftp only. It runs inside a
// TestNamespace whose accounts hold the privilege-separation user "sshd"
// (sshAccounts), so that nothing of it reaches the host.
#pragma once

#include "lib/common/foundation/process/ProcStat.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelo::test {

// The unpacked sshd, else the installed one; empty when there is neither.
inline std::string sshdProgram() {
    for (const std::string& path :
         {TempInstallRoot::sourceDir() + "/build/openssh-server/usr/sbin/sshd", std::string("/usr/sbin/sshd")}) {
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// A crypt(3) hash of the password, as /etc/shadow holds it.
inline std::string passwordHash(const std::string& password) {
    auto [status, out] = runToolOutput({"/usr/bin/openssl", "passwd", "-6", "-salt", "kelotest", password});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return status == 0 ? out : std::string("!");
}

// The accounts an sshd world needs: "sshd" and the login users.
inline std::vector<TestAccount> sshAccounts(const std::vector<std::pair<std::string, std::string>>& users,
                                            uid_t firstUid = 64200) {
    std::vector<TestAccount> accounts{TestAccount{"sshd", firstUid, firstUid, {}}};
    uid_t next = firstUid + 1;
    for (const auto& [name, password] : users) {
        accounts.push_back(TestAccount{name, next, next, {}, passwordHash(password)});
        ++next;
    }
    return accounts;
}

// The processes below pid (children, their children, ...).
inline std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> parents{pid};
    for (size_t i = 0; i < parents.size(); ++i) {
        for (const auto& name : namesIn("/proc")) {
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::optional<std::string> stat = readProcFile("/proc/" + name + "/stat");
            if (!stat) continue;
            const std::vector<std::string_view> fields = procStatFields(*stat);
            if (fields.size() > 1 && fields[1] == std::to_string(parents[i]))
                parents.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    parents.erase(parents.begin());
    return parents;
}

// Signals every process below pid; after SIGKILL waits until each is gone or
// a zombie, so that its files are closed once this returns.
inline void signalDescendants(pid_t pid, int sig) {
    const std::vector<pid_t> below = descendants(pid);
    for (const pid_t child : below) ::kill(child, sig);
    if (sig != SIGKILL) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const pid_t child : below) {
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string stat = readProcFile("/proc/" + std::to_string(child) + "/stat").value_or("");
            const std::vector<std::string_view> fields = procStatFields(stat);
            if (fields.empty() || fields[0] == "Z") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// A folder the server's login users read (and, with an owner, write), and
// its files.
class SftpFolder {
public:
    explicit SftpFolder(uid_t owner = 0) {
        ::chmod(dir_.path().c_str(), 0755);
        if (owner != 0 && ::chown(dir_.path().c_str(), owner, owner) != 0)
            throw std::runtime_error("chown " + dir_.path());
    }
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // A readable file with that content.
    std::string put(const std::string& name, const std::string& content) const {
        std::ofstream(dir_.file(name)) << content;
        ::chmod(dir_.file(name).c_str(), 0644);
        return dir_.file(name);
    }

private:
    TempDir dir_{"/tmp/kelo-sftp-"};
};

class SshServer {
public:
    // Listens on address (IPv4 or IPv6 text, an IPv6 link-local address with
    // "%interface"); netns: run in that named network namespace ("" for the
    // caller's, which must be a world of the test's own: TestNamespace).
    // port: 0 for one of the world's fixed ports.
    explicit SshServer(std::string address = "127.0.0.1", std::string netns = {}, int port = 0)
        : address_(std::move(address)), netns_(std::move(netns)), folder_("/tmp/kelo-sshd-") {
        ::chmod(folder_.path().c_str(), 0755);
        ::mkdir("/run/sshd", 0755);
        hostKey_ = folder_.file("host_key");
        if (runTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey_}) != 0)
            throw std::runtime_error("ssh-keygen failed");
        port_ = port != 0 ? port : worldPort();
        writeConfig();
        start();
    }
    ~SshServer() { stop(); }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The server's public host key as "<type> <base64>".
    std::string publicKey() const {
        std::string line = readText(hostKey_ + ".pub");
        const size_t second = line.find(' ', line.find(' ') + 1);
        return second == std::string::npos ? line : line.substr(0, second);
    }
    std::string log() const { return readText(folder_.file("sshd.log")); }
    // Ends every connection's processes; the listener stays.
    void signalSessions(int sig) const { signalDescendants(pid_, sig); }
    // Waits (bounded) until a session's process waits in the open of a FIFO
    // for its writer: the copy of that session cannot end before the test
    // acts.
    bool waitForFifoOpen(std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const pid_t child : descendants(pid_)) {
                if (readText("/proc/" + std::to_string(child) + "/wchan") == "wait_for_partner") return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Waits (bounded) until the condition on the server's log holds.
    template <class Pred>
    bool waitForLog(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(log())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred(log());
    }

    void stop() {
        if (pid_ <= 0) return;
        signalDescendants(pid_, SIGKILL);
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    bool isV6() const { return address_.find(':') != std::string::npos; }

    // A fixed port: the server runs in a network namespace of the test's own
    // (a TestNamespace world or the named one), where no other process on
    // the machine binds. Below the ephemeral range, so the world's own
    // outgoing connections never hold it; one each for the servers of a world.
    static int worldPort() {
        static std::atomic<int> next{0};
        return 2222 + next++;
    }

    void writeConfig() const {
        std::ofstream out(folder_.file("sshd_config"));
        out << "Port " << port_ << "\n"
            << "ListenAddress " << (isV6() ? "[" + address_ + "]:" + std::to_string(port_) : address_) << "\n"
            << "HostKey " << hostKey_ << "\n"
            << "PidFile none\n"
            << "UsePAM no\n"
            << "PasswordAuthentication yes\n"
            << "KbdInteractiveAuthentication no\n"
            << "PubkeyAuthentication no\n"
            << "AuthorizedKeysFile none\n"
            << "PermitRootLogin no\n"
            << "StrictModes no\n"
            << "UseDNS no\n"
            << "MaxStartups 100\n"
            << "Subsystem sftp internal-sftp\n"
            << "ForceCommand internal-sftp\n"
            << "LogLevel DEBUG1\n";
    }

    void start() {
        const std::string sshd = sshdProgram();
        if (sshd.empty()) throw std::runtime_error("no sshd (scripts/test-sshd.sh)");
        std::vector<std::string> arguments;
        if (!netns_.empty()) arguments = {"/usr/sbin/ip", "netns", "exec", netns_};
        for (const auto& argument : {sshd, std::string("-D"), std::string("-f"), folder_.file("sshd_config"),
                                     std::string("-E"), folder_.file("sshd.log")})
            arguments.push_back(argument);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (!waitForLog([](const std::string& text) { return text.find("Server listening") != std::string::npos; }))
            throw std::runtime_error("sshd did not start: " + log());
    }

    std::string address_;
    std::string netns_;
    TempDir folder_;
    std::string hostKey_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kelo::test
