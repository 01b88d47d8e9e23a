// Text helpers of the configuration files: typing INI values, building INI
// text from a mapping, and the hex-encoded form of a file's text.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct CommonUtil {
    // One or more of the ASCII digits 0-9 and nothing else (no sign, no blank).
    static bool allDigits(std::string_view text);
    // All decimal digits, and strictly between the bounds that are given.
    static bool verifyNumeric(std::string_view text, std::optional<int64_t> lower = std::nullopt,
                              std::optional<int64_t> upper = std::nullopt);
    // Whole seconds since 1970-01-01 UTC.
    static int64_t getCurrentTime();

    // The typed value of an INI text: "" stays "", true/false (any case) a
    // boolean, "-"? digits an integer, other decimal floats (signs, blanks,
    // exponents, nan, inf, infinity) a float, anything else the text.
    static Value formatString(const std::string& text);
    static Value formatBoolFromString(const std::string& text);
    static Value formatNumericFromString(const std::string& text);
    static bool isInteger(std::string_view text);
    // The whole text as a 64-bit integer: signed where it fits, else
    // unsigned; nullopt for anything else, numbers beyond 64 bits included.
    static std::optional<Value> integerValue(std::string_view text);
    static bool isFloat(std::string_view text);
    static bool isJson(std::string_view text);

    static std::string getLineSep() { return "\n"; }

    // Every piece between separators, empty ones included: "" gives {""},
    // "a,,b" gives {"a", "", "b"}.
    static std::vector<std::string> splitText(std::string_view text, char separator);
    // The elements of an HTTP field's comma list, in lower case: each
    // trimmed of spaces and tabs (the only blanks the list allows), empty
    // elements dropped.
    static std::vector<std::string> httpListLowered(std::string_view value);
    // The text without blanks (space, tab, line ends, form feed, vertical
    // tab) at either end.
    static std::string_view trimBlanks(std::string_view text);

    // INI text of {section: {key: value}}: "[section]\n", "key=value\n" per
    // entry in order, one "\n" after each section. Values in their str() form;
    // a line break inside a value (one the reader joined from a continued
    // value) is written as a line break and a tab, so the value reads back
    // continued and no later key moves into it. Throws std::invalid_argument
    // for a key with an iniKeyFault, a section name or value with a carriage
    // return or NUL, and a section name with a line break.
    static std::string formatIniStr(const Value& mapping);
    // True when the text holds a line feed, carriage return or NUL: written
    // into an INI file it would end its line and start keys or sections of
    // its own, so no writer takes such outside text.
    static bool breaksIniLine(std::string_view text);
    // Why a key written as "key=value" would read back as something else (a
    // section, another key, a comment, part of the value above, or a parse
    // error); nullopt for a key that reads back as itself.
    static std::optional<std::string_view> iniKeyFault(std::string_view key);
    // The INI reader takes "%" for the start of a reference ("%%", "%(name)s")
    // and readers that read raw do not: a value holding one reads back as
    // written by no reader but one. So no writer puts "%" into an INI value;
    // both writers log this line (the key's name at %s) when they refuse one.
    static bool holdsIniPercent(std::string_view text) { return text.find('%') != std::string_view::npos; }
    static constexpr std::string_view INI_PERCENT_REFUSED =
        "The value of %s holds a percent sign, which the INI reader takes for a reference.";

    // Two lower-case hex digits per UTF-8 byte, joined by single blanks; ""
    // for an empty text or one that is not UTF-8.
    static std::string encodeString(std::string_view text);
    // The decoded text when the text is hex-encoded (pieces split at single
    // blanks, hex pairs with white space between pairs skipped, valid UTF-8,
    // not empty); otherwise "".
    static std::string decodeString(std::string_view text);

    static bool isValidUtf8(std::string_view bytes);
    // The characters of a UTF-8 text (its bytes other than continuation bytes).
    static size_t utf8Length(std::string_view text);
    // The first characters of a UTF-8 text, never a character cut in two.
    static std::string_view utf8Prefix(std::string_view text, size_t characters);
};

}  // namespace kelo
