// Controller events: registration with the vendor library, the callback it
// calls on threads of its own, and the bounded queue the agent drains.
#include "native/libdiskagent/src/Internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// The one queue shared by the library's callback threads and the draining agent: storelib_aen_cb
// adds at newest, storelib_get_aen_event takes from oldest. Links and node contents change under
// the lock, while the count is also read without it and is therefore accessed atomically.
STORELIB_AEN_QUEUE_S g_st_aen = {PTHREAD_MUTEX_INITIALIZER, {0}, 0, {0}, nullptr, nullptr};

}  // extern "C"

namespace {

constexpr uint16_t kAllLocales = 0xFFFF;
constexpr int8_t kEveryClass = -2;

// Pairs a vendor status with the text logged for it. The text affects the log alone: do_register
// returns the same code whether or not the status is in the table.
struct RegisterFailure {
    int status;
    const char* text;
};
const RegisterFailure kRegisterFailures[] = {
    {0x8001, "Initiallization did not succeed\n"},   {0x800A, "Target controller is not valid\n"},
    {0x8006, "COM Initiallization failed\n"},         {0x8003, "WMI Initiallization failed\n"},
    {0x8007, "Event Mask is not valid\n"},            {0x8004, "WMI Registration did not succeed\n"},
    {0x8009, "Command response is timeout\n"},        {0x8015, "Memory Allocation did not succeed.\n"},
};

// Fires the registration and unpacks the reply into the full-size result, whichever form was asked
// for. replyBuffer must have room for a whole STORELIB_AEN_REPLY_S even when replySize names the
// short form, because a retry reuses the same buffer at full size.
int do_register(uint32_t ctrlId, uint32_t replySize, STORELIB_AEN_REGISTER_S* input, void* replyBuffer,
                STORELIB_AEN_REPLY_S* result, bool* handedOver) {
    STORELIB_CMD_S command{};
    command.cmdType = 0;
    command.cmd = 1;
    command.ctrlId = ctrlId;
    command.param.record = input;
    command.dataSize = replySize;
    command.pData = replyBuffer;
    const int status = storelib_fire_cmd_ex(ctrlId, &command, handedOver);
    if (status != 0) {
        DISK_LOG("Register AEN failed; reason: ");
        if (status == STORELIB_STATUS_RETRY_LONG && replySize < sizeof(STORELIB_AEN_REPLY_S)) {
            DISK_LOG("current data size is %u, max controller is %d, retry.", replySize, STORELIB_MAX_CONTROLLERS);
            // The retry passes the full size, so the size test above cannot hold a second time and
            // the recursion goes one level deep at most.
            return do_register(ctrlId, sizeof(STORELIB_AEN_REPLY_S), input, replyBuffer, result, handedOver);
        }
        const char* text = nullptr;
        for (const auto& failure : kRegisterFailures) {
            if (failure.status == status) text = failure.text;
        }
        if (text != nullptr) {
            print_log("disk_so", 40, 1, "%s,%d -> %s\n", __func__, __LINE__, text);
        } else {
            DISK_LOG("Return value is :0x%X.", static_cast<unsigned>(status));
        }
        // A time-out keeps its own code because storelib_SL_RegisterAEN compares against it when
        // deciding whether the buffers may be freed.
        return status == DISK_ERR_TIMEOUT ? DISK_ERR_TIMEOUT : DISK_ERR_VENDOR;
    }
    if (memset_s(result, sizeof *result, 0, sizeof *result) != BOUND_EOK) return DISK_ERR_MEMSET;
    // The size that was sent, not the contents of the reply, tells the two layouts apart. The
    // short form has a ctrlId array of its own size, so its fields are copied one by one, and the
    // entries it does not cover stay zero from the clearing above.
    if (replySize == sizeof(STORELIB_AEN_SHORT_REPLY_S)) {
        const auto* shortReply = static_cast<const STORELIB_AEN_SHORT_REPLY_S*>(replyBuffer);
        result->count = shortReply->count;
        if (memcpy_s(result->ctrlId, sizeof result->ctrlId, shortReply->ctrlId, sizeof shortReply->ctrlId) !=
            BOUND_EOK) {
            return DISK_ERR_MEMMOVE;
        }
        result->registrationId = shortReply->registrationId;
        return 0;
    }
    return memcpy_s(result, sizeof *result, replyBuffer, sizeof *result) == BOUND_EOK ? 0 : DISK_ERR_MEMMOVE;
}

// Copies the event into a node, so the queue keeps no pointer to the caller's memory. It returns 0
// both when the queue grows and when the oldest event is replaced; when no node can be allocated
// the new event is lost and the queue stays as it was.
int storelib_msg_enqueue(const SL_EVENT_DETAIL_T* event) {
    pthread_mutex_lock(&g_st_aen.lock);
    const uint32_t count = __atomic_load_n(&g_st_aen.count, __ATOMIC_RELAXED);
    if (count >= STORELIB_AEN_QUEUE_MAX) {
        // A full queue loses its oldest event, never the new one.
        STORELIB_AEN_NODE_S* node = g_st_aen.oldest;
        // The oldest node is reused for the new event, so a full queue needs no allocation and its
        // count does not change. With A, B, C queued and D arriving, A's node is unlinked,
        // overwritten with D and appended, leaving B, C, D.
        g_st_aen.oldest = node->next;
        node->event = *event;
        node->next = nullptr;
        // This holds when the reused node was the sole one. newest then points at that same node,
        // and linking through it would make the node its own successor.
        if (g_st_aen.oldest == nullptr) {
            g_st_aen.oldest = node;
        } else {
            g_st_aen.newest->next = node;
        }
        g_st_aen.newest = node;
        pthread_mutex_unlock(&g_st_aen.lock);
        DISK_LOG("Too many[%u] evt messages in queue, drop the oldest one", count);
        return 0;
    }
    auto* node = static_cast<STORELIB_AEN_NODE_S*>(std::calloc(1, sizeof(STORELIB_AEN_NODE_S)));
    if (node == nullptr) {
        pthread_mutex_unlock(&g_st_aen.lock);
        DISK_LOG("Can not malloc for pstMsgNode");
        return DISK_ERR_NO_MEMORY;
    }
    node->event = *event;
    if (g_st_aen.newest == nullptr || count == 0) {
        g_st_aen.oldest = node;
    } else {
        g_st_aen.newest->next = node;
    }
    g_st_aen.newest = node;
    // The count rises after the node is linked. The release store pairs with the acquire load that
    // storelib_get_aen_event makes before it takes the lock.
    __atomic_store_n(&g_st_aen.count, count + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_st_aen.lock);
    return 0;
}

}  // namespace

extern "C" {

int storelib_get_evt_seq(uint32_t ctrlId, STORELIB_EVT_SEQ_INFO_S* info) {
    if (info == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_CMD_S command{};
    command.cmdType = 7;
    command.cmd = 0;
    command.ctrlId = ctrlId;
    const int status = STORELIB_FIRE_BUFFERED(ctrlId, &command, info, sizeof *info);
    // Success and the two local errors go back unchanged; other statuses are logged and reduced to
    // a time-out or DISK_ERR_VENDOR, so callers see no raw vendor code.
    if (status == 0 || status == DISK_ERR_MEMMOVE || status == DISK_ERR_NULL) return status;
    DISK_LOG("SLCMD[0x%x] SL_GET_EVENT_SEQUENCE_INFO[0x%x] on ctrl[id=0x%x], ret=0x%x", 7u, 0u, ctrlId,
             static_cast<unsigned>(status));
    return status == DISK_ERR_TIMEOUT ? DISK_ERR_TIMEOUT : DISK_ERR_VENDOR;
}

// Works on heap copies of the input and the reply because a command that timed out may still be
// using them after this function has returned. The caller's own structures are therefore not
// exposed to the worker.
int storelib_SL_RegisterAEN(uint32_t ctrlId, const STORELIB_AEN_REGISTER_S* input, STORELIB_AEN_REPLY_S* reply) {
    // The two conditional allocations funnel a null argument and a failed malloc into the single
    // check below, where freeing a null replyBuffer does nothing.
    void* replyBuffer = input != nullptr && reply != nullptr ? std::malloc(sizeof *reply) : nullptr;
    auto* inputCopy = replyBuffer != nullptr ? static_cast<STORELIB_AEN_REGISTER_S*>(std::malloc(sizeof *input)) : nullptr;
    if (inputCopy == nullptr) {
        std::free(replyBuffer);
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    int result = 0;
    if (memcpy_s(inputCopy, sizeof *inputCopy, input, sizeof *input) != BOUND_EOK) {
        result = DISK_ERR_MEMMOVE;
    } else if (memset_s(replyBuffer, sizeof *reply, 0, sizeof *reply) != BOUND_EOK) {
        result = DISK_ERR_MEMSET;
    } else {
        uint32_t replySize = sizeof(STORELIB_AEN_REPLY_S);
        if (inputCopy->count < STORELIB_AEN_SHORT_CTRLS) {
            // The short form of the record expects the callback after its 16 entries.
            replySize = sizeof(STORELIB_AEN_SHORT_REPLY_S);
            std::memcpy(reinterpret_cast<uint8_t*>(inputCopy) + STORELIB_AEN_SHORT_CALLBACK_AT, &inputCopy->callback,
                        sizeof inputCopy->callback);
        }
        bool handedOver = false;
        result = do_register(ctrlId, replySize, inputCopy, replyBuffer, reply, &handedOver);
        // The worker still holds both buffers here, so freeing them would pull memory from under
        // it. The other outcomes fall through to the frees below.
        if (result == DISK_ERR_TIMEOUT && handedOver) return DISK_ERR_TIMEOUT;
        storelib_clear_handover_pointers();
    }
    std::free(inputCopy);
    std::free(replyBuffer);
    return result;
}

// One registration covers all the listed controllers, each starting from its newest sequence
// number. If that number cannot be read for one of them, the function returns before anything is
// registered.
int storelib_register_AEN(const STORELIB_CTRL_LIST_S* ctrlList, STORELIB_AEN_REPLY_S* reply) {
    if (ctrlList == nullptr) {
        DISK_LOG("Null pointer for ctrl_list!");
        return DISK_ERR_NULL;
    }
    STORELIB_AEN_REGISTER_S input{};
    const uint32_t count = ctrlList->count < STORELIB_MAX_CONTROLLERS ? ctrlList->count : STORELIB_MAX_CONTROLLERS;
    input.count = count;
    uint32_t lastSeq = 0;
    for (uint32_t i = 0; i < count; ++i) {
        STORELIB_EVT_SEQ_INFO_S info{};
        const int seqResult = storelib_get_evt_seq(ctrlList->ctrlId[i], &info);
        if (seqResult < 0) {
            DISK_LOG("Can not get event log info, ret=%d", seqResult);
            return seqResult;
        }
        input.ctrl[i].ctrlId = ctrlList->ctrlId[i];
        input.ctrl[i].locale = kAllLocales;
        input.ctrl[i].reserved = 0;
        input.ctrl[i].evtClass = kEveryClass;
        input.ctrl[i].seqNum = info.newestSeqNum;
        lastSeq = info.newestSeqNum;
    }
    input.callback = storelib_aen_cb;
    // The command is fired through the first controller, although the record carries the entries
    // of all of them.
    const int result = storelib_SL_RegisterAEN(ctrlList->ctrlId[0], &input, reply);
    if (result < 0) {
        DISK_LOG("Register AEN[ctrl=0x%x, locale=%d, level=%d, seq=%u] fail, ret=%d", ctrlList->ctrlId[0],
                 static_cast<int>(kAllLocales), static_cast<int>(kEveryClass), lastSeq, result);
    }
    return result;
}

int storelib_aen_cb(SL_EVENT_DETAIL_T* event) {
    if (event == nullptr) {
        DISK_LOG("call storelib_AENCallBackFun with NULL pointer!");
        return DISK_ERR_NULL;
    }
    if (event->status != 0) {
        DISK_LOG("AEN status of the execution NG : 0x%x", static_cast<unsigned>(event->status));
        return DISK_ERR_FAILED;
    }
    return storelib_msg_enqueue(event);
}

// Takes one event per call and does not wait for one to arrive; a caller drains the queue by
// calling until it gets DISK_ERR_QUEUE_EMPTY.
int storelib_get_aen_event(SL_EVENT_DETAIL_T* event) {
    if (event == nullptr) {
        DISK_LOG("Null pointer for evt_msg!");
        return DISK_ERR_NULL;
    }
    // The count is atomic, so this first look needs no lock.
    if (__atomic_load_n(&g_st_aen.count, __ATOMIC_ACQUIRE) == 0) return DISK_ERR_QUEUE_EMPTY;
    pthread_mutex_lock(&g_st_aen.lock);
    // The count is read again because another thread may have taken the last event between the
    // first look and the lock.
    const uint32_t count = __atomic_load_n(&g_st_aen.count, __ATOMIC_RELAXED);
    if (count == 0 || g_st_aen.oldest == nullptr) {
        pthread_mutex_unlock(&g_st_aen.lock);
        return DISK_ERR_QUEUE_EMPTY;
    }
    STORELIB_AEN_NODE_S* node = g_st_aen.oldest;
    // A local copy lets the lock go before the node is freed and the caller's buffer is written,
    // which keeps the callback threads waiting for less time.
    const SL_EVENT_DETAIL_T oldest = node->event;
    g_st_aen.oldest = node->next;
    // Without this, newest would keep pointing at the node freed below.
    if (g_st_aen.oldest == nullptr) g_st_aen.newest = nullptr;
    __atomic_store_n(&g_st_aen.count, count - 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_st_aen.lock);
    std::free(node);
    return memcpy_s(event, sizeof *event, &oldest, sizeof oldest) == BOUND_EOK ? 0 : DISK_ERR_MEMCPY;
}

}  // extern "C"
