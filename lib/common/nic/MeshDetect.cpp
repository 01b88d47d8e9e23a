/*
 * Gathers link status per slot from the network ports, merges it into one list and reports changes
 * to the BMC in an IPMI frame. In each poll, beginPoll resets the lost-packet record,
 * recordPortStatistics stores a port's figures, and reportStatus merges them once every port in
 * the table has delivered. The tables are shared by the whole process under two locks. A merge
 * uses the figures up, so the next one needs fresh ones.
 */
#include "lib/common/nic/MeshDetect.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Slot numbers index the list directly; the loops run from slot 1, and entry 0 keeps its initial
// value.
MeshDetect::SlotValues noStatus() { return MeshDetect::SlotValues(MESH_SLOT_ENTRIES, MeshDetect::NO_STATUS); }

// The status table under linkStatusLock; the debounce counts, the packet
// texts and the last logged lost-half record under their own lock.
struct MeshPollState {
    // No function here holds both locks at once, so no order between them has to be kept.
    std::mutex linkStatusLock;
    MeshDetect::StatusTable linkStatusTable;

    std::mutex pollLock;
    std::map<std::string, int64_t> debounceTable;
    std::vector<std::pair<uint32_t, std::vector<std::string>>> slotPktTexts;
    MeshDetect::SlotValues lostLinkStatusLogged;
};

MeshPollState& state() {
    static MeshPollState s;
    return s;
}

Value printedList(const MeshDetect::SlotValues& values) {
    Value list = Value::array();
    for (uint64_t v : values) list.push_back(v);
    return list;
}

}  // namespace

// Publishing here gives the attributes their values before the first poll.
MeshDetect::MeshDetect() : linkStatus_(noStatus()), lostLinkStatus_(noStatus()) { publish(); }

void MeshDetect::publish() {
    setAttribute("linkStatusPre", printedList(linkStatusPre_));
    setAttribute("linkStatus", printedList(linkStatus_));
    setAttribute("seq", seq_);
    setAttribute("lostLinkStatus", printedList(lostLinkStatus_));
    setAttribute("reportMeshStatusTimes", reportMeshStatusTimes_);
    setAttribute("isMeshDetectEnabled", false);
}

void MeshDetect::setLinkStatus(uint32_t index, SlotValues values) {
    MeshPollState& s = state();
    std::lock_guard lock(s.linkStatusLock);
    for (auto& [known, list] : s.linkStatusTable) {
        if (known == index) {
            // Replaced in place so that a port keeps its position; setMeshLinkSta works on
            // positions 0 and 1.
            list = std::move(values);
            return;
        }
    }
    s.linkStatusTable.emplace_back(index, std::move(values));
}

MeshDetect::StatusTable MeshDetect::getLinkStatus() {
    MeshPollState& s = state();
    std::lock_guard lock(s.linkStatusLock);
    // Returns a copy made under the lock, so callers can walk it while other threads store new
    // figures.
    return s.linkStatusTable;
}

void MeshDetect::delLinkStatusByIdx(uint32_t index) {
    MeshPollState& s = state();
    std::lock_guard lock(s.linkStatusLock);
    std::erase_if(s.linkStatusTable, [&](const auto& entry) { return entry.first == index; });
}

// The record is narrowed by AND during a poll, so without this reset a bit cleared once would stay
// cleared.
void MeshDetect::beginPoll() { lostLinkStatus_ = noStatus(); }

// True once a port has been up long enough to be polled. With ignorePeriod 2, the first call for a
// name, or one with the link down, sets the count to 2 and gives false. The next two calls with
// the link up lower it to 1 and 0, still false, and the third gives true.
bool MeshDetect::debounce(const std::string& name, uint32_t index, bool linkUp, int64_t ignorePeriod) {
    {
        MeshPollState& s = state();
        std::lock_guard lock(s.pollLock);
        const auto it = s.debounceTable.find(name);
        if (linkUp && it != s.debounceTable.end()) {
            if (it->second > 0) {
                --it->second;
                return false;
            }
            return true;
        }
        s.debounceTable[name] = ignorePeriod;
    }
    // Runs after pollLock is released, as it takes linkStatusLock. Dropping the entry keeps
    // isAllPortStaObtained from waiting for a port that is down.
    delLinkStatusByIdx(index);
    return false;
}

void MeshDetect::recordPortStatistics(uint32_t index, const MESHDETECT_STATISTIC_INFO_S& info, uint32_t ownSlot) {
    setLinkStatus(index, SlotValues(std::begin(info.linkStatus), std::end(info.linkStatus)));
    std::vector<std::string> texts(MESH_SLOT_ENTRIES, "--");
    for (size_t slot = 1; slot <= MESH_SLOT_MAX; ++slot) {
        // The blade's own slot keeps the text "--" and its untouched lost-packet entry.
        if (slot == ownSlot) continue;
        texts[slot] = std::to_string(info.slotReceivePkt[slot]) + "/" + std::to_string(info.slotNeedReceivePkt[slot]) +
                      "/" + std::to_string(info.linkStatus[slot]);
        // A bit survives only if each port recorded since beginPoll has it set.
        lostLinkStatus_[slot] &= info.lostPktHalf[slot];
    }
    MeshPollState& s = state();
    std::lock_guard lock(s.pollLock);
    for (auto& [known, kept] : s.slotPktTexts) {
        if (known == index) {
            kept = std::move(texts);
            return;
        }
    }
    s.slotPktTexts.emplace_back(index, std::move(texts));
}

bool MeshDetect::isAllPortStaObtained(int heartStatus) {
    if (heartStatus == 0) {
        // With the previous status empty, the next merged list counts as a change and is sent
        // again.
        linkStatusPre_.clear();
        publish();
        return false;
    }
    const StatusTable table = getLinkStatus();
    if (table.empty()) return false;
    // An empty list marks figures that a merge has already used, so one such port holds back the
    // report.
    return std::none_of(table.begin(), table.end(), [](const auto& entry) { return entry.second.empty(); });
}

MeshDetect::SlotValues MeshDetect::setMeshLinkSta() {
    MeshPollState& s = state();
    // Held from reading to clearing, so figures stored by another thread cannot be wiped unread.
    std::lock_guard lock(s.linkStatusLock);
    SlotValues merged = noStatus();
    StatusTable& table = s.linkStatusTable;
    if (table.empty()) return merged;
    if (table.size() == 1) {
        SlotValues& only = table[0].second;
        if (only.size() < MESH_SLOT_ENTRIES) return merged;
        for (size_t slot = 1; slot <= MESH_SLOT_MAX; ++slot) merged[slot] = only[slot] & NO_STATUS;
        // Emptied but not removed: the port keeps its position, and the next merge waits until it
        // delivers again.
        only.clear();
        return merged;
    }
    SlotValues& first = table[0].second;
    SlotValues& second = table[1].second;
    if (first.size() < MESH_SLOT_ENTRIES || second.size() < MESH_SLOT_ENTRIES) return merged;
    for (size_t slot = 1; slot <= MESH_SLOT_MAX; ++slot) {
        const uint64_t a = first[slot];
        const uint64_t b = second[slot];
        // Keeps the bits that both ports have set. If either port has 0, the result is 0 and the
        // search below is skipped.
        uint64_t value = NO_STATUS & a & b;
        // Two faults of different kinds on the two ports: the worse one shows.
        if (value == 0 && a != 0 && b != 0) {
            // The lowest kind wins: 2 on one port and 4 on the other AND to 0, and the loop then
            // picks 2. If neither value is in the list, 0 stays.
            for (uint64_t kind : {2u, 4u, 6u}) {
                if (a == kind || b == kind) {
                    value = kind;
                    break;
                }
            }
        }
        merged[slot] = value;
    }
    first.clear();
    second.clear();
    return merged;
}

IpmiFrame MeshDetect::reportFrame(const SlotValues& status, uint32_t slotId, uint32_t bladeNum) {
    IpmiFrame frame(29, 0);
    frame[0] = 1;
    frame[1] = 27;
    frame[2] = 0xC0;
    frame[4] = 0x93;
    const auto id = defaultManufacturerId();
    std::copy(id.begin(), id.end(), frame.begin() + 5);
    frame[8] = 0x60;
    frame[9] = 7;
    frame[10] = static_cast<uint8_t>(slotId);
    frame[11] = 2;
    // Slot 1 goes to byte 13, slot 2 to byte 15, and so on, with the bytes between left at 0.
    // Slots above bladeNum also stay 0, and only the low byte of a status is sent.
    for (size_t slot = 1; slot <= MESH_SLOT_MAX && slot <= bladeNum && slot < status.size(); ++slot)
        frame[13 + 2 * (slot - 1)] = static_cast<uint8_t>(status[slot] & 0xFF);
    frame[28] = seq_;
    // Moves on with each frame built, so a repeated report carries a new number; after 255 it
    // returns to 0.
    seq_ = static_cast<uint8_t>(seq_ + 1);
    return frame;
}

ResultPair MeshDetect::sendLinkStatusToBMC(const SlotValues& status, uint32_t slotId, uint32_t bladeNum) {
    const IpmiFrame answer = sendIpmiCmd(reportFrame(status, slotId, bladeNum));
    // The length is tested first because a short answer may have no byte 9.
    if (answer.size() < REPORT_ANSWER_MIN || answer[9] != 0) {
        Value bytes = Value::array();
        for (uint8_t b : answer) bytes.push_back(b);
        return {400, format("Response data is : %s", toPrintedText(bytes))};
    }
    return {200, "send linkStatus to Tarn success."};
}

void MeshDetect::recordAlarmThreshold() const {
    // On the first successful report the previous list is still empty, so no packet detail is
    // logged then.
    if (linkStatusPre_.empty()) return;
    std::vector<std::pair<uint32_t, std::vector<std::string>>> texts;
    {
        MeshPollState& s = state();
        std::lock_guard lock(s.pollLock);
        // Copied so that formatting and logging run without the lock.
        texts = s.slotPktTexts;
    }
    std::string line = "The count of recevice Pkt detail,";
    for (const auto& [index, perSlot] : texts) {
        Value list = Value::array();
        for (const auto& text : perSlot) list.push_back(text);
        line += format(" nicIndex%d: %s.", index, toPrintedText(list));
    }
    logger().info("%s", line);
}

void MeshDetect::reportStatus(int heartStatus, uint32_t slotId, uint32_t bladeNum) {
    if (!isAllPortStaObtained(heartStatus)) return;
    linkStatus_ = setMeshLinkSta();
    MeshPollState& s = state();
    // An unchanged status is not sent; the packet detail is logged only if the lost-packet record
    // differs from the one logged last.
    if (linkStatus_ == linkStatusPre_) {
        bool changed = false;
        {
            std::lock_guard lock(s.pollLock);
            changed = s.lostLinkStatusLogged != lostLinkStatus_;
            if (changed) s.lostLinkStatusLogged = lostLinkStatus_;
        }
        if (changed) recordAlarmThreshold();
        publish();
        return;
    }
    // Counted before the sending, so the comparison with REPORT_TRIES includes this try.
    ++reportMeshStatusTimes_;
    const ResultPair sent = sendLinkStatusToBMC(linkStatus_, slotId, bladeNum);
    const std::string pre = toPrintedText(printedList(linkStatusPre_));
    const std::string now = toPrintedText(printedList(linkStatus_));
    if (sent.ok()) {
        logger().info("Linkstatus has changed, pre: %s, now: %s", pre, now);
        recordAlarmThreshold();
        reportMeshStatusTimes_ = 0;
        {
            std::lock_guard lock(s.pollLock);
            // Remembered so that the next unchanged poll does not log the same record again.
            s.lostLinkStatusLogged = lostLinkStatus_;
        }
        // The previous list moves on only after a success or the last try. Until then the next
        // merge still differs from it and is sent again.
        linkStatusPre_ = linkStatus_;
    } else if (reportMeshStatusTimes_ >= REPORT_TRIES) {
        logger().error("Send LinkStatus to Tarn failed. %s.Linkstatus has changed, pre: %s, now: %s", sent.message(),
                       pre, now);
        // After the last try the status is treated as reported, so sending stops until it changes
        // or a heartStatus of 0 clears the list.
        linkStatusPre_ = linkStatus_;
        reportMeshStatusTimes_ = 0;
    }
    publish();
}

}  // namespace kelo
