// Internals shared by the sources of libagentutil; nothing here is exported.
#pragma once

#include <cstddef>

// Diagnostic trace into <root>/log/util_so.log, written only while
// MIDWARE_DEBUG is exactly "YES".
void print_trace(const char* function, unsigned line, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define AGENTUTIL_TRACE(...) print_trace(__func__, __LINE__, __VA_ARGS__)

// Opens a native log file for appending: never through a symbolic link,
// never anything but a regular file, mode 0640 set through the descriptor.
// Returns the descriptor or -1.
int open_native_log(const char* path);

// Writes all of the bytes, going on after interrupted and short writes.
bool write_all(int fd, const char* data, size_t length);

#ifdef AGENTUTIL_TEST_HOOKS
// Test builds only (target agentutil_testable): seams that production code
// cannot reach.
extern "C" {
// Replaces the install root found from the running program; NULL forgets it.
void agentutil_test_set_project_path(const char* root);
// Called while a cache operation holds its busy mark ("write", "read" or
// "delete"), so that a test can stop or kill the holder there.
void agentutil_test_set_busy_hook(void (*hook)(const char* mark));
}
void agentutil_test_busy_point(const char* mark);
#define AGENTUTIL_BUSY_POINT(mark) agentutil_test_busy_point(mark)
#else
#define AGENTUTIL_BUSY_POINT(mark) ((void)0)
#endif
