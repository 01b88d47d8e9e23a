/*
 * Admits asynchronous upgrade requests, reads the description of an unpacked software package,
 * installs its scripts after the upgrade and handles activation requests. The two request entry
 * points hold the same shared lock for their whole run, so the task counts one of them reads
 * cannot be changed by the other before it acts. Admission ends in upgradeProc only after every
 * check has passed. The package step fills the Upgrade object and hands back the package names,
 * which the step after the installation takes as input. Refusals travel as ResultPair; exceptions
 * from the request paths become a refusal or pass on to the caller.
 */
#include "lib/common/upgrade/AsyncUpgrade.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/upgrade/SoftwareScript.h"
#include "lib/common/upgrade/UpgradeResource.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// Anything but a string counts as not listed, so a null or a number in a request is refused like
// an unknown word instead of throwing in get_ref.
template <size_t N>
bool listed(const std::array<std::string_view, N>& list, const Value& value) {
    return value.is_string() && std::find(list.begin(), list.end(), value.get_ref<const std::string&>()) != list.end();
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. A stray
// comma in a list of names therefore reaches the format check as an empty name.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t at; (at = text.find(separator, begin)) != std::string::npos; begin = at + 1)
        parts.push_back(text.substr(begin, at - begin));
    parts.push_back(text.substr(begin));
    return parts;
}

// The type words of the refusals of DownloadViaTarn and AllowStop.
std::string typeWord(const Value& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "bool";
    if (value.is_number()) return "number";
    if (value.is_string()) return "text";
    if (value.is_array()) return "list";
    return "object";
}

// Takes "600" but throws on "", "600s", " 600", "+5", "-1" and on values too large for 64 bits.
// Comparing end with the end of the text is what catches trailing characters. checkXmlInfo turns
// the exception into a refusal.
int64_t wholeSeconds(const std::string& text) {
    int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0)
        throw std::runtime_error(kelo::format("MaxUpgradeTime %r is not a whole number", text));
    return seconds;
}

// Holds the shared upgrade lock for one request.
struct RequestLock {
    CommonMethods::SharedLock& lock;
    // Blocks until the other request is done, so callers queue up here rather than being turned
    // away.
    RequestLock() : lock(CommonMethods::getSharedLock(std::string(ConstCommon::UPGRADE_RESET_LOCK_ID))) { lock.lock(); }
    // Runs on each way out of a request, also when handleFailure rethrows.
    ~RequestLock() { lock.unlock(); }
    // A copy would unlock the same lock a second time.
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;
};

// May be called only from inside a catch block: the bare throw passes on the exception being
// handled, with its own type, and without one it would end the process. Exceptions are told apart
// by their text, so rewording "Invalid parameter" where it is thrown changes a refusal into an
// exception for the caller.
Value handleFailure(const std::exception& e) {
    logger().error("Post request failed. %s", e.what());
    const std::string text = e.what();
    if (text.find("Invalid parameter") != std::string::npos) return ResultPair(400, text).toValue();
    throw;
}

}  // namespace

// One limit for the whole process, where 0 means not read yet.
std::atomic<int64_t>& AsyncUpgradeSteps::maxUpgTaskNum() {
    static std::atomic<int64_t> limit{0};
    return limit;
}

// ================================================================= admission

Value AsyncUpgradeSteps::postRequest(Upgrade& upgrade, const CallArgs& args) {
    // Stands before the try, so it is still held while a failure is handled. Counting the running
    // tasks and applying for a new one have to be one step: with a limit of 10 and 9 running, two
    // requests at once would otherwise both get in.
    RequestLock held;
    try {
        Upgrade::setCpuQuota("");
        // Slot 0 belongs to the simple update. While its status is anything but done, no
        // asynchronous upgrade is admitted.
        const Value simple = UpgradeStatus::getStatus(0);
        if (simple != UpgradeStatus::s_done)
            return ResultPair(400, kelo::format("SimpleUpdate task is running. The status is %s.", simple)).toValue();
        // Only the first request, or one that finds the stored value still 0, pays for the query.
        const int64_t limit = maxUpgTaskNum().load() == 0 ? getUpgMaxNum() : maxUpgTaskNum().load();
        const int64_t running = Upgrade::getUpgTaskNum();
        // With a limit of 10 the request is admitted at 9 running and refused at 10. A limit of 0
        // refuses even when nothing runs.
        if (running >= limit)
            return ResultPair(400, kelo::format("The number of upgrade tasks is up to %s.", running)).toValue();
        const Value& requestData = callArg(args, 0);
        if (requestData.is_null()) return ResultPair(400, "Request data is None.").toValue();
        // Has to come before the checks below, which read the fields of upgrade and not the
        // request.
        const ResultPair copied = upgrade.copyRequest(requestData);
        if (copied.code != 200) return copied.toValue();
        const ResultPair checked = upgrade.checkUpgradeParams();
        if (checked.code != 200) return checked.toValue();
        // The order matters twice. checkAsyncParams turns Name into the list that checkUpgTask
        // walks through, and checkUpgTask applies for the task, so a check placed after it could
        // refuse a request whose task already exists.
        for (auto step : {&AsyncUpgradeSteps::checkAsyncParams, &AsyncUpgradeSteps::checkUpgTask}) {
            const ResultPair result = step(upgrade);
            if (result.code != 200) return result.toValue();
        }
        return upgrade.upgradeProc().toValue();
    } catch (const std::exception& e) {
        return handleFailure(e);
    }
}

int64_t AsyncUpgradeSteps::getUpgMaxNum() {
    const Value reply = LibAdapter::getResourceInfo("SoftwareInventory", "All", false, true,
                                                    {Value(std::string(UpgradeResource::GET_ASYNC_MAX_NUM))});
    // Stays in force when the query fails or the reply holds no whole number, and is then stored
    // like a configured value, so later requests do not repeat the query.
    int64_t limit = DEFAULT_MAX_UPG_TASK_NUM;
    if (!LibAdapter::checkStatusIsOk(reply)) {
        logger().error("Get the maximum number of parallel tasks failed:%s, set it to 10.", reply);
    } else {
        const Value message = reply.value("message", Value());
        // value() throws on anything but an object, so a message of another kind is treated like
        // one without the setting.
        const Value configured = message.is_object() ? message.value("asyncMaxNum", Value()) : Value();
        if (configured.is_number_integer()) limit = configured.get<int64_t>();
    }
    logger().info("Set the maximum number of parallel tasks to %d.", limit);
    // A configured 0 stays unread, so it is asked again at the next request.
    maxUpgTaskNum().store(limit);
    return limit;
}

ResultPair AsyncUpgradeSteps::checkAsyncParams(Upgrade& upgrade) {
    if (upgrade.ImageType == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
        if (!upgrade.Name.is_string() || upgrade.Name.get_ref<const std::string&>().empty())
            return {400, kelo::format("Name:%s is invalid. Type of Name must be string and Name can not be empty "
                                      "during software upgrade.",
                                      upgrade.Name)};
        Value names = Value::array();
        // "a,b" becomes the list of "a" and "b". Each part must pass checkFormat on its own, and
        // blanks around a comma stay part of the name.
        for (const std::string& name : split(upgrade.Name.get<std::string>(), ',')) names.push_back(name);
        logger().info("Software names: %s", names);
        for (const Value& name : names) {
            if (!Upgrade::checkFormat(name)) return {400, kelo::format("Checking the format of name[%s] failed.", name)};
        }
        // Replaced only after all names have passed. From here on Name is a list, so running this
        // check a second time on the same object would refuse it as not being a string.
        upgrade.Name = names;
    }
    // A CD-ROM request may leave this member out; for the other protocols it must be a real
    // boolean, not a text or a number.
    if (upgrade.TransferProtocol != TransferPortocol::t_CDROM && !upgrade.DownloadViaTarn.is_boolean())
        return {400, kelo::format("Type of DownloadViaTarn is %s, not bool.", typeWord(upgrade.DownloadViaTarn))};
    if (!upgrade.AllowStop.is_boolean())
        return {400, kelo::format("Type of AllowStop is %s, not bool.", typeWord(upgrade.AllowStop))};
    return {200, "checkAsyncParams return OK"};
}

// Decides which upgrades may run side by side. An upgrade of Kelo itself blocks all others and
// waits for none to be running, drivers and firmware shells allow one task each, and software is
// limited by name. An accepted request leaves here with its task applied for.
ResultPair AsyncUpgradeSteps::checkUpgTask(Upgrade& upgrade) {
    const Upgrade::TaskCounters counters = Upgrade::getUpgTaskCounters();
    if (counters.KeloIsUpgrading) return {400, "Kelo is upgrading. Please try it later."};
    const Value& type = upgrade.ImageType;
    const std::string typeText = type.is_string() ? type.get<std::string>() : std::string();
    if (type == UpgradeStatus::UPGRADE_TYPE_Kelo) {
        if (counters.upgTaskNum > 0)
            return {400, kelo::format("%s upgrade tasks are running. Please try it later.", counters.upgTaskNum)};
    } else if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        if (counters.drvTaskNum > 0) return {400, "Driver is upgrading. Please try it later."};
    } else if (type == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) {
        if (counters.fpgaTaskNum > 0) return {400, "FPGA is upgrading. Please try it later."};
    } else if (type == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
        // Looking for the names, applying for the task and adding the names happen within one
        // update of the collection, so they all work on the same state of the list.
        return Upgrade::updateUpgTaskColl([&](Value& dict) -> ResultPair {
            Value& upgrading = dict["Software"]["Name"];
            for (const Value& name : upgrade.Name) {
                // One name in use refuses the whole request. With "a" in the list, a request for
                // "b" and "a" is turned down and "b" is not added either, since nothing is written
                // until the loop has ended.
                if (std::find(upgrading.begin(), upgrading.end(), name) != upgrading.end())
                    return {400, kelo::format("%s are upgrading. Can not upgrade %s again. Please try it later.",
                                              toPrintedText(upgrading), toPrintedText(upgrade.Name))};
            }
            const ResultPair applied = upgrade.applyForTask(typeText);
            if (applied.code != 200) return applied;
            // Only after the task has been granted; names added earlier would stay marked as
            // upgrading with no task behind them.
            for (const Value& name : upgrade.Name) upgrading.push_back(name);
            return {200, "OK"};
        });
    } else {
        return {400, kelo::format("ImageType %s is not supported.", type)};
    }
    // Reached by the Kelo, driver and firmware types; software has applied inside the update
    // above.
    const ResultPair applied = upgrade.applyForTask(typeText);
    if (applied.code != 200) return applied;
    return {200, "OK"};
}

// ===================================================== package description

ResultPair AsyncUpgradeSteps::checkXmlInfo(Upgrade& upgrade, std::vector<std::string>& packageNames) {
    namespace fs = std::filesystem;
    const std::string top = upgrade.upgradePath;
    std::error_code error;
    std::string xml = top + "/" + std::string(VERSION_XML);
    // The version file wins if both exist, and the software file is the fallback. The overloads
    // with an error code report an unreadable path as absent instead of throwing.
    if (!fs::is_regular_file(xml, error)) xml = top + "/" + std::string(SOFTWARE_XML);
    if (!fs::is_regular_file(xml, error)) {
        logger().error("version or software xml not exist.");
        return {400, "version or software xml not exist."};
    }
    try {
        const std::vector<std::string> keys(xmlKeyList.begin(), xmlKeyList.end());
        const std::vector<Value> entries = CommonMethods::parseXmlFile(xml, "Package", keys);
        if (entries.empty()) return {400, "Package node is not exist."};
        // Scripts, time and names are gathered in locals and handed over only after the last entry
        // has passed, so a refusal halfway leaves upgrade and packageNames as they were.
        Value scripts = Value::array();
        int64_t timeOut = 0;
        std::vector<std::string> names;
        const Value all(entries);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Value& entry = entries[i];
            logger().info("Get [%d]th info from %s:%s", i, xml, all);
            // A missing key or a value that is not text reads as empty, which the checks below
            // turn into a refusal.
            const auto text = [&](const char* key) {
                const Value v = entry.value(key, Value(""));
                return v.is_string() ? v.get<std::string>() : std::string();
            };
            if (upgrade.ImageType != text("FileType"))
                return {400, kelo::format("File type:%s not match %s.", text("FileType"), upgrade.ImageType)};
            // The list is compared part by part and exactly, so a blank after a semicolon would
            // keep an otherwise equal system name from matching.
            const std::vector<std::string> models = split(text("SupportModel"), ';');
            if (std::find(models.begin(), models.end(), upgrade.osType) == models.end())
                return {400, kelo::format("%s not in support OS list: %s.", upgrade.osType, text("SupportModel"))};
            const std::string name = text("OutterName");
            const Value& requested = upgrade.Name;
            // Expects the list made by checkAsyncParams; a Name of any other kind is refused. A
            // package may not bring in software that the request did not name.
            if (!requested.is_array() || std::find(requested.begin(), requested.end(), Value(name)) == requested.end())
                return {400, kelo::format("OutterName:%s not in %s", name, toPrintedText(requested))};
            const std::string script = top + "/" + text("UpgradeScript");
            // The script runs as the agent: it must be a file of this package.
            const auto contained = CommonMethods::containedPath(top, script);
            // An empty UpgradeScript would make script the package folder itself. contained is
            // tested before it is dereferenced, so the order of the conditions has to stay.
            if (text("UpgradeScript").empty() || !contained || !fs::is_regular_file(*contained, error))
                return {400, kelo::format("Upgrade script:%s not exist.", script)};
            // Stores the resolved path that was checked, not the text from the XML file.
            scripts.push_back(*contained);
            // The time for the task is the sum over its packages: 600 and 300 seconds give 900.
            timeOut += wholeSeconds(text("MaxUpgradeTime"));
            names.push_back(name);
        }
        upgrade.installFile = scripts;
        upgrade.packageNum = static_cast<int64_t>(entries.size());
        upgrade.TimeOut = timeOut;
        packageNames = names;
        return {200, "Parse XML file successfully."};
    } catch (const std::exception& e) {
        return {400, kelo::format("Failed to parse XML file: %s.", e.what())};
    }
}

// ================================================= after the installation

void AsyncUpgradeSteps::postSoftwareUpgrade(Upgrade& upgrade, const std::vector<std::string>& packageNames) {
    if (upgrade.ImageType == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
        // An exception for one package ends the loop, and the names after it are not processed.
        for (const std::string& name : packageNames) procSwScriptAndCfg(upgrade, name);
    } else if (upgrade.ImageType == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        refreshDriver();
    }
}

void AsyncUpgradeSteps::procSwScriptAndCfg(const Upgrade& upgrade, const std::string& name) {
    namespace fs = std::filesystem;
    const std::string base = SoftwareScript::baseName(name);
    const std::string suffix = SoftwareScript::suffix(upgrade.osType);
    const std::string source = upgrade.upgradePath + "/" + base + suffix;
    std::error_code error;
    // A package without a script of its own is normal and just logged. The link test is needed
    // separately because is_regular_file follows links. base becomes part of both the source and
    // the target path, hence the check of its form.
    if (!SoftwareScript::isBaseName(base) || fs::is_symlink(source, error) || !fs::is_regular_file(source, error)) {
        logger().info(log::unSyslog, "%r has not script %r.", name, source);
        return;
    }
    const std::string dir = installPath(std::string(SoftwareScript::DIR));
    if (!fs::is_directory(dir, error)) {
        fs::create_directories(dir, error);
        if (error) throw std::runtime_error(kelo::format("Failed to create %s: %s", dir, error.message()));
        // Set explicitly, as the mode that create_directories gives depends on the umask.
        fs::permissions(dir, fs::perms(0750), error);
        logger().info(log::unSyslog, "Create %s successfully.", dir);
    }
    const std::string target = dir + "/" + base + suffix;
    // The old copy is read-only and may be a link: replaced, never written through.
    fs::remove(target, error);
    const ResultPair copied = CommonMethods::safeCopyFile(source, target);
    if (copied.code != 200) throw std::runtime_error(copied.message());
    // Elsewhere than on Windows the owner may read and execute the script but not write it; a
    // Windows script gets no execute bit.
    fs::permissions(target, fs::perms(upgrade.osType == "Windows" ? 0640 : 0540), error);
    if (error) throw std::runtime_error(kelo::format("Failed to set the mode of %s: %s", target, error.message()));
    logger().info(log::unSyslog, "Copy %r to %r successfully.", source, target);
    // Registered last, so a name is not entered in the configuration when copying its script has
    // failed.
    const ResultPair registered = UpgradeResource::addSwNameInCfg(base);
    if (registered.code != 200) throw std::runtime_error(registered.message());
}

void AsyncUpgradeSteps::refreshDriver() {
    const Value reply = LibAdapter::getResourceInfo("SoftwareInventory", "All", true);
    // The status is tested first, so message is looked at only in a reply that succeeded.
    if (!LibAdapter::checkStatusIsOk(reply) || !reply["message"].is_array()) {
        logger().error("Get software items failed, ret:%s", reply);
        return;
    }
    for (const Value& id : reply["message"]) {
        if (!id.is_string()) continue;
        const std::string& text = id.get_ref<const std::string&>();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (text.rfind("Kelo", 0) == 0 || text.rfind("Software", 0) == 0) continue;
        // Only ids with exactly two underscores are refreshed. "A_b_c" is cut at the first one
        // into the model "A" and the item "b_c".
        if (std::count(text.begin(), text.end(), '_') != 2) continue;
        const size_t underscore = text.find('_');
        const std::string model = text.substr(0, underscore);
        const LibAdapter::Items items{Value(text.substr(underscore + 1))};
        const Value fresh = LibAdapter::getResourceInfo(model, "All", false, false, items);
        // An item that cannot be read keeps its stored data, and the loop goes on with the next.
        if (!LibAdapter::checkStatusIsOk(fresh)) continue;
        LibAdapter::setResource(fresh["message"], model, LibAdapter::ALL_SLOT, false, nullptr, nullptr, items);
        logger().info("Upgrade software item(%s) info successfully.", text);
    }
}

// ================================================================ activation

Value AsyncUpgradeSteps::effectPostRequest(Upgrade& effect, const CallArgs& args) {
    RequestLock held;
    try {
        // An activation runs without a task, so there is no id to show.
        effect.setAttribute("TaskId", nullptr);
        const Value& requestData = callArg(args, 0);
        if (!requestData.is_null() && !requestData.is_object()) return ResultPair(400, "Request data is not json.").toValue();
        if (requestData.is_object()) {
            // The loop ends at the first unknown member. A null request skips it, and the values
            // already in effect are then checked below.
            for (const auto& [name, value] : requestData.items()) {
                if (name == "ImageType") effect.ImageType = value;
                else if (name == "ActiveMethod") effect.ActiveMethod = value;
                else if (name == "Parameter") effect.Parameter = value;
                else return ResultPair(400, kelo::format("Invalid parameter: %s.", name)).toValue();
            }
        }
        // Copies the fields to the attributes even where the request left one out, and before the
        // values are checked.
        for (const auto& [name, value] : {std::pair<const char*, const Value*>{"ImageType", &effect.ImageType},
                                         {"ActiveMethod", &effect.ActiveMethod},
                                         {"Parameter", &effect.Parameter}})
            effect.setAttribute(name, *value);
        if (!listed(effectSupportType, effect.ImageType))
            return ResultPair(400, kelo::format("ImageType:%s is not supported.", effect.ImageType)).toValue();
        if (!listed(commonActiveMode, effect.ActiveMethod))
            return ResultPair(400, kelo::format("ActiveMethod:%s is not supported.", effect.ActiveMethod)).toValue();
        logger().info("EffectiveUpdate Request message: ImageType:%s, ActiveMethod:%s, Parameter:%s", effect.ImageType,
                      effect.ActiveMethod, effect.Parameter);
        // Asked after the parameters, so a wrong request gets its own message even while an
        // upgrade is running.
        if (!isAllowEffect(effect)) return ResultPair(400, "Upgrading task is running. Please try it later.").toValue();
        // The lock is still held here, so no upgrade can be admitted between the check above and
        // the end of the command.
        const ResultPair result = effect.execActive(effect.ActiveMethod);
        if (result.code != 200) return ResultPair(400, "Active command send failed.").toValue();
        return ResultPair(200, "OK!").toValue();
    } catch (const std::exception& e) {
        return handleFailure(e);
    }
}

// True only when the simple update is done and no asynchronous task is running; the two are
// tracked in different places, so both have to be asked.
bool AsyncUpgradeSteps::isAllowEffect(const Upgrade& effect) {
    const Value slot = UpgradeStatus::getUpgradeInfo(0);
    logger().info("SimpleUpdate upgrade info: %s", slot);
    // Without a readable slot the status is null, which does not equal done, so activation is
    // refused when the state is unknown.
    const Value status = slot.is_object() ? slot.value("Status", Value()) : Value();
    if (status != UpgradeStatus::s_done) {
        logger().info("%s upgrade status is %s.", slot.is_object() ? slot.value("Type", Value()) : effect.ImageType,
                      status);
        return false;
    }
    const int64_t running = Upgrade::getUpgTaskNum();
    if (running >= 1) {
        logger().info("AsyncUpgrade task number is %s, ", running);
        return false;
    }
    return true;
}

}  // namespace kelo
