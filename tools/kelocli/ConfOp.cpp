/*
 * Runs one operation on one configuration file: the file is located, the arguments are checked, a
 * lock is taken unless the operation is show, the file is decoded, and its content is then shown,
 * encoded or changed. A step that can refuse returns an optional result, where nullopt means go
 * on. The order in run() matters: verifyArgs replaces configPath with the resolved path that the
 * lock, the reader and the writer share, and fills paths and values, which later steps pair by
 * index. Changes are made on a copy of the decoded content and reach the disk in a single write at
 * the end.
 */
#include "tools/kelocli/ConfOp.h"

#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/ConfigStore/SchemaValidation.h"
#include "lib/common/foundation/files/CommonMethods.h"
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
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace kelo::cli {
namespace {

using E = CliErrorCode;

log::Logger& logger() { return log::commonLogger(); }

ResultPair result(int code, std::string_view text) { return {code, std::string(text)}; }

// Both members only view their text, so entries must be built from literals or other text that
// lives as long as the table.
struct WhiteListEntry {
    std::string_view file;
    std::vector<std::string_view> paths;
};

// A file without an entry here is refused for show and encode too, because verifyArgs looks it up
// before it considers the operation. A new file therefore needs a row even if it is only to be
// read.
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

// stat follows links, so a link whose target is gone counts as absent, as does a path that cannot
// be reached.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Called with a null buffer, realpath allocates the result, which is copied and freed here. It
// fails when part of the path does not exist, and that failure becomes nullopt.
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

// The pointer leads into node itself, so it holds only while node lives and is not changed. Null
// stands both for a missing name and for a node that is not an object.
const Value* member(const Value& node, std::string_view name) {
    if (!node.is_object()) return nullptr;
    const auto it = node.find(name);
    return it == node.end() ? nullptr : &*it;
}

// The schema of a property, wherever the resource's schema declares it.
const Value* propertySchema(const Value& schema, std::string_view name) {
    const Value* properties = member(schema, "properties");
    if (!properties || !properties->is_object()) return nullptr;
    // A property declared at this level wins over one of the same name further down. The loop
    // below then descends only through nested "properties" and returns the first match it meets.
    if (const Value* found = member(*properties, name)) return found;
    for (const auto& [key, child] : properties->items())
        if (const Value* found = propertySchema(child, name)) return found;
    return nullptr;
}

// A schema of the store with its references inlined, as a PATCH reads it.
Value inlinedSchema(std::string_view schemaId) {
    auto schema = ConfigFile::readSchema(std::string(schemaId));
    if (!schema) throw std::runtime_error("schema file " + std::string(schemaId) + " is missing");
    CommonMethods::replaceContentInfo(*schema, *schema, ConstCommon::SCHEMA_JSON_POINTER);
    return std::move(*schema);
}

// The configuration id of the store whose file this is; nullopt for others.
std::optional<std::string_view> servedId(const std::string& configPath) {
    // The store's path is resolved for the comparison because configPath already is, through
    // verifyArgs. A path that cannot be resolved yields nullopt, which equals no string, so that
    // id is passed over.
    for (const std::string_view id : {RfConstCommon::KELO_BASE, RfConstCommon::KELO_MONITOR}) {
        const auto path = ConfigFile::filePath(std::string(id));
        if (!path) continue;
        if (realPath(*path) == configPath) return id;
    }
    return std::nullopt;
}

}  // namespace

// The name must match exactly, including case. The returned pointer stays valid for the whole run,
// as the table is static.
const std::vector<std::string_view>* ConfOp::whiteList(const std::string& fileName) {
    for (const auto& entry : CONF_WHITE_LIST())
        if (entry.file == fileName) return &entry.paths;
    return nullptr;
}

// The pattern decides how many keys are compared. "*.action.*" accepts "Cpu.action.1" but not
// "Cpu.action", which has two keys against three elements; "*.enabled" accepts "Cpu.enabled.x",
// because the third key is not looked at.
bool ConfOp::comparePath(const std::string& path, const std::string& pattern) {
    const auto keys = split(path, '.');
    const auto elements = split(pattern, '.');
    if (keys.size() < elements.size()) return false;
    for (size_t i = 0; i < elements.size(); ++i)
        if (elements[i] != "*" && elements[i] != keys[i]) return false;
    return true;
}

// Only --name is marked as required here. Show and encode work without --arg and --value, so
// verifyArgs asks for those two according to the operation.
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

// The outermost catch: whatever the steps do not handle themselves, such as an exception thrown
// while the path is resolved, ends as an internal error result instead of leaving the handler.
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

// An argument that is missing and one that is not a string both read as "", so callers cannot tell
// an omitted argument from an empty one.
std::string ConfOp::text(std::string_view member) const {
    const auto it = inputArgs.find(std::string(member));
    return it != inputArgs.end() && it->is_string() ? it->get<std::string>() : "";
}

ResultPair ConfOp::run() {
    formatConfPath();
    if (auto failed = verifyArgs()) return *failed;
    // Every writer of the file waits while this one reads, changes and
    // writes it: another run of the tool or a PATCH of the collector service
    // can neither lose this change nor have its own lost to it.
    std::optional<FileWriteLock> lock;
    // Show writes nothing and takes no lock. For the other operations the lock is held by a local
    // of run(), so it is released only after the handler has returned. It is taken on the resolved
    // path, so runs that name the file through different links ask for the same lock.
    if (operate != OPERATE_SHOW) {
        try {
            lock.emplace(configPath, FileWriteLock::TOOL_WAIT);
        } catch (const std::exception& e) {
            logger().error("lock conf has error:%s", e.what());
            return result(E::RET_WRITE_FILE_ERROR, E::RET_WRITE_FILE_MSG);
        }
    }
    if (auto failed = decodeConf()) return *failed;
    if (operate == OPERATE_SHOW) return showInfosHandler();
    // Encode has passed through decodeConf as well, so a file the decoder throws on is refused
    // before its text is replaced.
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
    // The lookup uses the whole name, not the last part, so only a bare "WatchDog.ini" gets the
    // deeper folder.
    const std::string second = secondPath(name);
    const auto under = [&](std::string_view dir) {
        return installPath(std::string(dir) + "/" + (second.empty() ? "" : second + "/") + name);
    };
    configPath = under(CONFIG_DIR);
    if (!pathExists(configPath)) configPath = under(LIB_DIR);
}

// Checks the cheap and general conditions first: the file exists, lies in the install root and has
// a white list entry. Show and encode stop there and leave paths and values empty; the rest
// concerns the operations that change entries.
std::optional<ResultPair> ConfOp::verifyArgs() {
    if (!pathExists(configPath)) return result(E::RET_EXIST_ERROR, E::RET_EXIST_MSG);
    // Both sides resolved (links and ".."), so no link inside the root can
    // lead a write outside it; the write then goes to the resolved file.
    const auto target = realPath(configPath);
    const auto root = realPath(installRoot());
    // The "/" after the root keeps out siblings that merely share its beginning: with the root
    // /opt/kelo, /opt/kelo2/Kelo.ini does not start with "/opt/kelo/" and is refused.
    if (!target || !root || (*target != *root && target->rfind(*root + "/", 0) != 0))
        return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
    configPath = *target;
    const size_t slash = configPath.find_last_of('/');
    // The white list is kept by file name: the real file's, so a link named
    // after a freely editable file cannot open a guarded one.
    fileName = configPath.substr(slash + 1);
    const auto* allowed = whiteList(fileName);
    if (!allowed) return result(E::RET_NOT_SUPPORT, E::RET_NOT_SUPPORT_MSG);
    if (operate == OPERATE_SHOW || operate == OPERATE_ENCODE) return std::nullopt;

    const std::string arg = text("arg");
    if (arg.empty()) return result(E::RET_PARAMETERS_REQUIRED_ERROR, E::RET_PARAMETERS_REQUIRED_MSG);
    // Searching the undivided argument finds this path at any place in a batch, so one forbidden
    // entry refuses the whole deletion.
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
    // Up to three paths and three values pass. The limit also covers values given with del,
    // although a deletion does not use them.
    if (paths.size() > PARAMS_LEN || values.size() > PARAMS_LEN)
        return result(E::RET_LONG_PARAMETERS_ERROR, E::RET_LONG_PARAMETERS_MSG);
    if (operate == OPERATE_DEL) return std::nullopt;
    // A missing --value leaves values empty and fails here. As "#" always separates, a value
    // cannot contain one: "x#y" for a single path counts as two values and is refused.
    if (values.size() != paths.size()) return result(E::RET_PARAMETERS_MATCH_ERROR, E::RET_PARAMETERS_MATCH_MSG);
    return verifyDiskBlacklist(paths, values);
}

// Only the two blacklist paths are examined, by exact match, and other entries pass untouched. The
// list's value is rewritten in valueList, so the caller stores the form without duplicates. Both
// vectors must be equally long, which verifyArgs has checked before the call.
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
        // The limit applies to the text as typed, counted in bytes and before duplicates are
        // dropped: 256 bytes pass, 257 do not.
        if (value.size() > BLACKLIST_MAX_LENGTH) return invalid;
        std::vector<std::string> entries = split(value, ',');
        try {
            // The entries are checked as a list in the nested form the schema describes, so
            // "/a,/b" is seen as two elements. If the schema is missing or cannot be loaded, the
            // value is refused, not let through unchecked.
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
        // The first occurrence stays and the order is kept, so "/a,/b,/a" is stored as "/a,/b".
        // Entries are moved out here and must not be used afterwards.
        for (auto& entry : entries)
            if (std::find(unique.begin(), unique.end(), entry) == unique.end()) unique.push_back(std::move(entry));
        value = join(unique, ",");
    }
    return std::nullopt;
}

std::optional<ResultPair> ConfOp::decodeConf() {
    try {
        // INI values raw: "%%" or "%(name)s" already in the file are written
        // back as they stand, not as the reader would show them.
        auto [type, content] = FileUtil::decodeFile(configPath, false, true);
        // The type found here decides later whether a new value stays plain text and in which
        // format the content is written back.
        confType = type;
        configInfo = std::move(content);
    } catch (const std::exception& e) {
        logger().error("decode conf has error:%s", e.what());
        return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
    }
    return std::nullopt;
}

// Consumes one key per level and changes node in place. belowTop is false for the document itself,
// which limits add: "New.a" fails when the file has no New, while "Sec.a.b" creates a below an
// existing Sec. An empty document resolves nothing. After a false the node belongs to a failed
// operation, and the caller drops its copy.
bool ConfOp::modifyData(std::string_view op, const std::vector<std::string>& keys, size_t at, Value& node,
                        const Value& value, bool belowTop) {
    if (at >= keys.size() || (!belowTop && isEmpty(node))) return false;
    if (node.is_array()) {
        // Lists take no key of their own: the same key is tried on each element in turn, and the
        // first success ends the search. Modifying b in [{"a":1},{"b":2}] passes the first element
        // and changes the second; an add is taken by the first object it meets.
        for (auto& element : node)
            if (modifyData(op, keys, at, element, value, belowTop || element.is_object())) return true;
        return false;
    }
    if (!node.is_object()) return false;
    const std::string& key = keys[at];
    const bool last = at + 1 == keys.size();
    auto found = node.find(key);
    if (op == OPERATE_DEL) {
        // Whatever sits at the last key goes, including a whole section or list with all it holds.
        if (last && found != node.end()) {
            node.erase(found);
            return true;
        }
    } else if (op == OPERATE_MODIFY) {
        // Modify does not overwrite a list or object that has content. With a = {"x":1}, the path
        // "a" falls through to the recursion, where no key is left, and the result is false. An
        // empty list or object may be replaced.
        const bool container = found != node.end() && (found->is_array() || found->is_object()) && !found->empty();
        if (!container && last && found != node.end()) {
            *found = value;
            return true;
        }
    } else if (op == OPERATE_ADD) {
        if (last) {
            // An existing list grows, so adding "y" to ["x"] gives ["x","y"], while a missing key,
            // a text or an empty value is set to the new value.
            if (found != node.end() && found->is_array()) {
                found->push_back(value);
            } else if (found == node.end() || found->is_string() || isEmpty(*found)) {
                node[key] = value;
            }
            return true;
        }
        if (belowTop && (found == node.end() || isEmpty(*found))) {
            node[key] = Value::object();
            // Looked up again because found may still be the end iterator from before the key was
            // inserted.
            found = node.find(key);
        }
    }
    // Reached with a missing key by modify, by del and by an add whose first key does not exist.
    if (found == node.end()) return false;
    return modifyData(op, keys, at + 1, *found, value, true);
}

std::string ConfOp::serialise(const Value& content) const {
    if (confType != ConstCommon::FILE_TYPE_INI) return toJsonText(content);
    return CommonUtil::formatIniStr(content);
}

// Expects text that is already encoded, as both callers supply it. Exceptions other than the two
// caught here pass to the calling handler, which turns them into an internal error.
ResultPair ConfOp::writeConfig(const std::string& data) {
    try {
        // Through a temporary of this run's own beside the file.
        if (!FileUtil::writeToFile(data, configPath))
            return result(E::RET_WRITE_FILE_ERROR, E::RET_WRITE_FILE_MSG);
    } catch (const IniError& e) {
        logger().error("write conf has error:%s", e.what());
        return result(E::RET_INVALID_CHARACTER_ERROR, E::RET_INVALID_CHARACTER_MSG);
    } catch (const std::system_error& e) {
        // The file stays as it was; the message says why when the cause is
        // one the administrator can mend.
        logger().error("write conf has error:%s", e.what());
        if (FileUtil::isOutOfSpace(e)) return result(E::RET_WRITE_FILE_ERROR, CommonMethods::WRITE_SPACE_SHORT_MSG);
        return result(E::RET_WRITE_FILE_ERROR, E::RET_WRITE_FILE_MSG);
    }
    return result(E::RET_OK, E::RET_OK_MSG);
}

std::optional<ResultPair> ConfOp::checkIniInput() const {
    const auto breaks = [](const std::string& text) { return CommonUtil::breaksIniLine(text); };
    // A line break in a key or value would write keys or sections the white
    // list never saw.
    if (std::any_of(paths.begin(), paths.end(), breaks) || std::any_of(values.begin(), values.end(), breaks))
        return result(E::RET_INVALID_CHARACTER_ERROR, E::RET_INVALID_CHARACTER_MSG);
    // With del the number of values need not match the number of paths, so the shorter of the two
    // bounds the loop.
    for (size_t i = 0; i < values.size() && i < paths.size(); ++i) {
        if (!CommonUtil::holdsIniPercent(values[i])) continue;
        logger().error(CommonUtil::INI_PERCENT_REFUSED, paths[i]);
        return result(E::RET_INVALID_CHARACTER_ERROR, E::RET_INVALID_CHARACTER_MSG);
    }
    // Deletion skips the key check, so a key of a form that could not be added can still be
    // removed.
    if (operate == OPERATE_DEL) return std::nullopt;
    // A key that would read back as a section, another key, a comment or
    // part of the value above changes what the file says beyond the path.
    for (const auto& path : paths) {
        const auto keys = split(path, '.');
        // Only the last key is tested, Kelo_user in "Kelo_System.Kelo_user". In a longer path the
        // first key must already be in the file, since modifyData does not create it.
        if (const auto fault = CommonUtil::iniKeyFault(keys.back())) {
            logger().error("The key %r of %s %s.", keys.back(), path, std::string(*fault));
            return result(E::RET_PARAM_INVALID_ERROR, E::RET_PARAM_INVALID_ERR_MSG);
        }
    }
    return std::nullopt;
}

// Deletions and files the store does not serve pass without a check. The values are read from the
// changed copy and not from the command line, so what is tested is what would be written.
std::optional<ResultPair> ConfOp::checkServedContent(const Value& content) const {
    if (operate == OPERATE_DEL) return std::nullopt;
    const auto id = servedId(configPath);
    if (!id) return std::nullopt;
    const ResultPair invalid = result(E::RET_PARAM_INVALID_ERROR, E::RET_PARAM_INVALID_ERR_MSG);
    try {
        const bool kelo = *id == RfConstCommon::KELO_BASE;
        const Value schema = inlinedSchema(kelo ? "RfKELO" : "RfMonitorTimer");
        // Like every result of member, this points into schema, which must therefore outlive the
        // loop below.
        const Value* timerProperties = nullptr;
        if (!kelo) {
            const Value* node = member(schema, "definitions");
            node = node ? member(*node, "MonitorTimer") : nullptr;
            timerProperties = node ? member(*node, "properties") : nullptr;
        }
        for (const auto& path : paths) {
            const auto keys = split(path, '.');
            // Only paths of the form section.key map to a property. A deeper one such as
            // "Cpu.action.1" is skipped here, but still counts in the size check of the whole
            // content.
            if (keys.size() != 2) continue;
            const Value* entry = member(content, keys[0]);
            const Value* value = entry ? member(*entry, keys[1]) : nullptr;
            if (!value || value->is_null()) continue;
            // The value as the resource shows it, and the property it fills.
            Value shown;
            Value property;
            if (kelo) {
                // Translates the file's key into the name its resource uses. A key without such a
                // name, or a name the schema does not declare, has nothing to be checked against
                // and is skipped.
                const auto* name = lookup(RfConstCommon::KELO_CONFIG_REDFISH_FORMAT, keys[1]);
                const Value* found = name ? propertySchema(schema, *name) : nullptr;
                if (!found || !value->is_string()) continue;
                property = *found;
                // The agent's user is shown as a name even when it reads like a number.
                shown = keys[1] == "Kelo_user" ? *value : ConfigFile::typeIniValue(keys[1], value->get<std::string>());
            } else {
                const auto* name = lookup(RfConstCommon::MONITOR_CONFIG_REDFISH_FORMAT, keys[1]);
                const Value* found = name && timerProperties ? member(*timerProperties, *name) : nullptr;
                if (!found) continue;
                if (ConfigFile::descriptionTooLong(*value)) {
                    logger().error("The length of the value of %s is greater than %d.", path,
                                   static_cast<int64_t>(RfConstCommon::MONITOR_DESCRIPTION_MAX_LENGTH));
                    return invalid;
                }
                property = *found;
                const Value* low = member(*entry, "minIntervalTime");
                const Value* high = member(*entry, "maxIntervalTime");
                // The timer's own bounds replace those of the schema, provided both are numbers.
                // With minIntervalTime 5 and maxIntervalTime 60, an interval of 60 passes and 90
                // is refused. The bounds go into a copy of the property, so the next path starts
                // from the schema's own.
                if (*name == "IntervalInSeconds" && low && high && low->is_number() && high->is_number()) {
                    property["minimum"] = *low;
                    property["maximum"] = *high;
                }
                shown = *value;
            }
            if (!SchemaValidator::executeSchema(property, shown, false)) {
                logger().error("The value of %s does not meet the schema of its resource.", path);
                return invalid;
            }
        }
        Value served = kelo ? ConfigFile::parserValue(content) : content;
        // Cuts only the copy used for measuring; the content that will be written keeps its
        // descriptions in full.
        if (!kelo) ConfigFile::cutOverlongDescriptions(served);
        if (!ConfigFile::replyFits(std::string(*id), served)) {
            logger().error("The content of %s would be too long to be read back.", fileName);
            return invalid;
        }
    } catch (const std::exception& e) {
        logger().error("Schema validation exception:%s", e.what());
        return invalid;
    }
    return std::nullopt;
}

// A batch succeeds or fails as a whole. If the second of two paths does not resolve, the first
// change is discarded with the copy, and the file is left as it was.
ResultPair ConfOp::changeArgHandler() {
    try {
        Value content = configInfo;
        const bool json = confType != ConstCommon::FILE_TYPE_INI;
        // Refused before anything is changed.
        if (!json)
            if (auto failed = checkIniInput()) return *failed;
        for (size_t i = 0; i < paths.size(); ++i) {
            Value value;
            // INI values are stored as the text given, while for JSON the result of formatString
            // is stored. A deletion without values passes a null, which modifyData does not read
            // for that operation.
            if (i < values.size()) value = json ? CommonUtil::formatString(values[i]) : Value(values[i]);
            if (!modifyData(operate, split(paths[i], '.'), 0, content, value, false))
                return result(E::RET_OPERATION_ERROR, E::RET_OPERATION_MSG);
        }
        // No value written here may leave a resource of the file unreadable.
        if (auto failed = checkServedContent(content)) return *failed;
        return writeConfig(CommonUtil::encodeString(serialise(content)));
    } catch (const std::exception& e) {
        logger().exception("change conf has error:%s", e.what());
        return result(E::RET_INTERNAL_ERROR, E::RET_INTERNAL_MSG);
    }
}

ResultPair ConfOp::showInfosHandler() {
    try {
        // The flag tells whether the file is stored encoded. It is ignored, since both kinds are
        // shown as plain text.
        const auto [encoded, plain] = FileUtil::readFile(configPath);
        (void)encoded;
        if (plain.empty()) return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
        // INI text is returned as it was read, with its comments and layout, whereas JSON is
        // printed anew from the decoded content.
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
        // A file that is already encoded is refused, as a second pass would encode the encoded
        // text.
        if (FileUtil::readFile(configPath).first) return result(E::RET_ENCODE_FILE_ERROR, E::RET_ENCODE_FILE_MSG);
        const std::string encodedText = FileUtil::encodeFile(configPath);
        // An empty result counts as a failure, so the file is not overwritten with nothing.
        if (encodedText.empty()) return result(E::RET_FILE_PARSER_ERROR, E::RET_FILE_PARSER_MSG);
        return writeConfig(encodedText);
    } catch (const std::exception& e) {
        logger().exception("encode conf has error:%s", e.what());
        return result(E::RET_INTERNAL_ERROR, E::RET_INTERNAL_MSG);
    }
}

}  // namespace kelo::cli
