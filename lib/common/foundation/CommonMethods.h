// Common helper methods shared by every program of the agent.
#pragma once

#include "lib/common/foundation/Result.h"
#include "lib/common/foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelo {

class ConfigParserAdv;
struct CertificatePair;

struct CommonMethods {
    static constexpr int OK = 200;
    static constexpr int ERROR = 400;
    static constexpr int UNAUTHORIZED_ERROR = 401;
    static constexpr int NOT_EXIST = 404;
    static constexpr int INTERNAL_ERROR = 500;
    static constexpr int INSUFFICIENT_STORAGE = 507;
    static constexpr int IGNORE_ERROR = 800;

    static constexpr std::string_view HTTPS = "https";
    static constexpr int64_t FILE_SIZE_LIMIT_BYTES = 6442450944;  // 6 GiB
    static constexpr int64_t FILE_NUMBERS_LIMIT = FILE_SIZE_LIMIT_BYTES / 1024;
    static constexpr mode_t FILE_RIGHT = 0640;
    static constexpr std::string_view MOUNTED_ON = "MountedOn";
    static constexpr std::string_view AVAILABLE = "Available";

    // A reply object {"status": status, "message": message}.
    static Value getJsonError(int64_t status, Value message);

    // Turns a result pair (or whatever an operation returned) into a reply
    // object. Only 404 and 440 pass through; every other failure code becomes
    // 400, while 0 and 200 keep defaultStatus.
    static Value getJsonErrorByArray(const Value& result, int64_t defaultStatus = OK);
    static Value getJsonErrorByArray(const ResultPair& result, int64_t defaultStatus = OK) {
        return getJsonErrorByArray(result.toValue(), defaultStatus);
    }

    // --- Configuration values ------------------------------------------
    // cfgFile is relative to the install root, or to prefixPath when given;
    // an absolute cfgFile is used as it stands. formLow folds keys to lower
    // case. Malformed files throw IniError.

    // The value (interpolated), or nullopt when the file, section or key is
    // missing. A present, non-empty value is served from the parsed-file
    // cache (after its pause) as long as the file is unchanged on disk.
    static std::optional<std::string> getConfigValue(std::string_view sectionName, std::string_view key,
                                                     const std::string& cfgFile = "config/Kelo.ini",
                                                     const std::optional<std::string>& prefixPath = std::nullopt,
                                                     bool formLow = false);
    // The same, read from the file at this call.
    static std::optional<std::string> getConfigValueWithoutCache(
        std::string_view sectionName, std::string_view key, const std::string& cfgFile = "config/Kelo.ini",
        const std::optional<std::string>& prefixPath = std::nullopt, bool formLow = false);
    // A fresh parse of a file (plain or hex-encoded); null when it does not exist.
    static std::shared_ptr<ConfigParserAdv> readConfigValue(const std::string& cfgFile, bool formLow = false);
    // Sets one key of an existing section and replaces the file atomically,
    // hex-encoded. Throws IniError (missing section, bad value) and
    // std::system_error; the file is then unchanged.
    static void setIniFieldValue(std::string_view sectionName, std::string_view key, const std::string& value,
                                 const std::string& cfgFile = "config/Kelo.ini",
                                 const std::optional<std::string>& prefixPath = std::nullopt);
    // The option's value, or nullopt when the section lacks it.
    static std::optional<std::string> getOpt(const ConfigParserAdv& parser, std::string_view section,
                                             std::string_view option);
    // An integer as it is; a text of decimal digits as its number; anything
    // else (null, a sign, other text) gives defaultValue.
    static int64_t getIntValue(const Value& value, int64_t defaultValue = 8091);
    static int64_t getIntValue(const std::optional<std::string>& value, int64_t defaultValue = 8091);
    // The full path of a configuration file as the lookups above build it.
    static std::string configFilePath(const std::string& cfgFile,
                                      const std::optional<std::string>& prefixPath = std::nullopt);

    // --- Certificates ------------------------------------------------------
    // A fresh self-signed certificate and RSA key made in memory; see
    // HttpServerModify.h, which callers include for the pair's type.
    static CertificatePair generateCertAndKey(const std::optional<std::string>& host = std::nullopt,
                                              const std::optional<std::string>& cn = std::nullopt);

    // --- Install root, files, disks, time --------------------------------
    // The install root (the parent of the running program's folder), fixed
    // for the process.
    static std::string getProjectAbsolutePath();
};

}  // namespace kelo
