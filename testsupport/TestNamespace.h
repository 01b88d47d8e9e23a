// Isolated test worlds: a test body runs in a child process with its own
// mount, network and PID namespaces (a fresh /proc, so whatever it started
// ends with it), a tmpfs /run, throwaway accounts laid over /etc/passwd,
// /etc/shadow and /etc/group, on request its own /sys and a private /dev,
// and veth pairs whose far ends sit in a second namespace ("peer"), named
// under the child's own /run. The private /dev takes fixture files (virtual
// drives named sda, sdb, hda, nvme0n1, md nodes, kmsg) and links (by-id)
// and has its own pts and shm. Nothing of it reaches the host.
//
// VethPair is the host-level form: two named network namespaces joined by a
// veth pair, for tests whose programs run through "ip netns exec". Its names
// carry the test's process id; leftovers of dead processes go at next start.
//
// Requires root. Addresses used by the tests come from the TEST-NET ranges.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kelo::test {

// Runs a program (absolute path, argument list, no shell) and gives its exit
// status, or 128 + the signal that ended it, and its standard output.
inline std::pair<int, std::string> runToolOutput(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe(out) != 0) return {-1, ""};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::string output;
    char block[4096];
    ssize_t n;
    while ((n = ::read(out[0], block, sizeof block)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output.append(block, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid < 0) return {-1, output};
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

inline int runTool(const std::vector<std::string>& arguments) { return runToolOutput(arguments).first; }

inline int ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    return runTool(arguments);
}

// Runs the body in a forked child and gives its exit status: 0 when it ran
// through without a test failure, 1 with one, 2 when it threw, 128 + n when
// signal n ended it.
inline int runInChild(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 0;
        try {
            body();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "test body threw: %s\n", e.what());
            code = 2;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Fails the test when a child's body did not pass; its own failures were
// printed by the child.
inline void expectPassed(int status, const std::string& context = "") {
    EXPECT_EQ(status, 0) << "the test body's child process did not pass (see its output above) " << context;
}

struct TestAccount {
    std::string name;
    uid_t uid;
    gid_t gid;                       // its own group, named after it
    std::vector<gid_t> extraGroups;  // supplementary groups "<name>-g<gid>"
};

struct TestVeth {
    std::string name;         // the end in the test's namespace
    std::string peerName;     // the end in the second namespace
    std::string address;      // CIDR, or empty
    std::string peerAddress;  // CIDR, or empty
    bool up = true;           // both ends
};

struct TestNamespaceOptions {
    std::vector<TestAccount> accounts;
    bool privateDev = false;  // tmpfs /dev with null, zero, random, urandom, full, pts, shm
    // Regular files of the private /dev (path below /dev, content), folders
    // made as needed: virtual drives, md nodes, kmsg.
    std::vector<std::pair<std::string, std::string>> devFiles;
    // Symbolic links of the private /dev (path below /dev, target), such as
    // disk/by-id/<name> -> ../../sda.
    std::vector<std::pair<std::string, std::string>> devLinks;
    bool ownSys = false;      // sysfs of the test's network namespace on /sys
    std::vector<TestVeth> veths;
};

class TestNamespace {
public:
    // The second namespace, as "ip -n" names it inside the body.
    static constexpr const char* PEER = "peer";

    explicit TestNamespace(TestNamespaceOptions options = {}) : options_(std::move(options)) {}

    // Runs the body in the world; the result as runInChild gives it.
    int run(const std::function<void()>& body) const {
        return runInChild([&] {
            if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) fail("unshare");
            // Nothing mounted from here on propagates to the host.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
            std::fflush(nullptr);
            const pid_t init = ::fork();
            if (init < 0) fail("fork");
            if (init == 0) {
                setUp();
                body();
                return;  // runInChild reports the body's failures
            }
            int status = 0;
            while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
            }
            std::fflush(nullptr);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        });
    }

private:
    [[noreturn]] static void fail(const std::string& step) {
        std::fprintf(stderr, "test namespace: %s failed: %s\n", step.c_str(), std::strerror(errno));
        std::fflush(nullptr);
        _exit(3);
    }

    static void mountOrFail(const char* source, const char* target, const char* type, unsigned long flags,
                            const char* data = nullptr) {
        if (::mount(source, target, type, flags, data) != 0) fail(std::string("mount ") + target);
    }

    static void writeFile(const std::string& path, const std::string& content) {
        std::ofstream out(path, std::ios::trunc);
        out << content;
        if (!out) fail("write " + path);
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void setUp() const {
        mountOrFail("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
        mountOrFail("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        if (options_.ownSys) mountOrFail("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC);
        if (options_.privateDev) privateDev();
        if (!options_.accounts.empty()) accounts();
        if (ip({"link", "set", "lo", "up"}) != 0) fail("lo up");
        if (!options_.veths.empty()) veths();
    }

    void privateDev() const {
        const std::string stage = "/run/kelo-dev";
        ::mkdir(stage.c_str(), 0755);
        mountOrFail("tmpfs", stage.c_str(), "tmpfs", MS_NOSUID, "mode=0755");
        for (const char* node : {"null", "zero", "random", "urandom", "full"}) {
            const std::string target = stage + "/" + node;
            writeFile(target, "");
            mountOrFail((std::string("/dev/") + node).c_str(), target.c_str(), nullptr, MS_BIND);
        }
        for (const auto& [path, content] : options_.devFiles) {
            makeParents(stage, path);
            writeFile(stage + "/" + path, content);
        }
        for (const auto& [path, target] : options_.devLinks) {
            makeParents(stage, path);
            if (::symlink(target.c_str(), (stage + "/" + path).c_str()) != 0) fail("link /dev/" + path);
        }
        for (const char* folder : {"pts", "shm"}) ::mkdir((stage + "/" + folder).c_str(), 0755);
        mountOrFail("devpts", (stage + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666");
        mountOrFail("tmpfs", (stage + "/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        mountOrFail(stage.c_str(), "/dev", nullptr, MS_MOVE);
    }

    static void makeParents(const std::string& stage, const std::string& path) {
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            ::mkdir((stage + "/" + path.substr(0, slash)).c_str(), 0755);
        }
    }

    void accounts() const {
        const std::string folder = "/run/kelo-accounts";
        ::mkdir(folder.c_str(), 0755);
        std::string passwd = readFile("/etc/passwd");
        std::string shadow = readFile("/etc/shadow");
        std::string group = readFile("/etc/group");
        for (const auto& account : options_.accounts) {
            passwd += account.name + ":x:" + std::to_string(account.uid) + ":" + std::to_string(account.gid) +
                      "::/nonexistent:/usr/sbin/nologin\n";
            shadow += account.name + ":!:19000:0:99999:7:::\n";
            group += account.name + ":x:" + std::to_string(account.gid) + ":\n";
            for (const gid_t extra : account.extraGroups) {
                group += account.name + "-g" + std::to_string(extra) + ":x:" + std::to_string(extra) + ":" +
                         account.name + "\n";
            }
        }
        for (const auto& [name, content] :
             {std::pair{"passwd", passwd}, std::pair{"shadow", shadow}, std::pair{"group", group}}) {
            const std::string copy = folder + "/" + name;
            writeFile(copy, content);
            mountOrFail(copy.c_str(), (std::string("/etc/") + name).c_str(), nullptr, MS_BIND);
        }
    }

    void veths() const {
        if (ip({"netns", "add", PEER}) != 0) fail("netns add");
        for (const auto& veth : options_.veths) {
            if (ip({"link", "add", veth.name, "type", "veth", "peer", "name", veth.peerName, "netns", PEER}) != 0) {
                fail("veth " + veth.name);
            }
            if (!veth.address.empty() && ip({"addr", "add", veth.address, "dev", veth.name}) != 0) fail("address");
            if (!veth.peerAddress.empty() &&
                ip({"-n", PEER, "addr", "add", veth.peerAddress, "dev", veth.peerName}) != 0) {
                fail("peer address");
            }
            if (veth.up && (ip({"link", "set", veth.name, "up"}) != 0 ||
                            ip({"-n", PEER, "link", "set", veth.peerName, "up"}) != 0)) {
                fail("veth up");
            }
        }
    }

    TestNamespaceOptions options_;
};

// Named network namespaces "kelo-<tag>-<pid>" of test processes that are
// gone; removed before a new one is made.
inline void removeLeftoverNamespaces() {
    DIR* folder = ::opendir("/run/netns");
    if (folder == nullptr) return;
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind("kelo-", 0) != 0) continue;
        const size_t dash = name.rfind('-');
        const std::string digits = name.substr(dash + 1);
        if (dash <= 4 || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) gone.push_back(name);
    }
    ::closedir(folder);
    for (const auto& name : gone) ip({"netns", "del", name});
}

class VethPair {
public:
    // The agent's end in one namespace, the BMC's in the other; both up.
    explicit VethPair(const std::string& agentLink = "veth", const std::string& bmcLink = "bmc0")
        : agent_("kelo-ag-" + std::to_string(::getpid())), bmc_("kelo-bm-" + std::to_string(::getpid())) {
        removeLeftoverNamespaces();
        check(ip({"netns", "add", agent_}), "netns add");
        check(ip({"netns", "add", bmc_}), "netns add");
        check(ip({"-n", agent_, "link", "set", "lo", "up"}), "lo up");
        check(ip({"-n", agent_, "link", "add", agentLink, "type", "veth", "peer", "name", bmcLink, "netns", bmc_}),
              "veth");
        check(ip({"-n", agent_, "link", "set", agentLink, "up"}), "veth up");
        check(ip({"-n", bmc_, "link", "set", bmcLink, "up"}), "veth up");
    }
    ~VethPair() {
        ip({"netns", "del", agent_});
        ip({"netns", "del", bmc_});
    }
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    const std::string& agent() const { return agent_; }
    const std::string& bmc() const { return bmc_; }

private:
    static void check(int status, const char* step) {
        if (status != 0) ADD_FAILURE() << "veth pair: " << step << " failed (" << status << ")";
    }
    std::string agent_;
    std::string bmc_;
};

}  // namespace kelo::test
