// The accept loop and the state machine together on a loopback of their own,
// with operations of the test's own; the exit signals and the start-up check.
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/include/RelaySocket.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kelo::test::eventually;
using kelo::test::runInChild;
using kelo::test::TestNamespace;
using namespace std::chrono_literals;

// The accept loop on its own thread, for the life of the child process.
node_list* startServer(const std::string& address) {
    // The detached thread keeps using the list after this function returns, so it has static
    // storage. There is one list per process, which is enough because each test calls this once,
    // in its own child.
    static node_list list;
    node_list_init(&list);
    std::string text = address;
    relay_addr addr{};
    EXPECT_EQ(decode_addr(text.data(), &addr), 0);
    // With 0 retries the bind may not move to another port; the tests connect to the fixed number
    // they passed in.
    const int server = init_socket_server(&addr, true, 0, nullptr);
    EXPECT_GE(server, 0);
    std::thread([server] { run_socket_server(server, &list); }).detach();
    return &list;
}

int connectTo(uint16_t port) {
    // 2000 tries with 5 ms between them give the loop about ten seconds before the caller sees -1.
    for (int i = 0; i < 2000; ++i) {
        const int sock = connect_to_local_port(htons(port), true);
        if (sock >= 0) return sock;
        usleep(5000);  // the loop may not listen yet
    }
    return -1;
}

size_t listSize(node_list* list) {
    size_t n = 0;
    // The accept loop adds nodes from its own thread, so the walk over the next pointers holds the
    // read lock.
    pthread_rwlock_rdlock(&list->lock);
    for (relay_node* node = list->head; node != nullptr; node = node->next) ++n;
    pthread_rwlock_unlock(&list->lock);
    return n;
}

std::atomic<int> opsCalled{0};
// Each operation only counts itself and, where a state is due, returns one through the comma
// operator. A total of 0 therefore shows that no operation ran.
const node_ops countingOps = {
    [](relay_node*) { return ++opsCalled, static_cast<int>(NODE_STATE_REQUEST_SENT); },
    [](relay_node*, int) { return ++opsCalled, static_cast<int>(NODE_STATE_WAITING); },
    [](relay_node*) { ++opsCalled; },
    [](relay_node*) { ++opsCalled; },
    [](relay_node*) { ++opsCalled; },
    nullptr,
};

// A close that resets the connection, as a peer that is gone does.
void resetClose(int fd) {
    // Linger switched on with a time of 0 makes close send a reset instead of the usual orderly
    // end. The other side then sees a hang-up in both directions, not just the end of the incoming
    // data.
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

TEST(AcceptLoop, HungUpNodeIsFreedAtTheNextPassWithoutItsOperations) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  node_list* list = startServer("127.0.0.1/9100");
                  // One client only shuts its write side: it waits for an answer.
                  const int halfClosed = connectTo(9100);
                  ASSERT_GE(halfClosed, 0);
                  ASSERT_TRUE(eventually([&] { return listSize(list) == 1; }));
                  // The head is taken while this is the only node. The second get_list_head below
                  // relies on new nodes being put in front, so that it returns the node of the
                  // resetting client.
                  relay_node* waiting = get_list_head(list);
                  ASSERT_EQ(shutdown(halfClosed, SHUT_WR), 0);
                  const int client = connectTo(9100);
                  ASSERT_GE(client, 0);
                  ASSERT_TRUE(eventually([&] { return listSize(list) == 2; }));
                  relay_node* node = get_list_head(list);
                  resetClose(client);
                  // The hang-up only marks the node as released. No state machine thread runs in
                  // this test, so the node stays in the list and its pointer stays valid until the
                  // pass below is called by hand.
                  ASSERT_TRUE(eventually([&] { return node_released(node); }));
                  EXPECT_FALSE(node_released(waiting));
                  // The waiting node is still live, and the pass would run its operations and
                  // spoil the count of 0. Once detached it belongs to the test, which frees it at
                  // the end.
                  detach_one_node(list, waiting);
                  handle_socket_connection_pass(list, &countingOps);
                  EXPECT_EQ(listSize(list), 0u);
                  EXPECT_EQ(opsCalled.load(), 0);
                  free_node(waiting);
                  close(halfClosed);
              }));
}

// The loop stops before it handles a hang-up until the test lets it go.
std::mutex hookLock;
std::condition_variable hookChanged;
// Both flags are read and written under hookLock, and both waits test them as predicates, so a
// notify that comes before its wait is not lost.
bool hookEntered = false;
bool hookReleased = false;

TEST(AcceptLoop, HangUpHandledAfterItsNumberWasReusedLeavesTheNewConnection) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  // The hook is set before the server starts, so it is in place for the first
                  // hang-up. It runs on the loop's thread, and while it waits the loop neither
                  // accepts nor handles anything.
                  relays_test_set_hangup_hook([](int) {
                      std::unique_lock<std::mutex> hold(hookLock);
                      hookEntered = true;
                      hookChanged.notify_all();
                      hookChanged.wait(hold, [] { return hookReleased; });
                  });
                  node_list* list = startServer("127.0.0.1/9101");
                  const int client = connectTo(9101);
                  ASSERT_GE(client, 0);
                  ASSERT_TRUE(eventually([&] { return listSize(list) == 1; }));
                  relay_node* node = get_list_head(list);
                  // The number is kept now because the node may not be touched after free_node.
                  const int number = node->sock;
                  // The node's holder lets go first; the hang-up is still to come.
                  detach_one_node(list, node);
                  // The client stays open until the end of the test, so the hang-up that reaches
                  // the hook comes from letting the node go, not from the peer.
                  free_node(node);
                  {
                      std::unique_lock<std::mutex> hold(hookLock);
                      // From here on the loop is known to be parked in the hook, holding a hang-up
                      // for a node that is gone.
                      ASSERT_TRUE(hookChanged.wait_for(hold, 20s, [] { return hookEntered; }));
                  }
                  // A new connection gets the number the old node held.
                  int pair[2];
                  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
                  // The kernel hands out the lowest free numbers, so the pair may already have the
                  // old one at either end. If not, dup2 puts the first end there, and the spare
                  // descriptor is closed so that pair[0] stays the only one for that end.
                  if (pair[0] != number && pair[1] != number) {
                      ASSERT_EQ(dup2(pair[0], number), number);
                      close(pair[0]);
                      pair[0] = number;
                  }
                  // Exchanged while the loop is still parked, so later hang-ups run straight
                  // through.
                  relays_test_set_hangup_hook([](int) {});
                  {
                      std::lock_guard<std::mutex> hold(hookLock);
                      hookReleased = true;
                  }
                  hookChanged.notify_all();
                  // Once the loop has let go of its watch, the new pair still carries bytes.
                  const int other = connectTo(9101);
                  // The old node was detached, so a size of 1 means that the loop has left the
                  // hook and accepted this connection.
                  ASSERT_TRUE(eventually([&] { return listSize(list) == 1; }));
                  ASSERT_EQ(write(pair[0], "ok", 2), 2);
                  char got[2];
                  ASSERT_EQ(read(pair[1], got, 2), 2);
                  EXPECT_EQ(std::string(got, 2), "ok");
                  // A loop that closed by number would have closed the new socket: the bytes would
                  // not have crossed, and F_GETFD would give -1.
                  EXPECT_NE(fcntl(number, F_GETFD), -1);
                  close(client);
                  close(other);
              }));
}

// Storm: each connection either says its id and has it echoed with its
// payload, or hangs up at once or midway. Forwarding echoes what comes.
int waitAndRead(relay_node* node, int waitMs) {
    // Gives 1 once the four id bytes are in host_link_id, 0 when the peer has closed or the read
    // failed, and -1 when there is nothing to act on yet, so that the node keeps its state.
    struct pollfd wait = {node->sock, POLLIN, 0};
    if (poll(&wait, 1, waitMs) <= 0) return -1;
    // MSG_DONTWAIT keeps the calling thread from blocking here, even if poll reported a socket
    // that then has nothing to read.
    const ssize_t n = recv(node->sock, node->host_link_id, 4, MSG_DONTWAIT);
    if (n == 4) return 1;
    return n == 0 || (n < 0 && errno != EAGAIN) ? 0 : -1;
}

std::atomic<int> forwardsRunning{0};
std::atomic<int> forwardsDone{0};

// An id leads to CONNECTED, a hang-up to NEW, and silence leaves the node in REQUEST_SENT or
// WAITING. The fourth entry counts a forwarding in; the fifth does the echoing and counts it out
// again.
const node_ops echoOps = {
    [](relay_node* node) {
        const int got = waitAndRead(node, 100);
        return got == 1 ? int(NODE_STATE_CONNECTED) : got == 0 ? int(NODE_STATE_NEW) : int(NODE_STATE_REQUEST_SENT);
    },
    [](relay_node* node, int waitMs) {
        const int got = waitAndRead(node, waitMs);
        return got == 1 ? int(NODE_STATE_CONNECTED) : got == 0 ? int(NODE_STATE_NEW) : int(NODE_STATE_WAITING);
    },
    nullptr,
    [](relay_node*) { ++forwardsRunning; },
    [](relay_node* node) {
        // The id goes back before any payload, so the client can tell from the first four bytes
        // whose connection answered.
        if (send(node->sock, node->host_link_id, 4, MSG_NOSIGNAL) == 4) {
            char block[512];
            for (;;) {
                struct pollfd wait = {node->sock, POLLIN, 0};
                // The release mark is looked at only when 100 ms pass without data, so bytes that
                // already wait are echoed before the forwarding ends.
                if (poll(&wait, 1, 100) == 0) {
                    if (node_released(node)) break;
                    continue;
                }
                const ssize_t n = recv(node->sock, block, sizeof block, 0);
                if (n <= 0 || send(node->sock, block, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
        }
        --forwardsRunning;
        ++forwardsDone;
    },
    nullptr,
};

// TCP may deliver an answer in pieces, so reads go on until size bytes are there. The 20 seconds
// apply to each wait, not to the whole answer.
bool readExactly(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        struct pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, 20000) != 1) return false;
        const ssize_t n = recv(fd, buffer + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

TEST(AcceptLoop, StormOfConnectsAndHangUpsKeepsEveryByteOnItsConnection) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  relays_test_set_clock_factor(20);  // 10-ms passes
                  node_list* list = startServer("127.0.0.1/9102");
                  // The machine's thread is never joined and holds this pointer for as long as it
                  // runs, so the arguments must not live on the stack.
                  static connection_handler_args handler = {list, &echoOps};
                  pthread_t machine;
                  ASSERT_EQ(pthread_create(&machine, nullptr, handle_socket_connection, &handler), 0);

                  std::atomic<int> echoed{0};
                  std::atomic<int> wrong{0};
                  std::vector<std::thread> clients;
                  for (int t = 0; t < 8; ++t) {
                      clients.emplace_back([t, &echoed, &wrong] {
                          // Seeding with the thread's number gives each client the same sequence
                          // of kinds in every run; only the timing differs.
                          std::mt19937 random(static_cast<unsigned>(t));
                          for (int i = 0; i < 40; ++i) {
                              const int sock = connectTo(9102);
                              if (sock < 0) {
                                  ++wrong;
                                  continue;
                              }
                              // With i below 40 the ids of two threads cannot meet: thread 3 at i
                              // = 12 sends 3012, and thread 4 starts at 4000. The payload repeats
                              // the id, so bytes that stray to another connection show up as a
                              // wrong answer.
                              const uint32_t id = static_cast<uint32_t>(t * 1000 + i);
                              const int kind = static_cast<int>(random() % 3);
                              if (kind == 0) {  // hang up at once
                                  close(sock);
                                  continue;
                              }
                              char idBytes[4];
                              std::memcpy(idBytes, &id, 4);
                              if (send(sock, idBytes, 4, MSG_NOSIGNAL) != 4) ++wrong;
                              if (kind == 1) {  // hang up midway
                                  close(sock);
                                  continue;
                              }
                              const std::string payload = "payload of " + std::to_string(id);
                              if (send(sock, payload.data(), payload.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(payload.size())) {
                                  ++wrong;
                              }
                              // The answer is the id and then the payload: for 3012 that is 4 + 15
                              // = 19 bytes.
                              std::string answer(4 + payload.size(), '\0');
                              if (!readExactly(sock, answer.data(), answer.size()) ||
                                  answer != std::string(idBytes, 4) + payload) {
                                  ++wrong;
                              } else {
                                  ++echoed;
                              }
                              close(sock);
                          }
                      });
                  }
                  // The clients hold references to echoed and wrong, so they must all be done
                  // before the counts are read or go out of scope.
                  for (auto& client : clients) client.join();
                  EXPECT_EQ(wrong.load(), 0);
                  EXPECT_GT(echoed.load(), 0);
                  // Every node leaves: its forwarding ends or the machine frees it.
                  EXPECT_TRUE(eventually([&] { return listSize(list) == 0 && forwardsRunning.load() == 0; }, 60s));
                  // Clients that hang up midway have sent their id too and may reach forwarding,
                  // so there can be more forwardings than full echoes.
                  EXPECT_GE(forwardsDone.load(), echoed.load());
              }));
}

TEST(ExitSignals, TermRunsTheCallbackThenEndsWithStatusZero) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        int marks[2];
        ASSERT_EQ(pipe(marks), 0);
        const int status = runInChild([&] {
            close(marks[0]);
            // The callback is a plain function pointer, so its lambda cannot capture; the
            // descriptor reaches it through a static.
            static int markFd;
            markFd = marks[1];
            alarm(20);  // the end must come from the signal thread
            set_exit_callback([](void* argument) { (void)!write(markFd, argument, 4); }, const_cast<char*>("done"));
            ASSERT_EQ(install_exit_signals(number == SIGHUP), 0);
            raise(number);
            // The main thread never returns, so status 0 can only come from the exit path that the
            // signal starts.
            for (;;) pause();
        });
        // The child has ended by now. With the parent's write end closed as well, a missing mark
        // gives end of file instead of a read that blocks forever.
        close(marks[1]);
        char mark[5] = {};
        EXPECT_EQ(read(marks[0], mark, 4), 4);
        close(marks[0]);
        EXPECT_EQ(status, 0) << number;
        EXPECT_STREQ(mark, "done");
    }
}

TEST(StartupCheck, OnlyRootRunsAndTheManagerSaysWhy) {
    for (const char* program : {"manager", "cdevrelay"}) {
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        const int status = runInChild([&] {
            dup2(errors[1], STDERR_FILENO);
            close(errors[0]);
            log_set_name(program);
            // The group goes first, because a process that has given up root may no longer change
            // it. Status 3 means the switch itself failed and 4 that the check let the user
            // through; the expected 127 is neither.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
            check_startup_user();
            _exit(4);
        });
        close(errors[1]);
        char text[128] = {};
        const ssize_t n = read(errors[0], text, sizeof text - 1);
        close(errors[0]);
        EXPECT_EQ(status, 127) << program;
        // Both programs are refused with the same status, but only the manager prints the reason;
        // cdevrelay must leave the pipe empty.
        EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0),
                  std::string(program) == "manager" ? "Only root can run this program.\n" : "")
            << program;
    }
    // This child keeps the user of the test run, which has to be root for the check to return.
    // Afterwards SIGPIPE must be ignored, so that a write to a closed peer fails with an error
    // instead of ending the process.
    kelo::test::expectPassed(runInChild([] {
                  log_set_name("manager");
                  check_startup_user();
                  struct sigaction now;
                  sigaction(SIGPIPE, nullptr, &now);
                  EXPECT_EQ(now.sa_handler, SIG_IGN);
              }));
}

}  // namespace
