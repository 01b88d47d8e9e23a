// Configuration files on disk: reading with hex detection, decoding as JSON
// or INI, and the atomic replacement every configuration write goes through.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kelo {

// A file that should hold text holds bytes that are not UTF-8.
class TextDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FileUtil {
    // [was hex-encoded, text]; [false, ""] for a missing path. Line ends are
    // read as "\n". lowerFlag lower-cases the whole text. Throws
    // TextDecodeError for bytes that are not UTF-8, std::system_error when the
    // file exists but cannot be read.
    static std::pair<bool, std::string> readFile(const std::string& path, bool lowerFlag = false);
    // The same for bytes already read.
    static std::pair<bool, std::string> decodeBytes(std::string bytes, bool lowerFlag = false);

    // The JSON value, or {} for an empty or non-JSON text.
    static Value decodeStringAsJson(std::string_view text);
    // {section: {key: value}} (interpolated, case-sensitive keys), {} for an
    // empty text. Throws IniError.
    static Value decodeStringAsIni(std::string_view text);
    // ["json", value] when the text is JSON other than null, else ["ini",
    // sections]; ["json", null] for a missing or empty file. Throws IniError.
    static std::pair<std::string, Value> decodeFile(const std::string& path, bool lowerFlag = false);
    // The hex-encoded form of a plain file's text; "" when missing or empty.
    static std::string encodeFile(const std::string& path);

    // Replaces the target with data (text, plain or hex-encoded) after the
    // temporary copy ("~" + name beside it, unless given) decoded as JSON or
    // INI. False, target untouched, when the data decodes to no content.
    // Throws on every failure; the target is then as it was and no temporary
    // file remains.
    static bool writeToFile(const std::string& data, const std::string& target, const std::string& tmpPath = "");

    // --- Shared mechanics of the writers ---------------------------------

    struct ReplaceOptions {
        // Temporary path; "" means "~" + the target's name beside it.
        std::string tmpPath;
        // Creation mode of a target that does not exist yet (umask applied).
        mode_t newFileMode = 0666;
        // Checks the written temporary file; false abandons the write.
        std::function<bool(const std::string& tmpPath)> verify;
    };
    // The atomic replacement: a leftover temporary file is unlinked, a new one
    // made with O_CREAT|O_EXCL|O_NOFOLLOW, written, given the target's mode
    // and owner, flushed, verified, renamed over the target, and the folder
    // flushed. Returns false when verify refused. Throws std::system_error
    // (and whatever verify throws); the temporary file never remains.
    static bool replaceFile(const std::string& target, std::string_view data, const ReplaceOptions& options);
    static bool replaceFile(const std::string& target, std::string_view data) {
        return replaceFile(target, data, ReplaceOptions{});
    }
    // The same with the content written by fill into the temporary file.
    static bool replaceFileWith(const std::string& target, const std::function<void(int fd)>& fill,
                                const ReplaceOptions& options);
    // Copies the bytes of a file from offset to its end into fd.
    static void copyFileRange(const std::string& source, int64_t offset, int fd);

    // "<dir>/~<name>".
    static std::string tempPathFor(const std::string& target);
    // The file's bytes; nullopt when the path does not exist. Throws
    // std::system_error on other failures.
    static std::optional<std::string> readBytes(const std::string& path);
    static bool exists(const std::string& path);
    // Writes every byte, retrying short writes. Throws std::system_error.
    static void writeAll(int fd, std::string_view data);
    // Flushes a folder's entries to disk (after a rename inside it).
    static void syncDirectory(const std::string& directory);
    // The process's file-creation mask, read without changing it.
    static mode_t currentUmask();
    // Throws std::system_error for errno, saying what failed on which path.
    [[noreturn]] static void raise(const std::string& what, const std::string& path);
    // The folder part of a path: "." without a slash, "/" for the root.
    static std::string dirOf(const std::string& path);
    // The names in a folder in name order, without "." and ".."; nullopt
    // (errno set) when it cannot be opened.
    static std::optional<std::vector<std::string>> listDirectory(const std::string& path);
};

}  // namespace kelo
