// Zip packages (task directories, log files) and gzip-compressed GNU tar
// archives for the BMC, and the unpacking of upgrade packages that arrive
// from outside. Unpacking refuses traversal, links, oversize and overcount
// archives; it never writes outside the target directory.
#pragma once

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// Limits of what one unpacking may produce, shared by zip and tar.gz.
struct ArchiveLimits {
    int64_t maxMembers = CommonMethods::FILE_NUMBERS_LIMIT;
    int64_t maxBytes = CommonMethods::FILE_SIZE_LIMIT_BYTES;
};

enum class TarFormat { Gnu, Pax, Ustar };

struct ZipFile {
    // Zips a directory's files (top-down, member names relative to it), or a
    // single file under its base name, replacing the package. Throws.
    static void zip_dir(const std::string& path, const std::string& packagePath);

    // Unpacks a zip into targetDir (made 0750 when missing). False, logged,
    // on every failure or refusal.
    static bool unzip_file(const std::string& packagePath, const std::string& targetDir,
                           const ArchiveLimits& limits = {});

    // A gzip-compressed tar of source (a directory with everything below it,
    // or a file) under the member name arcName (default: source's base name).
    static bool targz_file(const std::string& sourcePath, const std::string& archivePath,
                           const std::optional<std::string>& arcName = std::nullopt,
                           TarFormat format = TarFormat::Gnu);

    // Checks every member before unpacking anything; false, logged, on a
    // refusal. Throws on unexpected failures (unreadable archive).
    static bool untargz_file_check(const std::string& archivePath, const std::string& targetDir,
                                   const ArchiveLimits& limits = {});
    // The same; never throws.
    static bool untargz_file(const std::string& archivePath, const std::string& targetDir,
                             const ArchiveLimits& limits = {});

    // Appends the files to the package (deflated, under arcLogNames or their
    // base names), deletes each file stored, and leaves the package 0400.
    // [200, "Compress log files to <pkg> successfully."] or [400, "Failed to
    // compress …"]. Throws InvalidValueError for bad arguments.
    static ResultPair compressLogFiles(const std::vector<std::string>& logFiles,
                                       const std::optional<std::vector<std::string>>& arcLogNames,
                                       const std::string& zipPkgPath);

    // Drops the members named exactly name; the rest keep their stored data,
    // date, attributes and compression. Throws.
    static void removeFilefromZip(const std::string& packagePath, const std::string& name);

    // The member name test of every unpacking: after "\" became "/", no
    // leading "/" and no ".." component ("a..b" is fine).
    static bool isSafeMemberName(const std::string& name);
};

}  // namespace kelo
