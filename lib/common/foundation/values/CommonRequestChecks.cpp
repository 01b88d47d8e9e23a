// Checks of request data: JSON objects without repeated members, required
// parameters, parameter types, paths, ports, user data.
#include "lib/common/foundation/values/CommonRequestChecks.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

namespace kelo {
namespace {

// True for signed and unsigned integers, false for a float such as 1.0.
bool isInteger(const Value& v) { return v.is_number_integer(); }

// Builds the value of a JSON text and, in the same pass, finds the first
// repeated member name, object by object in the order they close (inner
// objects first), as a hook on each finished object would. One pass instead of
// a parse and a second scan: every channel request goes through here.
class CheckedJsonBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Value>;
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    // The false turns exceptions off in the DOM parser, so a syntax error is recorded and read
    // back through failed().
    explicit CheckedJsonBuilder(Value& result) : dom_(result, false) {}

    // The first repeated name of the whole text, set when the object holding it closes; empty when
    // no name repeats.
    std::optional<std::string> duplicate;
    bool failed() const { return dom_.is_errored(); }

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        names_.emplace_back();
        repeats_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(string_t& name) {
        // Only the first repeat in an object is kept. The member still goes to the DOM parser, so
        // parsing carries on normally.
        if (!names_.back().insert(name).second && !repeats_.back()) repeats_.back() = name;
        return dom_.key(name);
    }
    // For {"a":{"x":1,"x":2},"b":1,"b":2} the inner object closes first, so x is reported and the
    // later b is ignored. Moving the name out is fine because its entry is popped straight after.
    bool end_object() {
        // The rest is still parsed: a syntax error later on outranks the
        // repeated name.
        if (repeats_.back() && !duplicate) duplicate = std::move(repeats_.back());
        names_.pop_back();
        repeats_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);
    }

private:
    Dom dom_;
    // names_ and repeats_ are parallel stacks with one entry per open object, the innermost at the
    // back. They must be pushed and popped together, or a name would be compared with those of
    // another object.
    std::vector<std::set<std::string>> names_;
    std::vector<std::optional<std::string>> repeats_;
};


}  // namespace


// Null and ready-made objects pass through unchanged, since a built object can no longer show a
// repeated name. Only a string is parsed, and its top level must be an object: the text "null" or
// "[1]" is refused although a null value is accepted. The first member of the result is 0 on
// success and 1 on failure, with the message in the second.
ResultPair CommonRequestChecks::checkJsonData(const Value& requestData) {
    if (requestData.is_null() || requestData.is_object()) return {0, requestData};
    static const std::string notJson = "Request data is not json.";
    if (!requestData.is_string()) return {1, notJson};
    const std::string& text = requestData.get_ref<const std::string&>();
    Value parsed;
    CheckedJsonBuilder builder(parsed);
    const bool complete = Value::sax_parse(text, &builder);
    // This test comes before the duplicate test, so text that is both malformed and repetitive is
    // reported as not being JSON.
    if (!complete || builder.failed() || !parsed.is_object()) return {1, notJson};
    if (builder.duplicate) return {1, kelo::format("Duplicate attributes: %s.", *builder.duplicate)};
    return {0, std::move(parsed)};
}

// Works on a member list that still holds its repeats, and throws at the first name seen twice
// instead of returning an error pair.
Value CommonRequestChecks::checkDuplicateAttributes(const std::vector<std::pair<std::string, Value>>& members) {
    Value object = Value::object();
    for (const auto& [name, value] : members) {
        if (object.contains(name)) throw KeloException(kelo::format("Duplicate attributes: %s.", name));
        object[name] = value;
    }
    return object;
}

void CommonRequestChecks::checkParams(const Value& mapping, const std::vector<std::string>& names) {
    // Null, numbers and booleans count as having no members. A string counts as one, so with a
    // single required name it passes the count and is then refused by the name loop, as an array
    // of sufficient length is.
    const size_t have = mapping.is_object() || mapping.is_array() || mapping.is_string() ? mapping.size() : 0;
    if (have < names.size())
        throw KeloException(kelo::format("Invalid parameter, need %s parameters at least.", names.size()));
    for (const auto& name : names)
        if (!mapping.is_object() || !mapping.contains(name))
            throw KeloException(kelo::format("Invalid parameter, %s is needed.", name));
}

// Stops at the first value of the wrong type, so the order of checks decides which message the
// caller gets. 3.0 fails Integer but passes Number. An empty list succeeds.
ResultPair CommonRequestChecks::checkParaType(const std::vector<ParaCheck>& checks) {
    for (const auto& check : checks) {
        const Value& v = check.value;
        // Starting from false makes a type value outside the listed cases fail.
        bool ok = false;
        switch (check.type) {
            case ParaType::String: ok = v.is_string(); break;
            case ParaType::Integer: ok = v.is_number_integer(); break;
            case ParaType::Number: ok = v.is_number(); break;
            case ParaType::Bool: ok = v.is_boolean(); break;
            case ParaType::List: ok = v.is_array(); break;
            case ParaType::Dict: ok = v.is_object(); break;
        }
        if (!ok) return {ERROR, kelo::format("%s is invalid because its type is not %s.", check.name, check.typeText)};
    }
    return {OK, "Check type of parameters successfully."};
}

ResultPair CommonRequestChecks::checkPath(const Value& path, std::optional<int64_t> maxLen,
                                    const std::optional<std::string>& regStr) {
    if (!path.is_string()) return {ERROR, "LogPath is invalid because its type is not string."};
    const std::string& text = path.get_ref<const std::string&>();
    if (text.empty()) return {ERROR, "LogPath can not be empty."};
    // The limit is inclusive and compares the utf8Length result, not the byte count. Without
    // maxLen no limit applies.
    if (maxLen && static_cast<int64_t>(CommonUtil::utf8Length(text)) > *maxLen)
        return {ERROR, kelo::format("LogPath can not be longer than %s.", *maxLen)};
    // The pattern must match the whole path. A pattern that does not compile also ends here, as an
    // invalid path.
    if (regStr && !isLegalOfInputParam(*regStr, text)) return {ERROR, kelo::format("LogPath:%s is invalid.", text)};
    return {OK, "Path is valid."};
}

// Strings and integers are both reduced to digits and judged by one rule, so "443" and 443 are
// equal; floats are refused. Leading zeros do not matter: "0080" reads as 80.
bool CommonRequestChecks::checkServerPort(const Value& port) {
    std::string text;
    if (port.is_string()) text = port.get<std::string>();
    else if (port.is_number_integer()) text = toDisplayText(port);
    else return false;
    if (!CommonUtil::allDigits(text)) return false;
    int64_t n = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    (void)p;
    // A digit string too long for int64_t makes from_chars set ec, so it is refused without n
    // being trusted.
    return ec == std::errc() && n >= 1 && n <= 65535;
}

bool CommonRequestChecks::checkUserInfo(const Value& user, const Value& password) {
    auto fits = [](const Value& v) {
        if (!v.is_string()) return false;
        const size_t n = CommonUtil::utf8Length(v.get_ref<const std::string&>());
        // Both ends are allowed, so an empty name or password fails and one of length 32 passes.
        return n >= 1 && n <= 32;
    };
    return fits(user) && fits(password);
}

bool CommonRequestChecks::checkInputValueScope(const Value& value, const Value& min, const Value& max) {
    if (!isInteger(value) || !isInteger(min) || !isInteger(max)) return false;
    const int64_t v = value.get<int64_t>();
    // Both bounds are inclusive, and negative values are refused whatever min says: with min -5
    // and max 5, -1 fails and 0 passes.
    return min.get<int64_t>() <= v && v <= max.get<int64_t>() && v >= 0;
}

// A RegexError from a malformed pattern becomes false, so callers cannot tell it from input that
// does not match.
bool CommonRequestChecks::isLegalOfInputParam(std::string_view pattern, std::string_view input) {
    try {
        return Regex(pattern).fullMatch(input).has_value();
    } catch (const RegexError&) {
        return false;
    }
}

bool CommonRequestChecks::isListOfStrings(const Value& value) {
    // An empty array passes, because all_of is true when there is nothing to test.
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Value& v) { return v.is_string(); });
}

// Leading zeros are accepted, as in 010.0.0.1. The number of parts is judged only after the whole
// text is read, so 1.2.3 and 1.2.3.4.5 both fail at the end, while a trailing dot fails earlier on
// its empty part.
bool CommonRequestChecks::isIPv4Format(std::string_view text) {
    if (text.empty()) return false;
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 || !CommonUtil::allDigits(part)) return false;
        int n = 0;
        // The result needs no check: at most three digits remain, so n cannot exceed 999.
        std::from_chars(part.data(), part.data() + part.size(), n);
        if (n > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace kelo
