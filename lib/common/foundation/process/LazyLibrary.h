// A shared library opened when a feature first needs it rather than at the
// program's start. Upgrades, transfers and log collection bring OpenPGP,
// SSH, zip and tar libraries with their own dependencies (several MiB
// resident in all); a collector service that never upgrades never maps them.
//
// Calls go through KELO_LAZY_CALL, which resolves the symbol once per call
// site. The library's header still declares every function, so each call is
// type-checked against it; only the link to the library is gone.
#pragma once

#include <mutex>
#include <string>

namespace kelo {

class LazyLibrary {
public:
    // soname: the file name the dynamic linker would look up (libzip.so.4).
    explicit LazyLibrary(std::string soname) : soname_(std::move(soname)) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // True once the library is open. A library that cannot be opened is
    // logged once with the loader's reason, and tried again at the next call.
    bool load();
    // The loader's reason for the last failed load (it names the library);
    // empty after a good one.
    std::string error() const;
    // The symbol, the library opened first. A library or symbol that is
    // missing ends the program as the dynamic linker does at start for a
    // program linked to it: the build named both, so the install is broken.
    void* symbol(const char* name);


private:
    const std::string soname_;
    mutable std::mutex mutex_;
    void* handle_ = nullptr;
    std::string error_;
    bool logged_ = false;
};

}  // namespace kelo

// The function fn of the library, with the type of its declaration.
#define KELO_LAZY_CALL(library, fn)                                                              \
    ([]() -> decltype(&::fn) {                                                                    \
        static const auto resolved = reinterpret_cast<decltype(&::fn)>((library).symbol(#fn));    \
        return resolved;                                                                          \
    }())
