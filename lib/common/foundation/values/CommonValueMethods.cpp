// Value and text helpers: conversions, hex, bits, divisions, percentages,
// key/value text of tool output, sorting. They use values alone.
#include "lib/common/foundation/values/CommonValueMethods.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelo {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a copy, so the result stays valid after the text it was cut from is gone.
std::string strip(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// Truthiness as the callers' data means it: null, false, 0, "" and empty
// containers are false.
bool truthy(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return false;
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer: return v.get<int64_t>() != 0;
        case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        // NaN counts as true, since it compares unequal to 0.0.
        case Value::value_t::number_float: return v.get<double>() != 0.0;
        case Value::value_t::string:
        case Value::value_t::array:
        case Value::value_t::object: return !v.empty();
        default: return true;
    }
}

// Writes one code point as UTF-8: the lead byte holds the top bits, each further byte six more.
// U+00E9 becomes 0xC3 0xA9. The value is not checked, so callers must not pass surrogates or
// numbers past U+10FFFF.
void appendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes valid UTF-8 sequences, dropping invalid bytes.
std::vector<char32_t> codePoints(std::string_view text, bool dropInvalid) {
    std::vector<char32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte alone decides the length; 0 marks a byte that cannot begin a sequence.
        size_t length = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                               : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        // The size test stands before substr, which would otherwise shorten the piece silently.
        // isValidUtf8 then refuses wrong continuation bytes, overlong forms and surrogates.
        if (length == 0 || i + length > text.size() || !CommonUtil::isValidUtf8(text.substr(i, length))) {
            if (!dropInvalid) throw InvalidValueError("invalid UTF-8 byte at position " + std::to_string(i));
            // Skips one byte and not the supposed length, so a good character right behind a
            // damaged lead byte is kept: 0xC3 0x41 still gives "A".
            ++i;
            continue;
        }
        // Strips the length marker from the lead byte; the loop below appends six bits per
        // continuation byte.
        char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += length;
    }
    return out;
}

std::string fromCodePoints(const std::vector<char32_t>& cps) {
    std::string out;
    for (char32_t cp : cps) appendCodePoint(out, cp);
    return out;
}

// Rounds by printing and reading back, so the result is the double nearest to the printed decimal.
// 2.675 to two places gives 2.67, because the stored value lies just below 2.675. Places outside 0
// to 17 are clamped.
double roundTo(double value, int places) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(places, 0, 17), value);
    return std::strtod(buffer, nullptr);
}

// int() of a number or a decimal text.
int64_t toWhole(const Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // NaN and the infinities have no integer form, and casting them would be undefined
        // behaviour.
        if (!std::isfinite(d)) throw InvalidValueError("cannot convert float " + formatFloat(d) + " to integer");
        // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        // Text must be a whole number once blanks and a leading plus are gone: " +12 " gives 12,
        // while "12.5" throws although the float 12.5 is accepted. std::from_chars takes no plus,
        // so it is removed first.
        std::string text = strip(v.get_ref<const std::string&>());
        if (!text.empty() && text.front() == '+') text.erase(0, 1);
        int64_t n = 0;
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) return n;
    }
    // Null, lists and objects end here as well.
    throw InvalidValueError("invalid literal for int(): " + toPrintedText(v));
}

// C++ division cuts toward zero, so one is subtracted when there is a remainder and the signs
// differ: -7 / 2 gives -3 with remainder -1, hence -4. The divisor must not be 0.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Walks the members of sub depth first and replaces each object that holds a reference under key
// with a copy of the content it points to. The expanding list holds the pointers being expanded on
// the way to the current member.
void inlineReferences(Value& document, Value& sub, std::string_view key, std::vector<std::string>& expanding) {
    for (auto it = sub.begin(); it != sub.end(); ++it) {
        Value& member = it.value();
        // Lists are passed over, so references inside list elements stay as they are.
        if (!member.is_object()) continue;
        inlineReferences(document, member, key, expanding);
        const auto ref = member.find(std::string(key));
        if (ref == member.end() || !ref->is_string() || ref->get_ref<const std::string&>().empty()) continue;
        // The pointer text is copied because the assignment to member below destroys the object
        // that ref points into.
        const std::string pointer = ref->get<std::string>();
        // A reference that leads back into what it is being expanded for
        // would never end.
        if (std::find(expanding.begin(), expanding.end(), pointer) != expanding.end())
            throw KeloException("Circular reference: " + pointer);
        // The whole member is replaced, so whatever stood beside the reference is lost. When the
        // circular check above throws, replacements made before it remain in the caller's data.
        member = CommonValueMethods::getPointerContent(document, pointer);
        // The pointer is on the list only while its own content is expanded. Taking it off
        // afterwards lets two neighbouring members refer to the same target without counting as a
        // circle.
        expanding.push_back(pointer);
        inlineReferences(document, member, key, expanding);
        expanding.pop_back();
    }
}

}  // namespace

Value CommonValueMethods::getJsonError(int64_t status, Value message) {
    Value reply = Value::object();
    reply["status"] = status;
    reply["message"] = std::move(message);
    return reply;
}

// Turns the result forms of collectors into one reply of status and message. Null gives the
// default status with an empty message, and an object is taken for a finished reply and returned
// unchanged.
Value CommonValueMethods::getJsonErrorByArray(const Value& result, int64_t defaultStatus) {
    if (result.is_null()) return getJsonError(defaultStatus, "");
    if (result.is_object()) return result;
    // A boolean code counts as the integer it stands for (False 0, True 1),
    // as results built by older collectors rely on.
    if (result.is_array() && result.size() > 1 && (result[0].is_number_integer() || result[0].is_boolean())) {
        const int64_t code = result[0].is_boolean() ? (result[0].get<bool>() ? 1 : 0) : result[0].get<int64_t>();
        // Codes other than the ones named below are reported as ERROR. Success, 0 or OK, takes the
        // caller's default status, so [0, data] gives that status with data as the message.
        int64_t status = ERROR;
        if (code == 0 || code == OK) status = defaultStatus;
        else if (code == NOT_EXIST) status = NOT_EXIST;
        else if (code == RfErrorCode::RUNTIME_ENV_ERROR) status = RfErrorCode::RUNTIME_ENV_ERROR;
        return getJsonError(status, result[1]);
    }
    // Also reached by lists with fewer than two elements or without a leading integer or boolean;
    // they become the message as a whole.
    return getJsonError(defaultStatus, result);
}

// Replaces character by character, so the length stays the same and "\r\n" becomes two spaces.
std::string CommonValueMethods::replaceBlank(const Value& value) {
    std::string text = toDisplayText(value);
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}


// Finds the text behind key1 and, with key2, cuts it further. With isFind, key1 is plain text and
// the value runs to the end of the whole text; otherwise key1 is a pattern, tried line by line,
// and the value ends with its line. "Temp: 45 C" with "Temp:" and "C" gives "45" when lastMatch is
// off.
std::optional<std::string> CommonValueMethods::getValueByKey(const std::optional<std::string>& text,
                                                        const std::optional<std::string>& key1,
                                                        const std::optional<std::string>& key2, bool lastMatch,
                                                        bool isFind) {
    if (!text || !key1) return std::nullopt;
    std::string value;
    if (isFind) {
        const size_t at = text->find(*key1);
        if (at == std::string::npos) return std::nullopt;
        value = strip(std::string_view(*text).substr(at + key1->size()));
    } else {
        std::optional<Regex> pattern;
        try {
            pattern.emplace(*key1);
        } catch (const RegexError&) {
            // A pattern that does not compile is treated like a key that is not there.
            return std::nullopt;
        }
        bool found = false;
        size_t start = 0;
        // The comparison includes the size itself, so an empty text still counts as one empty line
        // that a pattern may match.
        while (start <= text->size() && !found) {
            size_t end = text->find_first_of("\r\n", start);
            if (end == std::string::npos) end = text->size();
            const std::string_view line = std::string_view(*text).substr(start, end - start);
            const auto matches = pattern->findAll(line);
            if (!matches.empty()) {
                // Starts behind the last match in the line, so with several hits only the rest
                // after the final one is returned. The first matching line ends the search.
                value = strip(line.substr(matches.back().end));
                found = true;
            }
            // Takes "\r\n" as one line end; otherwise an extra empty line would appear between the
            // two, and a pattern such as "^$" could match it.
            if (end < text->size() && (*text)[end] == '\r' && end + 1 < text->size() && (*text)[end + 1] == '\n')
                ++end;
            start = end + 1;
        }
        if (!found) return std::nullopt;
    }
    if (!key2) return value;
    const size_t at = value.find(*key2);
    // A missing key2 is no failure: the value is returned uncut. Unlike key1, key2 is searched as
    // plain text in both modes.
    if (at == std::string::npos) return value;
    if (!lastMatch) return strip(std::string_view(value).substr(0, at));
    return strip(std::string_view(value).substr(at + 1));
}

std::optional<std::string> CommonValueMethods::parseKeyColonValue(const std::optional<std::string>& text,
                                                             const std::string& key) {
    auto value = getValueByKey(text, key);
    // Removes one colon only: "Speed : 10" with the key "Speed" gives "10", and "IP: ::1" with
    // "IP" keeps the address "::1".
    if (value && !value->empty() && value->front() == ':') *value = strip(std::string_view(*value).substr(1));
    return value;
}

// Tries the forms in a fixed order: digits alone, hex after "0x", digits with commas, then the
// first line that begins with a digit. Text that fits none is returned unchanged, but a bad hex
// text throws. Values that are not text pass through.
Value CommonValueMethods::getIntValuefromStr(const Value& value) {
    if (!value.is_string()) return value;
    const std::string& text = value.get_ref<const std::string&>();
    // Beyond 64 bits the text stays as it is.
    auto number = [&](std::string_view digits) { return CommonUtil::integerValue(digits).value_or(value); };
    if (CommonUtil::allDigits(text)) return number(text);
    if (text.rfind("0x", 0) == 0) {
        const std::string_view hex = std::string_view(text).substr(2);
        uint64_t n = 0;
        const auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
        // Covers "0x" alone, characters that are no hex digits, and numbers beyond 64 bits.
        if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size())
            throw InvalidValueError("invalid literal for int() with base 16: " + quotedText(text));
        // Stored as signed where it fits, in line with integerValue; "0x1F" gives 31.
        if (n <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n);
        return n;
    }
    if (text.find(',') != std::string::npos) {
        std::string plain;
        for (char c : text)
            if (c != ',') plain.push_back(c);
        // "1,024" gives 1024. A text with a comma is settled here and never reaches the line
        // search below, so "12 a, b" stays as it is.
        return CommonUtil::allDigits(plain) ? number(plain) : value;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t digits = start;
        while (digits < end && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // Digits count only at the very start of a line: "abc\n42 rpm" gives 42, while a blank in
        // front of the digits hides them.
        if (digits > start) return number(std::string_view(text).substr(start, digits - start));
        start = end + 1;
    }
    return value;
}

Value CommonValueMethods::getFloatValuefromStr(const Value& value) {
    if (!value.is_string()) return value;
    std::string_view text = value.get_ref<const std::string&>();
    // Only a unit after the number goes ("12.5W"); letters inside would make
    // "1e3" read as 13.
    while (!text.empty() && std::isalpha(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // The sign is cut from body for the checks alone; text keeps it for the conversion.
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    const size_t point = body.find('.');
    const std::string_view whole = body.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
    // Digits are required on both sides of a point, so "5.", ".5" and "1e3" come back unchanged.
    // So does "12.5 W", because the blank before the unit remains.
    if (!CommonUtil::allDigits(whole) || (point != std::string_view::npos && !CommonUtil::allDigits(fraction))) return value;
    std::string number(text);
    // std::from_chars reads a minus but refuses a plus. The text cannot be empty here, as the
    // digit check above has passed. "12.346W" ends up as 12.35.
    if (number.front() == '+') number.erase(0, 1);
    double d = 0;
    std::from_chars(number.data(), number.data() + number.size(), d);
    return roundTo(d, 2);
}

std::optional<std::string> CommonValueMethods::arrayToStr(const std::vector<int64_t>& values) {
    std::vector<char32_t> cps;
    for (int64_t v : values) {
        // A zero ends the text, as in a C string: [72, 105, 0, 88] gives "Hi".
        if (v == 0) break;
        // Values outside 1 to 254 are left out without an error. The others are code points, not
        // raw bytes, so 233 becomes "é" in two bytes.
        if (v >= 1 && v <= 254) cps.push_back(static_cast<char32_t>(v));
    }
    // Wider than isSpace above: it also takes the separators 0x1C to 0x1F, the next-line character
    // and the no-break space.
    auto blank = [](char32_t c) {
        return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
    };
    size_t b = 0, e = cps.size();
    while (b < e && blank(cps[b])) ++b;
    while (e > b && blank(cps[e - 1])) --e;
    // Nothing but blanks counts as no text at all, not as an empty one.
    if (b == e) return std::nullopt;
    return fromCodePoints(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(b),
                                                cps.begin() + static_cast<std::ptrdiff_t>(e)));
}

// One number per character and not per byte: "é" gives [233]. Invalid bytes are dropped and no
// closing zero is added.
std::vector<int64_t> CommonValueMethods::strToarray(std::string_view text) {
    std::vector<int64_t> out;
    for (char32_t cp : codePoints(text, true)) out.push_back(static_cast<int64_t>(cp));
    return out;
}

std::string CommonValueMethods::getHexString(const std::optional<Bytes>& bytes) {
    if (!bytes) return "";
    return getHexString(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string CommonValueMethods::getHexString(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would give a negative index into the digit table.
    // The bytes 0x0A 0xFF give "0aff".
    for (const unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string CommonValueMethods::changeToStr(const Value& value) {
    if (value.is_null()) return "";
    return toDisplayText(value);
}

// Invalid bytes vanish without an error: 0x41 0xFF 0x42 gives "AB". Use changeUnicodeToStr where
// damaged input has to be noticed.
std::string CommonValueMethods::changeToStr(const Bytes& bytes) {
    return fromCodePoints(codePoints(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true));
}

// Null stays apart from empty: it gives nullopt, while an empty display text gives an empty byte
// list.
std::optional<CommonValueMethods::Bytes> CommonValueMethods::changeToBytes(const Value& value) {
    if (value.is_null()) return std::nullopt;
    const std::string text = toDisplayText(value);
    return Bytes(text.begin(), text.end());
}

Value CommonValueMethods::changeUnicodeToStr(const Value& value) {
    if (value.is_null() || value.is_string()) return value;
    return toDisplayText(value);
}

std::string CommonValueMethods::changeUnicodeToStr(const Bytes& bytes, std::string_view codeType) {
    // Case, hyphens and underscores do not count, so "UTF-8", "utf_8" and "utf8" name the same
    // encoding.
    std::string type;
    for (char c : codeType)
        if (c != '-' && c != '_') type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (type == "utf8") {
        if (!CommonUtil::isValidUtf8(raw)) throw InvalidValueError("'utf-8' codec can't decode the bytes");
        return std::string(raw);
    }
    if (type == "ascii") {
        for (uint8_t b : bytes)
            if (b >= 0x80) throw InvalidValueError("'ascii' codec can't decode the bytes");
        return std::string(raw);
    }
    if (type == "latin1" || type == "iso88591") {
        std::string out;
        // In Latin-1 a byte's value is its code point, so no byte is refused; those from 0x80 on
        // grow to two bytes of UTF-8.
        for (uint8_t b : bytes) appendCodePoint(out, b);
        return out;
    }
    throw InvalidValueError("unknown encoding: " + std::string(codeType));
}

// Null, 0 and empty lists give "No"; any other number, negative ones included, gives "Yes".
std::string CommonValueMethods::changeValueToStr(const Value& value) { return truthy(value) ? "Yes" : "No"; }

std::string CommonValueMethods::removePrefix(const Value& text, const Value& prefix) {
    if (!text.is_string() || !prefix.is_string())
        throw InvalidTypeError("Invalid parameter type, expected type is str.");
    const std::string& t = text.get_ref<const std::string&>();
    const std::string& p = prefix.get_ref<const std::string&>();
    // rfind with position 0 compares only at the start. The prefix goes once: "ababc" without "ab"
    // is "abc".
    return t.rfind(p, 0) == 0 ? t.substr(p.size()) : t;
}

std::pair<std::string, std::string> CommonValueMethods::getIPandPort(std::string_view address) {
    static const Regex bracketed(R"(\[(.*)\]:(\d+))");
    if (const auto m = bracketed.search(address)) return {strip(m->group(address, 1)), strip(m->group(address, 2))};
    // Exactly one colon means host and port; more mean an IPv6 address, whose own colons must not
    // be taken for the port separator.
    const size_t colons = static_cast<size_t>(std::count(address.begin(), address.end(), ':'));
    if (colons == 1) {
        const size_t at = address.rfind(':');
        return {strip(address.substr(0, at)), strip(address.substr(at + 1))};
    }
    // Cuts one character from each end, so the brackets have to be the outermost characters, as in
    // "[::1]".
    if (colons > 1 && address.find('[') != std::string_view::npos && address.size() >= 2)
        return {strip(address.substr(1, address.size() - 2)), ""};
    return {strip(address), ""};
}

int64_t CommonValueMethods::getBinIP(std::string_view dottedIPv4) {
    int64_t result = 0;
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = dottedIPv4.find('.', start);
        const std::string_view part =
            dottedIPv4.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        int64_t n = 0;
        const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // allDigits keeps out empty parts and the minus that std::from_chars would take. The part
        // is counted last in the condition, so a fifth one throws before it reaches the result.
        if (!CommonUtil::allDigits(part) || ec != std::errc() || p != part.data() + part.size() || ++parts > 4)
            throw InvalidValueError("invalid IPv4 address: " + quotedText(dottedIPv4));
        result = result * 256 + n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) throw InvalidValueError("invalid IPv4 address: " + quotedText(dottedIPv4));
    return result;
}

// Keeps the names whose beginning matches the pattern and which are not in baseList, in their
// given order, duplicates included. A pattern error is not caught here, unlike in getValueByKey.
std::vector<std::string> CommonValueMethods::getSpecialFile(const std::vector<std::string>& names, std::string_view pattern,
                                                       const std::optional<std::vector<std::string>>& baseList) {
    const Regex regex(pattern);
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (!regex.matchAtStart(name)) continue;
        if (baseList && std::find(baseList->begin(), baseList->end(), name) != baseList->end()) continue;
        out.push_back(name);
    }
    return out;
}


int64_t CommonValueMethods::getBit(int position) {
    // Position 63 would be the sign bit of int64_t, so 62 is the highest; results are always
    // positive.
    if (position < 0 || position > 62) throw InvalidValueError("bit position out of range");
    return int64_t{1} << position;
}

int64_t CommonValueMethods::SetBit(int64_t value, int position, int64_t bitValue) {
    // Checked before the position, so a bit value other than 0 or 1 returns the input even when
    // the position is out of range.
    if (bitValue != 0 && bitValue != 1) return value;
    const int64_t mask = getBit(position);
    // SetBit(5, 1, 1) gives 7 and SetBit(5, 0, 0) gives 4.
    return bitValue ? (value | mask) : (value & ~mask);
}

int64_t CommonValueMethods::ceilDivision(const Value& dividend, const Value& divisor) {
    // Both operands are cut to whole numbers before dividing, so a dividend of 7.9 counts as 7.
    const int64_t a = toWhole(dividend);
    const int64_t b = toWhole(divisor);
    if (b == 0) return 0;
    // For a positive divisor, adding b - 1 before flooring rounds up: 7 by 2 is floorDiv(8, 2) =
    // 4. Flooring is needed for negative dividends: -6 by 4 is floorDiv(-3, 4) = -1, where plain
    // division would give 0.
    return floorDiv(a + b - 1, b);
}

std::optional<double> CommonValueMethods::calcPercent(const Value& dividend, const Value& divisor, int precision) {
    const int64_t a = toWhole(dividend);
    const int64_t b = toWhole(divisor);
    // No percentage exists for a divisor of 0, so the answer is nullopt, where ceilDivision
    // answers 0.
    if (b == 0) return std::nullopt;
    const double percent = roundTo(static_cast<double>(a) / static_cast<double>(b) * 100.0, precision);
    // Clamped after rounding: 5 of 4 gives 100 and not 125, and a negative share gives 0. 1 of 3
    // with precision 2 gives 33.33.
    return std::clamp(percent, 0.0, 100.0);
}

Value CommonValueMethods::convertdBmToMw(const Value& dBm) {
    if (!dBm.is_number()) return dBm;
    // Milliwatts are 10 to the power of dBm / 10: 0 gives 1.0 and 20 gives 100.0. With two places
    // kept, weak signals vanish: -30 gives 0.0.
    return roundTo(std::pow(10.0, dBm.get<double>() / 10.0), 2);
}

Value CommonValueMethods::stripSizeDDF2KB(const Value& code) {
    if (!code.is_number_integer()) return Value();
    const int64_t c = code.get<int64_t>();
    // 255 and negative codes have no size and give null, like values that are no integers.
    if (c == 255 || c < 0) return Value();
    if (c == 0) return 0.5;
    // Code c stands for 2 to the power of c - 1, so 1 gives 1 and 8 gives 128. The shift goes up
    // to 62, the last that fits a signed 64-bit integer; larger codes continue as floats.
    if (c - 1 < 63) return int64_t{1} << (c - 1);
    return std::ldexp(1.0, static_cast<int>(c - 1));
}

std::string CommonValueMethods::num2driveLetter(const Value& num) {
    // Unsigned values are tested on their own because those above INT64_MAX would not fit the
    // signed n used below.
    const bool fits = num.is_number_unsigned() ? num.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)
                                               : num.is_number_integer() && num.get<int64_t>() >= 0;
    if (!fits) throw InvalidTypeError("num must be an integer greater than or equal to 0");
    // The kernel's names: a … z, aa … zz, aaa …
    int64_t n = num.get<int64_t>();
    std::string letters;
    // Runs at least once, so 0 gives "a". The last letter is found first, hence the insertion at
    // the front.
    do {
        letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
        // One is subtracted because no letter stands for an empty place: 26 gives "a", then 26 /
        // 26 - 1 = 0 gives another "a", so "aa". 25 gives "z", and -1 ends the loop.
        n = n / 26 - 1;
    } while (n >= 0);
    return "/dev/sd" + letters;
}

void CommonValueMethods::popNotExistItems(Value& mapping, const std::vector<std::string>& keys) {
    if (!mapping.is_object()) return;
    // Names are collected first, since erasing during the walk would invalidate its iterator. Keys
    // the mapping lacks are not added.
    std::vector<std::string> drop;
    for (const auto& [name, value] : mapping.items()) {
        (void)value;
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) drop.push_back(name);
    }
    for (const auto& name : drop) mapping.erase(name);
}

void CommonValueMethods::listSort(Value& list) {
    if (!list.is_array() || list.empty()) return;
    // The first element decides how the whole list is sorted.
    if (list.front().is_object()) {
        auto keysOf = [](const Value& v) {
            std::vector<std::string> keys;
            if (v.is_object())
                for (const auto& [name, value] : v.items()) {
                    (void)value;
                    keys.push_back(name);
                }
            // Sorting the names makes the comparison independent of the order in which an object
            // holds its members.
            std::sort(keys.begin(), keys.end());
            return keys;
        };
        // Only member names are compared, not values, so objects with the same names keep their
        // order. An element that is no object has no names and moves to the front.
        std::stable_sort(list.begin(), list.end(),
                         [&](const Value& a, const Value& b) { return keysOf(a) < keysOf(b); });
        return;
    }
    std::stable_sort(list.begin(), list.end(), [](const Value& a, const Value& b) { return a < b; });
}

Value CommonValueMethods::getJsonInfo(const Value& attributes) {
    static constexpr std::string_view kVendorPrefix = "OEM_Tovane_";
    Value info = Value::object();
    if (!attributes.is_object()) return info;
    for (const auto& [name, value] : attributes.items()) {
        if (name.rfind("__local__", 0) == 0 || name.rfind("_local_", 0) == 0 || name == "items") continue;
        const std::string shown =
            name.find(kVendorPrefix) != std::string::npos ? name.substr(kVendorPrefix.size()) : name;
        // When two names become equal after the prefix is cut, the one visited later replaces the
        // earlier.
        info[shown] = value;
    }
    return info;
}

// Tells whether a message is due and, if so, notes the current time in store under the message
// text. With 60 hidden seconds, a message written at second 0 is held back at 30 and written again
// at 60.
bool CommonValueMethods::isNeedWriteLog(const std::string& message, Value& store, double hiddenSeconds,
                                   const Clock& clock) {
    // Without an object there is nowhere to keep the times, so the answer is to write nothing.
    if (!store.is_object()) return false;
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    const auto it = store.find(message);
    // The absolute difference keeps a message from being held back for long after the clock was
    // set back. The stored time is not renewed here, so a constantly repeated message still gets
    // through once per interval.
    if (it != store.end() && it->is_number() && std::fabs(now - it->get<double>()) < hiddenSeconds) return false;
    store[message] = now;
    return true;
}

void CommonValueMethods::replaceContentInfo(Value& document, Value& sub, std::string_view key) {
    // Starts with no pointer in expansion. The members of sub are replaced in place, sub itself is
    // not, and pointers are looked up in document.
    std::vector<std::string> expanding;
    inlineReferences(document, sub, key, expanding);
}

Value CommonValueMethods::getPointerContent(const Value& document, std::string_view pointer) {
    // A pointer without a leading "#" selects nothing, and the document is returned whole.
    if (!truthy(document) || pointer.empty() || pointer.front() != '#') return document;
    static const Regex segment(R"(/(\w+))");
    // Walks by address, so nothing is copied until the final return; null stands for a name that
    // was not found.
    const Value* current = &document;
    for (const auto& m : segment.findAll(pointer)) {
        if (!current || !truthy(*current)) break;
        // Names are looked up in objects only, so a list with elements in the middle of the path
        // gives null.
        if (!current->is_object()) return Value();
        const auto it = current->find(m.group(pointer, 1));
        current = it == current->end() ? nullptr : &*it;
    }
    return current ? *current : Value();
}

std::array<std::uint8_t, 4> CommonValueMethods::OffsetList::next() {
    // Tested before the offset moves on, so a throw leaves the state unchanged and the next call
    // throws again.
    if (offset_ > 0xFFFFFFFFu) throw std::overflow_error("offset beyond 32 bits");
    const uint64_t at = offset_;
    offset_ += step_;
    // The lowest byte comes first: offset 0x100 gives 0, 1, 0, 0.
    return {static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at >> 16),
            static_cast<uint8_t>(at >> 24)};
}

CommonValueMethods::OffsetList CommonValueMethods::getOffsetList(const Value& step) {
    // A float is refused even when it is whole, such as 4.0; nothing is rounded to fit.
    if (!step.is_number_integer()) throw InvalidTypeError("offset must be an integer");
    if (!step.is_number_unsigned() && step.get<int64_t>() <= 0) throw InvalidValueError("offset must be greater than 0");
    return OffsetList(step.get<uint64_t>());
}

// Groups the records by RootBDF. PhyId 3 and SlotId 5 become the entry "Port3": "HDDPlaneDisk5"
// under their RootBDF; records lacking one of the three members are passed over.
Value CommonValueMethods::convertSilkListToDict(const Value& silkList) {
    Value map = Value::object();
    if (!silkList.is_array()) return map;
    for (const auto& record : silkList) {
        if (!record.is_object() || !record.contains("PhyId") || !record.contains("SlotId") ||
            !record.contains("RootBDF"))
            continue;
        const std::string bdf = toDisplayText(record["RootBDF"]);
        // The inner object comes into being with the first record of its RootBDF. A repeated PhyId
        // under the same RootBDF overwrites the earlier entry.
        map[bdf]["Port" + toDisplayText(record["PhyId"])] = "HDDPlaneDisk" + toDisplayText(record["SlotId"]);
    }
    return map;
}

}  // namespace kelo
