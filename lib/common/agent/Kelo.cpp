/*
 * Looks up the agent version in the ini file under the install root, where an absent file is
 * logged and gives none.
 */
#include "lib/common/agent/Kelo.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

namespace kelo {

std::optional<std::string> Kelo::getFirmwareVersion() {
    const std::string path = installPath(std::string(KELO_INI));
    const auto parser = CommonMethods::readConfigValue(path);
    if (!parser) {
        log::commonLogger().debug("Config file %s does not exist.", path);
        return std::nullopt;
    }
    // Tested before the key is read, so a missing section is an error while a missing key still
    // ends as none.
    if (!parser->hasSection(SYSTEM_SECTION)) {
        throw KeloException(kelo::format("No section: %r", std::string(SYSTEM_SECTION)));
    }
    return CommonMethods::getOpt(*parser, SYSTEM_SECTION, VERSION_KEY);
}

}  // namespace kelo
