/*
 * Derives the host type from the install root, keeps the directory the tool was started in and
 * hands commands to the runner. Both kept values live in function-local statics: the host type is
 * computed on first use, while the directory stays empty until rememberCallerDirectory runs, which
 * must happen before the process changes directory.
 */
#include "tools/kelocli/CommonFunc.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/process/CommandManage.h"

#include <cstdlib>
#include <fnmatch.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::cli {

std::string CommonFunc::osTypeFor(const std::string& workDir, bool initScriptExists) {
    // No FNM_PATHNAME: "*" also matches "/", so any root below /opt that
    // ends in "kelo" counts.
    if (::fnmatch(std::string(LINUX_ROOT_PATTERN).c_str(), workDir.c_str(), 0) == 0)
        return std::string(initScriptExists ? OS_LINUX : OS_LINUX_SYSTEMCTL);
    if (workDir == VMWARE_ROOT) return std::string(OS_VMWARE);
    return std::string(OS_WINDOWS);
}

std::string CommonFunc::getOSType() {
    static std::once_flag once;
    static std::string type;
    // Later calls return the first answer, even if the init script has since appeared or gone.
    std::call_once(once, [] {
        struct stat st {};
        type = osTypeFor(getWorkDir(), ::stat(std::string(INIT_SCRIPT).c_str(), &st) == 0);
    });
    return type;
}

std::string CommonFunc::getWorkDir() { return installRoot(); }

namespace {
std::string& callerDirectoryText() {
    static std::string text;
    return text;
}
}  // namespace

void CommonFunc::rememberCallerDirectory() {
    // With a null buffer getcwd allocates the text, hence the free below, which accepts null.
    char* cwd = ::getcwd(nullptr, 0);
    callerDirectoryText() = cwd ? cwd : "";
    std::free(cwd);
}

const std::string& CommonFunc::callerDirectory() { return callerDirectoryText(); }

ResultPair CommonFunc::execCmd(const std::vector<std::string>& command) {
    return CommandManage::execCommand(command);
}

}  // namespace kelo::cli
