/*
 * Reads files as bytes, text, JSON or INI, and replaces files so that readers see either the old
 * or the new content. Reading runs from readBytes through decodeBytes to decodeFile, which tries
 * JSON before INI. Writing runs through replaceFileWith: it takes a FileWriteLock when asked,
 * fills a temporary file beside the target or at a given path, lets the caller verify it and
 * renames it into place. The lock combines a lock file, for other threads and processes, with a
 * list kept per thread, for nested use. Failures go through raise, which reads errno, so it must
 * follow the failed call directly.
 */
#include "lib/common/foundation/files/FileUtil.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

// ownTemporary and temporaryOwner share these two constants. Names made with other values would no
// longer be recognised as leftovers.
constexpr size_t TEMP_SUFFIX_LENGTH = 6;
constexpr std::string_view TEMP_SUFFIX_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The lock files this thread holds, with how often it took each.
struct HeldLock {
    std::string path;
    int depth = 0;
};
// flock belongs to the open file, so a thread that opened the lock file a second time would wait
// for itself. This list lets the nested lock be counted instead, while other threads of the
// process still compete through flock.
std::vector<HeldLock>& heldLocks() {
    thread_local std::vector<HeldLock> held;
    return held;
}

// The pointer leads into the vector, so it must not be kept across a push or an erase.
HeldLock* findHeld(const std::string& lockPath) {
    for (auto& held : heldLocks())
        if (held.path == lockPath) return &held;
    return nullptr;
}

std::string baseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<stem>.<pid>.<suffix>": this writer's own temporary name.
std::string ownTemporary(const std::string& stem) {
    // One generator per thread needs no lock. A forked child inherits its state, but the process
    // id in the name still keeps the two apart.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<size_t> pick(0, TEMP_SUFFIX_CHARS.size() - 1);
    std::string name = stem + "." + std::to_string(::getpid()) + ".";
    for (size_t i = 0; i < TEMP_SUFFIX_LENGTH; ++i) name.push_back(TEMP_SUFFIX_CHARS[pick(random)]);
    return name;
}

// The writer's process id when the name is "<stem name>.<pid>.<suffix>".
std::optional<pid_t> temporaryOwner(std::string_view name, std::string_view stemName) {
    // With the stem "~a.conf", the name "~a.conf.123.Ab3xYz" gives 123, while "~a.conf" itself and
    // "~a.config" give nothing.
    if (name.size() <= stemName.size() + 1 || name.substr(0, stemName.size()) != stemName ||
        name[stemName.size()] != '.')
        return std::nullopt;
    std::string_view rest = name.substr(stemName.size() + 1);
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // The suffix must match in length and alphabet, so a file that merely begins like a temporary
    // is not taken for one and deleted.
    const std::string_view suffix = rest.substr(dot + 1);
    if (suffix.size() != TEMP_SUFFIX_LENGTH ||
        suffix.find_first_not_of(TEMP_SUFFIX_CHARS) != std::string_view::npos)
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
    // The number must fill the whole part and fit a pid_t, so "12x" is refused. Zero is refused
    // too, because kill would take it for a process group.
    if (ec != std::errc() || end != rest.data() + dot || pid <= 0) return std::nullopt;
    return pid;
}

// Signal 0 delivers nothing and just asks whether the process exists. A refusal for lack of rights
// means that it does, so ESRCH alone counts as gone.
bool processRuns(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string toText(std::string bytes) {
    if (!CommonUtil::isValidUtf8(bytes)) throw TextDecodeError("the file is not UTF-8 text");
    // Universal line ends: "\r\n" and a lone "\r" read as "\n".
    if (bytes.find('\r') == std::string::npos) return bytes;
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out.push_back('\n');
            // Steps over the line feed of a pair, so that "\r\n" gives one line break and not two.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

}  // namespace

// Nullopt means that the file does not exist; an existing empty file gives an empty string, and
// other failures throw.
std::optional<std::string> FileUtil::readBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it.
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

// Follows links, so a dangling link counts as missing, as does a path that stat may not reach.
bool FileUtil::exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void FileUtil::writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take just part of the data; the loop sends the rest.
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
    // EINVAL is how a file system says that it cannot flush a folder, which is accepted here.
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
        // The mask is printed in octal: "0022" reads as 022. When the file or the line cannot be
        // read, the common mask 022 is assumed.
        const auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), value, 8);
        (void)p;
        if (ec == std::errc()) return static_cast<mode_t>(value & 0777);
    }
    return 022;
}

// "/etc/a.conf" gives "/etc/~a.conf". Staying in the target's folder keeps both names on one file
// system as a rule, which rename requires.
std::string FileUtil::tempPathFor(const std::string& target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return "~" + target;
    return target.substr(0, slash + 1) + "~" + target.substr(slash + 1);
}

// Does what it can: a folder that cannot be listed or a file that cannot be removed is passed over
// without an error.
void FileUtil::removeStaleTemporaries(const std::string& stem) {
    const std::string directory = dirOf(stem);
    const std::string stemName = baseNameOf(stem);
    const auto names = listDirectory(directory);
    if (!names) return;
    for (const auto& name : *names) {
        const auto owner = temporaryOwner(name, stemName);
        // The process id in the name is the writer's from the moment the
        // file exists, so a live writer's temporary is never taken for stale.
        if (!owner || processRuns(*owner)) continue;
        const std::string path = directory + "/" + name;
        struct stat st {};
        // lstat looks at the entry itself, so a link is removed and not what it leads to. Folders
        // and other kinds stay.
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        ::unlink(path.c_str());
    }
}

// raise and writeAll throw system_error in the generic category, which is what this recognises;
// any other exception gives false.
bool FileUtil::isOutOfSpace(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && system->code().category() == std::generic_category() &&
           (system->code().value() == ENOSPC || system->code().value() == EDQUOT);
}

// --- FileWriteLock -----------------------------------------------------------------

std::string FileWriteLock::lockPathFor(const std::string& target) {
    const std::string directory = FileUtil::dirOf(target);
    // Resolving the folder gives one lock path for all its spellings: "a.conf" and "./a.conf" both
    // end in "/.a.conf.lock" under the same folder. The folder must exist, but the target need
    // not.
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (!resolved) FileUtil::raise("cannot resolve the folder of", target);
    std::string path(resolved);
    std::free(resolved);
    if (path != "/") path += "/";
    return path + "." + baseNameOf(target) + ".lock";
}

bool FileWriteLock::heldByThisThread(const std::string& target) { return findHeld(lockPathFor(target)) != nullptr; }

FileWriteLock::FileWriteLock(const std::string& target, std::chrono::milliseconds wait)
    : lockPath_(lockPathFor(target)) {
    // This thread already has the lock, so the new object just raises the count and opens nothing.
    if (HeldLock* held = findHeld(lockPath_)) {
        ++held->depth;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The lock is polled, because a blocking flock has no time limit. The deadline is checked
    // after a failed attempt, so a wait of zero still tries once.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Opened anew in each round, since the name may belong to another file by then. O_NOFOLLOW
        // refuses a link in its place.
        UniqueFd fd(::open(lockPath_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        int failure = 0;
        if (!fd) {
            // Another user's lock file, made a moment ago: busy like a held one.
            if (errno != EACCES) FileUtil::raise("cannot open the lock file", lockPath_);
            failure = EWOULDBLOCK;
        } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // locked describes the file behind the descriptor, named the one the path leads to
            // now; the lock counts when both are the same file.
            struct stat locked {}, named {};
            if (::fstat(fd.get(), &locked) != 0) FileUtil::raise("cannot inspect", lockPath_);
            // The holder before removed the file after this open: its name
            // now belongs to whoever made it anew.
            if (::lstat(lockPath_.c_str(), &named) != 0 || named.st_ino != locked.st_ino ||
                named.st_dev != locked.st_dev)
                continue;
            // Every writer of the folder must be able to open it, whoever made it.
            if (locked.st_uid == ::geteuid() && (locked.st_mode & 07777) != 0644) ::fchmod(fd.get(), 0644);
            // Released from the guard, which would otherwise close the descriptor at the end of
            // the round and drop the lock.
            fd_ = fd.release();
            heldLocks().push_back({lockPath_, 1});
            return;
        } else {
            failure = errno;
        }
        if (failure != EWOULDBLOCK && failure != EINTR) {
            // raise reads errno, so the saved failure is put back.
            errno = failure;
            FileUtil::raise("cannot lock", lockPath_);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Callers can tell a busy lock from a broken one by this code.
            errno = ETIMEDOUT;
            FileUtil::raise("another writer holds", target);
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8 and 16 ms and then stay at 16.
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

// Runs the count down, and the last one out removes the file and closes it. The entry is in the
// list of the thread that took the lock, so the object must end on that thread, and nested ones in
// reverse order, as scoped objects do.
FileWriteLock::~FileWriteLock() {
    auto& held = heldLocks();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->path != lockPath_) continue;
        if (--it->depth > 0) return;
        held.erase(it);
        break;
    }
    if (fd_ < 0) return;
    // Removed while still held, so no writer can lock this file once it is gone.
    ::unlink(lockPath_.c_str());
    ::close(fd_);
}

// The flag tells whether the content was in encoded form. A missing file gives the same result as
// an empty one.
std::pair<bool, std::string> FileUtil::readFile(const std::string& path, bool lowerFlag) {
    auto bytes = readBytes(path);
    if (!bytes) return {false, ""};
    return decodeBytes(std::move(*bytes), lowerFlag);
}

std::pair<bool, std::string> FileUtil::decodeBytes(std::string bytes, bool lowerFlag) {
    std::string text = toText(std::move(bytes));
    bool encoded = false;
    std::string decoded = CommonUtil::decodeString(text);
    // An empty result means that the text was not in encoded form, so it is kept as read. Decoded
    // bytes pass through toText again, because their encoding and line ends have not been checked
    // yet.
    if (!decoded.empty()) {
        text = toText(std::move(decoded));
        encoded = true;
    }
    // Comes after the decoding and changes ASCII letters everywhere, in values as well as keys.
    if (lowerFlag)
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return {encoded, std::move(text)};
}

// Empty or unparsable text gives an empty object, whereas decodeStringAsIni throws when the text
// does not parse.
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

// The first part names the format found. A missing or empty file gives "json" with null, which
// writeToFile relies on to detect missing content. Text that is neither format throws from the INI
// parser.
std::pair<std::string, Value> FileUtil::decodeFile(const std::string& path, bool lowerFlag, bool raw) {
    const auto [encoded, text] = readFile(path, lowerFlag);
    (void)encoded;
    if (text.empty()) return {"json", Value()};
    // A JSON null goes on to the INI parser, which refuses it, so null as a result is kept for
    // empty text.
    if (auto json = parseJsonText(text); json && !json->is_null()) return {"json", std::move(*json)};
    ConfigParserAdv parser;
    parser.readString(text, path);
    return {"ini", parser.sectionToDict(raw)};
}

std::string FileUtil::encodeFile(const std::string& path) {
    const auto bytes = readBytes(path);
    if (!bytes || bytes->empty()) return "";
    return CommonUtil::encodeString(toText(*bytes));
}

bool FileUtil::replaceFile(const std::string& target, std::string_view data, const ReplaceOptions& options) {
    // The lambda holds a view of data, which is enough because fill runs before this call returns.
    return replaceFileWith(target, [data](int fd) { writeAll(fd, data); }, options);
}

// Copies from offset to the end of source and writes at the current position of fd. An offset at
// or past the end copies nothing.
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

// Returns false when verify refuses the new file and throws on other failures; either way the
// target keeps its old content. After the rename nothing here reports failure any more.
bool FileUtil::replaceFileWith(const std::string& target, const std::function<void(int fd)>& fill,
                               const ReplaceOptions& options) {
    // Declared first and so destroyed last: the temporary file is gone before the next writer gets
    // its turn.
    std::optional<FileWriteLock> turn;
    if (options.exclusive) turn.emplace(target);
    const bool ownTemporaryName = options.tmpPath.empty();

    struct stat old {};
    bool haveOld = false;
    // lstat does not follow links, so a link as target is refused; the rename would otherwise
    // replace the link itself and leave its file unchanged.
    if (::lstat(target.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) {
            // No call failed here, so errno is set by hand for raise.
            errno = EINVAL;
            FileUtil::raise("refusing to replace what is not a regular file:", target);
        }
        haveOld = true;
    } else if (errno != ENOENT) {
        FileUtil::raise("cannot inspect", target);
    }

    // A writer killed half-way leaves its temporary file; it holds nothing
    // anyone needs.
    std::string tmp = options.tmpPath;
    // Own names differ for each writer, so leftovers have to be searched for. A given name is
    // fixed, and a leftover under it would make the O_EXCL open below fail.
    if (ownTemporaryName) {
        removeStaleTemporaries(tempPathFor(target));
    } else if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        FileUtil::raise("cannot remove", tmp);
    }
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (ownTemporaryName) tmp = ownTemporary(tempPathFor(target));
        // Mode 0600 keeps the unfinished content from other users until the final mode is set.
        // O_EXCL makes sure that the file is new and not one that somebody else holds open.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A clash of own names is retried with a new suffix, nine attempts in all; a given name
        // gets one.
        if (fd < 0 && (!ownTemporaryName || errno != EEXIST || attempt >= 8)) FileUtil::raise("cannot create", tmp);
    }
    UniqueFd file(fd);
    // Removes the temporary file on each way out before the rename, whether by exception or by a
    // refusing verify. It refers to tmp, so tmp must not change after this point.
    struct RemoveTmp {
        const std::string& path;
        bool armed = true;
        ~RemoveTmp() {
            if (armed) ::unlink(path.c_str());
        }
    } removeTmp{tmp};

    fill(fd);
    // An existing target passes its mode on. A new file gets the wanted mode less the umask: 0666
    // under 022 gives 0644.
    const mode_t mode = haveOld ? (old.st_mode & 07777) : (options.newFileMode & ~currentUmask() & 07777);
    // The owner comes before the mode, because changing the owner can clear the set-user and
    // set-group bits.
    if (haveOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0)
        FileUtil::raise("cannot keep the owner of", target);
    if (::fchmod(fd, mode) != 0) FileUtil::raise("cannot set the mode of", tmp);
    // The content must reach the disk before the rename, or a power cut could leave the target's
    // name on an empty file.
    if (options.flush && ::fsync(fd) != 0) FileUtil::raise("cannot flush", tmp);
    // Closed here, so that verify opens a finished file by its name.
    file.reset();

    if (options.verify && !options.verify(tmp)) return false;
    // rename swaps the name in one step, so no reader finds the target missing or half written.
    if (::rename(tmp.c_str(), target.c_str()) != 0) FileUtil::raise("cannot replace", target);
    // The temporary name no longer exists, so there is nothing left to remove.
    removeTmp.armed = false;
    if (!options.flush) return true;
    // The new text is in place and every reader sees it; a folder that cannot
    // be flushed only risks the old name after a power cut, which is no
    // reason to tell the caller that the write did not happen.
    try {
        syncDirectory(FileUtil::dirOf(target));
    } catch (const std::system_error&) {
    }
    return true;
}

// Before the swap, the temporary file is read back through decodeFile. An empty text makes verify
// refuse, so the result is false; text that does not parse throws. An empty JSON object counts as
// content.
bool FileUtil::writeToFile(const std::string& data, const std::string& target, const std::string& tmpPath) {
    ReplaceOptions options;
    options.tmpPath = tmpPath;
    options.exclusive = true;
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

// "a.conf" gives ".", "/a.conf" gives "/" and "/etc/a.conf" gives "/etc".
std::string FileUtil::dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Nullopt means that the folder could not be opened, for whatever reason; an empty folder gives an
// empty list.
std::optional<std::vector<std::string>> FileUtil::listDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, so sorting gives callers the same sequence each time.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kelo
