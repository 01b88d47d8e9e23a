/* Path rules of every file the tool reads or writes, and its logger. */
#define _GNU_SOURCE
#include "native/libagentutil/include/agentutil.h"
#include "native/oblotool/include/oblotool.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Turns given names into absolute paths, applies the length and character rules, and opens files
   for writing. An input must exist, so realpath takes the whole path; an output may not exist yet,
   so just its folder is resolved and the last part is appended. Characters are checked on the
   resolved path, which also covers folder names the user did not type. */
const char OBLO_ALLOWED_CHARACTERS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890-=[]\\',./ ~!@#$%^*()_+\"{}:<>?;|";

void oblo_log(const char* function, int line, const char* format, ...) {
    char text[256];
    va_list values;
    va_start(values, format);
    /* Formatted first and then passed on as a %s argument, so a percent sign in the text is not
       read as a format again. */
    const int n = vsnprintf(text, sizeof text, format, values);
    va_end(values);
    /* The logger drops a longer line whole; so does this step. */
    if (n < 0 || (size_t)n >= sizeof text) return;
    print_log(OBLO_MODULE, OBLO_LOG_LEVEL, 1, "%s,%d -> %s", function, line, text);
}

static int allowed(const char* path) {
    for (const char* c = path; *c != '\0'; ++c) {
        if (strchr(OBLO_ALLOWED_CHARACTERS, *c) == NULL) return 0;
    }
    return 1;
}

static int check_characters(const char* resolved) {
    if (allowed(resolved)) return 0;
    printf("Only support character %s\n", OBLO_ALLOWED_CHARACTERS);
    OBLO_LOG("realpath has special character %s .", resolved);
    return -1;
}

/* A longer path is refused: taking its first characters only would read or
 * write a file of another name. */
static int check_length(const char* path) {
    const size_t length = strlen(path);
    if (length <= OBLO_PATH_USED) return 0;
    OBLO_LOG("path_name_len(%lu) is too long!", (unsigned long)length);
    return -1;
}

int oblo_realpath_output(const char* path, char* resolved, size_t size) {
    if (path == NULL || resolved == NULL || size == 0 || check_length(path) != 0) return -1;
    char folder[PATH_MAX];
    const char* name;
    const char* slash = strrchr(path, '/');
    if (slash != NULL) {
        char given[OBLO_PATH_USED + 1];
        const size_t folderLength = (size_t)(slash - path);
        /* After check_length the folder part has at most 126 bytes, so it fits with its
           terminator. */
        memcpy(given, path, folderLength);
        given[folderLength] = '\0';
        /* For /out.img the folder part is empty and means the root. */
        if (folderLength == 0) strcpy(given, "/");
        if (realpath(given, folder) == NULL) {
            OBLO_LOG("Get %s realpath failed!", given);
            return -1;
        }
        name = slash + 1;
    } else {
        if (getcwd(folder, sizeof folder) == NULL) {
            OBLO_LOG("get cwd of %s failed!", path);
            return -1;
        }
        name = path;
    }
    const char* separator = strcmp(folder, "/") == 0 ? "" : "/";
    /* With Linux's PATH_MAX of 4096, a folder of 4095, a separator, a name of 127 and the
       terminator add up to 4224, which is OBLO_PATH_ROOM. */
    const int n = snprintf(resolved, size, "%s%s%s", folder, separator, name);
    if (n < 0 || (size_t)n >= size || (size_t)n >= OBLO_PATH_ROOM) {
        resolved[0] = '\0';
        return -1;
    }
    return check_characters(resolved);
}

int oblo_realpath_input(const char* path, char* resolved, size_t size) {
    if (path == NULL || resolved == NULL || check_length(path) != 0) return -1;
    char canonical[PATH_MAX];
    if (realpath(path, canonical) == NULL) return -1;
    if (strlen(canonical) >= size || strlen(canonical) >= OBLO_PATH_ROOM) return -1;
    strcpy(resolved, canonical);
    return check_characters(resolved);
}

/* Resolving again applies the length rule to the full path, so one over 127 bytes gives -1 here. */
int oblo_create_file(const char* resolved) {
    char again[OBLO_PATH_ROOM];
    if (oblo_realpath_output(resolved, again, sizeof again) != 0) return -1;
    /* No link is followed to a file elsewhere. */
    const int fd = open(again, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    /* The umask can take bits from open's mode, and an existing file keeps its old one; fchmod
       sets 0640 in both cases. */
    if (fchmod(fd, 0640) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
