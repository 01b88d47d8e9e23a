// Test stand-in for the report program: run from <root>/bin with its
// command line (RAID ctrlId pdId isSoftRaid, or PCH device), it loads
// <root>/lib64/libdiskagent.so and calls one report printer, so that its
// standard output is exactly the report. Linked with the virtual drives'
// interposer, which the loaded library's SG_IO calls reach.
#include "native/libdiskagent/include/diskagent.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Cuts the last two components off the resolved path of the running program, so /tmp/r/bin/report
// gives /tmp/r. Returns an empty string when the link cannot be read.
std::string installRoot() {
    char self[PATH_MAX] = {};
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    std::string path(self, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/'));  // <root>/bin
    return path.substr(0, path.rfind('/'));
}

// Nothing checks the cast: the caller must spell the function type exactly as diskagent.h declares
// it.
template <typename Function>
Function symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(::dlsym(library, name));
}

// True for one or more decimal digits. An empty argument, a sign as in "-1" or a space is refused,
// so strtoul never sees them.
bool digits(const char* text) {
    if (*text == 0) return false;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = installRoot();
    void* library = ::dlopen((root + "/lib64/libdiskagent.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load the library: %s\n", ::dlerror());
        return 1;
    }
    int result = -1;
    if (argc == 5 && std::strcmp(argv[1], "RAID") == 0 && digits(argv[2]) && digits(argv[3]) && digits(argv[4])) {
        auto setMode = symbol<int (*)(uint32_t)>(library, "disk_set_timeout_type");
        auto init = symbol<int (*)(uint32_t, const char*)>(library, "disk_init");
        auto cleanup = symbol<void (*)()>(library, "disk_cleanup");
        // The match is on the exact text: "0" picks the first printer, while "1" and even "00"
        // pick the soft RAID one.
        auto print = symbol<int (*)(uint32_t, uint32_t)>(
            library, std::strcmp(argv[4], "0") == 0 ? "disk_printf_pd_smart_info" : "disk_printf_soft_raid_pd_smart_info");
        // The mode is set before init, so that the vendor library is already loaded on this
        // thread.
        setMode(STORELIB_MODE_CALLER);
        if (init(0, root.c_str()) < 0) {
            std::fprintf(stderr, "cannot initialise the library\n");
            return 1;
        }
        result = print(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                       static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
        cleanup();
    } else if (argc == 3 && std::strcmp(argv[1], "PCH") == 0) {
        auto info = symbol<int (*)(const char*, DISK_PD_DIRECT_INFO_S*)>(library, "disk_get_direct_pd_info");
        auto print =
            symbol<int (*)(const char*, const DISK_PD_DIRECT_INFO_S*)>(library, "disk_printf_direct_pd_smart_info");
        // The record filled by the first call is the input of the printer; a negative result skips
        // the printer and is reported below.
        DISK_PD_DIRECT_INFO_S record{};
        result = info(argv[2], &record);
        if (result >= 0) result = print(argv[2], &record);
    } else {
        std::fprintf(stderr, "usage: RAID ctrlId pdId isSoftRaid | PCH device\n");
        return 1;
    }
    // Messages go to standard error, which keeps standard output to the report alone. Library
    // codes are folded to 0 or 1 because an exit status holds only eight bits: -8004 would come
    // out as 188.
    if (result < 0) std::fprintf(stderr, "printer result %d\n", result);
    return result < 0 ? 1 : 0;
}
