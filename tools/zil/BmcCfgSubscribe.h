// The thread of bin/zil that keeps the bmcAsClient rules of zil.ini in step
// with the BMC's mapping table (ZilService.MappingTable of the manager's
// "smsservice" resource). It has the collector service subscribe to that
// resource for this process, reads it once, then asks every 10 s whether
// the BMC reported it updated and writes the new rows into zil.ini; the
// main loop sees the file's new time and imports it.
//
// Every request goes over the local request channel without a token; the
// thread shares nothing with the main loop but the file, under its lock.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace kelo::zil {

class BmcCfgSubscribe {
public:
    enum class Outcome { Success, NotSupported, Failure };
    struct Result {
        Outcome outcome = Outcome::Success;
        std::string text;
        bool operator==(const Result&) const = default;
    };

    BmcCfgSubscribe(Clock& clock, pid_t pid);

    // Registration, first fetch, heartbeat, over and over; returns only
    // once the stop is requested (the program's end).
    void run(StopSignal& stop);

    Result getRegisterUrl();
    Result subscribeRegister();
    Result getCfgFromBmc();
    // False when the collector service lost the registration.
    bool HeartbeatAndHandle();
    // Writes the rows as client.<Id> rules into zil.ini.
    static void refreshCfgFile(const Value& rows);

    std::optional<std::string> SubscribeUrl;
    const pid_t pid;

private:
    Clock& clock_;
};

}  // namespace kelo::zil
