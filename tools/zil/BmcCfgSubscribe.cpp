/*
 * Keeps the client rules in the Zil configuration file equal to what the BMC lists, by cycling
 * through three phases in run(). Registration finds the resource's URL, stores it in SubscribeUrl
 * and subscribes this process to it; the first fetch then reads the whole table from that same
 * URL, so it must come after registration. The heartbeat phase asks for updates until the
 * registration is gone, which leads back to registration. Fetch and heartbeat both hand their rows
 * to refreshCfgFile(), which merges them into the file under its lock.
 */
#include "tools/zil/BmcCfgSubscribe.h"

#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "tools/zil/PacketForward.h"
#include "tools/zil/ZilComm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kelo::zil {

namespace {

constexpr auto HEARTBEAT_PAUSE = std::chrono::seconds(10);
constexpr auto RETRY_PAUSE = std::chrono::seconds(10);
// An unsupported answer is retried as well, only less often, so a BMC or service that gains
// support later is still picked up.
constexpr auto UNSUPPORTED_PAUSE = std::chrono::seconds(60);
// Passed along inside the request; it is separate from BMC_CALL_TIMEOUT, which limits the whole
// call and has to stay longer.
constexpr int BMC_TIMEOUT_SECONDS = 10;
// The collector service's side of each call: a BMC request waits for the
// BMC's token (6 tries 10 s apart), a subscription for up to 30 such tries.
constexpr auto BMC_CALL_TIMEOUT = std::chrono::seconds(90);
constexpr auto SUBSCRIBE_CALL_TIMEOUT = std::chrono::seconds(360);
constexpr auto DATA_CALL_TIMEOUT = std::chrono::seconds(30);
constexpr const char* MANAGERS = "/redfish/v1/Managers";
constexpr const char* RESOURCE_NAME = "smsservice";

using Outcome = BmcCfgSubscribe::Outcome;
using Result = BmcCfgSubscribe::Result;

Result failure(std::string text) { return {Outcome::Failure, std::move(text)}; }

// The BMC resource as the channel delivers it: parsed, or its JSON text.
Value parsedContent(const Value& content) {
    if (!content.is_string()) return content;
    std::optional<Value> parsed = parseJsonText(content.get<std::string>());
    if (!parsed) throw std::invalid_argument("the content is not JSON");
    return std::move(*parsed);
}

// Returns a reference into resource. Callers passing a temporary must copy the table or finish
// with it in the same full expression, as both callers here do.
const Value& mappingTable(const Value& resource) {
    const Value& table = resource.at("ZilService").at("MappingTable");
    if (!table.is_array()) throw std::invalid_argument("MappingTable is not a list");
    return table;
}

// An absent field becomes null instead of an exception, so an incomplete row still gives a rule.
// Only "Id", read with at() in refreshCfgFile(), is required.
Value member(const Value& row, const char* name) { return row.value(name, Value()); }

// One row of the BMC's table as a client rule.
Value clientRule(const Value& row) {
    const Value zilEnabled = member(row, "ZilEnabled");
    Value rule = Value::object();
    rule["Type"] = "bmcAsClient";
    rule["TransProtocol"] = "UDP";
    rule["ListenPort"] = member(row, "VethPort");
    rule["DestIP"] = member(row, "ServerAddress");
    rule["DestPort"] = member(row, "ServerPort");
    // A null or false ZilEnabled wins over the row's own switch. ZilEnabled false with Enabled
    // true gives false, ZilEnabled true with Enabled false also gives false, and an absent
    // ZilEnabled gives null.
    rule["BmcEnable"] = zilEnabled.is_null() || zilEnabled == false ? zilEnabled : member(row, "Enabled");
    return rule;
}

bool isStatus(const Value& status, std::initializer_list<int> codes) {
    // A status given as text, such as "200", matches no code, so the callers end up at their
    // failure branch.
    if (!status.is_number_integer()) return false;
    for (int code : codes)
        if (status.get<int64_t>() == code) return true;
    return false;
}

// One phase's passes: a result logged when it differs from the one logged
// last, the delay its outcome asks for before the next pass.
template <class Pass>
bool repeatUntilDone(StopSignal& stop, Clock& clock, const char* logText, Pass pass) {
    // Both results start out equal, so nothing is logged before the first pass. If passes then
    // yield A, A, B, the log gets A once and B once. Because the text is part of the comparison,
    // the same outcome with a different reply is logged again.
    Result remembered;
    Result last;
    Clock::Duration delay{0};
    for (;;) {
        if (!(last == remembered)) {
            logger().error(logText, last.text);
            remembered = last;
        }
        // Waiting before the pass lets a stop request end the phase between passes; the first wait
        // has zero length. False therefore means stopped, while true means the pass returned an
        // empty optional, its sign for done.
        if (stop.waitFor(clock, delay)) return false;
        std::optional<std::pair<Clock::Duration, Result>> again = pass();
        if (!again) return true;
        delay = again->first;
        last = std::move(again->second);
    }
}

}  // namespace

BmcCfgSubscribe::BmcCfgSubscribe(Clock& clock, pid_t pid) : pid(pid), clock_(clock) {}

Result BmcCfgSubscribe::getRegisterUrl() {
    const Value reply = LibRESTfulAdapter(BMC_CALL_TIMEOUT).redfishToBmcGet(MANAGERS, BMC_TIMEOUT_SECONDS, "GET");
    // The false and null replies are sorted out first, since the lines below treat the reply as an
    // object.
    if (reply == false) return failure("getRegisterUrl call rpc failed.");
    if (reply.is_null()) return failure("redfishToBmcGet ret abnormal: None");
    if (!reply.is_object() || !reply.contains("status_code"))
        return failure("redfishToBmcGet ret abnormal: " + toPrintedText(reply));
    const Value& status = reply["status_code"];
    if (isStatus(status, {400, 404})) return {Outcome::NotSupported, "bmc not support get url"};
    if (!isStatus(status, {200, 201}))
        return failure("getRegisterUrl call redfishToBmcGetresponse error: " + toPrintedText(reply));
    try {
        // Only the first manager is used. An empty member list, a missing key or unparsable
        // content throws, and the handler below turns it into an ordinary failure that is retried.
        const Value path = parsedContent(reply.value("content", Value())).at("Members").at(0).at("@odata.id");
        if (!path.is_string()) throw std::invalid_argument("@odata.id is not a text");
        std::string url = path.get<std::string>();
        // One slash between the member and the resource: the channel
        // refuses a path that holds "//".
        if (url.empty() || url.back() != '/') url += '/';
        // "/redfish/v1/Managers/1", with or without a trailing slash, becomes
        // "/redfish/v1/Managers/1/smsservice". The field is assigned only here, so a failed lookup
        // leaves the earlier URL in place.
        SubscribeUrl = url + RESOURCE_NAME;
    } catch (const std::exception&) {
        const std::string text = "redfishToBmcGet ret abnormal: " + toPrintedText(reply);
        logger().exception("%s", text);
        return failure(text);
    }
    return {};
}

// Subscribes under this process's pid, the same key the heartbeat calls use later. Only an exact
// true counts as success; null means unsupported, and any other reply becomes the failure text.
Result BmcCfgSubscribe::subscribeRegister() {
    const Value reply = LibRESTfulAdapter(SUBSCRIBE_CALL_TIMEOUT)
                            .subscribeBmcRegister(Value::array({SubscribeUrl.value_or("")}), static_cast<int64_t>(pid));
    if (reply == true) return {};
    if (reply.is_null()) return {Outcome::NotSupported, "Tarn not support register."};
    return failure(toPrintedText(reply));
}

Result BmcCfgSubscribe::getCfgFromBmc() {
    const Value reply =
        LibRESTfulAdapter(BMC_CALL_TIMEOUT).redfishToBmcGet(SubscribeUrl.value_or(""), BMC_TIMEOUT_SECONDS, "GET");
    if (reply == false) return failure("redfishToBmcGet call rpc failed.");
    if (reply.is_null()) {
        logger().error("redfishToBmcGet ret abnormal: %s", reply);
        return failure("redfishToBmcGet ret abnormal: None");
    }
    // Unlike in getRegisterUrl(), an object without a status code means unsupported here, so it
    // leads to the long pause rather than the short one.
    if (reply.is_object() && !reply.contains("status_code"))
        return {Outcome::NotSupported, "Tarn not support get event report configuration."};
    if (!reply.is_object()) return failure("redfishToBmcGet ret abnormal: " + toPrintedText(reply));
    const Value& status = reply["status_code"];
    if (isStatus(status, {400, 404})) return {Outcome::NotSupported, "Tarn not support get event report configuration."};
    if (!isStatus(status, {200, 201}))
        return failure("getCfgFromBmc call redfishToBmcGet response error: " + toPrintedText(reply));
    Value rows;
    try {
        rows = mappingTable(parsedContent(reply.value("content", Value())));
    } catch (const std::exception&) {
        const std::string text = "redfishToBmcGet ret abnormal: " + toPrintedText(reply);
        logger().exception("%s", text);
        return failure(text);
    }
    refreshCfgFile(rows);
    return {};
}

// Null from either call reports the registration as lost. Any check reply other than true or null
// means there is nothing to fetch now and keeps the heartbeat going. Content that cannot be used
// is logged but does not give up the registration.
bool BmcCfgSubscribe::HeartbeatAndHandle() {
    const LibRESTfulAdapter channel(DATA_CALL_TIMEOUT);
    const Value check = channel.checkSubscribeResourceData(static_cast<int64_t>(pid));
    if (check.is_null()) return false;
    if (check != true) return true;
    logger().info("Start refresh mapping table.");
    const Value data = channel.getSubscribeResourceData(static_cast<int64_t>(pid));
    if (data.is_null()) {
        logger().error("respose is None");
        return false;
    }
    try {
        refreshCfgFile(mappingTable(parsedContent(data)));
    } catch (const std::exception&) {
        logger().exception("getSubscribeResourceData ret abnormal: %s", data);
    }
    return true;
}

// Merges instead of replacing: entries of the file that no row names stay as they are. If two rows
// share an Id, the later one wins.
void BmcCfgSubscribe::refreshCfgFile(const Value& rows) {
    const std::string path = installPath(std::string(ZilComm::CONFIG_FILE));
    // The file is opened without O_TRUNC because its old content must first be read under the
    // lock. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, ZilComm::CONFIG_MODE);
    if (fd < 0) {
        logger().error("Failed to refresh Zil configuration file.\n%s", std::strerror(errno));
        return;
    }
    // Declared outside the try block so that the common exit below unlocks only a lock that was
    // really taken, while the descriptor is closed either way.
    bool locked = false;
    try {
        locked = ZilComm::lock(fd);
        if (!locked) throw std::runtime_error("the lock failed");
        const std::optional<std::string> text = ZilComm::readAll(fd);
        if (!text) throw std::runtime_error("the file cannot be read");
        Value config = Value::object();
        bool readable = true;
        // An empty file, such as one just created by the open above, counts as an empty
        // configuration. Text that is not a JSON object stops the refresh without a write, so its
        // content is not lost.
        if (!text->empty()) {
            std::optional<Value> parsed = parseJsonText(*text);
            readable = parsed && parsed->is_object();
            if (readable) config = std::move(*parsed);
        }
        if (!readable) {
            logger().error("load zil config file data error.");
        } else {
            // Added only when absent, so a value already set in the file survives each refresh.
            if (!config.contains("ClientEnableFlag")) config["ClientEnableFlag"] = false;
            // Every row first: a bad row leaves the file as it was.
            Value rules = Value::object();
            for (const Value& row : rows) rules["client." + toDisplayText(row.at("Id"))] = clientRule(row);
            for (const auto& [name, rule] : rules.items()) config[name] = rule;
            if (!ZilComm::rewrite(fd, config)) throw std::runtime_error(std::strerror(errno));
        }
    } catch (const std::exception&) {
        logger().exception("Failed to refresh Zil configuration file.");
    }
    if (locked) ZilComm::unlock(fd);
    ::close(fd);
}

void BmcCfgSubscribe::run(StopSignal& stop) {
    for (;;) {
        const bool registered = repeatUntilDone(stop, clock_, "subscribe register failed: %s", [&]() {
            using Again = std::optional<std::pair<Clock::Duration, Result>>;
            // The URL is looked up anew on each pass, even if only the subscription failed the
            // last time.
            Result found = getRegisterUrl();
            if (found.outcome == Outcome::NotSupported) return Again({UNSUPPORTED_PAUSE, found});
            if (found.outcome == Outcome::Failure) return Again({RETRY_PAUSE, found});
            const Result subscribed = subscribeRegister();
            if (subscribed.outcome == Outcome::NotSupported) return Again({UNSUPPORTED_PAUSE, subscribed});
            if (subscribed.outcome == Outcome::Failure) return Again({RETRY_PAUSE, subscribed});
            return Again();
        });
        if (!registered) return;
        logger().info("Subscribe register to Tarn successfully: %s.", SubscribeUrl.value_or(""));
        const bool fetched =
            repeatUntilDone(stop, clock_, "Failed to get Tarn event report configuration: %s.", [&]() {
                using Again = std::optional<std::pair<Clock::Duration, Result>>;
                const Result got = getCfgFromBmc();
                if (got.outcome == Outcome::NotSupported) return Again({UNSUPPORTED_PAUSE, got});
                if (got.outcome == Outcome::Failure) return Again({RETRY_PAUSE, got});
                return Again();
            });
        if (!fetched) return;
        // The first heartbeat follows the fetch at once; the pause comes only after a heartbeat
        // that found the registration intact.
        while (HeartbeatAndHandle()) {
            if (stop.waitFor(clock_, HEARTBEAT_PAUSE)) return;
        }
        // Starting over includes a full fetch, which also brings in changes made while no
        // subscription existed.
        logger().info("Zil registration information is lost, try to register again.");
    }
}

}  // namespace kelo::zil
