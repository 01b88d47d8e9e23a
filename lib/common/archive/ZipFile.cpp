/*
 * Packs and unpacks zip packages through libzip and gzip-compressed tar archives through
 * libarchive, both reached through lazily loaded libraries. The helpers in the unnamed namespace
 * turn library and system failures into exceptions and hold handles in owning pointers, so a throw
 * releases what was open; unzip_file, targz_file and untargz_file turn exceptions into a logged
 * false, while the other packing methods let some or all of them through. Unpacking first walks
 * the archive to check counts, sizes and member types, then walks it again to write below the
 * target. Changes to a zip are collected on the handle and reach the disk when closeZip commits
 * them, so source files must exist until then.
 */
#include "lib/common/archive/ZipFile.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/files/UniqueFd.h"
#include "lib/common/foundation/process/LazyLibrary.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <zip.h>

namespace kelo {

namespace {

constexpr std::string_view kIllegalSyntax = "File access denied, illegal syntax used in filename: %s";
constexpr std::string_view kTooMany = "The number of files in the %s exceeds %d.";
// Compared with what CommonUtil::utf8Length returns for the whole member path, not for one
// component; a result of exactly 255 still passes.
constexpr size_t kMaxTarNameLength = 255;
// Size of the heap buffer through which zip members are read and file data is copied into a tar.
constexpr size_t kCopyBlock = 64 * 1024;

log::Logger& logger() { return log::commonLogger(); }

// Reads errno on entry, so nothing that may change errno belongs between the failed call and this
// one.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Trailing slashes are dropped first, so "/var/log/" gives "log" rather than an empty name. A bare
// "/" survives the trimming and gives an empty string.
std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// libzip and libarchive are opened when the first package is packed or
// unpacked; the collector service rarely does either.
LazyLibrary& zipLibrary() {
    // The object is allocated once and not destroyed, so the library stays usable while other
    // static objects are torn down at exit.
    static auto& library = *new LazyLibrary(KELO_LIBZIP_SONAME);
    return library;
}
LazyLibrary& archiveLibrary() {
    static auto& library = *new LazyLibrary(KELO_LIBARCHIVE_SONAME);
    return library;
}
// Library functions are named through these two macros instead of being called directly. The load
// is checked in the functions that obtain a handle, so a helper that takes a handle can rely on
// the library being open.
#define ZIP(fn) KELO_LAZY_CALL(zipLibrary(), fn)
#define ARCHIVE(fn) KELO_LAZY_CALL(archiveLibrary(), fn)

// A failure to open the library fails the packing like any other.
void requireLibrary(LazyLibrary& library) {
    if (!library.load()) throw std::runtime_error(library.error());
}

// --- libzip ---------------------------------------------------------------

struct ZipCloser {
    // zip_discard drops uncommitted changes and frees the handle. This is what leaves the package
    // on disk as it was when an exception or an early return skips closeZip.
    void operator()(zip_t* za) const {
        if (za) ZIP(zip_discard)(za);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// zip_open reports failure as a bare number, with no handle to ask for a text, so an error object
// is built around the code. The text is copied before zip_error_fini, because the string belongs
// to that object.
std::string zipErrorText(int code) {
    zip_error_t error;
    ZIP(zip_error_init_with_code)(&error, code);
    std::string text = ZIP(zip_error_strerror)(&error);
    ZIP(zip_error_fini)(&error);
    return text;
}

// The flags decide what becomes of an existing package: ZIP_RDONLY forbids changes, ZIP_CREATE
// keeps the members and allows a missing file, and adding ZIP_TRUNCATE starts from no members.
ZipPtr openZip(const std::string& path, int flags) {
    requireLibrary(zipLibrary());
    int code = 0;
    zip_t* za = ZIP(zip_open)(path.c_str(), flags, &code);
    if (!za) throw std::runtime_error(path + ": " + zipErrorText(code));
    return ZipPtr(za);
}

// Commits the changes; the handle is gone afterwards either way.
void closeZip(ZipPtr& za, const std::string& path) {
    // When zip_close fails the archive stays open, so its error text can still be read and za
    // still owns it for a later discard. After success libzip has freed the handle, and za must
    // release it or it would be freed twice.
    if (ZIP(zip_close)(za.get()) != 0) {
        std::string text = ZIP(zip_strerror)(za.get());
        throw std::runtime_error(path + ": " + text);
    }
    (void)za.release();
}

// libzip removes a package left without members, where a zip writer leaves
// an empty package: the end record alone.
void writeEmptyZip(const std::string& path) {
    // The four signature bytes are followed by 18 zero bytes from the array initialisation, which
    // gives zero entries and no comment. The length is passed explicitly because the zeros would
    // end a C string after four bytes.
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    FileUtil::replaceFile(path, std::string_view(kEmpty, sizeof kEmpty));
}

// Adds a file deflated, with its date and Unix mode as zip writers on Unix
// store them. The file's bytes are read when the package is closed.
void addFileToZip(zip_t* za, const std::string& path, const std::string& memberName, bool followLinks) {
    struct stat st {};
    // With followLinks false, lstat describes the link itself, so a symbolic link fails the
    // regular-file test below. With it true, the link's target is tested and stored.
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) throwErrno(path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + ": not a regular file");
    zip_error_t error;
    ZIP(zip_error_init)(&error);
    // Offset 0 and length -1 mean the whole file, up to its end when it is read.
    zip_source_t* source = ZIP(zip_source_file_create)(path.c_str(), 0, -1, &error);
    if (!source) {
        std::string text = ZIP(zip_error_strerror)(&error);
        ZIP(zip_error_fini)(&error);
        throw std::runtime_error(path + ": " + text);
    }
    ZIP(zip_error_fini)(&error);
    // Without ZIP_FL_OVERWRITE libzip refuses a name the package already holds, so a duplicate
    // arrives here as a negative index instead of replacing the earlier member.
    const zip_int64_t index = ZIP(zip_file_add)(za, memberName.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        // The archive takes ownership of the source only when the add succeeds; after a failure it
        // must be freed here, and after a success it must not be.
        ZIP(zip_source_free)(source);
        throw std::runtime_error(memberName + ": " + ZIP(zip_strerror)(za));
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    // The mode goes into the upper 16 bits of the attributes: a regular file with 0644 has st_mode
    // 0100644, or 0x81A4, stored as 0x81A40000. unzip_file shifts it back down. Compression level
    // 0 selects libzip's default level, not storing without compression.
    if (ZIP(zip_set_file_compression)(za, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        ZIP(zip_file_set_mtime)(za, idx, st.st_mtime, 0) != 0 ||
        ZIP(zip_file_set_external_attributes)(za, idx, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0) {
        throw std::runtime_error(memberName + ": " + ZIP(zip_strerror)(za));
    }
}

// Reads a member through, calling sink for each block; returns the bytes read.
template <class Sink>
int64_t readMember(zip_t* za, zip_uint64_t index, Sink&& sink) {
    zip_file_t* file = ZIP(zip_fopen_index)(za, index, 0);
    if (!file) throw std::runtime_error(ZIP(zip_strerror)(za));
    // Closes the member on every way out, including an exception thrown by the sink.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, ZIP(zip_fclose));
    std::vector<char> buffer(kCopyBlock);
    int64_t total = 0;
    for (;;) {
        // A negative count is a read or decompression error, zero is the end of the member. The
        // two must stay apart, or a damaged member would pass for a short one.
        const zip_int64_t n = ZIP(zip_fread)(file, buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error(ZIP(zip_file_strerror)(file));
        if (n == 0) break;
        total += n;
        // A false from the sink ends the reading early without an error; the block it refused is
        // already counted in the total.
        if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) break;
    }
    return total;
}

// --- paths below the target -------------------------------------------------

std::vector<std::string> splitComponents(const std::string& name) {
    // Empty and "." components vanish: "a//./b/" gives "a" and "b", and "./" gives nothing. A ".."
    // is kept as it is, so callers must run isSafeMemberName first.
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes name.size() because a trailing slash puts start exactly at the end; that
    // round finds an empty part, drops it and leaves the loop.
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const auto end = slash == std::string::npos ? name.size() : slash;
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Opens (making when missing, 0750) each folder below dirFd, never following
// a link, so nothing is written through one left in the target.
UniqueFd openFolders(int dirFd, const std::vector<std::string>& parts, size_t count) {
    // Working on a duplicate leaves dirFd with its owner and gives the caller a descriptor of its
    // own even when count is 0.
    UniqueFd current(::dup(dirFd));
    if (current.get() < 0) throwErrno("dup");
    for (size_t i = 0; i < count; ++i) {
        // Creating first and accepting EEXIST avoids a separate existence test. If the existing
        // name is a file or a link, the openat below fails on O_DIRECTORY or O_NOFOLLOW. Each
        // level is opened relative to the previous descriptor, so earlier components are not
        // looked up again by path.
        if (::mkdirat(current.get(), parts[i].c_str(), 0750) != 0 && errno != EEXIST) throwErrno(parts[i]);
        UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) throwErrno(parts[i]);
        current = std::move(next);
    }
    return current;
}

void ensureTargetDirectory(const std::string& dir) {
    // Makes just the last component; a missing parent ends in an exception.
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) throwErrno(dir);
}

bool hasOnlyTarNameCharacters(std::string_view name) {
    // Bytes outside ASCII match none of the ranges, so a name with UTF-8 letters is refused.
    // "pkg_1.0-(a).bin" passes, "a+b" does not.
    static constexpr std::string_view kAllowed = "() ._/:-\\";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kAllowed.find(c) != std::string_view::npos;
    });
}

// --- libarchive -------------------------------------------------------------

struct ReadCloser {
    // Serves both the tar reader and the disk reader of writeTar, since archive_read_free releases
    // either kind.
    void operator()(archive* a) const { ARCHIVE(archive_read_free)(a); }
};
// Likewise for the tar writer and the disk writer used in unpacking. The result of the free is
// ignored, so writers must be closed explicitly where a failure matters.
struct WriteCloser {
    void operator()(archive* a) const { ARCHIVE(archive_write_free)(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadCloser>;
using WriteArchive = std::unique_ptr<archive, WriteCloser>;

// libarchive returns null when no text was set, and a std::string must not be built from null.
std::string archiveErrorText(archive* a) {
    const char* text = ARCHIVE(archive_error_string)(a);
    return text ? text : "unknown archive error";
}

ReadArchive openTarForReading(const std::string& path) {
    requireLibrary(archiveLibrary());
    ReadArchive a(ARCHIVE(archive_read_new)());
    if (!a) throw std::bad_alloc();
    // Built-in decompressors only: the "all" set would run outside programs.
    ARCHIVE(archive_read_support_filter_gzip)(a.get());
    // The compression is detected from the content, so a tar packed with bzip2 or xz, or not
    // compressed at all, is read just like a gzip one.
    ARCHIVE(archive_read_support_filter_bzip2)(a.get());
    ARCHIVE(archive_read_support_filter_xz)(a.get());
    ARCHIVE(archive_read_support_format_tar)(a.get());
    if (ARCHIVE(archive_read_open_filename)(a.get(), path.c_str(), 10240) != ARCHIVE_OK)
        throw std::runtime_error(path + ": " + archiveErrorText(a.get()));
    return a;
}

// A copy of the header fields the checks need, kept because libarchive reuses its entry object for
// the next header.
struct TarMember {
    std::string name;
    mode_t type = 0;
    bool hardLink = false;
    int64_t size = 0;
};

TarMember describe(archive_entry* entry) {
    TarMember m;
    const char* name = ARCHIVE(archive_entry_pathname)(entry);
    m.name = name ? name : "";
    m.type = ARCHIVE(archive_entry_filetype)(entry);
    // A hard link is recognised by its having a link target, because its file type alone need not
    // tell it from a regular file.
    m.hardLink = ARCHIVE(archive_entry_hardlink)(entry) != nullptr;
    m.size = ARCHIVE(archive_entry_size)(entry);
    return m;
}

// The name checks, in the order the refusals are reported.
bool tarNameAllowed(const std::string& name) {
    if (!ZipFile::isSafeMemberName(name)) {
        logger().error(kIllegalSyntax, name);
        return false;
    }
    if (CommonUtil::utf8Length(name) > kMaxTarNameLength) {
        logger().error("File access denied, illegal filename length: %s", name);
        return false;
    }
    if (!hasOnlyTarNameCharacters(name)) {
        logger().error("File access denied,filename contains special characters.");
        return false;
    }
    return true;
}

// Symbolic links get a message of their own. Hard links, devices, pipes and other special types
// share the second one, leaving regular files and directories.
bool tarTypeAllowed(const TarMember& m) {
    if (m.type == AE_IFLNK) {
        logger().error("File access denied,illegal file : contain soft link. ");
        return false;
    }
    if (m.hardLink || (m.type != AE_IFREG && m.type != AE_IFDIR)) {
        logger().error("File access denied,illegal file type: %s.", m.name);
        return false;
    }
    return true;
}

int tarFormatCode(TarFormat format) {
    switch (format) {
        case TarFormat::Gnu: return ARCHIVE_FORMAT_TAR_GNUTAR;
        // The restricted variant adds pax extended headers only where a plain ustar header cannot
        // hold the values.
        case TarFormat::Pax: return ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
        case TarFormat::Ustar: return ARCHIVE_FORMAT_TAR_USTAR;
    }
    // Reached only by a value outside the enumerators; it falls back to the default format of
    // targz_file.
    return ARCHIVE_FORMAT_TAR_GNUTAR;
}

std::string trimTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Walks sourcePath and writes each entry to fd with the leading sourcePath replaced by memberRoot.
// The caller keeps ownership of fd: libarchive does not close a descriptor handed to
// archive_write_open_fd, so targz_file can still sync it afterwards.
void writeTar(const std::string& sourcePath, const std::string& memberRoot, int fd, TarFormat format) {
    requireLibrary(archiveLibrary());
    WriteArchive out(ARCHIVE(archive_write_new)());
    ReadArchive disk(ARCHIVE(archive_read_disk_new)());
    if (!out || !disk) throw std::bad_alloc();
    if (ARCHIVE(archive_write_add_filter_gzip)(out.get()) != ARCHIVE_OK ||
        ARCHIVE(archive_write_set_format)(out.get(), tarFormatCode(format)) != ARCHIVE_OK ||
        ARCHIVE(archive_write_open_fd)(out.get(), fd) != ARCHIVE_OK)
        throw std::runtime_error(archiveErrorText(out.get()));

    // Links are stored as links, not followed, which also keeps the walk inside the source tree.
    // An archive holding such a link is refused by untargz_file_check.
    ARCHIVE(archive_read_disk_set_symlink_physical)(disk.get());
    ARCHIVE(archive_read_disk_set_standard_lookup)(disk.get());
    ARCHIVE(archive_read_disk_set_behavior)(disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                   ARCHIVE_READDISK_NO_FFLAGS);
    if (ARCHIVE(archive_read_disk_open)(disk.get(), sourcePath.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(sourcePath + ": " + archiveErrorText(disk.get()));

    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(ARCHIVE(archive_entry_new)(),
                                                                   ARCHIVE(archive_entry_free));
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
        const int r = ARCHIVE(archive_read_next_header2)(disk.get(), entry.get());
        if (r == ARCHIVE_EOF) break;
        // libarchive's results get lower as they get worse: ARCHIVE_WARN is -20, ARCHIVE_FAILED
        // -25 and ARCHIVE_FATAL -30. Comparing with ARCHIVE_WARN therefore lets warnings pass and
        // stops at real failures, here and in the similar tests below.
        if (r < ARCHIVE_WARN) throw std::runtime_error(archiveErrorText(disk.get()));
        // The disk reader enters a directory only when told to; without this call the archive
        // would hold the top folder and nothing below it.
        ARCHIVE(archive_read_disk_descend)(disk.get());
        const char* onDisk = ARCHIVE(archive_entry_pathname)(entry.get());
        std::string rest = onDisk ? onDisk : "";
        // With sourcePath "/opt/app" and memberRoot "app", "/opt/app/bin/x" leaves "/bin/x" and
        // becomes "app/bin/x". The source itself leaves an empty rest and becomes "app". This
        // relies on sourcePath having no trailing slash, which targz_file trims.
        rest = rest.size() >= sourcePath.size() ? rest.substr(sourcePath.size()) : std::string();
        ARCHIVE(archive_entry_set_pathname)(entry.get(), (memberRoot + rest).c_str());
        if (ARCHIVE(archive_write_header)(out.get(), entry.get()) < ARCHIVE_WARN)
            throw std::runtime_error(archiveErrorText(out.get()));
        // Directories, links and empty files consist of a header alone, so there is no data to
        // copy.
        if (ARCHIVE(archive_entry_filetype)(entry.get()) == AE_IFREG &&
            ARCHIVE(archive_entry_size)(entry.get()) > 0) {
            for (;;) {
                const la_ssize_t n = ARCHIVE(archive_read_data)(disk.get(), buffer.data(), buffer.size());
                if (n < 0) throw std::runtime_error(archiveErrorText(disk.get()));
                if (n == 0) break;
                if (ARCHIVE(archive_write_data)(out.get(), buffer.data(), static_cast<size_t>(n)) < 0)
                    throw std::runtime_error(archiveErrorText(out.get()));
            }
        }
    }
    // Closing writes the end of the tar and flushes the gzip stream. It has to be checked here,
    // because the deleter would swallow a late write error and a cut-off archive would count as
    // good.
    if (ARCHIVE(archive_write_close)(out.get()) != ARCHIVE_OK)
        throw std::runtime_error(archiveErrorText(out.get()));
}

}  // namespace

// Compares whole components, so "a/../b" and "../" are refused while "..a" passes. An empty name
// passes too. Backslashes are not treated as separators here, which is why unzip_file converts
// them before calling.
bool ZipFile::isSafeMemberName(const std::string& name) {
    if (!name.empty() && name.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const auto end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(start, end - start, "..") == 0) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

void ZipFile::zip_dir(const std::string& path, const std::string& packagePath) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throwErrno(path);
    // (file path, member name), top-down: a folder's files, then its folders.
    std::vector<std::pair<std::string, std::string>> files;
    if (!S_ISDIR(st.st_mode)) {
        // Whatever is not a directory comes here; addFileToZip then throws unless it is a regular
        // file.
        files.emplace_back(path, baseName(path));
    } else {
        const std::string root = trimTrailingSlashes(path);
        // An ordered work list, with next pointing at the first folder not yet visited. If the
        // root holds a and b, and a holds c, it grows from [root] to [root, a, b] to [root, a,
        // a/c, b].
        std::vector<std::string> pending{root};
        for (size_t next = 0; next < pending.size();) {
            // A copy, not a reference: the insert at the end of the round may move the vector's
            // elements.
            const std::string dir = pending[next++];
            std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
            if (!d) throwErrno(dir);
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(d.get())) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            // readdir gives names in whatever order the file system has them; sorting makes the
            // same tree yield the same member order.
            std::sort(names.begin(), names.end());
            std::vector<std::string> subdirs;
            for (const auto& n : names) {
                const std::string full = dir + "/" + n;
                struct stat lst {};
                // lstat decides about descending, so a link to a folder is not entered and links
                // cannot lead the walk in a circle.
                if (::lstat(full.c_str(), &lst) != 0) throwErrno(full);
                if (S_ISDIR(lst.st_mode)) {
                    subdirs.push_back(full);
                    continue;
                }
                // The second look follows links: a link to a regular file is stored with the
                // target's content, while dangling links, links to folders, sockets and pipes are
                // passed over silently.
                struct stat fst {};
                if (::stat(full.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) {
                    // For root "/tmp/task", the file "/tmp/task/a/b" leaves "/a/b", and removing
                    // the leading slash gives the member name "a/b".
                    std::string member = full.substr(root.size());
                    while (!member.empty() && member.front() == '/') member.erase(0, 1);
                    files.emplace_back(full, member);
                }
            }
            // Breadth would reorder; keep each folder's subfolders right after it.
            pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(next), subdirs.begin(), subdirs.end());
        }
    }
    // Folders get no members of their own, so a tree made up of nothing but folders ends here as
    // well.
    if (files.empty()) {
        writeEmptyZip(packagePath);
        return;
    }
    // The old package is ignored from the start but stays on disk until closeZip, so a file that
    // cannot be added leaves it in place.
    auto za = openZip(packagePath, ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& [file, member] : files) addFileToZip(za.get(), file, member, true);
    closeZip(za, packagePath);
}

// Count, inflated size and link entries are checked in passes that write no members. Names are
// checked as each member's turn comes, so a refused name can follow members already written.
bool ZipFile::unzip_file(const std::string& packagePath, const std::string& targetDir, const ArchiveLimits& limits) {
    try {
        ensureTargetDirectory(targetDir);
        auto za = openZip(packagePath, ZIP_RDONLY);
        const zip_int64_t count = ZIP(zip_get_num_entries)(za.get(), 0);
        if (count < 0) throw std::runtime_error(ZIP(zip_strerror)(za.get()));
        if (count > limits.maxMembers) {
            logger().error(kTooMany, packagePath, limits.maxMembers);
            return false;
        }
        // Sizes the package declares can lie; count what inflating yields.
        int64_t total = 0;
        // Shared by the sink and the outer loop: the sink stops the current member and the loop
        // condition stops the rest. The total runs over the whole package, so many small members
        // count as much as one large one, and inflating goes past the limit by at most one block.
        bool tooLarge = false;
        for (zip_int64_t i = 0; i < count && !tooLarge; ++i) {
            readMember(za.get(), static_cast<zip_uint64_t>(i), [&](std::string_view block) {
                total += static_cast<int64_t>(block.size());
                tooLarge = total > limits.maxBytes;
                return !tooLarge;
            });
        }
        if (tooLarge) {
            logger().error("zipFileName:%s is larger than 6GB,stop unzip.", packagePath);
            return false;
        }
        // A Unix link entry would become a file holding the link's target
        // text; refused before anything is written, as in tar packages.
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            // For entries made on Unix the upper 16 bits hold the file mode: 0xA1FF0000 shifts
            // down to 0120777, a symbolic link. Other systems give those bits other meanings,
            // hence the test of opsys.
            if (ZIP(zip_file_get_external_attributes)(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys,
                                                      &attributes) == 0 &&
                opsys == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16))) {
                logger().error("File access denied,illegal file : contain soft link. ");
                return false;
            }
        }

        // Later folders and files are opened relative to this descriptor, so they land in the same
        // directory even if the path is renamed meanwhile.
        UniqueFd target(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (target.get() < 0) throwErrno(targetDir);
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            const char* rawName = ZIP(zip_get_name)(za.get(), index, ZIP_FL_ENC_GUESS);
            if (!rawName) throw std::runtime_error(ZIP(zip_strerror)(za.get()));
            std::string name = rawName;
            // Must come before the name test: "..\x" has no ".." component until the backslash
            // becomes a slash. The log message shows the name as stored.
            std::replace(name.begin(), name.end(), '\\', '/');
            if (!isSafeMemberName(name)) {
                logger().error(kIllegalSyntax, std::string(rawName));
                return false;
            }
            const auto parts = splitComponents(name);
            if (!name.empty() && name.back() == '/') {
                if (parts.empty()) continue;  // "./": the target itself
                UniqueFd parent = openFolders(target.get(), parts, parts.size() - 1);
                if (::mkdirat(parent.get(), parts.back().c_str(), 0750) != 0) throwErrno(name);
                continue;
            }
            // Names such as "" or "." leave no component to create a file under, and parts.size()
            // - 1 below would wrap around on an empty list. The exception ends in the catch block
            // and returns false.
            if (parts.empty()) throw std::runtime_error("empty member name");
            UniqueFd parent = openFolders(target.get(), parts, parts.size() - 1);
            // O_NOFOLLOW refuses a link already standing at the last component, and O_TRUNC
            // empties an existing file. A new file is 0600 until its content is complete.
            UniqueFd out(::openat(parent.get(), parts.back().c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.get() < 0) throwErrno(name);
            readMember(za.get(), index, [&](std::string_view block) {
                FileUtil::writeAll(out.get(), block);
                return true;
            });
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            if (ZIP(zip_file_get_external_attributes)(za.get(), index, 0, &opsys, &attributes) == 0) {
                // The permission bits only: set-id and sticky bits never come from outside.
                const mode_t mode = (attributes >> 16) & 0777;
                // Upper bits of zero mean the writer stored no Unix mode, so the file keeps the
                // mode it was opened with. Otherwise 0100755 is reduced to 0755. A failed fchmod
                // is logged and does not fail the unpacking.
                if ((attributes >> 16) != 0 && ::fchmod(out.get(), mode) != 0)
                    logger().debug("Failed to restore permission.");
            }
        }
        return true;
    } catch (...) {
        logger().exception("unzip_file exception zipFileName:%s, unzipToDir:%s", packagePath, targetDir);
        return false;
    }
}

bool ZipFile::targz_file(const std::string& sourcePath, const std::string& archivePath,
                         const std::optional<std::string>& arcName, TarFormat format) {
    // Declared outside the try so that the catch block can remove a half-written file. An empty
    // value means there is nothing to remove.
    std::string tmpPath;
    try {
        const std::string source = trimTrailingSlashes(sourcePath);
        const std::string memberRoot = arcName ? *arcName : baseName(source);
        tmpPath = FileUtil::tempPathFor(archivePath);
        ::unlink(tmpPath.c_str());
        // The unlink before it clears a leftover of an earlier run; O_EXCL then insists on
        // creating the file, so one that reappears is not written into. The umask narrows 0666.
        UniqueFd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0) throwErrno(tmpPath);
        writeTar(source, memberRoot, fd.get(), format);
        // The data is synced before the rename, so the final name does not come to point at
        // content that has not reached the disk. Until the rename an older archive under that name
        // stays intact.
        if (::fsync(fd.get()) != 0) throwErrno(tmpPath);
        if (::rename(tmpPath.c_str(), archivePath.c_str()) != 0) throwErrno(archivePath);
        tmpPath.clear();
        return true;
    } catch (...) {
        if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
        logger().exception("targz_file exception dirName:%s, tarGzFilePathName:%s", sourcePath, archivePath);
        return false;
    }
}

bool ZipFile::untargz_file_check(const std::string& archivePath, const std::string& targetDir,
                                 const ArchiveLimits& limits) {
    std::vector<TarMember> members;
    {
        // The block scope closes this first reader before anything is unpacked. Reading headers
        // makes libarchive skip over each member's data, so the sizes gathered here are the
        // declared ones.
        auto in = openTarForReading(archivePath);
        archive_entry* entry = nullptr;
        for (;;) {
            const int r = ARCHIVE(archive_read_next_header)(in.get(), &entry);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) throw std::runtime_error(archivePath + ": " + archiveErrorText(in.get()));
            // Tested before the push, so with a limit of 3 it is the fourth header that is
            // refused.
            if (static_cast<int64_t>(members.size()) >= limits.maxMembers) {
                logger().error(kTooMany, archivePath, limits.maxMembers);
                return false;
            }
            members.push_back(describe(entry));
        }
    }
    // A separate loop, so a bad name anywhere in the archive is reported ahead of a bad type or an
    // excessive size.
    for (const auto& m : members) {
        if (!tarNameAllowed(m.name)) return false;
    }
    int64_t total = 0;
    for (const auto& m : members) {
        if (!tarTypeAllowed(m)) return false;
        // A negative declared size counts as zero, so it cannot lower the sum and make room for
        // other members.
        total += std::max<int64_t>(m.size, 0);
        if (total > limits.maxBytes) {
            logger().error("tar FileName:%s is larger than 6GB,stop untar.", archivePath);
            return false;
        }
    }

    ensureTargetDirectory(targetDir);
    char resolved[PATH_MAX];
    // The disk writer refuses symbolic links along the path it writes to, and that path includes
    // the target itself. Resolving the target first keeps a link in its own path from failing
    // every member.
    if (!::realpath(targetDir.c_str(), resolved)) throwErrno(targetDir);
    const std::string root = resolved;

    auto in = openTarForReading(archivePath);
    WriteArchive disk(ARCHIVE(archive_write_disk_new)());
    if (!disk) throw std::bad_alloc();
    // Owners are never restored; links on the way are refused.
    ARCHIVE(archive_write_disk_set_options)(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry = nullptr;
    size_t seen = 0;
    int64_t written = 0;
    for (;;) {
        const int r = ARCHIVE(archive_read_next_header)(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw std::runtime_error(archivePath + ": " + archiveErrorText(in.get()));
        // The archive is read twice; what is unpacked must be what was checked.
        const TarMember m = describe(entry);
        // The count is tested first, which keeps the index seen - 1 inside members. Name and type
        // are then checked afresh, since an entry with the same name could now be a link.
        if (++seen > members.size() || m.name != members[seen - 1].name || !tarNameAllowed(m.name) ||
            !tarTypeAllowed(m))
            throw std::runtime_error(archivePath + ": archive changed while unpacking");
        // The full path is absolute, which is why the writer's options do not include libarchive's
        // refusal of absolute paths.
        ARCHIVE(archive_entry_set_pathname)(entry, (root + "/" + m.name).c_str());
        // Keeps the permission bits only: 04755 becomes 0755.
        ARCHIVE(archive_entry_set_perm)(entry, ARCHIVE(archive_entry_perm)(entry) & 0777);
        if (ARCHIVE(archive_write_header)(disk.get(), entry) < ARCHIVE_WARN)
            throw std::runtime_error(m.name + ": " + archiveErrorText(disk.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int d = ARCHIVE(archive_read_data_block)(in.get(), &block, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d < ARCHIVE_WARN) throw std::runtime_error(m.name + ": " + archiveErrorText(in.get()));
            // Counts the bytes really delivered, where the earlier sum used declared sizes. The
            // test precedes the write, so the block that crosses the limit is not written. Each
            // block carries its offset, which lets gaps in sparse files stay gaps.
            written += static_cast<int64_t>(size);
            if (written > limits.maxBytes) throw std::runtime_error(archivePath + ": larger than checked");
            if (ARCHIVE(archive_write_data_block)(disk.get(), block, size, offset) < ARCHIVE_WARN)
                throw std::runtime_error(m.name + ": " + archiveErrorText(disk.get()));
        }
        // Finishing the entry explicitly brings its failure up here, under the right member's
        // name.
        if (ARCHIVE(archive_write_finish_entry)(disk.get()) < ARCHIVE_WARN)
            throw std::runtime_error(m.name + ": " + archiveErrorText(disk.get()));
    }
    // Directory times and permissions are applied at close, after their contents are in place, so
    // a failure can still arise here.
    if (ARCHIVE(archive_write_close)(disk.get()) != ARCHIVE_OK)
        throw std::runtime_error(archiveErrorText(disk.get()));
    return true;
}

bool ZipFile::untargz_file(const std::string& archivePath, const std::string& targetDir, const ArchiveLimits& limits) {
    try {
        return untargz_file_check(archivePath, targetDir, limits);
    } catch (...) {
        logger().exception("untargz_file exception unTarGzFileName:%s, unTarGzToDir:%s", archivePath, targetDir);
        return false;
    }
}

ResultPair ZipFile::compressLogFiles(const std::vector<std::string>& logFiles,
                                     const std::optional<std::vector<std::string>>& arcLogNames,
                                     const std::string& zipPkgPath) {
    if (logFiles.empty()) throw InvalidValueError("logFiles should not be empty.");
    if (arcLogNames && arcLogNames->size() != logFiles.size())
        throw InvalidValueError("The length of logFiles and arcLogNames must be the same.");

    const std::string packageName = baseName(zipPkgPath);
    const auto failed = [&](const std::string& file, const std::string& why) {
        return ResultPair(CommonMethods::ERROR,
                          "Failed to compress " + baseName(file) + " to " + packageName + ", error:" + why + ".");
    };
    // An earlier successful run leaves the package 0400, so it is made writable before appending.
    // A file that does not exist yet skips this step.
    if (FileUtil::exists(zipPkgPath) && ::chmod(zipPkgPath.c_str(), 0640) != 0)
        return failed(logFiles.front(), std::system_error(errno, std::generic_category()).what());

    // Members are read when the package is committed, so the files go only
    // after the commit: a failed commit loses nothing.
    size_t added = 0;
    // Holds the first failure while the files before it are still committed. With three files of
    // which the second is missing, added stays 1: the first is stored and deleted, the third is
    // not tried, and the result is the error for the second.
    std::optional<ResultPair> failure;
    ZipPtr za;
    try {
        // Without ZIP_TRUNCATE the members already in the package stay and new ones are appended.
        za = openZip(zipPkgPath, ZIP_CREATE);
    } catch (const std::exception& e) {
        return failed(logFiles.front(), e.what());
    }
    for (; added < logFiles.size(); ++added) {
        const std::string& file = logFiles[added];
        try {
            // The files are deleted once stored: a link is refused, not followed.
            addFileToZip(za.get(), file, arcLogNames ? (*arcLogNames)[added] : baseName(file), false);
        } catch (const std::exception& e) {
            failure = failed(file, e.what());
            break;
        }
    }
    // With nothing added there is no commit; the handle is discarded and the package keeps its
    // content.
    if (added > 0) {
        try {
            closeZip(za, zipPkgPath);
        } catch (const std::exception& e) {
            return failed(logFiles.front(), e.what());
        }
    }
    // Covers just the files that were committed. ENOENT is accepted because the goal is already
    // met, for example when one path was listed twice under different member names.
    for (size_t i = 0; i < added; ++i) {
        if (::unlink(logFiles[i].c_str()) != 0 && errno != ENOENT)
            return failed(logFiles[i], std::system_error(errno, std::generic_category()).what());
    }
    if (failure) return *failure;
    ::chmod(zipPkgPath.c_str(), 0400);
    return {CommonMethods::OK, "Compress log files to " + packageName + " successfully."};
}

// With no match the handle is discarded and the package file is left untouched.
void ZipFile::removeFilefromZip(const std::string& packagePath, const std::string& name) {
    auto za = openZip(packagePath, 0);
    const zip_int64_t count = ZIP(zip_get_num_entries)(za.get(), 0);
    if (count < 0) throw std::runtime_error(ZIP(zip_strerror)(za.get()));
    zip_int64_t kept = count;
    // The loop runs on after a match, since a zip can hold several members of one name. zip_delete
    // marks an entry without renumbering the others, so going up by index stays valid.
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* member = ZIP(zip_get_name)(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!member) throw std::runtime_error(ZIP(zip_strerror)(za.get()));
        if (name != member) continue;
        if (ZIP(zip_delete)(za.get(), static_cast<zip_uint64_t>(i)) != 0)
            throw std::runtime_error(ZIP(zip_strerror)(za.get()));
        --kept;
    }
    if (kept == count) return;
    // Returning without closeZip discards the deletions still pending on the handle, so the empty
    // package just written is what remains.
    if (kept == 0) {
        writeEmptyZip(packagePath);
        return;
    }
    // libzip copies the kept members raw into a temporary file beside the
    // package and renames it over the package.
    closeZip(za, packagePath);
}

}  // namespace kelo
