/*
 * Feeds literal argument lists to the parser and compares either the parsed values or the status
 * and exact text carried by a thrown ArgParseExit. Tool registers the same verb on whichever
 * parser a test hands it, and the fixture fixes COLUMNS because usage and help are wrapped to that
 * width. The signal test stands apart: its body runs in a child, sends signals to its own process
 * and waits on a condition variable until the watch's thread has recorded them.
 */
#include "lib/common/util/ArgParse.h"

#include "lib/common/util/SignalWatch.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace kelo {
namespace {

// A tool with one verb that takes a positional, a required option, an
// integer option and a flag with choices.
struct Tool {
    // Tool keeps nothing itself. Everything is registered on the caller's parser, so a test goes
    // on using the parser and leaves the Tool object alone.
    explicit Tool(ArgumentParser& parser) {
        auto& verbs = parser.addSubparsers("sub-command help");
        auto& run = verbs.addParser("run", "run it");
        run.addArgument(ArgSpec::positional("what", {"a", "b"}));
        run.addArgument(ArgSpec::option({"-n", "--name"}, "the name", true));
        // The spec is finished before it is handed over. With integer set, "-3" comes back as the
        // number -3 and "1.5" is an error.
        ArgSpec count = ArgSpec::option({"-c", "--count"}, "how many");
        count.integer = true;
        run.addArgument(count);
        run.addArgument(ArgSpec::option({"--colour"}, "a colour"));
        // The default action ends up in args.func once the verb is chosen, so a test can call it
        // and look for "ran" to see that the verb was picked.
        run.setDefaults([](const ArgNamespace&) { return std::optional<ResultPair>(ResultPair(0, "ran")); });
    }
};

class ArgParseTest : public ::testing::Test {
protected:
    // The expected texts are compared character by character. The longest usage line expected at
    // this width has 64 characters, so 80 columns keep it unbroken whatever the real terminal is.
    void SetUp() override { ::setenv("COLUMNS", "80", 1); }
    void TearDown() override { ::unsetenv("COLUMNS"); }
};

TEST_F(ArgParseTest, ValuesInEveryWrittenForm) {
    ArgParse parser("tool");
    Tool tool(parser);
    struct Case {
        std::vector<std::string> arguments;
        Value values;
    };
    // Each row names all four destinations, because an option that was not given is still expected
    // as null. "-3" after -c is a value although it starts with a dash, -nx is -n with x attached,
    // --col is enough to mean --colour, and " 12 " converts to 12 in spite of its blanks.
    const std::vector<Case> cases{
        {{"run", "a", "-n", "x"}, {{"what", "a"}, {"name", "x"}, {"count", nullptr}, {"colour", nullptr}}},
        {{"run", "--name=x", "b", "-c", "-3"}, {{"name", "x"}, {"what", "b"}, {"count", -3}, {"colour", nullptr}}},
        {{"run", "-nx", "--count", " 12 ", "--col", "red", "a"},
         {{"name", "x"}, {"count", 12}, {"colour", "red"}, {"what", "a"}}},
        {{"run", "-n", "x", "--", "a"}, {{"name", "x"}, {"what", "a"}, {"count", nullptr}, {"colour", nullptr}}},
    };
    for (const auto& c : cases) {
        ArgNamespace args;
        parser.parseArgs(c.arguments, args);
        EXPECT_EQ(args.values, c.values) << c.arguments[1];
        EXPECT_EQ(args.commands, std::vector<std::string>{"run"});
        // An empty func has to stop the test here, because the next statement calls it.
        ASSERT_TRUE(args.func);
        EXPECT_EQ(args.func(args)->data, "ran");
    }
    // Giving no verb is not an error: the parse returns and func stays empty, which is how a
    // caller can tell.
    ArgNamespace none;
    parser.parseArgs({}, none);
    EXPECT_FALSE(none.func);
}

TEST_F(ArgParseTest, ErrorsPrintUsageAndEndWithStatusTwo) {
    // The positional comes last here although it was registered first, and -n stands without
    // brackets because it is required.
    const std::string runUsage = "usage: tool run [-h] -n NAME [-c COUNT] [--colour COLOUR] {a,b}\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The missing arguments are listed in the order of registration. --c fits both --count and
    // --colour, whereas --col in the test above fits one. Leftovers are reported by the outer
    // parser, hence the shorter usage, and the value "secret" must not show up in the text.
    const std::vector<Case> cases{
        {{"run", "a"}, runUsage + "tool run: error: the following arguments are required: -n/--name\n"},
        {{"run"}, runUsage + "tool run: error: the following arguments are required: what, -n/--name\n"},
        {{"run", "c", "-n", "x"},
         runUsage + "tool run: error: argument what: invalid choice: 'c' (choose from 'a', 'b')\n"},
        {{"run", "a", "-n"}, runUsage + "tool run: error: argument -n/--name: expected one argument\n"},
        {{"run", "a", "-n", "x", "-c", "1.5"},
         runUsage + "tool run: error: argument -c/--count: invalid int value: '1.5'\n"},
        {{"run", "a", "-n", "x", "-c", "--colour"},
         runUsage + "tool run: error: argument -c/--count: expected one argument\n"},
        {{"run", "a", "-n", "x", "--c", "1"},
         runUsage + "tool run: error: ambiguous option: --c could match --count, --colour\n"},
        {{"run", "a", "-n", "x", "extra", "--typo=secret"},
         "usage: tool [-h] {run} ...\ntool: error: unrecognized arguments\n"},
    };
    ArgParse parser("tool");
    Tool tool(parser);
    for (const auto& c : cases) {
        ArgNamespace args;
        try {
            parser.parseArgs(c.arguments, args);
            // ADD_FAILURE records the failure without leaving the test, so the remaining rows
            // still run.
            ADD_FAILURE() << "no error for " << c.err;
        } catch (const ArgParseExit& exit) {
            EXPECT_EQ(exit.status, 2);
            EXPECT_EQ(exit.out, "");
            EXPECT_EQ(exit.err, c.err);
        }
    }
}

// Options of one value or more take values up to the next option; options
// of one group exclude each other.
TEST_F(ArgParseTest, ListOptionsAndExclusiveGroups) {
    ArgParse parser("tool");
    // The shared group name is what makes -w and -aw exclude each other; -p has no group and can
    // be combined with -w.
    for (const char* flag : {"-w", "-aw"}) {
        ArgSpec spec = ArgSpec::option({flag}, "list");
        spec.oneOrMore = true;
        spec.exclusiveGroup = "lists";
        parser.addArgument(spec);
    }
    ArgSpec ports = ArgSpec::option({"-p"}, "ports");
    ports.oneOrMore = true;
    ports.integer = true;
    parser.addArgument(ports);
    ArgNamespace args;
    parser.parseArgs({"-w", "a", "b", "-p", "1", "2"}, args);
    EXPECT_EQ(args.values["w"], Value::array({"a", "b"}));
    EXPECT_EQ(args.values["aw"], nullptr);
    EXPECT_EQ(args.values["p"], Value::array({1, 2}));
    // "-wa" is no flag of its own, so it reads as -w with "a" attached, and "b" then joins the
    // same list. The similar flag -aw must stay null.
    ArgNamespace attached;
    parser.parseArgs({"-wa", "b"}, attached);
    EXPECT_EQ(attached.values["w"], Value::array({"a", "b"}));
    EXPECT_EQ(attached.values["aw"], nullptr);

    // The usage shows the two exclusive options as separate brackets, so only the error text tells
    // that they exclude each other.
    const std::string usage = "usage: tool [-h] [-w W [W ...]] [-aw AW [AW ...]] [-p P [P ...]]\n";
    // In the last row "1" converts and "x" does not, which shows that values after the first are
    // checked too.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-w", "a", "-aw", "b"}, usage + "tool: error: argument -aw: not allowed with argument -w\n"},
        {{"-w"}, usage + "tool: error: argument -w: expected at least one argument\n"},
        {{"-p", "1", "x"}, usage + "tool: error: argument -p: invalid int value: 'x'\n"},
    };
    for (const auto& [arguments, err] : cases) {
        ArgNamespace failed;
        try {
            parser.parseArgs(arguments, failed);
            ADD_FAILURE() << "no error for " << err;
        } catch (const ArgParseExit& exit) {
            EXPECT_EQ(exit.status, 2);
            EXPECT_EQ(exit.err, err);
        }
    }
}

// The standard parse names the leftovers; the two rejecting parsers do not.
TEST_F(ArgParseTest, LeftoversAreNamedOnlyByTheStandardParse) {
    const std::vector<std::string> arguments{"run", "a", "-n", "x", "--password=hunter2"};
    // Both parsers arrive as the base type and go through the same call, so a difference in the
    // text has to come from the object passed in.
    const auto errorOf = [&](const ArgumentParser& parser) {
        ArgNamespace args;
        try {
            parser.parse_args(arguments, args);
        } catch (const ArgParseExit& exit) {
            return exit.err;
        }
        // Matches neither expected text, so a parse that wrongly succeeds fails the comparison.
        return std::string("no error");
    };
    ArgumentParser standard("tool");
    Tool one(standard);
    UnrecogArgParse rejecting("tool");
    Tool two(rejecting);
    EXPECT_EQ(errorOf(standard), "usage: tool [-h] {run} ...\ntool: error: unrecognized arguments: --password=hunter2\n");
    EXPECT_EQ(errorOf(rejecting), "usage: tool [-h] {run} ...\ntool: error: unrecognized arguments\n");
}

TEST_F(ArgParseTest, HelpWrapsToTheTerminal) {
    ArgParse parser("tool");
    auto& verbs = parser.addSubparsers("sub-command help");
    auto& run = verbs.addParser("run", "run it");
    run.addArgument(ArgSpec::positional("what", {"alpha", "beta", "gamma"}));
    run.addArgument(ArgSpec::option({"-l", "--long-option-name"},
                                    "A help text long enough to wrap onto a second line of the help output."));
    // With an empty help text the option's line must end right after "-q Q", without padding.
    run.addArgument(ArgSpec::option({"-q"}, ""));
    ::setenv("COLUMNS", "50", 1);
    ArgNamespace args;
    try {
        parser.parseArgs({"run", "-h"}, args);
        FAIL() << "no help";
    } catch (const ArgParseExit& exit) {
        // Help leaves by the same exception as an error, but with status 0 and its text in out
        // instead of err.
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.err, "");
        EXPECT_EQ(exit.out,
                  "usage: tool run [-h] [-l LONG_OPTION_NAME]\n"
                  "                [-q Q]\n"
                  "                {alpha,beta,gamma}\n"
                  "\n"
                  "positional arguments:\n"
                  "  {alpha,beta,gamma}\n"
                  "\n"
                  "options:\n"
                  "  -h, --help            show this help message\n"
                  "                        and exit\n"
                  "  -l LONG_OPTION_NAME, --long-option-name LONG_OPTION_NAME\n"
                  "                        A help text long enough\n"
                  "                        to wrap onto a second\n"
                  "                        line of the help output.\n"
                  "  -q Q\n");
    }
}

// The four stop signals reach the handler on the watch's thread and the
// program goes on; without a handler SIGINT goes to the interrupt action,
// and SIGTERM too once asked for.
TEST(SignalWatchTest, SignalsReachTheHandlerOnItsThread) {
    test::expectPassed(test::runInChild([] {
        // A signal sent to the process goes to any thread that does not block it, and a new thread
        // inherits its creator's mask, so blocking has to come before the watch starts its thread.
        SignalWatch::blockStopSignals();
        // Declared before the watch and therefore destroyed after it, since the callbacks on its
        // thread use all four.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> seen;
        std::vector<int> interrupts;
        const auto note = [&](int signal) {
            std::lock_guard lock(mutex);
            seen.push_back(signal);
            changed.notify_all();
        };
        SignalWatch watch([&](int signal) {
            std::lock_guard lock(mutex);
            interrupts.push_back(signal);
            changed.notify_all();
        });
        watch.setHandler([&](int signal) { note(signal); });
        // Each signal is awaited before the next is sent. Several pending signals need not be
        // delivered in the order they were sent, and the comparison of seen at the end depends on
        // that order.
        for (const int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGILL}) {
            ASSERT_EQ(::kill(::getpid(), signal), 0);
            std::unique_lock lock(mutex);
            // The predicate looks at the recorded signal, so a notification that came before the
            // wait is not lost.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.empty() && seen.back() == signal; }));
        }
        watch.setHandler({});
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return interrupts.size() == 1; }));
        }
        // Must be on before SIGTERM is sent; with no handler set, the signal would otherwise end
        // the process.
        watch.interruptOnTerminate(true);
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return interrupts.size() == 2; }));
        EXPECT_EQ(interrupts, (std::vector<int>{SIGINT, SIGTERM}));
        EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGQUIT, SIGTSTP, SIGILL}));
    }));
}

}  // namespace
}  // namespace kelo
