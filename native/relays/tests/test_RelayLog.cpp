// The relays' logger through the real shared-memory cache, each test in a
// child process of its own (the log file and threshold live for the life of
// a process) on a cache segment of its own, with the relay clock frozen so
// that refreshes happen exactly when the test moves the clock on.
#include "native/relays/include/RelayRuntime.h"
#include "testsupport/CacheTestRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kelo::test::CacheTestRoot;
using kelo::test::runInChild;

bool logged(const CacheTestRoot& cache, const std::string& program, const std::string& text) {
    const auto& root = const_cast<CacheTestRoot&>(cache).root();
    // No log file reads as "not logged", so the negative checks also hold while no line has yet
    // been written.
    if (!root.exists("log/" + program + ".log")) return false;
    return root.read("log/" + program + ".log").find(" -> " + text + "\n") != std::string::npos;
}

// The result is 0 when stat fails, so comparing it with 0640 or 0600 fails for a missing file too.
// stat follows a symbolic link and gives the mode of its target.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A failed ASSERT in this helper ends the helper, not its caller: the test runs on with the old
// entry and is still marked as failed.
void setDebugEntry(const std::string& text) {
    ASSERT_EQ(write_cache_data("kelo_debug", text.c_str(), text.size(), 600), 0);
}

TEST(RelayLog, ThresholdFollowsKeloDebugAtTheNextRefreshAndKeepsItsLastValue) {
    kelo::test::expectPassed(runInChild([] {
                  CacheTestRoot cache;
                  // The factor goes to 0 before the first line is logged; after that, time passes
                  // through relays_test_advance_clock alone.
                  relays_test_set_clock_factor(0);
                  log_set_name("cdevrelay");
                  RELAY_LOG(RELAY_LOG_DEBUG, "debug at start");
                  RELAY_LOG(RELAY_LOG_INFO, "info at start");
                  RELAY_LOG(RELAY_LOG_ERROR, "error at start");
                  EXPECT_FALSE(logged(cache, "cdevrelay", "debug at start"));
                  EXPECT_FALSE(logged(cache, "cdevrelay", "info at start"));
                  EXPECT_TRUE(logged(cache, "cdevrelay", "error at start"));

                  // Values that change nothing, and elements of other names.
                  for (const std::string entry : {"1767225600|cdevrelay:5", "1767225600|cdevrelay:45",
                                                  "1767225600|cdevrelay:debug", "1767225600|cdevrelay:1O",
                                                  "1767225600|cdevrelayx:10|tcprelay:10", "1767225600|cdevrelay"}) {
                      setDebugEntry(entry);
                      // 11000 ms is past the 10 s interval, so a refresh is due in this round and
                      // the line below is logged under whatever the entry led to.
                      relays_test_advance_clock(11000);
                      // The entry is part of the message, so a line let through in one round
                      // cannot be mistaken for that of another.
                      RELAY_LOG(RELAY_LOG_INFO, "info after %s", entry.c_str());
                      EXPECT_FALSE(logged(cache, "cdevrelay", "info after " + entry));
                  }

                  // The empty element and the manager's are passed over, the first cdevrelay
                  // element sets level 10 in spite of its trailing ":x", and the later
                  // cdevrelay:40 does not override it. With 40 in force the debug line below would
                  // be missing.
                  setDebugEntry("1767225600||manager:20|cdevrelay:10:x|cdevrelay:40");
                  RELAY_LOG(RELAY_LOG_DEBUG, "debug before the refresh");
                  relays_test_advance_clock(10000);  // exactly 10 s: not yet
                  RELAY_LOG(RELAY_LOG_DEBUG, "debug at ten seconds");
                  // 10000 + 1000 = 11000 ms since the last refresh in the loop above, so the next
                  // call reads the entry and is itself logged under the new level.
                  relays_test_advance_clock(1000);
                  RELAY_LOG(RELAY_LOG_DEBUG, "debug after the refresh");
                  EXPECT_FALSE(logged(cache, "cdevrelay", "debug before the refresh"));
                  EXPECT_FALSE(logged(cache, "cdevrelay", "debug at ten seconds"));
                  EXPECT_TRUE(logged(cache, "cdevrelay", "debug after the refresh"));

                  // The element goes, then the whole entry: the level stays.
                  setDebugEntry("1767225600|tcprelay:20");
                  relays_test_advance_clock(11000);
                  RELAY_LOG(RELAY_LOG_DEBUG, "debug without the element");
                  // Deleting must return 0, which shows that the entry was there until now and
                  // that the last line really runs without one.
                  ASSERT_EQ(delete_cache_data("kelo_debug"), 0);
                  relays_test_advance_clock(11000);
                  RELAY_LOG(RELAY_LOG_DEBUG, "debug without the entry");
                  EXPECT_TRUE(logged(cache, "cdevrelay", "debug without the element"));
                  EXPECT_TRUE(logged(cache, "cdevrelay", "debug without the entry"));
              }));
}

TEST(RelayLog, ManagerWritesInformationRelaysOnlyErrors) {
    // The program name is set once per process, hence a child for each of the three names rather
    // than three names in one child.
    for (const char* program : {"manager", "tcprelay", "udprelay"}) {
        kelo::test::expectPassed(runInChild([program] {
                      CacheTestRoot cache;
                      relays_test_set_clock_factor(0);
                      log_set_name(program);
                      RELAY_LOG(RELAY_LOG_INFO, "information");
                      RELAY_LOG(RELAY_LOG_DEBUG, "debug");
                      const bool manager = std::string(program) == "manager";
                      // One comparison covers both outcomes: the line must be there for the
                      // manager and absent for the two relays.
                      EXPECT_EQ(logged(cache, program, "information"), manager) << program;
                      EXPECT_FALSE(logged(cache, program, "debug")) << program;
                  }),
                                 program);
    }
}

TEST(RelayLog, LineFormatModeAndTheLongLineDropped) {
    kelo::test::expectPassed(runInChild([] {
                  CacheTestRoot cache;
                  log_set_name("tcprelay");
                  // These two lengths sit on either side of the limit: a message of 255 characters
                  // is written whole, one of 256 is dropped whole.
                  const std::string fits(255, 'a');
                  const std::string tooLong(256, 'b');
                  RELAY_LOG(RELAY_LOG_ERROR, "%s", fits.c_str());
                  RELAY_LOG(RELAY_LOG_ERROR, "%s", tooLong.c_str());
                  RELAY_LOG(RELAY_LOG_ERROR, "port %d", 8880);
                  const std::string text = cache.root().read("log/tcprelay.log");
                  EXPECT_NE(text.find(fits + "\n"), std::string::npos);
                  // Neither the line prefix nor the other messages contain a 'b', so a single one
                  // would mean that part of the long message was written.
                  EXPECT_EQ(text.find('b'), std::string::npos);
                  // The function name is "operator()" because the macro is used inside a lambda.
                  // getpid() runs in the child, the process that wrote the line.
                  const std::regex line("\\[[0-9]+\\.[0-9]+\\]\\[" + std::to_string(getpid()) +
                                        ",[0-9]+\\] operator\\(\\),[0-9]+ -> port 8880\n");
                  EXPECT_TRUE(std::regex_search(text, line)) << text.substr(text.size() - 80);
                  EXPECT_EQ(modeOf(cache.root().file("log/tcprelay.log")), 0640u);
              }));
}

TEST(RelayLog, PlantedLinkIsRefusedAndItsTargetUntouched) {
    kelo::test::expectPassed(runInChild([] {
                  CacheTestRoot cache;
                  log_set_name("cdevrelay");
                  cache.root().write("victim", "precious\n", 0600);
                  // create_symlink throws if the name is taken, so the log file must not exist yet
                  // at this point: setting the name alone may not create it.
                  std::filesystem::create_symlink(cache.root().file("victim"), cache.root().file("log/cdevrelay.log"));
                  RELAY_LOG(RELAY_LOG_ERROR, "through the link");
                  // A second line makes sure that a refused first attempt does not lead to a later
                  // one going through the link.
                  RELAY_LOG(RELAY_LOG_ERROR, "again");
                  EXPECT_EQ(cache.root().read("victim"), "precious\n");
                  // The mode is checked besides the content, since setting the log's mode through
                  // the link would change the target without writing to it.
                  EXPECT_EQ(modeOf(cache.root().file("victim")), 0600u);
              }));
}

TEST(RelayLog, ThreadsOpenTheFileOnceAndWriteWholeLines) {
    kelo::test::expectPassed(runInChild([] {
                  CacheTestRoot cache;
                  relays_test_set_clock_factor(1000);  // refreshes race the lines
                  log_set_name("cdevrelay");
                  setDebugEntry("1767225600|cdevrelay:20");
                  std::vector<std::thread> threads;
                  for (int t = 0; t < 8; ++t) {
                      // t is captured by value; by reference the threads would read the loop's
                      // counter while it changes.
                      threads.emplace_back([t] {
                          for (int i = 0; i < 50; ++i) RELAY_LOG(RELAY_LOG_ERROR, "thread %d line %d", t, i);
                      });
                  }
                  for (auto& thread : threads) thread.join();
                  int descriptors = 0;
                  // Links in /proc/self/fd name the open files, so a second open of the log, by a
                  // thread that lost the race for the first line, would show as a second match.
                  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                      // The error code keeps read_symlink from throwing for a descriptor that
                      // cannot be read; the empty path it then returns matches nothing.
                      std::error_code error;
                      if (std::filesystem::read_symlink(entry.path(), error).filename() == "cdevrelay.log") ++descriptors;
                  }
                  EXPECT_EQ(descriptors, 1);
                  // 8 threads with 50 lines make 400 messages, looked up one by one; a lost line
                  // or one broken by another thread's text fails its own check.
                  for (int t = 0; t < 8; ++t) {
                      for (int i = 0; i < 50; ++i) {
                          EXPECT_TRUE(logged(cache, "cdevrelay",
                                             "thread " + std::to_string(t) + " line " + std::to_string(i)));
                      }
                  }
              }));
}

}  // namespace
