// The health side of the drive record: the fault and predictive bit sets.
#include "lib/common/raidAndDisk/Drives.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/raidAndDisk/SlowDisk.h"

namespace kelo {

namespace {

int64_t bitsOf(const Value& value) { return value.is_number_integer() ? value.get<int64_t>() : 0; }

}  // namespace

Drives::HealthBits Drives::faultAndPredictiveBits(HealthBits held, const Value& status, const Value& prediction) {
    if (prediction.is_number_integer() && prediction.get<int64_t>() == PREDICTION_FAILURE)
        held.predictive = CommonMethods::SetBit(held.predictive, PREDICTIVE_FAILURE_BIT, 1);
    for (const int bit : {FAULT_FAILED_BIT, FAULT_OFFLINE_BIT, FAULT_UNCONFIGURED_BAD_BIT})
        held.fault = CommonMethods::SetBit(held.fault, bit, 0);
    const std::string state = status.is_string() ? status.get<std::string>() : std::string();
    if (state == "FAILED") held.fault = CommonMethods::SetBit(held.fault, FAULT_FAILED_BIT, 1);
    else if (state == "OFFLINE") held.fault = CommonMethods::SetBit(held.fault, FAULT_OFFLINE_BIT, 1);
    else if (state == "UNCONFIGURED BAD") held.fault = CommonMethods::SetBit(held.fault, FAULT_UNCONFIGURED_BAD_BIT, 1);
    return held;
}

void Drives::getPredictiveAndFaultInfo() {
    const std::string faultKey = heldName("FaultDetailStatus");
    const std::string predictiveKey = heldName("PredictiveDetailStatus");
    const std::string statusKey = heldName("Status");
    const std::string predictionKey = heldName("PredictionState");
    self().updateAttributes([&](Value& bag) {
        // The predictive set is worked out afresh at every dynamic reading.
        const HealthBits held{bitsOf(bag.value(faultKey, Value())), 0};
        const HealthBits next = faultAndPredictiveBits(held, bag.value(statusKey, Value()),
                                                       bag.value(predictionKey, Value()));
        bag[faultKey] = next.fault;
        bag[predictiveKey] = next.predictive;
    });
}

void Drives::setFaultBit(int position, int64_t bitValue) {
    const std::string faultKey = heldName("FaultDetailStatus");
    self().updateAttributes([&](Value& bag) {
        bag[faultKey] = CommonMethods::SetBit(bitsOf(bag.value(faultKey, Value())), position, bitValue);
    });
}

Value Drives::getSlowDiskInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    setFaultBit(SlowDisk::BIT_POSITION, SlowDisk::getSlowDiskStatus(textOf("OSDriveName")));
    return ResultPair(200, "OK").toValue();
}

}  // namespace kelo
