/*
 * Builds the attribute objects a GPU and its usage summary start from: measured or detected values
 * begin as null, and only the summary's Name and Id are preset texts.
 */
#include "lib/common/GPU/GPU.h"

namespace kelo {

Value GPU::initialAttributes() {
    Value a = Value::object();
    for (const char* name : {"Name", "Description", "Id", "FirmwareVersion", "DriverName", "DriverVersion"})
        a[name] = nullptr;
    return a;
}

Value GPUSummary::initialAttributes() {
    return Value{{"Name", "GPUSummary"}, {"Id", "GPUSummary"}, {"Utilization", neutralUtilization()}};
}

Value GPUSummary::neutralUtilization() {
    return Value{{"GPU", nullptr}, {"Memory", nullptr}, {"Encoder", nullptr}, {"Decoder", nullptr}};
}

}  // namespace kelo
