// The polling side of mesh link detection: the per-port status table, the
// debounce of ports that came up, the merge of a blade's ports into one
// status per slot, and the link-status report to the BMC with its sequence
// byte and its three tries per change.
//
// Slot values are the mesh library's (0 = sound); 255 stands for "no value".
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/nic/MeshDetectCLib.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

class MeshDetect : public BaseLibClass {
public:
    using SlotValues = std::vector<uint64_t>;  // 9 values, entry 0 unused
    // Interface index → its slot values, in order of entry; an empty list
    // once a merge consumed it.
    using StatusTable = std::vector<std::pair<uint32_t, SlotValues>>;

    static constexpr uint64_t NO_STATUS = 255;
    static constexpr int REPORT_TRIES = 3;
    static constexpr size_t REPORT_ANSWER_MIN = 10;

    MeshDetect();

    // --- The per-port status table (class-wide, under linkStatusLock) --------------
    static void setLinkStatus(uint32_t index, SlotValues values);
    static StatusTable getLinkStatus();
    static void delLinkStatusByIdx(uint32_t index);

    // --- One poll -------------------------------------------------------------------------
    // A poll starts with no lost-half value seen.
    void beginPoll();
    // Whether a port is read on this poll: a port that is down, or whose name
    // is new, waits ignorePeriod polls again (its status leaves the table);
    // each poll that finds it up counts one down; at 0 it is read.
    static bool debounce(const std::string& name, uint32_t index, bool linkUp, int64_t ignorePeriod);
    // A port's statistics record: its slot values into the table, the slot
    // packet texts, its lost-half values into this poll's record.
    void recordPortStatistics(uint32_t index, const MESHDETECT_STATISTIC_INFO_S& info, uint32_t ownSlot);

    // --- The report -------------------------------------------------------------------------
    // True when the BMC's heartbeat is there and every port of the table has
    // values; a lost heartbeat forgets the last reported status.
    bool isAllPortStaObtained(int heartStatus);
    // One status per slot from the first two ports of the table, their
    // lists consumed.
    static SlotValues setMeshLinkSta();
    // The 29-byte report of the status; the sequence byte moves on.
    IpmiFrame reportFrame(const SlotValues& status, uint32_t slotId, uint32_t bladeNum);
    ResultPair sendLinkStatusToBMC(const SlotValues& status, uint32_t slotId, uint32_t bladeNum);
    // The report step of a poll (heartStatus: the registration's).
    void reportStatus(int heartStatus, uint32_t slotId, uint32_t bladeNum);

    // The object's report state, as its resource shows it.
    const SlotValues& linkStatusPre() const { return linkStatusPre_; }
    const SlotValues& linkStatus() const { return linkStatus_; }
    const SlotValues& lostLinkStatus() const { return lostLinkStatus_; }
    uint8_t seq() const { return seq_; }
    int reportMeshStatusTimes() const { return reportMeshStatusTimes_; }

private:
    void recordAlarmThreshold() const;
    void publish();

    SlotValues linkStatusPre_;
    SlotValues linkStatus_;
    SlotValues lostLinkStatus_;
    uint8_t seq_ = 0;
    int reportMeshStatusTimes_ = 0;
};

}  // namespace kelo
