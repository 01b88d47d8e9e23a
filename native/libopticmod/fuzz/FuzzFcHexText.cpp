// Fuzz target: the EEPROM text of a Fibre Channel port, as the FC collector
// hands it in, decoded whole. The text fills its field, terminated or not.
#include "native/libopticmod/include/opticmod.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Hands the input to the decoder as a port's EEPROM text and aborts when the result breaks a
// promise of the record. This check looks for the NUL inside the field alone, so a field filled to
// its last byte fails without being read past its end.
bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FCInfoStruct info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.drv_name, "qla2xxx", 7);
    std::memcpy(info.port_name, "host0", 5);
    // Input of 2048 bytes or more leaves the field without a NUL; shorter input is followed by
    // zeros.
    std::memcpy(info.eeprom_data, data, size < sizeof info.eeprom_data ? size : sizeof info.eeprom_data);
    SffInfoStruct out;
    std::memset(&out, 0, sizeof out);
    const int result = fc_sff_get_all_info(&info, &out);
    if (result > 0) abort();
    // Checked before the early return because strstr below needs a terminated string.
    if (!terminated(out.dev_type, sizeof out.dev_type)) abort();
    if (result == OPTICMOD_ERR_TYPE) return 0;
    // "QSFP" contains "SFP", so the second search is needed to rule it out.
    if (std::strstr(out.dev_type, "SFP") == nullptr || std::strstr(out.dev_type, "QSFP") != nullptr) abort();
    const char* texts[] = {out.vendor_name, out.part_number,  out.serial_number, out.manufacture_date,
                           out.transceive_type, out.wavelength, out.medium_mode,   out.sff_item};
    const size_t sizes[] = {sizeof out.vendor_name,     sizeof out.part_number, sizeof out.serial_number,
                            sizeof out.manufacture_date, sizeof out.transceive_type, sizeof out.wavelength,
                            sizeof out.medium_mode,      sizeof out.sff_item};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        if (!terminated(texts[i], sizes[i])) abort();
    }
    if (out.channel_number != 1) abort();
    return 0;
}
