// Isolated test worlds: a test body runs in a child process with its own
// mount, network and PID namespaces (a fresh /proc, so whatever it started
// ends with it), a tmpfs /run and small ones over folders on request,
// throwaway accounts in a private copy of /etc, on request its own /sys and
// a private /dev,
// and veth pairs whose far ends sit in a second namespace ("peer"), named
// under the child's own /run. The private /dev takes fixture files (virtual
// drives named sda, sdb, hda, nvme0n1, md nodes, kmsg) and links (by-id)
// and has its own pts and shm. Nothing of it reaches the host.
//
// TestNetwork is the host-level form: named network namespaces
// "kelo-t-<pid>-<n>" joined by veth pairs, for tests whose programs run
// through "ip netns exec" and for tests that enter a namespace themselves
// (inNamespace: a thread of the test with the namespace's own /sys).
// Leftovers of dead test processes go at the next start. VethPair is its
// agent-and-BMC form.
//
// Requires root. Addresses used by the tests come from the TEST-NET ranges.
#pragma once

#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>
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
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kelo::test {

// Runs a program (absolute path, argument list, no shell), in the working
// folder when one is given, and gives its exit status, or 128 + the signal
// that ended it, and its standard output.
inline std::pair<int, std::string> runToolOutput(const std::vector<std::string>& arguments,
                                                 const std::string& workFolder = {}) {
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
        if (!workFolder.empty() && ::chdir(workFolder.c_str()) != 0) _exit(126);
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

// The whole content of a file; empty when it cannot be read.
inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in a folder, as a test compares them.
inline std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// ip with "-n <name>" first; an empty name is the caller's namespace.
inline int ipIn(const std::string& name, std::vector<std::string> arguments) {
    if (!name.empty()) arguments.insert(arguments.begin(), {"-n", name});
    return ip(std::move(arguments));
}

// The sysfs of the calling thread's network namespace laid over /sys; the
// caller is in a mount namespace of its own.
inline bool mountOwnSys() { return ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0; }

struct TestAccount {
    std::string name;
    uid_t uid;
    gid_t gid;                       // its own group, named after it
    std::vector<gid_t> extraGroups;  // supplementary groups "<name>-g<gid>"
    std::string passwordHash = "!";  // the shadow field: locked unless a crypt hash is given
};

struct TestVeth {
    TestVeth(std::string name = "va", std::string peerName = "vb", std::string address = {},
             std::string peerAddress = {}, bool up = true)
        : name(std::move(name)),
          peerName(std::move(peerName)),
          address(std::move(address)),
          peerAddress(std::move(peerAddress)),
          up(up) {}

    std::string name;         // the end in the test's namespace
    std::string peerName;     // the end in the second namespace; may equal name
    std::string address;      // CIDR, or empty
    std::string peerAddress;  // CIDR, or empty
    bool up;                  // both ends
};

// Makes the veth pairs, each `name` end in the namespace `here` (empty: the
// caller's) and its `peerName` end in the named namespace `there`, with
// their addresses; gives the step that failed, empty when none did.
inline std::string addVeths(const std::string& here, const std::string& there, const std::vector<TestVeth>& veths) {
    for (const auto& veth : veths) {
        if (ipIn(here, {"link", "add", veth.name, "type", "veth", "peer", "name", veth.peerName, "netns", there}) != 0)
            return "veth " + veth.name;
        if (!veth.address.empty() && ipIn(here, {"addr", "add", veth.address, "dev", veth.name}) != 0)
            return "address of " + veth.name;
        if (!veth.peerAddress.empty() && ipIn(there, {"addr", "add", veth.peerAddress, "dev", veth.peerName}) != 0)
            return "address of " + veth.peerName;
        if (veth.up && (ipIn(here, {"link", "set", veth.name, "up"}) != 0 ||
                        ipIn(there, {"link", "set", veth.peerName, "up"}) != 0))
            return "up " + veth.name;
    }
    return {};
}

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
    // The host-link modules' stand-ins (with ownSys): a tmpfs over
    // /sys/module and sim/hosttools/linkmodprobe over /sbin/modprobe, which
    // makes and removes /sys/module/<name> and the interface "veth". Its
    // calls are listed in /run/kelo-modprobe.calls. /sbin/modprobe is a
    // link to kmod, so every kmod name of the world is the stand-in.
    bool linkModules = false;
    std::vector<TestVeth> veths;
    // Small file systems laid over existing folders (mount point, tmpfs
    // options such as "size=512k"): a full disk, a private /var.
    std::vector<std::pair<std::string, std::string>> tmpfs;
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

    void setUp() const {
        mountOrFail("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
        mountOrFail("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        if ((options_.ownSys || options_.linkModules) && !mountOwnSys()) fail("mount /sys");
        if (options_.linkModules) linkModules();
        if (options_.privateDev) privateDev();
        for (const auto& [folder, data] : options_.tmpfs) {
            const std::string mode = data.empty() ? "mode=0755" : data + ",mode=0755";
            mountOrFail("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode.c_str());
        }
        if (!options_.accounts.empty()) accounts();
        if (ip({"link", "set", "lo", "up"}) != 0) fail("lo up");
        if (!options_.veths.empty()) veths();
    }

    static void linkModules() {
        mountOrFail("tmpfs", "/sys/module", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        const std::string standIn = TempInstallRoot::sourceDir() + "/sim/hosttools/linkmodprobe";
        mountOrFail(standIn.c_str(), "/sbin/modprobe", nullptr, MS_BIND);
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

    // A private copy of the whole /etc with the accounts added, mounted over
    // /etc: a bind mount over a single file there would be lost the moment
    // the host renames a new file over it (useradd, a package install).
    void accounts() const {
        const std::string stage = "/run/kelo-etc";
        ::mkdir(stage.c_str(), 0755);
        if (runTool({"/bin/cp", "-a", "/etc/.", stage}) != 0) fail("copy /etc");
        std::string passwd = readText(stage + "/passwd");
        std::string shadow = readText(stage + "/shadow");
        std::string group = readText(stage + "/group");
        for (const auto& account : options_.accounts) {
            passwd += account.name + ":x:" + std::to_string(account.uid) + ":" + std::to_string(account.gid) +
                      "::/nonexistent:/usr/sbin/nologin\n";
            shadow += account.name + ":" + account.passwordHash + ":19000:0:99999:7:::\n";
            group += account.name + ":x:" + std::to_string(account.gid) + ":\n";
            for (const gid_t extra : account.extraGroups) {
                group += account.name + "-g" + std::to_string(extra) + ":x:" + std::to_string(extra) + ":" +
                         account.name + "\n";
            }
        }
        for (const auto& [name, content] :
             {std::pair{"passwd", passwd}, std::pair{"shadow", shadow}, std::pair{"group", group}}) {
            writeFile(stage + "/" + name, content);
        }
        mountOrFail(stage.c_str(), "/etc", nullptr, MS_BIND);
    }

    void veths() const {
        if (ip({"netns", "add", PEER}) != 0) fail("netns add");
        const std::string failed = addVeths("", PEER, options_.veths);
        if (!failed.empty()) fail(failed);
    }

    TestNamespaceOptions options_;
};

// The process id a test namespace's name carries: "kelo-t-<pid>-<n>", and
// the older "kelo-<tag>-<pid>"; 0 for other names.
inline pid_t namespaceOwner(const std::string& name) {
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    const auto number = [&](const std::string& text) {
        return digits(text) ? static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10)) : 0;
    };
    const std::string current = "kelo-t-";
    if (name.rfind(current, 0) == 0) {
        const size_t dash = name.find('-', current.size());
        if (dash == std::string::npos || !digits(name.substr(dash + 1))) return 0;
        return number(name.substr(current.size(), dash - current.size()));
    }
    if (name.rfind("kelo-", 0) != 0) return 0;
    const size_t dash = name.rfind('-');
    const std::string tag = name.substr(5, dash - 5);
    if (dash <= 5 || tag.find('-') != std::string::npos) return 0;
    return number(name.substr(dash + 1));
}

// Held while it lives: the removal of leftovers waits, so that a test can
// plant a leftover and see it there without another test process removing
// it half made.
class LeftoverLock {
public:
    LeftoverLock() : fd_(::open("/tmp/kelo-test-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~LeftoverLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    LeftoverLock(const LeftoverLock&) = delete;
    LeftoverLock& operator=(const LeftoverLock&) = delete;

private:
    int fd_;
};

// Named network namespaces of test processes that are gone; removed before
// a new one is made.
inline void removeLeftoverNamespaces() {
    const LeftoverLock lock;
    DIR* folder = ::opendir("/run/netns");
    if (folder == nullptr) return;
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(folder)) {
        const pid_t pid = namespaceOwner(entry->d_name);
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) gone.push_back(entry->d_name);
    }
    ::closedir(folder);
    for (const auto& name : gone) ip({"netns", "del", name});
}

// A named network namespace "kelo-t-<pid>-<n>" with its loopback up, deleted
// with the object.
class NamedNamespace {
public:
    NamedNamespace() : name_(nextName()) {
        removeLeftoverNamespaces();
        if (test::ip({"netns", "add", name_}) != 0) ADD_FAILURE() << "cannot make the network namespace " << name_;
        if (ipIn(name_, {"link", "set", "lo", "up"}) != 0) ADD_FAILURE() << "lo up in " << name_;
    }
    ~NamedNamespace() { test::ip({"netns", "del", name_}); }
    NamedNamespace(const NamedNamespace&) = delete;
    NamedNamespace& operator=(const NamedNamespace&) = delete;

    const std::string& name() const { return name_; }
    std::string path() const { return "/run/netns/" + name_; }
    // ip run in the namespace.
    int ip(std::vector<std::string> arguments) const { return ipIn(name_, std::move(arguments)); }

private:
    static std::string nextName() {
        static std::atomic<int> next{0};
        return "kelo-t-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    }
    std::string name_;
};

// Two named namespaces joined by veth pairs: each pair's `name` end in the
// first, its `peerName` end in the second.
class TestNetwork {
public:
    explicit TestNetwork(const std::vector<TestVeth>& veths = {TestVeth{}}) {
        const std::string failed = addVeths(first_.name(), second_.name(), veths);
        if (!failed.empty()) ADD_FAILURE() << "test network: " << failed << " failed";
    }

    const NamedNamespace& first() const { return first_; }
    const NamedNamespace& second() const { return second_; }

private:
    NamedNamespace first_;
    NamedNamespace second_;
};

// The identity of a namespace file (dev, inode); {0, 0} when it cannot be read.
inline std::pair<dev_t, ino_t> namespaceId(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

// Why the calling thread is not inside the named namespace with its own
// /sys, empty when it is: its network namespace is that one, not the one it
// started in, and /sys shows the fixture's end.
inline std::string notEntered(const std::string& namespacePath, std::pair<dev_t, ino_t> started,
                              const std::string& end) {
    const auto own = namespaceId("/proc/thread-self/ns/net");
    if (own.second == 0 || own != namespaceId(namespacePath)) return "the thread is not in " + namespacePath;
    if (own == started) return "the thread is still in the namespace it started in";
    struct stat st {};
    if (::stat(("/sys/class/net/" + end).c_str(), &st) != 0) return "/sys/class/net/" + end + " is missing";
    return {};
}

// Runs body on a thread of its own inside the named namespace, in a private
// mount namespace with that namespace's sysfs on /sys; the threads and
// programs it starts are there too. end: an interface that must show.
inline void inNamespace(const NamedNamespace& space, const std::string& end, const std::function<void()>& body) {
    std::thread worker([&] {
        const auto started = namespaceId("/proc/thread-self/ns/net");
        const int fd = ::open(space.path().c_str(), O_RDONLY | O_CLOEXEC);
        const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!joined) {
            ADD_FAILURE() << "cannot enter " << space.path() << ": " << std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !mountOwnSys()) {
            ADD_FAILURE() << "cannot mount the own /sys of " << space.name() << ": " << std::strerror(errno);
            return;
        }
        const std::string wrong = notEntered(space.path(), started, end);
        if (!wrong.empty()) {
            ADD_FAILURE() << wrong;
            return;
        }
        body();
    });
    worker.join();
}

// The agent's end in one namespace, the BMC's in the other; both up.
class VethPair {
public:
    explicit VethPair(const std::string& agentLink = "veth", const std::string& bmcLink = "bmc0")
        : network_({TestVeth{agentLink, bmcLink}}) {}

    const std::string& agent() const { return network_.first().name(); }
    const std::string& bmc() const { return network_.second().name(); }

private:
    TestNetwork network_;
};

}  // namespace kelo::test
