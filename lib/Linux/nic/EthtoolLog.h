// Model EthtoolLog on Linux: per physical Ethernet port a text file with the
// output of ten ethtool queries, rewritten when any of them changes, the
// change logged; picked up by the log collection.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::Linux {

class EthtoolLog : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.EthtoolLog.EthtoolLog";
    static constexpr std::string_view SNAPSHOT_DIR = "log/ethtool_log";
    static constexpr std::array<std::string_view, 10> OPTIONS{"", "-a", "-c", "-g", "-k", "-i", "-n", "-x", "-P", "-l"};
    static constexpr size_t SEPARATOR_WIDTH = 80;

    // (port id): the timer's work for one port; answers nothing.
    Value getPeriodInfo(const CallArgs& items);

    static void handleAllEthCmd(const std::vector<std::string>& oldResults, const std::string& name,
                                const std::string& path);
    // {changed, the block's result}; a failed query keeps the old result.
    static std::pair<bool, std::string> handleEthCmd(const std::string& command, const std::string& oldResult);
    // Ten old blocks, or ten empty texts for a missing or damaged snapshot.
    static std::vector<std::string> getEthtoolInfoList(const std::optional<std::string>& content);
    static bool checkEthtoolExist();

    static void registerClass();
    static void resetForTest();
};

}  // namespace kelo::Linux
