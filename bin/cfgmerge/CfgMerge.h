// CfgMerge: carries an administrator's configuration values from the
// configuration folder of the installed version into that of the version
// being installed, file by file, by the rules of
// lib/common/config/UpdateConfigWhiteList.ini; then unites the two
// versions' external-resource lists.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <set>
#include <string>
#include <vector>

namespace kelo {

class ConfigParserAdv;

class CfgMerge {
public:
    static constexpr const char* RULE_FILE = "lib/common/config/UpdateConfigWhiteList.ini";
    static constexpr const char* EXRESOURCE_DIR = "exresource";
    static constexpr const char* EXRESOURCE_FILE = "ExternalResource.ini";
    static constexpr const char* VMWARE_EXRESOURCE_DIR = "/scratch/Kelo/config/exresource";

    // The program: arguments as main gets them; the exit status.
    static int main(int argc, char** argv);

    struct Rule {
        std::string fieldSection;
        std::string fieldType;
        std::set<std::string> fieldName;
        bool needEncode = false;
        Value fieldNonexistentValue = Value::object();  // keys in lower case
    };

    void setPath(std::string oldDirectory, std::string newDirectory);
    // Every rule's file, then the external resources; false at the first
    // failure. Rules that name one file (Kelo.ini and ./Kelo.ini) merge into
    // one content that is written once. Throws when the rule file is missing
    // or unreadable.
    bool CfgMergeProc(int isVMware);

    // One file by all the rules that name it, in their order.
    bool cfgMergeTypeOfJson(const std::string& fileName, const std::vector<Rule>& rules);
    bool cfgMergeTypeOfKeyValue(const std::string& fileName, const std::vector<Rule>& rules);
    bool updateExresource(const std::string& fileName, int isVMware);

private:
    static Rule ruleOf(const Value& entry);
    // A file of the old version that the new one does not ship (the agent
    // writes it at run time, such as config/OAM.ini) is taken over whole;
    // true when it was. Throws when it cannot be written.
    static bool carryWhole(const std::string& oldFile, const std::string& newFile);
    // One rule's section of the old file (read lower-cased for the keys
    // and the version, and as it is for the values) merged into content;
    // true when a key changed.
    bool mergeSection(const std::string& oldFile, const ConfigParserAdv& oldLower, const ConfigParserAdv& oldAsIs,
                      const std::string& newFile, ConfigParserAdv& content, const Rule& rule);
    // A run killed while writing leaves its temporary ("~<name>" and a
    // writer's suffix, or "~<name>" of older versions) beside a merged file,
    // which an installer would ship; those of every file this run may write go.
    void removeStaleTemporaries(const Value& rules, int isVMware) const;
    void cmpJson(const Value& oldData, Value& newData);
    static bool writeContent(const std::string& path, const ConfigParserAdv& content, bool encode);

    std::string oldPath_;
    std::string newPath_;
    Rule rule_;
    bool needCfgMerge_ = false;
};

}  // namespace kelo
