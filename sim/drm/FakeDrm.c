/*
 * Stand-in for the DRM library's version query, built as libdrm.so.2: what
 * the agent's GPU binding calls through the AMD library's dependency.
 * drmOpen opens a real descriptor (of /dev/null), so a caller that never
 * closes it shows in its process's descriptor table. Only the driver name
 * "amdgpu" has a device; any other name fails to open.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct {
    int version_major;
    int version_minor;
    int version_patchlevel;
    int name_len;
    char* name;
    int date_len;
    char* date;
    int desc_len;
    char* desc;
} FakeVersion;

static char* copyText(const char* text, int* length) {
    *length = (int)strlen(text);
    char* copy = malloc((size_t)*length + 1);
    if (copy) memcpy(copy, text, (size_t)*length + 1);
    return copy;
}

int drmOpen(const char* name, const char* busid) {
    (void)busid;
    if (!name || strcmp(name, "amdgpu") != 0) return -1;
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

FakeVersion* drmGetVersion(int fd) {
    if (fd < 0) return NULL;
    FakeVersion* v = calloc(1, sizeof *v);
    if (!v) return NULL;
    v->version_major = 3;
    v->version_minor = 49;
    v->version_patchlevel = 0;
    v->name = copyText("amdgpu", &v->name_len);
    v->date = copyText("20150101", &v->date_len);
    v->desc = copyText("AMD GPU", &v->desc_len);
    return v;
}

void drmFreeVersion(FakeVersion* v) {
    if (!v) return;
    free(v->name);
    free(v->date);
    free(v->desc);
    free(v);
}

int drmClose(int fd) { return close(fd); }
