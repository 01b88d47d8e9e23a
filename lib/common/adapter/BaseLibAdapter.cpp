/*
 * Answers one channel request at a time and holds the state the agent's parts share. callFunction
 * parses the text into a record, admits it by subscription token, by whitelist or by agent token,
 * and then offers it to the model registry, to the local operations and to the subscription
 * service in that order. A step that does not know the method returns the FUNC_INVALID text, which
 * passes the record on to the next. BMC operations go through requestBmc, which obtains a token
 * before it sends. Shared values and the installed services sit in one SharedState, and locks are
 * released before slow work begins.
 */
#include "lib/common/adapter/BaseLibAdapter.h"

#include "lib/common/channel/SocketMessage.h"
#include "lib/common/foundation/files/CacheCLib.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace kelo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REDFISH_PREFIX = "/redfish/v1/";

// Each shared member with its own lock; readers get copies.
struct SharedState {
    std::mutex tokenMutex;
    // Empty until a string token is set. While it is empty, the agent-token check in callFunction
    // admits nobody.
    std::optional<std::string> keloToken;

    std::mutex smsMutex;
    Value tarnSmsInfo;

    std::mutex subscriptionMutex;
    Value eventReportConfDict;
    // Counts the non-null subscriptions stored since the last null one. It shares a lock with the
    // dictionary so that both are cleared together.
    int tarnEventSubscribeSuccCount = 0;

    std::mutex nicMutex;
    Value keloNicInfo;

    std::mutex timersMutex;
    // The pointed-to value is immutable. A setter swaps the pointer, so a reader that took the old
    // one can finish copying it without the lock.
    std::shared_ptr<const Value> keloTimersCfg = std::make_shared<const Value>(Value::object());

    std::mutex regMutex;
    std::shared_ptr<const Value> tarnRegInfo = std::make_shared<const Value>(Value::object());

    // A one-shot request: setRestartRedfishInfo raises it, and the next socketHeartBeat reports
    // and clears it.
    std::atomic<bool> restartRedfish{false};

    std::mutex servicesMutex;
    BaseLibAdapter::Services services;
};

SharedState& state() {
    // It is not deleted, so no destructor runs at exit while another thread may still be using one
    // of the mutexes.
    static SharedState* shared = new SharedState();  // lives as long as the process
    return *shared;
}

// Returns a copy, so the lock is not held while a service works. The copied shared pointers keep
// the services alive even if setServices replaces them meanwhile.
BaseLibAdapter::Services services() {
    std::lock_guard lock(state().servicesMutex);
    return state().services;
}

// Doubles as the "not my method" marker between the routing steps. An operation that returned
// exactly this text as its result would be taken for unrouted.
Value funcInvalid() { return Value(std::string(BaseLibAdapter::FUNC_INVALID)); }

// The type test must come first, because get_ref throws on a value that is not a string. A null or
// numeric field therefore matches no name.
bool isText(const Value& value, std::string_view text) { return value.is_string() && value.get_ref<const std::string&>() == text; }

// Equal tokens, compared without an early exit on the first differing byte.
bool sameToken(const Value& offered, std::string_view expected) {
    return offered.is_string() && CommonMethods::sameSecret(offered.get_ref<const std::string&>(), expected);
}

// The request as one JSON object in which no object at any depth repeats a
// member name.
std::optional<Value> requestObject(const std::string& text) {
    ResultPair checked = CommonMethods::checkJsonData(Value(text));
    // Valid JSON that is a list or a bare value is refused too, since the record is built from an
    // object's members.
    if (checked.code != 0 || !checked.data.is_object()) return std::nullopt;
    return std::move(checked.data);
}

// A Redfish path of the BMC: begins with /redfish/v1/, names no scheme or
// authority, never climbs with "..", and holds only printable ASCII, so it
// cannot reach another host or break the request line.
bool isBmcRedfishPath(const Value& url) {
    if (!url.is_string()) return false;
    const std::string& path = url.get_ref<const std::string&>();
    if (path.compare(0, REDFISH_PREFIX.size(), REDFISH_PREFIX) != 0) return false;
    // The double slash is refused anywhere in the path, so "/redfish/v1//host" fails although its
    // prefix is right.
    if (path.find("..") != std::string::npos || path.find("//") != std::string::npos) return false;
    // Percent escapes may be written in either case, so the search runs on a lowered copy: "%2E"
    // and "%2e" are both caught. The caller's path itself keeps its case.
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The escaped forms of dot, slash and backslash. Without this test "/redfish/v1/%2e%2e/x"
    // would pass the plain ".." search and could still be decoded into a climb at the other end.
    if (lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
        lower.find("%5c") != std::string::npos) {
        return false;
    }
    // The lower bound shuts out the space, CR and LF, which would end the path or the line in an
    // HTTP request. The upper bound shuts out DEL and non-ASCII bytes.
    return std::all_of(path.begin(), path.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '\\'; });
}

// The comparison is case-sensitive and the list is closed: "get" and "PUT" are both refused.
bool isBmcMethod(const Value& method) {
    static constexpr std::array<std::string_view, 4> methods{"GET", "POST", "PATCH", "DELETE"};
    return method.is_string() && std::find(methods.begin(), methods.end(), method.get_ref<const std::string&>()) !=
                                     methods.end();
}

// Converts seconds to whole milliseconds, so 2.5 gives 2500 ms. A value that is not a number, is
// zero or negative, or exceeds one day gives the default of 10 s.
std::chrono::milliseconds timeoutOf(const Value& timeout) {
    if (timeout.is_number() && !timeout.is_boolean()) {
        const double seconds = timeout.get<double>();
        // The range is checked before the cast, because converting NaN, infinity or an oversized
        // double to an integer is undefined behaviour.
        if (std::isfinite(seconds) && seconds > 0 && seconds <= 24 * 3600) {
            return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        }
    }
    return std::chrono::seconds(10);
}

// A missing member, a member of another type and a record that is no object all give "", so
// callers need one test for empty. A port stored as the number 443 instead of "443" also reads as
// missing.
std::string memberText(const Value& record, const char* name) {
    if (!record.is_object()) return "";
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Runs one BMC request with a fresh BMC token, up to six token attempts 10 s
// apart. Returns the response, or nullopt after logging why.
enum class BmcOutcome { Response, InvalidRegistration, NoResponse, NoToken };
struct BmcAttempt {
    BmcOutcome outcome = BmcOutcome::NoToken;
    BmcResponse response;
};

// The loop repeats only the token refresh. Once a request has been handed to the link, its outcome
// is final, so a POST is not sent a second time from here.
BmcAttempt requestBmc(const std::string& method, const std::string& path, const Value& timeout, const Value& payload) {
    // One snapshot serves all attempts, so services installed during the waits do not affect a
    // request already under way.
    const BaseLibAdapter::Services current = services();
    for (int attempt = 0; attempt < BaseLibAdapter::BMC_TOKEN_ATTEMPTS; ++attempt) {
        if (current.bmcLink && current.bmcLink->refreshToken()) {
            // Read after the refresh, because the token is taken from this record along with the
            // address and port.
            const Value regInfo = current.bmcLink->getRegInfo();
            const std::string address = memberText(regInfo, "TarnIpStr");
            const std::string port = memberText(regInfo, "TarnPortStr");
            if (address.empty() || port.empty()) {
                log::commonLogger().error("Register info is invalid.");
                return {BmcOutcome::InvalidRegistration, {}};
            }
            const std::string token = memberText(regInfo, "TarnToken");
            std::optional<BmcResponse> response =
                current.bmcLink->request(token, method, address, port, path, payload, timeoutOf(timeout));
            if (!response) return {BmcOutcome::NoResponse, {}};
            return {BmcOutcome::Response, std::move(*response)};
        }
        // The snapshot cannot gain a link later, so waiting would be pointless.
        if (!current.bmcLink) break;
        // Every failed refresh is followed by this wait, the sixth included. A caller can thus be
        // blocked for 60 s plus the time of the refreshes before it gets NoToken.
        current.clock->sleepFor(BaseLibAdapter::BMC_TOKEN_RETRY);
    }
    log::commonLogger().error("Failed to get Tarn Token.");
    return {BmcOutcome::NoToken, {}};
}

// The target of a download: a plain file name directly inside the tarn log
// folder, given as an absolute path or relative to the install root.
std::optional<std::string> tarnLogFileName(const Value& savePath) {
    if (!savePath.is_string()) return std::nullopt;
    fs::path path(savePath.get<std::string>());
    if (path.is_relative()) path = fs::path(installRoot()) / path;
    // Dots are resolved in the text before the parent is compared.
    // "log/kelocli_collect/tarnlog/../x" becomes "log/kelocli_collect/x", whose parent is a
    // different folder, and is refused.
    path = path.lexically_normal();
    const fs::path folder = (fs::path(installRoot()) / std::string(BaseLibAdapter::TARN_LOG_DIR)).lexically_normal();
    // The parent must be equal, not merely a prefix, so a file in a subfolder of the log folder is
    // refused as well.
    if (path.parent_path() != folder) return std::nullopt;
    const std::string name = path.filename().string();
    // A path ending in a slash passes the parent test but has an empty file name, and it is
    // stopped here. Hidden names are refused too.
    if (name.empty() || name == "." || name == ".." || name.front() == '.') return std::nullopt;
    const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    // Only the bare name is returned. writeTarnLog opens it relative to the folder's descriptor
    // and does not walk the caller's path again.
    return plain ? std::optional(name) : std::nullopt;
}

// Opens the tarn log folder from the install root down without following a
// link at any step below the root.
int openTarnLogFolder() {
    int dir = ::open(installRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opens log, kelocli_collect and tarnlog in turn, each relative to the one before. O_NOFOLLOW
    // checks only the last component of a path, so a single open of the whole path would still
    // follow links in the middle.
    for (const auto& part : fs::path(std::string(BaseLibAdapter::TARN_LOG_DIR))) {
        // Catches the failure of the previous step, whose parent is already closed, so no
        // descriptor leaks. A failure at the last step leaves the loop as a negative dir.
        if (dir < 0) return -1;
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    return dir;
}

// The free-space-guarded write: code 200, 400 or 507.
int writeTarnLog(const std::string& name, const std::string& body) {
    const int dir = openTarnLogFolder();
    if (dir < 0) return 400;
    // Closes the folder on every return below. The file's descriptor is not covered and is closed
    // by hand.
    struct DirCloser {
        int fd;
        ~DirCloser() { ::close(fd); }
    } closer{dir};
    struct statvfs space {};
    if (::fstatvfs(dir, &space) != 0) return 400;
    // Twice the body must be available: a 10 MB body needs 20 MB or the answer is 507. The test
    // comes before the unlink, so a refusal for lack of space leaves the earlier file in place.
    const unsigned long double_size = static_cast<unsigned long>(body.size()) * 2;
    if (static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < double_size) return 507;
    // The name must be free, because O_EXCL below fails on an existing entry. If the entry is a
    // link, unlinkat removes the link and not its target. ENOENT just means there was no earlier
    // file.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return 400;
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 400;
    size_t done = 0;
    bool failed = false;
    // write may take only part of the data, so the loop goes on from done. An interrupted call is
    // repeated without advancing. An empty body skips the loop and yields an empty file with code
    // 200.
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Code 200 is returned only after fsync succeeds, because write alone may leave the data in
    // the page cache.
    if (!failed && ::fsync(fd) != 0) failed = true;
    ::close(fd);
    return failed ? 400 : 200;
}

Value callCollectorService(const SocketModel& record) {
    const auto service = services().collectorService;
    if (!service) return CommonMethods::getJsonError(400, funcInvalid());
    if (isText(record.method, "startTimers")) return service->startTimers();
    if (isText(record.method, "startAfterTimer")) return service->startAfterTimer();
    // Reached for any method but the two above. callFunction lets only the three timer names
    // through, so a new timer method needs a branch here and an entry there.
    return service->stopTimers();
}

}  // namespace

void BaseLibAdapter::setServices(Services installed) {
    // requestBmc calls the clock without testing it, so a null clock is replaced before the
    // services become visible.
    if (!installed.clock) installed.clock = &Clock::real();
    std::lock_guard lock(state().servicesMutex);
    state().services = std::move(installed);
}

void BaseLibAdapter::resetForTest() {
    // Each lock is released before the next is taken, so no lock order arises. The setters further
    // down take their own locks and must be called with none of those held.
    SharedState& s = state();
    {
        std::lock_guard lock(s.tokenMutex);
        s.keloToken.reset();
    }
    {
        std::lock_guard lock(s.smsMutex);
        s.tarnSmsInfo = nullptr;
    }
    {
        std::lock_guard lock(s.subscriptionMutex);
        s.eventReportConfDict = nullptr;
        s.tarnEventSubscribeSuccCount = 0;
    }
    {
        std::lock_guard lock(s.nicMutex);
        s.keloNicInfo = nullptr;
    }
    setKeloTimersCfg(Value::object());
    setTARNRegInfo(Value::object());
    s.restartRedfish = false;
    setServices({});
}

// ---------------------------------------------------------------- state

void BaseLibAdapter::setKELOToken(const Value& token) {
    std::lock_guard lock(state().tokenMutex);
    // Anything but a string, null included, clears the token and so ends access by agent token.
    if (token.is_string()) state().keloToken = token.get<std::string>();
    else state().keloToken.reset();
}

Value BaseLibAdapter::getKeloToken() {
    std::lock_guard lock(state().tokenMutex);
    if (!state().keloToken) return nullptr;
    return *state().keloToken;
}

void BaseLibAdapter::setTARNSmsInfo(const Value& nameAndId) {
    std::lock_guard lock(state().smsMutex);
    state().tarnSmsInfo = nameAndId;
}

Value BaseLibAdapter::getTarnSmsInfo(const Value&) {
    std::lock_guard lock(state().smsMutex);
    // The returned copy is made before the guard is destroyed, so the caller never reads the
    // shared value itself.
    return state().tarnSmsInfo;
}

bool BaseLibAdapter::setEventReportConf(const Value& subscription) {
    int count = 0;
    {
        std::lock_guard lock(state().subscriptionMutex);
        // Null ends the subscription: the stored value and the count are both reset, and nothing
        // is logged.
        if (subscription.is_null()) {
            state().eventReportConfDict = nullptr;
            state().tarnEventSubscribeSuccCount = 0;
            return true;
        }
        state().eventReportConfDict = subscription;
        // Counts every non-null call, including one that repeats the same subscription. The local
        // copy lets the log line show this call's number after the lock is released.
        count = ++state().tarnEventSubscribeSuccCount;
    }
    // value() throws on anything but an object, so another type is logged with null members
    // instead of failing the call.
    const Value destination = subscription.is_object() ? subscription.value("Destination", Value()) : Value();
    const Value types = subscription.is_object() ? subscription.value("EventTypes", Value()) : Value();
    log::commonLogger().info("Event subscribe successfully. Destination:%s, types:%s, count:%d.", destination, types,
                             count);
    return true;
}

Value BaseLibAdapter::getEventReportConf(const Value&) {
    std::lock_guard lock(state().subscriptionMutex);
    return state().eventReportConfDict;
}

int BaseLibAdapter::getTarnEventSubscribeSuccCount() {
    std::lock_guard lock(state().subscriptionMutex);
    return state().tarnEventSubscribeSuccCount;
}

Value BaseLibAdapter::getKeloTimersCfg() {
    std::shared_ptr<const Value> current;
    {
        std::lock_guard lock(state().timersMutex);
        current = state().keloTimersCfg;
    }
    // The deep copy is made after the lock is released. The local pointer keeps the value alive if
    // a setter swaps it meanwhile.
    return *current;
}

void BaseLibAdapter::setKeloTimersCfg(const Value& timers) {
    // The copy is built before the lock is taken, which leaves only a pointer move inside it.
    auto replacement = std::make_shared<const Value>(timers);
    std::lock_guard lock(state().timersMutex);
    state().keloTimersCfg = std::move(replacement);
}

void BaseLibAdapter::setTARNRegInfo(const Value& regInfo) {
    auto replacement = std::make_shared<const Value>(regInfo);
    std::lock_guard lock(state().regMutex);
    state().tarnRegInfo = std::move(replacement);
}

void BaseLibAdapter::setRestartRedfishInfo(bool restart) { state().restartRedfish.store(restart); }

bool BaseLibAdapter::setKeloNicInfo(const Value& nicInfo) {
    {
        std::lock_guard lock(state().nicMutex);
        state().keloNicInfo = nicInfo;
    }
    log::commonLogger().info("Set Kelo nic info: %s.", nicInfo);
    return true;
}

Value BaseLibAdapter::getKeloNicInfo(const Value&) {
    std::lock_guard lock(state().nicMutex);
    return state().keloNicInfo;
}

Value BaseLibAdapter::socketHeartBeat(const Value&) {
    std::shared_ptr<const Value> regInfo;
    {
        std::lock_guard lock(state().regMutex);
        regInfo = state().tarnRegInfo;
    }
    // An absent member reads as false, while a present one is passed on as stored, without
    // conversion to a boolean.
    const auto flag = [&](const char* name) -> Value {
        if (!regInfo->is_object()) return false;
        const auto it = regInfo->find(name);
        return it == regInfo->end() ? Value(false) : *it;
    };
    const auto certificateError = services().certificateError;
    Value beat = Value::object();
    beat["exceptionCnt"] = CommandManage::getExecCmdException();
    beat["offline"] = flag("offline");
    beat["registered"] = flag("registered");
    // Reading and clearing are one atomic step. Two heartbeats at once cannot both report the same
    // request, and one raised in between is not wiped out.
    beat["restartRedfish"] = state().restartRedfish.exchange(false);
    beat["certificateStatus"] =
        certificateError ? certificateError() : KeloSocket::Server::process().getKELOCertificateError();
    return beat;
}

Value BaseLibAdapter::getLogCacheInfo() {
    const auto [code, record] = CacheCLib::libReadCacheData(CacheCLib::CACHE_DEBUG_KEY);
    if (code != 0) return "";
    std::vector<int64_t> bytes;
    // Stops at the first zero byte or at the end of the buffer, so a completely filled entry
    // without a terminator is still read within bounds.
    for (size_t i = 0; i < sizeof record.data && record.data[i] != '\0'; ++i) {
        // The cast keeps bytes above 127 positive: 0xC3 becomes 195, where a signed char would
        // give -61.
        bytes.push_back(static_cast<unsigned char>(record.data[i]));
    }
    const std::optional<std::string> text = CommonMethods::arrayToStr(bytes);
    if (!text) return nullptr;
    return *text;
}

// ---------------------------------------------------------------- BMC requests

Value BaseLibAdapter::redfishToBmcGet(const Value& url, const Value& timeout, const Value& method,
                                      const Value& payload) {
    if (url.is_null()) {
        log::commonLogger().local(log::Level::Error, "Destination URL can't be null.");
        return false;
    }
    // Checked before requestBmc, so a malformed request is answered at once and does not wait for
    // a token.
    if (!isBmcRedfishPath(url) || !isBmcMethod(method)) {
        log::commonLogger().error("Destination URL or method is invalid.");
        return false;
    }
    const std::string methodText = method.get<std::string>();
    const std::string path = url.get<std::string>();
    BmcAttempt attempt = requestBmc(methodText, path, timeout, payload);
    // Logged here because requestBmc itself logs the registration and token failures but not this
    // one.
    if (attempt.outcome == BmcOutcome::NoResponse) {
        log::commonLogger().error("Failed to request: %s %s.", methodText, path);
        return false;
    }
    if (attempt.outcome != BmcOutcome::Response) return false;
    // Any status the BMC sends, a 404 included, is returned as a result. False is kept for
    // requests that brought no response.
    Value result = Value::object();
    result["status_code"] = attempt.response.statusCode;
    // JSON text must be UTF-8, while the body may hold arbitrary bytes.
    result["content"] = channel::dropUndecodableUtf8(attempt.response.body);
    return result;
}

Value BaseLibAdapter::redfishToBmcDownload(const Value& url, const Value& timeout, const Value& savePath,
                                           const Value& payload) {
    log::Logger& logger = log::commonLogger();
    Value result = Value::object();
    // Starts out as the failure reply, which the early returns hand back unchanged. After that
    // only status_code is replaced; content stays empty because the body goes to the file.
    result["status_code"] = 400;
    result["content"] = "";
    if (savePath.is_null() || (savePath.is_string() && savePath.get_ref<const std::string&>().empty())) {
        logger.error("the path to save can't be null.");
        return result;
    }
    if (url.is_null()) {
        logger.error("Destination URL can't be null.");
        return result;
    }
    const std::optional<std::string> name = tarnLogFileName(savePath);
    if (!name || !isBmcRedfishPath(url)) {
        logger.error("Destination URL or the path to save is invalid.");
        return result;
    }
    const std::string path = url.get<std::string>();
    BmcAttempt attempt = requestBmc("POST", path, timeout, payload);
    if (attempt.outcome == BmcOutcome::NoResponse) {
        logger.error("Failed to request: POST %s.", path);
        return result;
    }
    if (attempt.outcome != BmcOutcome::Response) return result;
    // The BMC's own status is logged but not returned: a 404 from it reaches the caller as 400.
    if (attempt.response.statusCode != 200) {
        logger.error("download request failed, status code: %r", attempt.response.statusCode);
        return result;
    }
    logger.info("download request success");
    try {
        const int code = writeTarnLog(*name, attempt.response.body);
        // Passes on the writer's code, so 507 tells the caller that space was short.
        result["status_code"] = code;
        if (code == 200) logger.info("write tarn log success");
    } catch (...) {
        logger.exception("write tarn log failed");
        result["status_code"] = 400;
    }
    return result;
}

// ---------------------------------------------------------------- routing

bool BaseLibAdapter::checkSubscribeMethod(const SocketModel& record) {
    // The subscription token opens these three methods and no others.
    if (!isText(record.method, "bmcAlertSubscribeHandle") && !isText(record.method, "bmcSubscribeHandle") &&
        !isText(record.method, "checkSubscribeToken")) {
        return false;
    }
    const auto subscribe = services().subscribe;
    // Without the service this check fails, but callFunction still tries the remaining ones, so
    // the agent token can admit the same method.
    if (!subscribe) return false;
    const Value token = subscribe->getSubscribeToken();
    return token.is_string() && sameToken(record.requestToken, token.get_ref<const std::string&>());
}

bool BaseLibAdapter::checkFuncWhiteList(const SocketModel& record, const KeloSocket::Peer& peer) {
    // Comes before the name tests, so a peer without this mark needs a token for every method.
    if (!peer.trusted) return false;
    if (isText(record.method, "libRESTfulGetInterface")) {
        return isText(record.modelName, "Upgrade") && isText(record.func, "isUpgAllowStop");
    }
    if (isText(record.method, "libRESTfulInterface")) {
        // Covers null and empty tokens alike. A request that does carry a token is not exempted
        // here and must match the agent token in callFunction.
        const bool noToken = record.requestToken.is_null() ||
                             (record.requestToken.is_string() && record.requestToken.get_ref<const std::string&>().empty());
        return isText(record.modelName, "OAMConfig") && isText(record.requestType, "PATCH") && noToken;
    }
    // Pinned to the one model their client calls name.
    if (isText(record.method, "setupNtkService")) return isText(record.modelName, "NetworkService");
    if (isText(record.method, "isVethMode")) return isText(record.modelName, "Register");
    // Methods left out, such as getSubscribeToken and setEventReportConf, need the agent token
    // even from a peer that passed the first test.
    static constexpr std::array<std::string_view, 13> whiteList{
        "startTimers",      "startAfterTimer",      "stopTimers",
        "socketHeartBeat",  "redfishToBmcGet",      "redfishToBmcDownload",
        "subscribeBmcRegister", "getSubscribeResourceData", "checkSubscribeResourceData",
        "setKeloNicInfo",   "configIP",             "getTimersCfg",
        "getLogCacheInfo"};
    return record.method.is_string() &&
           std::find(whiteList.begin(), whiteList.end(), record.method.get_ref<const std::string&>()) != whiteList.end();
}

Value BaseLibAdapter::callLibAdapterFunction(ModelRegistry& registry, const SocketModel& r) {
    if (isText(r.method, "libRESTfulGetInterface")) {
        return registry.libRESTfulGetInterface(r.modelName, r.needList, r.item1, r.item2, r.item3, r.item4, r.func);
    }
    if (isText(r.method, "libRESTfulInterface")) {
        return registry.libRESTfulInterface(r.modelName, r.requestType, r.requestData, r.needList, r.item1, r.item2,
                                            r.item3, r.item4);
    }
    if (isText(r.method, "configIP")) {
        // Model and list flag are fixed here, and the method name travels as the first item with
        // the request data as the second. The model name in the request is ignored.
        return registry.libRESTfulGetInterface("PlatformProc", true, "configIP", r.requestData, nullptr, nullptr,
                                               nullptr);
    }
    if (isText(r.method, "setupNtkService")) {
        // The function name is a literal, so the func member of the request has no influence on
        // what is called.
        return registry.libRESTfulGetInterface(r.modelName, false, r.item1, r.item2, r.item3, r.item4,
                                               "setupNtkService");
    }
    if (isText(r.method, "isVethMode")) {
        return registry.libRESTfulGetInterface(r.modelName, false, r.item1, r.item2, r.item3, r.item4, "isVethMode");
    }
    return funcInvalid();
}

Value BaseLibAdapter::callSubscribeFunction(const SocketModel& r, const std::string& requestText) {
    static constexpr std::array<std::string_view, 7> methods{
        "subscribeBmcRegister", "bmcSubscribeHandle", "bmcAlertSubscribeHandle", "getSubscribeResourceData",
        "getSubscribeToken",    "checkSubscribeResourceData", "checkSubscribeToken"};
    // Unknown names leave before the service is looked up. It also means the last return can only
    // be reached by checkSubscribeResourceData, so a name added to the list needs its own branch.
    if (!r.method.is_string() ||
        std::find(methods.begin(), methods.end(), r.method.get_ref<const std::string&>()) == methods.end()) {
        return funcInvalid();
    }
    const auto subscribe = services().subscribe;
    if (!subscribe) return funcInvalid();
    if (isText(r.method, "subscribeBmcRegister")) return subscribe->BMCResourceSubscribeRegister(r.item1, r.item2);
    // The two event handlers receive the raw request text instead of the parsed record.
    if (isText(r.method, "bmcSubscribeHandle")) return subscribe->BMCResourceSubscribeHandle(requestText);
    if (isText(r.method, "bmcAlertSubscribeHandle")) return subscribe->TarnAlertSubscribeHandle(requestText);
    if (isText(r.method, "getSubscribeResourceData")) return subscribe->getResourceData(r.item1);
    if (isText(r.method, "getSubscribeToken")) return subscribe->getSubscribeToken();
    // Admitted means the token is one an event may carry: the Redfish server
    // asks before it lets a client send the event's body.
    if (isText(r.method, "checkSubscribeToken")) return true;
    return subscribe->checkIfDataAvailable(r.item1);
}

// Nothing is routed until the text has parsed and one of the three admission checks has passed.
// Exceptions from the routed operation are turned into an internal-error reply.
Value BaseLibAdapter::callFunction(ModelRegistry& registry, const std::string& requestText,
                                   const KeloSocket::Peer& peer) {
    const std::optional<Value> object = requestObject(requestText);
    if (!object) return CommonMethods::getJsonError(400, std::string(REQUEST_INVALID));
    const SocketModel record = SocketModel::getSockModel(*object);

    const Value agentToken = getKeloToken();
    // The checks are alternatives, tried left to right. Without a stored agent token the last one
    // is false whatever the request offers.
    const bool admitted = checkSubscribeMethod(record) || checkFuncWhiteList(record, peer) ||
                          (agentToken.is_string() && sameToken(record.requestToken, agentToken.get_ref<const std::string&>()));
    if (!admitted) {
        log::commonLogger().debug("Failed to verify token[%s:%s].", record.method, record.modelName);
        return Value::array({401, std::string(TOKEN_FAILED)});
    }
    try {
        Value result = callLibAdapterFunction(registry, record);
        // Any result but the marker is final, even an error or null, so the registry takes
        // precedence over the names below.
        if (!isText(result, FUNC_INVALID)) return result;

        // A method that is not a string becomes "", matches no name below and ends in the 400
        // reply.
        const std::string method = record.method.is_string() ? record.method.get<std::string>() : std::string();
        if (method == "socketHeartBeat") return socketHeartBeat(record.requestData);
        if (method == "getTarnSmsInfo") return getTarnSmsInfo(record.requestData);
        if (method == "getEventReportConf") return getEventReportConf(record.requestData);
        if (method == "setEventReportConf") return setEventReportConf(record.requestData);
        if (method == "getKeloNicInfo") return getKeloNicInfo(record.requestData);
        if (method == "setKeloNicInfo") return setKeloNicInfo(record.requestData);
        if (method == "redfishToBmcGet") {
            // The declared default arguments apply only when an argument is omitted. Here a
            // missing item arrives as null, so the defaults are filled in by hand.
            return redfishToBmcGet(record.item1, record.item2.is_null() ? Value(10) : record.item2,
                                   record.item3.is_null() ? Value("GET") : record.item3, record.item4);
        }
        if (method == "redfishToBmcDownload") {
            // A missing save path becomes "", which redfishToBmcDownload answers with status 400.
            return redfishToBmcDownload(record.item1, record.item2.is_null() ? Value(10) : record.item2,
                                        record.item3.is_null() ? Value("") : record.item3, record.item4);
        }
        if (method == "startTimers" || method == "startAfterTimer" || method == "stopTimers") {
            return callCollectorService(record);
        }
        if (method == "getTimersCfg") return getKeloTimersCfg();
        if (method == "getLogCacheInfo") return getLogCacheInfo();

        result = callSubscribeFunction(record, requestText);
        if (!isText(result, FUNC_INVALID)) return result;
    } catch (...) {
        // Logged without the request, which carries the token.
        log::commonLogger().exception("Call function failed[%s:%s].", record.method, record.modelName);
        return CommonMethods::getJsonError(RfErrorCode::INTERNAL_ERROR, std::string(RfErrorCode::INTERNAL_ERRINFO));
    }
    return CommonMethods::getJsonError(400, funcInvalid());
}

}  // namespace kelo
