/*
 * Carries settings from an old installation's configuration folder into a new one's, driven by a
 * JSON rule file. The entry point checks the arguments and starts the merge, which groups the
 * rules by file, merges the files one after another as JSON or as INI, and finishes with the
 * exresource folder. Where both versions have a ruled file, the new one decides which keys exist
 * and the old one supplies the values. setPath has to run before CfgMergeProc, because the old and
 * new file paths are built from its two folders. needCfgMerge_ is shared by the mergers and tells
 * whether the current file must be written.
 */
#include "bin/cfgmerge/CfgMerge.h"

#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ConstCommon.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kelo {

namespace {

constexpr const char* USAGE = "Parameter is invalid, Usage: CfgMerge oldpath newPath isVMware";
// Lower case, because mergeSection looks this key up in items parsed from lower-cased text; the
// new version's key is looked up in the new file, which is read as it stands.
constexpr const char* OLD_VERSION_KEY = "kelo_version";
constexpr const char* NEW_VERSION_KEY = "Kelo_version";
constexpr const char* UNSUPPORTED_VERSION_PREFIX = "1.2";

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 can become.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// joinPath("/new", "config/Kelo.ini") gives "/new/config/Kelo.ini". An absolute name would replace
// the folder, as operator/ of fs::path does, so names have to be relative.
std::string joinPath(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// The error_code form answers false where the path cannot be examined instead of throwing; main
// calls this outside its try block.
bool isDirectory(const char* path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The whole text has to be a number: "1" and "+1" give 1, while "", "+", " 1" and a value outside
// the range of int throw. The plus sign is skipped by hand because std::from_chars does not accept
// one.
int parseInteger(const std::string& text) {
    int value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [at, ec] = std::from_chars(begin, end, value);
    // Comparing with the end catches trailing text: for "1x" the conversion succeeds with 1 but
    // stops at the x.
    if (ec != std::errc() || at != end || begin == end)
        throw std::invalid_argument("invalid literal for an integer: " + toPrintedText(Value(text)));
    return value;
}

// The section's keys as read (raw: values are carried, never interpolated).
ConfigParserAdv::Items sectionOf(const ConfigParserAdv& parser, const std::string& section) {
    // A missing section and an empty one look the same to mergeSection, which skips the rule in
    // both cases.
    if (!parser.hasSection(section)) return {};
    return parser.items(section, true);
}

// The name is compared exactly, letter case included, and the first match wins.
std::optional<std::string> valueOf(const ConfigParserAdv::Items& items, const std::string& key) {
    for (const auto& [name, value] : items)
        if (name == key) return value;
    return std::nullopt;
}

// A new version without the file's folder has no use for the file.
bool newFolderExists(const std::string& newFile) {
    std::error_code ec;
    return fs::is_directory(fs::path(newFile).parent_path(), ec);
}

// The result is false in every case, so a catch block can return it directly; CfgMergeProc then
// stops and main ends with 1.
bool mergeFailed(const std::string& fileName, const std::exception& e) {
    log::StdOutLogger::info(e.what());
    log::StdOutLogger::info("Update %s has error.", fileName);
    return false;
}

bool storeMerged(const std::string& path, const Value& data, bool sort, std::optional<int> indent, bool encode) {
    if (JsonFile::store(path, data, sort, indent, encode)) return true;
    log::StdOutLogger::info("Store new Version config %s has error.", path);
    return false;
}

std::string asIniText(const Value& value) { return toDisplayText(value); }

}  // namespace

int CfgMerge::main(int argc, char** argv) {
    log::initLogger();
    // The argument count is tested first, so argv[1] and argv[2] are read only when they exist.
    // Arguments after the third are ignored.
    if (argc < 4 || !isDirectory(argv[1]) || !isDirectory(argv[2])) {
        log::StdOutLogger::info(USAGE);
        return 1;
    }
    log::StdOutLogger::info("Old version config path is %s.", std::string(argv[1]));
    log::StdOutLogger::info("New version config path is %s.", std::string(argv[2]));
    try {
        // Parsed inside the try block, so a flag that is no integer is reported as a failed
        // update. Every value other than 0 selects the VMware folder later on.
        const int isVMware = parseInteger(argv[3]);
        CfgMerge merge;
        merge.setPath(argv[1], argv[2]);
        if (!merge.CfgMergeProc(isVMware)) {
            log::StdOutLogger::info("Failed to update configuration.");
            return 1;
        }
    } catch (const std::exception& e) {
        log::StdOutLogger::info("Failed to update configuration, message is %s.", std::string(e.what()));
        return 1;
    }
    return 0;
}

void CfgMerge::setPath(std::string oldDirectory, std::string newDirectory) {
    oldPath_ = std::move(oldDirectory);
    newPath_ = std::move(newDirectory);
}

// Members that are missing or of the wrong JSON type are passed over, so a malformed entry yields
// a rule with defaults rather than an exception.
CfgMerge::Rule CfgMerge::ruleOf(const Value& entry) {
    Rule rule;
    if (!entry.is_object()) return rule;
    const auto text = [&](const char* member) {
        const auto it = entry.find(member);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    rule.fieldSection = text("fieldSection");
    rule.fieldType = text("fieldType");
    if (const auto names = entry.find("fieldName"); names != entry.end() && names->is_array()) {
        for (const auto& name : *names)
            if (name.is_string()) rule.fieldName.insert(name.get<std::string>());
    }
    if (const auto encode = entry.find("needEncode"); encode != entry.end() && encode->is_boolean())
        rule.needEncode = encode->get<bool>();
    if (const auto values = entry.find("fieldNonexistentValue"); values != entry.end() && values->is_object()) {
        // mergeSection looks these defaults up by lower-cased key, so they are stored that way; of
        // two keys that differ only in case, the one visited last stays.
        for (const auto& [key, value] : values->items()) rule.fieldNonexistentValue[lower(key)] = value;
    }
    return rule;
}

// A missing or unusable rule file throws, and main reports it. A file that fails to merge ends the
// run at once: files merged before it stay as written, and those after it are not touched.
bool CfgMerge::CfgMergeProc(int isVMware) {
    const std::string rulePath = installPath(RULE_FILE);
    const std::optional<Value> rules = JsonFile::load(rulePath);
    if (!rules) throw std::runtime_error("The rule file " + rulePath + " does not exist");
    if (!rules->is_object()) throw std::runtime_error("The rule file " + rulePath + " is not a JSON object");
    removeStaleTemporaries(*rules, isVMware);
    // The rules of each file, in the order the file is first named.
    struct FileRules {
        std::string name;  // as the first rule names it
        std::string normal;
        std::vector<Rule> rules;
    };
    std::vector<FileRules> files;
    for (const auto& [fileName, entry] : rules->items()) {
        // Two rule keys can name one file in different spellings: "./config/Kelo.ini" and
        // "config/Kelo.ini" both become "config/Kelo.ini". Grouping them means the file is locked,
        // read and written once for all its rules.
        const std::string normal = fs::path(fileName).lexically_normal().string();
        auto found = std::find_if(files.begin(), files.end(), [&](const FileRules& f) { return f.normal == normal; });
        if (found == files.end()) found = files.insert(files.end(), FileRules{fileName, normal, {}});
        found->rules.push_back(ruleOf(entry));
    }
    for (auto& file : files) {
        // A file is merged one way: rules of another kind than its first are
        // skipped, as rules of an unknown kind are.
        const std::string type = file.rules.front().fieldType;
        // The first rule matches its own type, so at least one rule remains.
        std::erase_if(file.rules, [&](const Rule& rule) { return rule.fieldType != type; });
        // Cleared for each file; otherwise a change in one file would cause the next one to be
        // rewritten without need.
        needCfgMerge_ = false;
        bool merged = true;
        if (type == "json") merged = cfgMergeTypeOfJson(file.name, file.rules);
        else if (type == "key_value_pair") merged = cfgMergeTypeOfKeyValue(file.name, file.rules);
        if (!merged) return false;
    }
    // Reached only when no ruled file has failed.
    return updateExresource(EXRESOURCE_FILE, isVMware);
}

// True means that the new file is now a copy of the old one and needs no merge. False covers a new
// file that is already there, a missing old file and a copy that was not put in place. Callers
// hold the new file's lock, so the existence check and the copy belong together for others that
// take the same lock.
bool CfgMerge::carryWhole(const std::string& oldFile, const std::string& newFile) {
    if (FileUtil::exists(newFile) || !FileUtil::exists(oldFile)) return false;
    struct stat st {};
    if (::stat(oldFile.c_str(), &st) != 0) FileUtil::raise("cannot inspect", oldFile);
    FileUtil::ReplaceOptions options;
    options.exclusive = true;
    // The old file's permission bits go along, so a file kept at 0600 does not become readable to
    // more users by the update.
    options.newFileMode = st.st_mode & 07777;
    // Only a file that reads as configuration is taken over.
    options.verify = [](const std::string& tmp) {
        const auto [kind, content] = FileUtil::decodeFile(tmp, false, true);
        // Null content is refused, and so is an INI file without any content.
        return !content.is_null() && !(kind == "ini" && content.empty());
    };
    const bool carried =
        FileUtil::replaceFileWith(newFile, [&](int fd) { FileUtil::copyFileRange(oldFile, 0, fd); }, options);
    if (carried) log::StdOutLogger::info("Old config %s is carried over: the new version does not ship it.", oldFile);
    return carried;
}

// For a target such as config/Kelo.ini, the leftover sought is the prefix followed by "Kelo.ini"
// in the same folder. It runs before the first merge and covers each file the rules name and the
// exresource list.
void CfgMerge::removeStaleTemporaries(const Value& rules, int isVMware) const {
    const auto removeBeside = [](const fs::path& target) {
        // Appended apart: a false -Wrestrict (GCC 12, -O3) otherwise.
        std::string name(ConstCommon::TEMP_CONF_PREFIX);
        name += target.filename().string();
        const fs::path temporary = target.parent_path() / name;
        // Each writer's own temporaries first, those of dead writers only.
        FileUtil::removeStaleTemporaries(temporary.string());
        std::error_code ec;
        // A regular file or a link only: the link itself goes, never its target.
        const auto status = fs::symlink_status(temporary, ec);
        // A missing temporary ends here too, as does a folder or a device of that name.
        if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) return;
        // A failed removal does not stop the update; it only leaves out the log line.
        if (fs::remove(temporary, ec)) log::commonLogger().info("Remove stale temporary file %s.", temporary.string());
    };
    for (const auto& [fileName, entry] : rules.items()) removeBeside(fs::path(newPath_) / fileName);
    // This choice of folder has to match the one in updateExresource, or the cleanup would look
    // beside the wrong file.
    const std::string exresourceDir =
        isVMware != 0 ? std::string(VMWARE_EXRESOURCE_DIR) : joinPath(newPath_, EXRESOURCE_DIR);
    removeBeside(fs::path(exresourceDir) / EXRESOURCE_FILE);
}

// Takes old values into newData for keys that both sides have, level by level. With old
// {"a":1,"b":{"c":2}} and new {"a":5,"b":{"c":3,"d":4}} the result is {"a":1,"b":{"c":2,"d":4}};
// if fieldName holds "a", the 5 stays. Keys found only in the old data are dropped. Lists are
// replaced whole, not united.
void CfgMerge::cmpJson(const Value& oldData, Value& newData) {
    if (!oldData.is_object() || !newData.is_object()) return;
    for (const auto& [key, value] : newData.items()) {
        if (!oldData.contains(key))
            log::StdOutLogger::info("src_data:%r not include %r", oldData, std::string(key));
    }
    for (const auto& [key, oldValue] : oldData.items()) {
        const auto found = newData.find(key);
        if (found == newData.end()) continue;
        // fieldName is not asked for an object itself, only for the values inside it, at whatever
        // depth. If the new value is no longer an object, the recursive call returns at once and
        // the new value stays.
        if (oldValue.is_object()) {
            cmpJson(oldValue, *found);
        } else if (oldValue != *found && rule_.fieldName.count(key) == 0) {
            log::commonLogger().info("Intergrate %s to %s for %s.", *found, oldValue, std::string(key));
            *found = oldValue;
            needCfgMerge_ = true;
        }
    }
}

// Having nothing to merge counts as success: a missing old file, a missing new folder or empty
// content returns true and lets the run go on.
bool CfgMerge::cfgMergeTypeOfJson(const std::string& fileName, const std::vector<Rule>& rules) {
    const std::string oldFile = joinPath(oldPath_, fileName);
    const std::string newFile = joinPath(newPath_, fileName);
    try {
        if (!FileUtil::exists(oldFile)) {
            log::commonLogger().info("Old config %s is not exist.", oldFile);
            return true;
        }
        if (!newFolderExists(newFile)) {
            log::commonLogger().info("Old config %s or New config %s is empty.", oldFile, newFile);
            return true;
        }
        // Held until the function returns, so reading, merging and storing form one step for other
        // holders of this lock.
        FileWriteLock lock(newFile, FileWriteLock::TOOL_WAIT);
        if (carryWhole(oldFile, newFile)) return true;
        const std::optional<Value> oldData = JsonFile::load(oldFile);
        std::optional<Value> newData = JsonFile::load(newFile);
        if (!oldData || !newData || oldData->is_null() || newData->is_null()) {
            log::commonLogger().info("Old config %s or New config %s is empty.", oldFile, newFile);
            return true;
        }
        bool encode = false;
        for (const auto& rule : rules) {
            // cmpJson reads the current rule from this member. The rules work in turn on the same
            // newData, so a later rule sees what earlier ones changed.
            rule_ = rule;
            cmpJson(*oldData, *newData);
            encode = encode || rule.needEncode;
        }
        // Without a change the shipped file is left untouched, formatting included. Otherwise it
        // is stored with sorted keys and an indent of 4.
        return !needCfgMerge_ || storeMerged(newFile, *newData, true, 4, encode);
    } catch (const std::exception& e) {
        return mergeFailed(fileName, e);
    }
}

bool CfgMerge::writeContent(const std::string& path, const ConfigParserAdv& content, bool encode) {
    FileUtil::ReplaceOptions options;
    options.newFileMode = 0600;
    options.exclusive = true;
    // The written file must read back as INI before it replaces the old one.
    options.verify = [](const std::string& tmpPath) {
        ConfigParserAdv check;
        check.readFile(tmpPath);
        return true;
    };
    return FileUtil::replaceFileWith(path, [&](int fd) { content.writeData(fd, encode); }, options);
}

// Merges one rule's section into content in memory and tells whether anything changed; the caller
// writes the file. False also stands for a section that is skipped because it is empty, because
// the version is the same or because the new version is not supported.
bool CfgMerge::mergeSection(const std::string& oldFile, const ConfigParserAdv& oldLower,
                            const ConfigParserAdv& oldAsIs, const std::string& newFile, ConfigParserAdv& content,
                            const Rule& rule) {
    // oldLower was parsed from lower-cased text, so its section is found only by the lower-cased
    // name. In the new content the section is looked up as the rule spells it.
    const std::string section = lower(rule.fieldSection);
    const auto oldItems = sectionOf(oldLower, section);
    if (oldItems.empty()) {
        log::commonLogger().info("Old config %s is empty.", oldFile);
        return false;
    }
    std::map<std::string, std::string, std::less<>> oldValues;
    // Sections whose names differ only in case are folded into one map; for a key they share, the
    // section read last wins.
    for (const auto& name : oldAsIs.sections()) {
        if (lower(name) != section) continue;
        for (const auto& [key, value] : oldAsIs.items(name, true)) oldValues[lower(key)] = value;
    }

    // A copy of the items, so the calls of content.set below do not disturb the loop over them.
    const auto newItems = sectionOf(content, rule.fieldSection);
    if (newItems.empty()) {
        log::commonLogger().info("New config %s is empty.", newFile);
        return false;
    }

    if (const auto oldVersion = valueOf(oldItems, OLD_VERSION_KEY)) {
        log::StdOutLogger::info("Old Kelo version is %s.", *oldVersion);
        if (const auto newVersion = valueOf(newItems, NEW_VERSION_KEY)) {
            log::StdOutLogger::info("New Kelo version is %s.", *newVersion);
            // Equal versions skip this section only; the file's other rules are still applied.
            if (*oldVersion == *newVersion) {
                log::StdOutLogger::info("Kelo Version has no change.");
                return false;
            }
            if (newVersion->rfind(UNSUPPORTED_VERSION_PREFIX, 0) == 0) {
                log::StdOutLogger::info("The Kelo version is not supported.");
                return false;
            }
        }
    }

    bool changed = false;
    // The loop runs over the new version's keys, so a key it no longer ships is not brought back.
    // With "Port=8080" in the old file and "port=9090" in the new one, both meet under "port", and
    // the new spelling is kept with the value 8080.
    for (const auto& [key, newValue] : newItems) {
        const std::string k = lower(key);
        const auto old = oldValues.find(k);
        // A carried text that ends its line would add keys or sections of
        // its own: the new version's value stays.
        if (old != oldValues.end() && CommonUtil::breaksIniLine(old->second)) {
            log::StdOutLogger::info("The value of %s holds a line break and is not carried over.", key);
            continue;
        }
        if (old == oldValues.end()) {
            // A key the old version lacked takes the rule's value, if there is one, instead of the
            // shipped value. This counts as a change even when the two are equal.
            if (rule.fieldNonexistentValue.contains(k)) {
                content.set(rule.fieldSection, key, asIniText(rule.fieldNonexistentValue[k]));
                changed = true;
            }
        } else if (old->second != newValue && rule.fieldName.count(k) == 0) {
            content.set(rule.fieldSection, key, old->second);
            changed = true;
        }
    }
    return changed;
}

bool CfgMerge::cfgMergeTypeOfKeyValue(const std::string& fileName, const std::vector<Rule>& rules) {
    const std::string oldFile = joinPath(oldPath_, fileName);
    const std::string newFile = joinPath(newPath_, fileName);
    try {
        if (!FileUtil::exists(oldFile)) {
            log::commonLogger().info("Old config %s is not exist.", oldFile);
            return true;
        }
        if (!newFolderExists(newFile)) {
            log::commonLogger().info("New config %s is empty.", newFile);
            return true;
        }
        // Taken before the new file is read and held past the write, so that a change made by
        // another holder of the lock is not overwritten with older content.
        FileWriteLock lock(newFile, FileWriteLock::TOOL_WAIT);
        if (carryWhole(oldFile, newFile)) return true;
        const std::string oldText = FileUtil::readFile(oldFile).second;
        // The whole parsed content of the new file, every rule's section
        // merged into it, is written once: a run killed on the way leaves
        // the file as shipped or wholly merged.
        ConfigParserAdv content;
        content.readString(FileUtil::readFile(newFile).second, newFile);
        // Keys match whatever their letter case: the old file is read
        // lower-cased for the keys and the version, and once more as it is
        // for the values it hands over, which keep their case.
        ConfigParserAdv oldLower;
        oldLower.readString(lower(oldText), oldFile);
        ConfigParserAdv oldAsIs(true);
        oldAsIs.readString(oldText, oldFile);
        bool encode = false;
        for (const auto& rule : rules) {
            // The flag is only ever set here, so one changed section is enough to have the file
            // written, whatever the other rules return.
            if (mergeSection(oldFile, oldLower, oldAsIs, newFile, content, rule)) needCfgMerge_ = true;
            encode = encode || rule.needEncode;
        }
        // The exception goes to the handler just below, which logs it and reports the file as
        // failed.
        if (needCfgMerge_ && !writeContent(newFile, content, encode)) throw std::runtime_error("the merged file does not read back");
        return true;
    } catch (const std::exception& e) {
        return mergeFailed(fileName, e);
    }
}

// Brings the old exresource folder into the new version: the named list file is united key by key,
// and the other regular files of the folder are copied over the new ones. No old folder means
// nothing to do.
bool CfgMerge::updateExresource(const std::string& fileName, int isVMware) {
    const std::string oldDir = joinPath(oldPath_, EXRESOURCE_DIR);
    const std::string newDir = isVMware != 0 ? std::string(VMWARE_EXRESOURCE_DIR) : joinPath(newPath_, EXRESOURCE_DIR);
    const std::string oldFile = joinPath(oldDir, fileName);
    const std::string newFile = joinPath(newDir, fileName);
    try {
        if (!fs::is_directory(oldDir)) return true;
        // Without a new folder the old one is copied as a whole, with links kept as links, and
        // there is nothing left to unite.
        if (!fs::exists(newDir)) {
            fs::create_directories(fs::path(newDir).parent_path());
            fs::copy(oldDir, newDir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            return true;
        }
        FileWriteLock lock(newFile, FileWriteLock::TOOL_WAIT);
        // The agent writes the list at run time; a new version that ships
        // the folder without it takes the old one over.
        const bool carried = carryWhole(oldFile, newFile);
        std::optional<Value> newData;
        bool changed = false;
        if (!carried) {
            const std::optional<Value> oldData = JsonFile::load(oldFile);
            newData = JsonFile::load(newFile);
            // Unlike in cfgMergeTypeOfJson, a list that is missing or empty on either side fails
            // the update here.
            if (!oldData || !newData || oldData->is_null() || newData->is_null()) {
                log::StdOutLogger::info("Old config %s or New config %s is empty.", oldFile, newFile);
                return false;
            }
            if (!oldData->is_object() || !newData->is_object())
                throw std::runtime_error(fileName + " is not a JSON object");
            for (const auto& [key, oldList] : oldData->items()) {
                const auto found = newData->find(key);
                if (found == newData->end()) {
                    (*newData)[key] = oldList;
                    log::commonLogger().info("Add [%s:%s] into %s after intergration.", std::string(key), oldList,
                                             newFile);
                    changed = true;
                    continue;
                }
                if (!oldList.is_array() || !found->is_array())
                    throw std::runtime_error("The value of " + key + " in " + fileName + " is not a list");
                // The new list keeps its order, and missing old items go to its end: old ["a","b"]
                // and new ["b","c"] give ["b","c","a"]. The search runs over the growing list, so
                // an item repeated in the old list is added once.
                Value united = *found;
                for (const auto& item : oldList) {
                    if (std::find(united.begin(), united.end(), item) == united.end()) united.push_back(item);
                }
                // Items are only appended, so an equal size means that nothing was added.
                if (united.size() != found->size()) {
                    log::commonLogger().info("Intergrate old config %s and new config %s to %s for %s.", oldList,
                                             *found, united, std::string(key));
                    *found = std::move(united);
                    changed = true;
                }
            }
        }
        for (const auto& entry : fs::directory_iterator(oldDir)) {
            // The list file was handled above and must not be overwritten by the old one.
            // is_regular_file follows links, hence the separate test that leaves links out;
            // subfolders are not descended into.
            if (entry.path().filename() == fileName || !entry.is_regular_file() || entry.is_symlink()) continue;
            fs::copy_file(entry.path(), fs::path(newDir) / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        // A list that was carried whole leaves changed at false, so newData is not dereferenced
        // while it is empty.
        return !changed || storeMerged(newFile, *newData, false, std::nullopt, false);
    } catch (const std::exception& e) {
        return mergeFailed(fileName, e);
    }
}

}  // namespace kelo
