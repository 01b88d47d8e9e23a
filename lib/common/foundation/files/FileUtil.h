// Configuration files on disk: reading with hex detection, decoding as JSON
// or INI, and the atomic replacement every configuration write goes through.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <chrono>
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
    // sections]; ["json", null] for a missing or empty file. INI values are
    // interpolated unless raw. Throws IniError.
    static std::pair<std::string, Value> decodeFile(const std::string& path, bool lowerFlag = false, bool raw = false);
    // The hex-encoded form of a plain file's text; "" when missing or empty.
    static std::string encodeFile(const std::string& path);

    // The write of configuration files: replaces the target with data (text,
    // plain or hex-encoded) after the temporary copy decoded as JSON or INI,
    // holding the target's FileWriteLock. False, target untouched, when the
    // data decodes to no content. Throws on every failure; the target is then
    // as it was and no temporary file of this writer remains. tmpPath as in
    // ReplaceOptions.
    static bool writeToFile(const std::string& data, const std::string& target, const std::string& tmpPath = "");

    // --- Shared mechanics of the writers ---------------------------------

    struct ReplaceOptions {
        // "" gives each writer a temporary of its own beside the target: "~",
        // the target's name, "." and the writer's process id and a random
        // suffix. A path given is taken as it stands (a leftover there is
        // removed first): its caller keeps every other writer off it.
        std::string tmpPath;
        // Creation mode of a target that does not exist yet (umask applied).
        mode_t newFileMode = 0666;
        // Checks the written temporary file; false abandons the write.
        std::function<bool(const std::string& tmpPath)> verify;
        // Holds the target's FileWriteLock for the write (taken here unless
        // this thread holds it already): every writer of configuration sets it.
        bool exclusive = false;
        // false: neither the file nor its folder is flushed to the disk, for
        // a file that need only outlive its writer's process, not the host.
        bool flush = true;
    };
    // The atomic replacement: the temporaries of the target's dead writers are
    // removed, a new one made with O_CREAT|O_EXCL|O_NOFOLLOW, written, given
    // the target's mode and owner, flushed, verified, renamed over the target,
    // and the folder flushed. Returns false when verify refused. Throws
    // std::system_error (and whatever verify throws) when the target was not
    // replaced; this writer's temporary file never remains.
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
    // Removes the temporaries of a stem ("<stem>.<pid>.<suffix>") whose
    // writer process no longer runs; those of live writers stay.
    static void removeStaleTemporaries(const std::string& stem);
    // Whether a failure is the file system running out of room (ENOSPC, EDQUOT).
    static bool isOutOfSpace(const std::exception& error);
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

// Writers of one file that read, change and write it take turns, across
// processes and threads: an exclusive flock on "<dir>/.<name>.lock", a file
// that exists only while a writer holds it (the holder removes it before it
// lets go, and a waiter checks that the file it locked is still the one of
// that name). A thread that holds the lock may take it again.
class FileWriteLock {
public:
    // Long enough for any writer of a configuration file, short enough for a
    // request thread of the collector service, which answers within 10 s.
    static constexpr std::chrono::milliseconds WAIT{5000};
    // One-shot tools (kelocli conf, CfgMerge) serve no one while they wait,
    // and many of them at once on one file take turns for a while.
    static constexpr std::chrono::milliseconds TOOL_WAIT{60000};

    // Waits up to wait. Throws std::system_error: ETIMEDOUT when another
    // writer held the lock all that time, or why the lock file cannot be had.
    explicit FileWriteLock(const std::string& target, std::chrono::milliseconds wait = WAIT);
    ~FileWriteLock();
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

    // "<dir>/.<name>.lock" with the folder's links resolved.
    static std::string lockPathFor(const std::string& target);
    static bool heldByThisThread(const std::string& target);

private:
    std::string lockPath_;
    int fd_ = -1;  // -1 when this thread held the lock already
};

}  // namespace kelo
