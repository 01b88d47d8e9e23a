// JSON files, plain or hex-encoded, written with the atomic replacement.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace kelo {

class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JsonFile {
    // The JSON text (ASCII only, ", " and ": ", keys sorted when asked,
    // indented when indentVal is given), hex-encoded with needEncode, replacing
    // the file. False when the text is empty. Throws on every write failure.
    static bool store(const std::string& path, const Value& data, bool sort = false,
                      std::optional<int> indentVal = std::nullopt, bool needEncode = false);
    // The file's value (hex-encoded files decoded); nullopt for a missing
    // path. Throws JsonDecodeError for an empty or non-JSON file.
    static std::optional<Value> load(const std::string& path);
};

}  // namespace kelo
