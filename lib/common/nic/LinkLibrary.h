// One native link library as its binding holds it: the process-wide handle
// (empty until loaded; a loaded library stays loaded until the process ends)
// and the lock that every call into it takes for exactly that call.
//
// Every outcome reaches the caller as a plain value: a code call gives the
// export's code, NOT_LOADED without a library and the caller's "raised" code
// when the library lacks the export; a record call gives the record the
// library filled when it answered 0, else nothing.
#pragma once

#include "lib/common/foundation/log/Log.h"

#include <cstdint>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class LinkLibrary {
public:
    static constexpr int NOT_LOADED = 1;
    static constexpr int CALL_RAISED = 127;

    enum class Load { Already, Absent, Loaded, Failed };

    // name: how log lines call the library ("OAM", "MeshDetect").
    explicit LinkLibrary(std::string_view name) : name_(name) {}
    LinkLibrary(const LinkLibrary&) = delete;
    LinkLibrary& operator=(const LinkLibrary&) = delete;

    void lockAcquire() { mutex_.lock(); }
    void lockRelease() { mutex_.unlock(); }

    void* handle();
    // Keeps a handle only while none is set; false when one already was.
    bool setHandle(void* handle);

    // Loads the file by its path unless a handle is set; why tells what the
    // loader said on failure.
    Load load(const std::string& path, std::string& why);

    // The export's code for the arguments; NOT_LOADED without a library,
    // raised when the export is missing (missing is set then).
    template <class... A>
    int code(const char* symbol, int raised, bool& missing, A... args) {
        missing = false;
        std::lock_guard lock(mutex_);
        if (handle_ == nullptr) return NOT_LOADED;
        const auto call = reinterpret_cast<int (*)(A...)>(::dlsym(handle_, symbol));
        if (call == nullptr) {
            missing = true;
            return raised;
        }
        return call(args...);
    }

    // Calls a record export (arguments, then the record's address) into a
    // zeroed record. result is the export's code, NOT_LOADED or CALL_RAISED;
    // the record only when it was 0.
    template <class Record, class... A>
    std::optional<Record> record(const char* symbol, int& result, A... args) {
        Record filled{};
        std::lock_guard lock(mutex_);
        if (handle_ == nullptr) {
            result = NOT_LOADED;
            return std::nullopt;
        }
        const auto call = reinterpret_cast<int (*)(A..., Record*)>(::dlsym(handle_, symbol));
        if (call == nullptr) {
            result = CALL_RAISED;
            return std::nullopt;
        }
        result = call(args..., &filled);
        if (result != 0) return std::nullopt;
        return filled;
    }

    // Calls an export without arguments or result; false when none ran.
    bool plain(const char* symbol, bool& missing);

    // code() and record() for a port, a failure of the library logged with
    // the port's index and the code (failure: "...%s...%s."), after the lock
    // is released. Without a library they fail quietly.
    template <class... A>
    int loggedCode(const char* symbol, std::string_view failure, int raised, uint32_t ifindex, A... args) {
        bool missing = false;
        const int result = code(symbol, raised, missing, ifindex, args...);
        if (missing) {
            logMissing(symbol);
        } else if (result != 0 && result != NOT_LOADED) {
            log::commonLogger().error(failure, ifindex, result);
        }
        return result;
    }
    template <class Record>
    std::optional<Record> loggedRecord(const char* symbol, std::string_view failure, uint32_t ifindex) {
        int result = 0;
        auto filled = record<Record>(symbol, result, ifindex);
        if (result == CALL_RAISED) {
            logMissing(symbol);
        } else if (result != 0 && result != NOT_LOADED) {
            log::commonLogger().error(failure, ifindex, result);
        }
        return filled;
    }
    void logMissing(const char* symbol) const;

private:
    std::string name_;
    std::mutex mutex_;
    void* handle_ = nullptr;
};

}  // namespace kelo
