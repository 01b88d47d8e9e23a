// The dynamic value of the system and its two text forms.
//
// Every process writes JSON text and the printed form through these functions
// and nothing else, so a value printed in one process (an ETag, a start-result
// line, a channel reply) is byte-equal to the same value printed in another.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Insertion order of members is part of every reply and of every ETag.
using Value = nlohmann::ordered_json;

struct JsonTextOptions {
    // Blanks per level; none writes one line with ", " and ": " separators.
    std::optional<int> indent;
    bool sortKeys = false;
    // Non-ASCII as \uXXXX (lower-case hex, surrogate pairs beyond the BMP).
    bool ensureAscii = true;
};

// JSON text as every peer of the agent expects it.
std::string toJsonText(const Value& value, const JsonTextOptions& options = {});

// Parses JSON text; nullopt on any syntax error. Duplicate member names keep
// the last value (checkJsonData finds them where that matters).
std::optional<Value> parseJsonText(std::string_view text);

// The printed form: texts in single quotes (double quotes when the text holds
// a single quote and no double quote), None/True/False, lists in brackets,
// records as {'key': value}, floats always with a point or an exponent.
std::string toPrintedText(const Value& value);

// The printed form of one text, as "%r" shows it.
std::string quotedText(std::string_view text);

// A set of names: {'a', 'b'} (set() when empty).
std::string printedSet(const std::vector<std::string>& names);

// Reads the printed form back: lists, tuples "( … )" and "(a,)" as lists,
// records, sets (as lists), texts in either quote with their escapes, numbers,
// None/True/False. nullopt when the text is not one whole literal.
std::optional<Value> parsePrintedText(std::string_view text);

// str() of a value: a text as itself, everything else in its printed form.
std::string toDisplayText(const Value& value);

// Truth as the system's settings and replies use it: null, false, zero, the
// empty text and empty lists and records are false, everything else true.
bool isTruthy(const Value& value);

// The shortest round-trip form of a double with a point or an exponent
// (0.1, 3.0, 1e+20, 1e-05); nan, inf and -inf for the rest.
std::string formatFloat(double number);

}  // namespace kelo
