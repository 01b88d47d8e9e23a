// The BMC's alerts in the host's logs. With the switch Tarn_event on, each
// registration reads the BMC's current health events, and afterwards every
// alert the BMC pushes through the alert subscription arrives here. Each
// alert becomes one record line in the alert log and the alert system log,
// at the level of its severity; the asserted Warning and Critical alerts are
// kept in the current-alert file log/Tarn_current_alert, one record a line.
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
    static std::optional<Record> makeRecord(const Value& event, bool isReport);
    bool isNeedRecord(const std::string& record);
    void logRecord(const Record& record);
    void appendToFile(const std::string& line);
    Clock& clock() const { return *clock_; }

    Clock* clock_;
    std::atomic<bool> doneGetBMCAlert_{false};

    mutable std::mutex mutex_;  // the list, the file and the window
    std::vector<std::string> currentAlertList_;
    Clock::SystemTime checkReportAlertTime_{};
    bool checkReportAlertFlag_ = true;
};

}  // namespace kelo
