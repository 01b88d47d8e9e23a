// Model Memory, platform-neutral half: the Redfish memory attribute set and
// the memory isolation flow (support check, request checks, counting the
// request in and out, the isolation itself). The platform's half supplies
// the support check and the soft-offline; this half refuses every system.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelo {

class Memory {
public:
    // Result codes of an isolation (the first element of the inner pair);
    // further codes come from MemoryIsolate.ini.
    static constexpr int OSNotSupport = 1;
    static constexpr int requestDataEmpty = 2;
    static constexpr int requestDataError = 3;
    static constexpr int getResultFail = 4;

    virtual ~Memory() = default;

    // The memory attributes with their initial values, in their order.
    static Value initialAttributes();

    // Isolation requests in progress.
    static int64_t getReqCnt();
    static void increaseReqCnt();
    // Never below 0.
    static void decreaseReqCnt();

    // [0, "Pass info check."] when MemoryAddress is an integer of at least 0,
    // else [1, message].
    static ResultPair checkPostInfo(const Value& requestInfo);
    // The isolation of the record's MemoryAddress.
    ResultPair doMemIsolate(const Value& requestInfo);
    // The platform's soft-offline of the page at the address; the neutral
    // one isolates nothing.
    virtual ResultPair softOffLine(uint64_t address);
    // [0, "OK"] when the system supports isolation; the neutral one refuses.
    virtual ResultPair checkOSSupport();

    // The isolation action: the request data first; [200, "Isolate memory
    // successfully."] or a failure pair whose message is itself [code, text]
    // (or a text alone for a soft-offline that did not end).
    Value memoryPostRequest(const CallArgs& args);

protected:
    // Guards reqCnt; the platform's kernel-log copier waits on reqChanged.
    static std::mutex& reqMutex();
    static std::condition_variable& reqChanged();
    // reqCnt itself, for holders of reqMutex.
    static int64_t& reqCntLocked();
    // The collector object whose attributes these are.
    virtual Collector& memoryBag() = 0;
};

}  // namespace kelo
