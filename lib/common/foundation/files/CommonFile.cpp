/*
 * Reads, writes, edits, copies and removes files and folders, mostly through POSIX calls whose
 * failures become std::system_error with the path in the text. Writers share openForWrite, which
 * refuses a link as the last path component, and closeChecked, which reports errors that surface
 * only on closing. Loading reads raw bytes first and decodes them afterwards, so offsets count
 * bytes while text sizes count characters. Line editing builds the new content in memory and hands
 * it to store, whereas cutting works through a backup and a replacement.
 */
#include "lib/common/foundation/files/CommonFile.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo {
namespace {

// Takes the error from errno, so nothing that may change errno should run between the failed call
// and this one.
[[noreturn]] void raise(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + quotedText(path));
}

// The mode applies only when the file is created, less the umask; an existing file keeps its own.
int openForWrite(const std::string& path, int flags, mode_t mode = 0666) {
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) raise("cannot open", path);
    return fd;
}

void closeChecked(int fd, const std::string& path) {
    if (::close(fd) != 0) raise("cannot close", path);
}

// Text read from a byte offset, at most size characters, "\r\n" and "\r" as "\n".
std::string takeCharacters(const std::string& bytes, int64_t size) {
    std::string out;
    size_t i = 0;
    int64_t count = 0;
    while (i < bytes.size() && count < size) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length: 0xC3 starts two bytes, 0xE2 three. Continuation bytes
        // and leads that valid UTF-8 never uses give 0 and are rejected.
        size_t length = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                               : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (length == 0 || i + length > bytes.size() ||
            !CommonUtil::isValidUtf8(std::string_view(bytes).substr(i, length)))
            throw TextDecodeError("the file is not UTF-8 text");
        // A "\r\n" counts as one character: "a\r\nb" with size 2 gives "a\n".
        if (b == '\r') {
            out.push_back('\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out.append(bytes, i, length);
        }
        i += length;
        ++count;
    }
    return out;
}

// Reads from offset up to limit bytes, or to the end of the file without one. A short pread is
// normal, so the loop runs until the limit or a read of zero bytes; an offset past the end gives
// an empty text.
std::string readRange(const std::string& path, int64_t offset, std::optional<int64_t> limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise("cannot open", path);
    std::string data;
    char buffer[65536];
    off_t at = static_cast<off_t>(offset);
    while (!limit || static_cast<int64_t>(data.size()) < *limit) {
        size_t want = sizeof buffer;
        if (limit) want = std::min<size_t>(want, static_cast<size_t>(*limit - static_cast<int64_t>(data.size())));
        const ssize_t n = ::pread(fd, buffer, want, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, which raise still needs.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            raise("cannot read", path);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    ::close(fd);
    return data;
}

void removeEntry(const std::string& path, bool isDirectory) {
    auto attempt = [&] { return isDirectory ? ::rmdir(path.c_str()) : ::unlink(path.c_str()); };
    if (attempt() == 0) return;
    struct stat st {};
    // chmod follows links, so for a link it would change the target's mode; links are just tried
    // again.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(path.c_str(), 0200);
    if (attempt() != 0) raise("cannot remove", path);
}

void removeTree(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    // A folder that may not be read is opened to its owner and tried once more.
    if (!dir) {
        ::chmod(directory.c_str(), 0700);
        dir = ::opendir(directory.c_str());
        if (!dir) raise("cannot open folder", directory);
    }
    // The entries are collected and the stream closed before anything is removed. Deleting then
    // cannot disturb the listing, and deep trees do not hold one open descriptor per level.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = directory + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is unlinked itself and the tree
        // behind it is left alone.
        const bool isDirectory = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(path, isDirectory);
    }
    ::closedir(dir);
    for (const auto& [path, isDirectory] : entries) {
        if (isDirectory) removeTree(path);
        else removeEntry(path, false);
    }
    removeEntry(directory, true);
}

bool anyFileBelow(const std::string& directory) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Everything but a real folder counts as a file, including a link to a folder.
        if (!it->is_directory(ec) || it->is_symlink(ec)) return true;
    }
    return false;
}

}  // namespace

bool CommonFile::store(const std::string& path, const Value& data, bool isAppend) {
    // The type is checked before the file is touched, so wrong data never
    // empties it.
    if (data.is_array()) {
        for (const auto& item : data)
            if (!item.is_string()) return false;
    } else if (!data.is_string()) {
        // An empty list passes the check and, when not appending, leaves an empty file.
        return false;
    }
    const int fd = openForWrite(path, isAppend ? O_APPEND : O_TRUNC);
    try {
        if (data.is_string()) FileUtil::writeAll(fd, data.get_ref<const std::string&>());
        else
            for (const auto& item : data) FileUtil::writeAll(fd, item.get_ref<const std::string&>());
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Closing stays outside the try block, since a failure there must not make the handler close
    // the descriptor again.
    closeChecked(fd, path);
    return true;
}

std::optional<std::string> CommonFile::load(const std::string& path, bool binary, int64_t offset,
                                            std::optional<int64_t> size) {
    if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
    if (offset < 0) return std::nullopt;
    // Two cases read to the end: without a size the offset is ignored, while a negative size
    // starts at the offset.
    if (!size || *size < 0) {
        std::string bytes = readRange(path, size ? offset : 0, std::nullopt);
        if (binary) return bytes;
        return takeCharacters(bytes, static_cast<int64_t>(bytes.size()));
    }
    if (binary) return readRange(path, offset, *size);
    // Enough bytes for size characters of up to four bytes, and a "\r\n".
    const int64_t limit = *size > (INT64_MAX - 1) / 5 ? INT64_MAX : *size * 5 + 1;
    return takeCharacters(readRange(path, offset, limit), *size);
}

void CommonFile::deleteDir(const std::optional<std::string>& directory, bool ignoreErrors) {
    if (!directory) return;
    std::error_code ec;
    // symlink_status looks at the path itself, so a link whose target is gone still counts as
    // present and is removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*directory, ec))) return;
    std::filesystem::remove_all(*directory, ec);
    if (ec && !ignoreErrors) throw std::system_error(ec, "cannot remove " + quotedText(*directory));
}

void CommonFile::copyFile(const std::string& source, const std::string& destination) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) raise("cannot open", source);
    // Stays -1 until the destination is open, which tells the handler below whether there is a
    // second descriptor to close.
    int out = -1;
    try {
        out = openForWrite(destination, O_TRUNC);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                raise("cannot read", source);
            }
            if (n == 0) break;
            FileUtil::writeAll(out, std::string_view(buffer, static_cast<size_t>(n)));
        }
    } catch (...) {
        ::close(in);
        if (out >= 0) ::close(out);
        throw;
    }
    ::close(in);
    closeChecked(out, destination);
}

bool CommonFile::sedFileItem(const std::string& path, const std::optional<std::vector<std::string>>& deleteNameList,
                             const std::optional<std::string>& infoString, bool isAppend) {
    std::string text;
    if (deleteNameList && !deleteNameList->empty() && FileUtil::exists(path)) {
        std::string alternatives;
        for (const auto& name : *deleteNameList) {
            if (!alternatives.empty()) alternatives += "|";
            alternatives += name;
        }
        // The names are patterns; a matching line goes with the blank lines after it.
        const Regex lines(".*(?:" + alternatives + ").*\n*", Regex::IgnoreCase);
        const auto [encoded, content] = FileUtil::readFile(path);
        (void)encoded;
        text = lines.replaceAll(content, "");
        // The text now holds all that remains of the file; appending it would duplicate those
        // lines and keep the dropped ones.
        isAppend = false;
    }
    if (infoString) text += *infoString;
    return store(path, text, isAppend);
}

// Copies the whole file to the backup, then replaces the file with the backup's bytes from offset
// on: "abcdef" cut at 2 leaves "cdef". Failures inside the try block are logged and give false,
// not an exception.
bool CommonFile::cutFile(const std::string& path, int64_t offset) {
    if (::access(path.c_str(), R_OK) != 0) {
        log::commonLogger().error("Kelo cannot access file");
        return false;
    }
    const std::string backup = path + ".bak";
    bool keepBackup = false;
    bool done = false;
    try {
        if (offset < 0) throw std::invalid_argument("negative offset");
        if (::chmod(path.c_str(), 0600) != 0) raise("cannot set the mode of", path);
        FileUtil::ReplaceOptions copy;
        copy.newFileMode = 0600;
        FileUtil::replaceFileWith(backup, [&](int fd) { FileUtil::copyFileRange(path, 0, fd); }, copy);
        // Set only once the backup is complete, and cleared only after the replacement succeeded.
        // In between, the backup is kept if the replacement throws.
        keepBackup = true;
        FileUtil::replaceFileWith(path, [&](int fd) { FileUtil::copyFileRange(backup, offset, fd); }, {});
        keepBackup = false;
        done = true;
    } catch (...) {
        log::commonLogger().exception("File cut failed due to an exception");
    }
    // The backup holds the whole former content; it stays when the file could
    // not be replaced.
    if (!keepBackup) ::unlink(backup.c_str());
    return done;
}

void CommonFile::deleteFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        raise("cannot inspect", path);
    }
    // A link is left out because chmod would act on its target.
    if (!S_ISLNK(st.st_mode) && ::chmod(path.c_str(), 0200) != 0) raise("cannot set the mode of", path);
    if (::unlink(path.c_str()) != 0) raise("cannot remove", path);
}

void CommonFile::removeDir(const std::string& directory) { removeTree(directory); }

void CommonFile::createFileWithMode(const std::string& path, mode_t mode) {
    // Without O_EXCL an existing file is simply opened and closed, keeping its content and mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) raise("cannot create", path);
    closeChecked(fd, path);
}

bool CommonFile::isEmptyDir(const std::string& directory) {
    struct stat st {};
    // stat follows links, so a link to a folder is judged by that folder. A missing path or a
    // plain file gives false.
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Nested folders do not count: a tree made only of folders is still empty.
    return !anyFileBelow(directory);
}

}  // namespace kelo
