/*
 * Handles the Linux side of RAID controllers: it sets up the shared controller object, registers
 * the storage collectors, reads driver and serial data of a controller, and detects MD arrays.
 * Ordinary construction creates the shared object on first use under a mutex, while the
 * constructor taking the tag only fills in attributes. At the file level, checkRaidExist looks at
 * the PCI classes and then moves the libstorelib files either into a backup directory or back to
 * the library directory.
 */
#include "lib/Linux/raidAndDisk/StorageControllers.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/raidAndDisk/Battery.h"
#include "lib/Linux/raidAndDisk/DiskCLib.h"
#include "lib/Linux/raidAndDisk/DiskEvent.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/Linux/raidAndDisk/DrivesSilkScreen.h"
#include "lib/Linux/raidAndDisk/SlowDisk.h"
#include "lib/Linux/raidAndDisk/SenseCode.h"
#include "lib/Linux/raidAndDisk/Volumes.h"
#include "lib/common/raidAndDisk/DiskSmartCollect.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

namespace kelo::Linux {

namespace {

log::Logger& logger() { return log::commonLogger(); }

std::mutex& sharedObjectMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The lock makes the check and the creation one step, so two threads constructing at once cannot
// both install a shared object.
StorageControllers::StorageControllers() {
    initAttributes();
    // The first object makes the process's shared controller object. The
    // collector core keeps no object made for a start-up request, so the
    // shared one is an object of its own rather than this one.
    std::lock_guard lock(sharedObjectMutex());
    if (!getRaidObj()) {
        // The tag constructor is needed here: the public one would come back to this block and
        // lock the same non-recursive mutex again. The keys are set before the object is handed to
        // setRaidObjInfo, where others can reach it.
        auto shared = std::shared_ptr<StorageControllers>(new StorageControllers(Shared{}));
        shared->setLocalBdfKeys(std::string(CLASS_KEYS));
        setRaidObjInfo(shared, std::make_shared<DiskCLib>());
    }
}

StorageControllers::StorageControllers(Shared) { initAttributes(); }

// The order matters for keys that occur twice: the common initial attributes overwrite the four
// nulls, and the software RAID address is written last.
void StorageControllers::initAttributes() {
    updateAttributes([](Value& bag) {
        for (const char* key : {"OEM_Tovane_SerialNo", "SerialNumber", "DriverName", "DriverVersion"}) bag[key] = nullptr;
        const Value initial = kelo::StorageControllers::initialAttributes();
        for (const auto& [name, value] : initial.items()) bag[name] = value;
        bag["_local_SoftwareRaidBDF"] = std::string(SoftwareRaidBDF);
    });
}

void StorageControllers::registerClass() {
    CollectorFactory::add<StorageControllers>(std::string(CLASS_PATH),
                                              {{"getAllInfo", &StorageControllers::getAllInfo},
                                               {"getDynamicInfo", &StorageControllers::getDynamicInfo},
                                               {"startRequest", &StorageControllers::startRequest},
                                               {"stopRequest", &StorageControllers::stopRequest}});
}

void registerStorageCollectors() {
    // setenv must not run beside another thread's getenv.
    kelo::DiskCLib::initStorelibEnv();
    StorageControllers::registerClass();
    Battery::registerClass();
    ErrorCodes::registerClass();
    Drives::registerClass();
    DrivesSilkScreen::registerClass();
    SlowDisk::registerClass();
    SenseCode::registerClass();
    Volumes::registerClass();
    DiskEvent::registerClass();
    kelo::DiskSmartCollect::registerCollector();
}

bool StorageControllers::checkMDRaid() {
    const auto content = getFileContent(HostPaths::path(MDRaidStatPath), false);
    if (!content) return false;
    static const Regex mdLine(R"(md\d+\s*:)");
    return mdLine.search(*content).has_value();
}

// Built with the tag constructor, the probe neither takes the shared-object mutex nor creates the
// shared object.
bool StorageControllers::hasControllerFunctions(const std::string& id) {
    // The PCI check writes the identity keys and device path of the object
    // it runs on, which the shared object's users read and concurrent checks
    // would swap under each other: each verdict comes from an object of its own.
    StorageControllers probe{Shared{}};
    probe.setLocalBdfKeys(std::string(CLASS_KEYS));
    return probe.checkBdf(id);
}

void StorageControllers::getDriverInfo() {
    const auto [name, version] = getDriverNameAndVersion();
    setTextAttribute("DriverName", name);
    setTextAttribute("DriverVersion", version);
    logger().debug("Controller driver: %s, version: %s", name.value_or(""), version.value_or(""));
}

// A non-empty board_tracer file of the controller takes precedence over the serial number passed
// in. Without a device path, a matching file or any content left after trimming, the passed value
// is kept.
void StorageControllers::setSerialNumber(const std::optional<std::string>& serial) {
    std::optional<std::string> chosen = serial;
    const std::string dir = localBdfPath();
    if (!dir.empty()) {
        const auto files = HostPaths::glob(dir + "/host*/scsi_host/host*/board_tracer");
        if (!files.empty()) {
            if (auto content = getFileContent(HostPaths::path(files.front()), false)) {
                // Newlines go first because they can hide NUL padding: two NULs, "ABC", a NUL and
                // a newline end up as "ABC". With the NULs trimmed first, the one before the
                // newline would stay.
                std::string value = *content;
                while (!value.empty() && value.back() == '\n') value.pop_back();
                while (!value.empty() && value.front() == '\0') value.erase(value.begin());
                while (!value.empty() && value.back() == '\0') value.pop_back();
                if (!value.empty()) chosen = value;
            }
        }
    }
    kelo::StorageControllers::setSerialNumber(chosen);
}

// Reads the first file that matches the pattern below the controller's device path. No path, no
// match, an unreadable file and blank content all give none, so a value returned is never empty.
std::optional<std::string> StorageControllers::deviceFileContent(const std::string& pattern) {
    const std::string dir = localBdfPath();
    if (dir.empty()) return std::nullopt;
    const auto files = HostPaths::glob(dir + "/" + pattern);
    if (files.empty()) return std::nullopt;
    auto content = getFileContent(HostPaths::path(files.front()), false);
    if (!content || text::strip(*content).empty()) return std::nullopt;
    return text::strip(*content);
}

// Decides whether a controller is present from the class files of all PCI devices. Two or more
// matching lines count as present without a look at their drivers; a single one counts unless its
// driver link points to vmd. The outcome then selects between restoring and parking the library
// files.
void StorageControllers::checkRaidExist() {
    // -H: every line names its class file, also when the host has one.
    Command grep{"grep", "-H", "-E", "0x0104|0x0107"};
    for (const std::string& name : HostPaths::list(_local__pciPath))
        grep.push_back(HostPaths::path(std::string(_local__pciPath) + name + "/class"));
    bool present = false;
    // The command has four words before the first file. Without a file grep would read standard
    // input, so it is not run then.
    if (grep.size() > 4) {
        const ResultPair result = execCommand(grep, std::nullopt, false, false);
        if (result.code == 0 && result.data.is_string()) {
            const auto lines = text::lines(result.data.get_ref<const std::string&>());
            if (lines.size() > 1) {
                present = true;
            } else if (lines.size() == 1) {
                // A line "/sys/bus/pci/devices/0000:00:0e.0/class:0x010400" is cut before "class:"
                // and extended to ".../0000:00:0e.0/driver". A device without a driver link is not
                // vmd and so counts as present.
                const size_t at = lines.front().rfind("class:");
                const std::string driver = at == std::string::npos ? "" : lines.front().substr(0, at) + "driver";
                std::error_code ec;
                const bool vmd = std::filesystem::is_symlink(driver, ec) &&
                                 text::contains(std::filesystem::read_symlink(driver, ec).string(), "vmd");
                present = !vmd;
            }
        }
    }
    if (present) {
        std::error_code ec;
        // The backup directory exists only after an earlier backup; without it there is nothing to
        // move back, and iterating over it would throw.
        if (std::filesystem::is_directory(installPath(std::string(LibBackupDir)), ec)) recoverStorelib();
        return;
    }
    logger().debug("Raid controller is not existed.");
    backupStorelib();
}

// Moves the libstorelib files out of the library directory, leaving directories and other files in
// place. An exception ends the loop and is logged; files moved by then stay in the backup, and a
// later run goes on with those still in the library directory.
void StorageControllers::backupStorelib() {
    namespace fs = std::filesystem;
    try {
        const fs::path lib = installPath(std::string(LibDir));
        const fs::path backup = installPath(std::string(LibBackupDir));
        if (!fs::is_directory(backup)) {
            fs::create_directories(backup);
            fs::permissions(backup, fs::perms(0750), fs::perm_options::replace);
        }
        for (const auto& entry : fs::directory_iterator(lib)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory() || name.find("libstorelib") == std::string::npos) continue;
            const fs::path target = backup / name;
            // symlink_status looks at the link itself, so a dangling link left in the backup is
            // also found and removed.
            if (fs::exists(fs::symlink_status(target))) fs::remove(target);
            fs::rename(entry.path(), target);
        }
    } catch (const std::exception& e) {
        logger().error("Backup storelib failed, exception: %s", e.what());
    }
}

// Moves back every entry of the backup whatever its name, replacing a file of the same name in the
// library directory. The emptied backup directory stays, so a later call finds nothing to move.
// After a failure the remaining entries are still there for the next call.
void StorageControllers::recoverStorelib() {
    namespace fs = std::filesystem;
    try {
        const fs::path lib = installPath(std::string(LibDir));
        for (const auto& entry : fs::directory_iterator(installPath(std::string(LibBackupDir)))) {
            fs::rename(entry.path(), lib / entry.path().filename());
        }
    } catch (const std::exception& e) {
        logger().error("Recover storelib failed, exception: %s", e.what());
    }
}

}  // namespace kelo::Linux
