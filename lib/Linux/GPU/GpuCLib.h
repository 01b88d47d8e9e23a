// The binding of the AMD build of the DRM library, which reads the kernel
// driver's version: loaded once through the system loader by its soname
// (so only from the system's library folders), every call into it under
// one lock, the device descriptor it opens closed after each query.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

// The version record as the library returns it (its native layout).
struct AmdVersionRecord {
    int version_major;
    int version_minor;
    int version_patchlevel;
    int name_len;
    char* name;
    int date_len;
    char* date;
    int desc_len;
    char* desc;
};

class GpuCLib {
public:
    // Library names by a key that the lower-cased driver name contains.
    static const std::map<std::string, std::vector<std::string>>& LIB_DICT();

    explicit GpuCLib(std::string driverName) : driverName_(std::move(driverName)) {}

    // "major.minor.patchlevel" of the kernel driver, or none.
    std::optional<std::string> getDriverVersion();

    // Test build only: the file loaded in place of the system's library.
    static void setLibraryNameForTest(std::string name);

private:
    std::string driverName_;
};

}  // namespace kelo::Linux
