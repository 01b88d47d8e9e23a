// Model DiskEvent on Linux: the collector base's PCI scans with the neutral
// change detection, plus the host's side of it: the MD arrays of /dev, the
// refresh of every MD volume, and a drive's offline state from sysfs.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/DiskEvent.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class DiskEvent : public BaseLibClass, public kelo::DiskEvent {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.DiskEvent.DiskEvent";

    DiskEvent();

    std::vector<std::string> getSoftRaidMdItemList() override;
    void refreshSoftRaidMdItems() override;
    std::optional<bool> isDiskOffline(const std::optional<std::string>& driveName,
                                      const std::optional<std::string>& guid) override;

    static void registerClass();

protected:
    kelo::BaseLibClass& self() override { return *this; }
    std::string boreaDriveFilePath() const override;
};

}  // namespace kelo::Linux
