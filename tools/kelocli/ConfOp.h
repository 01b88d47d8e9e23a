// kelocli conf: shows, adds, modifies and deletes entries of a fixed set of
// the agent's configuration files, and hex-encodes a plain one. Every file
// it changes is written back hex-encoded through a temporary file that must
// parse again before it replaces the target.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/util/ArgParse.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::cli {

class ConfOp {
public:
    static constexpr const char* VERB = "conf";
    static constexpr std::string_view OPERATE_ADD = "add";
    static constexpr std::string_view OPERATE_MODIFY = "modify";
    static constexpr std::string_view OPERATE_DEL = "del";
    static constexpr std::string_view OPERATE_SHOW = "show";
    static constexpr std::string_view OPERATE_ENCODE = "encode";
    static constexpr std::string_view CONFIG_DIR = "config";
    static constexpr std::string_view LIB_DIR = "lib";
    static constexpr char STR_SPLIT = '#';
    static constexpr size_t PARAMS_LEN = 3;
    static constexpr std::string_view BLACKLIST_PATH = "Kelo_Monitor.Kelo_disk_usage_blacklist";
    static constexpr std::string_view DEFAULT_BLACKLIST_PATH = "Kelo_Monitor.Kelo_enable_default_disk_usage_blacklist";
    static constexpr size_t BLACKLIST_MAX_LENGTH = 256;
    static constexpr std::string_view SCHEMA_FILE = "RfKELO.json";

    static int addParser(SubParsers& verbs);
    static std::optional<ResultPair> KeloConfHandler(const ArgNamespace& args);

    // The paths of a file that may be changed; null when the file has none.
    static const std::vector<std::string_view>* whiteList(const std::string& fileName);
    // A path matches a pattern of the white list ("*" matches any key;
    // keys beyond the pattern's length are allowed).
    static bool comparePath(const std::string& path, const std::string& pattern);
    // The path search: applies one operation at the path (keys) below node;
    // false when the path does not resolve.
    static bool modifyData(std::string_view operate, const std::vector<std::string>& keys, size_t at, Value& node,
                           const Value& value, bool belowTop);

    explicit ConfOp(Value inputArgs);
    ResultPair run();

private:
    void formatConfPath();
    std::optional<ResultPair> verifyArgs();
    std::optional<ResultPair> verifyDiskBlacklist(const std::vector<std::string>& paths,
                                                  std::vector<std::string>& values);
    std::optional<ResultPair> decodeConf();
    ResultPair changeArgHandler();
    ResultPair showInfosHandler();
    ResultPair encodeHandler();
    ResultPair writeConfig(const std::string& data);
    // Keys and values bound for an INI file that it could not hold as given.
    std::optional<ResultPair> checkIniInput() const;
    // The changed content of a file the configuration store serves (Kelo.ini,
    // Monitor.ini): every changed value as its resource shows it must meet
    // the resource's schema, and the whole must still fit one reply.
    std::optional<ResultPair> checkServedContent(const Value& content) const;
    std::string serialise(const Value& content) const;
    std::string text(std::string_view member) const;

    Value inputArgs;
    std::string operate;
    std::string fileName;
    std::string configPath;
    std::string confType = "json";
    Value configInfo;
    std::vector<std::string> paths;
    std::vector<std::string> values;
};

}  // namespace kelo::cli
