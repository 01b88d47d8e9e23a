/*
 * Turns a Value into JSON text on disk and back, leaving file replacement and hex detection to
 * FileUtil.
 */
#include "lib/common/foundation/files/JsonFile.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/FileUtil.h"

namespace kelo {

bool JsonFile::store(const std::string& path, const Value& data, bool sort, std::optional<int> indentVal,
                     bool needEncode) {
    std::string text = toJsonText(data, JsonTextOptions{indentVal, sort, true});
    if (needEncode) text = CommonUtil::encodeString(text);
    if (text.empty()) return false;
    FileUtil::writeToFile(text, path);
    return true;
}

std::optional<Value> JsonFile::load(const std::string& path) {
    // Tested before reading because readFile gives "" for a missing path too, which would then
    // throw as non-JSON instead of giving nullopt.
    if (!FileUtil::exists(path)) return std::nullopt;
    const auto [encoded, text] = FileUtil::readFile(path);
    (void)encoded;
    auto value = parseJsonText(text);
    if (!value) throw JsonDecodeError("Expecting value: " + quotedText(path) + " is not JSON");
    return value;
}

}  // namespace kelo
