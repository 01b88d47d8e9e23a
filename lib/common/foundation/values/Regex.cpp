/*
 * Wraps PCRE2 so that callers deal in byte offsets and optionals. The constructor compiles a
 * pattern once, and copies of a Regex share that compiled code. The search methods go through
 * run(), which differs between them only in start offset and anchoring options, and replaceAll
 * builds on findAll. A Match holds offsets only, so its group() needs the same subject that was
 * searched.
 */
#include "lib/common/foundation/values/Regex.h"

// Must stand before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kelo {

// Owns the compiled pattern; the last Regex that shares it frees it.
struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, unsigned flags) {
    // Texts from tools and files are not always valid UTF-8; such bytes simply
    // never match instead of failing the search.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
    if (flags & IgnoreCase) options |= PCRE2_CASELESS;
    if (flags & Multiline) options |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                     &offset, nullptr);
    // A null result is the only failure sign; error and offset then say what went wrong and at
    // which position of the pattern.
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw RegexError(std::string(reinterpret_cast<const char*>(message)) + " at position " +
                         std::to_string(offset));
    }
    auto holder = std::make_shared<Code>();
    holder->code = code;
    code_ = std::move(holder);
}

std::string Regex::Match::group(std::string_view subject, size_t i) const {
    if (i == 0) return std::string(subject.substr(begin, end - begin));
    if (i > groups.size() || !groups[i - 1]) return "";
    const auto [b, e] = *groups[i - 1];
    return std::string(subject.substr(b, e - b));
}

std::optional<Regex::Match> Regex::run(std::string_view subject, size_t start, unsigned options) const {
    // A start equal to the size is allowed, since an empty match can still occur at the end.
    if (start > subject.size()) return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    if (!data) throw std::bad_alloc();
    // A positive rc is one more than the highest group that was set. For (a)|(b) on "a" rc is 2,
    // so group 2 lies beyond it and is recorded as nullopt.
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               options, data, nullptr);
    if (rc < 0) {
        pcre2_match_data_free(data);
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        throw RegexError(reinterpret_cast<const char*>(message));
    }
    // The offsets live inside data, so they must be copied into the Match before data is freed.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    uint32_t groups = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    Match match;
    match.begin = ovector[0];
    match.end = ovector[1];
    // Runs over the pattern's groups, not just the set ones, so groups[i - 1] is group i whichever
    // branch matched.
    for (uint32_t g = 1; g <= groups; ++g) {
        if (static_cast<int>(g) < rc && ovector[2 * g] != PCRE2_UNSET)
            match.groups.emplace_back(std::make_pair(ovector[2 * g], ovector[2 * g + 1]));
        else
            match.groups.emplace_back(std::nullopt);
    }
    pcre2_match_data_free(data);
    return match;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
    return run(subject, start, 0);
}

std::optional<Regex::Match> Regex::matchAtStart(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullMatch(std::string_view subject) const {
    // Anchoring the end makes the engine try further alternatives: a|ab covers "ab" although a
    // alone matches first.
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::findAll(std::string_view subject) const {
    std::vector<Match> all;
    size_t start = 0;
    while (start <= subject.size()) {
        auto match = run(subject, start, 0);
        if (!match) break;
        all.push_back(*match);
        // An empty match moves on by one character (a whole UTF-8 sequence).
        if (match->end == match->begin) {
            // Without this step the same empty match would be found forever. x* on "ab" gives
            // empty matches at 0, 1 and 2; then start is 3 and the loop ends.
            size_t next = match->end + 1;
            while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
            start = next;
        } else {
            start = match->end;
        }
    }
    return all;
}

std::string Regex::escape(std::string_view text) {
    static constexpr std::string_view special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        // Puts a backslash before special characters, so "a.b" becomes "a\.b".
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
    std::string out;
    size_t copied = 0;
    for (const auto& match : findAll(subject)) {
        // Copies the text between the previous match and this one: \d+ replaced by # turns "a1b22"
        // into "a#b#".
        out.append(subject.substr(copied, match.begin - copied));
        out.append(replacement);
        copied = match.end;
    }
    out.append(subject.substr(copied));
    return out;
}

}  // namespace kelo
