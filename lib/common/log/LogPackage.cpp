// The LogDump package: every file reaches it through packLog, which copies it
// into the work directory, checks space and cap, appends it and keeps the
// package as it was before, so that an addition over the cap can be cut back.
#include "lib/common/log/LogCollect.h"

#include "lib/common/archive/ZipFile.h"
#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/log/LogCollectLog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>

namespace kelo {

using collectlog::logger;

namespace {

// Every copy into the work directory needs three times its size free (× 0.9).
constexpr double COPY_RATIO = 3;

// lstat does not follow links, so a dangling one still counts as present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Throws when the file cannot be examined, so callers test for a file that may be missing first: a
// package not yet created counts as 0 bytes in packLog.
int64_t sizeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat " + path);
    return st.st_size;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Compressed files are never cut: a cut archive is no archive.
bool isCompressed(std::string_view name) { return endsWith(name, ".zip") || endsWith(name, "gz"); }

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// rename replaces an existing target in one step. Its callers move files within the work area,
// from a backup name to the name it stands for.
void renameOrThrow(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot rename " + from);
}

// For clean-up: a failed deletion is logged and does not change the result of the packing.
void removeQuietly(const std::string& path) {
    try {
        CommonFile::deleteFile(path);
    } catch (...) {
        logger().error(log::unLimitedLog, "Failed to delete %s: %s", path, collectlog::errorText());
    }
}

}  // namespace

// Packs one file by way of a copy in the work directory, so that a log still being written does
// not change under the packing. With a cap set, an uncompressed file gets a second copy, which
// packLogProcess puts back when the file has to be cut. A 200 does not prove that the file went
// in: it is also the answer for an archive that was skipped.
ResultPair LogCollect::packLog(const std::string& sourcePath, const std::string& fileName, const std::string& zipPath,
                               DoneList& doneList, const std::string& dirName) {
    // Without a work directory the copy would land in the file system's root.
    if (collectPath.empty()) {
        logger().error(log::unLimitedLog, "No work directory to pack %s from.", fileName);
        return {400, "Failed to pack file."};
    }
    const std::string copy = collectPath + "/" + fileName;
    const std::string second = copy + ".bak";
    ResultPair copied = CommonMethods::safeCopyFile(sourcePath, copy, COPY_RATIO);
    if (!copied.ok()) return copied;
    ::chmod(copy.c_str(), 0400);
    if (MaxLogSizeMib > 0) {
        if (isCompressed(fileName)) {
            const std::string packagePath = zipPath + ".zip";
            const int64_t size = sizeOf(copy);
            const int64_t present = exists(packagePath) ? sizeOf(packagePath) : 0;
            // An archive hardly shrinks when packed, so its size can be judged beforehand. With a
            // cap of 10 MiB and 8 MiB in the package, one of 3 MiB is skipped. doneFlag stays as
            // it is, so a smaller file after it still gets its chance.
            if (size + present > capBytes()) {
                logger().info(log::unLimitedLog,
                              "%s's size will be %sB, larger than %sMB if pack %s into it, skip it.",
                              baseName(packagePath), size + present, MaxLogSizeMib, copy);
                removeQuietly(copy);
                return {200, std::string(PACK_COMPLETELY)};
            }
        } else {
            copied = CommonMethods::safeCopyFile(copy, second, COPY_RATIO);
            if (!copied.ok()) {
                removeQuietly(copy);
                removeQuietly(second);
                return copied;
            }
        }
    }
    ResultPair result;
    try {
        result = packLogProcess(doneList, fileName, zipPath, dirName);
    } catch (...) {
        logger().error(log::unLimitedLog, "Failed to pack file, message: %s", collectlog::errorText());
        result = {400, "Failed to pack file."};
    }
    removeQuietly(second);
    return result;
}

// Adds the copy and then judges the package by its real size. Below the cap, the package is saved
// as the state to return to; exactly at the cap, the collection is done; above it, an archive is
// taken out again and any other file is cut to fit.
ResultPair LogCollect::packLogProcess(DoneList& doneList, const std::string& fileName, const std::string& zipPath,
                                      const std::string& dirName) {
    const std::string copy = collectPath + "/" + fileName;
    const std::string packagePath = zipPath + ".zip";
    const std::string backup = zipPath + ".bak.zip";
    const std::string entry = dirName.empty() ? fileName : dirName + "/" + fileName;
    // Must be read before the file is added, because adding creates the package. It later tells
    // whether the package held anything else.
    const bool hadPackage = exists(packagePath);
    const ResultPair added = ZipFile::compressLogFiles({copy}, std::vector<std::string>{entry}, packagePath);
    if (!added.ok()) return added;
    doneList.push_back(entry);
    // Without a cap nothing is ever taken back, so no backup is kept.
    if (MaxLogSizeMib <= 0) return added;

    const int64_t size = sizeOf(packagePath);
    if (size < capBytes()) {
        // Renewed after each addition that stays below the cap, so when the next file is too large
        // the backup holds the package as it was just before it.
        const ResultPair saved = CommonMethods::safeCopyFile(packagePath, backup, COPY_RATIO);
        if (!saved.ok()) return saved;
        ::chmod(backup.c_str(), 0400);
        return {200, ""};
    }
    if (size == capBytes()) {
        doneFlag = true;
        removeQuietly(backup);
        return {200, std::string(COLLECT_COMPLETELY)};
    }
    logger().info(log::unLimitedLog, "%s's size is up to %sB larger than %sMB after pack %s into it.",
                  baseName(packagePath), size, MaxLogSizeMib, entry);
    if (isCompressed(fileName)) {
        // Its headers pushed it over: the package goes back to what it was and
        // the file counts as skipped, so no package ends above its cap.
        if (exists(backup)) {
            CommonFile::deleteFile(packagePath);
            renameOrThrow(backup, packagePath);
        } else if (hadPackage) {
            ZipFile::removeFilefromZip(packagePath, entry);
        } else {
            CommonFile::deleteFile(packagePath);  // it held this file alone
        }
        doneList.pop_back();
        logger().info(log::unLimitedLog, "%s's size will be %sB, larger than %sMB if pack %s into it, skip it.",
                      baseName(packagePath), size, MaxLogSizeMib, copy);
        return {200, std::string(PACK_COMPLETELY)};
    }
    // Puts the second copy made by packLog in place of the first, so that cutting starts from the
    // full file.
    renameOrThrow(copy + ".bak", copy);
    const ResultPair cut = cutPkgBySize(copy, entry, zipPath);
    if (!cut.ok()) {
        logger().error(log::unLimitedLog, "Kelo cut %s failed, skip it.", entry);
        // Back to the package as it was before this file.
        if (exists(backup)) {
            if (exists(packagePath)) CommonFile::deleteFile(packagePath);
            renameOrThrow(backup, packagePath);
        } else if (exists(packagePath)) {
            ZipFile::removeFilefromZip(packagePath, entry);
        }
        removeQuietly(copy);
        // cutPkgBySize sets the flag even when it fails. With the file out again there is room
        // left, so the collection must go on.
        doneFlag = false;
        return cut;
    }
    return cut;
}

// Shortens the file in proportion to the room left and packs it again in place of the full one.
// Sizes are taken from the packages, so the file's own rate of compression is accounted for. An
// exception becomes a 400 result, which lets packLogProcess restore the package.
ResultPair LogCollect::cutPkgBySize(const std::string& filePath, const std::string& entryName,
                                    const std::string& zipPath) {
    const std::string packagePath = zipPath + ".zip";
    const std::string backup = zipPath + ".bak.zip";
    ResultPair result;
    try {
        const bool hasBackup = exists(backup);
        const int64_t before = hasBackup ? sizeOf(backup) : 0;
        if (!hasBackup) {
            logger().info(log::unLimitedLog, "%s's compressed size is larger than %sMB.", baseName(filePath),
                          MaxLogSizeMib);
        }
        const int64_t room = capBytes() - before;
        const int64_t grown = sizeOf(packagePath) - before;
        const int64_t size = sizeOf(filePath);
        // With a cap of 100, a backup of 80 and a package of 120, room is 20 and grown is 40. A
        // file of 400 bytes keeps 400 * 20 / 40 = 200, so the offset is 200. Without a backup,
        // before is 0 and the file is measured against the whole cap. It is an estimate, as no
        // stretch of a file need compress like the rest.
        const auto keep = static_cast<int64_t>(std::trunc(static_cast<double>(size) * static_cast<double>(room) /
                                                          static_cast<double>(grown)));
        const int64_t offset = size - std::clamp<int64_t>(keep, 0, size);
        logger().info(log::unLimitedLog, "%s origin size is %sB, need cut to %sB.", baseName(filePath), size, keep);
        if (!CommonFile::cutFile(filePath, offset)) {
            logger().error(log::unLimitedLog, "Failed to cut %s.", entryName);
            result = {400, "Failed to cut file:" + entryName + "."};
        } else {
            ::chmod(filePath.c_str(), 0400);
            // The full version must leave the package before the cut one is added under the same
            // entry name.
            if (hasBackup) {
                CommonFile::deleteFile(packagePath);
                renameOrThrow(backup, packagePath);
            } else {
                ZipFile::removeFilefromZip(packagePath, entryName);
            }
            result = ZipFile::compressLogFiles({filePath}, std::vector<std::string>{entryName}, packagePath);
        }
    } catch (...) {
        const std::string text = collectlog::errorText();
        logger().error(log::unLimitedLog, "Cut %s has exception.", entryName);
        result = {400, text};
    }
    doneFlag = true;
    return result;
}

// Packs the plain files among the given names. A file that fails is logged and the next one tried,
// except when disk space runs out, which would hit the following files as well. Reaching the cap
// is a success here; callers read doneFlag to learn of it.
ResultPair LogCollect::collLogCommon(const std::vector<std::string>& fileNames, const std::string& directory,
                                     const std::string& zipPath, DoneList& doneList, const std::string& dirName) {
    for (const std::string& name : fileNames) {
        const std::string path = directory + "/" + name;
        struct stat st {};
        // lstat is what makes the link test below work: stat would report the target and let the
        // link through.
        if (::lstat(path.c_str(), &st) != 0) {
            logger().info(log::unLimitedLog, "%s not exist.", path);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            logger().info(log::unLimitedLog, "'%s' is a softlink, ignore.", name);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            logger().info(log::unLimitedLog, "'%s' is a directory, ignore.", name);
            continue;
        }
        const ResultPair result = packLog(path, name, zipPath, doneList, dirName);
        if (result.code == CommonMethods::INSUFFICIENT_STORAGE) {
            logger().error(log::unLimitedLog, "Collect %s file failed, ret is %r", name, result.toValue());
            return result;
        }
        if (!result.ok()) {
            logger().error(log::unLimitedLog, "Collect %s file failed, ret is %r", name, result.toValue());
            continue;
        }
        if (doneFlag) return {200, std::string(COLLECT_SUCCESS)};
    }
    return {200, std::string(COLLECT_SUCCESS)};
}

}  // namespace kelo
