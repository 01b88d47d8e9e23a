/*
 * Reads the installed memory modules from dmidecode, and takes a page of memory out of use by
 * writing its address to the kernel's soft-offline file. softOffLine first starts a thread that
 * copies new kernel-log records to a file, then a detached writer. If the write fails, checkResult
 * searches the copy for a configured outcome. The copier runs until the request count is zero,
 * then passes the copy to the log and empties it. The count must therefore be raised before
 * softOffLine and held until it returns, or the copier ends after a single pass.
 */
#include "lib/Linux/memory/Memory.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/HostGuard/HostGuard.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/logarchive/KernelRecord.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string errorText(int error) { return std::system_category().message(error); }

// The code also means "no outcome seen yet": softOffLine tries again for as long as checkResult
// returns it.
const ResultPair GET_RESULT_FAIL{kelo::Memory::getResultFail,
                                 Value::array({kelo::Memory::getResultFail, "Failed to get isolate result."})};

// Settings and cached values shared by the requests and their threads. The mutex is held just long
// enough to copy a field in or out, never during file work or a command.
struct Paths {
    std::mutex mutex;
    std::string softOfflinePath{Memory::SOFT_OFFLINE_PATH};
    std::string kmsgPath{Memory::KMSG_PATH};
    // Stays empty until the config has been read once with success, so a failed read is tried
    // again at the next call.
    std::optional<Value> softOfflineKeyStrDict;
    Value memItemList = Value::array();
};

Paths& paths() {
    static Paths p;
    return p;
}

// The copier, guarded by the request count's lock so that the decision to
// end and a new request's start never cross.
struct Copier {
    // False while logRotateThread is still joinable means that the copier has decided to end but
    // may still be handing over the copy. A new copier must join it first.
    bool running = false;
    std::thread logRotateThread;
};

Copier& copier() {
    static Copier c;
    return c;
}

// The copy file: appends, reads and the final emptying take turns.
std::mutex& copyFileMutex() {
    static std::mutex m;
    return m;
}

std::string copyFilePath() { return installPath(std::string(Memory::ROTATE_FILE)); }

size_t copyFileSize() {
    std::lock_guard lock(copyFileMutex());
    struct stat st {};
    // A file that does not exist yet has size 0, so the search window then starts at its
    // beginning.
    return ::stat(copyFilePath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// --- dmidecode blocks ------------------------------------------------------------------

std::vector<std::string> splitBlocks(const std::string& text) {
    // A blank line ends a block. Several blank lines in a row add no empty blocks, and a last
    // block without a blank line after it is still kept.
    std::vector<std::string> blocks;
    std::string block;
    for (const std::string& line : text::lines(text)) {
        if (line.empty()) {
            if (!block.empty()) blocks.push_back(std::move(block));
            // Needed after the move above, which leaves the string in an unspecified state.
            block.clear();
            continue;
        }
        block += line;
        block += '\n';
    }
    if (!block.empty()) blocks.push_back(std::move(block));
    return blocks;
}

// The value of the first line whose label is exactly the given one
// ("Locator" is not "Bank Locator").
std::optional<std::string> fieldOf(const std::string& block, std::string_view label) {
    for (const std::string& line : text::lines(block)) {
        // The first colon separates label and value, so a value may contain colons itself. Lines
        // without a colon, such as the block's title, are passed over.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (text::strip(std::string_view(line).substr(0, colon)) == label)
            return text::strip(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

Value textOrNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// "72 bits" gives 72, while a missing line or a text without digits, such as "Unknown", gives
// null.
Value numberOrNull(const std::optional<std::string>& v) {
    if (!v) return Value();
    const auto n = Memory::filterDigitFromStr(*v);
    return n ? Value(*n) : Value();
}

bool isInstalledModule(const std::string& block) {
    // An empty slot has a Memory Device block too, with "No Module Installed" as its size, so the
    // title alone is not enough.
    return text::contains(block, "Memory Device") && !text::contains(block, "No Module Installed");
}

}  // namespace

// Shared by softOffLine and its writer thread, with every field guarded by the mutex. An empty
// status means that the kernel gave no verdict: the file is missing, the write was refused or cut
// short, or the writer has not finished.
struct Memory::WriterStatus {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    std::optional<bool> status;
};

Memory::Memory() {
    updateAttributes([](Value& bag) {
        // Kept in a named local so that the value outlives the items() view that the loop walks.
        const Value initial = kelo::Memory::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void Memory::registerClass() {
    CollectorFactory::add<Memory>(std::string(CLASS_PATH), {{"getAllInfo", &Memory::getAllInfo},
                                                            {"getDynamicInfo", &Memory::getDynamicInfo},
                                                            {"postRequest", &Memory::postRequest}});
    // Every operation of both halves logs unsuppressed (both files are the
    // module "Memory").
    log::collectLogUnsuppressFunc(
        __FILE__, {"getAllInfo", "getDynamicInfo", "postRequest", "checkOSSupport", "softOffLine", "checkResult",
                   "startSoftOfflineThread", "startRotateThread", "roateFileNoneblock", "rotateLog", "getMemItems",
                   "getOneMemInfo", "filterDigitFromStr", "softOfflineKeyStrDict", "getReqCnt", "increaseReqCnt",
                   "decreaseReqCnt", "checkPostInfo", "doMemIsolate", "memoryPostRequest"});
}

void registerMemoryCollectors() { Memory::registerClass(); }

size_t Memory::pageSize() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

Value Memory::memItemList() {
    // Returns a copy made under the lock, so callers can search it while another request replaces
    // the list.
    std::lock_guard lock(paths().mutex);
    return paths().memItemList;
}

// Takes the first run of digits and ignores the rest: "3200 MT/s" gives 3200, "Node1" gives 1 and
// "DDR4-2666" gives 4. A text without digits gives nothing.
std::optional<int64_t> Memory::filterDigitFromStr(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
    size_t e = i;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    if (e == i) return std::nullopt;
    return text::toInt<int64_t>(s.substr(i, e - i));
}

// --- Inventory -------------------------------------------------------------------------

std::optional<std::string> Memory::dmidecodeMemory() {
    const ResultPair out = execCommand({"dmidecode", "-t", "memory"});
    if (out.code != 0 || !out.data.is_string()) return std::nullopt;
    return out.data.get<std::string>();
}

void Memory::getMemItems() {
    // Cleared before the command runs. If dmidecode fails, the item list and the stored list both
    // end up empty rather than showing the modules of an earlier read.
    setItems(Value::array());
    Value items = Value::array();
    if (const auto text = dmidecodeMemory()) {
        for (const std::string& block : splitBlocks(*text)) {
            if (!isInstalledModule(block)) continue;
            if (const auto locator = fieldOf(block, "Locator")) items.push_back(*locator);
        }
    }
    // Has to come before the move below, which empties items. The lock is taken only now, so that
    // other requests do not wait for dmidecode.
    setItems(items);
    std::lock_guard lock(paths().mutex);
    paths().memItemList = std::move(items);
}

// Runs dmidecode again and takes the first block with the given locator. When the command fails or
// the module is gone, only Name and Description are set. A bad size, rank or bank locator throws,
// and the attributes set up to then remain.
void Memory::getOneMemInfo(const std::string& memItem) {
    setAttribute("Name", memItem);
    setAttribute("Description", "Memory");
    const auto text = dmidecodeMemory();
    if (!text) return;
    const std::vector<std::string> blocks = splitBlocks(*text);
    const auto found = std::find_if(blocks.begin(), blocks.end(),
                                    [&](const std::string& b) { return fieldOf(b, "Locator") == memItem; });
    if (found == blocks.end()) return;
    const std::string& block = *found;

    setAttribute("MemoryType", textOrNull(fieldOf(block, "Type")));
    setAttribute("MemoryDeviceType", "DDR4");
    const Value size = textOrNull(fieldOf(block, "Size"));
    const Value mib = getCapacity(size, "MB");
    // A size that getCapacity cannot turn into a number ends the read here, so none of the
    // attributes below are set.
    if (!mib.is_number()) throw KeloException(kelo::format("Invalid memory size: %r", size));
    setAttribute("CapacityMiB", static_cast<int64_t>(mib.get<double>()));
    setAttribute("DataWidthBits", numberOrNull(fieldOf(block, "Data Width")));
    setAttribute("BusWidthBits", numberOrNull(fieldOf(block, "Total Width")));
    setAttribute("AllowedSpeedsMHz", numberOrNull(fieldOf(block, "Speed")));
    setAttribute("OperatingSpeedMhz", numberOrNull(fieldOf(block, "Configured Clock Speed")));
    setAttribute("Manufacturer", textOrNull(fieldOf(block, "Manufacturer")));
    setAttribute("SerialNumber", textOrNull(fieldOf(block, "Serial Number")));
    setAttribute("PartNumber", textOrNull(fieldOf(block, "Part Number")));
    setAttribute("DeviceLocator", textOrNull(fieldOf(block, "Locator")));
    const auto rank = text::toInt<int64_t>(fieldOf(block, "Rank").value_or(""));
    // Widths and speeds without a number become null, but a rank without one is an error.
    if (!rank) throw KeloException(kelo::format("Invalid memory rank: %r", textOrNull(fieldOf(block, "Rank"))));
    setAttribute("RankCount", *rank);

    // "_Node1_Channel2_Dimm0": node, channel and DIMM numbers after the
    // first underscore, as the platform's firmware writes the bank locator.
    const std::string bank = fieldOf(block, "Bank Locator").value_or("");
    const std::vector<std::string> pieces = text::split(bank, "_");
    std::optional<int64_t> socket, channel, slot;
    // The text starts with an underscore, so the first piece is empty and the numbers are in
    // pieces 1 to 3: "_Node1_Channel2_Dimm0" gives socket 1, channel 2 and slot 0. Fewer than four
    // pieces leave all three unset.
    if (pieces.size() >= 4) {
        socket = filterDigitFromStr(pieces[1]);
        channel = filterDigitFromStr(pieces[2]);
        slot = filterDigitFromStr(pieces[3]);
    }
    // Tests whether the numbers are present, not their values, since 0 is a valid socket, channel
    // or slot.
    if (!socket || !channel || !slot) throw KeloException(kelo::format("Invalid bank locator: %r", bank));
    setAttribute("MemoryLocation", Value{{"Socket", *socket}, {"Controller", nullptr}, {"Channel", *channel}, {"Slot", *slot}});
}

Value Memory::getAllInfo(const CallArgs& items) {
    const Value& memItem = callArg(items, 0);
    if (memItem.is_null()) {
        getMemItems();
        return ResultPair{200, ""}.toValue();
    }
    // Fetches the list anew at each call, because getMemItems may have replaced it between the two
    // checks.
    auto known = [&] {
        const Value list = memItemList();
        return std::find(list.begin(), list.end(), memItem) != list.end();
    };
    // A member asked before any list read of this process is looked up once.
    if (!known()) getMemItems();
    // The type check keeps the string conversion below from throwing on an argument of another
    // type.
    if (!known() || !memItem.is_string()) return resourceNotExist().toValue();
    getOneMemInfo(memItem.get<std::string>());
    return ResultPair{200, ""}.toValue();
}

Value Memory::getDynamicInfo(const CallArgs&) { return Value(); }

// --- Support check ---------------------------------------------------------------------

ResultPair Memory::checkOSSupport() {
    const auto os = LibAdapter::getExistResource("OS", LibAdapter::ALL_SLOT);
    if (!os || !os->is_object()) return {1, "Failed to get OS info."};
    // A member that is missing or not a string counts as empty and ends in the version error
    // below.
    auto textOf = [&](const char* name) {
        const auto it = os->find(name);
        return it != os->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string vendor = textOf("Vendor");
    const std::string kernel = textOf("KernelVersion");
    const std::string arch = textOf("Arch");
    if (vendor.empty() || kernel.empty() || arch.empty())
        return {1, "Failed to get memory isolation system version info."};

    std::optional<Value> cfg;
    try {
        cfg = JsonFile::load(installPath(std::string(CFG_PATH)));
    } catch (const std::exception&) {
        cfg.reset();
    }
    if (!cfg || !cfg->is_object()) return {1, "Failed to read the config of memory isolation."};
    const auto supported = cfg->find("SupportedOSType");
    if (supported == cfg->end() || !supported->is_object() || !supported->contains(arch) ||
        !(*supported)[arch].is_object())
        return {1, "The system does not support memory isolation."};
    const Value& vendors = (*supported)[arch];
    const auto prefixes = vendors.find(vendor);
    if (prefixes != vendors.end() && prefixes->is_array()) {
        for (const Value& prefix : *prefixes) {
            if (prefix.is_string() && text::startsWith(kernel, prefix.get_ref<const std::string&>())) return {0, "OK"};
        }
    }
    // Used for the message only, so a version that is missing or a number is passed on as it is.
    const auto versionOf = [&](const char* name) {
        const auto it = os->find(name);
        return it != os->end() ? *it : Value();
    };
    return {1, kelo::format("The %s%s.%s, kernel:%s does not support memory isolation.", vendor,
                            versionOf("MajorVersion"), versionOf("MinorVersion"), kernel)};
}

// --- Soft offline ----------------------------------------------------------------------

std::shared_ptr<Memory::WriterStatus> Memory::startSoftOfflineThread(uint64_t address) {
    auto shared = std::make_shared<WriterStatus>();
    std::string path;
    {
        // The path is copied before the thread starts, so a running writer needs no lock on the
        // settings and keeps its target even if the setting changes.
        std::lock_guard lock(paths().mutex);
        path = paths().softOfflinePath;
    }
    // Detached: a write the kernel keeps busy cannot be interrupted, and the
    // request answers after its wait whatever the writer does; the shared
    // status outlives whichever ends first.
    std::thread([shared, path, address] {
        // Three outcomes: true when all digits were taken, false when the open or write failed or
        // something threw, and empty otherwise. Only false makes softOffLine look into the kernel
        // log.
        std::optional<bool> status;
        try {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                // No soft-offline support in this kernel: no status.
            } else if (HostGuard::refused(path, {"/sys/"})) {
                logger().error("Refused to write %s in a test program.", path);
            } else {
                // The address is sent as decimal digits, so 0x1000 is written as "4096".
                const std::string decimal = std::to_string(address);
                logger().info("Soft offline memory address: %s", decimal);
                // Without O_CREAT a missing file is never created, and O_NOFOLLOW makes the open
                // fail if the last part of the path is a symbolic link.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    logger().info("Soft offline memory address: %s exception: %s", decimal, errorText(errno));
                    status = false;
                } else {
                    // The number goes out in one write and is not continued after a short one, as
                    // the rest of the digits would be taken for another address. A short write
                    // leaves the status empty.
                    const ssize_t n = ::write(fd, decimal.data(), decimal.size());
                    if (n < 0) {
                        logger().info("Soft offline memory address: %s exception: %s", decimal, errorText(errno));
                        status = false;
                    } else if (static_cast<size_t>(n) == decimal.size()) {
                        status = true;
                    }
                    ::close(fd);
                }
            }
        } catch (const std::exception&) {
            // Nothing may leave the thread function as an exception, since that would end the
            // whole process.
            logger().exception("Soft offline memory address: %s exception.", address);
            status = false;
        }
        bool abandoned = false;
        {
            // Setting finished and reading abandoned under one lock leaves no gap: either the
            // waiting request sees the result, or the writer sees that nobody waits any more and
            // logs the result itself.
            std::lock_guard lock(shared->mutex);
            shared->status = status;
            shared->finished = true;
            abandoned = shared->abandoned;
        }
        shared->done.notify_all();
        if (abandoned)
            logger().info("Soft offline memory address: %s ended after the wait, status: %r.", address,
                          status ? Value(*status) : Value());
    }).detach();
    return shared;
}

ResultPair Memory::softOffLine(uint64_t address) {
    // The copier is started before the write because it begins at the end of the kernel log.
    // Started later, it would miss the lines that this write causes.
    startRotateThread();
    // A copier that runs on from an earlier request keeps that request's
    // lines: this one's outcome is looked for only in what comes after.
    const size_t window = copyFileSize();
    const auto writer = startSoftOfflineThread(address);
    std::optional<bool> status;
    {
        std::unique_lock lock(writer->mutex);
        if (!clock().waitFor(lock, writer->done, WRITER_WAIT, [&] { return writer->finished; }))
            writer->abandoned = true;
        else status = writer->status;
    }
    // Reached both when the wait ran out and when the writer ended without a verdict. The kernel
    // log is not searched in either case.
    if (!status) return {1, "Failed to soft offline memory."};
    if (*status) return {0, "Isolate memory successfully."};
    ResultPair result = GET_RESULT_FAIL;
    // checkResult sleeps before each look, so this loop waits up to RESULT_TRIES times
    // RESULT_WAIT; any other code ends it early.
    for (int i = 0; i < RESULT_TRIES; ++i) {
        result = checkResult(address, window);
        if (result.code != getResultFail) break;
    }
    return result;
}

std::optional<Value> Memory::softOfflineKeyStrDict() {
    {
        std::lock_guard lock(paths().mutex);
        // The lock is not held while the file is read below. Two first callers may both load the
        // config, and the later one then simply stores its result over the other's.
        if (paths().softOfflineKeyStrDict) return paths().softOfflineKeyStrDict;
    }
    const std::string cfgPath = installPath(std::string(CFG_PATH));
    std::optional<Value> cfg;
    try {
        cfg = JsonFile::load(cfgPath);
    } catch (const std::exception&) {
        cfg.reset();
    }
    if (!cfg || !cfg->is_object()) {
        logger().error("Failed to read memory config file: %s", cfgPath);
        return std::nullopt;
    }
    // A config without a usable "SoftOffline" object is stored as an empty map. It is not read
    // again, and checkResult then finds no outcome.
    Value map = cfg->value("SoftOffline", Value::object());
    if (!map.is_object()) map = Value::object();
    logger().info("Get soft offline config: %s", map);
    std::lock_guard lock(paths().mutex);
    paths().softOfflineKeyStrDict = map;
    return map;
}

ResultPair Memory::checkResult(uint64_t address, size_t fromOffset) {
    const auto map = softOfflineKeyStrDict();
    if (!map) return GET_RESULT_FAIL;
    // The kernel names the page by its frame number, not its address: with pages of 4096 bytes,
    // address 0x12345678 is searched for as 0x12345.
    const std::string pfn = kelo::format("0x%x", static_cast<int64_t>(address / pageSize()));
    // Gives the copier time to append the kernel's lines, as it looks for new ones only once per
    // COPY_STEP.
    clock().sleepFor(RESULT_WAIT);

    std::string copy;
    {
        std::lock_guard lock(copyFileMutex());
        const int fd = ::open(copyFilePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A missing file is normal and not logged: the copier creates it with the first lines
            // it copies.
            if (errno != ENOENT)
                logger().info("Failed to read rotate file: %s, reason is %s", copyFilePath(), errorText(errno));
            return GET_RESULT_FAIL;
        }
        char buffer[65536];
        // Starts where this request's window begins. If the file is shorter than that offset, the
        // read returns nothing and the result is a failure that can be tried again.
        if (::lseek(fd, static_cast<off_t>(fromOffset), SEEK_SET) >= 0) {
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) copy.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    if (copy.empty()) return GET_RESULT_FAIL;
    const std::vector<std::string> lines = text::lines(copy);
    // The patterns are the outer loop, so the first pattern in map order with a matching line
    // wins, even if another pattern matches an earlier line.
    for (const auto& [pattern, code] : map->items()) {
        if (!code.is_number_integer()) continue;
        std::optional<Regex> outcome;
        try {
            // For frame 0x12345 and a pattern "failed" this finds both "0x12345: failed" and
            // "0x12345 failed", in upper or lower case.
            outcome.emplace(pfn + ":? " + pattern, Regex::IgnoreCase);
        } catch (const RegexError&) {
            logger().error("Invalid soft offline pattern: %s", pattern);
            continue;
        }
        for (const std::string& line : lines) {
            if (outcome->search(line)) {
                const int64_t c = code.get<int64_t>();
                return {c, Value::array({c, pattern})};
            }
        }
    }
    return GET_RESULT_FAIL;
}

// --- Kernel-log copier -----------------------------------------------------------------

void Memory::startRotateThread() {
    std::lock_guard lock(reqMutex());
    Copier& c = copier();
    if (c.running) return;
    // The last copier has decided to end; let it finish its flush of the copy
    // before a new one appends to it.
    if (c.logRotateThread.joinable()) c.logRotateThread.join();
    std::string path;
    {
        // Taken while the request lock is held. Code that needs both locks must keep this order,
        // or two threads could block each other.
        std::lock_guard pathLock(paths().mutex);
        path = paths().kmsgPath;
    }
    // O_NONBLOCK is what ends the copier's inner loop: at the end of the log a read returns EAGAIN
    // instead of waiting for the next record.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The request goes on without a copier, and since running stays false the next request
        // tries to open the log again.
        logger().error("Failed to open %s, message: %s", path, errorText(errno));
        return;
    }
    // Only the records of this request window are copied.
    ::lseek(fd, 0, SEEK_END);
    c.running = true;
    // The descriptor now belongs to the thread, which closes it when its loop ends.
    c.logRotateThread = std::thread([fd] { roateFileNoneblock(fd); });
}

std::string Memory::kmsgLines(std::string_view records) {
    std::string out;
    for (const std::string& line : text::lines(records)) {
        if (line.empty() || line.front() == ' ') continue;  // continuation lines: key=value of the record
        const auto record = parseKernelRecord(line);
        // A line that does not parse as a kernel record is kept whole instead of being dropped.
        out += record ? record->text : std::string_view(line);
        out += '\n';
    }
    return out;
}

void Memory::rotateLog(const std::string& text) {
    const std::string path = copyFilePath();
    std::lock_guard lock(copyFileMutex());
    try {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Created with 0600 and widened to 0640 below by fchmod, which the umask does not affect,
        // so the file is never more open than intended on the way.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::system_category());
        size_t done = 0;
        int error = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so it is reported as EIO; going round
                // again could loop without end.
                error = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (!error && ::fchmod(fd, 0640) != 0) error = errno;
        ::close(fd);
        if (error) throw std::system_error(error, std::system_category());
    } catch (const std::exception& e) {
        // The error stops here so that the copier carries on with later records. Text that was not
        // written by now is not tried again.
        logger().exception("Failed to rotate log: %s, message: %s", path, e.what());
    }
}

void Memory::roateFileNoneblock(int kmsgFd) {
    std::string path;
    {
        std::lock_guard lock(paths().mutex);
        path = paths().kmsgPath;
    }
    std::string buffer(readSize, '\0');
    try {
        while (true) {
            {
                std::unique_lock lock(reqMutex());
                // Wakes after COPY_STEP, or at once when the last request is done. The log is
                // still read to its end after that, so records that came in just before the count
                // fell to zero are copied too.
                clock().waitFor(lock, reqChanged(), COPY_STEP, [] { return reqCntLocked() == 0; });
            }
            std::string lines;
            bool delivered = false;
            while (true) {
                // The kernel log hands out one record per read, so the inner loop goes on until
                // nothing is left and the lines are written together.
                const ssize_t n = ::read(kmsgFd, buffer.data(), buffer.size());
                if (n > 0) {
                    delivered = true;
                    lines += kmsgLines(std::string_view(buffer.data(), static_cast<size_t>(n)));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                // Records overwritten before they were read: go on with the next.
                if (n < 0 && errno == EPIPE) continue;
                if (n < 0 && errno != EAGAIN) logger().error("Failed to read %s, message: %s", path, errorText(errno));
                break;
            }
            if (!delivered) logger().debug("%s doesn't have content", path);
            if (!lines.empty()) rotateLog(lines);
            // The check and the change of running share one lock. A new request is either counted
            // in time and keeps this copier alive, or finds running false and starts another.
            std::lock_guard lock(reqMutex());
            if (reqCntLocked() == 0) {
                copier().running = false;
                break;
            }
        }
    } catch (const std::exception&) {
        logger().exception("Failed to copy the kernel log.");
        std::lock_guard lock(reqMutex());
        // Without this, later requests would take the ended thread for a live copier and never
        // start a new one.
        copier().running = false;
    }
    ::close(kmsgFd);

    // Hand the copy to the kernel-message log and start the next window empty.
    std::string copy;
    {
        // The copy is read and emptied under one lock, so no line can be appended in between and
        // lost. From here on the request lock must not be taken: startRotateThread may be holding
        // it while it joins this thread.
        std::lock_guard lock(copyFileMutex());
        const std::string file = copyFilePath();
        const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            char chunk[65536];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) copy.append(chunk, static_cast<size_t>(n));
            if (::ftruncate(fd, 0) != 0) logger().error("Failed to empty %s, message: %s", file, errorText(errno));
            ::close(fd);
        }
    }
    if (!copy.empty()) log::kmsgLogger().info("%s", copy);
}

// --- Test seams ------------------------------------------------------------------------

void Memory::setSoftOfflinePathForTest(std::string path) {
    std::lock_guard lock(paths().mutex);
    paths().softOfflinePath = std::move(path);
}

void Memory::setKmsgPathForTest(std::string path) {
    // Takes effect for the next copier: the current one has its log open already.
    std::lock_guard lock(paths().mutex);
    paths().kmsgPath = std::move(path);
}

void Memory::resetForTest() {
    std::thread last;
    {
        std::lock_guard lock(reqMutex());
        reqCntLocked() = 0;
        // The thread is moved out under the lock but joined without it. The copier needs this lock
        // to see the zero count and end, so joining inside the block would never return.
        last = std::move(copier().logRotateThread);
    }
    // Wakes the copier at once instead of letting it sleep out its COPY_STEP.
    reqChanged().notify_all();
    if (last.joinable()) last.join();
    {
        std::lock_guard lock(reqMutex());
        copier().running = false;
    }
    // The defaults are restored only after the join, when the copier can no longer read them.
    std::lock_guard lock(paths().mutex);
    paths().softOfflinePath = std::string(SOFT_OFFLINE_PATH);
    paths().kmsgPath = std::string(KMSG_PATH);
    paths().softOfflineKeyStrDict.reset();
    paths().memItemList = Value::array();
}

}  // namespace kelo::Linux
