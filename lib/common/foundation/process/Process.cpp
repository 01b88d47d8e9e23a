/*
 * Finds and kills processes by program path, drops the calling process to another user, and reads
 * and sets BMC addresses over IPMI, with small parsers for sizes, masks and IPv4 text beside them.
 * The /proc scan in getProcessByPath feeds stopChild, which signals what the scan returned. On the
 * BMC side, configBMCIPv4 first lets checkNetworkSeg compare the wanted network with the one read
 * by getBMCIPAndNetmask, and sends its two set requests after that check passes. The last
 * measurement is shared between threads, so a mutex guards both its reads and its writes.
 */
#include "lib/common/foundation/process/Process.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdexcept>
#include <unistd.h>

namespace kelo {
namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::serviceLogger(); }

std::string errnoText(int e) {
    char buffer[256];
    // The GNU strerror_r may return a pointer to a constant string and leave the buffer untouched,
    // so the returned pointer is what gets copied, not the buffer.
    return strerror_r(e, buffer, sizeof buffer);
}

std::string readLink(const std::string& path) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink writes no terminating NUL, so the length comes from its result. A failure gives
    // empty text and leaves errno set, which getProcessByPath reads right after the call.
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// argv[0] of a process, as it was started. Read with plain system calls:
// the supervisor's scan reads this for every process on the host.
std::string firstArgument(const std::string& cmdlinePath) {
    const int fd = ::open(cmdlinePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string arg;
    std::array<char, 4096> buffer;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        // The argument ends at the first NUL, which may lie in a later read, so pieces are
        // appended until one holds it. With no NUL before the end of the file, the whole text read
        // counts as the argument.
        const auto* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', static_cast<size_t>(n)));
        arg.append(buffer.data(), end ? static_cast<size_t>(end - buffer.data()) : static_cast<size_t>(n));
        if (end) break;
    }
    ::close(fd);
    return arg;
}

uint32_t toNumber(const std::vector<uint8_t>& bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

// A response that is empty, too short, or with a completion code other than 0.
bool failedResponse(const IpmiFrame& response, size_t minimum) {
    // The length tests run first so that index 5 is read from a frame that has it; this holds as
    // long as callers pass a minimum of at least 6.
    return response.empty() || response.size() < minimum || response[5] != 0;
}

Value frameValue(const IpmiFrame& frame) {
    Value list = Value::array();
    for (const uint8_t b : frame) list.push_back(b);
    return list;
}

// Network function Transport (0x0C) shifted left by two.
constexpr uint8_t NETFN_TRANSPORT = 48;
constexpr uint8_t CMD_SET_LAN = 1;
constexpr uint8_t CMD_GET_LAN = 2;
constexpr uint8_t BMC_LAN_CHANNEL = 1;   // the BMC's first LAN channel
constexpr uint8_t HOST_LINK_CHANNEL = 9; // the BMC's end of the host link
constexpr uint8_t PARAM_IP = 3;
constexpr uint8_t PARAM_MASK = 6;

}  // namespace

Value Process::items() const {
    std::lock_guard lock(itemsMutex_);
    return items_;
}

void Process::setItems(Value items) {
    std::lock_guard lock(itemsMutex_);
    items_ = std::move(items);
}

uint64_t Process::convertStringToSize(std::string_view unit) {
    std::string upper(unit);
    // toupper is defined for unsigned char values, and a plain char could arrive negative, hence
    // the parameter type. The comparisons below are of the whole text, so "mb" gives 1048576 while
    // "M" or " MB" falls through to 1.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "KB") return 1024ULL;
    if (upper == "MB") return 1048576ULL;
    if (upper == "GB") return 1073741824ULL;
    if (upper == "TB") return 1099511627776ULL;
    if (upper == "PB") return 1125899906842624ULL;
    return 1;
}

std::string Process::exchangeMaskInt(int prefixLength) {
    const int bits = std::clamp(prefixLength, 0, 32);
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return kelo::format("%d.%d.%d.%d", static_cast<int64_t>(mask >> 24), static_cast<int64_t>((mask >> 16) & 0xFF),
                        static_cast<int64_t>((mask >> 8) & 0xFF), static_cast<int64_t>(mask & 0xFF));
}

std::optional<std::vector<uint8_t>> Process::parseIPv4(std::string_view text) {
    std::vector<uint8_t> bytes;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth part takes the rest of the text, so anything after it spoils the digits
        // check: in "1.2.3.4.5" that part is "4.5" and the text is refused. A missing dot gives
        // npos and is refused as well.
        const size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view digits = text.substr(start, end - start);
        if (digits.empty() || digits.size() > 3 || !CommonUtil::allDigits(digits)) return std::nullopt;
        unsigned value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (value > 255) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(value));
        start = end + 1;
    }
    return bytes;
}

std::pair<bool, std::vector<pid_t>> Process::getProcessByPath(const Value& programPaths) const {
    if (!programPaths.is_array()) {
        logger().error("Command list %r/%s is invalid.", programPaths, std::string(programPaths.type_name()));
        return {false, {}};
    }
    // A program matches by the file it runs (also after an upgrade replaced
    // it) or by the exact path it was started with; never by a part of its
    // command line, which any process can make up.
    std::vector<std::string> names;
    for (const auto& entry : programPaths) {
        if (!entry.is_string() || entry.get_ref<const std::string&>().empty()) continue;
        const std::string path = entry.get<std::string>();
        names.push_back(path);
        std::error_code ec;
        const auto canonical = fs::canonical(path, ec);
        // The kernel reports the resolved file in the exe link, so a path through a symbolic link
        // needs its canonical form in the list too. The given form stays, because argv[0] may hold
        // the path as it was written at the start.
        if (!ec && canonical.string() != path) names.push_back(canonical.string());
    }
    std::vector<pid_t> ids;
    DIR* dir = ::opendir(procRoot_.c_str());
    if (!dir) return {false, ids};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!CommonUtil::allDigits(name) || names.empty()) continue;
        const std::string base = procRoot_ + "/" + std::string(name);
        // Cleared so that the ENOENT test below sees this readlink's error and not one left by an
        // earlier call.
        errno = 0;
        const std::string exe = readLink(base + "/exe");
        // No program file at all: a kernel thread or a process on its way
        // out, whose command line is empty as well.
        const bool noProgram = exe.empty() && errno == ENOENT;
        bool match = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return exe == n || exe == n + " (deleted)"; });
        if (!match && !noProgram) {
            const std::string argv0 = firstArgument(base + "/cmdline");
            match = std::find(names.begin(), names.end(), argv0) != names.end();
        }
        pid_t pid = 0;
        if (match && std::from_chars(name.data(), name.data() + name.size(), pid).ec == std::errc()) ids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(ids.begin(), ids.end());
    Value shown = Value::array();
    for (const pid_t pid : ids) shown.push_back(pid);
    logger().debug("pidList:%r.", shown);
    return {true, ids};
}

bool Process::stopChild(pid_t spared, const std::string& path) const {
    const auto [ok, ids] = getProcessByPath(Value::array({path}));
    if (!ok) {
        logger().warning("Failed to execute command: 'pgrep'.");
        return false;
    }
    if (ids.empty()) {
        logger().debug("No child process found.");
        return true;
    }
    for (const pid_t pid : ids) {
        // kill takes 0 and negative ids as process groups or more, so they must not reach it. The
        // result of this method tells that the scan worked, not that the processes have ended.
        if (pid == spared || pid <= 0) continue;
        if (::kill(pid, SIGKILL) == 0) {
            logger().info("Killed child %d.", static_cast<int64_t>(pid));
        } else if (errno != ESRCH && errno != EPERM) {
            logger().error("Failed to kill child %r.\n%s", static_cast<int64_t>(pid), errnoText(errno));
        }
    }
    return true;
}

int Process::runAsUser(const Value& userName) {
    if (!userName.is_string()) {
        logger().error("run as user [%s] failed.\nThe user name is not text.", userName);
        return 1;
    }
    const std::string name = userName.get<std::string>();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int lookup = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (!found) {
        // getpwnam_r reports an unknown user as a null result with return value 0, and some
        // systems use ENOENT or ESRCH; anything else is a failed lookup and gives 1 instead of 2.
        if (lookup == 0 || lookup == ENOENT || lookup == ESRCH) return 2;
        logger().error("run as user [%s] failed.\n%s", name, errnoText(lookup));
        return 1;
    }
    const uid_t uid = entry.pw_uid;
    const gid_t gid = entry.pw_gid;
    try {
        if (uid == 0) throw std::runtime_error("Refused to run as a user with uid 0.");
        if (::geteuid() != 0) {
            // Already that user: nothing to drop.
            if (::getuid() == uid && ::geteuid() == uid) return 0;
            throw std::runtime_error("Only root can change the user.");
        }
        // The groups go first: once the user id is dropped, the process lacks the right to change
        // them. Setting real, effective and saved ids together leaves no saved 0 to switch back
        // to.
        if (::initgroups(name.c_str(), gid) != 0) throw std::runtime_error("initgroups: " + errnoText(errno));
        if (::setresgid(gid, gid, gid) != 0) throw std::runtime_error("setresgid: " + errnoText(errno));
        if (::setresuid(uid, uid, uid) != 0) throw std::runtime_error("setresuid: " + errnoText(errno));
        // An id of -1 leaves that field as it is, so these calls try to take back effective id 0
        // alone. Both must fail; a success means the drop did not hold, and the method returns 1.
        if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0 ||
            ::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) == 0) {
            throw std::runtime_error("Root can still be regained.");
        }
        return 0;
    } catch (...) {
        logger().exception("run as user [%s] failed.", name);
        return 1;
    }
}

ResultPair Process::getBMCIPAndNetmask(int flag) {
    if (flag != 1 && flag != 2) return {1, "Failed to obtain Tarn IP address information."};
    const IpmiFrame request{1, 7, NETFN_TRANSPORT, 0, CMD_GET_LAN, BMC_LAN_CHANNEL,
                            flag == 1 ? PARAM_IP : PARAM_MASK, 0, 0};
    const IpmiFrame response = sendIpmiCmd(request);
    // The address bytes are read from indexes 7 to 10, so the frame must hold at least 11 bytes.
    if (failedResponse(response, 11)) {
        return {1, kelo::format("Failed to obtain Tarn IP address information. Error message:%s", frameValue(response))};
    }
    return {0, kelo::format("%d.%d.%d.%d", static_cast<int64_t>(response[7]), static_cast<int64_t>(response[8]),
                            static_cast<int64_t>(response[9]), static_cast<int64_t>(response[10]))};
}

ResultPair Process::checkNetworkSeg(const std::string& address, const std::string& mask) {
    const ResultPair present = getBMCIPAndNetmask(1);
    if (present.code != 0) return {1, kelo::format("Get Tarn IP error:%s", present.data)};
    const std::string presentAddress = present.message();
    if (presentAddress == "0.0.0.0") return {0, "Pass network segment check"};  // channel 1 not configured
    const ResultPair presentMask = getBMCIPAndNetmask(2);
    if (presentMask.code != 0) return {1, kelo::format("Get Tarn netmask error:%s", presentMask.data)};

    const auto a = parseIPv4(presentAddress);
    const auto am = parseIPv4(presentMask.message());
    const auto b = parseIPv4(address);
    const auto bm = parseIPv4(mask);
    if (!a || !am || !b || !bm) return {1, "Tarn network segment conflict"};
    // The networks overlap when they agree under the shorter of the two
    // masks, whichever side it belongs to.
    const uint32_t common = toNumber(*am) & toNumber(*bm);
    if ((toNumber(*a) & common) == (toNumber(*b) & common)) return {1, "Tarn network segment conflict"};
    return {0, "Pass network segment check"};
}

ResultPair Process::configBMCIPv4(const std::string& address, const std::string& mask) {
    log::Logger& common = log::commonLogger();
    common.local(log::Level::Info, "Begin to check Tarn network segment.");
    const ResultPair segment = checkNetworkSeg(address, mask);
    if (segment.code != 0) {
        const std::string message = kelo::format("Failed to verify the Tarn network segment:%s", segment.data);
        common.error("%s", message);
        return {1, message};
    }
    common.info("Check Tarn network segment successfully.");

    const auto addressBytes = parseIPv4(address);
    const auto maskBytes = parseIPv4(mask);
    if (!addressBytes || !maskBytes) {
        return {1, kelo::format("Failed to configure the Tarn IP. Error message:%s", "invalid address")};
    }
    const auto set = [](uint8_t parameter, const std::vector<uint8_t>& bytes) {
        IpmiFrame request{1, 9, NETFN_TRANSPORT, 0, CMD_SET_LAN, HOST_LINK_CHANNEL, parameter};
        request.insert(request.end(), bytes.begin(), bytes.end());
        return sendIpmiCmd(request);
    };
    const IpmiFrame addressResponse = set(PARAM_IP, *addressBytes);
    if (failedResponse(addressResponse, 6)) {
        const std::string message =
            kelo::format("Failed to configure the Tarn IP. Error message:%s", frameValue(addressResponse));
        common.error("%s", message);
        return {1, message};
    }
    const IpmiFrame maskResponse = set(PARAM_MASK, *maskBytes);
    if (failedResponse(maskResponse, 6)) {
        const std::string message =
            kelo::format("Failed to configure the Tarn netmask. Error message:%s", frameValue(maskResponse));
        common.error("%s", message);
        return {1, message};
    }
    return {0, "Config Tarn IP successfully"};
}

}  // namespace kelo
