/*
 * Carries out one command line: it starts, stops or restarts the service, or shows and edits the
 * rules file. ZilCtl::main parses the arguments, wraps them in a Command and picks the handler by
 * sub-command. An editing handler holds one LockedFile from its read to its write and logs the
 * outcome; the service finds the change by the file's modification time, with no message between
 * the two. Once the arguments have parsed, the exit status is 0 whatever the outcome, so results
 * have to be taken from the printed text and the log.
 */
#include "tools/zil/ZilCtl.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/util/ArgParse.h"
#include "tools/zil/Zil.h"
#include "tools/zil/ZilComm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelo::zil {

namespace {

constexpr const char* OS_LINUX = "Linux";
// Not accepted from the platform file: serviceOsType refuses it, and withServiceTool alone yields
// it, to choose the command.
constexpr const char* OS_LINUX_SYSTEMCTL = "LinuxSystemctl";
constexpr const char* OS_VMWARE = "VMware";
constexpr const char* OS_WINDOWS = "Windows";
// The closing $ keeps longer names that begin the same way, such as zilctl, from matching.
constexpr const char* VMWARE_ZIL_PATTERN = "/opt/tovane/Kelo2.0/bin/zil$";
// With the pause of 500 ms this allows 30 seconds: killZil sleeps after each of 60 checks that
// still find the service and gives up at the 61st.
constexpr int WINDOWS_STOP_CHECKS = 60;
constexpr auto WINDOWS_STOP_PAUSE = std::chrono::milliseconds(500);
// zil runs no rule with a port outside 1..65535: a set that wrote one would
// answer success for a rule that never runs.
constexpr int64_t LOWEST_PORT = 1;
constexpr int64_t HIGHEST_PORT = 65535;

log::Logger& audit() { return log::zilLogger(); }

void say(const std::string& line) { std::cout << line << "\n"; }

// "%-20s%s".
std::string row(const std::string& label, const std::string& value) {
    std::string text = label;
    // "ENABLE:" has 7 characters and gets 13 blanks. A label of 20 or more gets none, and its
    // value follows directly.
    if (text.size() < 20) text.append(20 - text.size(), ' ');
    return text + value;
}

// Values as the tool shows them: text unchanged, the rest in the printed
// form (True, False, None, ['a', 'b']).
std::string shown(const Value& value) { return value.is_string() ? value.get<std::string>() : toPrintedText(value); }

// The program's arguments, the program first, as "%r" shows them.
std::string commandsText(const std::vector<std::string>& argv) {
    Value list = Value::array();
    for (const std::string& argument : argv) list.push_back(argument);
    return toPrintedText(list);
}

std::string configPath() { return installPath(std::string(ZilComm::CONFIG_FILE)); }

// The rules file, open and locked; unlocked and closed on every path.
class LockedFile {
public:
    // create: the file is made with mode 0640 when it is missing; otherwise
    // a missing file throws.
    explicit LockedFile(bool create) {
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
        fd_ = ::open(configPath().c_str(), flags, ZilComm::CONFIG_MODE);
        if (fd_ < 0) throw std::runtime_error(configPath() + ": " + std::strerror(errno));
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed by hand here.
        if (!ZilComm::lock(fd_)) {
            ::close(fd_);
            throw std::runtime_error("the lock of zil.ini failed");
        }
    }
    ~LockedFile() {
        ZilComm::unlock(fd_);
        ::close(fd_);
    }
    // A copy would unlock and close the same descriptor a second time.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    std::string text() const {
        std::optional<std::string> text = ZilComm::readAll(fd_);
        if (!text) throw std::runtime_error("zil.ini cannot be read");
        return *text;
    }
    // The rules; an empty file has none. Text that does not parse throws.
    Value read() const { return parse(text()); }
    // Separate from read so that a caller can look at the raw text first, as DelBmcServerHandle
    // does. Valid JSON that is not an object, such as [], throws as well.
    static Value parse(const std::string& text) {
        if (text.empty()) return Value::object();
        std::optional<Value> parsed = parseJsonText(text);
        if (!parsed || !parsed->is_object()) throw std::runtime_error("zil.ini does not parse");
        return std::move(*parsed);
    }
    void write(const Value& config) const {
        if (!ZilComm::rewrite(fd_, config)) throw std::runtime_error("zil.ini cannot be written");
    }

private:
    int fd_ = -1;
};

// Looks without the lock and counts any failure of stat as missing. The show commands ask this
// first because LockedFile(false) throws on a missing file, where they want to print an empty
// result.
bool fileMissingOrEmpty() {
    struct stat st {};
    return ::stat(configPath().c_str(), &st) != 0 || st.st_size == 0;
}

bool exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// The OS type with a Linux host's service tool resolved; none (printed)
// when the type cannot be had or is not known.
std::optional<std::string> serviceOsType() {
    // The type comes back as the platform file gives it. Callers still compare it with OS_WINDOWS
    // and OS_VMWARE, and the choice between service and systemctl is left to withServiceTool when
    // the command is built.
    const std::optional<std::string> type = ZilCtl::getOsType();
    if (!type) {
        say("get OS type failed");
        return std::nullopt;
    }
    if (*type != OS_LINUX && *type != OS_VMWARE && *type != OS_WINDOWS) {
        say("unrecognized system type: " + *type);
        return std::nullopt;
    }
    return type;
}

// zilServiceOpCmd: empty when the type has no such command.
std::vector<std::string> zilServiceOpCmd(const std::string& type, const std::string& operate) {
    if (type == OS_LINUX) return {"service", "zil", operate};
    if (type == OS_LINUX_SYSTEMCTL) return {"systemctl", operate, "zil"};
    if (type == OS_VMWARE) return {ZilCtl::INIT_SCRIPT, operate};
    // What is left is Windows, whose sc tool has no restart verb. restartZil turns Windows away
    // earlier, so the empty command is not run from there.
    if (operate == "restart") return {};
    return {"sc", operate, "zil"};
}

std::string withServiceTool(const std::string& type) {
    return type == OS_LINUX && !exists(ZilCtl::INIT_SCRIPT) ? OS_LINUX_SYSTEMCTL : type;
}

void startZil() {
    const std::optional<std::string> type = serviceOsType();
    if (!type) return;
    if (ZilCtl::ifZilExist(*type)) {
        say("zil service is already running.");
        return;
    }
    // Success means that the start command returned 0; the process list is not looked at again.
    const int code = ZilCtl::procCmd(zilServiceOpCmd(withServiceTool(*type), "start")).first;
    say(code == 0 ? "zil service start successfully." : "zil service start failed");
}

void killZil() {
    const std::optional<std::string> type = serviceOsType();
    if (!type) return;
    if (!ZilCtl::ifZilExist(*type)) {
        say("zil service not running.");
        return;
    }
    if (ZilCtl::procCmd(zilServiceOpCmd(withServiceTool(*type), "stop")).first != 0) {
        say("zil service stop failed.");
        return;
    }
    // sc returns once the stop request is delivered, before the service has ended, so the process
    // list is polled until the process is gone.
    if (*type == OS_WINDOWS) {
        int checks = 0;
        while (ZilCtl::ifZilExist(*type)) {
            if (++checks > WINDOWS_STOP_CHECKS) {
                say("zil service stop timeout.");
                return;
            }
            std::this_thread::sleep_for(WINDOWS_STOP_PAUSE);
        }
    }
    say("zil service stop successfully.");
}

void restartZil() {
    const std::optional<std::string> type = serviceOsType();
    if (!type) return;
    if (*type == OS_WINDOWS) {
        say("restart operation is unsupported in windows");
        return;
    }
    const int code = ZilCtl::procCmd(zilServiceOpCmd(withServiceTool(*type), "restart")).first;
    say(code == 0 ? "zil service restart successfully." : "zil service restart failed.");
}

// The editing commands' view of the command line.
struct Command {
    // Held by reference: the namespace in ZilCtl::main has to outlive the command.
    const ArgNamespace& args;
    std::string commands;

    Value value(const char* name) const { return args.values.value(name, Value()); }
    // Tests for presence, not truth: -e 0 is given, since 0 is not null.
    bool given(const char* name) const { return !value(name).is_null(); }
    void failed(const std::string& what) const { audit().error("Operation failed: %s, Commands: %s", what, commands); }
    void succeeded() const { audit().info("Operation succeeded, Commands: %s", commands); }
};

// Runs before the file is opened, so refused arguments neither create the file nor wait for its
// lock. The first bad argument is printed and logged, and the rest go unchecked. White lists may
// hold networks with a prefix length; -a takes plain addresses only.
bool checkHandleParams(const Command& c) {
    const auto refuse = [&](const std::string& message) {
        say(message);
        c.failed("invalid parameter");
        return false;
    };
    const Value bmcPort = c.value("bmc_port");
    if (bmcPort.is_null()) return refuse("bmc port is necessary.");
    const auto outOfRange = [](const Value& port) {
        return port.get<int64_t>() < LOWEST_PORT || port.get<int64_t>() > HIGHEST_PORT;
    };
    if (outOfRange(bmcPort)) return refuse("invalid bmc port: " + toDisplayText(bmcPort));
    if (c.given("port") && outOfRange(c.value("port"))) return refuse("invalid port: " + toDisplayText(c.value("port")));
    if (c.given("addr") && !ZilCtl::IPFormatCheck(c.value("addr"), false)) return refuse("-a: invalid IP format");
    for (const auto& [dest, flag] : {std::pair{"white_list", "-w"}, std::pair{"add_white_list", "-aw"},
                                     std::pair{"del_white_list", "-dw"}}) {
        if (c.given(dest) && !ZilCtl::IPFormatCheck(c.value(dest), true))
            return refuse(std::string(flag) + ": invalid IP format");
    }
    return true;
}

// The fields the command gives.
Value setBmcServerHandleInit(const Command& c) {
    // Options that were not given leave no member, not even a null, because updateFileData copies
    // each member found here over the stored rule. For -b 443 -e 1 the result holds Type, Enable
    // true and DestPort 443, so a stored ListenPort or WhiteList survives. The add and delete
    // lists are left out, as they need the stored list to work on.
    Value rule = Value::object();
    rule["Type"] = "bmcAsServer";
    if (c.given("enable")) rule["Enable"] = c.value("enable") == 1;
    if (c.given("trans_protocol")) rule["TransProtocol"] = c.value("trans_protocol");
    if (c.given("port")) rule["ListenPort"] = c.value("port");
    rule["DestPort"] = c.value("bmc_port");
    if (c.given("addr")) rule["ListenIP"] = c.value("addr");
    if (c.given("white_list")) rule["WhiteList"] = c.value("white_list");
    return rule;
}

// The first member the command's listen port and addresses collide with.
std::optional<std::string> conflictWith(const Value& config, const std::string& name, const Command& c) {
    // Without -a there are no new addresses to compare, so the command passes. Otherwise one
    // shared address on an equal ListenPort is enough: a rule on port 8443 with addresses A and B
    // collides with a command for 8443 and B.
    if (!c.given("addr")) return std::nullopt;
    const Value port = c.value("port");
    for (const auto& [other, member] : config.items()) {
        // The rule's own entry is skipped, or setting the same addresses again would collide with
        // itself. Members of other kinds are compared too, whatever their Type.
        if (other == "ClientEnableFlag" || other == name || !member.is_object()) continue;
        if (member.value("ListenPort", Value()) != port) continue;
        const Value listen = member.value("ListenIP", Value());
        if (!listen.is_array()) continue;
        for (const Value& address : c.value("addr"))
            for (const Value& stored : listen)
                if (stored == address) return other;
    }
    return std::nullopt;
}

// A type of its own lets setBmcServerHandle answer a damaged stored rule with its own message,
// while other errors travel on to ZilCtl::main.
struct StoredRuleIncomplete : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void updateFileData(Value& config, const std::string& name, const Value& given, const Command& c) {
    Value rule;
    if (!config.contains(name)) {
        // A new rule starts disabled, with null or empty fields, and needs -e 1 to be enabled.
        rule = Value{{"Type", "bmcAsServer"}, {"Enable", false},         {"TransProtocol", nullptr},
                     {"ListenPort", nullptr}, {"DestPort", nullptr}, {"ListenIP", Value::array()},
                     {"WhiteList", Value::array()}};
    } else {
        rule = config[name];
        if (!rule.is_object()) throw StoredRuleIncomplete(name + " is not a rule");
    }
    // The given fields go in before the white-list edits below, which work on the resulting list.
    for (const auto& [field, value] : given.items()) rule[field] = value;
    if (c.given("add_white_list") || c.given("del_white_list")) {
        if (!rule.contains("WhiteList") || !rule["WhiteList"].is_array())
            throw StoredRuleIncomplete(name + " has no WhiteList");
        Value& list = rule["WhiteList"];
        // Added entries are appended without a look for equal ones, and a delete entry removes the
        // first match only: deleting A from A, B, A leaves B, A. Deleting an entry that is not
        // there changes nothing.
        if (c.given("add_white_list"))
            for (const Value& entry : c.value("add_white_list")) list.push_back(entry);
        if (c.given("del_white_list")) {
            for (const Value& entry : c.value("del_white_list")) {
                for (size_t i = 0; i < list.size(); ++i) {
                    if (list[i] == entry) {
                        list.erase(i);
                        break;
                    }
                }
            }
        }
    }
    // The work is done on a copy and stored last, so a throw above leaves config as it was read.
    config[name] = std::move(rule);
}

void setBmcServerHandle(const Command& c) {
    if (!checkHandleParams(c)) return;
    const Value given = setBmcServerHandleInit(c);
    // The BMC port is the key: -b 443 works on server.443, and a second set for that port edits
    // the same rule.
    const std::string name = "server." + toDisplayText(c.value("bmc_port"));
    // The lock lasts from here through the write. Released in between, it would let another writer
    // change the file, and that change would be overwritten by the older copy held here. The file
    // is created if need be.
    const LockedFile file(true);
    Value config = file.read();
    if (const std::optional<std::string> other = conflictWith(config, name, c)) {
        say("config conflict with " + *other);
        c.failed("conflict of config values");
        return;
    }
    try {
        updateFileData(config, name, given, c);
    } catch (const StoredRuleIncomplete&) {
        say("read zil_cfg_file error");
        audit().exception("Operation failed: read zil_cfg_file error, Commands: %s", c.commands);
        return;
    }
    file.write(config);
    c.succeeded();
}

void DelBmcServerHandle(const Command& c) {
    if (!c.given("bmc_port")) {
        say("bmc port is necessary.");
        c.failed("missing required parameter");
        return;
    }
    const LockedFile file(false);
    const std::string text = file.text();
    // An empty file has no rule to delete and counts as success, in the log only. A missing file
    // has already thrown in LockedFile, and an unknown port in a filled file is reported as a
    // failure.
    if (text.empty()) {
        audit().info("Operation succeeded: empty file, Commands: %s", c.commands);
        return;
    }
    Value config = LockedFile::parse(text);
    const std::string name = "server." + toDisplayText(c.value("bmc_port"));
    if (!config.contains(name)) {
        say("port " + toDisplayText(c.value("bmc_port")) + " not found.");
        c.failed("port not found");
        return;
    }
    config.erase(name);
    file.write(config);
    c.succeeded();
}

void showBmcServerHandle() {
    if (fileMissingOrEmpty()) {
        say("there is no bmcServer cfg.");
        return;
    }
    // Declared outside the block so that the lock is released after the read and not held while
    // printing.
    Value config;
    {
        const LockedFile file(false);
        config = file.read();
    }
    bool any = false;
    for (const auto& item : config.items()) {
        // By name, not a structured binding: clang 14 cannot capture one.
        const std::string& name = item.key();
        const Value& rule = item.value();
        // Matches "server." anywhere in the name, not only at its start.
        if (name.find("server.") == std::string::npos) continue;
        any = true;
        const auto field = [&](const char* key) { return shown(rule.is_object() ? rule.value(key, Value()) : Value()); };
        say("");
        say(row("BMC-SERVER-PORT:", field("DestPort")));
        say(row("ENABLE:", field("Enable")));
        say(row("OS-LISTEN-PORT:", field("ListenPort")));
        say(row("OS-LISTEN-IP:", field("ListenIP")));
        say(row("TRANS-PROTOCOL:", field("TransProtocol")));
        say(row("WHITE-LIST:", field("WhiteList")));
        say("");
    }
    if (!any) say("there is no bmcServer cfg.");
}

void enableBlock(bool enabled) {
    say("");
    say(row("ENABLE:", enabled ? "True" : "False"));
    say("");
}

void bmcClientHandle(const Command& c) {
    // The parser limits operate to its listed choices, so a text is there to get.
    const std::string operate = c.value("operate").get<std::string>();
    // Created when missing, for every operation.
    ::close(::open(configPath().c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, ZilComm::CONFIG_MODE));
    if (operate == "show") {
        if (fileMissingOrEmpty()) {
            enableBlock(false);
            return;
        }
        const LockedFile file(false);
        const Value config = file.read();
        // With the flag missing or false the client rules are not listed at all, even those whose
        // own BmcEnable is true.
        if (!isTruthy(config.value("ClientEnableFlag", Value()))) {
            enableBlock(false);
            return;
        }
        enableBlock(true);
        for (const auto& item : config.items()) {
            const std::string& name = item.key();
            const Value& rule = item.value();
            if (name.find("client.") == std::string::npos) continue;
            const auto field = [&](const char* key) { return rule.is_object() ? rule.value(key, Value()) : Value(); };
            say("");
            say(row("BMC-CLIENT-PORT:", shown(field("ListenPort"))));
            say(row("SERVER-PORT:", shown(field("DestPort"))));
            say(row("SERVER-IP:", shown(field("DestIP"))));
            say(row("ACTIVE:", field("BmcEnable") == true ? "True" : shown(field("BmcEnable"))));
            say(row("TRANS-PROTOCOL:", shown(field("TransProtocol"))));
            say("");
        }
        return;
    }
    const LockedFile file(false);
    Value config = file.read();
    // Only the common flag changes; each rule keeps its BmcEnable, and importCfg combines the two.
    // Disabling and enabling again thus brings back the same set of active rules. On an empty
    // file, enable leaves an object with just this member.
    config["ClientEnableFlag"] = operate == "enable";
    file.write(config);
    c.succeeded();
}

void bmcServerHandle(const Command& c) {
    const std::string operate = c.value("operate").get<std::string>();
    // The last branch takes what the parser still allows, here show and in mainHandle restart. A
    // new choice needs a branch of its own, or it would run that one.
    if (operate == "set") setBmcServerHandle(c);
    else if (operate == "del") DelBmcServerHandle(c);
    else showBmcServerHandle();
}

void mainHandle(const Command& c) {
    const std::string operate = c.value("operate").get<std::string>();
    if (operate == "start") startZil();
    else if (operate == "stop") killZil();
    else restartZil();
}

using Handler = void (*)(const Command&);

// The parser is built on the first call and shared by later ones, while the handler table is
// filled anew for each caller. Without the built check a second call would add the arguments
// again.
UnrecogArgParse& parser(std::map<std::string, Handler>& handlers) {
    static UnrecogArgParse parser("zilctl");
    static bool built = false;
    // These keys have to match the names passed to addParser below, because ZilCtl::main looks the
    // parsed sub-command up here with at, which throws for an unknown one.
    handlers = {{"service", &mainHandle}, {"bmc-server", &bmcServerHandle}, {"bmc-client", &bmcClientHandle}};
    if (built) return parser;
    built = true;
    auto& verbs = parser.addSubparsers("sub-command help");
    auto& service = verbs.addParser("service", "service sub-command help");
    service.addArgument(ArgSpec::positional("operate", {"start", "stop", "restart"}));
    auto& server = verbs.addParser("bmc-server", "bmc-server sub-command help");
    server.addArgument(ArgSpec::positional("operate", {"show", "set", "del"}));
    const auto integer = [](std::vector<std::string> flags, std::string help) {
        ArgSpec spec = ArgSpec::option(std::move(flags), std::move(help));
        spec.integer = true;
        return spec;
    };
    const auto many = [](std::vector<std::string> flags, std::string help, std::string group = {}) {
        ArgSpec spec = ArgSpec::option(std::move(flags), std::move(help));
        spec.oneOrMore = true;
        spec.exclusiveGroup = std::move(group);
        return spec;
    };
    // Handlers ask for values by the long flag with underscores, --bmc-port as bmc_port. After a
    // rename on one side only, Command::value would return null and the option would count as not
    // given.
    server.addArgument(integer({"-b", "--bmc-port"}, "the BMC port"));
    server.addArgument(many({"-a", "--addr"}, "the host addresses to listen on"));
    server.addArgument(integer({"-p", "--port"}, "the host port to listen on"));
    ArgSpec protocol = ArgSpec::option({"-t", "--trans-protocol"}, "the transport protocol");
    protocol.choices = {"TCP", "UDP"};
    server.addArgument(protocol);
    ArgSpec enable = integer({"-e", "--enable"}, "1 enables the rule, 0 disables it");
    enable.choices = {"0", "1"};
    server.addArgument(enable);
    // The three white-list options share one exclusive group: -w replaces the stored list, the
    // other two edit it.
    server.addArgument(many({"-w", "--white-list"}, "the allowed clients", "white list"));
    server.addArgument(many({"-aw", "--add-white-list"}, "clients to allow as well", "white list"));
    server.addArgument(many({"-dw", "--del-white-list"}, "clients to allow no more", "white list"));
    auto& client = verbs.addParser("bmc-client", "bmc-client sub-command help");
    client.addArgument(ArgSpec::positional("operate", {"show", "enable", "disable"}));
    return parser;
}

}  // namespace

// A missing file, a missing OsType and one that is not a text all end in the one catch block,
// which prints the reason and returns none. serviceOsType then prints a line of its own.
std::optional<std::string> ZilCtl::getOsType() {
    try {
        const std::optional<Value> data = JsonFile::load(installPath(PLATFORM_FILE));
        if (!data) throw std::runtime_error(std::string(PLATFORM_FILE) + " does not exist");
        const Value& type = data->at("OsType");
        if (!type.is_string()) throw std::runtime_error("OsType is not a text");
        return type.get<std::string>();
    } catch (const std::exception& e) {
        say(std::string("read data from configuration failed: ") + e.what());
        return std::nullopt;
    }
}

// VMware is asked through pgrep, the other types through a walk over /proc. If /proc cannot be
// opened the answer is false, the same as for a service that is not running.
bool ZilCtl::ifZilExist(const std::string& osType) {
    if (osType == OS_VMWARE) {
        const auto [code, line] = procCmd({"pgrep", "-l", VMWARE_ZIL_PATTERN});
        return code == 0 && !line.empty();
    }
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the all-digit entries of /proc are processes, and this process leaves itself out.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        // A process that ended meanwhile has no name to read. The name is
        // matched whole: "zil\nx" is a name of its own, not zil.
        const std::optional<std::string> comm = readProcFile("/proc/" + pid + "/comm");
        if (!comm) continue;
        const std::string_view name = procCommName(*comm);
        if (name == "zil" || name == "zil.exe") {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Gives the exit code and the first line of output: "12 zil\n34 zil" becomes "12 zil". Without a
// newline find returns npos and substr keeps the whole text; data that is no text gives an empty
// line.
std::pair<int, std::string> ZilCtl::procCmd(const std::vector<std::string>& command) {
    const ResultPair result = CommandManage::execCommand(command);
    const std::string output = result.data.is_string() ? result.data.get<std::string>() : std::string();
    return {result.code, output.substr(0, output.find('\n'))};
}

// One bad element refuses the whole list, and an empty list passes. Without allowNetwork a slash
// gets no special treatment, and the whole text goes to the address check.
bool ZilCtl::IPFormatCheck(const Value& list, bool allowNetwork) {
    if (!list.is_array()) return false;
    for (const Value& element : list) {
        if (!element.is_string()) return false;
        const std::string text = element.get<std::string>();
        const size_t slash = text.find('/');
        if (allowNetwork && slash != std::string::npos) {
            const std::string length = text.substr(slash + 1);
            if (length.find('/') != std::string::npos) return false;
            if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) return false;
            // Leading zeros are skipped before the length is judged. "024" leaves "24" and passes,
            // "33" is above 32 and fails, and "0100" leaves three digits and fails before stoi,
            // which therefore sees two digits at most and cannot overflow. For "000" the search
            // finds nothing, min turns npos into the size, no digits remain, and the text passes
            // as length 0.
            const size_t significant = std::min(length.find_first_not_of('0'), length.size());
            if (length.size() - significant > 2 || (significant < length.size() && std::stoi(length.substr(significant)) > 32))
                return false;
            if (AddressFormat::IPFormatChk(text.substr(0, slash)) == 0) return false;
        } else if (AddressFormat::IPFormatChk(text) == 0) {
            return false;
        }
    }
    return true;
}

int ZilCtl::main(int argc, char** argv) {
    log::initLogger();
    Zil::modifyZilLogPermission();
    const std::vector<std::string> all(argv, argv + argc);
    const std::vector<std::string> arguments(all.begin() + (all.empty() ? 0 : 1), all.end());
    std::map<std::string, Handler> handlers;
    UnrecogArgParse& commandLine = parser(handlers);
    ArgNamespace args;
    try {
        commandLine.parse_args(arguments, args);
    } catch (const ArgParseExit& exit) {
        std::cout << exit.out << std::flush;
        std::cerr << exit.err;
        return exit.status;
    }
    // A command line without a sub-command ends here with nothing done.
    if (args.commands.empty()) return 0;
    const Command command{args, commandsText(all)};
    try {
        handlers.at(args.commands.front())(command);
    } catch (const std::exception&) {
        // The common end for a rules file that is missing, cannot be locked, does not parse or
        // cannot be written. The reason goes to the log; the user sees just this line.
        say("Failed to execute command.");
        audit().exception("Operation failed, Commands: %s", command.commands);
    }
    return 0;
}

}  // namespace kelo::zil
