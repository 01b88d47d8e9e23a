/*
 * Turns the BMC's JSON events into one-line records, logs them and keeps the list of alarms that
 * are still current, in memory and in a file. Pushed alerts enter through recordAlert one at a
 * time; handleHealthEvent instead fetches the whole health log and swaps the list for it. Both
 * build their records with makeRecord and treat event id plus subject as an alarm's identity,
 * while the full text only tells whether a line has changed or was seen before. The list, its file
 * writes, the repeat counts and the duplicate window change under mutex_; requests to the BMC and
 * the alert log lines stay outside it.
 */
#include "lib/common/bmc/TarnAlert.h"

#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The two warnings about an unknown level spell these three names out again, so a change here must
// be made there too.
constexpr std::string_view KNOWN_SEVERITIES[] = {"OK", "Warning", "Critical"};

std::string fieldText(const Value& value) {
    // A missing severity therefore becomes the text "None", which is not a known level and ends in
    // the unknown-level warning.
    if (value.is_null()) return "None";
    if (value.is_string()) return value.get<std::string>();
    return toDisplayText(value);
}

// Gives null for a non-object as well as for an absent name, so lookups can be nested without a
// check at each level: one missing step makes the final result null instead of throwing.
Value member(const Value& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? Value() : *it;
}

// The value of the first member of an object; null for none.
Value firstMember(const Value& object) {
    // The empty check must come before begin(), which has no element to read in an empty object.
    // Callers use this to step into "Oem" without knowing the name of the key beneath it.
    if (!object.is_object() || object.empty()) return nullptr;
    return object.begin().value();
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

TarnAlert::TarnAlert() : TarnAlert(Context{}) {}

// Only the pointer is kept, so a clock passed in must outlive this instance.
TarnAlert::TarnAlert(Context context) : clock_(context.clock ? context.clock : &Clock::real()) {}

TarnAlert& TarnAlert::shared() {
    // Built on the first call; the language makes that initialisation happen once even when
    // several threads arrive together.
    static TarnAlert alert;
    return alert;
}

std::string TarnAlert::currentAlertLogFile() const { return installPath(std::string(CURRENT_ALERT_FILE)); }

bool TarnAlert::isNeedSubscribe() {
    const auto value = CommonMethods::getConfigValueWithoutCache("Kelo_System", "Tarn_event");
    if (!value) return false;
    std::string lower = *value;
    // The lambda takes unsigned char because tolower is undefined for negative char values. After
    // lowering, the text must match exactly: "TRUE" switches on, while "1" or "true" with a space
    // beside it counts as off.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "true") {
        logger().info("Tarn event subscription control switch is open.");
        return true;
    }
    logger().info("Tarn event subscription control switch is not open.");
    return false;
}

std::optional<Value> TarnAlert::getTarnData(const std::string& url, const std::string& method) {
    const auto dispatcher = agentSharedState();
    // Without a dispatcher the answer is the value false; it has no status_code, so it takes the
    // same "did not respond" path as a BMC that gave no usable answer.
    const Value answer = dispatcher ? dispatcher->redfishToBmcGet(url, BMC_TIMEOUT_SECONDS, method, nullptr) : Value(false);
    const Value status = member(answer, "status_code");
    if (!status.is_number_integer()) {
        logger().error("Tarn did not respond.");
        return std::nullopt;
    }
    const int64_t code = status.get<int64_t>();
    if (code == 400 || code == 404) {
        logger().error("Tarn does not support the URL: %s.", url);
        return std::nullopt;
    }
    if (code != 200 && code != 201) {
        logger().error("Failed to get data from URL:%s, response: %s.", url, answer);
        return std::nullopt;
    }
    const Value content = member(answer, "content");
    // The body arrives as a string holding JSON text. A content of another type, or text that does
    // not parse, is logged and gives none even though the status was 200 or 201.
    const auto parsed = content.is_string() ? parseJsonText(content.get<std::string>()) : std::nullopt;
    if (!parsed) logger().error("Failed to get data from URL:%s, response: %s.", url, answer);
    return parsed;
}

std::string TarnAlert::getEventStatusById(const std::string& eventId) {
    // Both characters are checked first because stoul would also accept a sign or leading blanks.
    // An id such as "0x5" is refused here, since its last two characters are "x5".
    if (eventId.size() < 2 || !isHexDigit(eventId[eventId.size() - 2]) || !isHexDigit(eventId.back())) {
        throw std::invalid_argument("invalid literal for int() with base 16: " + quotedText(eventId));
    }
    const unsigned value = static_cast<unsigned>(std::stoul(eventId.substr(eventId.size() - 2), nullptr, 16));
    // The lowest bit decides: an id ending in "1B" (27) is asserted, one ending in "1C" (28) is
    // deasserted.
    return std::string((value & 1) != 0 ? ASSERTED : DEASSERTED);
}

std::optional<std::string> TarnAlert::assertedTwinId(const std::string& eventId) {
    std::string prefix;
    std::string digits = eventId;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        prefix = digits.substr(0, 2);
        digits = digits.substr(2);
    }
    // Sixteen hexadecimal digits are the most that fit in 64 bits, so the conversion below can
    // neither overflow nor stop early.
    if (digits.empty() || digits.size() > 16 || !std::all_of(digits.begin(), digits.end(), isHexDigit))
        return std::nullopt;
    uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // Zero has no predecessor; subtracting one would wrap round to the largest 64-bit value.
    if (value == 0) return std::nullopt;
    // A single lowercase letter selects lowercase output; an id without letters gets uppercase.
    // The result is compared as text with listed ids, so the case has to match.
    const bool lower = std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'a' && c <= 'f'; });
    std::string twin(digits.size(), '0');
    uint64_t rest = value - 1;
    const char* alphabet = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    // Fills the digits from the right and keeps the width, leading zeros included. For
    // "0x0100001C" the value less one is 0x100001B, written back over eight digits as
    // "0x0100001B"; "0x10" becomes "0x0F".
    for (size_t i = digits.size(); i-- > 0;) {
        twin[i] = alphabet[rest & 0xF];
        rest >>= 4;
    }
    return prefix + twin;
}

std::optional<TarnAlert::Record> TarnAlert::makeRecord(const Value& event, bool isReport) {
    try {
        if (!event.is_object()) throw std::invalid_argument("the event is not an object");
        Record r;
        const Value id = member(event, "EventId");
        if (!id.is_string()) throw std::invalid_argument("the event has no event id");
        r.eventId = id.get<std::string>();
        // The id's status is worked out before the other fields are read. A bad id is logged here
        // with its own message and thrown again, so the outer handler also logs the whole event
        // and returns none.
        try {
            r.status = getEventStatusById(r.eventId);
        } catch (const std::exception&) {
            logger().exception("Failed to get event status by event ID: %s.", r.eventId);
            throw;
        }
        const Value timestamp = member(event, isReport ? "EventTimestamp" : "Created");
        const Value severity = member(event, "Severity");
        // The two sources differ in shape: a pushed alert has its subject inside the first member
        // of "Oem" and its time in "EventTimestamp", while a health event carries "EventSubject"
        // and "Created" at its top level.
        const Value subject = isReport ? member(firstMember(member(event, "Oem")), "EventSubject")
                                       : member(event, "EventSubject");
        r.severity = fieldText(severity);
        r.subject = fieldText(subject);
        // The field order must stay the same between runs, because handleHealthEvent compares this
        // text with the lines an earlier run left in the file to decide what is new.
        r.text = fieldText(timestamp) + "," + r.severity + "," + r.eventId + "," + r.subject + "," + r.status + "," +
                 fieldText(member(event, "Message"));
        return r;
    } catch (const std::exception&) {
        logger().error("Failed to handle Tarn event data:%s.", event);
        return std::nullopt;
    }
}

bool TarnAlert::isNeedRecord(const std::string& record) {
    // Under mutex_. Right after the health events were read the BMC may push
    // the same alerts again; they are dropped until the window closes.
    if (checkReportAlertFlag_) {
        // The flag starts out true with the time at the clock's epoch, so until
        // setCheckReportAlertTime is called the first report finds the window closed and clears
        // the flag.
        if (clock().now() < checkReportAlertTime_) {
            // Compares the whole text, timestamp included. The same alarm with a later timestamp
            // passes here and is caught by findAlarm in recordAlert instead.
            const auto listed = std::find_if(currentAlertList_.begin(), currentAlertList_.end(),
                                             [&](const Entry& entry) { return entry.text == record; });
            if (listed == currentAlertList_.end()) return true;
            ++listed->repeats;
            return false;
        }
        // Later reports then skip the clock until the window is armed again.
        checkReportAlertFlag_ = false;
    }
    return true;
}

// The pointer leads into the vector, so it holds only until the list next grows, shrinks or is
// replaced, and only while mutex_ is held.
TarnAlert::Entry* TarnAlert::findAlarm(const std::string& eventId, const std::string& subject) {
    const auto it = std::find_if(currentAlertList_.begin(), currentAlertList_.end(), [&](const Entry& entry) {
        return entry.eventId == eventId && entry.subject == subject;
    });
    return it == currentAlertList_.end() ? nullptr : &*it;
}

bool TarnAlert::listAlarm(const Record& record) {
    currentAlertList_.push_back({record.text, record.eventId, record.subject, 0});
    // False means the new alarm simply went to the end, so the caller can append one line to the
    // file. Once an old alarm is dropped, appending is not enough, as its line has to disappear.
    if (currentAlertList_.size() <= MAX_CURRENT_ALERTS) return false;
    // Only the first drop of an overflow is announced; the rest are counted and reported together
    // by reportOverflowEnd, so a flood of alarms does not flood the log too.
    if (overflowed_++ == 0) {
        logger().warning("Tarn current alert list is full (%d alarms), the oldest alarms are dropped.",
                         static_cast<int64_t>(MAX_CURRENT_ALERTS));
    }
    // Must come before the erase, which destroys the entry and its repeat count.
    reportLeaving(currentAlertList_.front());
    currentAlertList_.erase(currentAlertList_.begin());
    return true;
}

void TarnAlert::reportLeaving(const Entry& entry) {
    if (entry.repeats == 0) return;
    logger().info("Tarn alert %s of %s was reported %d more times while current, not logged again.", entry.eventId,
                  entry.subject, static_cast<int64_t>(entry.repeats));
}

void TarnAlert::reportOverflowEnd(bool replaced) {
    // With 3 alarms dropped and 512 still listed, nothing is written yet; when a clearing brings
    // the list to 511, the 3 are reported and the count restarts. A replaced list ends the
    // overflow even if it is full itself.
    if (overflowed_ == 0 || (!replaced && currentAlertList_.size() >= MAX_CURRENT_ALERTS)) return;
    logger().warning("Tarn current alert list dropped %d alarms over its limit of %d.",
                     static_cast<int64_t>(overflowed_), static_cast<int64_t>(MAX_CURRENT_ALERTS));
    overflowed_ = 0;
}

void TarnAlert::setCheckReportAlertTime(Clock::SystemTime until) {
    // Takes mutex_ itself, and that mutex is not recursive, so a caller must not already hold it.
    std::lock_guard lock(mutex_);
    checkReportAlertTime_ = until;
    checkReportAlertFlag_ = true;
}

void TarnAlert::logRecord(const Record& record) {
    const log::Level level = record.severity == "Critical" ? log::Level::Error
                             : record.severity == "Warning" ? log::Level::Warning
                                                            : log::Level::Info;
    // The record goes in as an argument and not as the format, so a percent sign in a BMC message
    // is printed as it stands.
    log::alertLogger().log(level, "%s", record.text);
    log::alertSysLogger().log(level, "%s", record.text);
}

bool TarnAlert::recordAlert(const Value& event, bool isReport) {
    const auto record = makeRecord(event, isReport);
    if (!record) return false;
    const bool known = std::find(std::begin(KNOWN_SEVERITIES), std::end(KNOWN_SEVERITIES), record->severity) !=
                       std::end(KNOWN_SEVERITIES);
    {
        std::lock_guard lock(mutex_);
        // A duplicate inside the window counts as handled: it returns true without touching the
        // file or the alert logs.
        if (isReport && !isNeedRecord(record->text)) return true;
        const bool current = record->severity == "Warning" || record->severity == "Critical";
        // Pushed "OK" alerts match neither this branch nor the next; they are logged and leave the
        // list as it was.
        if (!isReport || (current && record->status == ASSERTED)) {
            // A repeat of a listed alarm takes its place and is not logged
            // again: the BMC may push one alarm any number of times.
            if (Entry* listed = findAlarm(record->eventId, record->subject)) {
                ++listed->repeats;
                // A repeat usually differs only in its timestamp. The listed text follows the
                // latest report and the file is rewritten to match, but no new alert log line
                // appears.
                if (listed->text != record->text) {
                    listed->text = record->text;
                    if (isReport) writeCurrentAlertList();
                }
                return true;
            }
            // A health event is listed only: its reader writes the file whole.
            const bool whole = listAlarm(*record);
            if (isReport && whole) writeCurrentAlertList();
            else if (isReport) appendToFile(record->text + "\n");
        } else if (current) {
            // The twin is matched by its id and subject, whole, so that
            // clearing Fan1 leaves Fan10.
            const auto twin = assertedTwinId(record->eventId);
            // The predicate runs once for each entry, so a leaving alarm reports its repeats once,
            // just before removal. Without a twin id no alarm is matched.
            std::erase_if(currentAlertList_, [&](const Entry& entry) {
                if (entry.text.empty()) return true;
                if (!twin || entry.eventId != *twin || entry.subject != record->subject) return false;
                reportLeaving(entry);
                return true;
            });
            // Has to follow the removal, since it checks whether the list is now below its limit.
            reportOverflowEnd(false);
            writeCurrentAlertList();
        }
    }
    if (!known) {
        logger().warning("Event level is '%s', not in %s.", record->severity,
                         Value::array({"OK", "Warning", "Critical"}));
        return false;
    }
    logRecord(*record);
    return true;
}

bool TarnAlert::handleHealthEvent() {
    try {
        const auto systems = getTarnData(std::string(SYSTEMS_URL));
        if (!systems) return false;
        const Value members = member(*systems, "Members");
        // Only the first system is read. A url of "/redfish/v1/Systems/1" gains a slash and
        // becomes "/redfish/v1/Systems/1/LogServices/Log1".
        const Value first = members.is_array() && !members.empty() ? members[0] : Value();
        const Value systemUrl = member(first, "@odata.id");
        if (!systemUrl.is_string()) return false;
        std::string url = systemUrl.get<std::string>();
        if (url.empty() || url.back() != '/') url += "/";
        url += HEALTH_LOG_SUFFIX;
        const auto log = getTarnData(url);
        if (!log) return false;
        const Value events = member(firstMember(member(*log, "Oem")), "HealthEvent");

        // The BMC's current set replaces the list, each alarm once; an event
        // already listed before (in the file of an earlier run) is not logged
        // again.
        const std::vector<std::string> previous = readCurrentAlertList();
        std::vector<Record> fresh;
        std::vector<Entry> list;
        uint64_t beyond = 0;
        // When the reply holds no such array the new list stays empty, and the current list and
        // its file are emptied with it.
        if (events.is_array()) {
            for (const auto& event : events) {
                const auto record = makeRecord(event, false);
                if (!record) continue;
                const auto same = std::find_if(list.begin(), list.end(), [&](const Entry& entry) {
                    return entry.eventId == record->eventId && entry.subject == record->subject;
                });
                // Checked before the limit, so a later event of an alarm already taken still
                // updates its text when the list is full.
                if (same != list.end()) {
                    same->text = record->text;
                    continue;
                }
                // Here the first 512 alarms are kept and later ones counted, unlike listAlarm,
                // where the oldest gives way.
                if (list.size() == MAX_CURRENT_ALERTS) {
                    ++beyond;
                    continue;
                }
                list.push_back({record->text, record->eventId, record->subject, 0});
                if (std::find(previous.begin(), previous.end(), record->text) == previous.end())
                    fresh.push_back(*record);
            }
        }
        if (beyond > 0) {
            logger().warning("Tarn health events over the alert list's limit of %d: %d not kept.",
                             static_cast<int64_t>(MAX_CURRENT_ALERTS), static_cast<int64_t>(beyond));
        }
        {
            std::lock_guard lock(mutex_);
            // Alarms still current keep their count of repeats.
            for (Entry& entry : list) {
                // The counts must be copied while the old list is still in place; the move below
                // discards it.
                if (const Entry* old = findAlarm(entry.eventId, entry.subject)) entry.repeats = old->repeats;
            }
            for (const Entry& old : currentAlertList_) {
                const bool stays = std::any_of(list.begin(), list.end(), [&](const Entry& entry) {
                    return entry.eventId == old.eventId && entry.subject == old.subject;
                });
                if (!stays) reportLeaving(old);
            }
            currentAlertList_ = std::move(list);
            reportOverflowEnd(true);
            writeCurrentAlertList();
        }
        // Runs after the lock is released, so writing the alert logs does not hold up pushed
        // alerts.
        for (const auto& record : fresh) {
            const bool known = std::find(std::begin(KNOWN_SEVERITIES), std::end(KNOWN_SEVERITIES), record.severity) !=
                               std::end(KNOWN_SEVERITIES);
            if (known) {
                logRecord(record);
            } else {
                logger().warning("Event level is '%s', not in %s.", record.severity,
                                 Value::array({"OK", "Warning", "Critical"}));
            }
        }
        return true;
    } catch (const std::exception&) {
        logger().exception("Failed to handle health event.");
        return false;
    }
}

std::vector<std::string> TarnAlert::readCurrentAlertList() const {
    std::optional<std::string> content;
    try {
        content = FileUtil::readBytes(currentAlertLogFile());
    } catch (const std::exception&) {
        content.reset();
    }
    if (!content) return {};
    std::string text = *content;
    const size_t first = text.find_first_not_of('\n');
    // An empty file, or one with nothing but newlines, gives one empty string, while an unreadable
    // one gives an empty list. The empty string equals no record, since a record contains at least
    // its five commas.
    if (first == std::string::npos) return {""};
    // Trims newlines at both ends so that the final one adds no empty entry: "A\nB\n" yields "A"
    // and "B". Blank lines in the middle are kept as empty strings.
    text = text.substr(first, text.find_last_not_of('\n') - first + 1);
    std::vector<std::string> list;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        list.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return list;
}

void TarnAlert::writeCurrentAlertList() {
    std::string text;
    for (const auto& entry : currentAlertList_) text += entry.text + "\n";
    // A failed write is only logged and the list in memory stays as it is, so the next full
    // rewrite brings the file up to date.
    try {
        FileUtil::replaceFile(currentAlertLogFile(), text);
        logger().info("Save Tarn current alarms successfully.");
    } catch (const std::exception&) {
        logger().warning("Failed to save Tarn current alert.");
    }
}

void TarnAlert::appendToFile(const std::string& line) {
    // O_APPEND puts the line at the end, matching the list's order; O_NOFOLLOW makes the open fail
    // if the file itself is a symbolic link; O_CLOEXEC keeps the descriptor out of programs the
    // process starts.
    const int fd = ::open(currentAlertLogFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        logger().warning("Failed to save Tarn current alert.");
        return;
    }
    // The exception is caught here so that the descriptor is closed after a failed write as well.
    try {
        FileUtil::writeAll(fd, line);
    } catch (const std::exception&) {
        logger().warning("Failed to save Tarn current alert.");
    }
    ::close(fd);
}

std::vector<std::string> TarnAlert::currentAlertList() const {
    // The texts are copied under the lock, so the caller can use the result while alerts go on
    // changing the list.
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(currentAlertList_.size());
    for (const auto& entry : currentAlertList_) texts.push_back(entry.text);
    return texts;
}

}  // namespace kelo
