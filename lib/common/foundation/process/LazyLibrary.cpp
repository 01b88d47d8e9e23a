#include "lib/common/foundation/process/LazyLibrary.h"

#include "lib/common/foundation/log/Log.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace kelo {

bool LazyLibrary::load() {
    std::lock_guard lock(mutex_);
    if (handle_) return true;
    // Local: the library's symbols stay out of the program's global scope,
    // as they would be behind a linked dependency of ours.
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) {
        error_.clear();
        return true;
    }
    const char* reason = ::dlerror();
    error_ = reason ? reason : "unknown error";
    if (!logged_) {
        logged_ = true;
        log::commonLogger().error("Failed to load a library: %s", error_);
    }
    return false;
}

std::string LazyLibrary::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void* LazyLibrary::symbol(const char* name) {
    if (!load()) {
        std::fprintf(stderr, "error while loading shared libraries: %s\n", error().c_str());
        std::abort();
    }
    // Set once under the lock that load() took; never changed after.
    void* address = ::dlsym(handle_, name);
    if (!address) {
        std::fprintf(stderr, "symbol lookup error: %s: undefined symbol: %s\n", soname_.c_str(), name);
        std::abort();
    }
    return address;
}

}  // namespace kelo
