// DiskCLib: the one road from the storage collectors to libdiskagent. It
// loads the library from the install root, initialises it, serialises every
// call of the process under one command lock and runs each call that touches
// a directly attached disk on a worker the caller waits for at most 60 s.
// All state is class-level: every object of the process shares it.
//
// Records are the library's own (diskagent.h), so both sides of the binding
// lay them out from one source.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "native/libdiskagent/include/diskagent.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

class DiskCLib : public StorageLibBinding {
public:
    static constexpr int THREAD_HOLDER = 0;
    static constexpr uint32_t TIMEOUT_TYPE_APP = 0;
    static constexpr uint32_t TIMEOUT_TYPE_LIB = 255;
    static constexpr int maxInitFailedCnt = 10;
    static constexpr std::chrono::seconds PchDiskThreadWaitTime{60};

    // Loads the library once per process (initHandle).
    DiskCLib();
    ~DiskCLib() override = default;

    // What a pass-through leaves in its block after the call.
    struct PassthruResult {
        uint32_t MaxSize = 0;  // the block's BufLen: valid bytes
        int32_t Result = 0;
        uint32_t Truncated = 0;
        int32_t SCSIStatus = 0;
    };

    // ---- set-up and control ----
    static void initHandle();
    static bool isExistStorelib();
    // Sets STORELIB_INI_FILE_PATH unless set; meant to run before the
    // process starts threads (setenv beside another thread's getenv races).
    static void initStorelibEnv();
    static int libDiskSetTimeoutType(uint32_t timeoutType);
    static int libGetProcessLibCommand();
    bool libDiskInit(bool registerAEN = false);
    void libDiskCleanUp();
    static void mutexStorelibCmdAcquire();
    static void mutexStorlibCmdRelease();
    // True when the library is loaded (tests and callers' diagnostics).
    static bool loaded();
    // none before the first initialisation attempt.
    static std::optional<bool> islibDiskInitOK();
    static int curInitFailedCnt();

    // ---- controller side ----
    std::pair<int, DISK_ADAPTOR_MAP_S> libDiskGetAdMap();
    std::pair<int, DISK_ADAPTOR_INFO_S> libDiskGetAdInfo(uint32_t ad_id);
    std::pair<int, DISK_ADAPTOR_PCI_INFO_S> libDiskGetAdPciInfo(uint32_t ad_id);
    std::optional<DISK_BATTERY_INFO_S> libDiskGetBatteryInfo(uint32_t ad_id);
    std::optional<DISK_PD_MAP_S> libDiskGetPdMap(uint32_t ad_id);
    std::optional<DISK_LD_MAP_S> libDiskGetLdMap(uint32_t ad_id);
    std::optional<DISK_PD_INFO_S> libDiskGetPdInfo(uint32_t ad_id, uint32_t pd_id);
    std::optional<DISK_PD_ALARM_INFO_S> libDiskGetPdAlarmInfo(uint32_t ad_id, uint32_t pd_id);
    std::optional<DISK_LD_INFO_S> libDiskGetLdInfo(uint32_t ad_id, uint32_t ld_id);
    std::optional<DISK_ARRAY_INFO> libDiskGetArrayInfo(uint32_t ad_id, uint32_t array_id);
    std::pair<int, DISK_LD_DISTRIBUTION_S> libDiskGetLdDistribution(uint32_t ad_id, uint32_t ld_id);
    std::pair<int, AD_PHY_ERR_COUNTERS_S> libDiskGetAdPhyErrorInfo(uint32_t ad_id);
    std::pair<int, EX_PHYLIST_S> libDiskGetExpanderMap(uint32_t ad_id);
    std::pair<int, EX_PHYS_ERR_COUNTER_S> libDiskGetExpanderPhyInfo(uint32_t ad_id, uint32_t ex_id);
    int libDiskGetPdRotateRate(uint32_t ctrl_id, uint32_t dev_id);
    std::pair<int, std::string> libDiskGetSataPdProductId(uint32_t ad_id, uint32_t pd_id);
    // [code, ASC, ASCQ]; [1, 0, 0] without a call when an id is missing.
    std::vector<int> libStorelibScsiGetSmart(std::optional<uint32_t> ad_id, std::optional<uint32_t> pd_id);
    std::optional<std::string> libStorelibScsiGetIeString(int32_t asc, int32_t ascq);
    std::optional<uint32_t> libDiskGetPdPrediction(uint32_t ad_id, uint32_t pd_id);
    std::optional<std::string> libGetSataPdLastSelfTestStatus(uint32_t ad_id, uint32_t pd_id);
    std::optional<std::string> libGetScsiLastSelfTestStatus(uint32_t ad_id, uint32_t pd_id);
    bool libStorelibCtrlPdLocateLedOn(uint32_t ad_id, uint32_t pd_id);
    bool libStorelibCtrlPdLocateLedOff(uint32_t ad_id, uint32_t pd_id);
    std::pair<int, PassthruResult> libStorelibSendPassthruCmd(uint32_t ad_id, uint32_t pd_id, std::vector<uint8_t>& cdb,
                                                              uint8_t* buf, uint32_t bufLen);
    std::pair<int, PassthruResult> libStorelibGetExtentErrorLog(uint32_t ad_id, uint32_t pd_id, uint8_t* buf,
                                                                uint32_t bufLen, uint32_t blockSize);
    std::pair<int, SL_EVENT_DETAIL_T> libDiskGetSingleEvent();
    int libDiskPrintfPdSmartInfo(uint32_t ad_id, uint32_t pd_id);
    int libDiskPrintfSoftRaidPdSmartInfo(uint32_t ad_id, uint32_t pd_id);

    // ---- direct disks: none on a time-out or while an earlier worker for
    // the device still runs ----
    std::optional<uint16_t> libDiskGetDirectPdRotate(const std::string& device);
    // [capable, negotiated]; both none on a failure.
    std::optional<std::pair<std::optional<uint16_t>, std::optional<uint16_t>>> libDiskGetDirectSpeed(
        const std::string& device);
    std::optional<uint8_t> libDiskGetDirectPdState(const std::string& device);
    std::optional<DISK_PD_DIRECT_INFO_S> libDiskGetDirectPdInfo(const std::string& device);
    std::optional<int> libDiskPrintfDirectPdSmartInfo(const std::string& device, const DISK_PD_DIRECT_INFO_S& info);
    std::optional<uint32_t> libDiskGetDirectPdSmart(const std::string& device);
    std::optional<std::string> libGetDirectPdSelfTestStatus(const std::string& device);

    // The per-device run status of libCallPchFunction.
    static bool libCheckPchRunStatus(const std::string& device);

    // The self-test texts: SATA (and direct disks), SAS.
    static std::optional<std::string> sataSelfTestText(int32_t code);
    static std::optional<std::string> sasSelfTestText(int32_t code);

protected:
    // The platform's veto on a direct-disk path (the Linux half refuses real
    // block devices in test programs).
    virtual bool directPathRefused(const std::string& device) const;

private:
    // Runs work(device) on a detached worker and waits for it at most the
    // wait time; the worker owns what it writes, so a caller that gave up
    // leaves it nothing freed to write into.
    template <class T>
    std::optional<T> libCallPchFunction(const std::string& device, const char* name,
                                        std::function<std::optional<T>(const std::string&)> work);
};

}  // namespace kelo
