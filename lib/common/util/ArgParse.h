// Command-line parsers of the agent's tools. They read, print and fail the
// way administrators know from the scripting tools of the host: a usage line,
// "<prog>: error: <message>" and status 2 for a bad command line, "-h" and
// "--help" print the help and end with status 0.
//
//   ArgParse parser("kelocli");
//   auto& verbs = parser.addSubparsers("sub-command help");
//   auto& service = verbs.addParser("service", "service sub-command help");
//   service.addArgument(ArgSpec::positional("operate", {"status", "start", "stop", "restart"}));
//   service.setDefaults(handler);
//   ArgNamespace args;
//   parser.parseArgs(argv, args);   // throws ArgParseExit to end the program
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

struct ArgNamespace;
using ArgHandler = std::function<std::optional<ResultPair>(const ArgNamespace&)>;

// The parsed command line.
struct ArgNamespace {
    // Destination name to value: a text, an integer, or null for an option
    // that was not given and has no default.
    Value values = Value::object();
    // The sub-commands chosen, outermost first.
    std::vector<std::string> commands;
    // The handler the chosen sub-command bound; empty when none was chosen.
    ArgHandler func;
};

// The parser wants the program to end: status and what to print first.
struct ArgParseExit {
    int status = 0;
    std::string out;  // for standard output (help)
    std::string err;  // for standard error (usage and error)
};

struct ArgSpec {
    // Empty for a positional argument; "-n", "--name" otherwise.
    std::vector<std::string> flags;
    // Empty: the first long flag without its dashes (or the short one's).
    std::string dest;
    std::string help;
    bool required = false;
    bool integer = false;  // the value must read as an integer
    std::vector<std::string> choices;
    Value defaultValue = nullptr;
    // One value or more, taken up to the next option; the value is a list.
    bool oneOrMore = false;
    // Options of the same non-empty group exclude each other.
    std::string exclusiveGroup;

    static ArgSpec positional(std::string dest, std::vector<std::string> choices = {}) {
        ArgSpec spec;
        spec.dest = std::move(dest);
        spec.choices = std::move(choices);
        return spec;
    }
    static ArgSpec option(std::vector<std::string> flags, std::string help, bool required = false) {
        ArgSpec spec;
        spec.flags = std::move(flags);
        spec.help = std::move(help);
        spec.required = required;
        return spec;
    }
};

class SubParsers;

class ArgumentParser {
public:
    explicit ArgumentParser(std::string prog);
    virtual ~ArgumentParser();
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    // Throws std::invalid_argument for a spec the parser cannot serve
    // (a flag without dash, a flag given twice, a second positional after
    // the sub-commands).
    void addArgument(ArgSpec spec);
    SubParsers& addSubparsers(std::string help);
    void setDefaults(ArgHandler func);

    // Parses what it knows into args and gives the leftover arguments.
    // Throws ArgParseExit for help and for errors.
    std::vector<std::string> parseKnownArgs(const std::vector<std::string>& arguments, ArgNamespace& args) const;
    // The standard parse: leftovers are an error that names them.
    virtual void parse_args(const std::vector<std::string>& arguments, ArgNamespace& args) const;

    // Usage line(s), ending in a line feed.
    std::string formatUsage() const;
    std::string formatHelp() const;
    const std::string& prog() const { return prog_; }
    // Throws ArgParseExit{2, "", usage + "<prog>: error: <message>\n"}.
    [[noreturn]] void error(const std::string& message) const;

protected:
    // The parse all parsers share: leftovers are an error that does not
    // repeat them.
    void parseRejectingLeftovers(const std::vector<std::string>& arguments, ArgNamespace& args) const;

private:
    struct Action;
    const Action* findOption(const std::string& flag) const;
    const Action* matchOption(const std::string& argument, std::string& attached, bool& hasAttached) const;
    bool looksLikeOption(const std::string& argument) const;
    Value convert(const Action& action, const std::string& text) const;
    std::vector<std::string> usageParts(bool positionals) const;
    std::string invocation(const Action& action) const;

    std::string prog_;
    std::vector<std::unique_ptr<Action>> actions_;
    std::unique_ptr<SubParsers> subparsers_;
    ArgHandler func_;
};

// A parser that reports leftover arguments without naming them, so that a
// mistyped secret never reaches the terminal's scroll-back or a log.
class ArgParse : public ArgumentParser {
public:
    using ArgumentParser::ArgumentParser;
    void parseArgs(const std::vector<std::string>& arguments, ArgNamespace& args) const {
        parseRejectingLeftovers(arguments, args);
    }
};

// The same behaviour as the standard parse operation itself.
class UnrecogArgParse : public ArgumentParser {
public:
    using ArgumentParser::ArgumentParser;
    void parse_args(const std::vector<std::string>& arguments, ArgNamespace& args) const override {
        parseRejectingLeftovers(arguments, args);
    }
};

// The sub-command group of a parser.
class SubParsers {
public:
    SubParsers(std::string parentProg, std::string help) : parentProg_(std::move(parentProg)), help_(std::move(help)) {}

    // A sub-parser of the same kind as its parent's rejection of leftovers
    // (they are reported by the outermost parser).
    ArgumentParser& addParser(const std::string& name, std::string help = "");

    struct Choice {
        std::string name;
        std::string help;
        bool hasHelp = false;
        std::unique_ptr<ArgumentParser> parser;
    };
    const std::vector<Choice>& choices() const { return choices_; }
    const std::string& help() const { return help_; }
    const ArgumentParser* find(const std::string& name) const;
    // "{a,b,c}".
    std::string metavar() const;

private:
    std::string parentProg_;
    std::string help_;
    std::vector<Choice> choices_;
};

}  // namespace kelo
