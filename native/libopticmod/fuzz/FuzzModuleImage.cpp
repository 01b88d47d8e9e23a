// Fuzz target: a module's EEPROM image as ethtool reads it, decoded whole by
// the QSFP, CMIS (QSFP-DD) or SFP table. The first byte chooses the table and
// a refresh, the second the refresh's shift; the rest is the image.
#include "native/libopticmod/src/Internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const SffFuncOps* tables[] = {&g_qsfp_func_ops, &g_qsfp_cmis_dd_func_ops, &g_sfp_func_ops};
    const SffFuncOps* ops = tables[data[0] % 3];
    SffArgStruct arg;
    std::memset(&arg, 0, sizeof arg);
    std::memcpy(arg.sff_type.dev_name, "eth2", 4);
    arg.flag = 1;
    arg.add_search_flag = (data[0] >> 2) & 1u;
    arg.data_offset = static_cast<int8_t>(data[1]);
    const size_t image = size - 2 < sizeof arg.data ? size - 2 : sizeof arg.data;
    std::memcpy(arg.data, data + 2, image);
    arg.len = static_cast<uint32_t>(image);

    SffInfoStruct out;
    std::memset(&out, 0, sizeof out);
    sff_execute_handler_get_info(&out, ops, arg);
    const char* texts[] = {out.vendor_name, out.part_number,  out.serial_number, out.manufacture_date,
                           out.transceive_type, out.wavelength, out.medium_mode,   out.sff_item};
    const size_t sizes[] = {sizeof out.vendor_name,     sizeof out.part_number, sizeof out.serial_number,
                            sizeof out.manufacture_date, sizeof out.transceive_type, sizeof out.wavelength,
                            sizeof out.medium_mode,      sizeof out.sff_item};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        if (!terminated(texts[i], sizes[i])) abort();
    }
    return 0;
}
