// Constants shared by the agent's programs.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// One command of the log collection's operating-system snapshot: an argument
// list run by the command runner and the file in "osconf" that gets its output.
struct SnapshotCommand {
    // Views, not copies: the tables below fill them from string literals, which live as long as
    // the program. An entry built from a temporary std::string would dangle.
    std::vector<std::string_view> args;
    // A bare file name with no directory. The names differ across both snapshot tables, and a new
    // entry needs its own name so that two commands do not share one output file.
    std::string_view outputFile;
};

struct ConstCommon {
    // A three-way result rather than a bool: RET_TRUE and RET_NONE are both non-zero, so a plain
    // truth test cannot tell them apart. Compare with the named constant.
    static constexpr int RET_FALSE = 0;
    static constexpr int RET_TRUE = 1;
    static constexpr int RET_NONE = 2;
    static constexpr std::string_view FILE_TYPE_JSON = "json";
    static constexpr std::string_view FILE_TYPE_INI = "ini";
    static constexpr std::string_view TEMP_CONF_PREFIX = "~";
    static constexpr std::string_view CACHE_DEBUG_KEY = "kelo_debug";
    static constexpr std::string_view CACHE_CLI_LOG_KEY = "kelo_cli_log";
    static constexpr std::string_view COMMON_COLON = ":";
    static constexpr std::string_view COMMON_VERTICAL_BAR = "|";
    static constexpr std::string_view SECTION_NAME = "Kelo_System";
    static constexpr std::string_view OPTION_NETWORK_TYPE = "Kelo_network_type";
    static constexpr std::string_view NETWOKR_TYPE_USB = "usb";
    static constexpr double SLEEP_TIME = 0.1;
    // The switch values are the texts "1" and "0", not numbers, so they compare with strings only.
    static constexpr std::string_view DRV_DEBUG_OPEN = "1";
    static constexpr std::string_view DRV_DEBUG_CLOSE = "0";
    static constexpr std::string_view CPU_FULL_QUOTA = "";
    static constexpr std::string_view KELO_SERVICE = "Kelo";
    static constexpr std::string_view CPU_QUOTA = "cpu_quota";
    static constexpr int CPU_QUOTA_MIN_LIMIT = 9;
    static constexpr std::string_view MANAGER_RESET_TYPE = "ResetType";
    static constexpr std::string_view MANAGER_RESTART = "ForceRestart";
    static constexpr std::string_view UPGRADE_RESET_LOCK_ID = "upgrade_or_reset";
    // A relative path without a slash at either end; whoever joins it with a root in front or a
    // schema name behind has to supply the separators.
    static constexpr std::string_view SCHEMA_PATH = "bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore";
    static constexpr std::string_view SCHEMA_SUFFIX = ".json";
    static constexpr std::string_view SCHEMA_JSON_POINTER = "$ref";
    static constexpr std::string_view SCHEMA_TYPE = "type";
    static constexpr std::string_view SCHEMA_ANYOF = "anyOf";

    // The BMC's end of the veth link: the supervisor's address when
    // Manager.cfg names none (bmc_link_local_ip), and the log collection's
    // ping target.
    static constexpr std::string_view DEFAULT_BMC_LINK_LOCAL = "fe80::9e7d:a3ff:fe28:6ff9";
    // Stands in the ping entry for the BMC side's link-local IPv6 address,
    // which the log collection fills in before it runs the command.
    static constexpr std::string_view BMC_VETH_IP_PLACEHOLDER = "{BMC_VETH_IP}%veth";

    // The table sits in a function because its vectors allocate and so cannot be a constexpr
    // member like the other constants. It is built on the first call, which C++ makes safe between
    // threads, and every later call returns the same object.
    static const std::vector<SnapshotCommand>& LOG_COLLECT_OS_COMMANDS() {
        // Each entry holds the program first, then its arguments as separate items, then the
        // output file. The ping entry carries the placeholder as one whole argument, and since the
        // table is const, the address has to be filled in on a copy. Its "-c 5" bounds the run; on
        // Linux, ping without a count goes on until it is interrupted.
        static const std::vector<SnapshotCommand> table{
            {{"iptables", "-n", "-L"}, "iptables_info"},
            {{"ip6tables", "-n", "-L"}, "ip6tables_info"},
            {{"firewall-cmd", "--zone=trusted", "--list-ports"}, "firewall_trusted_zone_info"},
            {{"ifconfig", "veth"}, "veth_info"},
            {{"cat", "/etc/hosts"}, "etc_hosts_info"},
            {{"cat", "/etc/modprobe.d/10-unsupported-modules.conf"}, "unsupported_modules_conf_info"},
            {{"ping", "-c", "5", BMC_VETH_IP_PLACEHOLDER}, "ping_bmc_veth_ip_info"},
            {{"cat", "/sys/module/lnk_edma/parameters/statistics"}, "lnk_edma_statistics"},
            {{"cat", "/sys/module/lnk_veth/parameters/statistics"}, "lnk_veth_statistics"},
            {{"cat", "/sys/module/lnk_cdev/parameters/statistics"}, "lnk_cdev_statistics"},
        };
        return table;
    }

    // Pipelines: the first command's output feeds the second.
    struct SnapshotPipe {
        // Both commands use the same form as SnapshotCommand's args, program first. Only the
        // output of the second one belongs in outputFile.
        std::vector<std::string_view> first;
        std::vector<std::string_view> second;
        std::string_view outputFile;
    };
    static const std::vector<SnapshotPipe>& LOG_COLLECT_OS_PIPE_COMMANDS() {
        // grep reads "lnk_*" as a regular expression, not as a file pattern: "lnk" followed by
        // zero or more underscores, anywhere in the line. An lsmod line for lnk_veth therefore
        // passes.
        static const std::vector<SnapshotPipe> table{
            {{"lsmod"}, {"grep", "lnk_*"}, "drv_load_info"},
        };
        return table;
    }
};

// Constants of the Redfish configuration resources.
struct RfConstCommon : ConstCommon {
    // A second name for the inherited constant, so both change together.
    static constexpr std::string_view KELO_SECTION_NAME = SECTION_NAME;
    // This and the next four names are the ids that CONFIG_PATH and CONFIG_PATCH_SCHEMA are keyed
    // by, and a change here has to be made there too. The tables do not cover the same set:
    // "LoggingZil" has a file but no schema entry, and "Overview" has a schema entry but no file.
    static constexpr std::string_view KELO_BASE = "Kelo";
    static constexpr std::string_view KELO_MONITOR = "Monitor";
    static constexpr std::string_view KELO_LOGGING = "Logging";
    static constexpr std::string_view KELO_LOGGING_ZIL = "LoggingZil";
    static constexpr std::string_view MONITOR_OVERVIEW = "Overview";
    static constexpr std::string_view CONFIG_ATTR = "Attributes";
    static constexpr std::string_view CONFIG_MONITOR_ATTR = "MonitorPolicy";
    static constexpr std::string_view MONITOR_TIMERID = "_timerId";
    static constexpr std::string_view TIMER_ACTION = "action";
    static constexpr std::string_view TIMER_EVENTCHECK = "EventCheck";
    static constexpr std::string_view TIMER_LOCALEVENT = "LocalEvent";
    static constexpr std::string_view TIMER_DISABLE_ORI = "disableResource";
    static constexpr std::string_view TIMER_ENABLE_REDFISH = "Enabled";
    static constexpr std::string_view TIMER_ACTION_ENABLED = "TimerActionStatus";
    static constexpr std::string_view LOGGING_LEVEL_ORI = "level";
    static constexpr std::string_view LOGGING_LOG_LEVEL = "LogLevel";
    static constexpr int TIME_STEP = 60;
    static constexpr std::string_view CONFIG_FILE_CLASS_NAME = "ConfigFile";
    // The path segments that start with an underscore are plain text in this constant; nothing
    // here fills them in.
    static constexpr std::string_view SCHEMA_HEADER_CONTENT =
        "</redfish/v1/_SoftwareName/_SoftwareID/SchemaStore/_SchemaId>;rel=describedby";
    static constexpr std::string_view RESOURCE_ETAG = "ETag";
    static constexpr std::string_view IF_MATCH_KEY = "If-Match";
    static constexpr std::string_view DECODE_TYPE = "utf-8";
    static constexpr std::string_view Kelo_MONITOR_SECTION_NAME = "Kelo_Monitor";
    // The same two keys end KELO_CONFIG_REDFISH_FORMAT, but in the opposite order, so match them
    // by name and not by position.
    static constexpr std::array<std::string_view, 2> KELO_MONITOR_OPTION_NAME{
        "Kelo_disk_usage_blacklist", "Kelo_enable_default_disk_usage_blacklist"};

    // Has three named members and no first or second, so lookup() does not accept a table of
    // these; finding an id takes a loop of its own.
    struct ConfigFileInfo {
        std::string_view id;
        std::string_view path;  // below the install root
        // The format of the content, which the extension does not tell: config/Monitor.ini is
        // listed as "json". The values used are those of FILE_TYPE_JSON and FILE_TYPE_INI.
        std::string_view type;
    };
    // The size is written out by hand here and in the other arrays. Too many entries fail to
    // compile, but too few compile and leave empty entries at the end, so change the number along
    // with the rows.
    static constexpr std::array<ConfigFileInfo, 4> CONFIG_PATH{{
        {"Kelo", "config/Kelo.ini", "ini"},
        {"Monitor", "config/Monitor.ini", "json"},
        {"Logging", "config/logging.cfg", "ini"},
        {"LoggingZil", "tools/zil/logging.cfg", "ini"},
    }};
    // Maps a resource id to its schema name. Every schema named here is also in SCHEMA_WHITELIST,
    // and a new row should keep that true.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> CONFIG_PATCH_SCHEMA{{
        {"Kelo", "RfKELO"},
        {"Monitor", "RfMonitorTimer"},
        {"Logging", "RfLogging"},
        {"Overview", "RfMonitorOverview"},
    }};
    static constexpr std::array<std::string_view, 6> SCHEMA_WHITELIST{
        "RfKELO", "RfMonitor", "RfMonitorTimer", "RfLogging", "RfMonitorOverview", "RfManagerReset"};

    // INI key to Redfish property; the last two keys live in Kelo_Monitor.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> KELO_CONFIG_REDFISH_FORMAT{{
        {"Kelo_version", "Version"},
        {"Kelo_support_service", "SystemdSupported"},
        {"Kelo_multi_command_number", "MultiCommandNumber"},
        {"Kelo_user", "User"},
        {"Kelo_http_server_ip", "HttpServerIp"},
        {"Kelo_http_server_port", "HttpServerPort"},
        {"Kelo_socket_port", "SocketPort"},
        {"Kelo_cdev", "CharDevicePath"},
        {"Kelo_usb", "UsbDevicePath"},
        {"Kelo_path", "Path"},
        {"Kelo_oblo", "ObloEnabled"},
        {"Kelo_nic", "Nic"},
        {"Tarn_ip", "BMCIp"},
        {"Tarn_veth_ip", "BMCVethIp"},
        {"Kelo_netmask", "Netmask"},
        {"Tarn_netmask", "BMCNetmask"},
        {"Kelo_syslog", "SyslogEnabled"},
        {"Tarn_event", "BMCEventSubscription"},
        {"Kelo_support_https", "HttpsSupported"},
        {"actual_memory_usage", "ActualMemoryUsageEnabled"},
        {"Kelo_release_date", "ReleaseDate"},
        {"Kelo_network_type", "NetworkType"},
        {"Kelo_support_config_rules", "FirewallRulesConfigurable"},
        {"cpu_quota", "CPUQuota"},
        {"Kelo_enable_default_disk_usage_blacklist", "DefaultDiskUsageBlacklistEnabled"},
        {"Kelo_disk_usage_blacklist", "DiskUsageBlacklist"},
    }};

    // The names are case-sensitive and mixed in style, such as "Nic" beside "NPU", so a timer name
    // has to match exactly.
    static constexpr std::array<std::string_view, 26> MONITOR_TIMER_WHITELIST{
        "Kelo",       "OS",           "GPU",          "NPU",
        "Nic",        "ErrorStatistics", "EthtoolLog", "HBAAndCNA",
        "StorageControllers", "Drives", "DrivesSilkScreen", "DiskEvent",
        "DiskAlarm",  "DiskError",    "SlowDisk",     "SenseCode",
        "KeloToken",  "LocalEvent",   "Infiniband",   "Summary",
        "NvmeUpgradeSmartTime", "PCHRefreshTime", "PchMaxTemperature", "MeshDetect",
        "NvmeMaxTemperature", "M2MaxTemperature"};

    // Configuration key first, Redfish property second. lookup() searches the first column only,
    // so going from "IntervalInSeconds" back to "intervalTime" needs a separate loop over the
    // second.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> MONITOR_CONFIG_REDFISH_FORMAT{{
        {"description", "Description"},
        {"enabled", "Enabled"},
        {"intervalTime", "IntervalInSeconds"},
        {"runTimes", "RunTimes"},
        {"minIntervalTime", "MinIntervalInSeconds"},
        {"maxIntervalTime", "MaxIntervalInSeconds"},
    }};
    // The longest timer "Description", in characters, that a PATCH may set
    // and the resources show (the schemas state it as maxLength): the whole
    // of config/Monitor.ini, every timer's description in it, travels in one
    // reply of the request channel.
    static constexpr size_t MONITOR_DESCRIPTION_MAX_LENGTH = 256;

    // The same eight names, in the same order, as the second column of
    // LOGGING_CONFIG_REDFISH_FORMAT; a new logger has to be added to both.
    static constexpr std::array<std::string_view, 8> LOGGING_LOGGER_WHITELIST{
        "Common", "Http", "Service", "NicError", "Alert", "AlertSys", "Kmsg", "Zil"};
    // First step from a configuration key to a logger: "nicError" gives "NicError" here, and
    // LOGGING_CONFIG_DEBUG_FORMAT turns that into "nicErrorLogger".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> LOGGING_CONFIG_REDFISH_FORMAT{{
        {"common", "Common"},
        {"http", "Http"},
        {"service", "Service"},
        {"nicError", "NicError"},
        {"alert", "Alert"},
        {"alertSys", "AlertSys"},
        {"kmsg", "Kmsg"},
        {"zil", "Zil"},
    }};
    // The numbers are those of Python's logging module and rise with severity. Names are upper
    // case, and one outside these four, such as "CRITICAL", gets a null pointer from lookup().
    static constexpr std::array<std::pair<std::string_view, int>, 4> LOGGING_LEVEL{{
        {"DEBUG", 10},
        {"INFO", 20},
        {"WARNING", 30},
        {"ERROR", 40},
    }};
    // Starts with the eight names of LOGGING_LOGGER_WHITELIST and goes on with relays, libraries
    // and drivers that the whitelist does not hold. Being listed here therefore does not make a
    // name one of the whitelisted loggers.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> LOGGING_CONFIG_DEBUG_FORMAT{{
        {"Common", "commonLogger"},
        {"Http", "httpLogger"},
        {"Service", "serviceLogger"},
        {"NicError", "nicErrorLogger"},
        {"Alert", "alertLogger"},
        {"AlertSys", "alertSysLogger"},
        {"Kmsg", "kmsgLogger"},
        {"Zil", "zilLogger"},
        {"Cdev", "cdevrelay"},
        {"Tcp", "tcprelay"},
        {"Udp", "udprelay"},
        {"Manager", "manager"},
        {"Oam", "OAMClib"},
        {"MeshDetect", "MeshdetectCLib"},
        {"Sff", "Sff"},
        {"Tvbox", "oblotool"},
        {"Disk", "disk_so"},
        {"CdevDriver", "lnk_cdev"},
        {"CdevVethDriver", "lnk_cdevnet"},
        {"EdmaDriver", "lnk_edma"},
        {"VethDriver", "lnk_veth"},
    }};
    // Holds values from the second column of LOGGING_CONFIG_DEBUG_FORMAT, not its keys:
    // "VethDriver" has to be turned into "lnk_veth" before it is searched for here. A driver added
    // to that table belongs in this list too.
    static constexpr std::array<std::string_view, 4> LOGGING_CONFIG_DRIVER_LIST{"lnk_cdev", "lnk_cdevnet", "lnk_edma",
                                                                              "lnk_veth"};
};

// Finds the value paired with a key in one of the tables above.
template <class Table, class Key>
constexpr auto lookup(const Table& table, const Key& key) -> decltype(&table[0].second) {
    // Scans from the front and compares exactly, so the first of two equal keys would win. For
    // "WARNING" in LOGGING_LEVEL it passes "DEBUG" and "INFO", then returns the address of the 30.
    // That pointer leads into the table itself, so the table must outlive it.
    for (const auto& entry : table)
        if (entry.first == key) return &entry.second;
    // An unknown key is an ordinary outcome, not an error, and an empty table ends here as well.
    // Callers have to test for null before they read the value.
    return nullptr;
}

}  // namespace kelo
