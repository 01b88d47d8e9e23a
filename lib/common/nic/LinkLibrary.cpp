/*
 * Loads a native library at most once and runs its argument-free exports. One mutex covers the
 * handle and the calls made through it; it is not recursive, so code run under it must not come
 * back into this object.
 */
#include "lib/common/nic/LinkLibrary.h"

#include <sys/stat.h>

namespace kelo {

void* LinkLibrary::handle() {
    std::lock_guard lock(mutex_);
    return handle_;
}

bool LinkLibrary::setHandle(void* handle) {
    std::lock_guard lock(mutex_);
    if (handle_ != nullptr) return false;
    handle_ = handle;
    return true;
}

LinkLibrary::Load LinkLibrary::load(const std::string& path, std::string& why) {
    // Held across the load too: the library's own start-up code runs under
    // the same lock as every later call into it.
    std::lock_guard lock(mutex_);
    if (handle_ != nullptr) return Load::Already;
    struct stat st {};
    // Absent leaves why untouched; only a loader failure fills it.
    if (::stat(path.c_str(), &st) != 0) return Load::Absent;
    // RTLD_NOW resolves functions here, so an unresolved one fails the load rather than a later
    // call.
    void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
        // dlerror may return null, which a std::string must not be built from.
        const char* text = ::dlerror();
        why = text != nullptr ? text : "unknown error";
        return Load::Failed;
    }
    handle_ = loaded;
    return Load::Loaded;
}

void LinkLibrary::logMissing(const char* symbol) const {
    log::commonLogger().error("%s library has no %s.", name_, symbol);
}

bool LinkLibrary::plain(const char* symbol, bool& missing) {
    missing = false;
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr) return false;
    const auto call = reinterpret_cast<void (*)()>(::dlsym(handle_, symbol));
    if (call == nullptr) {
        missing = true;
        return false;
    }
    call();
    return true;
}

}  // namespace kelo
