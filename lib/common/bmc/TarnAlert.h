// The BMC's alerts in the host's logs. With the switch Tarn_event on, each
// registration reads the BMC's current health events, and afterwards every
// alert the BMC pushes through the alert subscription arrives here. Each
// alert becomes one record line in the alert log and the alert system log,
// at the level of its severity; the asserted Warning and Critical alerts are
// kept in the current-alert file log/Tarn_current_alert, one record a line.
// An alarm (an event id with its subject) stands there once: a repeat while
// it is current takes its place and is not logged again, and the list keeps
// at most MAX_CURRENT_ALERTS alarms, the oldest giving way; what is left out
// is counted in one line when the alarm or the overflow ends.
//
// A record is six fields joined by ",": timestamp, severity, event id,
// subject, status, message ("None" for a missing one). An event id whose
// last byte is odd asserts; the next even id deasserts it.
//
// One instance serves the process (shared()); tests make their own. It also
// offers the BMC reader that the subscriptions use.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class TarnAlert {
public:
    static constexpr std::string_view CURRENT_ALERT_FILE = "log/Tarn_current_alert";
    static constexpr std::string_view SYSTEMS_URL = "/redfish/v1/Systems";
    static constexpr std::string_view HEALTH_LOG_SUFFIX = "LogServices/Log1";
    static constexpr std::string_view ASSERTED = "Asserted";
    static constexpr std::string_view DEASSERTED = "Deasserted";
    static constexpr std::chrono::seconds checkDuration{300};
    static constexpr int BMC_TIMEOUT_SECONDS = 10;
    // Far above the alarms a server's sensors raise at once; it bounds the
    // list and the file (each rewrite is at most this many lines).
    static constexpr size_t MAX_CURRENT_ALERTS = 512;

    struct Context {
        Clock* clock = nullptr;  // the real clock when null
    };

    TarnAlert();
    explicit TarnAlert(Context context);
    TarnAlert(const TarnAlert&) = delete;
    TarnAlert& operator=(const TarnAlert&) = delete;

    static TarnAlert& shared();

    // Tarn_event of config/Kelo.ini is "true" in any letter case.
    bool isNeedSubscribe();
    // Reads the BMC's current health events, which become the current list;
    // true on success.
    bool handleHealthEvent();
    // One request to the BMC through the dispatcher; the answer body parsed
    // as JSON, or none.
    std::optional<Value> getTarnData(const std::string& url, const std::string& method = "GET");
    // Records one pushed alert (isReport) or one health event; true when it
    // was handled or skipped as a duplicate, false for a bad event.
    bool recordAlert(const Value& event, bool isReport = true);

    // "Asserted" or "Deasserted" from the last byte of the id; throws
    // std::invalid_argument when it is no hexadecimal byte.
    static std::string getEventStatusById(const std::string& eventId);
    // The id of the asserting event of a deasserting id: its value minus one
    // in the same form (prefix, digit count, letter case); none for 0.
    static std::optional<std::string> assertedTwinId(const std::string& eventId);

    std::vector<std::string> readCurrentAlertList() const;
    // Replaces the file with the list; the caller holds the list's lock.
    void writeCurrentAlertList();

    // --- State the registration's alert thread sets ---------------------------
    bool doneGetBMCAlert() const { return doneGetBMCAlert_.load(); }
    void setDoneGetBMCAlert(bool done) { doneGetBMCAlert_.store(done); }
    // Pushed alerts equal to a listed record are dropped until then; each
    // registration arms the window again.
    void setCheckReportAlertTime(Clock::SystemTime until);

    std::vector<std::string> currentAlertList() const;
    std::string currentAlertLogFile() const;

private:
    struct Record {
        std::string text;
        std::string severity;
        std::string eventId;
        std::string subject;
        std::string status;
    };
    // One current alarm.
    struct Entry {
        std::string text;
        std::string eventId;
        std::string subject;
        uint64_t repeats = 0;  // reports of it since it was listed, not logged
    };
    static std::optional<Record> makeRecord(const Value& event, bool isReport);
    bool isNeedRecord(const std::string& record);
    void logRecord(const Record& record);
    void appendToFile(const std::string& line);
    Clock& clock() const { return *clock_; }

    // Under mutex_.
    Entry* findAlarm(const std::string& eventId, const std::string& subject);
    // Lists a new alarm, the oldest giving way at the limit; true when the
    // file must be written whole.
    bool listAlarm(const Record& record);
    void reportLeaving(const Entry& entry);
    // The count of alarms that gave way, once the list is below its limit
    // again or replaced by the BMC's current set.
    void reportOverflowEnd(bool replaced);

    Clock* clock_;
    std::atomic<bool> doneGetBMCAlert_{false};

    mutable std::mutex mutex_;  // the list, the file and the window
    std::vector<Entry> currentAlertList_;
    // Alarms that gave way at the limit since the list was last below it.
    uint64_t overflowed_ = 0;
    Clock::SystemTime checkReportAlertTime_{};
    bool checkReportAlertFlag_ = true;
};

}  // namespace kelo
