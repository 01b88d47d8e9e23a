// The controller, logical-drive and physical-drive vendor queries: one
// command each, its reply handed raw to the record fillers, plus the derived
// queries (SMART status and data over STP, block size, boot drive, SSD-cache
// associations) and the DCMD frames they and the PHY queries share.
#include "native/libdiskagent/src/Internal.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxCtrlNumber = 63;
constexpr uint32_t kMaxPdId = 256;
// Accepted by storelib_get_ld_distribution as success; the other queries treat it like other
// vendor failures.
constexpr int kStatusPartialDistribution = 0x801C;
constexpr uint32_t kMinPdListLength = 65;
constexpr uint32_t kMaxListedPds = 256;

constexpr uint32_t kBootOpcode = 0x010C0100;
constexpr uint32_t kBootDataSize = 64;
constexpr uint32_t kSscdOpcode = 0x03100200;
constexpr uint32_t kSscdEntrySize = 16;
constexpr uint32_t kSscdCountAt = 4;
constexpr uint32_t kSscdIdsAt = 11;

// STP pass-through record.
constexpr uint32_t kStpRecordSize = 572;
constexpr uint32_t kStpHeaderSize = 60;
constexpr uint32_t kStpFisAt = 8;
constexpr uint32_t kStpFisLength = 20;
constexpr uint32_t kStpReplyFisAt = 40;
constexpr uint32_t kStpDataAt = 60;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kStatusAnswerSize = 48;

// These two codes come from this library's own allocation and copying, so the queries return them
// unmapped and without logging a vendor failure.
bool local_failure(int status) { return status == DISK_ERR_MEMMOVE || status == DISK_ERR_NULL; }

void put_u16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }
void put_u32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// The zeroed structure matters as much as the three fields set: members a query does not use, such
// as the device id or the parameters, go out as zero.
STORELIB_CMD_S make_command(uint8_t type, uint8_t cmd, uint32_t ctrlId) {
    STORELIB_CMD_S command{};
    command.cmdType = type;
    command.cmd = cmd;
    command.ctrlId = ctrlId;
    return command;
}

}  // namespace

// Reduces a vendor status to the two results callers can act on. A time-out stays recognisable; a
// status such as 0x801C becomes DISK_ERR_VENDOR, so it must be logged before this call if the
// number matters.
int storelib_vendor_failure(int status) { return status == DISK_ERR_TIMEOUT ? DISK_ERR_TIMEOUT : DISK_ERR_VENDOR; }

// Returns true for an id to refuse. The top byte is masked off because it carries the library
// slot: 0x0100003F passes with controller number 63, while 0x01000040 fails with 64.
bool storelib_bad_ctrl_id(uint32_t ctrlId) {
    if ((ctrlId & 0xFFFFFF) <= kMaxCtrlNumber) return false;
    print_log("disk_so", 40, 1, "%s,%d -> Invalid ctrl id[0x%x]", __func__, __LINE__, ctrlId);
    return true;
}

// Returns true for an id to refuse. The limit is inclusive: 256 passes and 257 does not.
bool storelib_bad_pd_id(uint32_t deviceId) {
    if (deviceId <= kMaxPdId) return false;
    print_log("disk_so", 40, 1, "%s,%d -> Invalid pd id[0x%x]", __func__, __LINE__, deviceId);
    return true;
}

// Sends one DCMD using a heap frame that points to a heap copy of data. The contents of data go
// out with the command and the reply overwrites them on success, so data must be non-null with
// size bytes initialised. Positive vendor statuses come back raw; mapping them is left to the
// caller.
int storelib_fire_dcmd(uint32_t ctrlId, uint32_t opcode, uint8_t transfer, const uint8_t* mailbox, size_t mailboxSize,
                       void* data, uint32_t size) {
    auto* frame = static_cast<STORELIB_DCMD_FRAME_S*>(std::calloc(1, sizeof(STORELIB_DCMD_FRAME_S)));
    void* buffer = frame != nullptr ? std::malloc(size) : nullptr;
    if (buffer == nullptr) {
        std::free(frame);
        // Covers a failed frame as well as a failed buffer. Callers may therefore see
        // DISK_ERR_NULL for lack of memory, which storelib_get_sscd_associated_lds turns into
        // DISK_ERR_NO_MEMORY.
        return DISK_ERR_NULL;
    }
    if (memcpy_s(buffer, size, data, size) != BOUND_EOK) {
        std::free(buffer);
        std::free(frame);
        return DISK_ERR_MEMMOVE;
    }
    frame->dataLength = size;
    frame->opcode = opcode;
    frame->transfer = transfer;
    if (mailbox != nullptr && mailboxSize > 0) {
        // A mailbox longer than the field is cut to kDcmdMailboxSize, which keeps the copy inside
        // the frame; a shorter one leaves zeros after it.
        std::memcpy(reinterpret_cast<uint8_t*>(frame) + kDcmdMailboxAt, mailbox,
                    mailboxSize < kDcmdMailboxSize ? mailboxSize : kDcmdMailboxSize);
    }
    frame->pData = buffer;
    STORELIB_CMD_S command = make_command(6, 3, ctrlId);
    command.dataSize = sizeof(STORELIB_DCMD_FRAME_S);
    // Two levels of pointer: the command points to the frame, and the frame to the data. Both
    // allocations must therefore live as long as the command does.
    command.pData = frame;
    bool handedOver = false;
    int status = storelib_fire_cmd_ex(ctrlId, &command, &handedOver);
    if (status == DISK_ERR_TIMEOUT && handedOver) return status;  // both buffers go with the worker
    // data is written on success alone, so after a failure the caller still has what it passed in.
    if (status == 0 && memcpy_s(data, size, buffer, size) != BOUND_EOK) status = DISK_ERR_MEMMOVE;
    std::free(buffer);
    void* framePointer = frame;
    free_storelib_cmd_pData(&framePointer);
    return status;
}

extern "C" {

// Asks each library slot for its controllers and joins the answers into one list. A slot that
// fails is skipped, so one missing library does not hide the controllers of another. The result is
// an error when no slot yields a controller, and the caller's list is then still overwritten with
// an empty one.
int storelib_get_ctrl_list(STORELIB_CTRL_LIST_S* list) {
    if (list == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CTRL_LIST_S merged{};
    for (uint32_t slot = 0; slot < STORELIB_SLOT_COUNT; ++slot) {
        STORELIB_CTRL_LIST_S one{};
        STORELIB_CMD_S command = make_command(0, 3, 0);
        // The slot goes into the top byte of the id used for firing, so slot 1 is addressed as
        // 0x01000000.
        const int status = STORELIB_FIRE_BUFFERED(slot << 24, &command, &one, sizeof one);
        if (status == DISK_ERR_NULL) {
            DISK_LOG("Failed to alloc memory for ad %u.", slot);
            continue;
        }
        if (status == DISK_ERR_TIMEOUT) {
            DISK_LOG("Time out waiting for controller list of type %u.", slot);
            continue;
        }
        if (status != 0) continue;
        // The count comes from the library and is limited to the array size before it is used as a
        // loop bound.
        const uint32_t count = one.count < STORELIB_MAX_CONTROLLERS ? one.count : STORELIB_MAX_CONTROLLERS;
        for (uint32_t i = 0; i < count; ++i) {
            // The merged list has the capacity of a single slot's list, so several slots together
            // can overflow it. The loop goes on after that so that each dropped controller is
            // logged.
            if (merged.count >= STORELIB_MAX_CONTROLLERS) {
                DISK_LOG("Controller list full, dropping ctrl[0x%x] of type %u.", one.ctrlId[i], slot);
                continue;
            }
            merged.ctrlId[merged.count++] = one.ctrlId[i];
        }
        // One slot reporting simulation is enough to mark the whole merged list.
        merged.simulation |= one.simulation;
    }
    if (memcpy_s(list, sizeof *list, &merged, sizeof merged) != BOUND_EOK) return DISK_ERR_MEMMOVE;
    if (merged.count == 0) {
        DISK_LOG("ERROR! no controller found in this round.");
        return DISK_ERR_FAILED;
    }
    return 0;
}

// The pattern of the simple queries here: check the arguments, fire one command, return success
// and local errors as they are, log and map the rest. reply must have STORELIB_CTRL_INFO_SIZE
// bytes, as no length is passed.
int storelib_get_ctrl_info(uint32_t ctrlId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(1, 0, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_CTRL_INFO_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_INFO[0x%x] on ctrl[0x%x] fail, ret=0x%x", 1u, 0u, ctrlId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

int storelib_get_ctrl_pci_info(uint32_t ctrlId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(1, 11, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_PCI_INFO_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_PCI_INFO[0x%x] on ctrl[0x%x] fail, ret=0x%x", 1u, 11u, ctrlId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// Sends the same command as storelib_get_ctrl_health below but checks the controller id, does not
// clear reply itself, and adds no log line of its own on a vendor failure.
int storelib_get_ctrl_health_status(uint32_t ctrlId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(1, 20, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_CTRL_HEALTH_SIZE);
    if (status == 0 || local_failure(status)) return status;
    return storelib_vendor_failure(status);
}

// Clears reply before firing, so a caller that ignores the result does not read leftovers from an
// earlier poll. The controller id is not checked here.
int storelib_get_ctrl_health(uint32_t ctrlId, void* reply) {
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (memset_s(reply, STORELIB_CTRL_HEALTH_SIZE, 0, STORELIB_CTRL_HEALTH_SIZE) != BOUND_EOK) return DISK_ERR_MEMSET;
    STORELIB_CMD_S command = make_command(1, 20, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_CTRL_HEALTH_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_HEALTH[0x%x] on ctrl[0x%x] fail, ret=0x%x", 1u, 20u, ctrlId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

int storelib_get_controller_driver_version(uint32_t ctrlId, void* reply) {
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // The answer is collected in a local zeroed buffer and moved to reply at the end, so a failed
    // query leaves the caller's version text unchanged.
    uint8_t zeroed[STORELIB_DRIVER_VERSION_SIZE] = {};
    STORELIB_CMD_S command = make_command(1, 19, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, zeroed, sizeof zeroed);
    if (local_failure(status)) return status;
    if (status != 0) {
        DISK_LOG("GetDriverVersion: ProcessLibCommandCall failed!! rval 0x%X", static_cast<unsigned>(status));
        return storelib_vendor_failure(status);
    }
    return memmove_s(reply, STORELIB_DRIVER_VERSION_SIZE, zeroed, sizeof zeroed) == BOUND_EOK ? 0 : DISK_ERR_MEMMOVE;
}

// The caller chooses the length, which also bounds what the topology walkers may read later. reply
// is cleared first, so whatever the vendor does not fill in reads as zero.
int TopologyFunc(uint32_t ctrlId, void* reply, uint32_t length) {
    if (length == 0) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (memset_s(reply, length, 0, length) != BOUND_EOK) return DISK_ERR_MEMSET;
    STORELIB_CMD_S command = make_command(1, 6, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, length);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("Failed to get topology info on ad 0x%x, ret=0x%x", ctrlId, static_cast<unsigned>(status));
    // Unlike in most queries here, the vendor status is not passed through
    // storelib_vendor_failure: whatever it was, the caller gets DISK_ERR_TIMEOUT and the log line
    // above holds the real number.
    return DISK_ERR_TIMEOUT;
}

int storelib_get_ld_list(uint32_t ctrlId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(1, 13, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_LD_LIST_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_LD_LIST[0x%x] on ctrl[id=0x%x] fail, ret=0x%x", 1u, 13u, ctrlId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

int storelib_get_ld_info(uint32_t ctrlId, uint32_t targetId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(3, 0, ctrlId);
    // The command field has 16 bits, so a target id above 0xFFFF is cut to its low half; the log
    // line below prints the uncut value.
    command.ldTargetId = static_cast<uint16_t>(targetId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_LD_INFO_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_LD_INFO[0x%x] on ctrl[0x%x] ld[0x%x] fail, ret=0x%x", 3u, 0u, ctrlId, targetId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// Returns the raw status on failure, so a caller must compare with 0 and not test for a negative
// value. storelib_get_ld_block_size does so.
int storelib_get_pd_in_ld(uint32_t ctrlId, uint32_t targetId, void* reply) {
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(3, 11, ctrlId);
    command.ldTargetId = static_cast<uint16_t>(targetId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_PD_IN_LD_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_CTRL_LIST[0x%x] fail, ret=0x%x", 3u, 11u, static_cast<unsigned>(status));
    return status;  // its one caller takes any non-zero answer as a failed read
}

int storelib_get_array_info(uint32_t ctrlId, uint32_t arrayRef, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(4, 8, ctrlId);
    // The array reference travels in the logical-drive target field; the command type and number
    // tell how the field is to be read.
    command.ldTargetId = static_cast<uint16_t>(arrayRef);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_ARRAY_INFO_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_ARRAY_INFO[0x%x] on ctrl[0x%x] array[0x%x] fail, ret=0x%x", 4u, 8u, ctrlId, arrayRef,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// Reads the distribution for one logical drive. The drive is named by a parameter byte and not by
// ldTargetId, so the low eight bits of targetId are what is sent.
int storelib_get_ld_distribution(uint32_t ctrlId, uint32_t targetId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(1, 12, ctrlId);
    command.param.bytes[0] = 1;
    command.param.bytes[1] = static_cast<uint8_t>(targetId);
    // The partial status is passed down as an extra argument and then accepted below. Both places
    // must agree if another status is ever to count as success.
    const int status = storelib_fire_buffered(ctrlId, &command, reply, STORELIB_DISTRIBUTION_SIZE, __func__, __LINE__,
                                              kStatusPartialDistribution);
    if (status == 0 || status == kStatusPartialDistribution) return 0;
    if (local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_LD_DISTRIBUTION[0x%x] on ctrl[0x%x]fail, ret=0x%x", 1u, 12u, ctrlId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// Takes no drive argument, uses the same reply size as storelib_get_ld_distribution, and has no
// extra accepted status. Vendor failures come back as DISK_ERR_TIMEOUT, with the real number in
// the log.
int storelib_get_pd_distribution(uint32_t ctrlId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(1, 21, ctrlId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_DISTRIBUTION_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_LD_DISTRIBUTION[0x%x] on ctrl[0x%x]fail, ret=0x%x", 1u, 21u, ctrlId,
             static_cast<unsigned>(status));
    return DISK_ERR_TIMEOUT;
}

// Fetches the drive list into a buffer whose length the caller chooses, then checks that the count
// in the reply fits that length. The buffer is managed here and not by STORELIB_FIRE_BUFFERED,
// because the request must carry its own length in the first four bytes.
int storelib_get_pd_list(uint32_t ctrlId, void* reply, uint32_t length) {
    if (length < kMinPdListLength || (ctrlId & 0xFFFFFF) > kMaxCtrlNumber) {
        DISK_LOG("Invalid ctrl id[0x%x] or len %u", ctrlId, length);
        return DISK_ERR_INVALID_ARG;
    }
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(length));
    if (buffer == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // The caller's bytes are sent along with the request, so reply must be readable for the full
    // length before the call.
    if (memcpy_s(buffer, length, reply, length) != BOUND_EOK) {
        std::free(buffer);
        return DISK_ERR_MEMCPY;
    }
    put_u32(buffer, length);
    STORELIB_CMD_S command = make_command(1, 4, ctrlId);
    command.dataSize = length;
    command.pData = buffer;
    bool handedOver = false;
    const int status = storelib_fire_cmd_ex(ctrlId, &command, &handedOver);
    // The worker has the buffer now. This return must come before the frees below.
    if (status == DISK_ERR_TIMEOUT && handedOver) {
        DISK_LOG("SLCMD[0x%x] SL_GET_PD_LIST[0x%x] on ctrl[id=0x%x], ret=0x%x", 1u, 4u, ctrlId,
                 static_cast<unsigned>(status));
        return status;
    }
    void* owned = buffer;
    if (status != 0) {
        DISK_LOG("SLCMD[0x%x] SL_GET_PD_LIST[0x%x] on ctrl[id=0x%x], ret=0x%x", 1u, 4u, ctrlId,
                 static_cast<unsigned>(status));
        free_storelib_cmd_pData(&owned);
        return storelib_vendor_failure(status);
    }
    const int moved = memmove_s(reply, length, buffer, length);
    free_storelib_cmd_pData(&owned);
    if (moved != BOUND_EOK) return DISK_ERR_MEMMOVE;
    uint32_t count = 0;
    std::memcpy(&count, static_cast<uint8_t*>(reply) + 4, sizeof count);
    // An empty list is a success. It has to be handled before the size check, where count - 1
    // would wrap round to a huge number.
    if (count == 0) {
        DISK_LOG("No PD exists, so can not find pd list.");
        return 0;
    }
    // The first entry needs 32 bytes with the header and each further one 24: three drives need 32
    // + 24 * 2 = 80 bytes. Testing the upper limit on count first keeps the multiplication from
    // overflowing. On this error reply has already been filled, so its contents must not be walked
    // by the count in it.
    if (count > kMaxListedPds || length < 32 + 24 * (count - 1)) {
        DISK_LOG("Invalid pd id[0x%x] or Too small buffer size[0x%x]", count, length);
        return DISK_ERR_INVALID_ARG;
    }
    return 0;
}

// Checks both ids before the pointer. reply must have STORELIB_PD_INFO_SIZE bytes;
// storelib_get_ld_block_size calls this once for each member drive it tries.
int storelib_get_pd_info(uint32_t ctrlId, uint32_t deviceId, void* reply) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(deviceId)) return DISK_ERR_INVALID_ARG;
    if (reply == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command = make_command(2, 0, ctrlId);
    command.pdDeviceId = static_cast<uint16_t>(deviceId);
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, reply, STORELIB_PD_INFO_SIZE);
    if (status == 0 || local_failure(status)) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_PD_INFO[0x%x] on ctrl[id=0x%x] pd[0x%x], ret=0x%x", 2u, 0u, ctrlId, deviceId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

int storelib_ctrl_pd_locate_led_on(uint32_t ctrlId, uint32_t deviceId, uint32_t parameter) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(deviceId)) return DISK_ERR_INVALID_ARG;
    STORELIB_CMD_S command = make_command(2, 8, ctrlId);
    command.pdDeviceId = static_cast<uint16_t>(deviceId);
    command.param.value = parameter;
    // There is no reply to bring back, so the plain call is enough and no buffer can be left with
    // a worker.
    const int status = storelib_fire_cmd(ctrlId, &command);
    if (status == 0) return 0;
    DISK_LOG("SLCMD[0x%x] SL_GET_PD_INFO[0x%x] on ctrl[id=0x%x] pd[0x%x], ret=0x%x", 2u, 8u, ctrlId, deviceId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// Counterpart of storelib_ctrl_pd_locate_led_on with its own command number and no parameter.
int storelib_ctrl_pd_locate_led_off(uint32_t ctrlId, uint32_t deviceId) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(deviceId)) return DISK_ERR_INVALID_ARG;
    STORELIB_CMD_S command = make_command(2, 9, ctrlId);
    command.pdDeviceId = static_cast<uint16_t>(deviceId);
    const int status = storelib_fire_cmd(ctrlId, &command);
    if (status == 0) return 0;
    DISK_LOG("SLCMD[0x%x] SL_GET_PD_INFO[0x%x] on ctrl[id=0x%x] pd[0x%x], ret=0x%x", 2u, 9u, ctrlId, deviceId,
             static_cast<unsigned>(status));
    return storelib_vendor_failure(status);
}

// Turns a sub-command into the FIS bytes, protocol and data length of a pass-through. The caller
// must have filled the fixed FIS bytes already, since only those that differ are set here. An
// unknown sub-command returns before fis, record or answerLength is changed.
int storelib_get_pd_health_passthru_parse_command(uint32_t subCommand, uint8_t* fis, uint32_t* answerLength,
                                                  uint8_t* record, uint32_t parameter) {
    if (fis == nullptr || answerLength == nullptr || record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    constexpr uint32_t kPioIn = 17;
    constexpr uint32_t kNonData = 4;
    uint32_t protocol = kNonData;
    uint32_t length = 0;
    switch (subCommand) {
        case 208:
        case 209:
        case 213:
            protocol = kPioIn;
            length = kSectorSize;
            // The sub-command number itself becomes the feature byte, so 208 is sent as 0xD0; the
            // cases below that set fis[3] from subCommand do the same.
            fis[3] = static_cast<uint8_t>(subCommand);
            if (subCommand == 209) fis[4] = 1;
            if (subCommand == 213) {
                // For 213 the parameter picks what is read and byte 12 asks for one sector, which
                // matches the 512 bytes reserved for the answer.
                fis[4] = static_cast<uint8_t>(parameter);
                fis[12] = 1;
            }
            break;
        case 210:
        case 212:
            // These two carry a parameter but bring no data back, so the protocol and length keep
            // their defaults.
            fis[3] = static_cast<uint8_t>(subCommand);
            fis[4] = static_cast<uint8_t>(parameter);
            break;
        case 216:
        case 217:
        case 218:
            fis[3] = static_cast<uint8_t>(subCommand);
            break;
        case 236:
            protocol = kPioIn;
            length = kSectorSize;
            // This case replaces the command byte that the caller preset, and clears bytes 5 and 6
            // because the preset values there belong to the other commands.
            fis[2] = 0xEC;
            fis[5] = 0;
            fis[6] = 0;
            break;
        case 255:
            // 255 is a number of this library's own. It sends the same feature byte as 218, 0xDA,
            // but with protocol 0, and storelib_get_pd_health_passthru copies its answer under a
            // smaller buffer limit.
            protocol = 0;
            fis[3] = 0xDA;
            break;
        default:
            DISK_LOG("Invalid command");
            return DISK_ERR_INVALID_ARG;
    }
    // Derived from the length so that the direction and the data size cannot disagree: 2 when a
    // sector is expected, 0 when there is no data.
    record[1] = length != 0 ? 2 : 0;
    put_u32(record + 4, protocol);
    *answerLength = length;
    return 0;
}

// Builds an STP record, fires it and copies back either the reply FIS or the data. answer may be
// null when just the effect of the command is wanted. Otherwise it must hold 48 bytes for
// sub-command 255 and 512 for the others, because the copies are told those sizes.
int storelib_get_pd_health_passthru(uint32_t ctrlId, uint32_t deviceId, uint32_t subCommand, uint32_t parameter,
                                    uint8_t* answer) {
    if ((ctrlId & 0xFFFFFF) > kMaxCtrlNumber || deviceId > kMaxPdId) {
        DISK_LOG("Invalid ctrl id[0x%x], pd id[0x%x]", ctrlId, deviceId);
        return DISK_ERR_INVALID_ARG;
    }
    auto* record = static_cast<uint8_t*>(std::calloc(1, kStpRecordSize));
    if (record == nullptr) {
        print_log("disk_so", 40, 1, "%s,%d -> %s malloc fail", "storelib_allloc_stp_passthru", __LINE__,
                  "storelib_allloc_stp_passthru");
        DISK_LOG("storelib_allloc_stp_passthru fail");
        return DISK_ERR_NULL;
    }
    record[0] = static_cast<uint8_t>(deviceId);
    put_u16(record + 2, 5);
    // The fixed start of the command; the bytes not listed are zero. The parser above fills in the
    // rest, and storelib_get_pd_get_smart_status looks for bytes 5 and 6 of this pattern in the
    // answer.
    uint8_t fis[kStpFisLength] = {0x27, 0x80, 0xB0, 0, 0, 0x4F, 0xC2};
    uint32_t length = 0;
    const int parsed = storelib_get_pd_health_passthru_parse_command(subCommand, fis, &length, record, parameter);
    if (parsed != 0) {
        std::free(record);
        DISK_LOG("storelib_get_pd_health_passthru failed! ctrl_id[0x%x] dev_id[%d], ret = %d", ctrlId,
                 static_cast<int>(deviceId), parsed);
        return parsed;
    }
    if (memmove_s(record + kStpFisAt, kStpFisLength, fis, sizeof fis) != BOUND_EOK) {
        std::free(record);
        return DISK_ERR_MEMMOVE;
    }
    put_u32(record + 32, kStpFisLength);
    // The same word serves twice: the expected data length goes out in it, and the length actually
    // returned is read from it afterwards.
    put_u32(record + 36, length);
    STORELIB_CMD_S command = make_command(6, 2, ctrlId);
    // Just the header is announced when no data is expected: 60 bytes for a status command, 60 +
    // 512 = 572 for one that reads a sector, which is the whole allocation.
    command.dataSize = length + kStpHeaderSize;
    command.pData = record;
    bool handedOver = false;
    const int status = storelib_fire_cmd_ex(ctrlId, &command, &handedOver);
    if (status != 0) {
        DISK_LOG("SLCMD[0x%x] SL_GET_PD_LIST[0x%x] on ctrl[id=0x%x], ret=0x%x", 6u, 2u, deviceId,
                 static_cast<unsigned>(status));
        // A record still held by the worker is left alone; after other failures it is released
        // here.
        if (status == DISK_ERR_TIMEOUT && handedOver) return status;
        void* owned = record;
        free_storelib_cmd_pData(&owned);
        return storelib_vendor_failure(status);
    }
    int result = 0;
    if (answer != nullptr) {
        if (subCommand == 255) {
            // The status is in the reply FIS, not in the data area: 20 bytes at offset 40, ending
            // where the data begins at 60.
            if (memcpy_s(answer, kStatusAnswerSize, record + kStpReplyFisAt, kStpFisLength) != BOUND_EOK) {
                result = DISK_ERR_MEMCPY;
            }
        } else if (subCommand == 218) {
            if (memcpy_s(answer, kSectorSize, record + kStpReplyFisAt, kStpFisLength) != BOUND_EOK) {
                result = DISK_ERR_MEMCPY;
            }
        } else {
            uint32_t returned = 0;
            std::memcpy(&returned, record + 36, sizeof returned);
            if (returned > kSectorSize) returned = kSectorSize;  // the record holds one sector
            // A zero length skips the copy, so answer keeps its old contents while the result is
            // still 0. Callers that need to notice this should clear answer first.
            if (returned != 0 && memcpy_s(answer, kSectorSize, record + kStpDataAt, returned) != BOUND_EOK) {
                result = DISK_ERR_MEMCPY;
            }
        }
    }
    void* owned = record;
    free_storelib_cmd_pData(&owned);
    return result;
}

// Returns 1 when bytes 5 and 6 of the reply FIS come back as they were sent, 0 when they come back
// as 0xF4 and 0x2C, and 2 when the command failed or the bytes match neither pair. Bad ids give
// DISK_ERR_INVALID_ARG, so the result is not simply a yes or no.
int storelib_get_pd_get_smart_status(uint32_t ctrlId, uint32_t deviceId) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(deviceId)) return DISK_ERR_INVALID_ARG;
    uint8_t answer[kStatusAnswerSize] = {};
    const int result = storelib_get_pd_health_passthru(ctrlId, deviceId, 255, 0, answer);
    if (result != 0) {
        DISK_LOG("Failed to get health status, ctrl_id = 0x%x, dev_id = %hu, ret = %d", ctrlId,
                 static_cast<unsigned short>(deviceId), result);
        return 2;
    }
    if (answer[5] == 0x4F && answer[6] == 0xC2) return 1;
    if (answer[5] == 0xF4 && answer[6] == 0x2C) return 0;
    return 2;
}

// Reads one sector of SMART data into data, which must have room for 512 bytes, and adjusts its
// multi-byte fields for the host.
int storelib_get_pd_read_smart(uint32_t ctrlId, uint32_t deviceId, uint8_t* data) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(deviceId)) return DISK_ERR_INVALID_ARG;
    if (data == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const int result = storelib_get_pd_health_passthru(ctrlId, deviceId, 208, 0, data);
    if (result < 0) {
        DISK_LOG("storelib_get_pd_health_passthru failed! ctrl_id = 0x%x, dev_id = %hu", ctrlId,
                 static_cast<unsigned short>(deviceId));
        return result;
    }
    // The sector arrives in little-endian order, so a little-endian host uses it as it is. On a
    // big-endian host the fields are converted in place, which means a second pass over the same
    // buffer would undo the work.
    if (platform_is_big_endian() != 0) {
        storelib_swap2(data);
        storelib_swap4(data + 364);
        storelib_swap4(data + 368);
        // Thirty entries of 12 bytes start at offset 2, and the two-byte field sits one byte into
        // each. The first is therefore at 3 and the last at 3 + 12 * 29 = 351.
        for (uint32_t i = 0; i < 30; ++i) storelib_swap2(data + 3 + 12 * i);
    }
    return result;
}

// Takes the block size from the member drives, as the first one that reports a non-zero value
// decides. *blockSize is the sole result: 0 means no member could be read, and 512 is the fallback
// when drives answered but none gave a size.
void storelib_get_ld_block_size(uint32_t ctrlId, uint32_t targetId, uint16_t* blockSize) {
    if (blockSize == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return;
    }
    *blockSize = 0;
    auto* members = static_cast<uint8_t*>(std::calloc(1, STORELIB_PD_IN_LD_SIZE));
    auto* info = static_cast<uint8_t*>(std::calloc(1, STORELIB_PD_INFO_SIZE));
    if (members != nullptr && info != nullptr && storelib_get_pd_in_ld(ctrlId, targetId, members) == 0) {
        uint32_t count = 0;
        std::memcpy(&count, members, sizeof count);
        // The count comes from the reply, so it is limited to the number of 16-bit ids that fit
        // after the four-byte count.
        const uint32_t room = (STORELIB_PD_IN_LD_SIZE - 4) / 2;
        if (count > room) count = room;
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t deviceId = 0;
            std::memcpy(&deviceId, members + 4 + 2 * i, sizeof deviceId);
            // 0xFFFF marks a slot without a drive; asking for it would just fail the id check in
            // storelib_get_pd_info.
            if (deviceId == 0xFFFF) continue;
            // The same buffer serves each drive, so it is cleared to keep one drive's size from
            // being read as the next one's.
            std::memset(info, 0, STORELIB_PD_INFO_SIZE);
            if (storelib_get_pd_info(ctrlId, deviceId, info) != 0) continue;
            uint16_t size = 0;
            std::memcpy(&size, info + 404, sizeof size);
            if (size != 0) {
                *blockSize = size;
                break;
            }
            *blockSize = 512;
        }
    }
    std::free(members);
    std::free(info);
}

// Returns 1 if the controller's boot drive is targetId, 0 if it is another, and 255 if the query
// failed. A caller must therefore compare with 1 and not test for non-zero. The comparison uses
// the low byte of targetId, since the reply holds one byte.
int storelib_get_is_ld_bootable(uint32_t ctrlId, uint32_t targetId) {
    uint8_t data[kBootDataSize] = {};
    if (storelib_fire_dcmd(ctrlId, kBootOpcode, 2, nullptr, 0, data, sizeof data) != 0) return 255;
    return data[0] == static_cast<uint8_t>(targetId) ? 1 : 0;
}

// Asks twice: first with a 16-byte buffer to learn the count, then with one large enough for the
// whole answer. Returns the number of ids written to answer, one byte each, with 0 for none and an
// error code otherwise.
int storelib_get_sscd_associated_lds(uint32_t ctrlId, uint32_t cacheTargetId, uint32_t answerSize, uint8_t* answer) {
    if (answer == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const uint8_t mailbox[1] = {static_cast<uint8_t>(cacheTargetId)};
    uint8_t head[kSscdEntrySize] = {};
    int status = storelib_fire_dcmd(ctrlId, kSscdOpcode, 2, mailbox, sizeof mailbox, head, sizeof head);
    // answer has been checked and the data passed on is a local array, so this code points to a
    // failed allocation inside storelib_fire_dcmd and is reported as such.
    if (status == DISK_ERR_NULL) return DISK_ERR_NO_MEMORY;
    // Negative values are this library's own errors and keep their meaning; positive ones are
    // vendor statuses and are mapped, so they cannot be mistaken for a count.
    if (status != 0) return status < 0 ? status : storelib_vendor_failure(status);
    uint32_t count = 0;
    std::memcpy(&count, head + kSscdCountAt, sizeof count);
    if (count == 0) return 0;
    // More ids than the caller's list holds fail as the copy would, before a
    // 16-bytes-a-drive buffer size can wrap.
    if (count > answerSize) return DISK_ERR_MEMCPY;
    // Sixteen bytes are reserved per drive although the ids are packed one byte apart from offset
    // 11. For three drives the buffer has 48 bytes and the ids are at 11 to 13; even for one
    // drive, 11 + 1 stays within 16.
    const uint32_t size = kSscdEntrySize * count;
    auto* full = static_cast<uint8_t*>(std::calloc(1, size));
    if (full == nullptr) return DISK_ERR_NO_MEMORY;
    status = storelib_fire_dcmd(ctrlId, kSscdOpcode, 2, mailbox, sizeof mailbox, full, size);
    // The count from the first query is the one returned and copied; the count in the second reply
    // is not read again.
    int result = static_cast<int>(count);
    if (status == DISK_ERR_NULL) {
        result = DISK_ERR_NO_MEMORY;
    } else if (status != 0) {
        result = status < 0 ? status : storelib_vendor_failure(status);
    } else if (memcpy_s(answer, answerSize, full + kSscdIdsAt, count) != BOUND_EOK) {
        result = DISK_ERR_MEMCPY;
    }
    std::free(full);
    return result;
}

}  // extern "C"
