/*
 * Builds the attribute objects an NPU and its usage summary start from. Only the summary's Name is
 * a preset text; its Id begins as null, unlike the Id of GPUSummary.
 */
#include "lib/common/NPU/NPU.h"

namespace kelo {

Value NPU::initialAttributes() {
    Value a = Value::object();
    for (const char* name : {"Id", "Description", "DriverName", "DriverVersion", "FirmwareVersion", "BoardID"})
        a[name] = nullptr;
    return a;
}

Value NPUSummary::initialAttributes() {
    return Value{{"Name", "NPUSummary"}, {"Id", nullptr}, {"Utilization", neutralUtilization()}};
}

Value NPUSummary::neutralUtilization() {
    Value u = Value::object();
    for (const char* name : {"Memory", "Hbm", "MemoryBandwidth", "HbmBandwidth", "AiCore", "AiCpu", "CtrlCpu"})
        u[name] = nullptr;
    return u;
}

}  // namespace kelo
