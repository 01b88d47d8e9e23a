/*
 * Reads an AMD kernel driver's version through a DRM library loaded at run time. A query maps the
 * driver name to library names, finds or loads a handle under the process-wide lock and looks up
 * four functions. It then opens the device, reads the version, frees the record and closes the
 * descriptor, in that order. Failures to load, look up, open or read are logged and give an empty
 * result; a driver name that matches no key gives one silently.
 */
#include "lib/Linux/GPU/GpuCLib.h"

#include "lib/Linux/HostGuard/HostGuard.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"

#include <cstring>
#include <dlfcn.h>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

using DrmOpen = int (*)(const char* name, const char* busid);
using DrmGetVersion = AmdVersionRecord* (*)(int fd);
using DrmFreeVersion = void (*)(AmdVersionRecord* version);
using DrmClose = int (*)(int fd);

// The loaded library, one per process; mutexLock serialises the load and
// every call into it.
struct Library {
    std::mutex mutexLock;
    // Handles stay loaded for the life of the process. Keying by name keeps a library set by a
    // test apart from the system's one.
    std::map<std::string, void*> handles;  // by library name
    // Empty means that the names of LIB_DICT are used.
    std::string nameForTest;
};

Library& library() {
    static Library l;
    return l;
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& GpuCLib::LIB_DICT() {
    static const std::map<std::string, std::vector<std::string>> dict{{"amd", {"libdrm_amdgpu.so.1"}}};
    return dict;
}

void GpuCLib::setLibraryNameForTest(std::string name) {
    if (!HostGuard::inTestBuild()) return;
    std::lock_guard lock(library().mutexLock);
    library().nameForTest = std::move(name);
}

std::optional<std::string> GpuCLib::getDriverVersion() {
    const std::string lowered = text::lower(driverName_);
    const std::vector<std::string>* names = nullptr;
    for (const auto& [key, list] : LIB_DICT()) {
        // The key is matched as a substring, so "amdgpu" and "amdgpu-pro" both select the "amd"
        // list.
        if (text::contains(lowered, key)) {
            names = &list;
            break;
        }
    }
    if (!names) return std::nullopt;

    Library& lib = library();
    // Held until the return, so the handle map, the test name and the whole open, read and close
    // sequence are covered.
    std::lock_guard lock(lib.mutexLock);
    void* handle = nullptr;
    for (const std::string& soname : *names) {
        const std::string name = lib.nameForTest.empty() ? soname : lib.nameForTest;
        auto it = lib.handles.find(name);
        if (it == lib.handles.end()) {
            void* loaded = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!loaded) {
                // Copied at once: the next dl call (the logger may make one) frees it.
                const char* text = ::dlerror();
                const std::string why = text ? text : "unknown error";
                logger().error("Failed to load %s: %s", name, why);
                // A failed load is not stored, so the next query tries it again.
                continue;
            }
            it = lib.handles.emplace(name, loaded).first;
        }
        handle = it->second;
        break;
    }
    if (!handle) return std::nullopt;

    const auto open = reinterpret_cast<DrmOpen>(::dlsym(handle, "drmOpen"));
    const auto getVersion = reinterpret_cast<DrmGetVersion>(::dlsym(handle, "drmGetVersion"));
    const auto freeVersion = reinterpret_cast<DrmFreeVersion>(::dlsym(handle, "drmFreeVersion"));
    const auto close = reinterpret_cast<DrmClose>(::dlsym(handle, "drmClose"));
    if (!open || !getVersion || !freeVersion || !close) {
        logger().error("The DRM library lacks drmOpen, drmGetVersion, drmFreeVersion or drmClose.");
        return std::nullopt;
    }
    // The device is opened by driver name with no bus id. On failure there is no record or
    // descriptor to release yet.
    const int fd = open(driverName_.c_str(), nullptr);
    if (fd < 0) {
        logger().error("Failed to open the DRM device of driver %s.", driverName_);
        return std::nullopt;
    }
    std::optional<std::string> version;
    AmdVersionRecord* record = getVersion(fd);
    if (!record) {
        logger().error("Failed to get the version of driver %s.", driverName_);
    } else {
        // Copied into a string before the record is freed: 3, 49 and 0 become "3.49.0".
        version = std::to_string(record->version_major) + "." + std::to_string(record->version_minor) + "." +
                  std::to_string(record->version_patchlevel);
        // The name is cut at name_len or an earlier terminator. The test for a positive length
        // matters because a negative one would become a huge size_t.
        const std::string name = record->name && record->name_len > 0
                                     ? std::string(record->name, ::strnlen(record->name, static_cast<size_t>(record->name_len)))
                                     : std::string();
        logger().debug("driver name :%s, version:%s", name, *version);
    }
    // Reached with a null record too, on which drmFreeVersion does nothing, so the descriptor is
    // closed on both paths. Here close is the library's drmClose, not the system call.
    freeVersion(record);
    close(fd);
    return version;
}

}  // namespace kelo::Linux
