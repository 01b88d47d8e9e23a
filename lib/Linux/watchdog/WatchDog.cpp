/*
 * Serves the host watchdog's settings and arms or disarms the device through a feeder thread. A
 * PATCH and the service start share one path, patch(): the request is checked into the object's
 * attributes, compared with the stored settings and the running flag, and then answered at once,
 * used to stop the feeder, or applied by starting one. Later steps read the attributes, so the
 * check has to run first. WatchDogResource holds the settings and flags that outlast a request,
 * and a process-wide slot holds the last feeder.
 */
#include "lib/Linux/watchdog/WatchDog.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/watchdog/WatchDogConf.h"
#include "lib/Linux/watchdog/WatchDogResource.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"

#include <mutex>
#include <string>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

const ResultPair OK_PAIR{200, "OK"};
const ResultPair INTERNAL_ERROR{400, "Internal error"};

// The last feeder started; the pointer is replaced only by a starter that
// claimed the running flag, so at most one feeder thread lives.
struct Feeder {
    // Guards the pointer, not the feeder. feedThread() hands out a copy taken under this lock, so
    // a caller can stop and join the feeder without holding it, and the object survives even if a
    // new feeder takes the slot.
    std::mutex mutex;
    std::shared_ptr<WatchDogFeed> feedThread;
};

Feeder& feeder() {
    static Feeder f;
    return f;
}

bool isWholeAboveZero(const Value& v) { return v.is_number_integer() && v.get<int64_t>() > 0; }

}  // namespace

// A new object starts from the defaults, not from the stored settings; those arrive through
// copyStoredSettings, which getAllInfo and stopRequest call.
WatchDog::WatchDog() {
    updateAttributes([](Value& bag) {
        bag["Enable"] = WatchDogResource::DEFAULT_ENABLE;
        bag["TimeOut"] = WatchDogResource::DEFAULT_TIMEOUT;
        bag["FeedTime"] = WatchDogResource::DEFAULT_FEED_TIME;
        bag["ETag"] = "";
    });
}

void WatchDog::registerClass() {
    CollectorFactory::add<WatchDog>(std::string(CLASS_PATH), {{"getAllInfo", &WatchDog::getAllInfo},
                                                              {"patchRequest", &WatchDog::patchRequest},
                                                              {"startRequest", &WatchDog::startRequest},
                                                              {"stopRequest", &WatchDog::stopRequest}});
    log::collectLogUnsuppressFunc(__FILE__, {"stopWatchDog", "startWatchDog", "checkWatchDogDev",
                                             "checkWatchDogParams", "checkWatchDogStatus", "patchRequest"});
}

void registerWatchDogCollectors() { WatchDog::registerClass(); }

std::shared_ptr<WatchDogFeed> WatchDog::feedThread() {
    std::lock_guard lock(feeder().mutex);
    return feeder().feedThread;
}

void WatchDog::resetForTest() {
    std::shared_ptr<WatchDogFeed> last;
    {
        std::lock_guard lock(feeder().mutex);
        last = std::move(feeder().feedThread);
    }
    last.reset();  // stops and joins
    WatchDogResource::resetForTest();
}

bool WatchDog::enableAttr() const { return attribute("Enable") == true; }

// Anything but an integer reads as 0. After checkWatchDogParams has accepted a request, TimeOut
// and FeedTime are at least 1.
int64_t WatchDog::intAttr(std::string_view name) const {
    const Value v = attribute(name);
    return v.is_number_integer() ? v.get<int64_t>() : 0;
}

void WatchDog::copyStoredSettings() {
    const auto info = WatchDogResource::getWatchdogInfo();
    setAttribute("Enable", info.WatchDogEnable);
    setAttribute("TimeOut", info.WatchDogTimeOut);
    setAttribute("FeedTime", info.WatchDogFeedTime);
}

// The parts are joined without separators: enabled with feed time 30 and time-out 120 gives
// "True30120", which is then hashed into the ETag. Reading and the If-Match check both come
// through here, so a client's tag matches as long as the stored settings are the same.
std::string WatchDog::etagOf(bool enable, int64_t feedTime, int64_t timeOut) {
    return CommonMethods::generateETag(Value(std::string(enable ? "True" : "False") + std::to_string(feedTime) +
                                             std::to_string(timeOut)));
}

bool WatchDog::generateEtag() {
    try {
        const auto info = WatchDogResource::getWatchdogInfo();
        setAttribute("ETag", etagOf(info.WatchDogEnable, info.WatchDogFeedTime, info.WatchDogTimeOut));
        return true;
    } catch (const std::exception&) {
        logger().exception("Genreate etag exception.");
        return false;
    }
}

// --- Reading ----------------------------------------------------------------------------

Value WatchDog::getAllInfo(const CallArgs&) {
    copyStoredSettings();
    if (!generateEtag()) {
        logger().error("Failed to generate etag.");
        return ResultPair{400, "Failed to generate etag."}.toValue();
    }
    logger().info(log::unSyslog, "Get watchdog request generate etag successfully.");
    return OK_PAIR.toValue();
}

// --- PATCH ------------------------------------------------------------------------------

Value WatchDog::patchRequest(const CallArgs& args) {
    return patch(callArg(args, 0), callArg(args, 1), Origin::Bmc).toValue();
}

// Fills the attributes first and then checks them, so a refused request leaves its values in this
// object, while the stored settings stay as they were. Text that does not parse as JSON is passed
// on unchanged to the helpers, and what they throw becomes the 400 message.
ResultPair WatchDog::checkWatchDogParams(const Value& watchDogDict, const Value& inputEtags, bool watchdogInitSuccess) {
    if (watchDogDict.is_null()) return {400, "Request data is None."};
    try {
        Value body = watchDogDict;
        if (body.is_string()) {
            if (auto parsed = parseJsonText(body.get_ref<const std::string&>())) body = std::move(*parsed);
        }
        // The object's own members take the body; _message is no setting.
        if (body.is_object() && body.contains("_message")) throw KeloException("Invalid parameter: _message.");
        updateAttributes([&](Value& bag) { CommonMethods::fullJsonToObject(bag, body, true); });
        CommonMethods::checkParams(body, {"Enable", "TimeOut", "FeedTime"});
    } catch (const std::exception& e) {
        logger().exception("Post request failed.");
        return {400, e.what()};
    }
    const Value enable = attribute("Enable");
    const Value timeOut = attribute("TimeOut");
    const Value feedTime = attribute("FeedTime");
    if (!enable.is_boolean()) {
        logger().error("Enable:%r is invalid", enable);
        return {400, "The parameter of Enable is invalid"};
    }
    if (!isWholeAboveZero(timeOut)) {
        logger().error("Watchdog timeout:%r is invalid", timeOut);
        return {400, "TimeOut is invalid"};
    }
    if (!isWholeAboveZero(feedTime)) {
        logger().error("Watchdog FeedTime:%r is invalid", feedTime);
        return {400, "FeedTime is invalid"};
    }
    // Equal values are refused too, since the device could expire just as it is due to be fed: 30
    // and 30 fails, time-out 31 with feed time 30 passes.
    if (timeOut.get<int64_t>() <= feedTime.get<int64_t>()) {
        logger().error("Timeout:%r must be greater than FeedTime:%r", timeOut, feedTime);
        return {400, "Timeout must be greater than FeedTime"};
    }
    // Until the first initialization is done no If-Match is asked for; startRequest relies on
    // this, as it passes a null tag. Afterwards the tag must equal that of the stored settings, so
    // a client that read older ones is turned away.
    if (watchdogInitSuccess) {
        if (!inputEtags.is_string()) return {400, "If-Match value invalid"};
        const auto info = WatchDogResource::getWatchdogInfo();
        std::string current;
        try {
            current = etagOf(info.WatchDogEnable, info.WatchDogFeedTime, info.WatchDogTimeOut);
        } catch (const std::exception&) {
            logger().exception("Failed to generate etag.");
            return {400, "Failed to generate etag."};
        }
        if (inputEtags.get_ref<const std::string&>() != current) return {400, "If-Match value Invalid"};
    }
    return OK_PAIR;
}

// Answers directly when the feeder need not change. On, unchanged and running is already done. On
// in other cases, or off while a feeder runs, returns none and patch() goes on. What remains is
// off with no feeder: there is nothing to stop, so at most the settings are stored. The running
// flag is consulted rather than the stored Enable, because it tells whether a feeder is at work.
std::optional<ResultPair> WatchDog::checkWatchDogStatus(const Value& watchDogDict, bool watchdogInitSuccess) {
    const auto stored = WatchDogResource::getWatchdogInfo();
    const bool running = WatchDogResource::getFeedThreadStatus();
    const bool enable = enableAttr();
    const bool unchanged =
        intAttr("TimeOut") == stored.WatchDogTimeOut && intAttr("FeedTime") == stored.WatchDogFeedTime;
    if (enable && unchanged && running) {
        logger().info("Parameters has not changed.");
        return OK_PAIR;
    }
    if (enable || running) return std::nullopt;
    if (!watchdogInitSuccess) {
        logger().info("Disabled start initialize watchdog.");
        // The BMC's disable is kept even before the start-up is done.
        if (origin_ == Origin::Bmc) return storeDisabled(watchDogDict, "Failed to write WatchDog.ini.");
        return OK_PAIR;
    }
    if (unchanged) {
        logger().info("Watchdog status is disable, other parameter has no change, feed thread is not running.");
        return OK_PAIR;
    }
    return storeDisabled(watchDogDict,
                         "Watchdog status has no change, watchdog feedtime and timeout has been changed, failed to "
                         "write WatchDog.ini.");
}

ResultPair WatchDog::checkWatchDogDev() {
    const std::string dev(WATCHDOG_DEV_NAME);
    if (!HostPaths::exists(dev)) {
        // execCommand reports the command's exit status, so success is 0 here, not the 200 of the
        // result pairs this class answers.
        const ResultPair loaded = CommandManage::execCommand({"modprobe", std::string(SOFTDOG)});
        if (loaded.code != 0) {
            logger().error("Failed to load module 'softdog', message:%s.", loaded.data);
            return {400, "Failed to load module softdog"};
        }
        logger().info("Load module 'softdog' successfully.");
    } else {
        // The device node already exists, so it may belong to a hardware driver. It is accepted
        // only if softdog is among the loaded modules; an empty grep result counts as not loaded.
        const ResultPair listed =
            CommandManage::execCommand({"lsmod"}, Command{"grep", std::string(SOFTDOG)});
        if (listed.code != 0 || !listed.data.is_string() || listed.data.get_ref<const std::string&>().empty())
            return {400, kelo::format("Failed to set watchdog configure because %s was not created by softdog.", dev)};
    }
    // Linux usually shows one watchdog under two nodes, watchdog and watchdog0, so two matches
    // pass. A third, such as watchdog1, means a second watchdog is present.
    const auto devices = HostPaths::glob(dev + "*");
    if (devices.size() > 2) {
        Value names = Value::array();
        for (const auto& d : devices) names.push_back(d);
        logger().error("There are %d watchdog devices:%s.", static_cast<int64_t>(devices.size()), toPrintedText(names));
        return {400,
                "Failed to set watchdog configure because there are multiple watchdog devices that may cause "
                "conflicts."};
    }
    return OK_PAIR;
}

// The initialization flag is read once, so each step of the request sees the same value although
// it is set at the end. origin_ is stored before the checks because checkWatchDogStatus decides by
// it whether an early disable is written.
ResultPair WatchDog::patch(const Value& watchDogDict, const Value& inputEtags, Origin origin) {
    origin_ = origin;
    const bool watchdogInitSuccess = WatchDogResource::getWatchdogInitStatus();
    const ResultPair params = checkWatchDogParams(watchDogDict, inputEtags, watchdogInitSuccess);
    if (params.code != 200) return params;
    // The start-up only applies what the file holds; the BMC's accepted
    // settings are written even before the start-up is done, so that they
    // are what the next start arms.
    const bool writeFile = origin == Origin::Bmc || watchdogInitSuccess;
    ResultPair result;
    try {
        Value body = watchDogDict;
        if (body.is_string()) body = parseJsonText(body.get_ref<const std::string&>()).value_or(Value());
        if (auto answered = checkWatchDogStatus(body, watchdogInitSuccess)) {
            result = *answered;
        } else if (!enableAttr()) {
            result = disableRunningFeeder(body, writeFile);
        } else {
            const ResultPair dev = checkWatchDogDev();
            // The device is checked before apply() touches anything, so an unusable device leaves
            // settings, file and feeder as they were.
            result = dev.code == 200 ? apply(body, writeFile) : dev;
        }
    } catch (const std::exception&) {
        logger().exception("WatchDog exception.");
        result = INTERNAL_ERROR;
    }
    // Reached after failures of the device, the file or the feeder too, so from then on a PATCH
    // needs If-Match. A request refused by the parameter check has returned earlier and leaves the
    // flag alone.
    WatchDogResource::setWatchdogInitStatus(true);
    return result;
}

// The file comes first: if it cannot be written, the stored settings keep their old values and
// still agree with it.
ResultPair WatchDog::storeDisabled(const Value& watchDogDict, const char* writeFailure) {
    if (!WatchDogConf::writeWatchDogConf(watchDogDict)) {
        logger().error(writeFailure);
        return INTERNAL_ERROR;
    }
    WatchDogResource::setWatchdogInfo(false, intAttr("TimeOut"), intAttr("FeedTime"));
    return OK_PAIR;
}

ResultPair WatchDog::apply(const Value& watchDogDict, bool writeFile) {
    WatchDogResource::setWatchdogInfo(enableAttr(), intAttr("TimeOut"), intAttr("FeedTime"), true);
    if (writeFile && !WatchDogConf::writeWatchDogConf(watchDogDict)) {
        logger().error("Failed to write WatchDog.ini.");
        return INTERNAL_ERROR;
    }
    logger().info("start WatchDog.");
    startWatchDog();
    return OK_PAIR;
}

ResultPair WatchDog::disableRunningFeeder(const Value& watchDogDict, bool writeFile) {
    // The device is not checked: the running feeder's own exit disarms it.
    WatchDogResource::setWatchdogInfo(false, intAttr("TimeOut"), intAttr("FeedTime"), true);
    if (writeFile && !WatchDogConf::writeWatchDogConf(watchDogDict)) {
        logger().error("Failed to write WatchDog.ini.");
        return INTERNAL_ERROR;
    }
    logger().info("stop WatchDog.");
    std::shared_ptr<WatchDogFeed> running = feedThread();
    if (!running || running->finished()) {
        // The feeder ended meanwhile: one that only disarms takes its place.
        stopWatchDog();
        // Read again because stopWatchDog has put a new feeder in the slot, or another starter
        // has.
        running = feedThread();
    }
    if (running) {
        // disarmed() is asked after the join, when the thread has ended and its result is final.
        running->stop();
        running->join();
    }
    if (!running || !running->disarmed()) {
        logger().error("Failed to disable watchdog.");
        return {400, "Failed to disable watchdog."};
    }
    return OK_PAIR;
}

// The lock covers both the claim and the swap of the pointer, so no caller of feedThread() sees a
// claimed flag with the old feeder still in the slot. When the claim fails, the running feeder
// stays and nothing is created. The times come from the attributes, which the caller must have
// filled by validation or by copyStoredSettings.
bool WatchDog::startFeeder(bool enable, const char* startMessage) {
    std::lock_guard lock(feeder().mutex);
    if (!WatchDogResource::claimFeedThread()) {
        logger().info("Feed thread is running.");
        return false;
    }
    // The last feeder has marked itself ended; wait for its thread to go.
    if (feeder().feedThread) feeder().feedThread->join();
    feeder().feedThread =
        std::make_shared<WatchDogFeed>(enable, intAttr("FeedTime"), intAttr("TimeOut"));
    logger().info(startMessage);
    feeder().feedThread->start();
    return true;
}

void WatchDog::startWatchDog() {
    startFeeder(true, "Feed thread is not running, so need to start feed thread enable watchdog.");
}

void WatchDog::stopWatchDog() { startFeeder(false, "Start thread to disable watchdog."); }

// --- Start and stop of the collector service ------------------------------------------

Value WatchDog::startRequest(const CallArgs&) {
    const auto conf = WatchDogConf::readWatchDogConf();
    if (!conf) {
        logger().error("Failed to read Watchdog.ini, request data:%r.", Value());
        return INTERNAL_ERROR.toValue();
    }
    // Only a literal false ends here, and it counts as initialized. Other values, including a
    // missing Enable, go on to the checks in patch().
    if ((*conf)["Enable"] == false) {
        logger().info("No need to start feed thread.");
        WatchDogResource::setWatchdogInitStatus(true);
        return ResultPair{200, "No need to start feed thread."}.toValue();
    }
    return patch(*conf, Value(), Origin::StartUp).toValue();
}

Value WatchDog::stopRequest(const CallArgs& args) {
    // Needed before enableAttr, which would otherwise see the constructor's default, and for the
    // times a new feeder is given below.
    copyStoredSettings();
    if (!enableAttr()) {
        logger().info("Stop Kelo service, watchdog status is disable.");
        return Value();
    }
    WatchDogResource::setWatchDogDisable();
    logger().debug("requestData:%r.", callArg(args, 0));
    logger().info("Stop Kelo service, so need to disable watchdog.");
    std::shared_ptr<WatchDogFeed> running = feedThread();
    if (WatchDogResource::getFeedThreadStatus() && running) {
        logger().info("Feed thread is running, so no need to start feed thread disable watchdog.");
    } else {
        // Starts a feeder whose one task is to disarm. If another starter claims the flag first,
        // this call does nothing and the next line picks up that feeder, which is then stopped the
        // same way.
        startFeeder(false, "Feed thread is not running, so need to start feed thread disable watchdog.");
        running = feedThread();
    }
    if (running) {
        running->stop();
        running->join();
    }
    // Cleared after the join, so that a new feeder cannot claim the flag while the old thread is
    // still ending.
    WatchDogResource::setFeedThreadStatus(false);
    return Value();
}

}  // namespace kelo::Linux
