// Regular expressions of the agent (PCRE2, UTF-8, Unicode classes). "$"
// matches only at the very end, never before a final line break, so a full
// match really covers the whole input.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class RegexError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Regex {
public:
    enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2 };

    struct Match {
        size_t begin = 0;
        size_t end = 0;
        // Offsets of each capture group; nullopt for a group that took no part.
        std::vector<std::optional<std::pair<size_t, size_t>>> groups;

        // The text of group i (0 is the whole match); "" for an unset group.
        std::string group(std::string_view subject, size_t i = 0) const;
    };

    // Throws RegexError for a pattern that does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = None);

    // The first match at or after start.
    std::optional<Match> search(std::string_view subject, size_t start = 0) const;
    // A match that begins at the start of the subject.
    std::optional<Match> matchAtStart(std::string_view subject) const;
    // A match of the whole subject.
    std::optional<Match> fullMatch(std::string_view subject) const;
    // Every non-overlapping match, left to right.
    std::vector<Match> findAll(std::string_view subject) const;
    // Every match replaced by replacement (taken literally).
    std::string replaceAll(std::string_view subject, std::string_view replacement) const;
    // The text as a pattern that matches it literally.
    static std::string escape(std::string_view text);

private:
    std::optional<Match> run(std::string_view subject, size_t start, unsigned options) const;

    struct Code;
    std::shared_ptr<const Code> code_;
};

}  // namespace kelo
