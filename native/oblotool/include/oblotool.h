/* oblotool: saves the kernel black box (image region and user log region)
 * to files and turns a saved image into a readable report.
 *
 * The pieces below are internal to the program; the fuzz target and the
 * tests reach the image parser and the path rules through them. */
#ifndef KELO_OBLOTOOL_H
#define KELO_OBLOTOOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OBLO_VERSION "5.39"
#define OBLO_MODULE "oblotool"
#define OBLO_LOG_LEVEL 40
#define OBLO_DEVICE "/dev/oblo"

/* Every log line: "function,line -> text", level 40, with the time prefix. */
#define OBLO_LOG(...) oblo_log(__func__, __LINE__, __VA_ARGS__)
void oblo_log(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

/* ---- Paths ---- */

#define OBLO_PATH_USED 127    /* longest given path taken */
#define OBLO_PATH_ROOM 4224   /* room of a resolved path, terminator included */

/* The characters a resolved path may hold, in the order the refusal lists them. */
extern const char OBLO_ALLOWED_CHARACTERS[];

/* Resolves a path of a file to be written: its folder made canonical (or the
 * working directory put in front), the result checked against the allowed
 * characters. 0, or -1 (logged; the refusal of a character also printed). */
int oblo_realpath_output(const char* path, char* resolved, size_t size);
/* Resolves an existing file to its canonical path, checked the same way. */
int oblo_realpath_input(const char* path, char* resolved, size_t size);

/* Creates or truncates the file (resolved once more first) with mode 0640
 * and gives its descriptor, or -1. */
int oblo_create_file(const char* resolved);

/* ---- Device ----
 * The three commands of the black-box driver ride on a transport: the
 * device's ioctls and reads, or, when the device path is a Unix socket,
 * one request and one answer message per command and per read. */

#define OBLO_IOC_IMAGE_LEN 0x8008B200u
#define OBLO_IOC_USER_LEN 0x8008B201u
#define OBLO_IOC_IMAGE_CHUNK 0x8018B204u
#define OBLO_CHUNK_SIZE 524288u
#define OBLO_USER_READS_MAX 33

/* The image chunk request, as the driver takes it (host byte order). */
typedef struct oblo_chunk {
    uint64_t offset;
    uint32_t length;
    uint32_t operate; /* 0: read */
    uint64_t buffer;  /* address of the caller's buffer */
} oblo_chunk;

typedef struct oblo_device {
    int fd;
    int is_socket;
} oblo_device;

/* 0 with the device open (readWrite 0: read only), or -1 with errno. */
int oblo_device_open(oblo_device* device, const char* path, int readWrite);
void oblo_device_close(oblo_device* device);
/* The length queries write a uint64; the chunk command fills the chunk's buffer. */
int oblo_device_image_len(oblo_device* device, uint64_t* length);
int oblo_device_user_len(oblo_device* device, uint64_t* length);
int oblo_device_chunk(oblo_device* device, oblo_chunk* chunk);
/* Bytes read (0 at the end), or -1. */
long oblo_device_read(oblo_device* device, void* buffer, size_t length);

/* ---- Region reads ----
 * The output name, or NULL for the default name in the working directory.
 * 0 on success, -1 on failure (logged). */
int oblo_read_image_region(const char* output);
int oblo_read_user_region(const char* output);

/* ---- Image and report ---- */

#define OBLO_IMAGE_MAX 16777216u
#define OBLO_SUPER_BLOCK_LEN 96u
#define OBLO_MAGIC 0xB202C086u
#define OBLO_LE_MARK 0xB2u
#define OBLO_SLOTS 8u
#define OBLO_SLOT_ROOM 16384u
#define OBLO_SLOT_BASE 96u
#define OBLO_THREAD_BASE 131168u
#define OBLO_PRINTK_ROOM 524288u
#define OBLO_PRINTK0_BEFORE_END 3145728u
#define OBLO_PIECE 4096u

/* Writes the report of an image of that many bytes into the file: 0, or -1
 * when the super block fails its checks (the check's text is in the report). */
int oblo_output_all_record(const uint8_t* image, size_t length, FILE* report);
/* The parse command: the data file and the report file (NULL: "Result.txt"). */
int oblo_parse_file(const char* data, const char* report);

#ifdef __cplusplus
}
#endif

#endif /* KELO_OBLOTOOL_H */
