/*
 * Sets glibc's malloc options for the whole process and trims its free heap memory.
 */
#include "lib/common/foundation/process/MallocArenas.h"

#include <malloc.h>

namespace kelo {

void limitMallocArenas() { ::mallopt(M_ARENA_MAX, MALLOC_ARENAS); }

void mapLargeBlocks() { ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD); }

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace kelo
