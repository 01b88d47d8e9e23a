/*
 * Dispatches named requests to handlers that measure processes from /proc, wake stopped ones, stop
 * a child or set both ends of the host-BMC link. getAllInfo is the entry: it picks one handler by
 * name and turns the outcome, or an exception, into a code and message. A measurement reads tick
 * counters twice around a sleep, through static parsers that see only text. Addressing validates
 * the whole request first, then sets the BMC side, then the host side, where each changing command
 * passes a gate that can refuse it.
 */
#include "lib/common/foundation/process/LinuxProcess.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "lib/Linux/HostGuard/HostGuard.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kelo {
namespace {

using Codes = BussinessErrorCode::ProcessErrorCode;

log::Logger& logger() { return log::serviceLogger(); }

// Commands of the address set-up are quick; a hung tool must not hold the
// caller for the runner's long default.
constexpr double IP_COMMAND_TIMEOUT = 30;

// The parts are views into text, so the caller's buffer must outlive them. A run of blanks counts
// as one separator, and blank text gives an empty list.
std::vector<std::string_view> splitBlanks(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

// The whole text must be decimal digits: from_chars skips no blanks and takes no sign here, and
// the end check refuses a tail, so "12kB" gives none. Empty text and values beyond 64 bits give
// none too.
std::optional<uint64_t> number(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// "a.b.c.d/n" with 1 to 3 digits per group.
bool splitAddressWithPrefix(std::string_view token, std::string& address, int& prefix) {
    const auto slash = token.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view digits = token.substr(slash + 1);
    const auto bytes = Process::parseIPv4(token.substr(0, slash));
    const auto n = number(digits);
    if (!bytes || !n || digits.size() > 2 || *n > 32) return false;
    address = std::string(token.substr(0, slash));
    prefix = static_cast<int>(*n);
    return true;
}

std::string dotted(const std::vector<uint8_t>& bytes) {
    return kelo::format("%d.%d.%d.%d", static_cast<int64_t>(bytes[0]), static_cast<int64_t>(bytes[1]),
                        static_cast<int64_t>(bytes[2]), static_cast<int64_t>(bytes[3]));
}

// Bypasses the check in changeIp, so only commands that change nothing may come here directly, as
// the "ip addr show" of checkLocalIP does.
ResultPair runIp(const Command& cmd) {
    CommandOptions options;
    options.timeout = IP_COMMAND_TIMEOUT;
    return CommandManage::execCommand(cmd, std::nullopt, false, {}, options);
}

// A command that changes the host link's addresses; a test program outside
// its namespace is refused and nothing runs.
ResultPair changeIp(const Command& cmd) {
    if (HostGuard::refusedNetworkChange()) return {1, std::string(HostGuard::NETWORK_CHANGE_REFUSED)};
    return runIp(cmd);
}

// The host-link interface of config/Kelo.ini (Kelo_nic); none when it is not
// configured or cannot be read.
std::optional<std::string> configuredHostLinkNic() {
    try {
        auto nic = CommonMethods::getConfigValue("Kelo_System", "Kelo_nic");
        if (nic && !nic->empty()) return nic;
    } catch (...) {
        // A failed read ends in the same empty result as a missing setting, and configIP then
        // refuses the request.
        log::commonLogger().exception("Failed to read Kelo_nic.");
    }
    return std::nullopt;
}

std::string typeText(const Value& value) { return std::string(value.type_name()); }

bool existingPath(const Value& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return false;
    std::error_code ec;
    // With an error_code, exists() returns false instead of throwing, so a path that cannot be
    // examined counts as missing.
    return std::filesystem::exists(value.get<std::string>(), ec);
}

ResultPair ok() { return {Codes::RET_OK, std::string(Codes::RET_OK_MSG)}; }
ResultPair requestFailed() { return {Codes::RET_REQUEST_ERROR, std::string(Codes::RET_REQUEST_ERROR_MSG)}; }
ResultPair typeError(const Value& value) {
    return {Codes::RET_PARA_TYPE_ERROR, kelo::format(Codes::RET_PARA_TYPE_ERROR_MSG, typeText(value))};
}
ResultPair pathError(const Value& value) { return {Codes::RET_PATH_ERROR, kelo::format(Codes::RET_PATH_ERROR_MSG, value)}; }

}  // namespace

// The clock is kept by reference and must outlive this object.
LinuxProcess::LinuxProcess(Clock& clock, std::string procRoot) : Process(std::move(procRoot)), clock_(clock) {}

uint64_t LinuxProcess::parseSystemCpuTicks(std::string_view procStat) {
    // Only the first line, the sum over all CPUs, is parsed. Without a line feed, find() gives
    // npos and substr() takes the whole text.
    const auto end = procStat.find('\n');
    const auto fields = splitBlanks(procStat.substr(0, end));
    if (fields.empty() || fields[0] != "cpu") throw std::runtime_error("no cpu line");
    // user, nice, system, idle, iowait, irq, softirq, steal; the guest fields
    // after them are already counted in user and nice.
    uint64_t total = 0;
    // Idle time is part of the sum, so the difference of two totals is the elapsed time of all
    // CPUs together: "cpu 10 0 5 85" gives 100.
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
        const auto n = number(fields[i]);
        if (!n) throw std::runtime_error("bad cpu line");
        total += *n;
    }
    return total;
}

uint64_t LinuxProcess::parseProcessCpuTicks(std::string_view pidStat) {
    const auto fields = procStatFields(pidStat);
    // utime and stime, the 14th and 15th fields of the whole line.
    if (fields.size() < 13) return 0;
    // The fields are counted from the state, the third of the line, so field 14 has index 14 - 3 =
    // 11. If either number is unreadable the result is 0, not a partial sum.
    const auto user = number(fields[11]);
    const auto system = number(fields[12]);
    return user && system ? *user + *system : 0;
}

std::string LinuxProcess::parseProcessState(std::string_view pidStat) {
    const auto fields = procStatFields(pidStat);
    return fields.empty() ? std::string() : std::string(fields[0]);
}

uint64_t LinuxProcess::parseRss(std::string_view pidStatus) {
    size_t start = 0;
    while (start < pidStatus.size()) {
        auto end = pidStatus.find('\n', start);
        if (end == std::string_view::npos) end = pidStatus.size();
        const std::string_view line = pidStatus.substr(start, end - start);
        if (line.rfind("VmRSS:", 0) == 0) {
            // "VmRSS:" is six characters long. For "VmRSS:  2048 kB" the parts are "2048" and
            // "kB", and the number is multiplied by what convertStringToSize gives for "kB".
            const auto parts = splitBlanks(line.substr(6));
            if (parts.empty()) return 0;
            const auto n = number(parts[0]);
            if (!n) return 0;
            return *n * convertStringToSize(parts.size() > 1 ? parts[1] : std::string_view());
        }
        start = end + 1;
    }
    return 0;
}

uint64_t LinuxProcess::getSystemCpuTick() const {
    try {
        const auto text = readProcFile(procRoot_ + "/stat");
        if (!text) throw std::runtime_error("cannot read " + procRoot_ + "/stat");
        return parseSystemCpuTicks(*text);
    } catch (...) {
        // A failed read or parse is logged and becomes 0, so the exception does not reach the
        // measurement.
        logger().exception("Failed to get CPU tick");
        return 0;
    }
}

uint64_t LinuxProcess::getProcessCpuTick(pid_t pid) const {
    const auto text = readProcFile(procRoot_ + "/" + std::to_string(pid) + "/stat");
    // A process may end before its file is read; 0 lets a sum over several processes go on without
    // it.
    return text ? parseProcessCpuTicks(*text) : 0;
}

std::string LinuxProcess::getProcessState(pid_t pid) const {
    const auto text = readProcFile(procRoot_ + "/" + std::to_string(pid) + "/stat");
    return text ? parseProcessState(*text) : std::string();
}

uint64_t LinuxProcess::getProcessRss(pid_t pid) const {
    const auto text = readProcFile(procRoot_ + "/" + std::to_string(pid) + "/status");
    return text ? parseRss(*text) : 0;
}

Value LinuxProcess::collectProcessInfo(const Value& pidList, const Value& programPaths, Clock::Duration interval) {
    auto [found, ids] = getProcessByPath(programPaths);
    // The fallback serves only a lookup that failed. A lookup that worked but found no process
    // keeps its empty list, and the result is then zeros.
    if (!found) {
        logger().debug("Failed to get child process, use pidList");
        ids.clear();
        if (pidList.is_array()) {
            for (const auto& id : pidList) {
                if (id.is_number_integer() && id.get<int64_t>() > 0) ids.push_back(static_cast<pid_t>(id.get<int64_t>()));
            }
        }
    }
    // In both rounds the system counter is read just before the process counters, so the two
    // differences cover nearly the same span of time.
    const int64_t systemBefore = static_cast<int64_t>(getSystemCpuTick());
    int64_t processTicks = 0;
    // The first readings are subtracted and the second ones added later: 100 and 50 before, 130
    // and 60 after, give -150 + 190 = 40 ticks. Against 400 system ticks the fraction is 0.1.
    for (const pid_t pid : ids) processTicks -= static_cast<int64_t>(getProcessCpuTick(pid));
    clock_.sleepFor(interval);
    const int64_t systemTicks = static_cast<int64_t>(getSystemCpuTick()) - systemBefore;
    uint64_t rss = 0;
    for (const pid_t pid : ids) {
        processTicks += static_cast<int64_t>(getProcessCpuTick(pid));
        rss += getProcessRss(pid);
    }
    Value fraction = 0;
    double shown = 0;
    // A process that ends during the sleep adds nothing in the second round, which can make the
    // sum negative. Such a sum, or one above the machine's total, is reported as 0; the first test
    // also prevents a division by zero.
    if (systemTicks > 0 && processTicks > 0 && processTicks <= systemTicks) {
        shown = static_cast<double>(processTicks) / static_cast<double>(systemTicks);
        fraction = shown;
    }
    logger().debug("process info:{%d,%d,%f,%d}", processTicks, systemTicks, shown, rss);
    return Value::array({fraction, rss});
}

bool LinuxProcess::dealAbnormalProcess(const std::string& path) const {
    const auto [found, ids] = getProcessByPath(Value::array({path}));
    if (!found) {
        logger().debug("Maybe system does not support 'pgrep' command.");
        return false;
    }
    if (ids.empty()) {
        logger().local(log::Level::Info, "No process was found.");
        return true;
    }
    bool result = true;
    for (const pid_t pid : ids) {
        const std::string state = getProcessState(pid);
        if (state.empty()) continue;  // gone meanwhile
        if (state != "T" && state != "D" && state != "Z") continue;
        logger().warning("%s[%s] state is %s.", path, static_cast<int64_t>(pid), state);
        // SIGCONT resumes only stopped processes, so D and Z end at the warning and do not turn
        // the result false.
        if (state != "T") continue;
        // ESRCH means that the process ended after its state was read, which is no failure.
        // Another error makes the result false, but the loop still tries the remaining processes.
        if (::kill(pid, SIGCONT) == 0) {
            logger().info("Continue pid:%d.", static_cast<int64_t>(pid));
        } else if (errno != ESRCH) {
            logger().error("Failed to deal Process %r.\n%s", static_cast<int64_t>(pid), std::string(strerror(errno)));
            result = false;
        }
    }
    return result;
}

bool LinuxProcess::isInterfaceName(std::string_view name) {
    // Linux holds an interface name in 16 bytes with its terminating zero, hence 15. A leading '-'
    // is refused because ip or ifconfig could take the name for an option.
    if (name.empty() || name.size() > 15 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '-';
    });
}

ResultPair LinuxProcess::checkLocalIP(const std::string& address, const std::string& mask,
                                      const std::string& interface) {
    const ResultPair shown = runIp({"ip", "addr", "show", interface});
    if (shown.code != 0) return {2, kelo::format("Get Kelo IP failed, message: %s.", shown.data)};
    const auto wantedMask = parseIPv4(mask);
    // The masks are compared as text, so the wanted one is rebuilt in plain dotted form first. One
    // that does not parse is compared as it stands.
    const std::string normalisedMask = wantedMask ? dotted(*wantedMask) : mask;
    std::istringstream lines(shown.message());
    std::string line;
    while (std::getline(lines, line)) {
        const auto parts = splitBlanks(line);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            std::string present;
            int prefix = 0;
            if (lower(parts[i]) != "inet" || !splitAddressWithPrefix(parts[i + 1], present, prefix)) continue;
            if (present == address && exchangeMaskInt(prefix) == normalisedMask) return {1, "IP and netmask exist."};
        }
    }
    return {0, "IP and netmask not exist."};
}

ResultPair LinuxProcess::configKeloIPv4(const std::string& address, const std::string& mask,
                                        const std::string& interface) {
    log::Logger& common = log::commonLogger();
    // Only code 1 ends here, leaving a correct address in place without a flush. A check that
    // failed with code 2 goes on as if the address were absent.
    if (checkLocalIP(address, mask, interface).code == 1) {
        const std::string text = "Kelo IP is already exist, doesn't need configure it.";
        log::serviceLogger().info("%s", text);
        return {0, text};
    }
    // The interface's old IPv4 addresses go before the new one is added. A failed flush is logged
    // and the addition is still tried.
    const ResultPair flushed = changeIp({"ip", "-4", "addr", "flush", "dev", interface});
    if (flushed.code != 0) common.error("Clean Kelo IP failed. Ret = %s", flushed.toValue());

    int prefix = 0;
    if (const auto bytes = parseIPv4(mask)) {
        for (const uint8_t b : *bytes) prefix += std::popcount(b);
    }
    const ResultPair added = changeIp({"ip", "addr", "add", address + "/" + std::to_string(prefix), "dev", interface});
    if (added.code != 0) {
        // ifconfig runs only after ip has failed, and takes the mask in dotted form instead of a
        // prefix. Code 22 is returned only when both fail, with both results in its message.
        const ResultPair fallback = changeIp({"ifconfig", interface, address, "netmask", mask, "up"});
        if (fallback.code != 0) {
            return {22, kelo::format("Failed to configure the Kelo IP address. Error message for the ip command:%s, "
                                     "Error message for the ifconfig command:%s",
                                     added.toValue(), fallback.toValue())};
        }
    }
    common.info("Configure Kelo IP successfully.");
    return {0, "Configure Kelo IP successfully."};
}

ResultPair LinuxProcess::configIP(const Value& request) {
    const ResultPair invalid(400, "invalid parameter.");
    // Six elements are required, but only the first five are used: BMC address and mask, host
    // address and mask, then the interface.
    if (!request.is_array() || request.size() != 6) return invalid;
    for (size_t i = 0; i < 5; ++i) {
        if (!request[i].is_string()) return invalid;
    }
    const std::string bmcAddress = request[0].get<std::string>();
    const std::string bmcMask = request[1].get<std::string>();
    const std::string hostAddress = request[2].get<std::string>();
    const std::string hostMask = request[3].get<std::string>();
    const std::string interface = request[4].get<std::string>();
    // Addresses go to the BMC and into ip's arguments: each must be exactly
    // a dotted IPv4 text, and the interface the configured host link.
    for (const auto* text : {&bmcAddress, &bmcMask, &hostAddress, &hostMask}) {
        if (!parseIPv4(*text)) return invalid;
    }
    if (!isInterfaceName(interface)) return invalid;
    // An empty optional differs from every string, so without a configured interface the request
    // is refused.
    if (configuredHostLinkNic() != interface) return invalid;

    // The checks above all come before the first change, so an invalid request alters neither
    // side. If the BMC side fails, the host side is left as it was.
    const ResultPair bmc = configBMCIPv4(bmcAddress, bmcMask);
    if (bmc.code != 0) return {400, bmc.data};
    log::commonLogger().local(log::Level::Info, "Start configuring Kelo IP address.");
    const ResultPair host = configKeloIPv4(hostAddress, hostMask, interface);
    if (host.code == 0) return ok();
    return {400, host.data};
}

ResultPair LinuxProcess::getAllInfo(const Value& call, const Value& first, const Value& second) {
    logger().debug("request [%r]/[%r]/[%r].", call, first, second);
    const std::string name = call.is_string() ? call.get<std::string>() : std::string();
    try {
        if (name == "getInfo") {
            if (!first.is_array()) return typeError(first);
            if (!second.is_array()) return typeError(second);
            // The measurement goes to setItems and the returned pair carries only the status. The
            // call blocks for the measuring interval of one second.
            setItems(collectProcessInfo(first, second, MEASURING_INTERVAL));
            return ok();
        }
        // SIGKILL cannot be caught, so no destructor or exit handler runs, and the caller cannot
        // count on an answer.
        if (name == "doExit") {
            ::kill(::getpid(), SIGKILL);
            return ok();
        }
        if (name == "stopChild") {
            if (!first.is_number_integer()) return typeError(first);
            if (!existingPath(second)) return pathError(second);
            return stopChild(static_cast<pid_t>(first.get<int64_t>()), second.get<std::string>()) ? ok()
                                                                                                 : requestFailed();
        }
        if (name == "dealProc") {
            if (!existingPath(first)) return pathError(first);
            return dealAbnormalProcess(first.get<std::string>()) ? ok() : requestFailed();
        }
        if (name == "runAsUser") {
            // Code 2 stands for an unknown user and gets its own message; other codes except 0
            // become a general request error.
            switch (runAsUser(first)) {
                case 0: return ok();
                case 2: return {400, kelo::format("user %s does not exist.", first)};
                default: return requestFailed();
            }
        }
        if (name == "configIP") return configIP(first);
    } catch (...) {
        logger().exception("request [%r] failed.", call);
        return requestFailed();
    }
    // Reached by an unknown name and also by a call that is not a string, since name is then
    // empty.
    return {404, kelo::format("no handler for request [%r].", call)};
}

}  // namespace kelo
