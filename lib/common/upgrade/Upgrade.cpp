/*
 * Takes an upgrade from request to clean-up. postRequest validates under a shared lock and starts
 * a thread that downloads, checks and installs; clearThreadProc then starts a timer that either
 * activates the upgrade or frees its slot. Progress goes to UpgradeStatus by TaskId, while a watch
 * thread polls the files the scripts write. Threads, timers, running scripts and the stop signal
 * are shared in one process-wide Workers object. Each install script is recorded on disk, so that
 * startRequest can settle upgrades which a service stop cut off.
 */
#include "lib/common/upgrade/Upgrade.h"

#include "lib/common/bmc/Register.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CpuQuota.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/task/Task.h"
#include "lib/common/transfer/Upload.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <atomic>
#include <filesystem>
#include <list>
#include <thread>
#include <utility>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// The empty form of the collection, {"Software": {"Name": []}}. clearUpgData indexes straight into
// Software and Name, so both levels have to exist from the start.
Value emptyTaskColl() { return Value{{"Software", Value{{"Name", Value::array()}}}}; }

// The upgrade threads and the hand-over's timers; ended ones are joined
// when the next one starts, the rest at service stop.
struct Workers {
    // Guards the two lists and the two maps below. The stop signal and the clock pointer are used
    // without it. Threads are joined outside it unless their flag already says they ended, because
    // a running body may itself call spawn and need this lock.
    std::mutex mutex;
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> threads;
    // The activation and clean-up timers; a service stop ends them at once.
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> timers;
    // The upgrades whose execThreadProc is running, by slot. Through this map a stop reaches their
    // watches; clearThreadProc takes the entry out at the end.
    std::map<int64_t, std::shared_ptr<Upgrade>> execThread;
    // The process groups of the install scripts running now, by slot.
    std::map<int64_t, std::shared_ptr<ChildGroup>> scripts;
    // Ends the timer waits and is seen by the watches. It stays requested after stopRequest until
    // the next startRequest, so a timer started in between ends without doing its work.
    StopSignal stop;
    std::atomic<Clock*> clock{nullptr};
};

// Never destroyed: an install script may still run when the service's
// process ends, and destroying its joinable thread would abort the exit.
Workers& workers() {
    static Workers& w = *new Workers;
    return w;
}

// Ends every running install script with its group; outside the lock, as
// each end may wait for the runner's grace.
void endScripts() {
    auto& w = workers();
    std::vector<std::shared_ptr<ChildGroup>> groups;
    {
        std::lock_guard lock(w.mutex);
        for (const auto& [slot, group] : w.scripts) groups.push_back(group);
    }
    for (const auto& group : groups) group->end();
}

Clock& clock() {
    // Null stands for the real clock; a test sets its own through setClockForTest.
    Clock* c = workers().clock.load();
    return c ? *c : Clock::real();
}

// Runs body on a new thread, kept in the timers list when timer is set and otherwise in the
// threads list. The body must not let an exception out, as that would terminate the process.
void spawn(std::function<void()> body, bool timer = false) {
    auto& w = workers();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(w.mutex);
    for (auto* list : {&w.threads, &w.timers}) {
        for (auto it = list->begin(); it != list->end();) {
            // A cleared flag means the body has returned, so the join is short and cannot wait for
            // the lock held here. A thread that calls spawn from its own body still has its flag
            // set and therefore never tries to join itself.
            if (!it->first->load()) {
                it->second.join();
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
    (timer ? w.timers : w.threads).emplace_back(alive, std::thread([body = std::move(body), alive] {
        body();
        alive->store(false);
    }));
}

// Goes through unsigned char because tolower is undefined for a negative char, which a byte above
// 127 may be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The size comparison comes first; without it the subtraction would wrap around for a text shorter
// than the suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A value that is not a string, null included, is simply not in the list, so callers need no type
// check before asking.
template <size_t N>
bool contains(const std::array<std::string_view, N>& list, const Value& value) {
    return value.is_string() && std::find(list.begin(), list.end(), value.get_ref<const std::string&>()) != list.end();
}

// One record per slot, named after it, such as "3.json" for slot 3. recoverInstallScript drops a
// record whose name and Slot member disagree.
std::string scriptRecordPath(int64_t slot) {
    return installPath(std::string(Upgrade::SCRIPT_RECORD_DIR) + "/" + std::to_string(slot) + ".json");
}

bool isCdrom(const Value& protocol) { return protocol == TransferPortocol::t_CDROM; }

// "/" first for the CD-ROM; the text from the first "/" on, or nullopt.
std::optional<std::string> remotePath(std::string text, bool cdrom) {
    // "server:22/pkg/a.asc" gives "/pkg/a.asc" and plain "server" gives nullopt. For the CD-ROM
    // "pkg/a.asc" becomes "/pkg/a.asc", so its first directory is not mistaken for a server and
    // cut off.
    if (cdrom && (text.empty() || text.front() != '/')) text.insert(text.begin(), '/');
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return text.substr(slash);
}

}  // namespace

Upgrade::Upgrade() : oldPrefixPath(installRoot()) {}

// Joins a watch that is still running; destroying a joinable std::thread would terminate the
// process.
Upgrade::~Upgrade() { stopWatch(); }

bool Upgrade::usbNetwork() const { return Register::shared().NetworkType() == std::optional<std::string>(Register::NetworkTypeUSB); }

// ============================================================== the request

Value Upgrade::postRequest(const CallArgs& args) {
    // Held through all checks until upgradeProc has marked the slot as uploading, so of two
    // requests at the same time the second finds the slot busy. The download and the installation
    // run on their own thread after the lock is released.
    CommonMethods::SharedLock& lock = CommonMethods::getSharedLock(std::string(ConstCommon::UPGRADE_RESET_LOCK_ID));
    lock.lock();
    // Unlocks on every way out, including the rethrow at the end.
    struct Release {
        CommonMethods::SharedLock& lock;
        ~Release() { lock.unlock(); }
    } release{lock};
    try {
        // An empty quota skips the validity check and goes straight to CpuQuota::apply.
        // execThreadProc sets the configured quota again when the upgrade ends.
        setCpuQuota("");
        const Value status = UpgradeStatus::getStatus(TaskId);
        if (status != UpgradeStatus::s_done)
            return ResultPair(400, kelo::format("Current upgrade status is %s. Please try it later.", status)).toValue();
        // This upgrade does not run beside asynchronous ones: a single counted task is enough to
        // refuse it, even though the slot itself is free.
        const int64_t running = getUpgTaskNum();
        if (running > 0)
            return ResultPair(400, kelo::format("%s AsynchronousUpdate tasks are running. Please try it later.", running))
                .toValue();
        const Value& requestData = callArg(args, 0);
        if (requestData.is_null()) return ResultPair(400, "Request data is None.").toValue();
        const ResultPair copied = copyRequest(requestData);
        if (copied.code != 200) return copied.toValue();
        const ResultPair checked = checkUpgradeParams();
        if (checked.code != 200) return checked.toValue();
        return upgradeProc().toValue();
    } catch (const std::exception& e) {
        // An exception that speaks of an invalid parameter is the requester's error and becomes a
        // 400 answer. Any other goes on to the caller.
        const std::string text = e.what();
        if (text.find("Invalid parameter") != std::string::npos) return ResultPair(400, text).toValue();
        throw;
    }
}

// Copies the request into the members by name, without looking at the value types;
// checkUpgradeParams does that afterwards. An unknown name ends the copy with 400, and the members
// read before it keep their new values.
ResultPair Upgrade::copyRequest(const Value& requestData) {
    if (!requestData.is_object()) return {400, "Request data is not json."};
    const std::pair<const char*, Value*> members[] = {
        {"ImageURI", &ImageURI},   {"SignalURI", &SignalURI},
        {"CrlURI", &CrlURI},       {"ImageType", &ImageType},
        {"TransferProtocol", &TransferProtocol}, {"User", &User},
        {"Password", &Password},   {"Parameter", &Parameter},
        {"ActiveMethod", &ActiveMethod}, {"DownloadViaTarn", &DownloadViaTarn},
        {"AllowStop", &AllowStop}, {"Name", &Name}};
    for (const auto& item : requestData.items()) {
        // By name, not a structured binding: clang 14 cannot capture one.
        const std::string& name = item.key();
        const Value& value = item.value();
        const auto member =
            std::find_if(std::begin(members), std::end(members), [&](const auto& m) { return name == m.first; });
        if (member == std::end(members)) return {400, kelo::format("Invalid parameter: %s.", name)};
        *member->second = value;
    }
    return {200, "OK"};
}

// Validates the copied members and also rewrites them: the URIs lose their server part, and the
// server, port, suffixes and local file names are derived on the way. It therefore expects URIs as
// they came in the request and is not meant to run twice on one object.
ResultPair Upgrade::checkUpgradeParams() {
    if (TransferProtocol != TransferPortocol::t_SFTP && !isCdrom(TransferProtocol))
        return {400, "TransferProtocol is not supported."};
    // Over the USB network only the CD-ROM transfer is accepted.
    if (!isCdrom(TransferProtocol) && usbNetwork())
        return {400, kelo::format("%s TransferProtocol is not supported in usb.", TransferProtocol)};
    // Only the Linux host class exists; a VMware host would refuse the CD-ROM here.
    if (!ImageURI.is_string()) return {400, "ImageURI is invalid."};
    if (!SignalURI.is_string()) return {400, "SignalURI is invalid."};
    // The type checks above make get_ref valid here. The emptiness check in turn is needed by
    // checkImageFile, which reads the first character of the text.
    if (ImageURI.get_ref<const std::string&>().empty()) return {400, "ImageURI can not be empty."};
    if (SignalURI.get_ref<const std::string&>().empty()) return {400, "SignalURI can not be empty."};
    if (!isSupportedType(ImageType)) return {400, "ImageType is not supported."};
    // The order matters: checkImageFile sets upgradeFileInfo["image"], from which checkSignalFiles
    // builds the names of the signature and the revocation list.
    for (auto check : {&Upgrade::checkImageFile, &Upgrade::checkSignalFiles}) {
        const ResultPair result = (this->*check)();
        if (result.code != 200) return result;
    }
    // Only SFTP logs in, so a CD-ROM request may come without User and Password.
    if (TransferProtocol == TransferPortocol::t_SFTP && !CommonMethods::checkUserInfo(User, Password))
        return {400, "User or Password is invalid."};
    for (auto check : {&Upgrade::checkParameter, &Upgrade::checkActiveMode}) {
        const ResultPair result = (this->*check)();
        if (result.code != 200) return result;
    }
    return {200, "checkUpgradeParams return OK"};
}

// Splits the image address into server and path and picks the local file name.
// "server:22/pkg/FW.TAR.GZ" gives the server text "server:22", the ImageURI "/pkg/FW.TAR.GZ" and
// the local name "imageURI.tar.gz". The name from the request is never used for the local file.
ResultPair Upgrade::checkImageFile() {
    const std::string image = ImageURI.get<std::string>();
    const std::string lowered = lower(image);
    const auto suffix = std::find_if(upgradeFileSuffix.begin(), upgradeFileSuffix.end(),
                                     [&](std::string_view s) { return endsWith(lowered, s); });
    if (suffix == upgradeFileSuffix.end())
        return {400, "ImageURI only support ['.iso', '.zip', '.tar.gz'] files."};
    // Takes the list's spelling, not the request's, so the comparisons with ".tar.gz" and the
    // local name do not depend on upper or lower case.
    imageSuffix = std::string(*suffix);
    if (ImageType == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL && imageSuffix != ".tar.gz")
        return {400, "Firmware upgrade package only support tar.gz."};
    const bool cdrom = isCdrom(TransferProtocol);
    std::string text = image;
    if (cdrom && text.front() != '/') text.insert(text.begin(), '/');
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return {400, "ImageURI is invalid."};
    const std::string server = text.substr(0, slash);
    ImageURI = text.substr(slash);
    upgradeFileInfo["image"] = "imageURI" + imageSuffix;
    // A CD-ROM has no server, so ServerIPAddress and ServerPort keep the values they had.
    if (cdrom) return {200, "checkImageFile return OK"};

    const ResultPair checked = TransferPortocol::checkServer(server, TransferProtocol.get<std::string>());
    if (checked.code != 200) return checked;
    // For a 200 answer the data holds the address first and the port second.
    ServerIPAddress = checked.data[0];
    ServerPort = checked.data[1];
    return {200, "checkImageFile return OK"};
}

// Keeps only the path of SignalURI. A server named in front of it is dropped, because
// constructUploadObj fetches all files from the one server taken from ImageURI.
ResultPair Upgrade::checkSignalFiles() {
    const bool cdrom = isCdrom(TransferProtocol);
    const auto path = remotePath(SignalURI.get<std::string>(), cdrom);
    if (!path) return {400, "SignalURI is invalid."};
    SignalURI = *path;
    const std::string lowered = lower(*path);
    // The suffix comes from the last path part alone, so a dot in a directory name does not count.
    // "/pkg.d/fw.tar.gz.asc" gives ".asc", and "/pkg.d/sign" is refused for having none.
    const std::string base = lowered.substr(lowered.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) return {400, "SignalURI is not effective."};
    checkSuffix = base.substr(dot);
    const std::string image = upgradeFileInfo["image"].get<std::string>();
    if (checkSuffix == AscType || checkSuffix == P7sType) {
        // The signature is stored under the image's full local name plus its own suffix, for
        // example "imageURI.zip.asc".
        upgradeFileInfo["signal"] = image + checkSuffix;
        return {200, "checkSignalFiles return OK"};
    }
    // Of the three signature kinds only this one needs a revocation list; for the others CrlURI is
    // neither checked nor downloaded.
    if (checkSuffix == CmsType) {
        const ResultPair crl = checkCrlURI();
        if (crl.code != 200) return crl;
        upgradeFileInfo["signal"] = image + checkSuffix;
        upgradeFileInfo["crl"] = image + ".crl";
        return {200, "checkSignalFiles return OK"};
    }
    return {400, "SignalURI only support .asc, .cms and .p7s file."};
}

// Reduces CrlURI to its path in the same way as SignalURI. Null and the empty text are told apart
// from a wrong type only by the message.
ResultPair Upgrade::checkCrlURI() {
    if (CrlURI.is_null() || (CrlURI.is_string() && CrlURI.get_ref<const std::string&>().empty()))
        return {400, "CrlURI can not be empty."};
    if (!CrlURI.is_string()) return {400, "CrlURI is invalid."};
    const auto path = remotePath(CrlURI.get<std::string>(), isCdrom(TransferProtocol));
    if (!path) return {400, "CrlURI is invalid."};
    CrlURI = *path;
    return {200, "checkCrlURI return OK"};
}

// A driver upgrade must have a parameter made of letters, digits, "_", "&", ".", "," and "-". For
// other types it is optional and its characters are not restricted here.
ResultPair Upgrade::checkParameter() {
    if (ImageType == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        static const Regex pattern(R"(^[&\w.,-]+$)");
        if (!Parameter.is_string() || !pattern.fullMatch(Parameter.get_ref<const std::string&>()))
            return {400, "Parameter is invalid."};
        return {200, "checkParameter return OK"};
    }
    if (Parameter.is_null()) return {200, "checkParameter return OK"};
    if (!Parameter.is_string()) return {400, "Parameter is invalid."};
    const std::string& text = Parameter.get_ref<const std::string&>();
    // An empty or blank text becomes null. execComponentScript then leaves the argument out
    // instead of handing the script an empty one.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) Parameter = nullptr;
    return {200, "checkParameter return OK"};
}

// Normalises "no activation" to null, the one form clearThreadProc tests for. "" and null
// therefore both lead to the clean-up without an activation.
ResultPair Upgrade::checkActiveMode() {
    if (ActiveMethod.is_null() || ActiveMethod == "") {
        ActiveMethod = nullptr;
        return {200, "checkActiveMode return OK"};
    }
    if (!isSupportedActiveMethod(ActiveMethod)) return {400, "ActiveMethod is invalid."};
    // The two reboot methods belong to Firmware_Shell packages only. clearThreadProc later starts
    // no activation for them.
    const bool firmwareMethod = ActiveMethod == UpgradeStatus::Command::m_WarmReboot ||
                                ActiveMethod == UpgradeStatus::Command::m_ColdReboot;
    if (firmwareMethod && ImageType != UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL)
        return {400, kelo::format("ImageType:%s does not support ActiveMethod:%s.", ImageType, ActiveMethod)};
    return {200, "checkActiveMode return OK"};
}

// Answers from this class's own list. AsyncUpgrade overrides it with a different one, so
// checkUpgradeParams can be shared by both.
bool Upgrade::isSupportedType(const Value& type) const { return contains(upgSupportType, type); }

bool Upgrade::isSupportedActiveMethod(const Value& method) const { return contains(upgActiveType, method); }

// At least one character, and only letters, digits, "_", "-", ":", "." and the blank. A value that
// is not a text fails as well.
bool Upgrade::checkFormat(const Value& text) {
    static const Regex pattern(R"(^[a-z0-9A-Z_\-:. ]+$)");
    return text.is_string() && pattern.fullMatch(text.get_ref<const std::string&>()).has_value();
}

// A quota that cannot be set is logged and otherwise ignored, so it never stops an upgrade.
void Upgrade::setCpuQuota(const std::string& quota) {
    if (!quota.empty() && !CpuQuota::isValid(quota)) {
        logger().error("cpu quota:%s is invalid", quota);
        return;
    }
    try {
        const ResultPair result = CpuQuota::apply(quota);
        if (result.code != 0) logger().error("set cpu quota result:%s, cpuQuota:%s", result.data, quota);
    } catch (const std::exception& e) {
        logger().error("set cpu quota error:%s, cpuQuota:%s", e.what(), quota);
    }
}

// Makes the request members readable as attributes. User and Password are left out of the list and
// should stay out when it grows.
void Upgrade::publishAttributes() {
    const std::pair<const char*, Value> fields[] = {
        {"ImageURI", ImageURI},           {"SignalURI", SignalURI},
        {"CrlURI", CrlURI},               {"ImageType", ImageType},
        {"TransferProtocol", TransferProtocol}, {"Parameter", Parameter},
        {"ActiveMethod", ActiveMethod},   {"DownloadViaTarn", DownloadViaTarn},
        {"AllowStop", AllowStop},         {"Name", Name},
        {"ServerIPAddress", ServerIPAddress}, {"ServerPort", ServerPort},
        {"imageSuffix", imageSuffix},     {"checkSuffix", checkSuffix},
        {"upgradeFileInfo", upgradeFileInfo}, {"TaskId", TaskId},
        {"osType", osType}};
    for (const auto& [name, value] : fields) setAttribute(name, value);
}

// Marks the slot, registers the upgrade and starts its thread. The status is set before the thread
// exists, because the caller's next request is judged by it. The object must be owned by a
// shared_ptr, or shared_from_this throws.
ResultPair Upgrade::upgradeProc() {
    UpgradeStatus::setProgressInfo(TaskId, nullptr, nullptr, nullptr, task_);
    UpgradeStatus::setStatus(UpgradeStatus::s_uploading, TaskId, task_);
    UpgradeStatus::setObjectAndType(nullptr, ImageType, TaskId);
    logger().info("Start upgrade. Request from server:%s, port:%s, image:%s, signature:%s, crl:%s, type:%s, "
                  "protocol:%s, parameter:%s, active method:%s, DownloadViaTarn:%s, AllowStop:%s.",
                  ServerIPAddress, ServerPort, ImageURI, SignalURI, CrlURI, ImageType, TransferProtocol, Parameter,
                  ActiveMethod, DownloadViaTarn, AllowStop);
    publishAttributes();
    std::shared_ptr<Upgrade> self = shared_from_this();
    {
        auto& w = workers();
        std::lock_guard lock(w.mutex);
        // Entered before the thread starts. Otherwise a thread that fails at once could erase its
        // entry first, and the one added afterwards would stay.
        w.execThread[TaskId] = self;
    }
    // The captured pointer keeps the upgrade alive after the request object has been released by
    // its owner.
    spawn([self] { self->execThreadProc(); });
    return {200, std::string(START_OK)};
}

// Creates the task and binds this object to it: TaskId names the slot and prefixPath the task's
// own directory. The slot and the count follow only when the task was accepted.
ResultPair Upgrade::applyForTask(std::string_view upgType, bool KeloStartUp) {
    // The stop callback is registered only for the JSON value true; null or the text "true" leave
    // the task without one.
    const Task::Created created = Task::createTaskObj(
        ImageType.is_string() ? ImageType.get<std::string>() : std::string(), KeloStartUp,
        AllowStop == true ? Task::StopCallback(&Upgrade::stopUpgrade) : nullptr);
    if (!created.ok()) {
        logger().error("Creating task for %r failed.", ImageType);
        return {created.code, created.message};
    }
    task_ = created.task;
    TaskId = task_->getTaskId();
    prefixPath = task_->getTaskLogPath();
    // The agent's own upgrade has a fixed slot, since after its restart setKeloUpgStatus looks for
    // the outcome under exactly that number.
    if (ImageType == UpgradeStatus::UPGRADE_TYPE_Kelo && TaskId != UpgradeStatus::KeloAsyncID)
        return {400, kelo::format("TaskId for Kelo is %d, not %d.", TaskId, UpgradeStatus::KeloAsyncID)};
    UpgradeStatus::createSlot(TaskId);
    // Raises the count that postRequest and activeUpgrade consult; clearUpgData lowers it again.
    setUpgTaskIncNum(upgType, 1);
    return {200, "Apply for task Successfully."};
}

ResultPair Upgrade::stopUpgrade() { return {400, "Stopping upgrade is not supported."}; }

// =============================================================== the thread

std::string Upgrade::getDownLoadUpgradePath() const {
    // Slot 0 and the agent's own upgrade use the fixed directory below the install root. Every
    // other task downloads below its own directory, so upgrades running side by side do not remove
    // each other's files.
    if (TaskId == 0 || ImageType == UpgradeStatus::UPGRADE_TYPE_Kelo) return installPath(std::string(UPGRADE_DIR));
    return prefixPath + "/upgrade";
}

// Judged by whether the directory exists afterwards, not by whether it was created, so one that is
// already there counts as success.
bool Upgrade::makeUpgradeDir(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) logger().error("Failed to make %s: %s", path, error.message());
    return std::filesystem::is_directory(path, error);
}

void Upgrade::removeDir(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        logger().info("%s is not a directory.", path);
        return;
    }
    std::filesystem::remove_all(path, error);
    if (error) logger().error("Failed to remove %s: %s", path, error.message());
}

// Needs upgradePath to be set. It hands the remote paths and the account to the download object
// and then turns ImageURI, SignalURI and CrlURI into local paths; the steps after the download
// rely on that, such as the removal of the package in execAndWatchUpgrade.
std::shared_ptr<Upload> Upgrade::constructUploadObj() {
    auto download = std::make_shared<Upload>();
    download->ServerIP = ServerIPAddress;
    download->ServerPort = ServerPort;
    download->setCredentials(User.is_string() ? User.get<std::string>() : std::string(),
                             Password.is_string() ? Password.get<std::string>() : std::string());
    download->TaskId = TaskId;
    download->setTaskObj(task_);
    download->dstPath = upgradePath;
    // The source and the destination list run in parallel: image, signature, then the revocation
    // list if there is one. A new file has to be added to both at the same position.
    download->srcURIList = {ImageURI.get<std::string>(), SignalURI.get<std::string>()};
    std::vector<std::string> local = {upgradePath + "/" + upgradeFileInfo["image"].get<std::string>(),
                                      upgradePath + "/" + upgradeFileInfo["signal"].get<std::string>()};
    if (checkSuffix == CmsType) {
        download->srcURIList.push_back(CrlURI.get<std::string>());
        local.push_back(upgradePath + "/" + upgradeFileInfo["crl"].get<std::string>());
    }
    download->dstURIList = local;
    // An ISO image counts with ratio 1, the archives with 4.
    download->compressRatio = endsWith(local[0], ".iso") ? 1 : 4;
    ImageURI = local[0];
    SignalURI = local[1];
    if (local.size() > 2) CrlURI = local[2];
    return download;
}

// Empties the download directory, builds the download object and runs the transfer on the calling
// thread. Its result is the result of the download.
ResultPair Upgrade::execUpload() {
    UpgradeStatus::setProgressInfo(TaskId, "0", "uploading.", "uploading.", task_);
    upgradePath = getDownLoadUpgradePath();
    // Leftovers of an earlier upgrade go first, so that no old file lies beside the new package.
    if (std::filesystem::exists(upgradePath)) removeDir(upgradePath);
    if (!makeUpgradeDir(upgradePath)) return {400, kelo::format("Creating upgrade path:%s failed.", upgradePath)};
    upload_ = constructUploadObj();
    // The account is the download object's now.
    Password = nullptr;
    // Only a request that leaves DownloadViaTarn out gets the default: true, except for
    // Firmware_Shell packages. An explicit false is kept.
    if (DownloadViaTarn.is_null()) DownloadViaTarn = ImageType != UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL;
    auto mark = std::make_shared<Upload::WorkerMark>();
    Upload::registerExecThread(TaskId, mark);
    // Clears the mark on every way out, exceptions included, so the registered entry does not go
    // on showing a live worker.
    struct Unmark {
        std::shared_ptr<Upload::WorkerMark> mark;
        ~Unmark() { mark->alive.store(false); }
    } unmark{mark};
    if (TransferProtocol == TransferPortocol::t_SFTP) return upload_->execSftpDownload(DownloadViaTarn == true);
    return upload_->execCdromDownload(upgradePath);
}

// The body of the upgrade thread: download, check, install, follow-up. Each stage runs only if the
// result is still 200, and an exception in any of them becomes a 400 result. clearThreadProc runs
// in every case, since without it the slot would never be freed.
void Upgrade::execThreadProc() {
    ResultPair result;
    bool needActive = false;
    try {
        result = execUpload();
        if (result.code == 200) {
            result = checkUpgradeFiles();
            if (result.code != 200) {
                logger().error("Check upgrade files failed, reason is %s", result.data);
                // The precise reason goes to the log only; the slot shows the general text.
                result = {400, std::string(CHECK_FILES_FAILED)};
            }
        }
        if (result.code == 200) {
            UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, TaskId, task_);
            UpgradeStatus::setProgressInfo(TaskId, "0", "upgrading", "upgrading", task_);
            result = execAndWatchUpgrade();
        }
        if (result.code == 200) {
            postSoftwareUpgrade();
            // Set last, so an exception in postSoftwareUpgrade also rules out the activation.
            needActive = true;
        }
    } catch (const std::exception& e) {
        result = {400, e.what()};
    }
    // Has its own try block, so that a failing hand-over does not keep the CPU quota from being
    // set again below.
    try {
        clearThreadProc(result, needActive);
    } catch (const std::exception& e) {
        logger().error("Upgrade hand-over failed: %s", e.what());
    }
    setCpuQuota(CommonMethods::getConfigValue("Kelo_System", ConstCommon::CPU_QUOTA).value_or(""));
}

// Closes the thread's part of the upgrade: shows a failure, chooses between activation and
// clean-up, starts the timer for it and drops the registrations. The timer holds its own
// reference, so the object outlives its entry in execThread.
void Upgrade::clearThreadProc(const ResultPair& result, bool needActive) {
    // No progress watch runs yet, so the failure is the slot's to show.
    if (result.code != 200) {
        logger().error("Upgrade failed: %s", result.data);
        // A detail already set is more precise and stays, such as the one watchKeloUpgradeStatus
        // found in the agent's upgrade log.
        if (detailInfo.empty()) detailInfo = result.message();
        UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, result.data, TaskId, task_, detailInfo);
    }
    const Value status = UpgradeStatus::getStatus(TaskId);
    // No activation after a failure, without a method, for the two reboot methods, or when the
    // upgrade already shows as finished. The last is the case for the agent's own upgrade, whose
    // watch sets that status itself.
    const bool noActivation = !needActive || ActiveMethod.is_null() ||
                              ActiveMethod == UpgradeStatus::Command::m_WarmReboot ||
                              ActiveMethod == UpgradeStatus::Command::m_ColdReboot ||
                              status == UpgradeStatus::s_finished;
    if (noActivation) {
        // Slot 0 keeps its result for clearTimeOut so that it can still be read. Other slots are
        // cleaned up at once.
        startTimer(TaskId == 0 ? std::chrono::seconds(UpgradeStatus::clearTimeOut) : std::chrono::seconds(0), false);
    } else {
        UpgradeStatus::setStatus(UpgradeStatus::s_tobeactived, TaskId, task_);
        // The slot shows "to be activated" for activeTimeOut before activeUpgrade runs.
        startTimer(std::chrono::seconds(UpgradeStatus::activeTimeOut), true);
    }
    // Gives up this upgrade's reference to the download object, which took over the account in
    // execUpload.
    upload_.reset();
    Upload::unregisterExecThread(TaskId);
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    w.execThread.erase(TaskId);
}

// Runs the activation or the clean-up after the delay on a thread of its own. When the service
// stops during the wait, neither of them runs. KeloStartUp matters only to the clean-up.
void Upgrade::startTimer(std::chrono::seconds delay, bool activate, bool KeloStartUp) {
    std::shared_ptr<Upgrade> self = shared_from_this();
    spawn([self, delay, activate, KeloStartUp] {
        if (!timerWait(delay)) return;
        if (activate) self->activeUpgrade();
        else self->clearUpgrade(KeloStartUp);
    }, true);
}

// True when the delay has run out and the caller may go on, false when a service stop ended it.
// This is the opposite sense of watchWait.
bool Upgrade::timerWait(std::chrono::seconds delay) { return !workers().stop.waitFor(clock(), delay); }

// True when the watch should end, be it by stopWatch or by the service stop. Only watchStop_ wakes
// the wait early, which is why a service stop also requests it for every registered upgrade.
bool Upgrade::watchWait(std::chrono::seconds delay) {
    return watchStop_.waitFor(clock(), delay) || workers().stop.requested();
}

// ============================================================ installation

void Upgrade::setLogPath() { logPath = TaskId == 0 ? installPath("log/tmp/log") : prefixPath + "/log"; }

// Starts each installation with an empty log directory: "log/tmp/log" for slot 0, otherwise "log"
// below the task directory. The watches find progress files by name in it, so files of an earlier
// run would be counted as progress of this one.
ResultPair Upgrade::createLogPath() {
    setLogPath();
    std::error_code error;
    if (std::filesystem::exists(logPath, error)) std::filesystem::remove_all(logPath, error);
    if (std::filesystem::exists(logPath, error)) return {400, "Failed to delete log path."};
    makeUpgradeDir(logPath);
    return {200, "Create log path successfully."};
}

std::string Upgrade::getKeloUpgradeLogPath() { return installPath("log/KeloUpgradeLog"); }

// Three times the package's TimeOut plus 600 seconds, but no less than LONG_COMMAND_TIMEOUT. A
// TimeOut of 1200 asks for 4200 seconds, while the watch gives up after 3600, so the watch reports
// the timeout before the script is ended.
double Upgrade::componentScriptTimeout() const {
    return std::max(LONG_COMMAND_TIMEOUT, 3.0 * static_cast<double>(TimeOut) + 600);
}

// Runs one install script so that a service stop can end it and a restart can recognise it. The
// process group is registered under the slot, and a record on disk exists from before the start
// until the script has ended by itself.
ResultPair Upgrade::execInstallScript(const Command& cmd, const std::string& description, double timeout) {
    auto& w = workers();
    auto group = std::make_shared<ChildGroup>();
    {
        std::lock_guard lock(w.mutex);
        w.scripts[TaskId] = group;
    }
    // Registered first: a stop from now on finds the group, one before it is
    // seen here.
    if (w.stop.requested()) group->end();
    // Recorded before it starts, so that no kill leaves a script running
    // unrecorded: a record without a process reads as interrupted.
    writeScriptRecord(0);
    // Stays 0 if the script never starts. removeScriptRecord(0) then matches the record written
    // above with process id 0.
    int64_t started = 0;
    CommandOptions options;
    options.timeout = timeout;
    options.group = group;
    options.onStarted = [this, &started](pid_t pid) {
        started = pid;
        writeScriptRecord(pid);
    };
    // Without a log directory the script still runs, only its output is not kept in a file.
    if (!logPath.empty() && makeUpgradeDir(logPath))
        options.outputFile = logPath + "/" + std::string(SCRIPT_OUTPUT_FILE);
    const ResultPair result = execCmd(cmd, description, false, options);
    {
        std::lock_guard lock(w.mutex);
        const auto it = w.scripts.find(TaskId);
        // Compared by group, so only this call's own registration is removed and never one that
        // has replaced it under the same slot.
        if (it != w.scripts.end() && it->second == group) w.scripts.erase(it);
    }
    // A script the stop ended keeps its record: the next start shows the
    // slot as interrupted.
    if (!group->ended()) removeScriptRecord(started);
    return result;
}

// Stores the process id together with the process's start time, since the id alone may be given to
// another process later. Before the start the time is normally empty, which recoverInstallScript
// reads as not running. A failure to write is only logged, and the installation goes on.
void Upgrade::writeScriptRecord(pid_t pid) const {
    const Value record{{"Slot", TaskId},
                       {"Type", ImageType},
                       {"Pid", static_cast<int64_t>(pid)},
                       {"StartTime", processStartTime(pid).value_or("")}};
    try {
        makeUpgradeDir(installPath(std::string(SCRIPT_RECORD_DIR)));
        // Read back only by a restart of the service on this boot, and
        // written while the script already runs: no flush to wait for. Only
        // the slot's own thread writes it.
        FileUtil::ReplaceOptions options;
        options.flush = false;
        FileUtil::replaceFile(scriptRecordPath(TaskId), toJsonText(record), options);
    } catch (const std::exception& e) {
        logger().error("Failed to record the install script of slot %d: %s", TaskId, e.what());
    }
}

// Removes the slot's record if it names this process. One with another process id belongs to a
// different script and stays. An unreadable record is removed as well, because it can tell a
// restart nothing.
void Upgrade::removeScriptRecord(int64_t pid) const {
    const std::string path = scriptRecordPath(TaskId);
    try {
        const std::optional<Value> record = JsonFile::load(path);
        if (record && record->is_object() && record->value("Pid", Value()) != pid) return;
    } catch (const std::exception& e) {
        logger().error("The install script record %s is unreadable: %s", path, e.what());
    }
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) logger().error("Failed to remove %s: %s", path, error.message());
}

// The signals of an earlier watch are cleared before the thread starts, or it would end at once.
// That earlier watch must have been joined: assigning to a joinable std::thread terminates the
// process.
void Upgrade::startWatch(std::function<void()> body) {
    stopWatchThread.store(false);
    watchStop_.reset();
    watchThread_ = std::thread(std::move(body));
}

// Does nothing without a running watch, so the destructor may call it again. It must not be called
// from the watch thread, which would then wait for itself.
void Upgrade::stopWatch() {
    if (!watchThread_.joinable()) return;
    // The flag is set before the wait is ended, so the woken watch already sees it.
    stopWatchThread.store(true);
    watchStop_.request();
    watchThread_.join();
}

// Prepares the package, starts the watch that fits its type and runs the installation.
// Firmware_Shell packages skip the preparation and get a watch without a time limit or progress
// files. The agent's own upgrade gets no watch here. The outcome is read from upgradeErrorCode,
// not from a return value.
ResultPair Upgrade::execAndWatchUpgrade() {
    if (ImageType != UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) {
        // Each step works on what the one before has left, so the first failure ends the sequence.
        for (auto step : {&Upgrade::unzipFile, &Upgrade::checkUpgScript, &Upgrade::checkPkgPlatform}) {
            const ResultPair result = (this->*step)();
            if (result.code != 200) return result;
        }
        std::error_code error;
        // The package is no longer needed once it is unpacked, and removing it frees the space
        // before the installation. remove also answers false for a file that is not there; either
        // way only a log entry follows.
        if (!std::filesystem::remove(ImageURI.get<std::string>(), error) || error)
            logger().error("Delete original upgrade file failed.");
        if (ImageType == UpgradeStatus::UPGRADE_TYPE_Kelo) {
            // The agent's upgrade is judged by phrases in this file, so a success text of an
            // earlier run must not be found in it.
            const std::string keloLog = getKeloUpgradeLogPath();
            if (std::filesystem::exists(keloLog, error) && !std::filesystem::remove(keloLog, error))
                logger().error("Failed to delete %s: %s", keloLog, error.message());
        } else {
            const ResultPair created = createLogPath();
            if (created.code != 200) return created;
            if (ImageType == UpgradeStatus::UPGRADE_TYPE_DRIVER) startWatch([this] { watchDrvUpgradeStatus(); });
            else startWatch([this, limit = 3 * TimeOut] { watchUpgradeStatus(limit, false); });
        }
    } else {
        startWatch([this] { watchUpgradeStatus(0, true); });
    }
    execUpgrade();
    if (upgradeErrorCode.load() != 0) return {400, upgradeErrorMsg};
    return {200, "Execute upgrade successfully."};
}

void Upgrade::execUpgrade() {
    // The message is set before the code, because the watch reads the message once it sees a code
    // other than 0. The watch is joined last, so its closing report already shows this outcome.
    upgradeErrorMsg = "Execute upgrade failed.";
    upgradeErrorCode.store(1);
    stopWatch();
}

// Runs the component scripts one after another and stops at the first failure. Neither packageNum
// nor the list of scripts is exceeded, and an installFile that is not an array counts as no
// scripts.
void Upgrade::execComponentScript() {
    const Value scripts = installFile.is_array() ? installFile : Value::array();
    for (int64_t i = 0; i < packageNum && i < static_cast<int64_t>(scripts.size()); ++i) {
        Command cmd{scripts[i].get<std::string>()};
        if (!Parameter.is_null()) cmd.push_back(Parameter.get<std::string>());
        // The log directory is always the last argument. With a parameter the script gets
        // "parameter, directory", without one only the directory.
        cmd.push_back(logPath);
        const ResultPair result = execInstallScript(cmd, "Execute component script", componentScriptTimeout());
        if (result.code != 200) {
            const Value status = result.data[0];
            upgradeErrorMsg = kelo::format("Execute upgrade failed, error code:%s.", status);
            // A failed run must not leave 0 here, as 0 means success to everyone who reads the
            // code. A status that is 0 or no integer is therefore stored as 1.
            upgradeErrorCode.store(status.is_number_integer() && status.get<int64_t>() != 0 ? status.get<int64_t>() : 1);
            return;
        }
    }
}

namespace {

// Clears the end-of-file state and goes back to the start, so a stream that stays open can be read
// again in each poll. A last line without a line break is returned too, even if the script is
// still writing it.
std::vector<std::string> readLines(std::istream& in) {
    in.clear();
    in.seekg(0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Takes an integer or a text that is a number to its end: "12" gives 12, "12a" gives nothing. An
// empty text and an overflow make stoll throw and give nothing as well.
std::optional<int64_t> wholeNumber(const Value& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_string()) {
        try {
            size_t used = 0;
            const int64_t n = std::stoll(value.get<std::string>(), &used);
            if (used == value.get_ref<const std::string&>().size()) return n;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// The driver files hold the inside of a JSON object on each line. The line "File": "a" is read as
// {"File": "a"}; a line written only in part fails to parse and gives nothing.
std::optional<Value> braced(const std::string& line) {
    auto parsed = parseJsonText("{" + line + "}");
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

}  // namespace

// Polls the driver installer's progress and result files every five seconds and publishes what
// they say. The last progress line gives percentage and message; the result lines, once there are
// any, replace the message as the log. An exception makes the whole upgrade fail through
// upgradeErrorCode.
void Upgrade::watchDrvUpgradeStatus() {
    Value progress = "0";
    Value log = nullptr;
    std::ifstream progressFile;
    bool complete = false;
    try {
        const std::string progressPath = logPath + "/" + std::string(UpgradeStatus::progressName);
        const std::string resultPath = logPath + "/" + std::string(UpgradeStatus::resultName);
        for (;;) {
            // Read once at the start of the pass. When the stop is already requested, the pass
            // does not wait but reads the files one last time, unless the progress is already
            // complete.
            const bool last = stopWatchThread.load();
            if (last && complete) break;
            if (!last) watchWait(std::chrono::seconds(5));
            // The installer creates the file some time after the watch has begun. Once opened, it
            // stays open and is read from the start in each pass.
            if (!progressFile.is_open() && std::filesystem::exists(progressPath)) progressFile.open(progressPath);
            if (progressFile.is_open()) {
                const std::vector<std::string> lines = readLines(progressFile);
                // A file with fewer than two lines is not evaluated, so a result file is not
                // looked at before then either.
                if (lines.size() >= 2) {
                    Value message = nullptr;
                    const auto record = braced(lines.back());
                    if (record && record->contains("File")) {
                        const std::string name = toDisplayText(record->value("DriverName", Value("")));
                        message = kelo::format("%s is upgrading.", name);
                        // Filled apart: built from a ?: with nullopt they draw a false
                        // -Wmaybe-uninitialized (GCC 12, -O3).
                        std::optional<int64_t> total;
                        if (record->contains("Total")) total = wholeNumber((*record)["Total"]);
                        std::optional<int64_t> index;
                        if (record->contains("Process")) index = wholeNumber((*record)["Process"]);
                        if (!record->contains("Total")) {
                            logger().error("Get upgrade progress failed because of totalFiles is none.");
                        } else if (total && (*total == 0 || (index && *index + 1 >= *total))) {
                            progress = 100;
                            message = "Upgrade completely.";
                            complete = true;
                        } else if (total && index) {
                            // Rounded to two decimals: Total 8 and Process 2 give 37.5, Total 3
                            // and Process 0 give 33.33.
                            progress = std::round(static_cast<double>(*index + 1) * 100.0 /
                                                  static_cast<double>(*total) * 100.0) / 100.0;
                        }
                        log = message;
                    }
                    std::ifstream results(resultPath);
                    if (results) {
                        const std::vector<std::string> resultLines = readLines(results);
                        if (!resultLines.empty()) {
                            Value indexed = Value::object();
                            for (size_t i = 0; i < resultLines.size(); ++i) {
                                const auto entry = braced(resultLines[i]);
                                if (!entry) {
                                    logger().error("Result line %d is not an object: %s", i + 1, resultLines[i]);
                                    // The lines before this one are kept. Since the file is read
                                    // again from the start, a line that was only partly written is
                                    // picked up by a later pass.
                                    break;
                                }
                                indexed["Index_" + std::to_string(i + 1)] = *entry;
                            }
                            log = indexed;
                        }
                    }
                    // No new message, but results to show: the message the slot already shows is
                    // used again, so that publishing the log does not blank it.
                    if (message.is_null() && log.is_object()) {
                        const Value shown = UpgradeStatus::getUpgradeInfo(TaskId);
                        message = shown.is_object() ? shown.value("Message", Value("")) : Value("");
                    }
                    if (!message.is_null()) UpgradeStatus::setProgressInfo(TaskId, progress, message, log, task_);
                }
            }
            if (last || stopWatchThread.load()) break;
        }
    } catch (const std::exception& e) {
        logger().error("Get upgrade progress failed: %s", e.what());
        upgradeErrorCode.store(1);
        upgradeErrorMsg = "Get upgrade progress failed.";
    }
    if (progressFile.is_open()) logger().info("Driver progress at the end: %s", readLines(progressFile));
    // Reached after an exception as well, so the slot gets its closing status in either case.
    watchUpgradeOverSet(false, false, progress, log);
}

// Averages the progress files of the components every five seconds and publishes the value. A
// timeOut of 0 means no limit. With isPlugin no files are read and the progress stays at 0 until
// the end.
void Upgrade::watchUpgradeStatus(int64_t timeOut, bool isPlugin) {
    // The monotonic clock is used so that a change of the system time neither shortens nor extends
    // the limit.
    const Clock::SteadyTime began = clock().monotonic();
    Value progress = 0;
    Value log = nullptr;
    bool timedOut = false;
    // The last accepted record of each component, kept between the polls so that an unreadable
    // line does not lose what was known.
    std::map<std::string, Value> records;
    try {
        for (;;) {
            const bool last = stopWatchThread.load();
            if (last && progress == 100) break;
            if (!last) watchWait(std::chrono::seconds(5));
            // calcProgress: the counted records of the component files.
            double sum = 0;
            Value counted = Value::array();
            bool any = false;
            if (!isPlugin) {
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator(logPath, error)) {
                    const std::string file = entry.path().filename().string();
                    // "progress_net.txt" is kept under the name "net", "progress.txt" under
                    // "progress". Files that do not start with "progress" or end with ".txt" are
                    // passed over.
                    if (file.rfind("progress", 0) != 0 || !endsWith(file, ".txt")) continue;
                    any = true;
                    std::string name = file.substr(0, file.size() - 4);
                    if (name.rfind("progress_", 0) == 0) name = name.substr(9);
                    auto [it, fresh] = records.try_emplace(name, Value{{"message", ""}, {"progress", 0}});
                    Value& record = it->second;
                    // A component at 100 is finished and its file is not read again.
                    if (record["progress"] != 100) {
                        std::ifstream in(entry.path());
                        const std::vector<std::string> lines = readLines(in);
                        const auto read = lines.empty() ? std::nullopt : parseJsonText(lines.back());
                        if (read && read->is_object() && read->contains("message") && read->contains("progress")) {
                            if (!(*read)["progress"].is_number()) throw std::runtime_error("progress is not a number");
                            // A lower value than the one known is ignored, so a component never
                            // falls back. An equal value is taken, as its message may be new.
                            if ((*read)["progress"].get<double>() >= record["progress"].get<double>()) record = *read;
                        }
                    }
                    sum += record["progress"].get<double>();
                    counted.push_back(record.dump());
                }
            }
            // Divided by the number of packages, not of files, so components that have not started
            // count as 0. With packageNum 2, one file at 100 and one at 50 give 75; the first file
            // alone gives 50.
            const double poll = isPlugin || !any || packageNum == 0 ? 0 : sum / static_cast<double>(packageNum);
            if (poll > progress.get<double>()) progress = poll;
            log = counted;
            UpgradeStatus::setProgressInfo(TaskId, progress, "Upgrading", log, task_);
            // Ends only the watch. The script runs on under its own, longer limit from
            // componentScriptTimeout.
            if (timeOut > 0 && clock().monotonic() - began >= std::chrono::seconds(timeOut)) {
                timedOut = true;
                break;
            }
            if (last || stopWatchThread.load()) break;
        }
    } catch (const std::exception& e) {
        logger().error("Get upgrade progress failed: %s", e.what());
        upgradeErrorCode.store(1);
        upgradeErrorMsg = "Get upgrade progress failed.";
    }
    watchUpgradeOverSet(timedOut, isPlugin, progress, log);
}

// Publishes how the watch ended. An error code goes before the timeout, so a script that failed
// shows its own message even if the time had run out too.
void Upgrade::watchUpgradeOverSet(bool timedOut, bool isPlugin, const Value& progress, const Value& log) {
    // A watch ended by the service's stop says nothing of the script, which
    // may still run; the next start's check cleans up.
    if (workers().stop.requested()) return;
    Value shown = progress;
    Value message;
    if (upgradeErrorCode.load() == 0 && timedOut) {
        UpgradeStatus::setStatus(UpgradeStatus::s_error, TaskId, task_);
        message = "Upgrade timeout.";
    } else if (upgradeErrorCode.load() == 0) {
        // A plugin watch leaves the status alone and sets only the progress and the message.
        if (!isPlugin) UpgradeStatus::setStatus(UpgradeStatus::s_tobeactived, TaskId, task_);
        // Success shows 100 even if the files were last read at a lower value. After a failure or
        // a timeout the last known progress stays visible.
        shown = 100;
        message = "Upgrade successfully.";
    } else {
        UpgradeStatus::setStatus(UpgradeStatus::s_error, TaskId, task_);
        message = upgradeErrorMsg;
    }
    UpgradeStatus::setProgressInfo(TaskId, shown, message, log, task_);
}

// ================================================== activation and clean-up

void Upgrade::activeUpgrade() {
    try {
        const int64_t running = getUpgTaskNum();
        // A restart of the host would cut off other upgrades. An asynchronous upgrade is itself in
        // the count, so 1 means that no other one runs. The remaining methods are not held back by
        // running tasks.
        if ((ActiveMethod == UpgradeStatus::Command::m_OSRestart ||
             ActiveMethod == UpgradeStatus::Command::m_ServerRestart) &&
            running > 1) {
            const std::string text = kelo::format(
                "%s AsynchronousUpdate tasks are running, try to active through EffectiveUpdate URI later.", running);
            UpgradeStatus::setStatus(UpgradeStatus::s_error, TaskId, task_);
            UpgradeStatus::setProgressInfo(TaskId, "0", text, text, task_);
        } else {
            UpgradeStatus::setStatus(UpgradeStatus::s_activing, TaskId, task_);
            UpgradeStatus::setProgressInfo(TaskId, "0", "activing", "activing", task_);
            const ResultPair result = execActive(ActiveMethod);
            if (result.code != 200) {
                UpgradeStatus::setStatus(UpgradeStatus::s_error, TaskId, task_);
                UpgradeStatus::setProgressInfo(TaskId, "0", result.data, result.data, task_);
            } else {
                UpgradeStatus::setProgressInfo(TaskId, "100", result.data, result.data, task_);
            }
        }
    } catch (const std::exception& e) {
        logger().error("Failed to activate upgrade, message: %s", e.what());
    }
    startTimer(TaskId == 0 ? UpgradeStatus::clearTimeOut : std::chrono::seconds(0), false);
}

ResultPair Upgrade::execActive(const Value& method) {
    return {400, kelo::format("Method execActive hasn't been implemented yet. ActiveMethod %r is not supported.",
                              method)};
}

// Removes the files and frees the slot. The slot is set to done only after the files are gone,
// because from then on postRequest admits a new upgrade, which may use the same download
// directory.
void Upgrade::clearUpgrade(bool KeloStartUp) {
    try {
        // Empty when this object never downloaded anything, as after a restart of the service. The
        // directory then follows from TaskId, ImageType and prefixPath.
        if (upgradePath.empty()) upgradePath = getDownLoadUpgradePath();
        std::error_code error;
        if (std::filesystem::is_directory(upgradePath, error)) removeDir(upgradePath);
        const std::string keloLog = getKeloUpgradeLogPath();
        if (std::filesystem::is_regular_file(keloLog, error)) std::filesystem::remove(keloLog);
    } catch (const std::exception& e) {
        logger().error("Clear upgrade files failed. %s", e.what());
    }
    if (task_) clearUpgData();
    UpgradeStatus::setStatus(UpgradeStatus::s_done, TaskId, task_);
    // After a restart through the agent's own upgrade the object normally has the slot
    // KeloAsyncID, freed above. Slot 0 shows the same result and keeps it for clearTimeOut; a
    // service stop during the wait leaves it as it is.
    if (KeloStartUp && timerWait(UpgradeStatus::clearTimeOut)) UpgradeStatus::setStatus(UpgradeStatus::s_done, 0);
}

// Needs task_, which clearUpgrade checks. Finishes the task, lowers the counter and takes the
// package's names off the list of software being upgraded.
void Upgrade::clearUpgData() {
    try {
        task_->finishTask();
        setUpgTaskIncNum(ImageType.is_string() ? ImageType.get<std::string>() : std::string(), -1);
        if (ImageType == UpgradeStatus::UPGRADE_TYPE_SOFTWARE && Name.is_array()) {
            updateUpgTaskColl([this](Value& dict) {
                Value& upgrading = dict["Software"]["Name"];
                for (const Value& name : Name) {
                    const auto it = std::find(upgrading.begin(), upgrading.end(), name);
                    // Removes one entry per name, so an equal name entered by another task stays
                    // in the list.
                    if (it != upgrading.end()) upgrading.erase(it);
                }
            });
        }
    } catch (const std::exception& e) {
        logger().error("clearUpgData failed. %s", e.what());
    }
}

// ======================================================= the agent's upgrade

bool Upgrade::getProcessByCmdLine(const std::string& text) {
    return CommandManage::execCommand({"pgrep", "-f", text}).code == 0;
}

// Follows the agent's own upgrade from outside: by whether the script's process exists and by the
// phrases in its log. At most 60 polls five seconds apart are made, about five minutes. A success
// sets the finished status, on which clearThreadProc skips the activation.
void Upgrade::watchKeloUpgradeStatus(const std::string& scriptPath) {
    int64_t code = 1;
    std::string message(UpgradeStatus::KeloUpgradeFailed);
    std::string detail;
    int polls = 60;
    int misses = 0;
    try {
        while (polls > 0) {
            if (getProcessByCmdLine(scriptPath)) {
                misses = 0;
            } else if (++misses > 3) {
                break;
            }
            --polls;
            if (!timerWait(std::chrono::seconds(5))) break;
            const auto text = FileUtil::readBytes(getKeloUpgradeLogPath());
            // The script has not written its log yet; the poll still counts.
            if (!text) continue;
            const auto finished = [&](std::string_view phrase) {
                code = 0;
                message = std::string(phrase);
                UpgradeStatus::setStatus(UpgradeStatus::s_finished, TaskId, task_);
                UpgradeStatus::setProgressInfo(TaskId, 100, message, message, task_);
            };
            if (text->find(UpgradeStatus::KeloUpgradeSuccessFlag) != std::string::npos) {
                finished(UpgradeStatus::KeloUpgradeSuccessFlag);
                break;
            }
            if (text->find(UpgradeStatus::KeloUpgradeVerNoChange) != std::string::npos) {
                finished(UpgradeStatus::KeloUpgradeVerNoChange);
                break;
            }
            if (text->find(UpgradeStatus::KeloUpgradeFailed) != std::string::npos) {
                code = 1;
                if (text->find(UpgradeStatus::NotAllowedUpgrade) != std::string::npos)
                    detail = std::string(UpgradeStatus::NotAllowedUpgrade);
                break;
            }
        }
    } catch (const std::exception& e) {
        logger().error("Get upgrade progress failed: %s", e.what());
        code = 1;
        message = "Get upgrade progress failed.";
    }
    if (polls == 0 && code != 0) {
        UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, UpgradeStatus::KeloUpgradeTimeout, TaskId, task_);
    } else if (code != 0) {
        UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, message, TaskId, task_, detail.empty() ? message : detail);
    }
    // Handed to clearThreadProc, which shows detailInfo in place of the general message. The code
    // is stored last, after the texts that belong to it.
    if (code != 0) {
        upgradeErrorMsg = message;
        detailInfo = detail;
    }
    upgradeErrorCode.store(code);
}

// Returns without waiting for scripts left over from before the restart. Polling and clean-up run
// on timer threads.
Value Upgrade::startRequest(const CallArgs&) {
    // A start after a stop of the same process runs its timers again.
    workers().stop.reset();
    // A recorded script of slot 0 decides that slot; its download directory
    // may still be in use.
    if (!recoverInstallScripts()) startUpCheckKeloUpgrade(getKeloUpgradeLogPath());
    return ResultPair(200, "OK").toValue();
}

// Goes through all script records and answers whether a valid one belonged to slot 0. A directory
// that does not exist gives no records and so false.
bool Upgrade::recoverInstallScripts() {
    bool slotZero = false;
    std::vector<std::filesystem::path> records;
    std::error_code error;
    std::filesystem::directory_iterator it(installPath(std::string(SCRIPT_RECORD_DIR)), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // The file layer's own lock and temporaries, which it clears itself.
        const std::string name = it->path().filename().string();
        // The paths are collected first because handling a record may delete its file, which
        // should not happen while the directory is being read.
        if (!name.empty() && name[0] != '.' && name[0] != '~') records.push_back(it->path());
    }
    for (const std::filesystem::path& file : records) {
        try {
            // The call stands on the left so that it runs for every record; the other way round, a
            // first hit on slot 0 would skip the rest.
            slotZero = recoverInstallScript(file) || slotZero;
        } catch (const std::exception& e) {
            logger().error("Check of the install script record %s failed: %s", file.string(), e.what());
        }
    }
    return slotZero;
}

// Settles one record. A script that no longer runs gets its slot marked as interrupted; one that
// still runs is shown as upgrading and polled until it ends. Returns true only for a valid record
// of slot 0.
bool Upgrade::recoverInstallScript(const std::filesystem::path& file) {
    const std::string path = file.string();
    std::optional<Value> record;
    try {
        record = JsonFile::load(path);
    } catch (const std::exception& e) {
        logger().error("The install script record %s is unreadable: %s", path, e.what());
    }
    const Value slot = record && record->is_object() ? record->value("Slot", Value()) : Value();
    // The file name has to agree with the slot: a record with Slot 3 is accepted only as "3.json".
    // Anything else is deleted, so it does not come up again at each start.
    if (!slot.is_number_integer() || slot.get<int64_t>() < 0 ||
        file.filename() != std::to_string(slot.get<int64_t>()) + ".json") {
        logger().error("Dropped the install script record %s: %s", path, record.value_or(Value()));
        std::error_code error;
        std::filesystem::remove(file, error);
        return false;
    }
    // A new object takes over the slot, because the one that started the script ended with the
    // earlier process. It has no task_, so clearUpgData does not run for it and the count is kept
    // through countedOldScript_.
    auto old = std::make_shared<Upgrade>();
    old->TaskId = slot.get<int64_t>();
    old->ImageType = record->value("Type", Value());
    // Where the clean-up finds the slot's download directory.
    old->prefixPath = installPath(std::string(Task::TASKS_DIR) + "/" + std::to_string(old->TaskId));
    const Value pid = record->value("Pid", Value());
    const int64_t scriptPid = pid.is_number_integer() ? pid.get<int64_t>() : 0;
    const Value startTime = record->value("StartTime", Value());
    const std::string recordedStart = startTime.is_string() ? startTime.get<std::string>() : std::string();
    if (old->TaskId != 0) UpgradeStatus::createSlot(old->TaskId);
    UpgradeStatus::setObjectAndType(nullptr, old->ImageType, old->TaskId);
    // The same process id with a different start time is another process that got the number
    // later. An empty recorded time never counts as alive.
    const auto lives = [scriptPid, recordedStart] {
        return !recordedStart.empty() && processStartTime(scriptPid) == recordedStart;
    };
    if (!lives()) {
        if (scriptPid <= 0) {
            logger().error("The install script of slot %d had not started when the service stopped.", old->TaskId);
        } else {
            logger().error("The install script of slot %d (process %d) ended while the service was down.",
                           old->TaskId, scriptPid);
        }
        old->endOldScript(scriptPid);
        return old->TaskId == 0;
    }
    logger().warning("The install script of slot %d (process %d) still runs from before the restart.",
                     old->TaskId, scriptPid);
    // An upgrading slot 0 makes postRequest refuse new requests. For other slots the counter
    // raised below has the same effect.
    UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, old->TaskId);
    UpgradeStatus::setProgressInfo(old->TaskId, nullptr, std::string(OLD_SCRIPT_RUNNING),
                                   std::string(OLD_SCRIPT_RUNNING));
    if (old->TaskId != 0) {
        setUpgTaskIncNum(old->ImageType.is_string() ? old->ImageType.get<std::string>() : std::string(), 1);
        old->countedOldScript_ = true;
    }
    // Not the service's child: its end is seen by polling. A stop ends
    // the poll and leaves the record to the next start.
    spawn([old, lives, scriptPid] {
        while (lives()) {
            if (!timerWait(std::chrono::seconds(5))) {
                old->uncountOldScript();
                return;
            }
        }
        old->endOldScript(scriptPid);
    }, true);
    return old->TaskId == 0;
}

// Called both when the script ends and when a stop ends the polling. The flag makes sure the count
// is lowered once, and only if it was raised.
void Upgrade::uncountOldScript() {
    if (!countedOldScript_) return;
    setUpgTaskIncNum(ImageType.is_string() ? ImageType.get<std::string>() : std::string(), -1);
    countedOldScript_ = false;
}

// The result of the script cannot be known any more, so the slot shows an error even if the
// installation went through. The record goes afterwards, and the timer frees the slot.
void Upgrade::endOldScript(int64_t pid) {
    UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, std::string(SCRIPT_INTERRUPTED), TaskId, nullptr,
                               std::string(SCRIPT_INTERRUPTED));
    uncountOldScript();
    removeScriptRecord(pid);
    startTimer(TaskId == 0 ? UpgradeStatus::clearTimeOut : std::chrono::seconds(0), false);
}

// An upgrade of the agent restarts the service, so its outcome is read here from the log it left
// behind. The existence of the file is the sign that there was one. The clean-up is started in
// both cases and also removes an old download directory.
void Upgrade::startUpCheckKeloUpgrade(const std::string& logFile) {
    try {
        const auto text = FileUtil::readBytes(logFile);
        if (!text) {
            logger().info("No execute Kelo upgrade.");
        } else {
            isKeloRestart_ = true;
            // Set before the statuses, because applyForTask creates the task from ImageType.
            ImageType = UpgradeStatus::UPGRADE_TYPE_Kelo;
            // Slot 0 comes first: the second call goes through applyForTask, which moves this
            // object to the slot KeloAsyncID.
            setKeloUpgStatus(*text, 0);
            setKeloUpgStatus(*text, UpgradeStatus::KeloAsyncID);
        }
    } catch (const std::exception& e) {
        logger().error("Check of the agent upgrade at start failed: %s", e.what());
    }
    startTimer(std::chrono::seconds(0), false, isKeloRestart_);
}

// Turns the log text into a status for one slot. The message names the outcome, and the log shows
// a more precise reason if the text holds one. Without any known phrase the status is left as it
// was.
void Upgrade::setKeloUpgStatus(const std::string& text, int64_t slot) {
    std::shared_ptr<Task> task;
    // Only the asynchronous slot has a task behind it; for slot 0 the pointer stays null.
    if (slot == UpgradeStatus::KeloAsyncID) {
        const ResultPair applied = applyForTask(UpgradeStatus::UPGRADE_TYPE_Kelo, true);
        if (applied.code != 200) {
            logger().error("Apply task for Kelo failed:%s.", applied.data);
            return;
        }
        task = task_;
    }
    UpgradeStatus::setObjectAndType(nullptr, UpgradeStatus::UPGRADE_TYPE_Kelo, slot);
    std::string detail;
    // The first phrase found wins, so the order of this list is the order of importance.
    for (std::string_view phrase :
         {UpgradeStatus::NoSpaceLeftInfo, UpgradeStatus::NeedRebootInfo, UpgradeStatus::NotAllowedUpgrade}) {
        if (text.find(phrase) != std::string::npos) {
            detail = std::string(phrase);
            break;
        }
    }
    const auto has = [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
    const auto show = [&](std::string_view status, const Value& progress, std::string_view message,
                          std::string_view log) {
        UpgradeStatus::setStatus(status, slot, task);
        UpgradeStatus::setProgressInfo(slot, progress, std::string(message), std::string(log), task);
    };
    // Success is looked for before failure, in the same order as in watchKeloUpgradeStatus, so
    // both read a log with several phrases alike.
    if (has(UpgradeStatus::KeloUpgradeSuccessFlag)) {
        show(UpgradeStatus::s_finished, 100, UpgradeStatus::KeloUpgradeSuccessFlag,
             detail.empty() ? UpgradeStatus::KeloUpgradeSuccessFlag : std::string_view(detail));
    } else if (has(UpgradeStatus::KeloUpgradeVerNoChange)) {
        show(UpgradeStatus::s_finished, 100, UpgradeStatus::KeloUpgradeVerNoChange, UpgradeStatus::KeloUpgradeVerNoChange);
    } else if (has(UpgradeStatus::KeloUpgradeFailed)) {
        show(UpgradeStatus::s_error, nullptr, UpgradeStatus::KeloUpgradeFailed,
             detail.empty() ? UpgradeStatus::KeloUpgradeFailed : std::string_view(detail));
    } else if (has(UpgradeStatus::KeloUpgradeNoSupport)) {
        show(UpgradeStatus::s_error, nullptr, UpgradeStatus::KeloUpgradeNoSupport, UpgradeStatus::KeloUpgradeNoSupport);
    }
}

// ================================================================ counters

std::mutex& Upgrade::taskNumLock() {
    // Guards the counters only; the collection of names has its own lock. Created at the first
    // call, which the language makes free of races.
    static std::mutex lock;
    return lock;
}

std::mutex& Upgrade::taskCollLock() {
    static std::mutex lock;
    return lock;
}

Value& Upgrade::upgTaskCollDict() {
    static Value dict = emptyTaskColl();
    return dict;
}

Upgrade::TaskCounters& Upgrade::counters() {
    static TaskCounters instance;
    return instance;
}

// Answers [200, true] when a stop is allowed: nothing is being upgraded, or only the agent itself.
// A running slot 0 decides alone, before the counters are looked at.
Value Upgrade::isUpgAllowStop() {
    const Value slot = UpgradeStatus::getUpgradeInfo(0);
    if (slot.is_object() && slot.value("Status", Value()) == UpgradeStatus::s_upgrading) {
        return Value::array({200, slot.value("Type", Value()) == UpgradeStatus::UPGRADE_TYPE_Kelo});
    }
    // One copy taken under the lock, so the number and the flag belong to the same moment.
    const TaskCounters c = getUpgTaskCounters();
    const int64_t running = c.upgTaskNum;
    const bool keloUpgrading = c.KeloIsUpgrading;
    if (running <= 0) return Value::array({200, true});
    return Value::array({200, running == 1 && keloUpgrading});
}

// num is 1 at the start of a task and -1 at its end. The total always changes; drivers and
// Firmware_Shell also have a count of their own, while the agent's upgrade has only a flag, set by
// 1 and cleared by -1.
void Upgrade::setUpgTaskIncNum(std::string_view upgType, int64_t num) {
    std::lock_guard lock(taskNumLock());
    TaskCounters& c = counters();
    c.upgTaskNum += num;
    if (upgType == UpgradeStatus::UPGRADE_TYPE_Kelo) c.KeloIsUpgrading = num > 0;
    else if (upgType == UpgradeStatus::UPGRADE_TYPE_DRIVER) c.drvTaskNum += num;
    else if (upgType == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) c.fpgaTaskNum += num;
}

int64_t Upgrade::getUpgTaskNum() {
    std::lock_guard lock(taskNumLock());
    return counters().upgTaskNum;
}

Upgrade::TaskCounters Upgrade::getUpgTaskCounters() {
    std::lock_guard lock(taskNumLock());
    return counters();
}

void Upgrade::setClockForTest(Clock* clock) { workers().clock.store(clock); }

// Stops all waits and returns when no thread is left. Unlike stopRequest it does not end the
// install scripts, so it may take as long as they do. At the end the stop is taken back and new
// timers run normally.
void Upgrade::waitForThreads() {
    auto& w = workers();
    w.stop.request();
    {
        // The watches end at once; their upgrade threads still wait for
        // their scripts.
        std::lock_guard lock(w.mutex);
        for (auto& [slot, upgrade] : w.execThread) {
            upgrade->stopWatchThread.store(true);
            upgrade->watchStop_.request();
        }
    }
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> threads;
    // Repeated because a joined thread may have started another one, as clearThreadProc does with
    // its timer. The lists are emptied under the lock but joined without it, since such a thread
    // needs the lock in spawn.
    for (;;) {
        {
            std::lock_guard lock(w.mutex);
            threads.swap(w.threads);
            threads.splice(threads.end(), w.timers);
        }
        if (threads.empty()) break;
        for (auto& [alive, thread] : threads) thread.join();
        threads.clear();
    }
    w.stop.reset();
}

// Ends the timers and watches, then the install scripts. Only the timers are joined here; the
// upgrade threads stay in their list.
Value Upgrade::stopRequest(const CallArgs&) {
    auto& w = workers();
    w.stop.request();
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> timers;
    {
        std::lock_guard lock(w.mutex);
        // A watch waits on its upgrade's own signal, so the general stop alone would be noticed
        // only after up to five seconds.
        for (auto& [slot, upgrade] : w.execThread) {
            upgrade->stopWatchThread.store(true);
            upgrade->watchStop_.request();
        }
        // Taken out under the lock and joined without it, because a timer that is just finishing
        // may start the next one through spawn.
        timers.swap(w.timers);
    }
    for (auto& [alive, thread] : timers) thread.join();
    // The install scripts end with their whole process groups; their records
    // stay, so the next start shows the slots as interrupted.
    endScripts();
    return ResultPair(200, "OK").toValue();
}

void Upgrade::resetForTest() {
    // First of all, since a thread still running would change the counters and the collection
    // after they have been reset.
    waitForThreads();
    forgetKeyForTest();
    {
        std::lock_guard lock(workers().mutex);
        workers().execThread.clear();
    }
    {
        std::lock_guard lock(taskNumLock());
        counters() = TaskCounters{};
    }
    std::lock_guard lock(taskCollLock());
    upgTaskCollDict() = emptyTaskColl();
}

}  // namespace kelo
