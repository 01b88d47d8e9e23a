// A throw-away host tree for the collectors' tests: sys/, proc/, dev/ and
// etc/ below one temporary folder, with helpers that lay out PCI devices and
// block devices the way sysfs links them. Point the collectors at it with
// HostPaths::setRootsForTest(fixture.roots()) (or only some of the roots).
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <stdlib.h>

namespace kelo::test {

// The descriptors this process holds open, for tests that a collector closes
// what it opened.
inline int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// The files of one PCI device.
struct PciFiles {
    std::string cls = "0x020000";
    std::string vendor = "0x8086";
    std::string device = "0x1521";
    std::string subsystemVendor = "0x8086";
    std::string subsystemDevice = "0x0001";
    std::string numaNode = "0";
};

class HostFixture {
public:
    HostFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-host-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = std::filesystem::canonical(pattern).string();
        for (const char* d : {"sys/bus/pci/devices", "sys/devices", "sys/block", "proc", "dev", "etc"})
            std::filesystem::create_directories(root_ + "/" + d);
    }
    ~HostFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    HostFixture(const HostFixture&) = delete;
    HostFixture& operator=(const HostFixture&) = delete;

    const std::string& root() const { return root_; }
    std::string sys() const { return root_ + "/sys"; }
    std::string proc() const { return root_ + "/proc"; }
    std::string dev() const { return root_ + "/dev"; }
    std::string etc() const { return root_ + "/etc"; }

    // <root>/<relative>, with its folders made.
    void write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path p = std::filesystem::path(root_) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void mkdir(const std::string& relative) const {
        std::filesystem::create_directories(std::filesystem::path(root_) / relative);
    }
    void remove(const std::string& relative) const {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(root_) / relative, ignored);
    }
    // A relative link at <root>/<linkRelative> to <root>/<targetRelative>.
    void link(const std::string& targetRelative, const std::string& linkRelative) const {
        const std::filesystem::path link = std::filesystem::path(root_) / linkRelative;
        std::filesystem::create_directories(link.parent_path());
        const auto target =
            std::filesystem::relative(std::filesystem::path(root_) / targetRelative, link.parent_path());
        std::filesystem::create_directory_symlink(target, link);
    }

    // A PCI device below the root bus by the chain of addresses from the
    // root port down to it: sys/devices/<bus>/<a>/<b>/…, its files, and the
    // link sys/bus/pci/devices/<last>. Returns the device folder (relative).
    std::string addPci(const std::string& bus, const std::vector<std::string>& chain, const PciFiles& files = {}) const {
        std::string dir = "sys/devices/" + bus;
        for (const auto& a : chain) dir += "/" + a;
        write(dir + "/class", files.cls + "\n");
        write(dir + "/vendor", files.vendor + "\n");
        write(dir + "/device", files.device + "\n");
        write(dir + "/subsystem_vendor", files.subsystemVendor + "\n");
        write(dir + "/subsystem_device", files.subsystemDevice + "\n");
        write(dir + "/numa_node", files.numaNode + "\n");
        const std::string linkPath = "sys/bus/pci/devices/" + chain.back();
        if (!std::filesystem::exists(std::filesystem::path(root_) / linkPath, ignored_)) link(dir, linkPath);
        return dir;
    }
    // A block device at <deviceDir>/block/<name> and its link sys/block/<name>.
    std::string addBlock(const std::string& deviceDir, const std::string& name) const {
        const std::string dir = deviceDir + "/block/" + name;
        mkdir(dir);
        link(dir, "sys/block/" + name);
        return dir;
    }

private:
    std::string root_;
    mutable std::error_code ignored_;
};

}  // namespace kelo::test
