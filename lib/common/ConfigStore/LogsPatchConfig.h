// PATCH of the log levels (id "Logging"): permanently in config/logging.cfg
// and tools/zil/logging.cfg, or for a while through the shared-memory debug
// entry "kelo_debug".
#pragma once

#include "lib/common/ConfigStore/PatchConfig.h"

namespace kelo {

class LogsPatchConfig : public PatchConfig {
public:
    LogsPatchConfig(Value requestData, std::string inputETag, std::string resourceId,
                    std::optional<std::string> subResourceId);

protected:
    std::vector<std::string> filesWritten() const override;
    void updateResource() override;
    void modifyContent() override;
    void permanentModifyLogging();
    void temporaryModifyLogging();

    Value zilContent;
    Value zilOriginal;
    Value zilRaw;
    bool zilEncodeRequired = false;
    std::string comEtag;
    std::string zilEtag;
};

}  // namespace kelo
