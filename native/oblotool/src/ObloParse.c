/* The saved image: super block checks, panic records, thread information
 * and the two kernel message sections, written out as the report. Every
 * area is checked against the image's length before it is read. */
#define _GNU_SOURCE
#include "native/oblotool/include/oblotool.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The shown time is the recorded one in the report's time zone, eight hours on. */
#define OBLO_SHOWN_OFFSET 28800u

/* Turns the bytes of a saved image into a text report, from file to file in oblo_parse_file or
   from memory in oblo_output_all_record. Once the super block has passed its checks, an
   oblo_reader carries the image and its byte order to the functions that decode fields. Slot
   descriptors become oblo_slot entries, sorted so that the report numbers them by rank. A bad
   section length puts a line in the report and the rest goes on; a failed super block check ends
   it. */
typedef struct oblo_slot {
    unsigned index;
    uint8_t mark;
    uint32_t length;
    uint32_t time;
} oblo_slot;

/* The image must hold at least the whole super block, since the field readers do no bounds check
   of their own. */
typedef struct oblo_reader {
    const uint8_t* image;
    int little;
} oblo_reader;

/* Builds the value byte by byte, so neither the host's byte order nor the alignment of the offset
   matters: bytes 86 C0 02 B2 give 0xB202C086 when little is set and 0x86C002B2 when it is not. */
static uint32_t field32(const oblo_reader* reader, size_t at) {
    const uint8_t* b = reader->image + at;
    if (reader->little) return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return (uint32_t)b[3] | (uint32_t)b[2] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[0] << 24;
}

static uint16_t field16(const oblo_reader* reader, size_t at) {
    const uint8_t* b = reader->image + at;
    return reader->little ? (uint16_t)(b[0] | b[1] << 8) : (uint16_t)(b[1] | b[0] << 8);
}

static void report_text(FILE* report, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void report_text(FILE* report, const char* format, ...) {
    char text[OBLO_PIECE];
    va_list values;
    va_start(values, format);
    const int n = vsnprintf(text, sizeof text, format, values);
    va_end(values);
    if (n < 0) return;
    /* vsnprintf returns the length the full text would have had, so a longer text is cut to 4095
       bytes here. */
    const size_t length = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    if (fwrite(text, 1, length, report) != length) OBLO_LOG("fwrite failed.");
}

/* Copies image bytes unchanged, zero bytes included, where a %s would stop. */
static void report_bytes(FILE* report, const uint8_t* data, size_t length) {
    while (length > 0) {
        const size_t piece = length < OBLO_PIECE ? length : OBLO_PIECE;
        if (fwrite(data, 1, piece, report) != piece) OBLO_LOG("fwrite failed.");
        data += piece;
        length -= piece;
    }
}

static int check_super_block(const uint8_t* image, size_t length, FILE* report) {
    if (length < OBLO_SUPER_BLOCK_LEN) {
        report_text(report, "oblo image's length is less than super block's length!\n");
        return -1;
    }
    /* The 96 bytes must add up to a multiple of 256: a sum of 5120 passes, 5121 does not. */
    unsigned sum = 0;
    for (size_t i = 0; i < OBLO_SUPER_BLOCK_LEN; ++i) sum += image[i];
    if (sum % 256 != 0) {
        report_text(report, "The oblo checksum is error!\n");
        return -1;
    }
    /* A first byte other than the mark means big-endian. A wrong choice shows up in the next
       check, as the magic then reads reversed. */
    const oblo_reader reader = {image, image[0] == OBLO_LE_MARK};
    if (field32(&reader, 4) != OBLO_MAGIC) {
        report_text(report, "this is not DDR oblo!\n");
        return -1;
    }
    return 0;
}

/* The larger mark comes first, then the later time. Equal slots are not before each other, which
   keeps them in index order. */
static int slot_before(const oblo_slot* a, const oblo_slot* b) {
    if (a->mark != b->mark) return a->mark > b->mark;
    return a->time > b->time;
}

/* Counts off whole years from 1970, then whole months. For t = 951782400 there are 11016 days: the
   years 1970 to 1999 take 10957 and January 31, and the 28 left are fewer than the 29 of February
   2000, so the result is 2000-02-29 00:00:00. */
static void civil_time(uint64_t t, unsigned* year, unsigned* month, unsigned* day, unsigned* hour,
                       unsigned* minute, unsigned* second) {
    static const unsigned monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint64_t days = t / 86400;
    const uint64_t rest = t % 86400;
    *hour = (unsigned)(rest / 3600);
    *minute = (unsigned)(rest % 3600 / 60);
    *second = (unsigned)(rest % 60);
    unsigned y = 1970;
    for (;;) {
        const int leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        const unsigned yearDays = leap ? 366 : 365;
        if (days < yearDays) break;
        days -= yearDays;
        ++y;
    }
    const int leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    unsigned m = 0;
    for (; m < 12; ++m) {
        const unsigned length = monthDays[m] + (m == 1 && leap ? 1u : 0u);
        if (days < length) break;
        days -= length;
    }
    *year = y;
    *month = m + 1;
    *day = (unsigned)days + 1;
}

/* The number is the rank after sorting, while slot->index says which area holds the text, so the
   two may differ. */
static void report_record(const uint8_t* image, size_t length, FILE* report, unsigned number, const oblo_slot* slot) {
    report_text(report, "\n*******************************RecordNo %u**********************************************************\n",
                number);
    /* Widened before the addition, because a time near the 32-bit top would wrap. A recorded 0 is
       shown as 1970-01-01 08:00:00. */
    const uint64_t shown = (uint64_t)slot->time + OBLO_SHOWN_OFFSET;
    unsigned year, month, day, hour, minute, second;
    civil_time(shown, &year, &month, &day, &hour, &minute, &second);
    report_text(report, " Panic Time    (%" PRIu64 ")(s)[%04u-%02u-%02u %02u:%02u:%02u]\n Record Length [%u(byte)]\n\n",
                shown, year, month, day, hour, minute, second, slot->length);
    /* Slot 2 starts at 96 + 2 * 16384 = 32864. The eight areas end at 131168, exactly where the
       thread area begins. */
    const size_t at = OBLO_SLOT_BASE + (size_t)OBLO_SLOT_ROOM * slot->index;
    if (slot->length == 0) {
        report_text(report, "There is no useful information of %u slot panic.\n", slot->index);
    } else if (slot->length > OBLO_SLOT_ROOM || at + slot->length > length) {
        report_text(report, "The length of %u slot panic is error.\n", slot->index);
    } else {
        report_bytes(report, image + at, slot->length);
    }
}

static void report_thread_information(const oblo_reader* reader, size_t length, FILE* report) {
    report_text(report, "\n*******************************Thread information for RecordNo 0***********************************\n");
    const uint32_t threadLength = field32(reader, 92);
    /* The area ends before printk section 0; a shorter image holds none of it. */
    const int64_t room = (int64_t)length - (int64_t)(OBLO_THREAD_BASE + OBLO_PRINTK0_BEFORE_END);
    /* An image of 16777216 bytes gives a room of 13500320. Below 3276896 bytes room is negative,
       and the signed comparison then refuses every length but 0. */
    if (threadLength == 0) {
        report_text(report, "There is no useful information of RecordNo 0.\n");
    } else if ((int64_t)threadLength > room) {
        report_text(report, "The length of thread information is error.\n");
    } else {
        report_bytes(report, reader->image + OBLO_THREAD_BASE, threadLength);
    }
}

static void report_printk(const oblo_reader* reader, size_t length, FILE* report, int i) {
    /* Each descriptor is a four-byte tag followed by a 32-bit length, at offsets 76 and 84. The
       tag, not the position, decides whether the section is reported as current or last. */
    const size_t descriptor = 76 + 8 * (size_t)i;
    const char* tag = (const char*)reader->image + descriptor;
    const char* kind;
    if (memcmp(tag, "curr", 4) == 0) {
        kind = "current";
        report_text(report, "\n*******************************The current printk information**************************************\n");
    } else if (memcmp(tag, "last", 4) == 0) {
        kind = "last";
        report_text(report, "\n*******************************The last printk information*****************************************\n");
    } else {
        report_text(report, "\nThe printk %d section flag is lost.\n", i);
        return;
    }
    const uint32_t printkLength = field32(reader, descriptor + 4);
    /* Sections are placed from the image's end: with 16777216 bytes, section 0 starts at 13631488
       and section 1 at 14155776. The arithmetic is signed so that a short image gives a negative
       start, which is refused below. */
    const int64_t at = (int64_t)length - (int64_t)OBLO_PRINTK0_BEFORE_END + (int64_t)OBLO_PRINTK_ROOM * i;
    if (printkLength == 0) {
        report_text(report, "There is no useful information of %s printk.\n", kind);
    } else if (printkLength > OBLO_PRINTK_ROOM || at < 0 || at + (int64_t)printkLength > (int64_t)length) {
        report_text(report, "The length of %s printk is error.\n", kind);
    } else {
        report_bytes(report, reader->image + at, printkLength);
    }
}

int oblo_output_all_record(const uint8_t* image, size_t length, FILE* report) {
    /* The cut comes before anything is placed, because the printk sections are found from this
       length. */
    if (length > OBLO_IMAGE_MAX) length = OBLO_IMAGE_MAX;
    if (check_super_block(image, length, report) != 0) {
        OBLO_LOG("oblo_output_all_record failed!");
        return -1;
    }
    const oblo_reader reader = {image, image[0] == OBLO_LE_MARK};
    oblo_slot used[OBLO_SLOTS];
    unsigned count = 0;
    for (unsigned d = 0; d < OBLO_SLOTS; ++d) {
        /* The eight descriptors fill offsets 12 to 75, inside the checked super block: mark in the
           first byte, length at +2, time at +4. */
        const size_t at = 12 + 8 * (size_t)d;
        oblo_slot slot = {d, image[at], field16(&reader, at + 2), field32(&reader, at + 4)};
        /* A zero mark means the slot is left out of both the count and the report. */
        if (slot.mark == 0) continue;
        unsigned place = count++;
        /* Insertion sort: slots with mark/time 1/900, 2/100 and 2/300 end up as 2/300, 2/100,
           1/900. */
        while (place > 0 && slot_before(&slot, &used[place - 1])) {
            used[place] = used[place - 1];
            --place;
        }
        used[place] = slot;
    }
    report_text(report, "\n*******************************Abstract Information************************************************\n");
    report_text(report, " print all record profile \n");
    report_text(report, " Total panics %u \n", field32(&reader, 8));
    report_text(report, " Record panics %u \n", count);
    for (unsigned i = 0; i < count; ++i) report_record(image, length, report, i, &used[i]);
    report_thread_information(&reader, length, report);
    report_printk(&reader, length, report, 0);
    report_printk(&reader, length, report, 1);
    return 0;
}

static uint8_t* load_image(const char* data, size_t* length) {
    const int fd = open(data, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        OBLO_LOG("open %s failed!", data);
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        OBLO_LOG("The %s len is 0!", data);
        close(fd);
        return NULL;
    }
    const size_t wanted = (uint64_t)st.st_size < OBLO_IMAGE_MAX ? (size_t)st.st_size : OBLO_IMAGE_MAX;
    uint8_t* image = malloc(wanted);
    if (image == NULL) {
        OBLO_LOG("malloc g_image_buf failed!");
        close(fd);
        return NULL;
    }
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd, image + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        /* A file that shrank since fstat ends the loop early; the caller then gets the size really
           read. */
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got == 0) {
        OBLO_LOG("read %s failed to g_image_buf!", data);
        free(image);
        return NULL;
    }
    *length = got;
    return image;
}

int oblo_parse_file(const char* data, const char* report) {
    char dataPath[OBLO_PATH_ROOM];
    char reportPath[OBLO_PATH_ROOM];
    if (oblo_realpath_input(data, dataPath, sizeof dataPath) != 0) {
        OBLO_LOG("oblo_realpath %s failed!", data == NULL ? "" : data);
        return -1;
    }
    if (report != NULL) {
        if (oblo_realpath_output(report, reportPath, sizeof reportPath) != 0) {
            OBLO_LOG("oblo_realpath failed!");
            return -1;
        }
    } else {
        strcpy(reportPath, "Result.txt");
    }
    size_t length = 0;
    /* The image is in memory before the report file is created, so a failed load leaves an
       existing report untouched. */
    uint8_t* image = load_image(dataPath, &length);
    if (image == NULL) return -1;
    char resolved[OBLO_PATH_ROOM];
    if (oblo_realpath_output(reportPath, resolved, sizeof resolved) != 0) {
        OBLO_LOG("get oblo_realpath of %s failed!", reportPath);
        free(image);
        return -1;
    }
    const int fd = oblo_create_file(resolved);
    FILE* out = fd < 0 ? NULL : fdopen(fd, "w");
    if (out == NULL) {
        /* Without a stream the descriptor is still ours to close; once fdopen succeeds, fclose
           closes both. */
        if (fd >= 0) close(fd);
        printf("%s is not exist or creat failed!\n", resolved);
        OBLO_LOG("open %s failed!", resolved);
        free(image);
        return -1;
    }
    const int result = oblo_output_all_record(image, length, out);
    if (fclose(out) != 0) OBLO_LOG("fwrite failed.");
    free(image);
    return result;
}
