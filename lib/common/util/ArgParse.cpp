/*
 * Turns a list of command-line words into named values, a chain of sub-commands and a handler, or
 * ends the attempt by throwing ArgParseExit with the text to print. Arguments are declared first;
 * parseKnownArgs then walks the words from left to right, using matchOption to find options and
 * convert to check values. On reaching a sub-command it hands the remaining words to that
 * sub-parser, which fills the same ArgNamespace. Defaults, required arguments and the handler are
 * settled after that, so what the inner parser stored is already there. The usage and help text is
 * built from the same declarations and fitted to the terminal's width.
 */
#include "lib/common/util/ArgParse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kelo {

// One declared argument. Having no flags is what makes it positional. An option with two flags is
// named by both, as in "-n/--name", while a positional goes by its destination.
struct ArgumentParser::Action {
    ArgSpec spec;
    bool isHelp = false;
    bool isPositional() const { return spec.flags.empty(); }
    // The name an error message gives the argument.
    std::string name() const {
        if (!isPositional()) {
            std::string joined;
            for (const auto& flag : spec.flags) joined += (joined.empty() ? "" : "/") + flag;
            return joined;
        }
        return spec.dest;
    }
};

namespace {

constexpr const char* HELP_TEXT = "show this help message and exit";
constexpr size_t INDENT_STEP = 2;
constexpr size_t MAX_HELP_POSITION = 24;

std::string braced(const std::vector<std::string>& names) {
    std::string text = "{";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + names[i];
    return text + "}";
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The columns of the terminal the help goes to, less the margin the help
// keeps: COLUMNS first, then standard output's terminal, else 80.
size_t helpWidth() {
    size_t columns = 0;
    if (const char* env = std::getenv("COLUMNS"); env && *env) {
        const std::string_view text(env);
        size_t value = 0;
        // The whole text must be a number above zero: "120" counts, while "120x" and "0" fall
        // through to the terminal's own size.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && value > 0) columns = value;
    }
    if (columns == 0) {
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    }
    if (columns == 0) columns = 80;
    // The result is at least 1, even when the terminal has one or two columns.
    return columns > 2 ? columns - 2 : 1;
}

// Whitespace collapsed, then words filled into lines of at most width
// characters; a word longer than a line is cut.
std::vector<std::string> wrapText(const std::string& text, size_t width) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is cleared before it collects
            // the next word.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    std::vector<std::string> lines;
    std::string line;
    for (auto& w : words) {
        // With a width of 11, a word of 25 characters becomes pieces of 11, 11 and 3. The line in
        // progress is pushed first to keep the words in order, and the last piece can still share
        // its line with the words that follow.
        while (w.size() > width) {
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
            lines.push_back(w.substr(0, width));
            w.erase(0, width);
        }
        if (w.empty()) continue;
        if (!line.empty() && line.size() + 1 + w.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// Parts filled into lines of at most width columns: the first line starts
// after lead columns, each later one after indent columns.
std::vector<std::string> fillParts(const std::vector<std::string>& parts, size_t indent, size_t lead, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    // One less than the columns in use, because the test below adds a separating blank that the
    // first part of a line doesn't have. With a lead of 7 this starts at 6, and a part of 7
    // characters brings it to 14, the true end of the line.
    size_t length = lead > 0 ? lead - 1 : 0;
    for (const auto& part : parts) {
        // A part is never split. One that is wider than the line gets a line of its own, since an
        // empty line accepts whatever comes.
        if (!line.empty() && length + 1 + part.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
            length = indent > 0 ? indent - 1 : 0;
        }
        line += (line.empty() ? "" : " ") + part;
        length += part.size() + 1;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// True for "-5", "-1.5" and "-.5"; false for "-", "-." and "-1e5". looksLikeOption uses it on
// arguments and on declared flags alike.
bool isNegativeNumber(const std::string& text) {
    if (text.size() < 2 || text[0] != '-') return false;
    bool digits = false;
    bool point = false;
    for (size_t i = 1; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

// An integer as the scripting tools read one: blanks around, a sign, digits
// (underscores between digits allowed).
std::optional<int64_t> readInteger(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
    std::string digits;
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        // "1_000" reads as 1000, while "_1", "1_" and "1__0" are refused because an underscore
        // needs a digit on both sides. As begin already lies past the sign, "-_1" is refused too.
        if (c == '_' && i > begin && i + 1 < end && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 1])))
            continue;
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    // The digits are read without their sign, so the magnitude itself must fit an int64_t. Larger
    // ones give no value, and the negation below cannot overflow.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

std::string quotedChoices(const std::vector<std::string>& choices) {
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i) text += (i ? ", " : "") + quotedText(choices[i]);
    return text;
}

}  // namespace

// The help option is stored like the others, so it comes first in the usage line and the option
// list, and a later "-h" or "--help" is refused as a conflict.
ArgumentParser::ArgumentParser(std::string prog) : prog_(std::move(prog)) {
    auto help = std::make_unique<Action>();
    help->spec.flags = {"-h", "--help"};
    help->spec.dest = "help";
    help->spec.help = HELP_TEXT;
    help->isHelp = true;
    actions_.push_back(std::move(help));
}

// Defined here because destroying the unique_ptr members needs the complete Action and SubParsers
// types, which the class definition only declares ahead.
ArgumentParser::~ArgumentParser() = default;

// The checks come before anything is stored, so a refused spec leaves the parser as it was.
void ArgumentParser::addArgument(ArgSpec spec) {
    if (spec.flags.empty() && spec.dest.empty()) throw std::invalid_argument("a positional argument needs a name");
    if (spec.flags.empty() && subparsers_) throw std::invalid_argument("no positional argument after sub-commands");
    for (const auto& flag : spec.flags) {
        // A lone "-" is refused because the command line treats it as a value, and "--" because it
        // marks the end of the options.
        if (flag.size() < 2 || flag[0] != '-' || flag == "--") throw std::invalid_argument("invalid option " + flag);
        if (findOption(flag)) throw std::invalid_argument("conflicting option " + flag);
    }
    if (spec.dest.empty()) {
        // The first long flag gives the name, wherever it stands in the list: "-n" with
        // "--dry-run" is stored as "dry_run", and "-n" alone as "n".
        auto it = std::find_if(spec.flags.begin(), spec.flags.end(), [](const auto& f) { return f.rfind("--", 0) == 0; });
        const std::string& flag = it != spec.flags.end() ? *it : spec.flags.front();
        spec.dest = flag.substr(flag.find_first_not_of('-'));
        std::replace(spec.dest.begin(), spec.dest.end(), '-', '_');
    }
    auto action = std::make_unique<Action>();
    action->spec = std::move(spec);
    actions_.push_back(std::move(action));
}

// The group belongs to this parser, so the returned reference lives as long as the parser does. It
// receives the program name to build names such as "kelocli service" for its sub-parsers.
SubParsers& ArgumentParser::addSubparsers(std::string help) {
    if (subparsers_) throw std::invalid_argument("one sub-command group per parser");
    subparsers_ = std::make_unique<SubParsers>(prog_, std::move(help));
    return *subparsers_;
}

void ArgumentParser::setDefaults(ArgHandler func) { func_ = std::move(func); }

// Compares whole flags; shortened ones are matchOption's work. The pointer stays good when more
// arguments are added, as the vector holds pointers to separately allocated actions.
const ArgumentParser::Action* ArgumentParser::findOption(const std::string& flag) const {
    for (const auto& action : actions_)
        for (const auto& f : action->spec.flags)
            if (f == flag) return action.get();
    return nullptr;
}

// Judges by shape alone, so an undeclared "-x" still counts as an option and ends up among the
// leftovers, not in a positional. A lone "-" is a value.
bool ArgumentParser::looksLikeOption(const std::string& argument) const {
    if (argument.size() < 2 || argument[0] != '-') return false;
    if (isNegativeNumber(argument)) {
        // A negative number is a value unless an option looks like one.
        for (const auto& action : actions_)
            for (const auto& f : action->spec.flags)
                if (isNegativeNumber(f)) return true;
        return false;
    }
    return true;
}

// The option an argument names, with a value attached to it ("--name=x",
// "-nx"); a long option may be shortened to any unambiguous prefix.
const ArgumentParser::Action* ArgumentParser::matchOption(const std::string& argument, std::string& attached,
                                                          bool& hasAttached) const {
    // Kept apart from the attached text because "--name=" does carry a value, an empty one,
    // whereas "--name" carries none and looks to the next argument.
    hasAttached = false;
    if (const Action* exact = findOption(argument)) return exact;
    if (argument.rfind("--", 0) == 0) {
        std::string flag = argument;
        if (const size_t eq = argument.find('='); eq != std::string::npos) {
            flag = argument.substr(0, eq);
            attached = argument.substr(eq + 1);
            hasAttached = true;
            // An exact flag wins over prefixes: with "--name" and "--name-file" declared,
            // "--name=x" is not ambiguous.
            if (const Action* exact = findOption(flag)) return exact;
        }
        // Collects flags, not options, so two long flags of one option that share the typed prefix
        // are ambiguous as well. With "--name" and "--node" declared, "--na" finds the first and
        // "--n" is an error.
        std::vector<std::pair<const Action*, std::string>> matches;
        for (const auto& action : actions_)
            for (const auto& f : action->spec.flags)
                if (f.rfind("--", 0) == 0 && f.rfind(flag, 0) == 0) matches.emplace_back(action.get(), f);
        if (matches.size() > 1) {
            std::string names;
            for (const auto& [a, f] : matches) names += (names.empty() ? "" : ", ") + f;
            error("ambiguous option: " + flag + " could match " + names);
        }
        if (matches.size() == 1) return matches.front().first;
        hasAttached = false;
        return nullptr;
    }
    // "-nVALUE": a short option with its value attached.
    if (argument.size() > 2) {
        // Help takes no value, so "-hx" is not read as "-h" and goes to the leftovers.
        if (const Action* shortOption = findOption(argument.substr(0, 2)); shortOption && !shortOption->isHelp) {
            attached = argument.substr(2);
            hasAttached = true;
            return shortOption;
        }
    }
    return nullptr;
}

// Gives the value to store, or throws through error(), which doesn't return; that is why the
// number can be used without a further check.
Value ArgumentParser::convert(const Action& action, const std::string& text) const {
    Value value = text;
    if (action.spec.integer) {
        const auto number = readInteger(text);
        if (!number) error("argument " + action.name() + ": invalid int value: " + quotedText(text));
        value = *number;
    }
    if (!action.spec.choices.empty()) {
        // An integer is compared in the display form of the number that was read, not as typed, so
        // the choices of an integer argument must be written in that form.
        const std::string shown = action.spec.integer ? toDisplayText(value) : text;
        if (std::find(action.spec.choices.begin(), action.spec.choices.end(), shown) == action.spec.choices.end()) {
            error("argument " + action.name() + ": invalid choice: " + quotedText(text) + " (choose from " +
                  quotedChoices(action.spec.choices) + ")");
        }
    }
    return value;
}

// Expects a fresh args: a destination already present keeps its value in place of a default, and a
// handler already set is not replaced. When an error is thrown, args may be partly filled.
std::vector<std::string> ArgumentParser::parseKnownArgs(const std::vector<std::string>& arguments,
                                                        ArgNamespace& args) const {
    std::vector<std::string> extras;
    // The arguments given so far in this parser. The list serves the check for excluding options
    // and, at the end, the search for missing arguments.
    std::vector<const Action*> seen;
    std::vector<const Action*> positionals;
    for (const auto& action : actions_)
        if (action->isPositional()) positionals.push_back(action.get());
    size_t nextPositional = 0;
    bool onlyValues = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Only the first "--" is dropped. After it, words such as "-x" or a second "--" are plain
        // values.
        if (!onlyValues && argument == "--") {
            onlyValues = true;
            continue;
        }
        if (!onlyValues && looksLikeOption(argument)) {
            std::string attached;
            bool hasAttached = false;
            const Action* action = matchOption(argument, attached, hasAttached);
            if (!action) {
                // Only the unknown word itself is set aside. A value after it is read on its own,
                // so in "--unknown 5" the 5 may fill the next positional.
                extras.push_back(argument);
                continue;
            }
            // Thrown at once, before missing arguments are looked for, so help can be had without
            // the required ones. Errors in earlier words still come first.
            if (action->isHelp) throw ArgParseExit{0, formatHelp(), ""};
            if (!action->spec.exclusiveGroup.empty()) {
                for (const Action* other : seen) {
                    // Giving the same option twice is allowed, and the later value replaces the
                    // earlier one. The clash is only with a different member of the group.
                    if (other != action && other->spec.exclusiveGroup == action->spec.exclusiveGroup)
                        error("argument " + action->name() + ": not allowed with argument " + other->name());
                }
            }
            // Captures the index by reference, so each call in the loop below looks at the word
            // after the last one taken.
            const auto nextIsValue = [&] {
                return i + 1 < arguments.size() && !looksLikeOption(arguments[i + 1]) && arguments[i + 1] != "--";
            };
            if (action->spec.oneOrMore) {
                Value values = Value::array();
                // An attached value starts the list and the following words extend it: "--host=a b
                // -x" gives a and b. The list runs up to the next option or "--", so it also takes
                // words meant for a positional or a sub-command.
                if (hasAttached) values.push_back(convert(*action, attached));
                while (nextIsValue()) values.push_back(convert(*action, arguments[++i]));
                if (values.empty()) error("argument " + action->name() + ": expected at least one argument");
                args.values[action->spec.dest] = std::move(values);
                seen.push_back(action);
                continue;
            }
            std::string text;
            if (hasAttached) {
                text = attached;
            } else if (nextIsValue()) {
                text = arguments[++i];
            } else {
                error("argument " + action->name() + ": expected one argument");
            }
            args.values[action->spec.dest] = convert(*action, text);
            seen.push_back(action);
            continue;
        }
        // Positionals take one word each, in the order declared, and all of them are filled before
        // a word can name a sub-command.
        if (nextPositional < positionals.size()) {
            const Action* action = positionals[nextPositional++];
            args.values[action->spec.dest] = convert(*action, argument);
            seen.push_back(action);
            continue;
        }
        if (subparsers_) {
            const ArgumentParser* sub = subparsers_->find(argument);
            if (!sub) {
                std::vector<std::string> names;
                for (const auto& choice : subparsers_->choices()) names.push_back(choice.name);
                error("argument " + subparsers_->metavar() + ": invalid choice: " + quotedText(argument) +
                      " (choose from " + quotedChoices(names) + ")");
            }
            args.commands.push_back(argument);
            std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            // The marker was dropped above, so it is put back for the sub-parser; otherwise it
            // would read the words after it as options again.
            if (onlyValues) rest.insert(rest.begin(), "--");
            // Errors about the sub-parser's own arguments are thrown from inside this call, with
            // its usage line and its longer program name.
            const auto subExtras = sub->parseKnownArgs(rest, args);
            extras.insert(extras.end(), subExtras.begin(), subExtras.end());
            // The sub-parser has dealt with all the remaining words. Its leftovers join this
            // parser's own and are reported by whichever caller started the parse.
            break;
        }
        extras.push_back(argument);
    }
    std::vector<std::string> missing;
    for (const auto& action : actions_) {
        const bool given = std::find(seen.begin(), seen.end(), action.get()) != seen.end();
        if (action->isHelp || given) continue;
        if (action->isPositional() || action->spec.required) {
            // Collected rather than thrown at once, so that one message names all the missing
            // arguments. A missing sub-command is not among them: commands just gets no entry.
            missing.push_back(action->name());
        } else if (!args.values.contains(action->spec.dest)) {
            args.values[action->spec.dest] = action->spec.defaultValue;
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        error("the following arguments are required: " + names);
    }
    // The sub-parser has returned by now, so the innermost handler wins and this one serves only
    // when no deeper parser bound its own.
    if (func_ && !args.func) args.func = func_;
    return extras;
}

void ArgumentParser::parse_args(const std::vector<std::string>& arguments, ArgNamespace& args) const {
    const auto extras = parseKnownArgs(arguments, args);
    if (extras.empty()) return;
    std::string joined;
    for (const auto& extra : extras) joined += (joined.empty() ? "" : " ") + extra;
    error("unrecognized arguments: " + joined);
}

void ArgumentParser::parseRejectingLeftovers(const std::vector<std::string>& arguments, ArgNamespace& args) const {
    if (!parseKnownArgs(arguments, args).empty()) error("unrecognized arguments");
}

// For a sub-parser the program name includes its parents, so the message starts with, say,
// "kelocli service: error:".
void ArgumentParser::error(const std::string& message) const {
    throw ArgParseExit{2, "", formatUsage() + prog_ + ": error: " + message + "\n"};
}

// Each part is a unit that fillParts keeps on one line, such as "[--host HOST [HOST ...]]". An
// option shows its first flag only, with outer brackets unless it is required. The sub-command
// group comes after the positionals, matching the order in which they are parsed.
std::vector<std::string> ArgumentParser::usageParts(bool positionals) const {
    std::vector<std::string> parts;
    for (const auto& action : actions_) {
        if (action->isPositional() != positionals) continue;
        if (action->isPositional()) {
            parts.push_back(action->spec.choices.empty() ? action->spec.dest : braced(action->spec.choices));
            continue;
        }
        std::string part = action->spec.flags.front();
        if (!action->isHelp) {
            const std::string metavar =
                action->spec.choices.empty() ? upper(action->spec.dest) : braced(action->spec.choices);
            part += " " + metavar;
            if (action->spec.oneOrMore) part += " [" + metavar + " ...]";
        }
        parts.push_back(action->spec.required ? part : "[" + part + "]");
    }
    if (positionals && subparsers_) parts.push_back(subparsers_->metavar() + " ...");
    return parts;
}

std::string ArgumentParser::formatUsage() const {
    const std::string prefix = "usage: ";
    const auto optionals = usageParts(false);
    const auto positionals = usageParts(true);
    std::string line = prog_;
    for (const auto& part : optionals) line += " " + part;
    for (const auto& part : positionals) line += " " + part;
    const size_t width = helpWidth();
    if (prefix.size() + line.size() <= width) return prefix + line + "\n";
    // Too long: optionals and positionals each wrapped, below the program.
    const size_t indent = prefix.size() + prog_.size() + 1;
    std::vector<std::string> lines;
    if (!optionals.empty()) {
        std::vector<std::string> first{prog_};
        first.insert(first.end(), optionals.begin(), optionals.end());
        // The program name is filled in as the first part, behind the 7 columns of "usage: ". The
        // positionals are filled separately, so they begin on a new line.
        lines = fillParts(first, indent, prefix.size(), width);
        const auto more = fillParts(positionals, indent, indent, width);
        lines.insert(lines.end(), more.begin(), more.end());
    } else {
        std::vector<std::string> first{prog_};
        first.insert(first.end(), positionals.begin(), positionals.end());
        lines = fillParts(first, indent, prefix.size(), width);
    }
    std::string text = prefix;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? std::string(indent, ' ') : "") + lines[i] + "\n";
    return text;
}

// The left column of the help, where an option shows its value after each flag: "-n NAME, --name
// NAME".
std::string ArgumentParser::invocation(const Action& action) const {
    if (action.isPositional()) return action.spec.choices.empty() ? action.spec.dest : braced(action.spec.choices);
    std::string text;
    const std::string metavar = action.spec.choices.empty() ? upper(action.spec.dest) : braced(action.spec.choices);
    for (const auto& flag : action.spec.flags) {
        if (!text.empty()) text += ", ";
        text += action.isHelp ? flag : flag + " " + metavar;
        if (!action.isHelp && action.spec.oneOrMore) text += " [" + metavar + " ...]";
    }
    return text;
}

std::string ArgumentParser::formatHelp() const {
    struct Row {
        std::string invocation;
        std::string help;
        size_t indent;
    };
    std::vector<Row> positionalRows;
    std::vector<Row> optionalRows;
    for (const auto& action : actions_) {
        Row row{invocation(*action), action->spec.help, INDENT_STEP};
        (action->isPositional() ? positionalRows : optionalRows).push_back(std::move(row));
    }
    if (subparsers_) {
        // The group gets a row with the names in braces, then its sub-commands follow two columns
        // deeper. Those added without help appear only in the braces.
        positionalRows.push_back({subparsers_->metavar(), subparsers_->help(), INDENT_STEP});
        for (const auto& choice : subparsers_->choices())
            if (choice.hasHelp) positionalRows.push_back({choice.name, choice.help, 2 * INDENT_STEP});
    }
    size_t longest = 0;
    for (const auto* rows : {&positionalRows, &optionalRows})
        for (const auto& row : *rows) longest = std::max(longest, row.invocation.size() + row.indent);
    const size_t width = helpWidth();
    // On a narrow terminal the help column still leaves room for the deepest row.
    const size_t widest = width > 20 + 2 * INDENT_STEP ? width - 20 : 2 * INDENT_STEP;
    // Two columns of gap follow the longest row, within a limit of 24. If "-h, --help" is the
    // longest, that is 2 + 10 + 2 = 14. The lower bound of 6 is the indent of the deepest row, 4,
    // plus the gap; below it the subtraction for actionWidth would wrap around.
    const size_t helpPosition =
        std::max(std::min(longest + 2, std::min(MAX_HELP_POSITION, widest)), 2 * INDENT_STEP + 2);
    // At least 11 columns go to the help text even if lines then run past the terminal's edge,
    // which also keeps wrapText away from a width of 0.
    const size_t textWidth = std::max<size_t>(width > helpPosition ? width - helpPosition : 0, 11);
    const auto section = [&](const std::string& title, const std::vector<Row>& rows) {
        std::string text = title + ":\n";
        for (const auto& row : rows) {
            const size_t actionWidth = helpPosition - row.indent - 2;
            std::string header = std::string(row.indent, ' ');
            const auto lines = wrapText(row.help, textWidth);
            if (lines.empty()) {
                text += header + row.invocation + "\n";
                continue;
            }
            size_t firstIndent = 0;
            // With the help at column 24 and an indent of 2, an invocation of up to 20 characters
            // shares its line with the help. A longer one stands alone and its help starts on the
            // next line.
            if (row.invocation.size() <= actionWidth) {
                header += row.invocation + std::string(actionWidth - row.invocation.size() + 2, ' ');
            } else {
                header += row.invocation + "\n";
                firstIndent = helpPosition;
            }
            text += header + std::string(firstIndent, ' ') + lines.front() + "\n";
            for (size_t i = 1; i < lines.size(); ++i) text += std::string(helpPosition, ' ') + lines[i] + "\n";
        }
        return text;
    };
    std::string text = formatUsage();
    if (!positionalRows.empty()) text += "\n" + section("positional arguments", positionalRows);
    if (!optionalRows.empty()) text += "\n" + section("options", optionalRows);
    return text;
}

// The returned reference stays valid while further parsers are added: the vector may move its
// choices, but each parser is allocated on its own.
ArgumentParser& SubParsers::addParser(const std::string& name, std::string help) {
    Choice choice;
    choice.name = name;
    // Read before the text is moved away on the next line.
    choice.hasHelp = !help.empty();
    choice.help = std::move(help);
    choice.parser = std::make_unique<ArgumentParser>(parentProg_ + " " + name);
    choices_.push_back(std::move(choice));
    return *choices_.back().parser;
}

// Only the full name matches; unlike long options, sub-commands cannot be shortened.
const ArgumentParser* SubParsers::find(const std::string& name) const {
    for (const auto& choice : choices_)
        if (choice.name == name) return choice.parser.get();
    return nullptr;
}

std::string SubParsers::metavar() const {
    std::vector<std::string> names;
    for (const auto& choice : choices_) names.push_back(choice.name);
    return braced(names);
}

}  // namespace kelo
