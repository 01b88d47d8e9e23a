/* The public header is plain C11, and its records lie where the binding
 * mirrors them. */
#include "native/libopticmod/include/opticmod.h"

#include <stddef.h>
#include <stdio.h>

/* Both sides are cast to size_t, so a sizeof or offsetof result compares cleanly with a plain int
   literal and fits the %zu format. A mismatch adds to a variable named failures, which the
   enclosing function must declare, and the run goes on, so one run reports all wrong offsets
   together. The do/while wrapper makes the macro a single statement. */
#define CHECK(expression, expected)                                                   \
    do {                                                                              \
        if ((size_t)(expression) != (size_t)(expected)) {                             \
            fprintf(stderr, "%s is %zu, not %zu\n", #expression, (size_t)(expression), \
                    (size_t)(expected));                                              \
            failures++;                                                               \
        }                                                                             \
    } while (0)

int main(void) {
    int failures = 0;
    CHECK(sizeof(SffDiagValueStr), 328);
    /* The five arrays take 64 bytes apiece, room for eight 8-byte values, one per lane. The last
       ends at 264 + 64 = 328, the record's size. */
    CHECK(offsetof(SffDiagValueStr, temp), 8);
    CHECK(offsetof(SffDiagValueStr, vcc), 72);
    CHECK(offsetof(SffDiagValueStr, tx_bias), 136);
    CHECK(offsetof(SffDiagValueStr, tx_power), 200);
    CHECK(offsetof(SffDiagValueStr, rx_power), 264);
    /* Here the step is 32 bytes, four 8-byte limits per quantity, and 136 + 32 = 168. */
    CHECK(sizeof(SffDiagThresStr), 168);
    CHECK(offsetof(SffDiagThresStr, temp_threshold), 8);
    CHECK(offsetof(SffDiagThresStr, vcc_threshold), 40);
    CHECK(offsetof(SffDiagThresStr, tx_bias_threshold), 72);
    CHECK(offsetof(SffDiagThresStr, tx_power_threshold), 104);
    CHECK(offsetof(SffDiagThresStr, rx_power_threshold), 136);
    CHECK(sizeof(EthPortInfoStr), 24);
    CHECK(offsetof(EthPortInfoStr, support_sff), 16);
    CHECK(offsetof(EthPortInfoStr, support_speed), 20);
    CHECK(sizeof(CorvetInfoStruct), 80);
    CHECK(offsetof(CorvetInfoStruct, drv_name), 16);
    CHECK(offsetof(CorvetInfoStruct, card_name), 32);
    CHECK(offsetof(CorvetInfoStruct, port_name), 48);
    CHECK(offsetof(CorvetInfoStruct, tool_name), 64);
    /* The two 16-byte names leave 2080 - 32 = 2048 bytes for eeprom_data. */
    CHECK(sizeof(FCInfoStruct), 2080);
    CHECK(offsetof(FCInfoStruct, port_name), 16);
    CHECK(offsetof(FCInfoStruct, eeprom_data), 32);
    CHECK(sizeof(SffTypeStruct), 52);
    CHECK(offsetof(SffTypeStruct, drv_name), 16);
    CHECK(offsetof(SffTypeStruct, dev_type), 32);
    CHECK(offsetof(SffTypeStruct, type), 48);
    /* The 52-byte SffTypeStruct comes first, so flag follows it directly at 52. The byte at 53 is
       followed by a gap, because support_curr_flag starts at the next multiple of four, 56. From
       data at 80 to the end there are 976 - 80 = 896 bytes, exactly one full CMIS image. */
    CHECK(sizeof(SffArgStruct), 976);
    CHECK(offsetof(SffArgStruct, flag), 52);
    CHECK(offsetof(SffArgStruct, add_search_flag), 53);
    CHECK(offsetof(SffArgStruct, support_curr_flag), 56);
    CHECK(offsetof(SffArgStruct, support_aw_flag), 60);
    CHECK(offsetof(SffArgStruct, search_offset), 64);
    CHECK(offsetof(SffArgStruct, data_offset), 68);
    CHECK(offsetof(SffArgStruct, len), 72);
    CHECK(offsetof(SffArgStruct, speed), 76);
    CHECK(offsetof(SffArgStruct, data), 80);
    /* The two diagnostic records are embedded at the end: 352 + 328 = 680 and 680 + 168 = 848.
       Growing either of them therefore moves these numbers too. */
    CHECK(sizeof(SffInfoStruct), 848);
    CHECK(offsetof(SffInfoStruct, drv_name), 16);
    CHECK(offsetof(SffInfoStruct, dev_type), 32);
    CHECK(offsetof(SffInfoStruct, support_sff), 48);
    CHECK(offsetof(SffInfoStruct, support_speed), 52);
    CHECK(offsetof(SffInfoStruct, eeprom_length), 56);
    CHECK(offsetof(SffInfoStruct, vendor_name), 60);
    CHECK(offsetof(SffInfoStruct, part_number), 92);
    CHECK(offsetof(SffInfoStruct, serial_number), 124);
    CHECK(offsetof(SffInfoStruct, channel_number), 156);
    CHECK(offsetof(SffInfoStruct, manufacture_date), 160);
    CHECK(offsetof(SffInfoStruct, speed), 192);
    CHECK(offsetof(SffInfoStruct, extern_code), 196);
    CHECK(offsetof(SffInfoStruct, transceive_type), 200);
    CHECK(offsetof(SffInfoStruct, wavelength), 264);
    CHECK(offsetof(SffInfoStruct, medium_mode), 272);
    CHECK(offsetof(SffInfoStruct, sff_item), 280);
    CHECK(offsetof(SffInfoStruct, support_flag), 312);
    CHECK(offsetof(SffInfoStruct, sff_diag_status), 316);
    CHECK(offsetof(SffInfoStruct, sff_diag_curr), 352);
    CHECK(offsetof(SffInfoStruct, sff_diag_thres), 680);
    return failures == 0 ? 0 : 1;
}
