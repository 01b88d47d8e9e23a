// kelocli debug: temporary debug levels for the agent's loggers, the native
// libraries and relays, and the host-link drivers' debug switches, written
// as the one "kelo_debug" entry of the shared-memory cache that every
// process reads.
#pragma once

#include "lib/common/trace/EnableObj.h"

#include <string>
#include <vector>

namespace kelo::cli {

class DebugEnable : public EnableObj {
public:
    static constexpr const char* VERB = "debug";
    static constexpr const char* OPTION_FILE = "lib/common/config/LogEnableAction.ini";
    static constexpr int timeStep = 60;
    static constexpr const char* DEFAULT_LEVEL_ID = "10";

    explicit DebugEnable(SignalWatch* signals);
    ~DebugEnable() override { releaseSignals(); }
    int addParser(SubParsers& verbs) { return EnableObj::addParser(verbs, "log sub-command help"); }

    // The entry text: "time:<expiry>|<handler>:<level>|…|<driver>:1|…".
    static std::string entryText(int64_t expiry, const std::vector<std::string>& logHandler,
                                 const std::string& level, const std::vector<std::string>& driverModule);

protected:
    ResultPair setEnable() override;
    void shutDown() override;

private:
    std::optional<ResultPair> getDebugDict();
    ResultPair writeCache();
    static void deleteCache();

    std::vector<std::string> logHandler;
    std::vector<std::string> driverModule;
    Value levelDict;
};

}  // namespace kelo::cli
