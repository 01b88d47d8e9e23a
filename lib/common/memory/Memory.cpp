/*
 * Builds the initial memory attributes and carries an isolation request from the support check to
 * its answer. memoryPostRequest checks the system, extracts and checks MemoryAddress, then reaches
 * the virtual softOffLine through doMemIsolate. Requests that get as far as the isolation are
 * counted in a process-wide counter under one mutex, and each change wakes the waiters on the
 * condition variable. Refusals and standard exceptions come back as result values.
 */
#include "lib/common/memory/Memory.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <condition_variable>
#include <exception>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// No data at all: none, an empty text or an empty object.
bool isNoData(const Value& data) {
    // Only these three forms count as empty. A number, false or an empty array passes here and is
    // left to the later checks.
    return data.is_null() || (data.is_string() && data.get_ref<const std::string&>().empty()) ||
           (data.is_object() && data.empty());
}

// Puts the inner code and text into the data of the outer pair: nested(400, 2, text) gives 400
// with [2, text].
ResultPair nested(int64_t httpCode, int64_t code, Value text) {
    return {httpCode, Value::array({code, std::move(text)})};
}

}  // namespace

Value Memory::initialAttributes() {
    Value a = Value::object();
    for (const char* name : {"Name", "Description", "MemoryType", "MemoryDeviceType", "CapacityMiB", "DataWidthBits",
                             "BusWidthBits", "Manufacturer", "SerialNumber", "PartNumber", "AllowedSpeedsMHz",
                             "RankCount", "DeviceLocator", "OperatingSpeedMhz"})
        a[name] = nullptr;
    // The nested values are set between the two loops so that they keep their place in the
    // attribute order.
    a["MemoryLocation"] = Value{{"Socket", nullptr}, {"Controller", nullptr}, {"Channel", nullptr}, {"Slot", nullptr}};
    a["Status"] = Value{{"State", nullptr}, {"Health", nullptr}};
    a["FirmwareRevision"] = Value::array();
    for (const char* name :
         {"Id", "BaseModuleType", "MemoryMedia", "FirmwareApiVersion", "FunctionClasses", "VendorID", "DeviceID",
          "SubsystemVendorID", "SubsystemDeviceID", "MaxTDPMilliWatts", "SpareDeviceCount", "ErrorCorrection",
          "VolatileRegionSizeLimitMiB", "VolatileRegionSizeMaxMiB", "PersistentRegionSizeLimitMiB",
          "PersistentRegionSizeMaxMiB", "PersistentRegionNumberLimit", "Regions", "OperatingMemoryModes",
          "IsSpareDeviceEnabled", "IsRankSpareEnabled", "AllocationIncrementMiB", "AllocationAlignmentMiB",
          "ModuleManufacturerID", "ModuleProductID", "MemorySubsystemControllerManufacturerID",
          "MemorySubsystemControllerProductID"})
        a[name] = nullptr;
    return a;
}

std::mutex& Memory::reqMutex() {
    // A local static is created on first use, so the mutex is ready even for callers that run
    // during static initialisation, and all Memory objects share it.
    static std::mutex m;
    return m;
}

std::condition_variable& Memory::reqChanged() {
    static std::condition_variable cv;
    return cv;
}

// Takes no lock itself. The caller must hold reqMutex for as long as it uses the reference.
int64_t& Memory::reqCntLocked() {
    static int64_t reqCnt = 0;
    return reqCnt;
}

int64_t Memory::getReqCnt() {
    std::lock_guard lock(reqMutex());
    return reqCntLocked();
}

void Memory::increaseReqCnt() {
    {
        std::lock_guard lock(reqMutex());
        ++reqCntLocked();
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    reqChanged().notify_all();
}

void Memory::decreaseReqCnt() {
    {
        std::lock_guard lock(reqMutex());
        // A surplus decrease leaves the count at 0 instead of turning it negative.
        if (reqCntLocked() > 0) --reqCntLocked();
    }
    reqChanged().notify_all();
}

ResultPair Memory::checkPostInfo(const Value& requestInfo) {
    // A request that is no object, or lacks the key, yields null and fails the integer test below.
    const Value address = requestInfo.is_object() ? requestInfo.value("MemoryAddress", Value()) : Value();
    // Unsigned values are accepted first because those above the int64_t range cannot be read as
    // signed. Zero passes; negative numbers, fractions and numeric strings do not.
    const bool whole = address.is_number_unsigned() || (address.is_number_integer() && address.get<int64_t>() >= 0);
    if (!whole)
        return {1, kelo::format("Parameter %s is incorrect, it must be a positive numeric integer.", "MemoryAddress")};
    return {0, "Pass info check."};
}

ResultPair Memory::doMemIsolate(const Value& requestInfo) {
    // Relies on checkPostInfo having passed: the key must be present and hold a non-negative
    // integer.
    return softOffLine(requestInfo["MemoryAddress"].get<uint64_t>());
}

ResultPair Memory::softOffLine(uint64_t) { return {1, "Failed to soft offline memory."}; }

ResultPair Memory::checkOSSupport() {
    logger().debug("Memory isolation is not supported on this platform.");
    return {1, "The system does not support memory isolation."};
}

Value Memory::memoryPostRequest(const CallArgs& args) {
    const Value& requestData = callArg(args, 0);
    try {
        // Asked before the data is looked at, so an unsupported system gives code 1 even for an
        // empty request.
        const ResultPair support = checkOSSupport();
        if (support.code != 0) return nested(400, OSNotSupport, support.data).toValue();
        if (isNoData(requestData)) return nested(400, requestDataEmpty, "The request data cannot be empty.").toValue();
        logger().info("Post request data is %r.", requestData);

        // The address starts as null, so a value that was not filled in is refused by
        // checkPostInfo.
        Value requestInfo{{"MemoryAddress", nullptr}};
        const ResultPair taken = CommonMethods::getDictFromRequestData(requestData, &requestInfo,
                                                                       std::vector<std::string>{"MemoryAddress"});
        if (taken.code != 0) return nested(400, requestDataError, taken.data).toValue();
        const ResultPair checked = checkPostInfo(requestInfo);
        if (checked.code != 0) return nested(400, requestDataError, checked.data).toValue();

        // Counted only once the checks are passed; refused requests never show in the count.
        increaseReqCnt();
        ResultPair result;
        try {
            result = doMemIsolate(requestInfo);
        } catch (...) {
            // Takes this request out of the count before the outer handler turns the exception
            // into an answer.
            decreaseReqCnt();
            throw;
        }
        logger().info("Memory isolate result: %s", result.toValue());
        decreaseReqCnt();
        if (result.code == 0) return ResultPair{200, "Isolate memory successfully."}.toValue();
        // A failed isolation goes out as it stands, without the nested form: the neutral
        // softOffLine would give code 1 and its plain text.
        return result.toValue();
    } catch (const std::exception& e) {
        logger().exception("Failed to isolate memory, request data is %s, reason is %s", toPrintedText(requestData),
                           e.what());
        return nested(400, 400, "Failed to isolate memory.").toValue();
    }
}

}  // namespace kelo
