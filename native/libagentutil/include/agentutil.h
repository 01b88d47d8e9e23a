/* libagentutil: what every native component of the agent shares.
 *
 * - bounded memory, string, formatted output and formatted input functions,
 *   which take the destination's size and never write past it;
 * - the native logger (print_log), whose lines are written only while the
 *   shared debug-level entry "kelo_debug" names a level for the module;
 * - the install-root lookup and two time helpers;
 * - the shared-memory cache shared by all processes of one installation.
 *
 * Every function has C linkage. The shared library exports exactly these;
 * the other native deliverables link the same code in (agentutil_static).
 */
#ifndef KELO_AGENTUTIL_H
#define KELO_AGENTUTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results and limits of the bounded family ---- */

#define BOUND_EOK 0
#define BOUND_EINVAL 22          /* destination missing; destination untouched */
#define BOUND_ERANGE 34          /* destination size 0 or above the maximum; untouched */
#define BOUND_EINVAL_RESET 150   /* source missing; destination reset */
#define BOUND_ERANGE_RESET 162   /* destination too small, or count above the maximum; reset */
#define BOUND_EOVERLAP_RESET 182 /* source and destination overlap; reset */

#define BOUND_MAX_LEN 0x7FFFFFFFUL  /* largest size in bytes or narrow characters */
#define BOUND_WMAX_LEN 0x1FFFFFFFUL /* largest size in wide characters */

/* ---- Bounded memory functions ---- */

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
int memmove_s(void* dest, size_t destMax, const void* src, size_t count);
int memset_s(void* dest, size_t destMax, int c, size_t count);
int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count);
int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count);
int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count);
int memset_sOptTc(void* dest, size_t destMax, int c, size_t count);
int wmemcpy_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count);
int wmemmove_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count);

/* ---- Bounded string functions ---- */

int strcpy_s(char* strDest, size_t destMax, const char* strSrc);
int strncpy_s(char* strDest, size_t destMax, const char* strSrc, size_t count);
int strcat_s(char* strDest, size_t destMax, const char* strSrc);
int strncat_s(char* strDest, size_t destMax, const char* strSrc, size_t count);
char* strtok_s(char* strToken, const char* strDelimit, char** context);
int wcscpy_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc);
int wcsncpy_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc, size_t count);
int wcscat_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc);
int wcsncat_s(wchar_t* strDest, size_t destMax, const wchar_t* strSrc, size_t count);
wchar_t* wcstok_s(wchar_t* strToken, const wchar_t* strDelimit, wchar_t** context);
char* gets_s(char* buffer, size_t destMax);
/* The result strcpy_s / strncpy_s would give for these arguments; copies nothing. */
int strcpy_error(char* strDest, size_t destMax, const char* strSrc);
int strncpy_error(char* strDest, size_t destMax, const char* strSrc, size_t count);
/* The family's version text; stores its number in *version when given. */
const char* GetTvBoundlibVersion(unsigned short* version);

/* ---- Bounded formatted output ----
 * Results: characters written, or -1. The engines give -1 for a format or
 * conversion error (destination reset) and -2 for output that was cut
 * (destination holds size - 1 characters and a terminator). */

int sprintf_s(char* strDest, size_t destMax, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsprintf_s(char* strDest, size_t destMax, const char* format, va_list argList);
int snprintf_s(char* strDest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char* strDest, size_t destMax, size_t count, const char* format, va_list argList);
int snprintf_truncated_s(char* strDest, size_t destMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vsnprintf_truncated_s(char* strDest, size_t destMax, const char* format, va_list argList);
int swprintf_s(wchar_t* strDest, size_t destMax, const wchar_t* format, ...);
int vswprintf_s(wchar_t* strDest, size_t destMax, const wchar_t* format, va_list argList);
int BoundVsnprintfImpl(char* string, size_t count, const char* format, va_list argList);
int BoundVswprintfImpl(wchar_t* string, size_t count, const wchar_t* format, va_list argList);

/* ---- Bounded formatted input ----
 * Every c, s and [ destination is followed by its size (unsigned int, in
 * characters of the destination). Results: destinations assigned, or -1. */

#define BOUND_INPUT_STRING 0x1
#define BOUND_INPUT_FILE 0x2
#define BOUND_INPUT_STDIN 0x4
#define BOUND_INPUT_LOADED 0x8

/* The input of one scan; set up by the caller-facing functions. */
typedef struct BoundInputStream {
    int32_t kind;      /* BOUND_INPUT_* bits */
    char* buffer;      /* file block buffer (heap), or NULL */
    char* position;    /* next input byte, in the string or the block buffer */
    int64_t remaining; /* bytes left at position */
    FILE* file;        /* the file or standard input */
    int64_t consumed;  /* bytes of the file taken from the block buffer */
    int64_t start;     /* file position when the first block was read */
} BoundInputStream;

int scanf_s(const char* format, ...);
int vscanf_s(const char* format, va_list argList);
int fscanf_s(FILE* stream, const char* format, ...);
int vfscanf_s(FILE* stream, const char* format, va_list argList);
int sscanf_s(const char* buffer, const char* format, ...);
int vsscanf_s(const char* buffer, const char* format, va_list argList);
int wscanf_s(const wchar_t* format, ...);
int vwscanf_s(const wchar_t* format, va_list argList);
int fwscanf_s(FILE* stream, const wchar_t* format, ...);
int vfwscanf_s(FILE* stream, const wchar_t* format, va_list argList);
int swscanf_s(const wchar_t* buffer, const wchar_t* format, ...);
int vswscanf_s(const wchar_t* buffer, const wchar_t* format, va_list argList);
int BoundInputS(BoundInputStream* stream, const char* format, va_list argList);
int BoundInputSW(BoundInputStream* stream, const wchar_t* format, va_list argList);
void BoundClearDestBuf(const char* buffer, const char* format, va_list argList);
void BoundClearDestBufW(const wchar_t* buffer, const wchar_t* format, va_list argList);

/* ---- Native logger, install root, time ---- */

#define LOG_LEVEL_OFF 50 /* the module does not log */

/* The module's threshold 10..40 from "kelo_debug", or 50. */
int get_log_level(const char* module);
/* 0 with *file open for appending; -1 not to be written; -1000 no root or
 * cannot open; -1305 the log path does not fit in 128 bytes. */
int log_init(FILE** file, const char* module, int level);
/* Appends "[time ]text\n" to <root>/log/<module>.log when the module's level
 * allows; withTime 1 writes the local-time prefix. Texts above 255
 * characters are dropped whole. */
void print_log(const char* module, int level, int withTime, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void get_time_tag(char* buffer, size_t size);
/* 0 with the install root (the nearest folder named "kelo" above the
 * running program) in buffer, or -1. */
int get_project_path(char* buffer, size_t size);
void sleep_ms(uint64_t milliseconds);
int64_t get_local_time(void);

/* ---- Shared-memory cache ---- */

#define SHM_PARA_LEN 128  /* key room, terminator included */
#define SHARED_SIZE 2048  /* data room, terminator included */
#define SHM_CACHE_RECORDS 4

/* One record; read_cache_data fills one for its caller. */
typedef struct CacheContentSt {
    int32_t data_size;
    int32_t reserved;
    int64_t expire_time; /* absolute, epoch seconds */
    char cache_key[SHM_PARA_LEN];
    char data[SHARED_SIZE];
} CacheContentSt;

/* The segment as every process of the installation sees it. */
typedef struct ShmCacheSegment {
    uint8_t write_busy;
    uint8_t read_busy;
    uint8_t reserved[2];
    int32_t cache_count;
    CacheContentSt cache_list[SHM_CACHE_RECORDS];
} ShmCacheSegment;

#define SHM_CACHE_SEGMENT_SIZE 8776

/* Results of the three operations besides 0. write: -1 data missing, -1002
 * bad key/size/seconds, -1003 no segment, -1600 busy, -1606 too long, -1608
 * detach failed, -1609 all four records in use by other keys. read: -1 no
 * output record, -1002 no key, -1003 no segment, -1606 key too long, -1607
 * writer busy or no record, -1608 detach failed. delete: -1601 detach
 * failed, -1602 no key, -1603 no segment, -1604 busy, -1605 removal failed. */
#define CACHE_ERR_ARG_NULL (-1)
#define CACHE_ERR_PARAM (-1002)
#define CACHE_ERR_NO_SEGMENT (-1003)
#define CACHE_ERR_WRITE_BUSY (-1600)
#define CACHE_ERR_DEL_DETACH (-1601)
#define CACHE_ERR_DEL_PARAM (-1602)
#define CACHE_ERR_DEL_NO_SEGMENT (-1603)
#define CACHE_ERR_DEL_BUSY (-1604)
#define CACHE_ERR_DEL_REMOVE (-1605)
#define CACHE_ERR_TOO_LONG (-1606)
#define CACHE_ERR_READ_BUSY (-1607)
#define CACHE_ERR_DETACH (-1608)
#define CACHE_ERR_FULL (-1609)

int write_cache_data(const char* key, const char* data, int32_t dataSize, int64_t seconds);
int read_cache_data(const char* key, CacheContentSt* content);
int delete_cache_data(const char* key);

#ifdef __cplusplus
}
#endif

#endif /* KELO_AGENTUTIL_H */
