// Fuzz target: the bytes a drive answers, through the readers that take
// them in. The first byte chooses the reader, the second its page or
// descriptor type; the rest is the answer, in an allocation of its own size
// (the SMART tables are padded to the 512 bytes the drive always sends).
#include "native/libdiskagent/include/diskagent.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kSmartTable = 512;

void senseData(uint8_t type, const std::vector<uint8_t>& sense) {
    DISK_SCSI_CMND_IO_S block;
    std::memset(&block, 0, sizeof block);
    // Made at its full size, then filled: a copied vector draws a false
    // -Wfree-nonheap-object (GCC 12, -O3).
    std::vector<uint8_t> copy(sense.size());
    if (!sense.empty()) std::memcpy(copy.data(), sense.data(), sense.size());
    block.sense = copy.empty() ? nullptr : copy.data();
    block.sense_size = copy.size();
    block.status = 2;  // check condition
    DISK_SENSE_INFO_S info;
    disk_scsi_do_sense_disect(&block, &info);
    disk_scsi_simple_sense_filter(&info);
    const int length = static_cast<int>(sense.size());
    DISK_SENSE_HDR_S header;
    std::memset(&header, 0, sizeof header);
    disk_sg_scsi_normalize_sense(sense.data(), length, &header);
    const uint8_t* found = disk_sg_scsi_sense_desc_find(sense.data(), length, type);
    if (found != nullptr && (found < sense.data() || found >= sense.data() + sense.size())) abort();
}

void smartTables(const std::vector<uint8_t>& answer) {
    std::vector<uint8_t> values(kSmartTable, 0), thresholds(kSmartTable, 0);
    if (!answer.empty()) std::memcpy(values.data(), answer.data(), answer.size() < kSmartTable ? answer.size() : kSmartTable);
    if (answer.size() > kSmartTable)
        std::memcpy(thresholds.data(), answer.data() + kSmartTable,
                    answer.size() - kSmartTable < kSmartTable ? answer.size() - kSmartTable : kSmartTable);
    for (int mode : {0, 1}) disk_ata_command_check_smart(values.data(), thresholds.data(), mode);
    storelib_print_smart_attrib_with_thres(values.data(), thresholds.data(), "VD-SATA-SSD 480G");
    char raw[64];
    for (size_t entry = 2; entry + 12 <= kSmartTable; entry += 12) {
        storelib_ata_print_smart_attrib_rawvalue(raw, sizeof raw, values.data() + entry, nullptr);
        if (std::memchr(raw, '\0', sizeof raw) == nullptr) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 2) return 0;
    const uint8_t parameter = data[1];
    const std::vector<uint8_t> answer(data + 2, data + size);
    uint16_t pageLength = 0;
    switch (data[0] % 5) {
        case 0: senseData(parameter, answer); break;
        case 1:
            if (!answer.empty()) disk_scsi_log_page_parse(parameter & 0x3F, answer.data(), static_cast<uint32_t>(answer.size()), &pageLength);
            break;
        case 2:
            if (!answer.empty()) {
                const int at = disk_scsi_mode_sense_parse_offset(answer.data(), static_cast<int>(answer.size()), parameter & 0x3F,
                                                                 (parameter & 0x80) != 0 ? 10 : 6);
                if (at >= static_cast<int>(answer.size())) abort();
            }
            break;
        case 3: smartTables(answer); break;
        default:
            if (answer.size() >= 12) storelib_print_tovane_smart_0xcf_attrib(answer.data(), static_cast<int32_t>(answer.size() / 12));
            break;
    }
    return 0;
}
