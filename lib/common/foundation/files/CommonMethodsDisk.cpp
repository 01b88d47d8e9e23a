// File, disk and time helpers of CommonMethods.
#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/log/Log.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace kelo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCopySpaceShort = "The remaining drive space is insufficient for copying process.";

// "/var/log/a.log" gives "a.log", a name without a slash is returned whole, and a path ending in a
// slash gives an empty text.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Bytes free to unprivileged users on the file system of an existing path.
uint64_t freeBytes(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) FileUtil::raise("cannot read the free space of", path);
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it is counted in.
    // Both are widened first so that the product does not overflow where these fields are 32 bits
    // wide.
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// Throws when the file cannot be inspected, so callers do not mistake a failure for an empty file.
// Links are followed.
off_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) FileUtil::raise("cannot inspect", path);
    return st.st_size;
}

// Where the last whole lines within size bytes start; nullopt when none fit.
std::optional<off_t> tailOffset(const std::string& path, int64_t size) {
    const off_t total = fileSize(path);
    // A negative limit would place the start beyond the end of the file, so it counts as zero.
    if (size < 0) size = 0;
    if (total <= size) return 0;
    // The first byte the limit allows. It may fall inside a line, and that cut line must be left
    // out. With "ab\ncd\nef\n" (9 bytes) and a limit of 5, start is 4, inside "cd"; the next line
    // end is at 5, so the result is 6 and "ef\n" remains.
    const off_t start = total - static_cast<off_t>(size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FileUtil::raise("cannot open", path);
    // Gives -1 at the end of the file or on a read error, a value no byte can have, so it does not
    // compare equal to a line end.
    auto byteAt = [&](off_t at) -> int {
        unsigned char c = 0;
        const ssize_t n = ::pread(fd, &c, 1, at);
        return n == 1 ? c : -1;
    };
    std::optional<off_t> result;
    // A line end just before start means that start already begins a whole line, and nothing needs
    // to be dropped. In the nine-byte example above, a limit of 3 gives start 6, with the line end
    // at 5.
    if (byteAt(start - 1) == '\n') {
        result = start;
    } else if (byteAt(start) == '\n') {
        result = start + 1;
    } else {
        char buffer[8192];
        off_t at = start;
        // Looks block by block for the end of the cut line, which may be longer than one buffer. A
        // read error stops the search like the end of the file and leaves the result empty.
        for (;;) {
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
            if (n <= 0) break;
            const void* newline = std::memchr(buffer, '\n', static_cast<size_t>(n));
            if (newline) {
                result = at + (static_cast<const char*>(newline) - buffer) + 1;
                break;
            }
            at += n;
        }
    }
    ::close(fd);
    // The cut line ran to the very end of the file, so no whole line fits. With the same nine
    // bytes and a limit of 2, start is 7, the line end is at 8, and 9 equals the total.
    if (result && *result >= total) result.reset();
    return result;
}

// The message carries the bare file name, without its folder.
void requireFile(const std::string& path) {
    if (!FileUtil::exists(path)) throw FileNotFoundError("File not found: " + baseName(path));
}

// The names are spelled as Python prints its types, for the message of
// getSecondsUntilNextTargetTime. Signed and unsigned integers share one name.
std::string pythonTypeName(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "<class 'NoneType'>";
        case Value::value_t::boolean: return "<class 'bool'>";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "<class 'int'>";
        case Value::value_t::number_float: return "<class 'float'>";
        case Value::value_t::array: return "<class 'list'>";
        case Value::value_t::object: return "<class 'dict'>";
        default: return "<class 'str'>";
    }
}

// One or two digits within [0, max].
bool timeField(std::string_view text, int max, int& out) {
    // At most two characters are accepted, so the number cannot exceed 99 and needs no overflow
    // check. "7" and "07" both give 7; a sign or a blank is rejected below.
    if (text.empty() || text.size() > 2) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return out <= max;
}

// Builds today's occurrence of the time in local time and moves to tomorrow's when that is not
// ahead of now. At 10:00:00 a target of 09:30:00 has passed, so the result is 84600 seconds, if no
// clock change lies between.
double secondsUntil(int hour, int minute, int second, double fraction, const Clock& clock) {
    const auto now = clock.now();
    const std::time_t nowSeconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&nowSeconds, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Makes mktime work out whether daylight saving applies at the target. The flag copied from
    // now could be wrong for it and shift the result by an hour.
    local.tm_isdst = -1;
    std::time_t target = std::mktime(&local);
    auto targetPoint = std::chrono::system_clock::from_time_t(target) +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::duration<double>(fraction));
    // A target equal to now counts as passed, so a caller that wakes exactly on time waits for the
    // next day instead of getting zero.
    if (targetPoint <= now) {
        // mktime carries an overflowing day into the next month, so the 32nd is allowed here.
        // Adding a calendar day, not 86400 seconds, keeps the wall-clock time right across a 23-
        // or 25-hour day.
        local.tm_mday += 1;
        // Set again because the first mktime may have rewritten the fields: a time skipped by a
        // clock change comes back as a different hour.
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        target = std::mktime(&local);
        targetPoint = std::chrono::system_clock::from_time_t(target) +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::duration<double>(fraction));
    }
    return std::chrono::duration<double>(targetPoint - now).count();
}

}  // namespace

std::string CommonMethods::getLocalDiskFree(const std::string& path) {
    // The nearest existing folder decides the file system, as a path that is
    // about to be made lies on its parent's.
    fs::path probe = path.empty() ? fs::path(".") : fs::path(path);
    for (;;) {
        // 1000 available blocks of 4096 bytes come out as "4000", since the byte count is divided
        // by 1024.
        struct statvfs vfs {};
        if (::statvfs(probe.c_str(), &vfs) == 0)
            return std::to_string(static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize) / 1024);
        // Only a missing component sends the search one level up, as from "/data/new/sub" to
        // "/data/new" to "/data". Other errors, such as denied access, end it, and so does the top
        // folder, which is its own parent.
        if ((errno != ENOENT && errno != ENOTDIR) || !probe.has_parent_path() || probe.parent_path() == probe)
            return "";
        probe = probe.parent_path();
    }
}

ResultPair CommonMethods::safeWrite(const Value& content, const std::string& filePath, double contentRatio, int flags,
                                    mode_t fileMode) {
    // Tested first because get_ref below requires the value to hold a string.
    if (!content.is_string()) return {ERROR, "Invalid input parameter."};
    return safeWriteBytes(content.get_ref<const std::string&>(), filePath, contentRatio, flags, fileMode);
}

ResultPair CommonMethods::safeWriteBytes(std::string_view content, const std::string& filePath, double contentRatio,
                                         int flags, mode_t fileMode) {
    try {
        // With the default ratio of 2, a text of 1000 bytes needs 2000 bytes free. A folder that
        // does not exist fails in freeBytes and ends as ERROR, not as a lack of space.
        const double needed = static_cast<double>(content.size()) * contentRatio;
        if (static_cast<double>(freeBytes(FileUtil::dirOf(filePath))) < needed)
            return {INSUFFICIENT_STORAGE, std::string(WRITE_SPACE_SHORT_MSG)};
        if ((flags & O_TRUNC) && !(flags & O_APPEND)) {
            // A write that fails half-way (the disk filled meanwhile) leaves the
            // former file as it was.
            if (!(flags & O_CREAT) && !FileUtil::exists(filePath)) {
                // Without O_CREAT an absent file has to fail as open would, but the replacement
                // would create it. errno is set by hand since no system call has failed here for
                // raise to report.
                errno = ENOENT;
                FileUtil::raise("cannot open", filePath);
            }
            FileUtil::ReplaceOptions options;
            options.newFileMode = fileMode;
            FileUtil::replaceFile(filePath, content, options);
        } else {
            // Reached for appending or writing in place, where the existing content must stay, so
            // the file cannot be swapped for a new one. O_NOFOLLOW makes the open fail when the
            // last component is a symbolic link.
            const int fd = ::open(filePath.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, fileMode);
            if (fd < 0) FileUtil::raise("cannot open", filePath);
            try {
                FileUtil::writeAll(fd, content);
            } catch (...) {
                ::close(fd);
                // Passed on after closing the descriptor, so that the outer handler turns it into
                // the ERROR pair.
                throw;
            }
            // Some file systems report a failed write only at close, so its result counts as part
            // of the write.
            if (::close(fd) != 0) FileUtil::raise("cannot close", filePath);
        }
        return {OK, ""};
    } catch (const std::exception& e) {
        return {ERROR, std::string("Failed to write file, exception detail: ") + e.what()};
    }
}

ResultPair CommonMethods::safeCopyFile(const std::string& srcPath, const std::string& destPath, double srcRatio,
                                       double destRatio) {
    try {
        const off_t size = fileSize(srcPath);
        std::error_code ec;
        // The overload with an error code gives false for a destination that does not exist yet,
        // where the other one could throw.
        const bool intoFolder = fs::is_directory(destPath, ec);
        const std::string folder = intoFolder ? destPath : FileUtil::dirOf(destPath);
        // With the default ratios, a source of 900 bytes passes at 1000 bytes free (1000 × 0.9 =
        // 900) and is refused at 999 (899.1).
        if (static_cast<double>(freeBytes(folder)) * destRatio < static_cast<double>(size) * srcRatio)
            return {INSUFFICIENT_STORAGE, std::string(kCopySpaceShort)};
        const std::string target = intoFolder ? (fs::path(destPath) / baseName(srcPath)).string() : destPath;
        FileUtil::replaceFileWith(target, [&](int fd) { FileUtil::copyFileRange(srcPath, 0, fd); }, {});
        return {OK, ""};
    } catch (const std::exception& e) {
        return {ERROR, std::string("Failed to copy file, exception detail: ") + e.what()};
    }
}

void CommonMethods::backupAndTruncateFile(const std::string& filePath, int64_t maxSize,
                                          const std::string& backupFileSuffix) {
    requireFile(filePath);
    const std::string backup = filePath + backupFileSuffix;
    // The full copy must be finished before the file is emptied: if it fails, the exception leaves
    // the original content in place.
    FileUtil::replaceFileWith(backup, [&](int fd) { FileUtil::copyFileRange(filePath, 0, fd); }, {});
    // Emptying the file in place keeps its inode, so a program that holds it open goes on writing
    // to the same file.
    if (::truncate(filePath.c_str(), 0) != 0) FileUtil::raise("cannot truncate", filePath);
    if (fileSize(backup) <= maxSize) return;
    // Cutting works on the backup, which no longer depends on what is being written to the emptied
    // original.
    const auto start = tailOffset(backup, maxSize);
    FileUtil::replaceFileWith(
        backup,
        [&](int fd) {
            // With no whole line inside the limit nothing is copied, and the backup ends up empty.
            if (start) FileUtil::copyFileRange(backup, *start, fd);
        },
        {});
}

std::vector<std::string> CommonMethods::tail(const std::string& filePath, int64_t size) {
    requireFile(filePath);
    std::vector<std::string> lines;
    const auto start = tailOffset(filePath, size);
    // Nothing fits the limit, or the file is empty apart from a cut line; an empty list is a
    // normal result here, not an error.
    if (!start) return lines;
    // Holds the line being built across reads, since a line may begin in one buffer and end in a
    // later one.
    std::string pending;
    const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FileUtil::raise("cannot open", filePath);
    char buffer[65536];
    off_t at = *start;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        at += n;
        for (ssize_t i = 0; i < n; ++i) {
            pending.push_back(buffer[i]);
            // The line end stays part of the line. A moved-from string has unspecified content, so
            // it is cleared before the next line starts.
            if (buffer[i] == '\n') lines.push_back(std::move(pending)), pending.clear();
        }
    }
    ::close(fd);
    // Text after the last line end is still returned, as a final line without one.
    if (!pending.empty()) lines.push_back(std::move(pending));
    return lines;
}

std::optional<std::string> CommonMethods::getChecksumData(const std::string& filePath, const std::string& digestName) {
    try {
        // Gives null for a digest name OpenSSL does not know; that is thrown as an error and ends,
        // like the other failures here, in the log entry and nullopt.
        const EVP_MD* md = EVP_get_digestbyname(digestName.c_str());
        if (!md) throw std::invalid_argument("unsupported hash type " + digestName);
        const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) FileUtil::raise("cannot open", filePath);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // A context that could not be made leaves ok false, which skips the loop but still reaches
        // the close below before the failure is thrown.
        bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
        char buffer[8192];
        while (ok) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // close may overwrite errno, and raise needs the value left by the failed read.
                const int saved = errno;
                ::close(fd);
                errno = saved;
                FileUtil::raise("cannot read", filePath);
            }
            if (n == 0) break;
            ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) == 1;
        }
        ::close(fd);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::runtime_error("digest failed");
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < length; ++i) {
            // High half first, so the byte 0xA7 becomes "a7" and each byte takes two characters.
            out.push_back(kHex[digest[i] >> 4]);
            out.push_back(kHex[digest[i] & 0x0F]);
        }
        return out;
    } catch (...) {
        log::commonLogger().exception("Calculate %s checksum for %s error.", digestName, filePath);
        return std::nullopt;
    }
}

double CommonMethods::getSecondsUntilNextTargetTime(const Value& targetTime, const Clock& clock) {
    if (!targetTime.is_string())
        throw InvalidTypeError("Target time should be a string or a datetime object, but got " +
                               pythonTypeName(targetTime));
    const std::string& text = targetTime.get_ref<const std::string&>();
    // The text is split at its first two colons. "12:30" has no second one and is rejected;
    // "12:30:15:00" leaves "15:00" as seconds, which is too long for timeField.
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    int hour = 0, minute = 0, sec = 0;
    if (second == std::string::npos || !timeField(std::string_view(text).substr(0, first), 23, hour) ||
        !timeField(std::string_view(text).substr(first + 1, second - first - 1), 59, minute) ||
        !timeField(std::string_view(text).substr(second + 1), 59, sec))
        throw InvalidValueError("Invalid time format, should be HH:MM:SS");
    return secondsUntil(hour, minute, sec, 0.0, clock);
}

double CommonMethods::getSecondsUntilNextTargetTime(Clock::SystemTime targetTime, const Clock& clock) {
    // Only the local time of day and the fraction of a second are kept; the date is dropped. A
    // point last week at 08:15:30.25 gives the wait until the next 08:15:30.25.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(targetTime);
    std::tm local{};
    localtime_r(&seconds, &local);
    const double fraction =
        std::chrono::duration<double>(targetTime - std::chrono::system_clock::from_time_t(seconds)).count();
    return secondsUntil(local.tm_hour, local.tm_min, local.tm_sec, fraction, clock);
}

bool CommonMethods::isRootUser() {
    const uid_t uid = ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 when there is no fixed limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // When the user database has an entry, its account name decides; the number is consulted only
    // without one. A failed lookup gives false.
    if (rc == 0 && found) return std::string_view(found->pw_name) == "root";
    if (rc == 0) return uid == 0;  // no entry in the user database
    return false;
}

std::optional<std::string> CommonMethods::containedPath(const std::string& root, const std::string& path) {
    std::error_code ec;
    // canonical requires the root to exist, so a missing root contains nothing.
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path candidate = fs::path(path);
    // A relative path is taken from the root, not from the working directory of the process.
    if (candidate.is_relative()) candidate = base / candidate;
    // The path may name something not made yet: the existing part is resolved and the rest is
    // normalized as text.
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return std::nullopt;
    // weakly_canonical leaves a dangling last link as it stands; follow it,
    // or a link inside the root could name a file outside it.
    for (int hop = 0;; ++hop) {
        // A separate error code, since a path that does not exist is a normal end of the loop and
        // must not count as a failure in ec.
        std::error_code missing;
        if (!fs::is_symlink(fs::symlink_status(resolved, missing))) break;
        const fs::path target = fs::read_symlink(resolved, ec);
        // The limit on hops ends a chain of links that leads back to itself.
        if (ec || hop >= 40) return std::nullopt;
        // A relative link target is meant from the folder that holds the link.
        resolved = fs::weakly_canonical(target.is_absolute() ? target : resolved.parent_path() / target, ec);
        if (ec) return std::nullopt;
    }
    // Compared component by component, as a plain text prefix would wrongly accept "/srv/data2"
    // for the root "/srv/data". The root itself counts as contained.
    auto b = base.begin();
    auto r = resolved.begin();
    for (; b != base.end(); ++b, ++r)
        if (r == resolved.end() || *r != *b) return std::nullopt;
    return resolved.string();
}

}  // namespace kelo
