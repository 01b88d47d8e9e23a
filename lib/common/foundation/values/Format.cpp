/*
 * Expands printf-like placeholders from a list of Values. The pattern is walked once from left to
 * right: plain text is copied, and a placeholder takes the next argument in order, turned into a
 * number or a text as its conversion letter asks. Missing arguments and unknown conversions leave
 * the placeholder in the output, and surplus arguments are ignored.
 */
#include "lib/common/foundation/values/Format.h"

#include <cstdio>
#include <vector>

namespace kelo {
namespace {

// The width counts bytes, so a character of several UTF-8 bytes uses up more than one place.
std::string pad(std::string text, bool left, size_t width) {
    if (text.size() >= width) return text;
    if (left) return text + std::string(width - text.size(), ' ');
    return std::string(width - text.size(), ' ') + text;
}

double asDouble(const Value& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return 0.0;
}

long long asInteger(const Value& v) {
    // Tested first because is_number_integer() is true for unsigned values as well.
    if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
    if (v.is_number_integer()) return v.get<long long>();
    // The cast cuts toward zero: 3.9 becomes 3 and -3.9 becomes -3.
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

}  // namespace

std::string formatValues(std::string_view pattern, std::initializer_list<Value> args) {
    std::string out;
    auto next = args.begin();
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c != '%' || i + 1 >= pattern.size()) {
            out += c;
            ++i;
            continue;
        }
        if (pattern[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[flags][width][.precision]conversion
        size_t j = i + 1;
        std::string spec = "%";
        while (j < pattern.size() && std::string_view("-+ #0").find(pattern[j]) != std::string_view::npos)
            spec += pattern[j++];
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') spec += pattern[j++];
        if (j < pattern.size() && pattern[j] == '.') {
            spec += pattern[j++];
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') spec += pattern[j++];
        }
        if (j >= pattern.size() || next == args.end()) {
            // No conversion or no argument left: keep the text as it stands.
            out.append(pattern.substr(i, j - i));
            // A conversion letter at j is copied as plain text on the next pass, so "%5d" without
            // an argument comes out whole.
            i = j;
            continue;
        }
        const char conv = pattern[j];
        const Value& arg = *next;
        const bool left = spec.find('-') != std::string::npos;
        size_t width = 0;
        // The width starts at the first non-zero digit before the point: "%-08.3" gives 8.
        for (char d : spec) {
            if (d == '.') break;
            if (d >= '1' && d <= '9') {
                width = static_cast<size_t>(std::stoul(spec.substr(spec.find(d))));
                break;
            }
        }
        // A %f of the largest double has 309 digits before the point, which fits the fixed part;
        // snprintf cuts off what goes beyond the buffer.
        std::vector<char> buf(64 + width + 350);
        switch (conv) {
            case 's':
                out += pad(toDisplayText(arg), left, width);
                break;
            case 'r':
                out += pad(toPrintedText(arg), left, width);
                break;
            case 'd':
            case 'i':
            case 'x':
            case 'X':
            case 'o': {
                // asInteger returns long long, so the ll modifier is needed: "%04x" becomes
                // "%04llx", and 255 prints as 00ff.
                const std::string f = spec + "ll" + (conv == 'i' ? 'd' : conv);
                std::snprintf(buf.data(), buf.size(), f.c_str(), asInteger(arg));
                out += buf.data();
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                const std::string f = spec + conv;
                std::snprintf(buf.data(), buf.size(), f.c_str(), asDouble(arg));
                out += buf.data();
                break;
            }
            default:
                // The argument is not used up: "%q %s" with 5 gives "%q 5".
                out.append(pattern.substr(i, j + 1 - i));
                i = j + 1;
                continue;
        }
        ++next;
        i = j + 1;
    }
    return out;
}

}  // namespace kelo
