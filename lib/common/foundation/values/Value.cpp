/*
 * Converts Values to and from two text forms: JSON, and a printed form with None, True and quoted
 * strings. Both writers recurse over the Value, append to one output string and share the UTF-8
 * decoder and the number layout. Going back, JSON is left to the library's parser, while the
 * printed form is read by a recursive-descent parser that gives nullopt for text it cannot take.
 * The printed form has tuples and sets, which a Value does not, so both are read as lists.
 * Truthiness and display text complete the set of conversions.
 */
#include "lib/common/foundation/values/Value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cctype>

namespace kelo {
namespace {

// Decodes one UTF-8 sequence at text[pos]; a byte that starts no valid
// sequence is consumed alone and reads as U+FFFD.
char32_t decodeUtf8(std::string_view text, size_t& pos) {
    // Goes through unsigned char because a plain char may be signed, and the mask tests and
    // comparisons below need values from 0 to 255.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // Each continuation byte adds six bits. E2 82 AC starts with 2, grows to 0x82 and then to
    // 0x20AC, and pos moves on by 3.
    for (int i = 1; i <= extra; ++i) {
        if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the bytes after it get their own chance: E2
            // followed by 41 reads as U+FFFD and then "A". The writers rely on this step of one
            // byte to tell a bad byte from a real U+FFFD, which takes three.
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    pos += extra + 1;
    return cp;
}

// Needs a code point of at most 0x10FFFF, since four bytes are the longest form it writes. U+00E9
// goes the two-byte way: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives A9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendHex(std::string& out, unsigned value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Starts at the highest digit and keeps leading zeros: 0xE9 with 4 digits gives 00e9. Digits
    // above the requested count would be dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// ---------------------------------------------------------------- JSON text

void writeJsonString(std::string& out, std::string_view text, bool ensureAscii) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t cp = decodeUtf8(text, pos);
        // The continue statements belong to the while loop, so a character with a short escape
        // skips the general handling below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            out += "\\u";
            appendHex(out, cp, 4);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (!ensureAscii) {
            // U+FFFD from fewer than three bytes stands for a broken byte, which is replaced by
            // the encoded U+FFFD. Valid characters are copied from the source unchanged.
            if (cp == 0xFFFD && !(pos - start == 3)) appendUtf8(out, cp);
            else out.append(text.substr(start, pos - start));
        } else if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            out += "\\u";
            appendHex(out, 0xD800 + (v >> 10), 4);
            out += "\\u";
            appendHex(out, 0xDC00 + (v & 0x3FF), 4);
        } else {
            out += "\\u";
            appendHex(out, cp, 4);
        }
    }
    out += '"';
}

std::string jsonNumber(const Value& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // These words are not JSON literals, so parseJsonText does not read them back. They are
        // handled here because formatFloat would write nan and inf.
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        return formatFloat(d);
    }
    // Unsigned values get their own branch because those above the int64_t maximum would turn
    // negative in the line below.
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    return std::to_string(v.get<int64_t>());
}

// Recurses with depth as the indentation level. Without an indent the text stays on one line with
// ", " between items; with one, each item starts a new line and the comma carries no trailing
// blank.
void writeJson(std::string& out, const Value& v, const JsonTextOptions& opt, int depth) {
    // Dereferences opt.indent, so it may be called only when an indent is set. An indent of 0
    // still breaks the lines, just without leading blanks.
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<size_t>(*opt.indent) * static_cast<size_t>(level), ' ');
    };
    switch (v.type()) {
        case Value::value_t::null: out += "null"; return;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Value::value_t::string: writeJsonString(out, v.get_ref<const std::string&>(), opt.ensureAscii); return;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: out += jsonNumber(v); return;
        case Value::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += opt.indent ? "," : ", ";
                first = false;
                if (opt.indent) newline(depth + 1);
                writeJson(out, item, opt, depth + 1);
            }
            if (opt.indent) newline(depth);
            out += ']';
            return;
        }
        case Value::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            // Sorting works on pointers to the entries, so neither keys nor nested values are
            // copied and the object keeps its own order. The pointers hold because v does not
            // change while it is written.
            std::vector<const std::pair<const std::string, Value>*> items;
            items.reserve(v.size());
            for (const auto& item : v.get_ref<const Value::object_t&>()) items.push_back(&item);
            // Keys compare byte by byte, so "B" comes before "a". The same options go down the
            // recursion, so nested objects are sorted too.
            if (opt.sortKeys) {
                std::stable_sort(items.begin(), items.end(),
                                 [](auto* a, auto* b) { return a->first < b->first; });
            }
            out += '{';
            bool first = true;
            for (const auto* item : items) {
                if (!first) out += opt.indent ? "," : ", ";
                first = false;
                if (opt.indent) newline(depth + 1);
                writeJsonString(out, item->first, opt.ensureAscii);
                out += ": ";
                writeJson(out, item->second, opt, depth + 1);
            }
            if (opt.indent) newline(depth);
            out += '}';
            return;
        }
        // Neither kind has a JSON form, so both are written as null and the output stays
        // parseable.
        case Value::value_t::binary:
        case Value::value_t::discarded: out += "null"; return;
    }
}

// ---------------------------------------------------------- printed form

// Characters the printed form writes as escapes although they are valid:
// controls, separators other than the blank, format characters and the like.
bool isPrintable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    // Covers the controls from 0x80, the no-break space 0xA0 and the soft hyphen 0xAD, which would
    // be invisible or misleading if written raw.
    if (cp <= 0xA0 || cp == 0xAD) return false;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
        (cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
        cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xD800 && cp <= 0xF8FF) || cp >= 0xF0000)
        return false;
    return true;
}

void writeQuoted(std::string& out, std::string_view text) {
    const bool hasSingle = text.find('\'') != std::string_view::npos;
    const bool hasDouble = text.find('"') != std::string_view::npos;
    // Single quotes are the default; double quotes are used only when that avoids escaping. The
    // text it's becomes "it's", while a text holding both kinds is put in single quotes with its
    // single quotes escaped.
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    out += quote;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t cp = decodeUtf8(text, pos);
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == 0xFFFD && pos - start != 3) {
            // A byte that is not UTF-8 shows as its own escape.
            out += "\\x";
            // Takes the byte from the source, because cp is only the replacement character here. A
            // lone FF shows as \xff.
            appendHex(out, static_cast<unsigned char>(text[start]), 2);
        } else if (isPrintable(cp)) {
            out.append(text.substr(start, pos - start));
        } else if (cp < 0x100) {
            out += "\\x";
            appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
        } else {
            out += "\\U";
            appendHex(out, cp, 8);
        }
    }
    out += quote;
}

// Strings inside lists and objects are quoted too, so the text 1 and the number 1 look different.
// Objects keep their iteration order, as there is no sorting option here.
void writePrinted(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: out += "None"; return;
        case Value::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
        case Value::value_t::string: writeQuoted(out, v.get_ref<const std::string&>()); return;
        case Value::value_t::number_float: out += formatFloat(v.get<double>()); return;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: out += jsonNumber(v); return;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                writePrinted(out, item);
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                writeQuoted(out, key);
                out += ": ";
                writePrinted(out, item);
            }
            out += '}';
            return;
        }
        case Value::value_t::binary:
        case Value::value_t::discarded: out += "None"; return;
    }
}

// Recursive-descent reader of the printed form.
class PrintedParser {
public:
    // Keeps a view, not a copy, so the text has to outlive the parser. One parser reads one text,
    // because pos_ is not set back.
    explicit PrintedParser(std::string_view text) : text_(text) {}

    std::optional<Value> parseWhole() {
        skipSpace();
        auto value = parseValue(0);
        if (!value) return std::nullopt;
        skipSpace();
        // Anything left after the value makes the whole text invalid: "1 2" gives nullopt, not 1.
        if (pos_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    // Bounds the recursion so that deeply nested input fails instead of exhausting the stack. The
    // outermost value has depth 0, and a value at depth 201 is refused.
    static constexpr int kMaxDepth = 200;

    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r'))
            ++pos_;
    }
    // Blanks are skipped even when c does not follow; that does no harm, because blanks between
    // tokens carry no meaning.
    bool consume(char c) {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool startsWith(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }
    bool wordAt(std::string_view word) const {
        if (!startsWith(word)) return false;
        const size_t end = pos_ + word.size();
        // The word must end here, so "None," is accepted but "Nonesuch" is not. A refused word
        // falls through to parseNumber, which fails on it for lack of digits.
        return end == text_.size() || !(std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_');
    }

    std::optional<Value> parseValue(int depth) {
        if (depth > kMaxDepth) return std::nullopt;
        skipSpace();
        if (pos_ >= text_.size()) return std::nullopt;
        const char c = text_[pos_];
        if (c == '[') return parseSequence(']', depth);
        if (c == '(') return parseSequence(')', depth);
        if (c == '{') return parseBraces(depth);
        if (c == '\'' || c == '"') {
            auto s = parseString();
            if (!s) return std::nullopt;
            return Value(std::move(*s));
        }
        if (wordAt("None")) {
            pos_ += 4;
            return Value(nullptr);
        }
        if (wordAt("True")) {
            pos_ += 4;
            return Value(true);
        }
        if (wordAt("False")) {
            pos_ += 5;
            return Value(false);
        }
        // An empty set needs this spelling because "{}" is an empty object. Only the empty call is
        // read; "set([1])" is refused.
        if (wordAt("set")) {
            pos_ += 3;
            if (!consume('(') || !consume(')')) return std::nullopt;
            return Value::array();
        }
        return parseNumber();
    }

    std::optional<Value> parseSequence(char close, int depth) {
        // Steps over the opening bracket that parseValue has already seen.
        ++pos_;
        Value list = Value::array();
        bool sawComma = false;
        while (true) {
            // Checked before each item, so both an empty sequence and a trailing comma are
            // accepted: "[]" and "[1, ]" are valid, while "[,]" fails in parseValue.
            if (consume(close)) break;
            auto item = parseValue(depth + 1);
            if (!item) return std::nullopt;
            list.push_back(std::move(*item));
            if (consume(',')) {
                sawComma = true;
                continue;
            }
            if (!consume(close)) return std::nullopt;
            break;
        }
        // "(a)" is a parenthesised value, not a tuple.
        if (close == ')' && list.size() == 1 && !sawComma) return list[0];
        return list;
    }

    // The token after the first value decides the kind: a colon makes an object, anything else a
    // set, which is returned as a list in source order with duplicates kept.
    std::optional<Value> parseBraces(int depth) {
        ++pos_;
        if (consume('}')) return Value::object();
        auto first = parseValue(depth + 1);
        if (!first) return std::nullopt;
        if (consume(':')) {
            Value record = Value::object();
            // Objects take string keys only, so "{1: 2}" is refused as a whole.
            if (!first->is_string()) return std::nullopt;
            auto value = parseValue(depth + 1);
            if (!value) return std::nullopt;
            record[first->get<std::string>()] = std::move(*value);
            while (consume(',')) {
                if (consume('}')) return record;
                auto key = parseValue(depth + 1);
                if (!key || !key->is_string() || !consume(':')) return std::nullopt;
                auto item = parseValue(depth + 1);
                if (!item) return std::nullopt;
                // A repeated key overwrites the earlier value: "{'a': 1, 'a': 2}" gives 2 for a.
                record[key->get<std::string>()] = std::move(*item);
            }
            if (!consume('}')) return std::nullopt;
            return record;
        }
        Value set = Value::array({std::move(*first)});
        while (consume(',')) {
            if (consume('}')) return set;
            auto item = parseValue(depth + 1);
            if (!item) return std::nullopt;
            set.push_back(std::move(*item));
        }
        if (!consume('}')) return std::nullopt;
        return set;
    }

    // Takes exactly count digits or fails, and moves pos_ only on success. Eight digits still fit
    // the 32 bits of unsigned.
    std::optional<unsigned> hexDigits(size_t count) {
        if (pos_ + count > text_.size()) return std::nullopt;
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + count, value, 16);
        // from_chars stops at the first character that is not a hex digit, so the end pointer is
        // compared too: "4g" would otherwise pass as 4.
        if (ec != std::errc() || ptr != text_.data() + pos_ + count) return std::nullopt;
        pos_ += count;
        return value;
    }

    std::optional<std::string> parseString() {
        const char quote = text_[pos_++];
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == quote) return out;
            // A raw line break ends the attempt; inside a string it must be written as \n. A
            // backslash right before a line break is different: both are dropped and the text goes
            // on.
            if (c == '\n') return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return std::nullopt;
            const char e = text_[pos_++];
            switch (e) {
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                case '\n': break;
                case 'x': {
                    auto v = hexDigits(2);
                    if (!v) return std::nullopt;
                    // The digits name a code point, not a raw byte: \xe9 adds the two bytes C3 A9.
                    appendUtf8(out, *v);
                    break;
                }
                case 'u': {
                    auto v = hexDigits(4);
                    if (!v) return std::nullopt;
                    appendUtf8(out, *v);
                    break;
                }
                case 'U': {
                    auto v = hexDigits(8);
                    // Eight digits can exceed the Unicode range, so larger values are refused
                    // before appendUtf8, which could not encode them.
                    if (!v || *v > 0x10FFFF) return std::nullopt;
                    appendUtf8(out, *v);
                    break;
                }
                default:
                    // One to three octal digits, the first of them already in e: \101 goes 1, 8,
                    // 65 and gives "A".
                    if (e >= '0' && e <= '7') {
                        unsigned v = static_cast<unsigned>(e - '0');
                        for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7'; ++i)
                            v = v * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                        appendUtf8(out, v);
                    } else {
                        // An unknown escape keeps its backslash, so \d stays two characters.
                        out += '\\';
                        out += e;
                    }
            }
        }
        // The input ended before the closing quote.
        return std::nullopt;
    }

    std::optional<Value> parseNumber() {
        const size_t start = pos_;
        if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
        // Blanks may stand between sign and digits, so "- 5" reads as -5.
        skipSpace();
        const size_t digitsStart = pos_;
        bool isFloat = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Underscores are accepted here and left out of the copy below, so "1_000" is 1000.
            // The scan is loose on purpose-free details such as a second point; from_chars decides
            // what is valid.
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
                ++pos_;
            } else if (c == '.' || c == 'e' || c == 'E') {
                isFloat = true;
                ++pos_;
                if ((c == 'e' || c == 'E') && pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+'))
                    ++pos_;
            } else {
                break;
            }
        }
        // Text without a digit, point or exponent letter in front is refused here, which includes
        // nan and inf.
        if (pos_ == digitsStart) return std::nullopt;
        std::string digits;
        // A plus sign is dropped, because from_chars does not accept one.
        if (text_[start] == '-') digits += '-';
        for (size_t i = digitsStart; i < pos_; ++i)
            if (text_[i] != '_') digits += text_[i];
        if (isFloat) {
            double d = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
            // The whole text must be used, so "1.2.3" fails with the rest left over, and "1e999"
            // fails as out of range.
            if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
            return Value(d);
        }
        int64_t i = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) return Value(i);
        // Positive integers too large for int64_t get a second try as uint64_t, so
        // 9223372036854775808 is still exact. Beyond 18446744073709551615 the parse fails rather
        // than falling back to a rounded double.
        if (digits[0] != '-') {
            uint64_t u = 0;
            auto [uptr, uec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
            if (uec == std::errc() && uptr == digits.data() + digits.size()) return Value(u);
        }
        return std::nullopt;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::string formatFloat(double number) {
    if (std::isnan(number)) return "nan";
    if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
    // Shortest round-trip digits in scientific form, then laid out the way
    // the printed form expects: exponent only below 1e-4 or from 1e16 on.
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), number, std::chars_format::scientific);
    if (ec != std::errc()) return "nan";
    std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
    const size_t ePos = sci.find('e');
    std::string mantissa(sci.substr(0, ePos));
    int exponent = 0;
    // The exponent's plus sign has to be skipped for from_chars, while a minus is read as part of
    // the number: "e+03" gives 3 and "e-05" gives -5.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    std::string sign;
    // The sign is set aside so that digits holds digits only and its length can be compared with
    // decpt. Negative zero keeps its sign and prints as -0.0.
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    const int decpt = exponent + 1;  // position of the point after the first digit
    std::string out = sign;
    // 0.00001 has exponent -5, so decpt is -4 and it prints as 1e-05; 0.0001 has decpt -3 and
    // stays plain. At the other end 1e16 has decpt 17 and prints as 1e+16.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        const int e = decpt - 1;
        out += e < 0 ? '-' : '+';
        const int mag = e < 0 ? -e : e;
        // The exponent has at least two digits, so 7 is written as 07.
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (decpt <= 0) {
        out += "0.";
        // Fills the places between the point and the first digit: 0.00123 has digits 123 and decpt
        // -2, which gives "0." + "00" + "123".
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(decpt) - digits.size(), '0');
        // The added ".0" marks a whole number as a float, so parsePrintedText reads 100.0 back as
        // a double and not as an integer.
        out += ".0";
    } else {
        // The point falls inside the digits: 1234.5 has digits 12345 and decpt 4, so four digits
        // go before it.
        out.append(digits, 0, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<size_t>(decpt), std::string::npos);
    }
    return out;
}

std::string toJsonText(const Value& value, const JsonTextOptions& options) {
    std::string out;
    writeJson(out, value, options, 0);
    return out;
}

std::optional<Value> parseJsonText(std::string_view text) {
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
    // The text "null" is valid and gives a null Value, not nullopt.
    Value parsed = Value::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string toPrintedText(const Value& value) {
    std::string out;
    writePrinted(out, value);
    return out;
}

std::string quotedText(std::string_view text) {
    std::string out;
    writeQuoted(out, text);
    return out;
}

std::string printedSet(const std::vector<std::string>& names) {
    // "{}" would read back as an empty object, so the empty set has its own spelling. Otherwise
    // names are written in the given order and duplicates are not removed.
    if (names.empty()) return "set()";
    std::string out = "{";
    bool first = true;
    for (const auto& name : names) {
        if (!first) out += ", ";
        first = false;
        writeQuoted(out, name);
    }
    out += '}';
    return out;
}

std::optional<Value> parsePrintedText(std::string_view text) { return PrintedParser(text).parseWhole(); }

// Zero, null and empty strings or containers are false. Only emptiness counts for a string, so "0"
// and "false" are true.
bool isTruthy(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return false;
        case Value::value_t::boolean:
            return value.get<bool>();
        case Value::value_t::number_integer:
            return value.get<int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return value.get<uint64_t>() != 0;
        case Value::value_t::number_float:
            // NaN compares unequal to 0.0 and is therefore true.
            return value.get<double>() != 0.0;
        case Value::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Value::value_t::binary:
            return !value.get_binary().empty();
        case Value::value_t::array:
        case Value::value_t::object:
            return !value.empty();
    }
    return true;
}

std::string toDisplayText(const Value& value) {
    // Only a string at the top level goes without quotes: "a" shows as a, but a list holding it
    // shows as ['a'].
    if (value.is_string()) return value.get<std::string>();
    return toPrintedText(value);
}

}  // namespace kelo
