/*
 * Types configuration text and writes mappings back out as INI text. Typing runs as a chain:
 * formatString tries booleans, then integers, then floats, and falls back to the text itself. A
 * float text is first accepted by floatBody and only then read by parseFloat, which checks no
 * syntax of its own. formatIniStr goes the other way and throws on keys that would not read back
 * as themselves. The remaining helpers work on UTF-8 bytes, hex text and separated lists. Nothing
 * is stored between calls, and trimmed or shortened views point into the caller's text, which must
 * outlive them.
 */
#include "lib/common/foundation/values/CommonUtil.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <cmath>
#include <ctime>
#include <limits>

namespace kelo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view stripSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A decimal float as the configuration files write it; the body without its
// surrounding blanks, or nullopt.
std::optional<std::string_view> floatBody(std::string_view text) {
    // The sign stays in the returned body, because parseFloat applies it; only the outer blanks
    // go.
    const std::string_view body = stripSpace(text);
    std::string_view rest = body;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    const std::string word = lower(rest);
    if (word == "nan" || word == "inf" || word == "infinity") return body;
    size_t i = 0;
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." alone
    // fails.
    size_t digits = 0;
    while (i < rest.size() && isDigit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && isDigit(rest[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        // An exponent needs a digit of its own: "1e5" and "1e+5" pass, "1e" and "1e+" do not.
        size_t exponent = 0;
        while (i < rest.size() && isDigit(rest[i])) ++i, ++exponent;
        if (exponent == 0) return std::nullopt;
    }
    // Left-over characters refuse the text as a whole, so "12V" is no float.
    if (i != rest.size()) return std::nullopt;
    return body;
}

// Expects a body that floatBody or isInteger has accepted. The sign is taken off by hand, since
// std::from_chars refuses a leading "+", and put back at the end.
double parseFloat(std::string_view body) {
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const std::string word = lower(body);
    double value = 0;
    if (word == "nan") value = std::numeric_limits<double>::quiet_NaN();
    else if (word == "inf" || word == "infinity") value = std::numeric_limits<double>::infinity();
    else {
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        (void)end;
        // std::from_chars leaves value untouched on a range error, so it has to be set here.
        // "1e-400" has a minus behind its "e" and becomes 0.0; "1e400" becomes infinity.
        if (ec == std::errc::result_out_of_range) {
            // Too large becomes infinity, too small zero, as the readers of
            // these files expect of a float text.
            const size_t e = word.find('e');
            const bool tiny = e != std::string::npos && word.find('-', e) != std::string::npos;
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        }
    }
    return negative ? -value : value;
}

// -1 marks a character that is no hex digit; decodeString tests for it before joining two digits
// into a byte.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool CommonUtil::allDigits(std::string_view text) {
    // Without this test the loop would accept an empty text as a number.
    if (text.empty()) return false;
    for (char c : text)
        if (!isDigit(c)) return false;
    return true;
}

bool CommonUtil::verifyNumeric(std::string_view text, std::optional<int64_t> lower, std::optional<int64_t> upper) {
    if (!allDigits(text)) return false;
    // Digits only, so the float form is exact for every number a bound can
    // be compared with sensibly and only rounds texts far beyond int64.
    double number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    // Both bounds are exclusive: with a lower bound of 5, "5" fails and "6" passes.
    if (lower && !(number > static_cast<double>(*lower))) return false;
    if (upper && !(number < static_cast<double>(*upper))) return false;
    return true;
}

int64_t CommonUtil::getCurrentTime() { return static_cast<int64_t>(std::time(nullptr)); }

bool CommonUtil::isInteger(std::string_view text) {
    // One minus may go, and digits must remain, so "-" alone is refused. A plus is refused too,
    // which is why formatNumericFromString turns "+5" into the float 5.0.
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return allDigits(text);
}

bool CommonUtil::isFloat(std::string_view text) { return floatBody(text).has_value(); }

bool CommonUtil::isJson(std::string_view text) { return parseJsonText(text).has_value(); }

Value CommonUtil::formatBoolFromString(const std::string& text) {
    const std::string word = lower(text);
    if (word == "true") return true;
    if (word == "false") return false;
    // The text goes back in its own case; the lowered copy serves the comparison alone.
    return text;
}

std::optional<Value> CommonUtil::integerValue(std::string_view text) {
    const char* end = text.data() + text.size();
    int64_t signedValue = 0;
    const auto [p, ec] = std::from_chars(text.data(), end, signedValue);
    // Reaching the end matters, as std::from_chars would otherwise read "12ab" as 12.
    if (ec == std::errc() && p == end) return Value(signedValue);
    uint64_t unsignedValue = 0;
    // Reached by numbers above INT64_MAX, such as 9223372036854775808. A negative number below the
    // signed range fails here too, because the unsigned read takes no minus.
    const auto [q, ec2] = std::from_chars(text.data(), end, unsignedValue);
    if (ec2 == std::errc() && q == end) return Value(unsignedValue);
    return std::nullopt;
}

Value CommonUtil::formatNumericFromString(const std::string& text) {
    // Integers must be tried first: "10" is also a valid float body and would turn into 10.0.
    if (isInteger(text)) {
        if (auto number = integerValue(text)) return *std::move(number);
        return parseFloat(text);  // beyond 64 bits: the nearest float
    }
    // Blanks are accepted here but not by isInteger, so " 10 " gives the float 10.0 and not an
    // integer.
    if (const auto body = floatBody(text)) return parseFloat(*body);
    return text;
}

Value CommonUtil::formatString(const std::string& text) {
    if (text.empty()) return text;
    Value typed = formatBoolFromString(text);
    // The returned type tells whether the text was a boolean; a text result means it was not.
    if (typed.is_boolean()) return typed;
    return formatNumericFromString(text);
}

// Calls itself for each object value, so a section's entries are written by the same loop under
// its header. A mapping that is no object gives an empty text.
std::string CommonUtil::formatIniStr(const Value& mapping) {
    std::string out;
    if (!mapping.is_object()) return out;
    // The length is passed because the literal holds a NUL. Line feeds are left out on purpose:
    // the loop below can carry them.
    const std::string_view lineEnds("\r\0", 2);
    for (const auto& [key, value] : mapping.items()) {
        if (value.is_object()) {
            if (breaksIniLine(key)) throw std::invalid_argument("INI section name with a line end: " + key);
            out += "[" + key + "]\n";
            out += formatIniStr(value);
            out += "\n";
            continue;
        }
        if (const auto fault = iniKeyFault(key))
            throw std::invalid_argument("INI key " + quotedText(key) + " " + std::string(*fault));
        const std::string text = toDisplayText(value);
        if (text.find_first_of(lineEnds) != std::string::npos)
            throw std::invalid_argument("INI value with a carriage return or NUL under " + key);
        out += key + "=";
        // "a\nb" is written as "a", a line feed, a tab and "b", which marks the second line as a
        // continuation.
        for (const char c : text) {
            out.push_back(c);
            if (c == '\n') out.push_back('\t');
        }
        out += "\n";
    }
    return out;
}

bool CommonUtil::breaksIniLine(std::string_view text) {
    // With the explicit length 3 the NUL belongs to the searched set; a plain literal would end
    // before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string_view> CommonUtil::iniKeyFault(std::string_view key) {
    // The empty test has to come first, since the last test calls front(). Each result is worded
    // to follow the key's name in formatIniStr's message.
    if (key.empty()) return "is empty";
    if (breaksIniLine(key)) return "holds a line end";
    if (key.find_first_of("[]") != std::string_view::npos) return "holds \"[\" or \"]\"";
    if (key.find_first_of("=:") != std::string_view::npos) return "holds \"=\" or \":\"";
    if (trimBlanks(key).size() != key.size()) return "begins or ends with a blank";
    if (key.front() == ';' || key.front() == '#') return "begins with \";\" or \"#\"";
    return std::nullopt;
}

size_t CommonUtil::utf8Length(std::string_view text) {
    // Continuation bytes have the top bits 10, so counting the other bytes counts characters: "é"
    // has two bytes and counts once. The text is not validated.
    size_t characters = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    return characters;
}

// Stops at the first byte of the character after the last wanted one, so that one keeps its
// continuation bytes. For "aéb" and 2 it stops at byte 3 and returns "aé"; a shorter text comes
// back whole.
std::string_view CommonUtil::utf8Prefix(std::string_view text, size_t characters) {
    size_t at = 0;
    for (size_t seen = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (seen == characters) break;
        ++seen;
    }
    return text.substr(0, at);
}

bool CommonUtil::isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t cp = 0;
        // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those from 0xF5 on lie
        // past U+10FFFF, so none of them has a length here.
        if (b >= 0xC2 && b <= 0xDF) length = 2, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) length = 3, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4) length = 4, cp = b & 0x07;
        else return false;
        // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
        // inside the bytes.
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// "Hi" gives "48 69", which decodeString turns back into "Hi".
std::string CommonUtil::encodeString(std::string_view text) {
    if (text.empty() || !isValidUtf8(text)) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        if (!out.empty()) out.push_back(' ');
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string CommonUtil::decodeString(std::string_view text) {
    if (text.empty()) return "";
    std::string bytes;
    bytes.reserve(text.size() / 3 + 1);
    size_t i = 0;
    // A blank at the very end leaves i equal to the size, which makes one more empty piece; empty
    // pieces add no bytes and are no error.
    while (i <= text.size()) {
        size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        // One piece: hex pairs, white space (other than the separating blank)
        // allowed between pairs.
        size_t k = i;
        while (k < end) {
            if (isSpace(text[k])) {
                ++k;
                continue;
            }
            // A single digit left at the end of a piece makes the whole text count as not encoded.
            if (k + 1 >= end) return "";
            const int high = hexDigit(text[k]);
            const int low = hexDigit(text[k + 1]);
            if (high < 0 || low < 0) return "";
            bytes.push_back(static_cast<char>((high << 4) | low));
            k += 2;
        }
        i = end + 1;
    }
    if (bytes.empty() || !isValidUtf8(bytes)) return "";
    return bytes;
}

std::string_view CommonUtil::trimBlanks(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // For blanks alone there is no first position, and substr would throw on npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> CommonUtil::httpListLowered(std::string_view value) {
    std::vector<std::string> elements;
    for (std::string& element : splitText(value, ',')) {
        // In an element of blanks both searches give npos: this erase clears it, and the next one
        // starts at npos + 1, which is 0. " Gzip , ,br" therefore gives "gzip" and "br".
        element.erase(0, element.find_first_not_of(" \t"));
        element.erase(element.find_last_not_of(" \t") + 1);
        if (element.empty()) continue;
        std::transform(element.begin(), element.end(), element.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        elements.push_back(std::move(element));
    }
    return elements;
}

std::vector<std::string> CommonUtil::splitText(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        parts.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    // The rest behind the last separator is added even when empty, so the result has at least one
    // element.
    parts.emplace_back(text.substr(start));
    return parts;
}

}  // namespace kelo
