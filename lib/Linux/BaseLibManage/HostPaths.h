// Where the collectors find the host's kernel and system files. The real
// host's /sys, /proc, /dev and /etc serve in production; tests point any of
// them at a fixture tree. Collectors write paths in their host form
// ("/sys/bus/pci/devices/…") and map them here before they touch the disk,
// and map resolved paths back, so that positions in a path mean the same
// with a fixture tree as on the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

struct HostRoots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    std::string dev = "/dev";
    std::string etc = "/etc";
};

class HostPaths {
public:
    // The disk path of a host-form path; other paths unchanged.
    static std::string path(std::string_view hostPath);
    // The host form of a disk path below one of the roots; other paths unchanged.
    static std::string hostForm(std::string_view diskPath);
    // The host form of the fully resolved path; none when it does not exist.
    static std::optional<std::string> resolve(std::string_view hostPath);
    static bool exists(std::string_view hostPath);
    static bool isDirectory(std::string_view hostPath);
    // Names in a directory, sorted; empty when it cannot be read.
    static std::vector<std::string> list(std::string_view hostPath);
    // Host forms of the paths matching a glob pattern (in host form), sorted.
    static std::vector<std::string> glob(std::string_view hostPattern);

    // Test seam: roots below which the host forms are looked up.
    static void setRootsForTest(HostRoots roots);
    static void resetRootsForTest();
};

}  // namespace kelo::Linux
