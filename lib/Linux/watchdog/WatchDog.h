// Model watchDog: the host watchdog's settings as a resource (GET, PATCH
// with If-Match), armed from lib/Linux/config/WatchDog.ini when the
// collector service starts its services and disarmed when it stops them.
// Only the device the softdog module creates is driven.
#pragma once

#include "lib/Linux/watchdog/WatchDogDevice.h"
#include "lib/Linux/watchdog/WatchDogFeed.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Result.h"

#include <memory>
#include <optional>
#include <string_view>

namespace kelo::Linux {

class WatchDog : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.watchdog.WatchDog.WatchDog";
    static constexpr std::string_view WATCHDOG_DEV_NAME = Linux::WATCHDOG_DEV_NAME;
    static constexpr std::string_view SOFTDOG = "softdog";

    WatchDog();

    // The registry's operations. patchRequest takes the body and then the
    // If-Match value; all answer result pairs except stopRequest (null).
    Value startRequest(const CallArgs& args);
    Value stopRequest(const CallArgs& args);
    Value getAllInfo(const CallArgs& args);
    Value patchRequest(const CallArgs& args);

    // The steps of a PATCH. checkWatchDogStatus answers none when the request
    // goes on to the device.
    ResultPair checkWatchDogParams(const Value& watchDogDict, const Value& inputEtags, bool watchdogInitSuccess);
    std::optional<ResultPair> checkWatchDogStatus(const Value& watchDogDict, bool watchdogInitSuccess);
    ResultPair checkWatchDogDev();
    void startWatchDog();
    void stopWatchDog();
    // True when the ETag of the stored settings was computed into ETag.
    bool generateEtag();

    // The ETag of the stored settings: "True"/"False", feed time, time-out.
    static std::string etagOf(bool enable, int64_t feedTime, int64_t timeOut);

    // The last feeder started, or none.
    static std::shared_ptr<WatchDogFeed> feedThread();
    static void registerClass();
    // Stops and joins any feeder and forgets the shared state (tests).
    static void resetForTest();

private:
    enum class Origin { Bmc, StartUp };
    ResultPair patch(const Value& watchDogDict, const Value& inputEtags, Origin origin);
    ResultPair apply(const Value& watchDogDict, bool writeFile);
    ResultPair disableRunningFeeder(const Value& watchDogDict, bool writeFile);
    // Writes the body and stores the disabled settings.
    ResultPair storeDisabled(const Value& watchDogDict, const char* writeFailure);
    // Starts a feeder unless one runs; false when one already ran.
    bool startFeeder(bool enable, const char* startMessage);
    void copyStoredSettings();
    bool enableAttr() const;
    int64_t intAttr(std::string_view name) const;

    Origin origin_ = Origin::Bmc;
};

// Adds model watchDog to the collector factory table.
void registerWatchDogCollectors();

}  // namespace kelo::Linux
