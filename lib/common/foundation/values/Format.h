// Fills the system's message texts, which carry printf-like placeholders:
// "%s" takes a value as text (str), "%r" in its printed form, "%d"/"%i" as an
// integer, "%f"/"%x"/… with flags, width and precision; "%%" is a percent sign.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelo {

std::string formatValues(std::string_view pattern, std::initializer_list<Value> args);

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    return formatValues(pattern, {Value(args)...});
}

}  // namespace kelo
