#include "tools/kelocli/ConfOp.h"

#include "lib/common/ConfigStore/SchemaValidation.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"

#include <algorithm>
#include <array>
#include <climits>
#include <sys/stat.h>
#include <cstdlib>
#include <utility>

namespace kelo::cli {
namespace {

using E = CliErrorCode;

log::Logger& logger() { return log::commonLogger(); }

ResultPair result(int code, std::string_view text) { return {code, std::string(text)}; }

struct WhiteListEntry {
    std::string_view file;
    std::vector<std::string_view> paths;
};

const std::vector<WhiteListEntry>& CONF_WHITE_LIST() {
    static const std::vector<WhiteListEntry> table{
        {"Kelo.ini",
         {"Kelo_System.Kelo_multi_command_number", "Kelo_System.Kelo_user", "Kelo_System.Kelo_http_server_ip",
          "Kelo_System.Kelo_http_server_port", "Kelo_System.Kelo_socket_port", "Kelo_System.Kelo_oblo",
          "Kelo_System.Tarn_ip", "Kelo_System.Tarn_veth_ip", "Kelo_System.Kelo_netmask", "Kelo_System.Tarn_netmask",
          "Kelo_System.Kelo_syslog", "Kelo_System.Tarn_event", "Kelo_System.Kelo_support_https",
          "Kelo_System.actual_memory_usage", "Kelo_System.Kelo_support_config_rules",
          "Kelo_System.Kelo_network_type", "Kelo_System.cpu_quota", "Kelo_Monitor.Kelo_disk_usage_blacklist",
          "Kelo_Monitor.Kelo_enable_default_disk_usage_blacklist"}},
        {"Monitor.ini",
         {"*.enabled", "*.isLocal", "*.delay", "*.action.*", "*.description", "*.intervalTime", "*.runTimes"}},
        {"WatchDog.ini", {"*"}},
        {"OAM.ini", {"*"}},
        {"syslog.ini", {"*"}},
        {"HarddiskIOAnalysis.ini", {"*"}},
        {"EthernetInterface.ini", {"*"}},
    };
    return table;
}

// Files that lie one folder deeper than config/ (or lib/).
std::string secondPath(const std::string& fileName) { return fileName == "WatchDog.ini" ? "Linux/config" : ""; }

std::vector<std::string> split(const std::string& text, char separator) {
    return CommonUtil::splitText(text, separator);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? std::string(separator) : "") + parts[i];
    return text;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string text(resolved);
    std::free(resolved);
    return text;
}

// Truth as the file's own values have it: null, false, zero and empty
// texts, lists and objects are empty.
bool isEmpty(const Value& value) { return !isTruthy(value); }

}  // namespace

const std::vector<std::string_view>* ConfOp::whiteList(const std::string& fileName) {
    for (const auto& entry : CONF_WHITE_LIST())
        if (entry.file == fileName) return &entry.paths;
    return nullptr;
}

bool ConfOp::comparePath(const std::string& path, const std::string& pattern) {
    const auto keys = split(path, '.');
    const auto elements = split(pattern, '.');
    if (keys.size() < elements.size()) return false;
    for (size_t i = 0; i < elements.size(); ++i)
        if (elements[i] != "*" && elements[i] != keys[i]) return false;
    return true;
}

int ConfOp::addParser(SubParsers& verbs) {
    auto& parser = verbs.addParser(VERB, "conf sub-command help");
    parser.addArgument(ArgSpec::positional(
        "operate", {std::string(OPERATE_ADD), std::string(OPERATE_MODIFY), std::string(OPERATE_DEL),
                    std::string(OPERATE_SHOW), std::string(OPERATE_ENCODE)}));
    parser.addArgument(
        ArgSpec::option({"-n", "--name"}, "Full config file name, required parameter. Example: Kelo.ini", true));
    parser.addArgument(ArgSpec::option({"-a", "--arg"},
                                       "This parameter is required for modifications, additions, and deletions. The input "
                                "must be a full path, for example, Kelo_System.Kelo_user. Use octothorpe (#) to "
                                "separate the paths if batch operations are performed."));
    parser.addArgument(ArgSpec::option({"-v", "--value"},
                                       "This parameter is required for modifications, additions, and deletions. For batch "
                                "operations, use octothorpe (#) to separate input values, which are in one-to-one "
                                "correspondence with --arg. "));
    parser.setDefaults(&ConfOp::KeloConfHandler);
    return 0;
}

std::optional<ResultPair> ConfOp::KeloConfHandler(const ArgNamespace& args) {
    try {
        ConfOp op(args.values);
        return op.run();
    } catch (const std::exception& e) {
        logger().exception("conf operation has error:%s", e.what());
        return result(E::RET_INTERNAL_ERROR, E::RET_INTERNAL_MSG);
    }
}

ConfOp::ConfOp(Value args) : inputArgs(std::move(args)) { operate = text("operate"); }

std::string ConfOp::text(std::string_view member) const {
    const auto it = inputArgs.find(std::string(member));
    return it != inputArgs.end() && it->is_string() ? it->get<std::string>() : "";
}

ResultPair ConfOp::run() {
    formatConfPath();
    if (auto failed = verifyArgs()) return *failed;
    if (auto failed = decodeConf()) return *failed;
    if (operate == OPERATE_SHOW) return showInfosHandler();
    if (operate == OPERATE_ENCODE) return encodeHandler();
    return changeArgHandler();
}

void ConfOp::formatConfPath() {
    const std::string name = text("name");
    if (!name.empty() && pathExists(name)) {
        configPath = name;
        const size_t slash = name.find_last_of('/');
        fileName = slash == std::string::npos ? name : name.substr(slash + 1);
        return;
    }
    const size_t slash = name.find_last_of('/');
    fileName = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string second = secondPath(name);
    const auto under = [&](std::string_view dir) {
        return installPath(std::string(dir) + "/" + (second.empty() ? "" : second + "/") + name);
    };
    configPath = under(CONFIG_DIR);
    if (!pathExists(configPath)) configPath = under(LIB_DIR);
}

std::optional<ResultPair> ConfOp::verifyArgs() {
    if (!pathExists(configPath)) return result(E::RET_EXIST_ERROR, E::RET_EXIST_MSG);
    // Both sides resolved (links and ".."), so no link inside the root can
    // lead a write outside it; the write then goes to the resolved file.
    const auto target = realPath(configPath);
    const auto root = realPath(installRoot());
    if (!target || !root || (*target != *root && target->rfind(*root + "/", 0) != 0))
        return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
    configPath = *target;
    const size_t slash = configPath.find_last_of('/');
    // The white list is kept by file name: the real file's, so a link named
    // after a freely editable file cannot open a guarded one.
    fileName = configPath.substr(slash + 1);
    tempConfigPath = configPath.substr(0, slash + 1) + std::string(ConstCommon::TEMP_CONF_PREFIX) +
                     configPath.substr(slash + 1);
    const auto* allowed = whiteList(fileName);
    if (!allowed) return result(E::RET_NOT_SUPPORT, E::RET_NOT_SUPPORT_MSG);
    if (operate == OPERATE_SHOW || operate == OPERATE_ENCODE) return std::nullopt;

    const std::string arg = text("arg");
    if (arg.empty()) return result(E::RET_PARAMETERS_REQUIRED_ERROR, E::RET_PARAMETERS_REQUIRED_MSG);
    if (operate == OPERATE_DEL && arg.find(DEFAULT_BLACKLIST_PATH) != std::string::npos)
        return result(E::RET_PARAM_DEL_ERROR, E::RET_PARAM_DEL_ERR_MSG);
    paths = split(arg, STR_SPLIT);
    const auto valueIt = inputArgs.find("value");
    if (valueIt != inputArgs.end() && valueIt->is_string()) values = split(valueIt->get<std::string>(), STR_SPLIT);
    if (std::find(allowed->begin(), allowed->end(), "*") == allowed->end()) {
        for (const auto& path : paths) {
            const bool matched = std::any_of(allowed->begin(), allowed->end(), [&](std::string_view pattern) {
                return comparePath(path, std::string(pattern));
            });
            if (!matched) return result(E::RET_BLACK_LIST_ERROR, E::RET_BLACK_LIST_MSG);
        }
    }
    if (paths.size() > PARAMS_LEN || values.size() > PARAMS_LEN)
        return result(E::RET_LONG_PARAMETERS_ERROR, E::RET_LONG_PARAMETERS_MSG);
    if (operate == OPERATE_DEL) return std::nullopt;
    if (values.size() != paths.size()) return result(E::RET_PARAMETERS_MATCH_ERROR, E::RET_PARAMETERS_MATCH_MSG);
    return verifyDiskBlacklist(paths, values);
}

std::optional<ResultPair> ConfOp::verifyDiskBlacklist(const std::vector<std::string>& pathList,
                                                      std::vector<std::string>& valueList) {
    const ResultPair invalid = result(E::RET_PARAM_INVALID_ERROR, E::RET_PARAM_INVALID_ERR_MSG);
    for (size_t i = 0; i < pathList.size(); ++i) {
        std::string& value = valueList[i];
        if (pathList[i] == DEFAULT_BLACKLIST_PATH) {
            if (value != "true" && value != "false") return invalid;
            continue;
        }
        if (pathList[i] != BLACKLIST_PATH) continue;
        if (value.size() > BLACKLIST_MAX_LENGTH) return invalid;
        std::vector<std::string> entries = split(value, ',');
        try {
            const auto schema = JsonFile::load(
                installPath(std::string(ConstCommon::SCHEMA_PATH) + "/" + std::string(SCHEMA_FILE)));
            if (!schema) throw std::runtime_error("schema file is missing");
            Value list = Value::array();
            for (const auto& entry : entries) list.push_back(entry);
            const Value instance{{std::string(RfConstCommon::CONFIG_MONITOR_ATTR), {{"DiskUsageBlacklist", list}}}};
            if (!SchemaValidator::executeSchema(*schema, instance, true)) return invalid;
        } catch (const std::exception& e) {
            logger().error("Schema validation exception:%s", e.what());
            return invalid;
        }
        std::vector<std::string> unique;
        for (auto& entry : entries)
            if (std::find(unique.begin(), unique.end(), entry) == unique.end()) unique.push_back(std::move(entry));
        value = join(unique, ",");
    }
    return std::nullopt;
}

std::optional<ResultPair> ConfOp::decodeConf() {
    try {
        auto [type, content] = FileUtil::decodeFile(configPath);
        confType = type;
        configInfo = std::move(content);
    } catch (const std::exception& e) {
        logger().error("decode conf has error:%s", e.what());
        return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
    }
    return std::nullopt;
}

bool ConfOp::modifyData(std::string_view op, const std::vector<std::string>& keys, size_t at, Value& node,
                        const Value& value, bool belowTop) {
    if (at >= keys.size() || (!belowTop && isEmpty(node))) return false;
    if (node.is_array()) {
        for (auto& element : node)
            if (modifyData(op, keys, at, element, value, belowTop || element.is_object())) return true;
        return false;
    }
    if (!node.is_object()) return false;
    const std::string& key = keys[at];
    const bool last = at + 1 == keys.size();
    auto found = node.find(key);
    if (op == OPERATE_DEL) {
        if (last && found != node.end()) {
            node.erase(found);
            return true;
        }
    } else if (op == OPERATE_MODIFY) {
        const bool container = found != node.end() && (found->is_array() || found->is_object()) && !found->empty();
        if (!container && last && found != node.end()) {
            *found = value;
            return true;
        }
    } else if (op == OPERATE_ADD) {
        if (last) {
            if (found != node.end() && found->is_array()) {
                found->push_back(value);
            } else if (found == node.end() || found->is_string() || isEmpty(*found)) {
                node[key] = value;
            }
            return true;
        }
        if (belowTop && (found == node.end() || isEmpty(*found))) {
            node[key] = Value::object();
            found = node.find(key);
        }
    }
    if (found == node.end()) return false;
    return modifyData(op, keys, at + 1, *found, value, true);
}

std::string ConfOp::serialise(const Value& content) const {
    if (confType != ConstCommon::FILE_TYPE_INI) return toJsonText(content);
    return CommonUtil::formatIniStr(content);
}

ResultPair ConfOp::writeConfig(const std::string& data) {
    try {
        if (!FileUtil::writeToFile(data, configPath, tempConfigPath))
            return result(E::RET_WRITE_FILE_ERROR, E::RET_WRITE_FILE_MSG);
    } catch (const IniError& e) {
        logger().error("write conf has error:%s", e.what());
        return result(E::RET_INVALID_CHARACTER_ERROR, E::RET_INVALID_CHARACTER_MSG);
    }
    return result(E::RET_OK, E::RET_OK_MSG);
}

ResultPair ConfOp::changeArgHandler() {
    try {
        Value content = configInfo;
        const bool json = confType != ConstCommon::FILE_TYPE_INI;
        // A line break in a key or value would write keys or sections the
        // white list never saw; refused before anything is changed.
        if (!json) {
            const auto breaks = [](const std::string& text) { return CommonUtil::breaksIniLine(text); };
            if (std::any_of(paths.begin(), paths.end(), breaks) || std::any_of(values.begin(), values.end(), breaks))
                return result(E::RET_INVALID_CHARACTER_ERROR, E::RET_INVALID_CHARACTER_MSG);
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            Value value;
            if (i < values.size()) value = json ? CommonUtil::formatString(values[i]) : Value(values[i]);
            if (!modifyData(operate, split(paths[i], '.'), 0, content, value, false))
                return result(E::RET_OPERATION_ERROR, E::RET_OPERATION_MSG);
        }
        return writeConfig(CommonUtil::encodeString(serialise(content)));
    } catch (const std::exception& e) {
        logger().exception("change conf has error:%s", e.what());
        return result(E::RET_INTERNAL_ERROR, E::RET_INTERNAL_MSG);
    }
}

ResultPair ConfOp::showInfosHandler() {
    try {
        const auto [encoded, plain] = FileUtil::readFile(configPath);
        (void)encoded;
        if (plain.empty()) return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
        if (confType == ConstCommon::FILE_TYPE_INI) return {E::RET_OK, plain};
        JsonTextOptions indented;
        indented.indent = 2;
        return {E::RET_OK, toJsonText(configInfo, indented)};
    } catch (const std::exception& e) {
        logger().exception("show conf has error:%s", e.what());
        return result(E::RET_INTERNAL_ERROR, E::RET_INTERNAL_MSG);
    }
}

ResultPair ConfOp::encodeHandler() {
    try {
        if (FileUtil::readFile(configPath).first) return result(E::RET_ENCODE_FILE_ERROR, E::RET_ENCODE_FILE_MSG);
        const std::string encodedText = FileUtil::encodeFile(configPath);
        if (encodedText.empty()) return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
        return writeConfig(encodedText);
    } catch (const std::exception& e) {
        logger().exception("encode conf has error:%s", e.what());
        return result(E::RET_INTERNAL_ERROR, E::RET_INTERNAL_MSG);
    }
}

}  // namespace kelo::cli
