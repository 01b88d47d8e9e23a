/* libdiskagent: controller and drive access for the agent's storage
 * collectors, over the storage vendor's management library (loaded at run
 * time) and over SCSI pass-through to directly attached disks.
 *
 * Every record here crosses a boundary between separately built parts (the
 * agent's binding, the vendor library), so sizes and offsets are fixed and
 * checked below. Little-endian, 64-bit pointers. Valid C11 and C++20.
 */
#ifndef KELO_DISKAGENT_H
#define KELO_DISKAGENT_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* Both languages get the same compile-time check; the C branch uses the keyword, so no further
   header is needed. */
#define DISK_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define DISK_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Turns the type's name into text, so a failed build says which record changed. A new or widened
   field then stops the build instead of silently shifting what the other side reads. */
#define DISK_CHECK_SIZE(type, size) DISK_STATIC_ASSERT(sizeof(type) == (size), #type " size")
/* The size alone would not notice two fields of equal width changing places; the offset check
   does. */
#define DISK_CHECK_OFFSET(type, field, offset) \
    DISK_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

/* Several records place a field directly after a pointer, such as Buffer at 8 in
   SCSI_CDB_PASSTHROUGH_S. With 4-byte pointers those offsets would all move. */
DISK_STATIC_ASSERT(sizeof(void*) == 8, "records hold 8-byte pointers");

/* ---- Return codes (shared by every export) ---- */

#define DISK_OK 0
/* Error codes are negative, while some exports return a positive number on success, such as a byte
   count or the 1 of disk_init. Test for a value below zero, not for anything other than DISK_OK.
   The numbers are part of the binary interface, so add new ones and leave the existing ones as
   they are. */
#define DISK_ERR_MEMSET (-1302)
#define DISK_ERR_STRCPY (-1303)
#define DISK_ERR_MEMCPY (-1304)
#define DISK_ERR_SPRINTF (-1305)
#define DISK_ERR_MEMMOVE (-1306)
#define DISK_ERR_STRCPY_UNLIMITED (-1307)
#define DISK_ERR_FAILED (-8001)
#define DISK_ERR_NO_MEMORY (-8003)
#define DISK_ERR_NULL (-8004)
#define DISK_ERR_DEVICE_NAME (-8005)
#define DISK_ERR_INVALID_ARG (-8006)
#define DISK_ERR_NOT_FOUND (-8007)
#define DISK_ERR_NOT_DISK (-8010)
#define DISK_ERR_INTERFACE (-8011)
#define DISK_ERR_NOT_SCSI (-8021)
#define DISK_ERR_DEVICE_OPEN (-8022)
#define DISK_ERR_SG_IO (-8023)
#define DISK_ERR_HOST_DRIVER (-8025)
#define DISK_ERR_BUFFER_SIZE (-8032)
#define DISK_ERR_NO_LIBRARY (-8034)
#define DISK_ERR_UNSUPPORTED (-8036)
#define DISK_ERR_NO_DATA (-8037)
#define DISK_ERR_TIMEOUT (-8096)
#define DISK_ERR_SMP_MEMORY (-8098)
#define DISK_ERR_INIT_LIB (-8101)
#define DISK_ERR_VENDOR (-8109)
#define DISK_ERR_SCSI_STATUS (-8110)
#define DISK_ERR_SCSI_BUSY (-8111)
#define DISK_ERR_SHORT_ANSWER (-8113)
#define DISK_ERR_QUEUE_EMPTY (-8311)

/* Vendor statuses the library itself produces. */
#define STORELIB_STATUS_NO_ENTRY 0x8000       /* no entry function for the command */
/* Like the other two statuses here this is a positive number, so it cannot be mistaken for one of
   the negative DISK_ERR codes. It concerns the two reply sizes declared further down, 72 and 264
   bytes. */
#define STORELIB_STATUS_RETRY_LONG 0x800C     /* registration reply too short */
#define STORELIB_STATUS_NO_WORKER 0x801D      /* the worker thread did not start */

/* Controller id: library slot in bits 24-31, number within it in 0-23. */
#define STORELIB_NO_CONTROLLER 0xFFFFFFFFu
/* Valid slots are 0 to 5. The id 0x02000003 is controller 3 of slot 2, while
   STORELIB_NO_CONTROLLER has 255 in its slot bits and so can never name a real slot. */
#define STORELIB_SLOT_COUNT 6
/* The records below write their 64 entries as a literal. Raising this number alone does not widen
   them, and their size checks hold them at 64. */
#define STORELIB_MAX_CONTROLLERS 64

/* ---- Records of the disk access API ---- */

typedef struct DISK_ADAPTOR_MAP_S {
    /* The array always occupies its full 256 bytes, 4 + 64 * 4 = 260 in all, so a loop has to be
       limited by the count and never run past 64. */
    uint32_t ad_cnt;
    uint32_t ad_id[64];
} DISK_ADAPTOR_MAP_S;
DISK_CHECK_SIZE(DISK_ADAPTOR_MAP_S, 260);
DISK_CHECK_OFFSET(DISK_ADAPTOR_MAP_S, ad_id, 4);

typedef struct DISK_ADAPTOR_INFO_S {
    uint32_t ad_id;
    uint16_t vendor_id;
    uint16_t dev_id;
    uint16_t sub_vendor_id;
    uint16_t sub_dev_id;
    char fw_pack_ver[96];
    char app_image_ver[96];
    char bios_image_ver[32];
    char nvdata_image_ver[32];
    uint32_t bbu_present;
    uint8_t portCount;
    /* Names the gap a compiler would otherwise insert: portCount sits at 272 and 7 bytes bring
       portAddr to 280, a multiple of 8. A new one-byte field can take its place here without
       moving anything, provided this array shrinks by one. */
    uint8_t reserved1[7];
    uint64_t portAddr[8];
    uint8_t memory_ecc_bucket_size;
    /* One byte of filler puts the first of the 16-bit counters on the even offset 346. */
    uint8_t reserved2;
    uint16_t memory_ce_count;
    uint16_t memory_uce_count;
    uint16_t memory_ecc_count;
    uint16_t nvram_uce_count;
    uint8_t jbod_enabled;
    uint8_t reserved3;
    uint16_t memory_size;
    uint8_t maintain_pd_fail_history;
    uint8_t device_interface;
    uint8_t copyback_enabled;
    uint8_t smarter_copyback_enabled;
    uint8_t cache_pinned;
    uint8_t min_strip;
    uint8_t max_strip;
    uint8_t ctrl_temperature;
    /* Character arrays need no alignment, so this one may begin at 366, directly after the
       temperature byte. */
    char serialNo[32];
    char productName[80];
    uint16_t memory_ecc_Bucket_Leak_Rate;
    uint8_t supportTemperature;
    /* Fills the record to 488. The 8-byte port addresses give the whole record an alignment of 8,
       so its size must be a multiple of 8. */
    uint8_t reserved4[7];
} DISK_ADAPTOR_INFO_S;
DISK_CHECK_SIZE(DISK_ADAPTOR_INFO_S, 488);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, vendor_id, 4);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, sub_dev_id, 10);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, fw_pack_ver, 12);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, app_image_ver, 108);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, bios_image_ver, 204);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, nvdata_image_ver, 236);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, bbu_present, 268);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, portCount, 272);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, portAddr, 280);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, memory_ecc_bucket_size, 344);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, memory_ce_count, 346);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, memory_uce_count, 348);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, memory_ecc_count, 350);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, nvram_uce_count, 352);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, jbod_enabled, 354);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, memory_size, 356);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, maintain_pd_fail_history, 358);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, device_interface, 359);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, copyback_enabled, 360);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, smarter_copyback_enabled, 361);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, cache_pinned, 362);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, min_strip, 363);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, max_strip, 364);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, ctrl_temperature, 365);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, serialNo, 366);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, productName, 398);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, memory_ecc_Bucket_Leak_Rate, 478);
DISK_CHECK_OFFSET(DISK_ADAPTOR_INFO_S, supportTemperature, 480);

typedef struct DISK_ADAPTOR_PCI_INFO_S {
    uint32_t ad_id;
    uint8_t bus_num;
    uint8_t device_num;
    uint8_t function_num;
    uint8_t reserved;
} DISK_ADAPTOR_PCI_INFO_S;
DISK_CHECK_SIZE(DISK_ADAPTOR_PCI_INFO_S, 8);
DISK_CHECK_OFFSET(DISK_ADAPTOR_PCI_INFO_S, bus_num, 4);
DISK_CHECK_OFFSET(DISK_ADAPTOR_PCI_INFO_S, function_num, 6);

/* Made of character arrays alone, so there is no padding: 12 + 16 + 12 + 20 + 32 + 20 = 112. A
   text that fills its array leaves no room for a terminator, so readers should limit themselves to
   the array's width. */
typedef struct MR_DRV_DRIVER_VERSION_S {
    char driver_signature[12];
    char os_name[16];
    char os_version[12];
    char driver_name[20];
    char driver_version[32];
    char driver_releaseDate[20];
} MR_DRV_DRIVER_VERSION_S;
DISK_CHECK_SIZE(MR_DRV_DRIVER_VERSION_S, 112);
DISK_CHECK_OFFSET(MR_DRV_DRIVER_VERSION_S, os_name, 12);
DISK_CHECK_OFFSET(MR_DRV_DRIVER_VERSION_S, os_version, 28);
DISK_CHECK_OFFSET(MR_DRV_DRIVER_VERSION_S, driver_name, 40);
DISK_CHECK_OFFSET(MR_DRV_DRIVER_VERSION_S, driver_version, 60);
DISK_CHECK_OFFSET(MR_DRV_DRIVER_VERSION_S, driver_releaseDate, 92);

typedef struct DISK_BATTERY_INFO_S {
    uint32_t ad_id;
    char battery_manufacturer[32];
    char battery_devicename[32];
    uint8_t battery_type;
    /* Keeps the serial number on an even offset, 70. The run of 16-bit fields that starts there
       ends at 88, which suits the 32-bit status. */
    uint8_t reserved;
    uint16_t battery_serial_number;
    uint16_t battery_design_capacity;
    uint16_t battery_design_voltage;
    /* The one signed reading in this record. Read as unsigned, a current of -1 would show as
       65535. */
    int16_t battery_current;
    uint16_t battery_voltage;
    uint16_t battery_remaining_capacity;
    uint16_t battery_charge_cycle_count;
    uint16_t battery_temperature;
    uint16_t battery_gas_guage_status;
    uint32_t battery_fwstatus;
} DISK_BATTERY_INFO_S;
DISK_CHECK_SIZE(DISK_BATTERY_INFO_S, 92);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_manufacturer, 4);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_devicename, 36);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_type, 68);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_serial_number, 70);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_design_capacity, 72);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_design_voltage, 74);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_current, 76);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_voltage, 78);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_remaining_capacity, 80);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_charge_cycle_count, 82);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_temperature, 84);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_gas_guage_status, 86);
DISK_CHECK_OFFSET(DISK_BATTERY_INFO_S, battery_fwstatus, 88);

typedef struct DISK_LD_DEDICATE_S {
    uint32_t ad_id;
    /* Since 255 is taken for the empty entry, usable ids run from 0 to 254. */
    uint8_t ld_id; /* 255: empty entry */
    uint8_t state;
    uint8_t resv[2];
} DISK_LD_DEDICATE_S;
DISK_CHECK_SIZE(DISK_LD_DEDICATE_S, 8);
DISK_CHECK_OFFSET(DISK_LD_DEDICATE_S, ld_id, 4);
DISK_CHECK_OFFSET(DISK_LD_DEDICATE_S, state, 5);

typedef struct DISK_LD_MAP_S {
    uint32_t ld_cnt;
    /* Not alignment filler: the entries need only 4-byte alignment, so without this field they
       would start at 4 and the whole list would shift. With it the record is 8 + 64 * 8 = 520
       bytes. */
    uint32_t resv;
    DISK_LD_DEDICATE_S ld[64];
} DISK_LD_MAP_S;
DISK_CHECK_SIZE(DISK_LD_MAP_S, 520);
DISK_CHECK_OFFSET(DISK_LD_MAP_S, ld, 8);

typedef struct DISK_LD_DISTRIBUTION_S {
    /* Both members share the first four bytes. Writing device_id sets only the lower two on this
       little-endian layout and leaves the upper two as they were, so ld_number must not be read
       back afterwards unless the record was cleared first. */
    union {
        uint32_t ld_number;
        uint16_t device_id;
    } distribution;
    uint32_t os_drive_number;
    uint32_t os_drive_channel;
    uint32_t os_drive_channel2;
    char os_disk_name[32];
} DISK_LD_DISTRIBUTION_S;
DISK_CHECK_SIZE(DISK_LD_DISTRIBUTION_S, 48);
DISK_CHECK_OFFSET(DISK_LD_DISTRIBUTION_S, os_drive_number, 4);
DISK_CHECK_OFFSET(DISK_LD_DISTRIBUTION_S, os_drive_channel, 8);
DISK_CHECK_OFFSET(DISK_LD_DISTRIBUTION_S, os_drive_channel2, 12);
DISK_CHECK_OFFSET(DISK_LD_DISTRIBUTION_S, os_disk_name, 16);

typedef struct DISK_LD_INFO_APAN_S {
    uint64_t start_block;
    uint64_t block_num;
    uint16_t array_ref;
    uint8_t span_state;
    /* Brings the element to 24 bytes, so that in an array every start_block stays on a multiple of
       8. */
    uint8_t resv[5];
} DISK_LD_INFO_APAN_S;
DISK_CHECK_SIZE(DISK_LD_INFO_APAN_S, 24);
DISK_CHECK_OFFSET(DISK_LD_INFO_APAN_S, block_num, 8);
DISK_CHECK_OFFSET(DISK_LD_INFO_APAN_S, array_ref, 16);
DISK_CHECK_OFFSET(DISK_LD_INFO_APAN_S, span_state, 18);

typedef struct DISK_LD_INFO_S {
    char ld_name[16];
    /* Units differ between the size fields of these records: kibibytes here, megabytes in
       DISK_ARRAY_INFO and bytes in DISK_PD_INFO_S. One gibibyte is 1048576 here but 1073741824 in
       the drive record, so convert before comparing. */
    uint64_t size; /* kibibytes */
    uint8_t ld_id;
    uint8_t PRL;
    uint8_t RLQ;
    uint8_t SRL;
    uint8_t strip_size;
    uint8_t isConsistent;
    uint8_t state;
    uint8_t init_state;
    uint8_t span_depth;
    uint8_t noBGI;
    uint8_t ld_cache_policy;
    uint8_t ld_access_policy;
    uint8_t hd_cache_policy;
    /* Fixes the policy bytes that follow at 42. They have no alignment of their own, so removing
       or resizing this gap would move them without any compiler padding to make up for it. */
    uint8_t resv[5];
    uint8_t default_read_policy;
    uint8_t default_write_policy;
    uint8_t default_cache_policy;
    uint8_t current_read_policy;
    uint8_t current_write_policy;
    uint8_t current_cache_policy;
    uint8_t access_policy;
    uint8_t consistent_check;
    uint8_t bgi_enabled;
    uint8_t is_sscd;
    uint8_t bootable;
    /* bootable is at 52, and these three bytes carry the record on to 56, where the 32-bit field
       needs to start. */
    uint8_t reserved1[3];
    uint32_t reconstruction_process;
    uint8_t resv2;
    uint8_t reserved2[3];
    /* Eight elements of 24 bytes span 64 to 256. A loop over them has to stop at eight whatever
       depth a controller reports. */
    DISK_LD_INFO_APAN_S span[8];
    uint8_t ssd_caching_enable;
    uint8_t reserved3;
    uint16_t block_size;
    /* Raw bytes and not text: there is no terminator, and a zero byte may occur anywhere. */
    uint8_t wwid_buf[24];
    /* Tail filler from 284 to 288, since the 64-bit fields require a size divisible by 8. */
    uint8_t reserved4[4];
} DISK_LD_INFO_S;
DISK_CHECK_SIZE(DISK_LD_INFO_S, 288);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, size, 16);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, ld_id, 24);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, span_depth, 32);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, hd_cache_policy, 36);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, default_read_policy, 42);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, access_policy, 48);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, bootable, 52);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, reconstruction_process, 56);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, resv2, 60);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, span, 64);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, ssd_caching_enable, 256);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, block_size, 258);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, wwid_buf, 260);
DISK_CHECK_OFFSET(DISK_LD_INFO_S, reserved4, 284);

typedef struct DISK_ARRAY_INFO_PD_CONF_S {
    uint16_t device_id;
    uint16_t seq_num;
} DISK_ARRAY_INFO_PD_CONF_S;
DISK_CHECK_SIZE(DISK_ARRAY_INFO_PD_CONF_S, 4);

typedef struct DISK_ARRAY_INFO_LD_CONF_S {
    uint8_t target_id;
    uint8_t PRL;
    /* Puts the two 64-bit block fields on 8 and 16 and makes the element 24 bytes long. */
    uint8_t resv[6];
    uint64_t start_block;
    uint64_t block_num;
} DISK_ARRAY_INFO_LD_CONF_S;
DISK_CHECK_SIZE(DISK_ARRAY_INFO_LD_CONF_S, 24);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO_LD_CONF_S, start_block, 8);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO_LD_CONF_S, block_num, 16);

typedef struct DISK_ARRAY_INFO {
    uint16_t array_id;
    /* The two counts are bytes and could hold up to 255, while the arrays they belong to have 32
       and 64 entries. Limit them to the array sizes before looping. */
    uint8_t pd_num;
    uint8_t ld_num;
    uint8_t resv[4];
    uint64_t total_blocks;
    uint64_t used_blocks;
    uint64_t size; /* megabytes */
    /* 32 entries of 4 bytes end at 160, where the 64 logical-drive entries of 24 bytes begin; 160
       + 1536 gives 1696. */
    DISK_ARRAY_INFO_PD_CONF_S pd_conf[32];
    DISK_ARRAY_INFO_LD_CONF_S ld_conf[64];
} DISK_ARRAY_INFO;
DISK_CHECK_SIZE(DISK_ARRAY_INFO, 1696);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO, pd_num, 2);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO, ld_num, 3);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO, total_blocks, 8);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO, used_blocks, 16);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO, size, 24);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO, pd_conf, 32);
DISK_CHECK_OFFSET(DISK_ARRAY_INFO, ld_conf, 160);

typedef struct DISK_PD_DEDICATE_S {
    uint32_t ad_id;
    /* A hole can stand between used entries, so a reader has to skip it and go on, not take it for
       the end of the list. */
    uint16_t pd_id; /* 0xFFFF: hole */
    uint16_t encl_id;
    uint32_t ad_index;
    uint8_t slot_num;
    uint8_t encl_index;
    uint8_t reserved[2];
} DISK_PD_DEDICATE_S;
DISK_CHECK_SIZE(DISK_PD_DEDICATE_S, 16);
DISK_CHECK_OFFSET(DISK_PD_DEDICATE_S, pd_id, 4);
DISK_CHECK_OFFSET(DISK_PD_DEDICATE_S, encl_id, 6);
DISK_CHECK_OFFSET(DISK_PD_DEDICATE_S, ad_index, 8);
DISK_CHECK_OFFSET(DISK_PD_DEDICATE_S, slot_num, 12);
DISK_CHECK_OFFSET(DISK_PD_DEDICATE_S, encl_index, 13);

/* Nothing here is wider than 32 bits, so 12 + 64 * 16 = 1036 is a valid size even though 8 does
   not divide it. A 64-bit field would raise the alignment and change both the offsets and the
   size. */
typedef struct DISK_PD_MAP_S {
    uint32_t pd_cnt;
    uint32_t resv;
    uint32_t index;
    DISK_PD_DEDICATE_S pd[64];
} DISK_PD_MAP_S;
DISK_CHECK_SIZE(DISK_PD_MAP_S, 1036);
DISK_CHECK_OFFSET(DISK_PD_MAP_S, index, 8);
DISK_CHECK_OFFSET(DISK_PD_MAP_S, pd, 12);

typedef struct DISK_PD_INFO_S {
    uint16_t dev_id;
    uint16_t fw_state;
    uint8_t reserved1[4];
    uint64_t size; /* bytes */
    uint8_t dev_type;
    uint8_t intf_type;
    uint8_t media_type;
    uint8_t max_speed;
    uint8_t link_speed;
    uint8_t foreign_state;
    uint8_t power_state;
    uint8_t hd_no;
    uint8_t resv;
    /* The single bytes end at 25, and these seven lead to 32 for the 64-bit addresses. */
    uint8_t reserved2[7];
    uint64_t sas_addr[2];
    /* The inquiry answer is kept as raw bytes. Text fields inside SCSI inquiry data are padded
       with blanks and not terminated, so string functions must not be run on it directly. */
    uint8_t inquiry_data[96];
    uint8_t sas_path_count;
    char os_disk_name[16];
    /* The disk name starts at the odd offset 145 and ends at 161, so three bytes are needed to
       reach 164. */
    uint8_t reserved3[3];
    uint32_t rebuild_progress;
    uint8_t rebuild_state;
    uint8_t patrol_state;
    uint8_t hotspare_state;
    /* Starts at 171, an odd offset, so copy the eight bytes out instead of reading them through a
       64-bit pointer. */
    uint8_t guid_buf[8];
    uint8_t media_wearout;
    uint32_t mediaErrCount;
    uint32_t otherErrCount;
    uint32_t predFailCount;
    uint8_t temperature;
    char manufacturer[64];
    /* Follows the manufacturer text, which ends at 257, and puts blockSize at 260. */
    uint8_t reserved4[3];
    uint32_t blockSize;
} DISK_PD_INFO_S;
DISK_CHECK_SIZE(DISK_PD_INFO_S, 264);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, fw_state, 2);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, size, 8);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, dev_type, 16);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, hd_no, 23);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, resv, 24);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, sas_addr, 32);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, inquiry_data, 48);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, sas_path_count, 144);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, os_disk_name, 145);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, rebuild_progress, 164);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, rebuild_state, 168);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, hotspare_state, 170);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, guid_buf, 171);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, media_wearout, 179);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, mediaErrCount, 180);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, otherErrCount, 184);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, predFailCount, 188);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, temperature, 192);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, manufacturer, 193);
DISK_CHECK_OFFSET(DISK_PD_INFO_S, blockSize, 260);

/* Holds values that also occur in DISK_PD_INFO_S, but at other places: the three error counters
   are at 0, 4 and 8 here and at 180, 184 and 188 there. Copy between the two field by field, never
   as a block. */
typedef struct DISK_PD_ALARM_INFO_S {
    uint32_t mediaErrCount;
    uint32_t otherErrCount;
    uint32_t predFailCount;
    uint16_t enclDeviceId;
    uint16_t fwState;
    uint8_t isForeign;
    uint8_t powerState;
    uint8_t temperature;
    uint8_t notCertified;
    uint8_t mediaType;
    uint8_t interfaceType;
    uint8_t inVD;
    uint8_t slotNumber;
    uint64_t coercedSize;
} DISK_PD_ALARM_INFO_S;
DISK_CHECK_SIZE(DISK_PD_ALARM_INFO_S, 32);
DISK_CHECK_OFFSET(DISK_PD_ALARM_INFO_S, enclDeviceId, 12);
DISK_CHECK_OFFSET(DISK_PD_ALARM_INFO_S, fwState, 14);
DISK_CHECK_OFFSET(DISK_PD_ALARM_INFO_S, isForeign, 16);
DISK_CHECK_OFFSET(DISK_PD_ALARM_INFO_S, slotNumber, 23);
DISK_CHECK_OFFSET(DISK_PD_ALARM_INFO_S, coercedSize, 24);

/* ---- Records of the drive operations ---- */

/* Failure prediction states. */
#define DISK_PREDICTION_UNKNOWN 1
/* The states start at 1, so a zeroed variable is none of them. The good state is 2 and therefore
   true in a plain condition; compare with the constants. */
#define DISK_PREDICTION_NO_FAILURE 2
#define DISK_PREDICTION_FAILURE 3

/* Despite the ul prefix these are 32-bit fields, five to a 20-byte record. A binding that maps
   them to the platform's unsigned long, 8 bytes on 64-bit Linux, would read the wrong offsets. */
typedef struct PHY_ERR_COUNTER_S {
    uint32_t ulPhyNumb;
    uint32_t ulInvalidDwordCount;
    uint32_t ulRunningDisparityErrorCount;
    uint32_t ulLossDwordSynchCount;
    uint32_t ulPhyResetProblemCount;
} PHY_ERR_COUNTER_S;
DISK_CHECK_SIZE(PHY_ERR_COUNTER_S, 20);
DISK_CHECK_OFFSET(PHY_ERR_COUNTER_S, ulPhyResetProblemCount, 16);

typedef struct AD_PHY_ERR_COUNTERS_S {
    /* At most 24 entries follow: 4 + 24 * 20 = 484. The count is 32 bits wide, so limit it to 24
       before using it as a loop bound. */
    uint32_t ad_phys;
    PHY_ERR_COUNTER_S ad_phy_errs[24];
} AD_PHY_ERR_COUNTERS_S;
DISK_CHECK_SIZE(AD_PHY_ERR_COUNTERS_S, 484);
DISK_CHECK_OFFSET(AD_PHY_ERR_COUNTERS_S, ad_phy_errs, 4);

typedef struct EX_PHYLIST_S {
    uint32_t ex_cnt;
    /* Five entries only, however large ex_cnt is; the reserved bytes round the record up to 12. */
    uint8_t ex_phyNumb[5];
    uint8_t reserved[3];
} EX_PHYLIST_S;
DISK_CHECK_SIZE(EX_PHYLIST_S, 12);
DISK_CHECK_OFFSET(EX_PHYLIST_S, ex_phyNumb, 4);

/* Unlike AD_PHY_ERR_COUNTERS_S this record has no count, just 100 entries of 20 bytes. The caller
   has to learn elsewhere how many of them matter. */
typedef struct EX_PHYS_ERR_COUNTER_S {
    PHY_ERR_COUNTER_S phy_errs[100];
} EX_PHYS_ERR_COUNTER_S;
DISK_CHECK_SIZE(EX_PHYS_ERR_COUNTER_S, 2000);

typedef struct SCSI_CDB_PASSTHROUGH_S {
    /* The record holds pointers only, so both buffers must stay valid for the whole call, and
       their lengths travel separately in CDBLen and BufLen. */
    uint8_t* CDB;
    uint8_t* Buffer;
    uint32_t CDBLen;
    /* Changes its meaning during a call: the room in Buffer going in, the number of valid bytes
       coming out. Set it again before using the same record for another command, or the next
       answer is limited to the length of the last one. */
    uint32_t BufLen;
    int32_t Result;
    int32_t SCSIStatus;
    uint32_t Truncated;
    uint8_t reserved[4];
} SCSI_CDB_PASSTHROUGH_S;
DISK_CHECK_SIZE(SCSI_CDB_PASSTHROUGH_S, 40);
DISK_CHECK_OFFSET(SCSI_CDB_PASSTHROUGH_S, Buffer, 8);
DISK_CHECK_OFFSET(SCSI_CDB_PASSTHROUGH_S, CDBLen, 16);
DISK_CHECK_OFFSET(SCSI_CDB_PASSTHROUGH_S, BufLen, 20);
DISK_CHECK_OFFSET(SCSI_CDB_PASSTHROUGH_S, Result, 24);
DISK_CHECK_OFFSET(SCSI_CDB_PASSTHROUGH_S, SCSIStatus, 28);
DISK_CHECK_OFFSET(SCSI_CDB_PASSTHROUGH_S, Truncated, 32);

typedef struct DISK_PD_LIFE_SPAN_S {
    uint64_t power_on_hours;
    uint64_t start_stop_count;
} DISK_PD_LIFE_SPAN_S;
DISK_CHECK_SIZE(DISK_PD_LIFE_SPAN_S, 16);

/* ---- Records of the SCSI layer and the direct-disk API ---- */

typedef struct DISK_SCSI_CMND_IO_S {
    uint8_t* cdb;
    uint64_t cdb_len;
    int32_t direction; /* 0 none, 1 device to host, 2 host to device */
    uint8_t reserved1[4];
    uint8_t* data;
    uint64_t data_len;
    uint8_t* sense;
    uint64_t sense_size;
    uint32_t timeout_s; /* 0: 60 s */
    uint8_t reserved2[4];
    /* A field apart from sense_size, which stands next to the buffer. The fuzz target sets
       sense_size alone and leaves this one at 0 when it passes a block to
       disk_scsi_do_sense_disect. */
    uint64_t sense_len;
    /* The value 2 is check condition, the case in which a device has sense data to report. */
    uint8_t status;
    uint8_t reserved3[3];
    int32_t residual;
} DISK_SCSI_CMND_IO_S;
DISK_CHECK_SIZE(DISK_SCSI_CMND_IO_S, 80);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, cdb_len, 8);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, direction, 16);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, data, 24);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, data_len, 32);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, sense, 40);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, sense_size, 48);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, timeout_s, 56);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, sense_len, 64);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, status, 72);
DISK_CHECK_OFFSET(DISK_SCSI_CMND_IO_S, residual, 76);

typedef struct DISK_SENSE_INFO_S {
    uint8_t response_code;
    uint8_t sense_key;
    uint8_t asc;
    uint8_t ascq;
} DISK_SENSE_INFO_S;
DISK_CHECK_SIZE(DISK_SENSE_INFO_S, 4);

/* Its first four bytes match DISK_SENSE_INFO_S. The last is placed at 7 because SCSI sense data
   itself keeps its additional length in byte 7. */
typedef struct DISK_SENSE_HDR_S {
    uint8_t response_code;
    uint8_t sense_key;
    uint8_t asc;
    uint8_t ascq;
    uint8_t reserved[3];
    uint8_t additional_length;
} DISK_SENSE_HDR_S;
DISK_CHECK_SIZE(DISK_SENSE_HDR_S, 8);
DISK_CHECK_OFFSET(DISK_SENSE_HDR_S, additional_length, 7);

/* Four texts of 64 bytes follow the 32-byte device name, so wwn starts at 288, and its 24 bytes
   lead to 312 for the 64-bit size. */
typedef struct DISK_PD_DIRECT_INFO_S {
    char dev_name[32];
    char manufacturer[64];
    char product[64];
    char fw_rev[64];
    char serial[64];
    char wwn[24];
    uint64_t size;
    uint32_t blockSize;
    uint8_t slot_num; /* always 255 */
    uint8_t intf_type; /* 2 SCSI/SAS, 3 ATA/SATA */
    uint8_t reserved[2];
} DISK_PD_DIRECT_INFO_S;
DISK_CHECK_SIZE(DISK_PD_DIRECT_INFO_S, 328);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, manufacturer, 32);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, product, 96);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, fw_rev, 160);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, serial, 224);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, wwn, 288);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, size, 312);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, blockSize, 320);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, slot_num, 324);
DISK_CHECK_OFFSET(DISK_PD_DIRECT_INFO_S, intf_type, 325);

/* Repeats DISK_PD_DIRECT_INFO_S without the device name and the slot, so the shared fields up to
   blockSize sit exactly 32 bytes lower. intf_type breaks the pattern: 292 here against 325 there,
   where slot_num comes first. A block copy from one to the other would put the interface type into
   slot_num. */
typedef struct SCSI_DRIVE_INFO_S {
    char manufacturer[64];
    char product[64];
    char fw_rev[64];
    char serial[64];
    char wwn[24];
    uint64_t size;
    uint32_t blockSize;
    uint8_t intf_type;
    uint8_t reserved[3];
} SCSI_DRIVE_INFO_S;
DISK_CHECK_SIZE(SCSI_DRIVE_INFO_S, 296);
DISK_CHECK_OFFSET(SCSI_DRIVE_INFO_S, wwn, 256);
DISK_CHECK_OFFSET(SCSI_DRIVE_INFO_S, size, 280);
DISK_CHECK_OFFSET(SCSI_DRIVE_INFO_S, blockSize, 288);
DISK_CHECK_OFFSET(SCSI_DRIVE_INFO_S, intf_type, 292);

/* ---- Controller events ---- */

#pragma pack(push, 4)
typedef union MR_EVT_ARGS {
    /* The members are views of the same 96 bytes, and argType in the enclosing record tells which
       one applies. The raw arrays cover the full width in every unit: 48 * 2, 24 * 4 and 12 * 8. */
    struct {
        uint16_t deviceId;
        uint8_t enclIndex;
        uint8_t slotNumber;
    } pd;
    struct {
        uint16_t targetId;
        int8_t ldIndex;
        uint8_t isRemote;
    } ld;
    uint8_t b[96];
    uint16_t s[48];
    uint32_t w[24];
    /* Under the 4-byte packing these words need not lie on multiples of 8: in a delivered event
       they start at 12 + 32 = 44. Read them as members and do not pass their address on as an
       ordinary 64-bit pointer. */
    uint64_t d[12];
} MR_EVT_ARGS;

typedef struct MR_EVT_DETAIL {
    uint32_t seqNum;
    uint32_t timeStamp;
    uint32_t code;
    uint32_t cl; /* class and locale */
    uint8_t argType;
    /* Takes the header to 32 bytes. With 96 bytes of arguments and 128 of description the record
       comes to 256. */
    uint8_t reserved1[15];
    MR_EVT_ARGS args;
    char description[128];
} MR_EVT_DETAIL;

typedef struct SL_EVENT_DETAIL_T {
    /* Check this before using evtDetail, since only 0 says that the event was delivered without
       error. */
    uint16_t status; /* 0: delivered without error */
    uint8_t flags;   /* bit 0 non-persistent, bit 1 generated by the vendor library */
    uint8_t reserved1;
    uint32_t ctrlId;
    uint32_t registrationId;
    /* The 4-byte packing is what allows offset 12. With natural alignment the 64-bit view inside
       the arguments would push this to 16 and the record from 268 to 272 bytes. */
    MR_EVT_DETAIL evtDetail;
} SL_EVENT_DETAIL_T;
#pragma pack(pop)
DISK_CHECK_SIZE(MR_EVT_ARGS, 96);
DISK_CHECK_SIZE(MR_EVT_DETAIL, 256);
DISK_CHECK_OFFSET(MR_EVT_DETAIL, argType, 16);
DISK_CHECK_OFFSET(MR_EVT_DETAIL, args, 32);
DISK_CHECK_OFFSET(MR_EVT_DETAIL, description, 128);
DISK_CHECK_SIZE(SL_EVENT_DETAIL_T, 268);
DISK_CHECK_OFFSET(SL_EVENT_DETAIL_T, flags, 2);
DISK_CHECK_OFFSET(SL_EVENT_DETAIL_T, ctrlId, 4);
DISK_CHECK_OFFSET(SL_EVENT_DETAIL_T, registrationId, 8);
DISK_CHECK_OFFSET(SL_EVENT_DETAIL_T, evtDetail, 12);

/* A full queue of 200 nodes at 280 bytes each comes to 56000 bytes, which is the price of raising
   this number. */
#define STORELIB_AEN_QUEUE_MAX 200

/* One queued event; the next newer node follows at 272. */
typedef struct STORELIB_AEN_NODE_S {
    SL_EVENT_DETAIL_T event;
    /* The event is 268 bytes long and the pointer needs a multiple of 8, so four bytes lie between
       them. */
    uint8_t reserved[4];
    struct STORELIB_AEN_NODE_S* next;
} STORELIB_AEN_NODE_S;
DISK_CHECK_SIZE(STORELIB_AEN_NODE_S, 280);
DISK_CHECK_OFFSET(STORELIB_AEN_NODE_S, next, 272);

/* The event queue (g_st_aen). count is read and written atomically. */
typedef struct STORELIB_AEN_QUEUE_S {
    pthread_mutex_t lock;
    /* The size of a mutex depends on the platform; this filler makes up the difference to 56, so
       count stays put. With a 40-byte mutex it is 16 bytes long. A mutex larger than 56 bytes
       would make the subtraction wrap and the build fail. */
    uint8_t reserved[56 - sizeof(pthread_mutex_t)];
    uint32_t count;
    uint8_t reserved2[4];
    /* Nodes are linked from old to new, so taking from this end and appending at newest both work
       without walking the list. A queue of one node has both pointers on it, so removing the last
       node concerns both. Only count is meant for atomic access; the links belong under lock. */
    STORELIB_AEN_NODE_S* oldest;
    STORELIB_AEN_NODE_S* newest;
} STORELIB_AEN_QUEUE_S;
DISK_CHECK_SIZE(STORELIB_AEN_QUEUE_S, 80);
DISK_CHECK_OFFSET(STORELIB_AEN_QUEUE_S, count, 56);
DISK_CHECK_OFFSET(STORELIB_AEN_QUEUE_S, oldest, 64);
DISK_CHECK_OFFSET(STORELIB_AEN_QUEUE_S, newest, 72);

/* One controller of an event registration. */
typedef struct STORELIB_AEN_CTRL_S {
    uint32_t ctrlId;
    uint16_t locale;  /* 0xFFFF: all locales */
    uint8_t reserved;
    /* Signed because negative classes are valid: as an unsigned byte, -2 would read as 254. */
    int8_t evtClass;  /* -2: every class from debug up */
    /* To receive new events only, start one past the newest number the controller reports: with
       newestSeqNum at 500, a value of 501 leaves out everything already logged. */
    uint32_t seqNum;  /* first sequence number to deliver */
} STORELIB_AEN_CTRL_S;
DISK_CHECK_SIZE(STORELIB_AEN_CTRL_S, 12);

/* STORELIB_AEN_NODE_S holds its event by value, so an event once queued does not depend on the
   pointer passed here. */
typedef int (*STORELIB_AEN_CALLBACK)(SL_EVENT_DETAIL_T* event);

/* Registration input (vendor command 0, 1, at offset 16 of the block): the
 * callback follows the 64 entries at 772, 4-byte packed. The short form of
 * 16 entries expects it at 200, its entries' end aligned to 8. */
#define STORELIB_AEN_SHORT_CTRLS 16
/* 16 entries end at 4 + 16 * 12 = 196, which rounds up to 200. The long form does not round: its
   entries end at 4 + 64 * 12 = 772, and the pointer follows at once. The two forms therefore
   cannot share one rule for finding the callback. */
#define STORELIB_AEN_SHORT_CALLBACK_AT 200
#pragma pack(push, 4)
/* 772 is not a multiple of 8, so without the packing the compiler would move the callback to 776
   and the vendor library would read a broken address. */
typedef struct STORELIB_AEN_REGISTER_S {
    uint32_t count;
    STORELIB_AEN_CTRL_S ctrl[64];
    STORELIB_AEN_CALLBACK callback;
} STORELIB_AEN_REGISTER_S;
#pragma pack(pop)
DISK_CHECK_SIZE(STORELIB_AEN_REGISTER_S, 780);
DISK_CHECK_OFFSET(STORELIB_AEN_REGISTER_S, ctrl, 4);
DISK_CHECK_OFFSET(STORELIB_AEN_REGISTER_S, callback, 772);

/* Registration reply, long (264 bytes) and short (72 bytes) forms. */
typedef struct STORELIB_AEN_REPLY_S {
    uint32_t count;
    uint32_t ctrlId[64];
    /* Comes after the array, so its place depends on the form: 260 here and 68 in the short reply.
       Read a reply through the record that matches the buffer size offered, or this field yields
       some other value. */
    uint32_t registrationId;
} STORELIB_AEN_REPLY_S;
DISK_CHECK_SIZE(STORELIB_AEN_REPLY_S, 264);
DISK_CHECK_OFFSET(STORELIB_AEN_REPLY_S, registrationId, 260);

/* 4 + 16 * 4 + 4 = 72 bytes, with room for the same 16 controllers as the short registration. */
typedef struct STORELIB_AEN_SHORT_REPLY_S {
    uint32_t count;
    uint32_t ctrlId[16];
    uint32_t registrationId;
} STORELIB_AEN_SHORT_REPLY_S;
DISK_CHECK_SIZE(STORELIB_AEN_SHORT_REPLY_S, 72);
DISK_CHECK_OFFSET(STORELIB_AEN_SHORT_REPLY_S, registrationId, 68);

/* Event sequence information (vendor command 7, 0). */
typedef struct STORELIB_EVT_SEQ_INFO_S {
    uint32_t newestSeqNum;
    /* Kept as plain bytes so that the reply has its full 20 bytes of room although only the newest
       number has a name. */
    uint8_t other[16];
} STORELIB_EVT_SEQ_INFO_S;
DISK_CHECK_SIZE(STORELIB_EVT_SEQ_INFO_S, 20);

/* ---- The vendor library's side ---- */

/* The 40-byte command block every vendor entry function takes. */
typedef struct STORELIB_CMD_S {
    /* The pairs in the comments here, such as 0, 1 for a registration and 7, 0 for the event
       sequence, are this byte and the next. */
    uint8_t cmdType;
    uint8_t cmd;
    uint8_t reserved1[2];
    uint32_t ctrlId;
    /* Device and target ids are 16 bits wide in the block, while the exports take them as 32-bit
       numbers; anything above 65535 cannot be represented here. */
    uint16_t pdDeviceId;
    uint16_t ldTargetId;
    uint8_t reserved2[4];
    /* Eight bytes at 16, holding small parameters in place or the address of a larger one. A
       registration of 780 bytes cannot fit, so for that command this is a pointer, and the record
       behind it must outlive the call. */
    union {
        uint32_t value;
        uint8_t bytes[8];
        void* record;
    } param;
    uint8_t reserved3[4];
    /* Describes the buffer at pData, not the parameter record, which has no length field of its
       own in the block. */
    uint32_t dataSize;
    void* pData;
} STORELIB_CMD_S;
DISK_CHECK_SIZE(STORELIB_CMD_S, 40);
DISK_CHECK_OFFSET(STORELIB_CMD_S, ctrlId, 4);
DISK_CHECK_OFFSET(STORELIB_CMD_S, pdDeviceId, 8);
DISK_CHECK_OFFSET(STORELIB_CMD_S, ldTargetId, 10);
DISK_CHECK_OFFSET(STORELIB_CMD_S, param, 16);
DISK_CHECK_OFFSET(STORELIB_CMD_S, dataSize, 28);
DISK_CHECK_OFFSET(STORELIB_CMD_S, pData, 32);

typedef int (*STORELIB_ENTRY)(STORELIB_CMD_S* command);

/* INIT_LIB reply and controller list of one library. */
typedef struct STORELIB_CTRL_LIST_S {
    /* Only 16 bits wide, although the record has the same 260 bytes as DISK_ADAPTOR_MAP_S. Read
       through that record, two controllers with simulation set would look like 2 + 65536 = 65538
       entries, so the two must not be cast into each other. */
    uint16_t count;
    uint8_t simulation; /* 1: the controller runs in simulation mode */
    uint8_t reserved;
    uint32_t ctrlId[64];
} STORELIB_CTRL_LIST_S;
DISK_CHECK_SIZE(STORELIB_CTRL_LIST_S, 260);
DISK_CHECK_OFFSET(STORELIB_CTRL_LIST_S, simulation, 2);
DISK_CHECK_OFFSET(STORELIB_CTRL_LIST_S, ctrlId, 4);

/* DCMD frame (command 6, 3): the controller's data buffer is named inside,
 * at 28, so the frame packs to 4 bytes. */
#pragma pack(push, 4)
typedef struct STORELIB_DCMD_FRAME_S {
    uint32_t dataLength;
    uint32_t opcode;
    uint8_t reserved1[4];
    uint8_t transfer;
    uint8_t reserved2[15];
    /* The fields before it add up to 28, and natural alignment would place the pointer at 32 and
       make the frame 40 bytes long. The packing keeps it at 28 and the frame at 36. */
    void* pData;
} STORELIB_DCMD_FRAME_S;
#pragma pack(pop)
DISK_CHECK_SIZE(STORELIB_DCMD_FRAME_S, 36);
DISK_CHECK_OFFSET(STORELIB_DCMD_FRAME_S, transfer, 12);
DISK_CHECK_OFFSET(STORELIB_DCMD_FRAME_S, pData, 28);

/* One vendor library slot (g_storelib_objs). */
typedef struct STORELIB_OBJ_S {
    /* The function every command for this slot goes through; it belongs to the library behind
       handle and is valid only while that library stays loaded. */
    STORELIB_ENTRY entry;
    void* handle;
    const char* entryName;
    const char* fileName;
    /* The position of the object in g_storelib_objs, which is also what bits 24 to 31 of a
       controller id select. */
    uint32_t slot;
    uint32_t skip;
    uint32_t eventsRegistered;
    uint32_t registrationId;
    uint8_t reserved[4];
    uint32_t unregisterCtrlId;
} STORELIB_OBJ_S;
DISK_CHECK_SIZE(STORELIB_OBJ_S, 56);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, handle, 8);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, entryName, 16);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, fileName, 24);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, slot, 32);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, skip, 36);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, eventsRegistered, 40);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, registrationId, 44);
DISK_CHECK_OFFSET(STORELIB_OBJ_S, unregisterCtrlId, 52);

/* The hand-over area between callers and the worker (g_storelib_cmd). busy,
 * abandoned and result are read and written under *abandonLock only. */
typedef struct STORELIB_CMD_HANDOVER_S {
    /* Two semaphores for the two directions, so that a signal to the worker cannot be consumed as
       an answer by a caller. At 32 bytes each they put the lock pointer at 64. */
    sem_t done;
    sem_t go;
    /* A pointer and not the mutex itself, so the offsets below do not depend on the platform's
       mutex size. It has to be set before busy, abandoned or result is touched. */
    pthread_mutex_t* abandonLock;
    uint8_t busy;
    uint8_t reserved1[3];
    /* Shares one lock with busy and result so that a caller giving up and a worker finishing at
       the same moment cannot each act on half of the other's change. */
    uint32_t abandoned;
    int32_t result;
    uint8_t reserved2[4];
    uint64_t timeoutSeconds;
    /* The block is held here by value, but its param.record and pData still point elsewhere. That
       memory has to stay valid until the worker is done with the command, even when the caller has
       stopped waiting. There is room for a single command, so callers have to take turns. */
    STORELIB_CMD_S command;
} STORELIB_CMD_HANDOVER_S;
DISK_CHECK_SIZE(STORELIB_CMD_HANDOVER_S, 136);
DISK_CHECK_OFFSET(STORELIB_CMD_HANDOVER_S, go, 32);
DISK_CHECK_OFFSET(STORELIB_CMD_HANDOVER_S, abandonLock, 64);
DISK_CHECK_OFFSET(STORELIB_CMD_HANDOVER_S, busy, 72);
DISK_CHECK_OFFSET(STORELIB_CMD_HANDOVER_S, abandoned, 76);
DISK_CHECK_OFFSET(STORELIB_CMD_HANDOVER_S, result, 80);
DISK_CHECK_OFFSET(STORELIB_CMD_HANDOVER_S, timeoutSeconds, 88);
DISK_CHECK_OFFSET(STORELIB_CMD_HANDOVER_S, command, 96);

/* Timeout modes. */
#define STORELIB_MODE_CALLER 0
#define STORELIB_MODE_WORKER 255
#define STORELIB_DEFAULT_TIMEOUT_S 60

/* ---- Controller-side exports: records, drive operations, vocabulary ---- */

int disk_get_ad_map(DISK_ADAPTOR_MAP_S* map);
/* The controller id carries the library slot in its top byte, so pass the whole id as listed and
   not its index in the list. As with the other record readers, the caller provides the record. */
int disk_get_ad_info(uint32_t ctrlId, DISK_ADAPTOR_INFO_S* info);
int disk_get_ad_pci_info(uint32_t ctrlId, DISK_ADAPTOR_PCI_INFO_S* info);
int disk_get_ad_driver_version(uint32_t ctrlId, MR_DRV_DRIVER_VERSION_S* version);
int disk_get_battery_info(uint32_t ctrlId, DISK_BATTERY_INFO_S* info);
int disk_get_ld_map(uint32_t ctrlId, DISK_LD_MAP_S* map);
/* Target ids are the ld_id values of DISK_LD_MAP_S; leave out the entries marked 255. */
int disk_get_ld_info(uint32_t ctrlId, uint32_t targetId, DISK_LD_INFO_S* info);
int disk_get_ld_distribution(uint32_t ctrlId, uint32_t targetId, DISK_LD_DISTRIBUTION_S* distribution);
int disk_get_array_info(uint32_t ctrlId, uint32_t arrayRef, DISK_ARRAY_INFO* info);
int disk_get_pd_map(uint32_t ctrlId, DISK_PD_MAP_S* map);
/* Device ids are the pd_id values of DISK_PD_MAP_S. 0xFFFF marks a hole there and is not a drive. */
int disk_get_pd_info(uint32_t ctrlId, uint32_t deviceId, DISK_PD_INFO_S* info);
int disk_get_pd_alarm_info(uint32_t ctrlId, uint32_t deviceId, DISK_PD_ALARM_INFO_S* info);

int disk_set_pd_locate_led_on(uint32_t ctrlId, uint32_t deviceId, uint32_t parameter);
int disk_set_pd_locate_led_off(uint32_t ctrlId, uint32_t deviceId);
int disk_set_pd_locate_onoff(uint32_t ctrlId, uint32_t deviceId, int32_t on);
int disk_get_ad_phy_link(uint32_t ctrlId, AD_PHY_ERR_COUNTERS_S* counters);
int disk_get_ad_ex_info(uint32_t ctrlId, EX_PHYLIST_S* list);
int disk_get_ad_ex_phy_link(uint32_t ctrlId, uint32_t expanderIndex, EX_PHYS_ERR_COUNTER_S* counters);

/* Drive operations on drives behind a controller. The interface nibble of
 * the drive's information reply picks SATA (3) or SAS (2). */
int disk_get_pd_prediction(uint32_t ctrlId, uint32_t deviceId, uint32_t* state);
int disk_get_pd_smart(uint32_t ctrlId, uint32_t deviceId, uint32_t* state);
int disk_get_pd_health(uint32_t ctrlId, uint32_t deviceId, float* score);
int disk_get_score(uint32_t ctrlId, uint32_t deviceId, float* score, uint8_t* powerState);
/* An unsigned byte, so the result can only be between 0 and 255 and no negative temperature can be
   expressed. */
int disk_get_pd_temperature(uint32_t ctrlId, uint32_t deviceId, uint8_t* degrees);
int disk_get_pd_rotate_rate(uint32_t ctrlId, uint32_t deviceId, uint16_t* rpm);
int disk_get_pd_life_span(uint32_t ctrlId, uint32_t deviceId, DISK_PD_LIFE_SPAN_S* record);
int disk_get_pd_phy_link(uint32_t ctrlId, uint32_t deviceId, PHY_ERR_COUNTER_S* counters);
/* Page 3 read, page 2 write: errors corrected, bytes processed, uncorrected. */
int disk_get_sas_pd_err_counter(uint32_t ctrlId, uint32_t deviceId, uint32_t page, uint64_t* counters);
int disk_get_sata_pd_product_id(uint32_t ctrlId, uint32_t deviceId, char* buffer, uint32_t length);
int disk_get_scsi_self_test_result(uint32_t ctrlId, uint32_t deviceId, int32_t* result);
int disk_get_sata_self_test_result(uint32_t ctrlId, uint32_t deviceId, int32_t* result);
int disk_get_pd_smart_sense_key(uint32_t ctrlId, uint32_t deviceId, uint8_t* asc, uint8_t* ascq);
const char* disk_get_pd_smart_ie_string(int32_t asc, int32_t ascq);
/* Both return the number of valid bytes and leave it in BufLen too. */
int disk_scsi_send_passthru_cmd(uint32_t ctrlId, uint32_t deviceId, SCSI_CDB_PASSTHROUGH_S* command);
int disk_get_extent_error_log(uint32_t ctrlId, uint32_t deviceId, SCSI_CDB_PASSTHROUGH_S* command,
                              uint32_t blockSize);

/* The SMART report text on standard output; each printer flushes it. */
int disk_printf_pd_smart_info(uint32_t ctrlId, uint32_t deviceId);
int disk_printf_soft_raid_pd_smart_info(uint32_t ctrlId, uint32_t deviceId);
/* status: 0 threshold exceeded, 1 good, other undetermined. */
void disk_print_overall_health(uint32_t ctrlId, uint32_t deviceId, int32_t status);
/* 0 once the device is open; the report is shortened after any failure. */
int disk_printf_direct_pd_smart_info(const char* path, const DISK_PD_DIRECT_INFO_S* record);
/* The 512-byte SMART data and thresholds sectors; product of 64 bytes. */
int storelib_print_smart_attrib_with_thres(const uint8_t* smartData, const uint8_t* thresholds,
                                           const char* productId);
/* Raw-value texts of one 12-byte attribute entry; selectors (256 bytes,
 * by attribute id) may be null. */
int storelib_ata_print_smart_attrib_rawvalue(char* dst, uint32_t dstSize, const uint8_t* entry,
                                             const uint8_t* selectors);
/* The text printers take the destination with its size and have to stay inside it. For the entry
   printer the fuzz target checks this with a 64-byte buffer and aborts when no terminator is found
   in it. */
int storelib_ata_print_temperature_value(char* dst, uint32_t dstSize, const uint8_t* rawBytes,
                                         const uint32_t* words);
/* selector is a single byte, not the 256-byte table the entry printer takes. raw48 is the six raw
   bytes of the entry as one number, lowest byte first: 10 01 00 00 00 00 in hexadecimal gives
   0x0110, or 272. */
int storelib_ata_print_smart_attrib_rawvalue_check_sel(char* dst, uint32_t dstSize, const uint8_t* entry,
                                                       uint8_t selector, uint64_t raw48);
int storelib_ata_print_smart_attrib_rawvalue_power_on(char* dst, uint32_t dstSize, uint8_t selector,
                                                      uint64_t raw48);
int storelib_ata_print_smart_attrib_rawvalue_cycles(char* dst, uint32_t dstSize, const uint8_t* entry,
                                                    uint8_t selector, uint64_t raw48);
/* ATA keeps these flags in the two bytes after the attribute id, with bit 0 for prefailure and bit
   1 for online collection, so 0x0003 carries both. */
int storelib_attribute_flags_prefailure(uint16_t flags);
int storelib_attribute_flags_online(uint16_t flags);
/* The 0xCF log table: count 12-byte entries, entry 0 the header. */
int storelib_print_tovane_smart_0xcf_attrib(const uint8_t* entries, int32_t count);
/* Takes one entry and not the table. Entry 0 is the header, so the first attribute starts at byte
   12. */
int storelib_ata_print_tovane_specific_smart_attrib_rawvalue(char* dst, uint32_t dstSize, const uint8_t* entry);
int storelib_ata_print_tovane_specific_smart_three_double_byte_raw(char* dst, uint32_t dstSize,
                                                                   const uint32_t* words);
/* The SSD life summary of a SMART data sector; vendorClass as get_disk_vendor. */
int storelib_print_ssd_smart(const uint8_t* smartData, uint32_t vendorClass);
/* Digits only (an empty text is 0); non-zero for anything else. */
int storelib_str2ul(const char* text, uint64_t* value);
/* The page of log page 0x10 as read, 404 bytes. */
int storelib_scsi_print_self_test_log(const uint8_t* page, uint32_t length);
int storelib_scsi_print_seagate_cache_lpage(uint32_t ctrlId, uint32_t deviceId);
int storelib_scsi_print_seagate_factory_lpage(uint32_t ctrlId, uint32_t deviceId);

/* Vendor replies read outside the fillers. */
#define STORELIB_CTRL_HEALTH_SIZE 2070
/* The two readers below take a bare pointer and no length, so these sizes are the only statement
   of how large the caller's buffers have to be. */
#define STORELIB_DISTRIBUTION_SIZE 10804
int storelib_get_ctrl_health(uint32_t ctrlId, void* reply);
int storelib_get_pd_distribution(uint32_t ctrlId, void* reply);

/* Names and texts; every text is a constant of the library. */
const char* storelib_get_default_attr_name(uint32_t id);
/* The class comes from get_disk_vendor, which therefore has to run first on the product text. */
const char* storelib_get_disk_attr_name(uint32_t vendorClass, uint32_t id);
void get_disk_vendor(const char* productText, uint32_t* vendorClass);
const char* get_tv_smart_0xcf_attr_name(uint32_t id);
const char* storelib_scsi_get_ie_string(uint8_t asc, uint8_t ascq);
const char* get_manufacturer_by_vendor_id(uint32_t oui);
const char* disk_pd_type_to_str(uint32_t type);
int storelib_print_pd_info_parse_fw(uint32_t state, char* dst, uint32_t dstSize);
int storelib_scsi_get_self_test_error(int32_t* result, const uint8_t* parameter);
const char* disk_get_seagate_cache_lpage_description(uint32_t code);
const char* disk_get_seagate_good_description(uint32_t code);
uint8_t get_access_policy(uint8_t code);
uint8_t get_cache_policy(uint8_t bits);
uint8_t get_write_cache_policy(uint8_t bits);
uint8_t get_read_cache_policy(uint8_t bits);
/* Input: the 2392-byte controller information reply. */
int disk_get_device_temperature(const uint8_t* record);
/* There is no length argument: the caller vouches for the full 2392 bytes. */
int disk_get_device_interface(const uint8_t* record);
void storelib_parse_raid_update_err_meaning(uint32_t code);
int kelo_is_space(int ch);
void trim(char* out, const char* in, uint32_t outSize);
/* Works in place on two bytes, and storelib_swap4 on four. SCSI sends multi-byte numbers with the
   highest byte first, while the records here are little-endian. */
void storelib_swap2(uint8_t* p);
void storelib_swap4(uint8_t* p);
int platform_is_big_endian(void);
int is_big_endian(void);
int storelib_nonempty(const uint8_t* bytes, int32_t length);
int swap_bytes_phy(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t dstSize);

/* ---- Exported state ---- */

extern STORELIB_OBJ_S g_storelib_objs[STORELIB_SLOT_COUNT];
/* Shared by all callers in the process; the locking rule given with its record applies to any
   direct access. */
extern STORELIB_CMD_HANDOVER_S g_storelib_cmd;
extern uint64_t g_storelib_cmd_thread_id; /* 0 until the worker runs */
extern STORELIB_AEN_QUEUE_S g_st_aen;

/* ---- Entry points ---- */

/* Loads the vendor library from <root>/./lib64, else <root>/./lib; with
 * registerEvents also registers for controller events. 0, 1 (loaded, but an
 * event registration failed: retry), or a negative code. */
int disk_init(uint32_t registerEvents, const char* root);
void disk_cleanup(void);
/* The modes defined here are STORELIB_MODE_CALLER and STORELIB_MODE_WORKER, 0 and 255. */
int disk_set_timeout_type(uint32_t mode);
int disk_set_cmd_timeout(uint64_t seconds);
/* Hands over one event per call into the caller's record. A polling loop should treat
   DISK_ERR_QUEUE_EMPTY as its normal end and not as a failure. */
int disk_get_single_event(SL_EVENT_DETAIL_T* event);
int disk_get_index_by_wwid(void);

/* 1 when a vendor library is loaded and a current entry function is bound. */
int get_processLib_command(void);


/* ---- The direct-disk path: SCSI layer, ATA over SCSI/ATA translation,
 * direct-attached disk API (every function takes an open descriptor of the
 * disk's node or its device path). ---- */

int disk_do_scsi_cmnd_io(int fd, DISK_SCSI_CMND_IO_S* block);
/* The short way to send a command: there is no place for sense data, status or residual, so use
   disk_do_scsi_cmnd_io with a block when those are needed. */
int disk_send_scsi_cmd(int fd, uint8_t* cdb, uint64_t cdbLength, uint8_t* buffer, uint64_t length);
/* The fuzz target also passes blocks with a null sense pointer and sense_size 0, so an absent
   answer has to be accepted here. */
void disk_scsi_do_sense_disect(const DISK_SCSI_CMND_IO_S* block, DISK_SENSE_INFO_S* info);
/* Judges the record that disk_scsi_do_sense_disect fills, so that call comes first. */
int disk_scsi_simple_sense_filter(const DISK_SENSE_INFO_S* info);
int disk_scsi_std_inquiry(int fd, uint8_t* buffer, uint32_t length);
int disk_scsi_vpd_inquiry(int fd, uint8_t page, uint8_t* buffer, uint32_t length);
int disk_scsi_read_capacity(int fd, uint64_t* blocks, uint32_t* blockLength);
/* Works on an answer already in memory. Page codes have six bits, 0 to 0x3F, and the length found
   is left in pageLength. */
int disk_scsi_log_page_parse(uint8_t page, const uint8_t* answer, uint32_t answerLength, uint16_t* pageLength);
int disk_scsi_log_sense(int fd, uint8_t page, uint8_t subpage, uint8_t* buffer, uint32_t length);
/* The result is an offset and has to be below answerLength; the fuzz target aborts otherwise.
   cdbLength is 6 or 10 because the header differs: by the SCSI layout, an answer with one 8-byte
   block descriptor has its page at 4 + 8 = 12 for the short command and at 8 + 8 = 16 for the long
   one. */
int disk_scsi_mode_sense_parse_offset(const uint8_t* answer, int answerLength, uint8_t page, int cdbLength);
int disk_scsi_mode_sense(int fd, uint8_t pageControl, uint8_t page, uint8_t subpage, uint8_t* buffer,
                         uint32_t length);
/* 0: READ DEFECT DATA (10) answered; 1: (12) did, with its 8-byte header. */
int disk_scsi_read_defect(int fd, uint8_t listFormat, int primary, int grown, uint8_t* buffer, uint32_t length);
int disk_sg_scsi_normalize_sense(const uint8_t* sense, int senseLength, DISK_SENSE_HDR_S* header);
/* The result points into the caller's sense buffer, so it is never freed and is valid only as long
   as that buffer. It is null when no descriptor of the type is found. */
const uint8_t* disk_sg_scsi_sense_desc_find(const uint8_t* sense, int senseLength, int type);

/* One ATA command by index 0-13; the buffer holds 512 bytes. */
int disk_sat_command_interface(int fd, int index, int select, uint8_t* buffer);
/* Like the four readers that follow, it takes no buffer length; the caller has to provide a whole
   512-byte sector. */
int disk_ata_read_HD_identity(int fd, uint8_t* buffer);
int disk_ata_read_smart_values(int fd, uint8_t* buffer);
int disk_ata_read_smart_thresholds(int fd, uint8_t* buffer);
int disk_ata_read_self_test_log(int fd, uint8_t* buffer);
int disk_ata_read_SCT_status(int fd, uint8_t* buffer);
int disk_ata_smart_status2(int fd);
int disk_ata_samrt_test(int fd, int test);
/* Needs no descriptor, because it compares two sectors already read by disk_ata_read_smart_values
   and disk_ata_read_smart_thresholds. Both must be full 512-byte buffers. */
int disk_ata_command_check_smart(const uint8_t* values, const uint8_t* thresholds, int mode);
int disk_d_get_rotate_rate(int fd, uint16_t* rate, uint32_t* companyId);
int disk_d_get_speed(int fd, uint16_t* capable, uint16_t* negotiated);

int gain_ph_controller_type(const char* path);
int scsi_get_drive_info(int fd, SCSI_DRIVE_INFO_S* info);
/* Takes a path where scsi_get_drive_info takes an open descriptor, so a failure to open the device
   can be among its errors. */
int disk_get_direct_pd_info(const char* path, DISK_PD_DIRECT_INFO_S* record);
int disk_get_direct_pd_rotate(const char* path, uint16_t* rate);
int disk_get_direct_pd_speed(const char* path, uint16_t* capable, uint16_t* negotiated);
/* 255 when neither the SCT status nor the informational-exceptions page
 * answers. */
int disk_get_direct_pd_state(const char* path, uint8_t* state);
int disk_get_direct_pd_smart(const char* path, uint32_t* prediction);
int disk_get_direct_pd_self_test(const char* path, int32_t* status);
int ata_get_self_test_log_status(const uint8_t* log, int unused, const uint8_t* values, int32_t* status);
const char* sct_device_state_msg(uint8_t state);
/* The device state text of an SCT status (the table behind
 * sct_device_state_msg); NULL for a state it does not name. Inline so that
 * a caller that loads the library at run time shares the table. */
static inline const char* disk_sct_state_text(uint8_t state) {
    /* The numbers have a gap: 0 to 5, then 16 and 17. Anything else gives NULL, including the 255
       that disk_get_direct_pd_state stores when no answer came, so check the result before
       printing it. The texts are constants and must not be freed. */
    switch (state) {
    case 0: return "Active";
    case 1: return "Stand-by";
    case 2: return "Sleep";
    case 3: return "DST executing in background";
    case 4: return "SMART Off-line Data Collection executing in background";
    case 5: return "SCT command executing in background";
    case 16: return "OFFLINE";
    case 17: return "FAILED";
    default: return NULL;
    }
}
/* 100 at best; a product beginning "SATADOM" scores 100 unread. */
int disk_get_direct_pd_health(const char* path, float* score);

#ifdef __cplusplus
}
#endif

#endif /* KELO_DISKAGENT_H */
