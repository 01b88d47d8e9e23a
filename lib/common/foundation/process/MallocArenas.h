// The allocator setting every agent program makes first thing in main().
#pragma once

namespace kelo {

// glibc gives each new thread its own allocation arena up to eight per CPU;
// the agent's servers start a thread per connection, so their arenas (and
// the memory each keeps) would grow with the connections served. Their
// threads mostly wait, so two arenas are plenty.
inline constexpr int MALLOC_ARENAS = 2;

// Call before the program starts any thread.
void limitMallocArenas();

// Blocks of this size or more are always mapped on their own and given back
// to the system when freed. glibc otherwise raises the bound after each
// large free, and the request bodies a server read and dropped stay
// resident, scattered over its arenas.
inline constexpr int MMAP_THRESHOLD = 128 * 1024;

// For a server that reads large request bodies; before any thread starts.
void mapLargeBlocks();

// Gives the free pages of every arena back to the system. The allocator
// keeps what a burst of connections freed, for connections that may never
// come; a server calls this when a burst has ended.
void returnFreeMemory();

}  // namespace kelo
