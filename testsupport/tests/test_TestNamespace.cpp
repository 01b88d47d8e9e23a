// The test worlds hold what they promise and leave the host as it was.
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using kelo::test::expectPassed;
using kelo::test::namesIn;
using kelo::test::readText;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;

// A datagram from this namespace reaches a socket in the second one.
bool datagramCrossesToThePeer() {
    // Joining the peer happens in a child, so the caller's own namespace stays as it was. The
    // child's exit status carries the result: 0 for the expected text, 2 to 4 for the step that
    // failed.
    const pid_t receiver = fork();
    if (receiver == 0) {
        const int ns = open("/run/netns/peer", O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9999);
        inet_pton(AF_INET, "198.51.100.1", &address.sin_addr);
        if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        // The limit ends the child by itself if nothing arrives; it matches the sender's 2000
        // rounds of 10 ms, about 20 seconds.
        timeval limit = {20, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char text[8] = {};
        _exit(recv(sock, text, sizeof text, 0) == 2 && std::string(text) == "hi" ? 0 : 4);
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9999);
    inet_pton(AF_INET, "198.51.100.1", &address.sin_addr);
    int status = 0;
    // A datagram sent before the child has bound its socket is lost, so sending repeats until the
    // child ends. WNOHANG makes waitpid return at once while the child still runs, and any early
    // failure of the child ends the loop too.
    for (int i = 0; i < 2000; ++i) {
        sendto(sock, "hi", 2, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (waitpid(receiver, &status, WNOHANG) == receiver) {
            close(sock);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(10000);
    }
    close(sock);
    // The child may still be waiting in recv; it is killed and then reaped so that it does not
    // outlive the call.
    kill(receiver, SIGKILL);
    waitpid(receiver, &status, 0);
    return false;
}

TEST(TestNamespace, OwnProcessesAccountsDevAndLinks) {
    // Taken before the world is built, so the checks after the run can show that the host's
    // accounts and interfaces did not change.
    const std::string hostPasswd = readText("/etc/passwd");
    const std::set<std::string> hostLinks = namesIn("/sys/class/net");
    TestNamespaceOptions options;
    options.accounts = {{"kelo-tn", 4301, 4302, {4303}}};
    options.privateDev = true;
    options.devFiles = {{"sda", "drive"}, {"md/md0", ""}};
    // The target is relative to the link's own folder: from /dev/disk/by-id, "../../sda" leads to
    // /dev/sda, so reading the link gives "drive".
    options.devLinks = {{"disk/by-id/ata-one", "../../sda"}};
    options.ownSys = true;
    options.veths = {{"veth0", "bmc0", "198.51.100.2/24", "198.51.100.1/24", true}};
    expectPassed(TestNamespace(options).run([] {
        // Being process 1 shows that the body runs in a process namespace of its own.
        EXPECT_EQ(getpid(), 1);
        const passwd* account = getpwnam("kelo-tn");
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(account->pw_uid, 4301u);
        EXPECT_EQ(account->pw_gid, 4302u);
        const group* extra = getgrgid(4303);
        ASSERT_NE(extra, nullptr);
        // Group 4303 is an extra group of the account, not its primary 4302, so membership has to
        // show in the group's member list.
        EXPECT_STREQ(extra->gr_mem[0], "kelo-tn");
        EXPECT_NE(getpwnam("root"), nullptr);  // the real accounts stay

        // The names sda, md and disk come from the options above; the rest are what a private /dev
        // holds without being asked.
        EXPECT_EQ(namesIn("/dev"), (std::set<std::string>{"disk", "full", "md", "null", "pts", "random", "sda", "shm",
                                                          "urandom", "zero"}));
        EXPECT_EQ(readText("/dev/disk/by-id/ata-one"), "drive");
        EXPECT_EQ(namesIn("/dev/md"), (std::set<std::string>{"md0"}));
        std::ifstream zero("/dev/zero", std::ios::binary);
        // The bytes start as ones, so a read that delivers nothing cannot pass for zeros.
        char bytes[4] = {1, 1, 1, 1};
        zero.read(bytes, 4);
        EXPECT_EQ(std::string(bytes, 4), std::string(4, '\0'));

        // The other end, bmc0, must be missing here: it lives in the peer namespace, where the
        // next line finds it.
        EXPECT_EQ(namesIn("/sys/class/net"), (std::set<std::string>{"lo", "veth0"}));
        EXPECT_EQ(kelo::test::ip({"-n", TestNamespace::PEER, "link", "show", "bmc0"}), 0);
        EXPECT_TRUE(datagramCrossesToThePeer());
    }));
    EXPECT_EQ(readText("/etc/passwd"), hostPasswd);
    EXPECT_EQ(namesIn("/sys/class/net"), hostLinks);
}

// Tries the lock without waiting and closes the file at once, which gives up a lock it obtained.
// Each open has a lock state of its own, so a holder in the same process would count as well. A
// file that cannot be opened is reported as not free.
bool lockIsFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// The kernel drops a flock lock once the last descriptor of that open file is closed. The child
// never ends by itself, so the lock coming free on the host shows that the child was ended along
// with its world.
TEST(TestNamespace, WhatTheBodyStartedEndsWithIt) {
    // A process of the world holds a lock on a file of the host until it ends.
    char folder[] = "/tmp/kelo-tn-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string lockFile = std::string(folder) + "/held";
    std::ofstream(lockFile).put('\n');
    expectPassed(TestNamespace().run([&] {
        if (fork() == 0) {
            const int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            for (;;) pause();
        }
        // The body must not return before the child holds the lock; otherwise the lock would be
        // free afterwards without proving anything.
        ASSERT_TRUE(kelo::test::eventually([&] { return !lockIsFree(lockFile); }));
    }));
    EXPECT_TRUE(kelo::test::eventually([&] { return lockIsFree(lockFile); }));
    std::filesystem::remove_all(folder);
}

TEST(VethPair, LeftoversOfDeadTestsAreRemoved) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is reaped, an ended child still exists as a zombie with its process number. Only
    // after this does the name built below point to a process that is gone.
    waitpid(dead, nullptr, 0);
    const std::string leftover = "kelo-ag-" + std::to_string(dead);
    {
        // The lock's scope covers just the planting and ends before the pair below is made, whose
        // creation is expected to clear the leftover.
        const kelo::test::LeftoverLock planting;
        ASSERT_EQ(kelo::test::ip({"netns", "add", leftover}), 0);
    }
    {
        kelo::test::VethPair pair;
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + leftover));
        EXPECT_TRUE(std::filesystem::exists("/run/netns/" + pair.agent()));
        EXPECT_EQ(kelo::test::ip({"-n", pair.agent(), "link", "show", "veth"}), 0);
        EXPECT_EQ(kelo::test::ip({"-n", pair.bmc(), "link", "show", "bmc0"}), 0);
    }
    // Reached with the name still present only when the removal checked above failed; the test
    // then clears what it planted.
    if (std::filesystem::exists("/run/netns/" + leftover)) kelo::test::ip({"netns", "del", leftover});
}

using kelo::test::inNamespace;
using kelo::test::NamedNamespace;
using kelo::test::TestNetwork;
using kelo::test::TestVeth;

// Both ends of the second pair may be called eth2 because they lie in different namespaces. The
// host's interfaces are listed before and after, to show that entering changed nothing outside.
TEST(TestNetwork, EnteredThreadSeesTheNamespaceAndItsOwnSys) {
    const std::set<std::string> hostLinks = namesIn("/sys/class/net");
    TestNetwork network({TestVeth{"va", "vb", "192.0.2.1/24", "192.0.2.2/24"}, TestVeth{"eth2", "eth2"}});
    EXPECT_TRUE(network.first().name().rfind("kelo-t-" + std::to_string(getpid()) + "-", 0) == 0)
        << network.first().name();
    EXPECT_EQ(network.second().ip({"link", "show", "eth2"}), 0);
    EXPECT_EQ(network.second().ip({"link", "show", "vb"}), 0);
    // Expectations inside a body that was never called would pass unnoticed; the flag rules that
    // out.
    bool ran = false;
    inNamespace(network.first(), "va", [&] {
        ran = true;
        const std::set<std::string> own{"eth2", "lo", "va"};
        EXPECT_EQ(namesIn("/sys/class/net"), own);
        // What the body starts is there too.
        std::set<std::string> seenByThread;
        // A new thread starts in the namespaces of the thread that creates it, so it must see the
        // same list; the ls call below checks the same for a program.
        std::thread([&] { seenByThread = namesIn("/sys/class/net"); }).join();
        EXPECT_EQ(seenByThread, own);
        EXPECT_EQ(kelo::test::runToolOutput({"/usr/bin/ls", "/sys/class/net"}),
                  (std::pair<int, std::string>{0, "eth2\nlo\nva\n"}));
        const auto address = kelo::test::runToolOutput({"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", "va"});
        EXPECT_NE(address.second.find("inet 192.0.2.1/24"), std::string::npos) << address.second;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(namesIn("/sys/class/net"), hostLinks);
}

// A sysfs mount shows the network namespace it was mounted for, so joining another one with setns
// leaves /sys/class/net on the old interfaces. The guard has to notice this half-entered state.
TEST(TestNetwork, SetnsAloneFailsTheGuard) {
    TestNetwork network;
    std::string setnsAlone;
    std::string notJoined;
    // setns changes only the calling thread, so a thread of its own keeps the rest of the test run
    // in the original namespace.
    std::thread([&] {
        const auto started = kelo::test::namespaceId("/proc/thread-self/ns/net");
        // Asked before setns, the guard must report that the thread has not joined; asked again
        // after it, that the interface is missing from /sys.
        notJoined = kelo::test::notEntered(network.first().path(), started, "va");
        const int fd = open(network.first().path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
        close(fd);
        setnsAlone = kelo::test::notEntered(network.first().path(), started, "va");
    }).join();
    EXPECT_EQ(setnsAlone, "/sys/class/net/va is missing");
    EXPECT_EQ(notJoined, "the thread is not in " + network.first().path());
}

// SIGKILL gives the child no chance to run destructors, so its namespace name stays behind. The
// child sends the name through a pipe, because the parent cannot know it otherwise.
TEST(TestNetwork, NamespacesOfAKilledRunGoAtTheNextStart) {
    int names[2];
    ASSERT_EQ(pipe(names), 0);
    const pid_t killed = fork();
    if (killed == 0) {
        close(names[0]);
        NamedNamespace left;
        const std::string line = left.name() + "\n";
        if (write(names[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        for (;;) pause();
    }
    // With the parent's own write end closed, the read below sees the end of the pipe if the child
    // dies early, instead of waiting forever.
    close(names[1]);
    std::string name;
    char c;
    while (read(names[0], &c, 1) == 1 && c != '\n') name += c;
    close(names[0]);
    {
        // Killing, reaping and checking that the name is still there happen under one lock, which
        // ends with this block, before the next namespace is made.
        const kelo::test::LeftoverLock killing;
        kill(killed, SIGKILL);
        waitpid(killed, nullptr, 0);
        ASSERT_EQ(name.rfind("kelo-t-" + std::to_string(killed) + "-", 0), 0u) << name;
        ASSERT_TRUE(std::filesystem::exists("/run/netns/" + name));
    }
    {
        // Making another namespace is what clears the leftover; nothing else is called in between.
        NamedNamespace next;
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
        EXPECT_TRUE(std::filesystem::exists(next.path()));
    }
    if (std::filesystem::exists("/run/netns/" + name)) kelo::test::ip({"netns", "del", name});
}

// Maps a name to the process number in it, with 0 for a name that does not fit. The "t" form needs
// a number after the process number, so "kelo-t-4242-17" gives 4242 but "kelo-t-4242" gives 0,
// while "ag" and "rf" end with the process number. The last row holds a number too large for a
// pid_t.
TEST(TestNetwork, OwnerOfANamespaceName) {
    const std::pair<std::string, pid_t> rows[] = {
        {"kelo-t-4242-0", 4242}, {"kelo-t-4242-17", 4242}, {"kelo-ag-4242", 4242}, {"kelo-rf-7", 7},
        {"kelo-t-4242", 0},      {"kelo-t-4242-x", 0},     {"kelo-t--3", 0},       {"kelo-4242", 0},
        {"kelo-a-b-4242", 0},    {"other-t-4242-0", 0},    {"kelo-ag-", 0},        {"kelo-ag-99999999999", 0},
    };
    for (const auto& [name, owner] : rows) EXPECT_EQ(kelo::test::namespaceOwner(name), owner) << name;
}

}  // namespace
