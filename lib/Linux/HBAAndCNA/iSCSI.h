// Model iSCSI on Linux: one port per PCI function of an iSCSI host adapter,
// read from its iscsi_host and iscsi_iface entries, or from its scsi_host
// entry when the adapter has no interface directory.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class iSCSI : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.HBAAndCNA.iSCSI.iSCSI";
    static constexpr std::string_view MODEL = "iSCSI";
    static constexpr std::string_view INTEL_VENDOR_ID = "0x8086";

    iSCSI();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    static void registerClass();

protected:
    // Drops the members whose check fails, whose vendor is filtered, or that
    // the kernel gave no iSCSI host.
    void screenBdf();
    // The collection's test of the function checkBdf accepted last: not of
    // a filtered vendor, and with an iSCSI host.
    bool isPortOfCollection() const;
    // Whether the cached collection lists the id.
    static bool listedNow(const std::string& id);
    // Whether the checked function has an iSCSI host: an iscsi_host or
    // iscsi_iface entry, or a scsi_host served by an iSCSI offload driver.
    bool hasIscsiHost() const;
    void getStaticInfo();
    void initWithoutDriver();
    void getIPInfo(const std::string& dir, const std::string& host);
};

}  // namespace kelo::Linux
