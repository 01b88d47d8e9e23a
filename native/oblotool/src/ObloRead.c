/* Saving the two regions of the black box to files. */
#define _GNU_SOURCE
#include "native/oblotool/include/oblotool.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

/* Copies a region of the device into a file, at most 524288 bytes at a time. Both public functions
   resolve the output name before they open the device, then ask for the length, check the free
   space and only then create the file, so a refusal at these steps leaves an existing file as it
   was. The image is fetched by offset with chunk commands, the user log by sequential reads. The
   static buffers are shared between calls, so two copies of the same region must not run at once. */
static unsigned char image_buffer[OBLO_CHUNK_SIZE];
static unsigned char user_buffer[OBLO_CHUNK_SIZE];

/* The pattern must take exactly six ints, from year to second. Local time is used without padding:
   5 March 2024, 07:04:09 gives oblo_data__2024-3-5_7-4-9.img. */
static int default_name(char* name, size_t size, const char* pattern) {
    const time_t now = time(NULL);
    if (now == (time_t)-1) {
        OBLO_LOG("get time error!");
        return -1;
    }
    struct tm local;
    if (localtime_r(&now, &local) == NULL) {
        OBLO_LOG("get localtime error!");
        return -1;
    }
    const int n = snprintf(name, size, pattern, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                           local.tm_min, local.tm_sec);
    if (n < 0 || (size_t)n >= size) {
        OBLO_LOG("sprintf file name failed!");
        return -1;
    }
    return 0;
}

/* The output's resolved name: the given one or the default name. */
static int output_name(const char* output, const char* pattern, char* resolved, size_t size) {
    char name[128];
    if (output == NULL) {
        if (default_name(name, sizeof name, pattern) != 0) return -1;
        output = name;
    }
    /* A default name has no folder, so it resolves into the working directory. */
    if (oblo_realpath_output(output, resolved, size) != 0) {
        OBLO_LOG("oblo_realpath failed!");
        return -1;
    }
    return 0;
}

static int write_all(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        /* A result of 0 counts as a failure, since trying again could go on for ever. A partial
           write is not one: the loop offers the rest. */
        if (n <= 0) return -1;
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

/* A region the output's file system has no room for would end in a write
 * failure after filling the disk (the collector writes into the agent's own
 * bin folder): refused before the file is made. A folder whose free space
 * cannot be told is left to the writes. */
static int room_for(const char* resolved, uint64_t length) {
    char folder[OBLO_PATH_ROOM];
    const char* slash = strrchr(resolved, '/');
    const size_t folderLength = slash == NULL ? 0 : (size_t)(slash - resolved);
    if (slash == NULL || folderLength >= sizeof folder) return 0;
    memcpy(folder, resolved, folderLength);
    folder[folderLength] = '\0';
    /* A file directly under the root leaves an empty folder part. */
    if (folderLength == 0) strcpy(folder, "/");
    struct statvfs fs;
    if (statvfs(folder, &fs) != 0) return 0;
    /* f_bavail counts the blocks open to unprivileged users. 1000 blocks of 4096 bytes give
       4096000: a region of that size passes, one byte more does not. */
    const uint64_t room = (uint64_t)fs.f_bavail * (uint64_t)fs.f_frsize;
    if (length <= room) return 0;
    OBLO_LOG("region len %" PRIu64 " is more than the %" PRIu64 " bytes free in %s!", length, room, folder);
    return -1;
}

static int create_output(const char* resolved) {
    const int fd = oblo_create_file(resolved);
    if (fd < 0) {
        printf("Error: %s is not exist or creat failed!\n", resolved);
        OBLO_LOG("Cann't open %s", resolved);
    }
    return fd;
}

static int copy_image(oblo_device* device, const char* resolved) {
    uint64_t length = 0;
    if (oblo_device_image_len(device, &length) != 0) {
        OBLO_LOG("ioctrl failed, read oblo region len failed!");
        return -1;
    }
    if (room_for(resolved, length) != 0) return -1;
    const int fd = create_output(resolved);
    if (fd < 0) return -1;
    uint64_t written = 0;
    int result = 0;
    /* A reported length of 0 skips the loop and leaves an empty file, which counts as success. */
    while (written < length) {
        const uint64_t left = length - written;
        oblo_chunk chunk;
        memset(&chunk, 0, sizeof chunk);
        chunk.offset = written;
        /* A region of 1300000 bytes takes chunks of 524288, 524288 and 251424. Inside the loop
           left is above 0, so each successful pass moves on. */
        chunk.length = left < OBLO_CHUNK_SIZE ? (uint32_t)left : OBLO_CHUNK_SIZE;
        chunk.operate = 0;
        /* The request carries the address as a 64-bit number, hence the cast through uintptr_t. */
        chunk.buffer = (uint64_t)(uintptr_t)image_buffer;
        if (oblo_device_chunk(device, &chunk) != 0) {
            OBLO_LOG("ioctrl failed, operate flag:%d, ret:%d", 0, -1);
            OBLO_LOG("read oblo image failed!");
            result = -1;
            break;
        }
        if (write_all(fd, image_buffer, chunk.length) != 0) {
            OBLO_LOG("write data to %s failed!", resolved);
            result = -1;
            break;
        }
        written += chunk.length;
    }
    close(fd);
    return result;
}

int oblo_read_image_region(const char* output) {
    char resolved[OBLO_PATH_ROOM];
    if (output_name(output, "oblo_data__%d-%d-%d_%d-%d-%d.img", resolved, sizeof resolved) != 0) return -1;
    memset(image_buffer, 0, sizeof image_buffer);
    oblo_device device;
    if (oblo_device_open(&device, OBLO_DEVICE, 1) != 0) {
        OBLO_LOG("can not open %s!", OBLO_DEVICE);
        OBLO_LOG("read data from oblo failed!");
        return -1;
    }
    const int result = copy_image(&device, resolved);
    oblo_device_close(&device);
    if (result != 0) {
        OBLO_LOG("read data from oblo failed!");
        return -1;
    }
    printf("Read data from the oblo successfully.\n");
    return 0;
}

static int copy_user(oblo_device* device, const char* resolved) {
    uint64_t length = 0;
    if (oblo_device_user_len(device, &length) != 0) {
        OBLO_LOG("get oblo user len failed!");
        return -1;
    }
    /* The whole 64-bit length counts: its low 32 bits alone would save a
     * part of the region (or nothing) as if it were all of it. */
    if (length > (uint64_t)OBLO_USER_READS_MAX * OBLO_CHUNK_SIZE) {
        /* The limit is 33 * 524288 = 17301504 bytes, tested before the file is made. */
        OBLO_LOG("oblo user len %" PRIu64 " needs more than %d reads of %u bytes!", length, OBLO_USER_READS_MAX,
                 OBLO_CHUNK_SIZE);
        OBLO_LOG("read times too much!");
        return -1;
    }
    if (room_for(resolved, length) != 0) return -1;
    const int fd = create_output(resolved);
    if (fd < 0) return -1;
    uint64_t written = 0;
    int reads = 0;
    int result = 0;
    while (written < length) {
        /* Short reads count as well. A read of 0 bytes adds nothing to written, so without this
           cap a region that ends before its reported length would loop for ever; with it the copy
           fails. */
        if (reads == OBLO_USER_READS_MAX) {
            OBLO_LOG("read times too much!");
            result = -1;
            break;
        }
        ++reads;
        const uint64_t left = length - written;
        /* Asking for no more than left keeps the file from growing past the reported length. */
        const long n = oblo_device_read(device, user_buffer, left < OBLO_CHUNK_SIZE ? (size_t)left : OBLO_CHUNK_SIZE);
        if (n < 0) {
            OBLO_LOG("read data from %s failed!", OBLO_DEVICE);
            result = -1;
            break;
        }
        if (write_all(fd, user_buffer, (size_t)n) != 0) {
            printf("Write data to %s failed!\n", resolved);
            result = -1;
            break;
        }
        /* Advances by what was read, not by what was asked for, as a read may be short. */
        written += (uint64_t)n;
    }
    close(fd);
    return result;
}

int oblo_read_user_region(const char* output) {
    char resolved[OBLO_PATH_ROOM];
    if (output_name(output, "oblo_user_log__%d-%d-%d_%d-%d-%d.img", resolved, sizeof resolved) != 0) return -1;
    memset(user_buffer, 0, sizeof user_buffer);
    oblo_device device;
    if (oblo_device_open(&device, OBLO_DEVICE, 0) != 0) {
        OBLO_LOG("Cann't open %s", OBLO_DEVICE);
        OBLO_LOG("read data from user log region failed!");
        return -1;
    }
    /* copy_user closes the output file itself on success and on failure, so the device is all that
       is left to close here. */
    const int result = copy_user(&device, resolved);
    oblo_device_close(&device);
    if (result != 0) {
        OBLO_LOG("read data from user log region failed!");
        return -1;
    }
    printf("Read data from user log successfully!\n");
    return 0;
}
