/* Compiled as C: the public header is usable from C and the shared library
 * links and answers. */
#include "native/libagentutil/include/agentutil.h"

#include <string.h>

int main(void) {
    char buffer[16];
    unsigned short version = 0;
    if (strcpy_s(buffer, sizeof buffer, "abc") != BOUND_EOK || strcmp(buffer, "abc") != 0) return 1;
    if (sprintf_s(buffer, sizeof buffer, "%d-%s", 42, "x") != 4 || strcmp(buffer, "42-x") != 0) return 2;
    if (memset_s(buffer, 8, 'A', 9) != BOUND_ERANGE_RESET) return 3;
    if (strcmp(GetTvBoundlibVersion(&version), "Tovane Boundlib 3.2.9-b17") != 0 || version != 0x050B) return 4;
    if (get_local_time() <= 0) return 5;
    if (sizeof(CacheContentSt) != 2192 || sizeof(ShmCacheSegment) != SHM_CACHE_SEGMENT_SIZE) return 6;
    return 0;
}
