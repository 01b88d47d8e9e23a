#include "lib/common/foundation/files/FileUtil.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo {
namespace {

// Writers of one temporary path inside this process take turns; callers keep
// one writer per file across processes.
std::mutex& writerLock(const std::string& tmpPath) {
    static std::array<std::mutex, 32> locks;
    return locks[std::hash<std::string>{}(tmpPath) % locks.size()];
}

std::string toText(std::string bytes) {
    if (!CommonUtil::isValidUtf8(bytes)) throw TextDecodeError("the file is not UTF-8 text");
    // Universal line ends: "\r\n" and a lone "\r" read as "\n".
    if (bytes.find('\r') == std::string::npos) return bytes;
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> FileUtil::readBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        FileUtil::raise("cannot open", path);
    }
    UniqueFd guard(fd);
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            FileUtil::raise("cannot read", path);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

bool FileUtil::exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void FileUtil::writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write failed");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void FileUtil::syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) FileUtil::raise("cannot open folder", directory);
    UniqueFd guard(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) FileUtil::raise("cannot flush folder", directory);
}

mode_t FileUtil::currentUmask() {
    // /proc shows the mask; umask() itself would change it for a moment under
    // every other thread of the process.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        size_t i = 6;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), value, 8);
        (void)p;
        if (ec == std::errc()) return static_cast<mode_t>(value & 0777);
    }
    return 022;
}

std::string FileUtil::tempPathFor(const std::string& target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return "~" + target;
    return target.substr(0, slash + 1) + "~" + target.substr(slash + 1);
}

std::pair<bool, std::string> FileUtil::readFile(const std::string& path, bool lowerFlag) {
    auto bytes = readBytes(path);
    if (!bytes) return {false, ""};
    return decodeBytes(std::move(*bytes), lowerFlag);
}

std::pair<bool, std::string> FileUtil::decodeBytes(std::string bytes, bool lowerFlag) {
    std::string text = toText(std::move(bytes));
    bool encoded = false;
    std::string decoded = CommonUtil::decodeString(text);
    if (!decoded.empty()) {
        text = toText(std::move(decoded));
        encoded = true;
    }
    if (lowerFlag)
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return {encoded, std::move(text)};
}

Value FileUtil::decodeStringAsJson(std::string_view text) {
    if (text.empty()) return Value::object();
    auto value = parseJsonText(text);
    return value ? std::move(*value) : Value::object();
}

Value FileUtil::decodeStringAsIni(std::string_view text) {
    if (text.empty()) return Value::object();
    ConfigParserAdv parser;
    parser.readString(text);
    return parser.sectionToDict();
}

std::pair<std::string, Value> FileUtil::decodeFile(const std::string& path, bool lowerFlag) {
    const auto [encoded, text] = readFile(path, lowerFlag);
    (void)encoded;
    if (text.empty()) return {"json", Value()};
    if (auto json = parseJsonText(text); json && !json->is_null()) return {"json", std::move(*json)};
    ConfigParserAdv parser;
    parser.readString(text, path);
    return {"ini", parser.sectionToDict()};
}

std::string FileUtil::encodeFile(const std::string& path) {
    const auto bytes = readBytes(path);
    if (!bytes || bytes->empty()) return "";
    return CommonUtil::encodeString(toText(*bytes));
}

bool FileUtil::replaceFile(const std::string& target, std::string_view data, const ReplaceOptions& options) {
    return replaceFileWith(target, [data](int fd) { writeAll(fd, data); }, options);
}

void FileUtil::copyFileRange(const std::string& source, int64_t offset, int fd) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) FileUtil::raise("cannot open", source);
    UniqueFd guard(in);
    char buffer[65536];
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t n = ::pread(in, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            FileUtil::raise("cannot read", source);
        }
        if (n == 0) break;
        writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)));
        at += n;
    }
}

bool FileUtil::replaceFileWith(const std::string& target, const std::function<void(int fd)>& fill,
                               const ReplaceOptions& options) {
    const std::string tmp = options.tmpPath.empty() ? tempPathFor(target) : options.tmpPath;
    std::lock_guard turn(writerLock(tmp));

    struct stat old {};
    bool haveOld = false;
    if (::lstat(target.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) {
            errno = EINVAL;
            FileUtil::raise("refusing to replace what is not a regular file:", target);
        }
        haveOld = true;
    } else if (errno != ENOENT) {
        FileUtil::raise("cannot inspect", target);
    }

    // A writer killed half-way leaves its temporary file; it holds nothing
    // anyone needs.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) FileUtil::raise("cannot remove", tmp);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) FileUtil::raise("cannot create", tmp);
    UniqueFd file(fd);
    struct RemoveTmp {
        const std::string& path;
        bool armed = true;
        ~RemoveTmp() {
            if (armed) ::unlink(path.c_str());
        }
    } removeTmp{tmp};

    fill(fd);
    const mode_t mode = haveOld ? (old.st_mode & 07777) : (options.newFileMode & ~currentUmask() & 07777);
    if (haveOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0)
        FileUtil::raise("cannot keep the owner of", target);
    if (::fchmod(fd, mode) != 0) FileUtil::raise("cannot set the mode of", tmp);
    if (::fsync(fd) != 0) FileUtil::raise("cannot flush", tmp);
    file.reset();

    if (options.verify && !options.verify(tmp)) return false;
    if (::rename(tmp.c_str(), target.c_str()) != 0) FileUtil::raise("cannot replace", target);
    removeTmp.armed = false;
    syncDirectory(FileUtil::dirOf(target));
    return true;
}

bool FileUtil::writeToFile(const std::string& data, const std::string& target, const std::string& tmpPath) {
    ReplaceOptions options;
    options.tmpPath = tmpPath;
    options.verify = [](const std::string& tmp) {
        // A text of blanks and comments only decodes to no sections: no content.
        const auto [kind, content] = decodeFile(tmp);
        if (content.is_null()) return false;
        return !(kind == "ini" && content.empty());
    };
    return replaceFile(target, data, options);
}

void FileUtil::raise(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + quotedText(path));
}

std::string FileUtil::dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::vector<std::string>> FileUtil::listDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kelo
