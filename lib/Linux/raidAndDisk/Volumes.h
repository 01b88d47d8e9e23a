// Model Volumes on Linux: the collector base's direct-disk walk with the
// neutral volume logic, plus the host's MD arrays (/proc/mdstat, /dev and
// mdadm -D) and the block device of a direct disk.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/Volumes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class Volumes : public BaseLibClass, public kelo::Volumes {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.Volumes.Volumes";
    static constexpr std::string_view MDStatPath = "/proc/mdstat";
    static constexpr std::string_view DevPath = "/dev";
    static constexpr std::string_view SOFTRAID_MARK = "_SOFTRAID_";

    Volumes();

    // The volume id of an MD array name.
    static std::string getSoftAdVolumeName(const std::string& md);
    // The names of the entries of /dev that begin with "md", sorted.
    static std::vector<std::string> getSoftRaidMdItemList();
    // The array name of an MD volume id when it has an array's form.
    static std::optional<std::string> arrayName(const std::string& volumeItem);
    // The member-failure rule; also behind the function key "MdStatus".
    Value getMdStatusInfo(const CallArgs& items);

    static void registerClass();

protected:
    kelo::BaseLibClass& self() override { return *this; }
    kelo::Drives& drives() override { return drives_; }
    void listDirectDisks() override;
    void getSoftAdVolumeMembers(Value& list) override;
    ResultPair parsePCHVolumesItem(const std::string& volumeItem) override;
    ResultPair parseSoftAdVolumesItem(const std::string& volumeItem) override;
    ResultPair getSoftAdVolumeDynamicInfo(const std::string& volumeItem) override;

private:
    void applyMdStatus();

    Drives drives_;
};

}  // namespace kelo::Linux
