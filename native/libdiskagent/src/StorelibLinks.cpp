// The controller's battery, its own SAS PHYs and manufacturing defaults, and
// the expanders behind it: the list walked out of the topology and the SMP
// REPORT PHY ERROR LOG exchange with one expander.
#include "native/libdiskagent/src/Internal.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kPhyConnectionsOpcode = 0x07010000;
constexpr uint32_t kPhyPageOpcode = 0x07040000;
constexpr uint32_t kMfcDefaultOpcode = 0x010E0201;
constexpr uint8_t kFromController = 2;
constexpr uint8_t kBothWays = 3;

// PHY configuration page request and the page it returns inside it.
constexpr uint32_t kPageRequestSize = 59;
// The reply area starts inside the request itself: 59 - 31 leaves 28 bytes for the page.
constexpr uint32_t kPageReplyAt = 31;

// Topology layout.
constexpr uint32_t kCtrlPhyCountAt = 7;
constexpr uint32_t kCtrlPhyEntriesAt = 8;
constexpr uint32_t kPhyEntrySize = 8;
constexpr uint32_t kNodeHeaderSize = 16;
// A node header of 16 bytes plus one PHY entry of 8, the least that BuildSasListExp accepts at a
// node offset.
constexpr uint32_t kNodeMinimum = 24;

// SMP pass-through buffer.
constexpr uint32_t kSmpHeaderSize = 24;
constexpr uint8_t kSmpProtocol = 3;

bool is_expander(uint8_t deviceType) { return deviceType == 2 || deviceType == 3; }

// Copies the bytes out instead of casting the pointer, since offsets in a topology need not be
// aligned for a 16-bit read. The caller checks the bounds first.
uint16_t u16_at(const uint8_t* base, uint32_t at) {
    uint16_t value = 0;
    std::memcpy(&value, base + at, sizeof value);
    return value;
}

// Shared by the three battery queries, which differ in command number and record size. caller and
// line carry the public function's name and position instead of this helper's.
int fire_record(uint32_t ctrlId, uint8_t cmd, void* record, uint32_t size, const char* caller, int line) {
    STORELIB_CMD_S command{};
    command.cmdType = 5;
    command.cmd = cmd;
    command.ctrlId = ctrlId;
    return storelib_fire_buffered(ctrlId, &command, record, size, caller, line);
}

// True for the statuses that the queries return as they are: success and the two local errors.
// Others go through storelib_vendor_failure.
bool fired_ok_or_local(int status) { return status == 0 || status == DISK_ERR_MEMMOVE || status == DISK_ERR_NULL; }

}  // namespace

extern "C" {

// Checks the controller id before the pointer, so a call with both wrong gets
// DISK_ERR_INVALID_ARG; the two battery queries below answer DISK_ERR_NULL in that case.
int storelib_get_raid_bbu_status(uint32_t ctrlId, void* record) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const int status = fire_record(ctrlId, 0, record, STORELIB_BBU_STATUS_SIZE, __func__, __LINE__);
    return fired_ok_or_local(status) ? status : storelib_vendor_failure(status);
}

int storelib_get_raid_bbu_capacity_info(uint32_t ctrlId, void* record) {
    if (record == nullptr || storelib_bad_ctrl_id(ctrlId)) {
        if (record == nullptr) DISK_LOG("Null pointer detected in %s", __func__);
        return record == nullptr ? DISK_ERR_NULL : DISK_ERR_INVALID_ARG;
    }
    const int status = fire_record(ctrlId, 1, record, STORELIB_BBU_CAPACITY_SIZE, __func__, __LINE__);
    if (fired_ok_or_local(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_LIST[0x%x] fail, ret=0x%x", 5u, 1u, static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

int storelib_get_raid_bbu_design_info(uint32_t ctrlId, void* record) {
    if (record == nullptr || storelib_bad_ctrl_id(ctrlId)) {
        if (record == nullptr) DISK_LOG("Null pointer detected in %s", __func__);
        return record == nullptr ? DISK_ERR_NULL : DISK_ERR_INVALID_ARG;
    }
    const int status = fire_record(ctrlId, 2, record, STORELIB_BBU_DESIGN_SIZE, __func__, __LINE__);
    if (fired_ok_or_local(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_LIST[0x%x] fail, ret=0x%x", 5u, 2u, static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// storelib_fire_dcmd copies reply into its own buffer before firing, so the caller must supply
// STORELIB_PHY_CONNECTIONS_SIZE readable bytes, not merely room for the answer.
int storelib_get_ctrl_phy_connections(uint32_t ctrlId, void* reply) {
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const int status = storelib_fire_dcmd(ctrlId, kPhyConnectionsOpcode, kFromController, nullptr, 0, reply,
                                          STORELIB_PHY_CONNECTIONS_SIZE);
    if (fired_ok_or_local(status) || status == DISK_ERR_MEMSET) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_INFO[0x%x] on ctrl[0x%x] fail, ret=0x%x", 6u, 3u, ctrlId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// The page request travels both ways in one buffer: the header is filled in here and the page is
// read back from offset kPageReplyAt of the same bytes. page is written on success alone and must
// hold STORELIB_PHY_PAGE_SIZE bytes.
int storelib_get_config_page_info(uint32_t ctrlId, uint32_t phy, void* page) {
    if (page == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint8_t request[kPageRequestSize] = {};
    request[0] = 1;
    request[1] = 1;
    const uint16_t pageLength = STORELIB_PHY_PAGE_SIZE;
    std::memcpy(request + 4, &pageLength, sizeof pageLength);
    request[6] = 0x13;
    request[22] = 1;
    request[23] = 0x0F;
    // The low byte of phy is kept but written as a 32-bit field, so 0x103 is sent as 3 with the
    // upper three bytes zero.
    const uint32_t phyNumber = phy & 0xFF;
    std::memcpy(request + 24, &phyNumber, sizeof phyNumber);
    const int status = storelib_fire_dcmd(ctrlId, kPhyPageOpcode, kBothWays, nullptr, 0, request, sizeof request);
    if (status == DISK_ERR_NULL || status == DISK_ERR_MEMSET || status == DISK_ERR_MEMMOVE) return status;
    if (status != 0) {
        DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_INFO[0x%x] on ctrl[0x%x] fail, ret=0x%x", 6u, 3u, ctrlId,
                 static_cast<unsigned>(status));
        return storelib_vendor_failure(status);
    }
    return memcpy_s(page, STORELIB_PHY_PAGE_SIZE, request + kPageReplyAt, STORELIB_PHY_PAGE_SIZE) == BOUND_EOK
               ? 0
               : DISK_ERR_MEMCPY;
}

// Clears defaults before checking the id, so a refused or failed query leaves zeros and not the
// caller's old contents. A non-zero status from the DCMD is returned as it came, without the
// mapping to DISK_ERR_VENDOR used by its neighbours.
int storelib_get_mfc_default(uint32_t ctrlId, void* defaults) {
    if (defaults == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (memset_s(defaults, STORELIB_MFC_DEFAULT_SIZE, 0, STORELIB_MFC_DEFAULT_SIZE) != BOUND_EOK) return DISK_ERR_MEMSET;
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    // The top byte of a controller id is the library slot: 0x01000005 passes the id check above
    // because its low 24 bits are 5, but is refused here because its slot is 1.
    if ((ctrlId >> 24) != 0) return DISK_ERR_UNSUPPORTED;  // only the slot-0 library answers it
    // A buffer of its own per call: one shared for the process would be freed
    // by the worker after a time-out.
    uint8_t reply[STORELIB_MFC_DEFAULT_SIZE] = {};
    const int status = storelib_fire_dcmd(ctrlId, kMfcDefaultOpcode, kFromController, nullptr, 0, reply, sizeof reply);
    if (status != 0) return status;
    return memmove_s(defaults, STORELIB_MFC_DEFAULT_SIZE, reply, sizeof reply) == BOUND_EOK ? 0 : DISK_ERR_MEMMOVE;
}

// Adds the expander at nodeOffset to the list, then follows its PHY entries to further expanders,
// depth first. Recursion goes on only after a new entry has been added, so duplicates end loops in
// the topology and maxEntries bounds the depth. *count must be set by the caller and is carried
// through all the calls.
void BuildSasListExp(const uint8_t* topology, uint32_t topologySize, uint32_t nodeOffset,
                     STORELIB_EXPANDER_ENTRY_S* list, uint32_t maxEntries, uint32_t* count) {
    if (topology == nullptr || list == nullptr || count == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return;
    }
    // The sum is made in 64 bits so that a large offset cannot wrap round and pass the check.
    if (static_cast<uint64_t>(nodeOffset) + kNodeMinimum > topologySize) return;
    const uint8_t* node = topology + nodeOffset;
    uint64_t sasAddress = 0;
    std::memcpy(&sasAddress, node + 8, sizeof sasAddress);
    if (maxEntries == 0 || *count >= maxEntries) return;
    // Expanders can name each other, and the SAS address is what identifies one already visited.
    // Returning here skips its PHYs too, as they were walked when it was first added.
    for (uint32_t i = 0; i < *count; ++i) {
        if (list[i].sasAddress == sasAddress) return;
    }
    STORELIB_EXPANDER_ENTRY_S& entry = list[*count];
    entry.sasAddress = sasAddress;
    entry.phyCount = node[1];
    entry.kind = node[0];
    std::memcpy(&entry.attributes, node + 4, sizeof entry.attributes);
    ++*count;
    // Every PHY entry and every node it names is checked against the buffer
    // before it is read: a malformed topology may point anywhere.
    for (uint32_t phy = 0; phy < node[1]; ++phy) {
        // Entries follow the 16-byte node header. For a node at 100, the entry of PHY 2 is at 100
        // + 16 + 8 * 2 = 132 and needs a topology of at least 140 bytes.
        const uint64_t at = static_cast<uint64_t>(nodeOffset) + kNodeHeaderSize + kPhyEntrySize * phy;
        if (at + kPhyEntrySize > topologySize) break;
        const uint8_t* phyEntry = topology + at;
        const uint16_t attached = u16_at(phyEntry, 4);
        // An entry that leads back to this same node is skipped at once; longer loops are caught
        // by the address check in the called function.
        if (!is_expander(phyEntry[0]) || attached == nodeOffset) continue;
        BuildSasListExp(topology, topologySize, attached, list, maxEntries, count);
    }
}

// Starts the walk from the controller's own PHYs and hands each attached expander to
// BuildSasListExp. *count is not reset here: entries already in the list are kept and count as
// visited.
void BuildEXSasAddrList(const uint8_t* topology, uint32_t topologySize, STORELIB_EXPANDER_ENTRY_S* list,
                        uint32_t maxEntries, uint32_t* count) {
    if (topology == nullptr || list == nullptr || count == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return;
    }
    if (topologySize <= kCtrlPhyCountAt) return;
    const uint8_t phys = topology[kCtrlPhyCountAt];
    for (uint32_t i = 0; i < phys; ++i) {
        const uint64_t at = kCtrlPhyEntriesAt + static_cast<uint64_t>(kPhyEntrySize) * i;
        if (at + kPhyEntrySize > topologySize) break;
        const uint8_t* entry = topology + at;
        // The controller's entries are laid out differently from a node's: the device type is in
        // byte 1 and the node offset at byte 2, against byte 0 and byte 4 there.
        if (!is_expander(entry[1])) continue;
        BuildSasListExp(topology, topologySize, u16_at(entry, 2), list, maxEntries, count);
    }
}

// Builds one buffer of header, response area and request, in that order, and reads the PHY number
// and four counters from the response. The buffer is on the heap because a command that times out
// may leave it with the worker.
int storelib_get_expander_errinfo(uint32_t ctrlId, const STORELIB_SMP_DESC_S* smp, uint64_t sasAddress,
                                  PHY_ERR_COUNTER_S* entry) {
    if (smp == nullptr || entry == nullptr || smp->request == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // Added in 64 bits so that two large lengths cannot wrap into a small allocation. With a
    // 32-byte response and a 16-byte request the total is 24 + 32 + 16 = 72, and the request
    // starts at 56.
    const uint64_t total = uint64_t{kSmpHeaderSize} + smp->responseLength + smp->requestLength;
    // The response fields read end at 28.
    if (smp->responseLength < 28 || total > UINT32_MAX) return DISK_ERR_INVALID_ARG;
    auto* buffer = static_cast<uint8_t*>(std::malloc(total));
    if (buffer == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (memset_s(buffer, total, 0, total) != BOUND_EOK) {
        std::free(buffer);
        return DISK_ERR_MEMSET;
    }
    std::memcpy(buffer, &sasAddress, sizeof sasAddress);
    buffer[8] = kSmpProtocol;
    std::memcpy(buffer + 16, &smp->responseLength, sizeof smp->responseLength);
    std::memcpy(buffer + 20, &smp->requestLength, sizeof smp->requestLength);
    uint8_t* request = buffer + kSmpHeaderSize + smp->responseLength;
    if (memcpy_s(request, smp->requestLength, smp->request, smp->requestLength) != BOUND_EOK) {
        std::free(buffer);
        return DISK_ERR_MEMCPY;
    }
    STORELIB_CMD_S command{};
    command.cmdType = 6;
    command.cmd = 1;
    command.ctrlId = ctrlId;
    command.dataSize = kSmpHeaderSize;
    command.pData = buffer;
    bool handedOver = false;
    const int status = storelib_fire_cmd_ex(ctrlId, &command, &handedOver);
    void* owned = buffer;
    if (status != 0) {
        DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_INFO[0x%x] on ctrl[0x%x] fail, ret=0x%x", 6u, 1u, ctrlId,
                 static_cast<unsigned>(status));
        // The worker still uses the buffer in this case, so it must not be freed; the other
        // failures release it here.
        if (status == DISK_ERR_TIMEOUT && handedOver) return status;
        free_storelib_cmd_pData(&owned);
        return storelib_vendor_failure(status);
    }
    const uint8_t* response = buffer + kSmpHeaderSize;
    int result = 0;
    entry->ulPhyNumb = response[9];
    uint32_t* counters[] = {&entry->ulInvalidDwordCount, &entry->ulRunningDisparityErrorCount,
                            &entry->ulLossDwordSynchCount, &entry->ulPhyResetProblemCount};
    // The counters are four bytes each at 12, 16, 20 and 24 of the response. The loop stops at the
    // first failed conversion and leaves the later counters of entry as they were.
    for (uint32_t i = 0; i < 4 && result == 0; ++i) {
        result = swap_bytes_phy(response + 12 + 4 * i, 4, reinterpret_cast<uint8_t*>(counters[i]), sizeof(uint32_t));
    }
    free_storelib_cmd_pData(&owned);
    return result;
}

}  // extern "C"
