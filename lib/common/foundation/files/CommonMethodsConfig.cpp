// Configuration value lookups of CommonMethods and the parsed-file cache.
#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/DataCache.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"

#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <system_error>

namespace kelo {
namespace {

// What a cached parse was made from; any change on disk (an edit, a replace
// by rename, a PATCH in another process) makes the entry stale.
struct FileSignature {
    // Device and inode together identify the file itself, so a replacement by rename shows even
    // when size and times happen to match.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    // The kernel sets the change time, and a program cannot put it back as it can the modification
    // time, so an edit that restores mtime still differs here.
    timespec ctime{};

    // timespec has no comparison of its own, hence seconds and nanoseconds one by one; the
    // nanoseconds can tell apart two writes within the same second.
    bool operator==(const FileSignature& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// Any stat failure gives nullopt, not just a missing file. Links are followed, so the signature
// describes the file they lead to.
std::optional<FileSignature> signatureOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileSignature{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// A parse and the signature of the file it came from travel as one entry, so a lookup cannot pair
// a parser with the signature of another parse.
struct CachedConfig {
    std::shared_ptr<const ConfigParserAdv> parser;
    FileSignature signature;
};

// Absence of the section or the option is settled before get is asked, so get runs only for an
// option that exists.
std::optional<std::string> valueOf(const ConfigParserAdv& parser, std::string_view section, std::string_view key) {
    if (!parser.hasSection(section) || !parser.hasOption(section, key)) return std::nullopt;
    return parser.get(section, key);
}

}  // namespace

std::string CommonMethods::configFilePath(const std::string& cfgFile, const std::optional<std::string>& prefixPath) {
    if (!cfgFile.empty() && cfgFile.front() == '/') return cfgFile;
    // A prefixPath that is given but empty still wins over the install root; cfgFile is then
    // returned as it stands, relative to the working directory.
    const std::string base = prefixPath ? *prefixPath : installRoot();
    if (base.empty()) return cfgFile;
    // Prefixes "/opt/a" and "/opt/a/" both lead to "/opt/a/config/Kelo.ini". The path is also the
    // cache key, so one spelling per file avoids a second entry.
    return base.back() == '/' ? base + cfgFile : base + "/" + cfgFile;
}

std::shared_ptr<ConfigParserAdv> CommonMethods::readConfigValue(const std::string& cfgFile, bool formLow) {
    auto bytes = FileUtil::readBytes(cfgFile);
    if (!bytes) return nullptr;
    auto parser = std::make_shared<ConfigParserAdv>(formLow);
    // setIniFieldValue stores files encoded, so the bytes must pass through decodeBytes before
    // they can be parsed as INI text.
    parser->readString(FileUtil::decodeBytes(std::move(*bytes)).second, cfgFile);
    return parser;
}

std::optional<std::string> CommonMethods::getConfigValue(std::string_view sectionName, std::string_view key,
                                                         const std::string& cfgFile,
                                                         const std::optional<std::string>& prefixPath, bool formLow) {
    const std::string path = configFilePath(cfgFile, prefixPath);
    if (!FileUtil::exists(path)) return std::nullopt;

    auto [code, content] = DataCache::readData(path);
    if (code == 0) {
        // The pointer form of any_cast gives null for an entry of another type instead of
        // throwing, so such an entry just leads to a fresh read.
        const auto* cached = std::any_cast<std::shared_ptr<const CachedConfig>>(&content);
        const auto now = signatureOf(path);
        if (cached && *cached && now && (*cached)->signature == *now) {
            auto value = valueOf(*(*cached)->parser, sectionName, key);
            // A missing or empty value in the cached parse is no final answer: control falls
            // through to a fresh parse, at the cost of one read per lookup of such a key.
            if (value && !value->empty()) return value;
        }
    }

    // Taken before the read: a change racing with it only makes the next
    // lookup read the file again.
    const auto signature = signatureOf(path);
    auto parser = readConfigValue(path, formLow);
    // Without a signature the parse could not be checked for staleness later, so nothing is cached
    // or returned.
    if (!parser || !signature) return std::nullopt;
    // Read out before the parser is moved into the cache entry, as the pointer is null after the
    // move.
    auto value = valueOf(*parser, sectionName, key);
    DataCache::setData(path, std::make_shared<const CachedConfig>(CachedConfig{std::move(parser), *signature}));
    return value;
}

std::optional<std::string> CommonMethods::getConfigValueWithoutCache(std::string_view sectionName,
                                                                     std::string_view key,
                                                                     const std::string& cfgFile,
                                                                     const std::optional<std::string>& prefixPath,
                                                                     bool formLow) {
    const auto parser = readConfigValue(configFilePath(cfgFile, prefixPath), formLow);
    if (!parser) return std::nullopt;
    return valueOf(*parser, sectionName, key);
}

void CommonMethods::setIniFieldValue(std::string_view sectionName, std::string_view key, const std::string& value,
                                     const std::string& cfgFile, const std::optional<std::string>& prefixPath) {
    const std::string path = configFilePath(cfgFile, prefixPath);
    // Read and written under the file's lock: no other writer's change made
    // in between is lost.
    FileWriteLock lock(path);
    // Parsed from disk and not taken from the cache, so the change is applied to what the file
    // holds now, with the lock already taken.
    auto parser = readConfigValue(path, false);
    if (!parser)
        throw std::system_error(ENOENT, std::generic_category(), "No such file or directory: " + quotedText(path));
    parser->set(sectionName, key, value);

    FileUtil::ReplaceOptions options;
    options.newFileMode = 0600;
    options.exclusive = true;
    // The copy must parse again as INI before it replaces the file; values are
    // not interpolated here, so another key's stray "%" does not block a write.
    options.verify = [](const std::string& tmp) {
        ConfigParserAdv check;
        // Malformed text is reported by the exception readString throws, not by a false result.
        check.readString(FileUtil::readFile(tmp).second, tmp);
        return true;
    };
    FileUtil::replaceFile(path, CommonUtil::encodeString(parser->toText()), options);

    // The cache learns the new value only once it is on disk.
    if (const auto signature = signatureOf(path))
        DataCache::setData(path, std::make_shared<const CachedConfig>(CachedConfig{std::move(parser), *signature}));
}

std::optional<std::string> CommonMethods::getOpt(const ConfigParserAdv& parser, std::string_view section,
                                                 std::string_view option) {
    if (!parser.hasOption(section, option)) return std::nullopt;
    return parser.get(section, option);
}

int64_t CommonMethods::getIntValue(const Value& value, int64_t defaultValue) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (!value.is_string()) return defaultValue;
    return getIntValue(std::optional<std::string>(value.get<std::string>()), defaultValue);
}

int64_t CommonMethods::getIntValue(const std::optional<std::string>& value, int64_t defaultValue) {
    if (!value || value->empty()) return defaultValue;
    // Checked by hand because from_chars would accept a leading minus: "-5" gives the default,
    // "0080" gives 80.
    for (char c : *value)
        if (c < '0' || c > '9') return defaultValue;
    int64_t number = 0;
    const auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
    // Digits alone can still overflow: for a number of twenty nines from_chars sets ec, and the
    // default is returned.
    if (ec != std::errc() || p != value->data() + value->size()) return defaultValue;
    return number;
}

std::string CommonMethods::getProjectAbsolutePath() { return installRoot(); }

}  // namespace kelo
