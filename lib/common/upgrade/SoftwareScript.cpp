/*
 * Builds the paths and argument lists for an external software's script, runs it through
 * CommandManage, and reads the checksum file beside a collected package. scriptPath answers none
 * for a name unfit as a file name, so blanks have to be turned into "_" by baseName first; the
 * path it gives then feeds query or collectLog. The query limit is one atomic shared by all
 * queries of the process.
 */
#include "lib/common/upgrade/SoftwareScript.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"

#include <algorithm>

namespace kelo {

std::string SoftwareScript::suffix(std::string_view osType) { return osType == "Windows" ? ".bat" : ".sh"; }

std::string SoftwareScript::baseName(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

bool SoftwareScript::isBaseName(std::string_view name) { return text::isPlainName(name); }

std::optional<std::string> SoftwareScript::scriptPath(const std::string& name, std::string_view osType) {
    if (!isBaseName(name)) return std::nullopt;
    return installPath(std::string(DIR) + "/" + name + suffix(osType));
}

Command SoftwareScript::queryCommand(const std::string& scriptPath) { return {scriptPath, std::string(SHOW_INFO)}; }

ResultPair SoftwareScript::query(const std::string& scriptPath) {
    CommandOptions options;
    options.timeout = queryTimeout().load();
    return CommandManage::execCommand(queryCommand(scriptPath), std::nullopt, false, {}, options);
}

ResultPair SoftwareScript::collectLog(const std::string& scriptPath, const std::string& workDir,
                                      const std::optional<std::string>& extra) {
    // Refused before the script starts: 100 bytes pass, 101 do not.
    if (extra && extra->size() > COLLECT_PARAMETER_MAX) return {1, "The extra parameter is too long."};
    Command cmd{scriptPath, std::string(COLLECT_LOG), workDir};
    if (extra) cmd.push_back(*extra);
    CommandOptions options;
    options.timeout = COLLECT_SCRIPT_TIMEOUT;
    return CommandManage::execCommand(cmd, std::nullopt, false, {}, options);
}

std::string SoftwareScript::checksumPath(const std::string& packagePath) { return packagePath + ".sha256"; }

std::optional<std::string> SoftwareScript::recordedChecksum(const std::string& packagePath) {
    const auto text = FileUtil::readBytes(checksumPath(packagePath));
    if (!text) return std::nullopt;
    const size_t begin = text->find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::nullopt;
    // With no blank after the word, end is npos and the rest of the text is taken: "ab12  pkg.zip"
    // and "ab12" both give "ab12".
    const size_t end = text->find_first_of(" \t\r\n", begin);
    return text->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::atomic<double>& SoftwareScript::queryTimeout() {
    static std::atomic<double> seconds{QUERY_SCRIPT_TIMEOUT};
    return seconds;
}

void SoftwareScript::setQueryTimeoutForTest(double seconds) {
    // A negative value goes back to QUERY_SCRIPT_TIMEOUT as 0 does.
    queryTimeout().store(seconds > 0 ? seconds : QUERY_SCRIPT_TIMEOUT);
}

}  // namespace kelo
