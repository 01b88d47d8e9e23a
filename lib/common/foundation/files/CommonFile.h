// Plain files and folders.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelo {

struct CommonFile {
    // Writes a text, or a list of texts one after another, truncating or
    // appending (the file is created when absent). Any other data gives false
    // and leaves the file untouched. Throws std::system_error.
    static bool store(const std::string& path, const Value& data, bool isAppend = false);

    // The whole file (offset ignored) or, with size, at most size characters
    // (bytes when binary) from byte offset on. nullopt when the file may not
    // be read or the offset is negative. Text is read as UTF-8 with "\n" line
    // ends; a text that is not UTF-8 throws TextDecodeError.
    static std::optional<std::string> load(const std::string& path, bool binary = false, int64_t offset = 0,
                                           std::optional<int64_t> size = std::nullopt);

    // Removes a tree; nothing for none or a missing path. Throws unless
    // ignoreErrors.
    static void deleteDir(const std::optional<std::string>& directory, bool ignoreErrors = false);
    // Copies the bytes into a truncated or new destination; modes are not
    // copied. Throws std::system_error.
    static void copyFile(const std::string& source, const std::string& destination);
    // With names, drops every line that contains one of them (as patterns,
    // any case) with the line breaks after it and writes the rest; then adds
    // infoString, appending or replacing by isAppend. The result of store.
    static bool sedFileItem(const std::string& path, const std::optional<std::vector<std::string>>& deleteNameList,
                            const std::optional<std::string>& infoString = std::nullopt, bool isAppend = false);
    // Keeps the bytes from offset on. The file is replaced atomically and the
    // backup "<path>.bak" removed; when that fails the backup stays. False
    // (logged) on every failure.
    static bool cutFile(const std::string& path, int64_t offset);
    // Removes a file after making it writable; nothing for a missing path. A
    // link is removed itself, its target left alone. Throws std::system_error.
    static void deleteFile(const std::string& path);
    // Removes a tree; an entry that resists is made writable and tried once
    // more. Throws std::system_error.
    static void removeDir(const std::string& directory);
    // Creates the file with that mode (less the umask) unless it exists.
    static void createFileWithMode(const std::string& path, mode_t mode);
    // True for a folder with no file anywhere below it.
    static bool isEmptyDir(const std::string& directory);
};

}  // namespace kelo
