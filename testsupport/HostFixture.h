// A throw-away host tree for the collectors' tests: sys/, proc/, dev/ and
// etc/ below one temporary folder, with helpers that lay out PCI devices and
// block devices the way sysfs links them. Point the collectors at it with
// HostPaths::setRootsForTest(fixture.roots()), or storageRoots() inside a
// test namespace whose private /dev holds the drive nodes.
#pragma once

#include "lib/Linux/BaseLibManage/HostPaths.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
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

// The files of one network interface's sysfs folder; an empty text writes
// no file.
struct NetFiles {
    std::string address = "00:00:5e:00:53:01";  // documentation range
    std::string mtu = "1500";
    std::string operstate = "up";
    std::string devPort = "0";
    std::string devId = "0x0";
};

// The files of a SCSI host's scsi_host/<host> folder; an empty text writes
// no file.
struct ScsiHostFiles {
    std::string uniqueId = "1";
    std::string emMessage;
    std::string boardTracer;
    std::string versionFw;
    std::string version;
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
    Linux::HostRoots roots() const { return {sys(), proc(), dev(), etc()}; }
    // sys and proc of the fixture; /dev and /etc stay the process's own.
    Linux::HostRoots storageRoots() const { return {sys(), proc(), "/dev", "/etc"}; }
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

    // ---- storage

    // <deviceDir>/driver linked to the PCI driver, whose module link leads
    // to sys/module/<name> with its version file.
    void linkDriverModule(const std::string& deviceDir, const std::string& name, const std::string& version) const {
        linkDriver(deviceDir, name);
        write("sys/module/" + name + "/version", version + "\n");
        if (!std::filesystem::is_symlink(std::filesystem::path(root_) / "sys/bus/pci/drivers" / name / "module"))
            link("sys/module/" + name, "sys/bus/pci/drivers/" + name + "/module");
    }
    // The SCSI host <deviceDir>/[<port>/]<host> ("ata1", "host0"; no port
    // for a SAS controller's host) and its scsi_host/<host> files. Returns
    // the host folder.
    std::string addScsiHost(const std::string& deviceDir, const std::string& port, const std::string& host,
                            const ScsiHostFiles& files = {}) const {
        const std::string dir = deviceDir + (port.empty() ? "" : "/" + port) + "/" + host;
        const std::string attributes = dir + "/scsi_host/" + host;
        mkdir(attributes);
        for (const auto& [file, content] :
             {std::pair{"unique_id", files.uniqueId}, std::pair{"em_message", files.emMessage},
              std::pair{"board_tracer", files.boardTracer}, std::pair{"version_fw", files.versionFw},
              std::pair{"version", files.version}}) {
            if (!content.empty()) write(attributes + "/" + file, content + "\n");
        }
        return dir;
    }
    // The block device's device link to its SCSI device folder, and that
    // folder's state file ("running", "offline").
    void setBlockDeviceState(const std::string& blockDir, const std::string& scsiDeviceDir,
                             const std::string& state) const {
        if (!std::filesystem::is_symlink(std::filesystem::path(root_) / blockDir / "device"))
            link(scsiDeviceDir, blockDir + "/device");
        write(scsiDeviceDir + "/state", state + "\n");
    }
    void writeMdstat(const std::string& text) const { write("proc/mdstat", text); }
    void writeDiskstats(const std::string& text) const { write("proc/diskstats", text); }

    // ---- network devices

    // An interface folder <deviceDir>/net/<name> with its files; with class
    // net in the fixture form also its link sys/class/net/<name>.
    std::string addNet(const std::string& deviceDir, const std::string& name, const NetFiles& files = {}) const {
        const std::string dir = deviceDir + "/net/" + name;
        mkdir(dir);
        for (const auto& [file, content] : {std::pair{"address", files.address}, std::pair{"mtu", files.mtu},
                                            std::pair{"operstate", files.operstate},
                                            std::pair{"dev_port", files.devPort}, std::pair{"dev_id", files.devId}}) {
            if (!content.empty()) write(dir + "/" + file, content + "\n");
        }
        if (!classNetLinked()) link(dir, "sys/class/net/" + name);
        return dir;
    }
    // <deviceDir>/net/<name> as a link to the real interface of the calling
    // thread's network namespace (a test inside inNamespace).
    void linkNet(const std::string& deviceDir, const std::string& name) const {
        const std::filesystem::path real = std::filesystem::canonical("/sys/class/net/" + name);
        mkdir(deviceDir + "/net");
        std::filesystem::create_directory_symlink(real, std::filesystem::path(root_) / deviceDir / "net" / name);
    }
    // <deviceDir>/driver, a link to sys/bus/pci/drivers/<name>.
    void linkDriver(const std::string& deviceDir, const std::string& name) const {
        mkdir("sys/bus/pci/drivers/" + name);
        link("sys/bus/pci/drivers/" + name, deviceDir + "/driver");
    }
    // The link <virtualFunction>/physfn to its physical function.
    void linkPhysfn(const std::string& virtualFunction, const std::string& physicalFunction) const {
        link(physicalFunction, virtualFunction + "/physfn");
    }
    // The child device <deviceDir>/virtio<index>, which holds the interface
    // of a virtio function (addNet on it).
    std::string addVirtio(const std::string& deviceDir, int index) const {
        const std::string dir = deviceDir + "/virtio" + std::to_string(index);
        mkdir(dir);
        return dir;
    }
    // sys/devices/platform/ZRVK00C2:0<index>, an integrated port.
    std::string addPlatformPort(int index) const {
        const std::string dir = "sys/devices/platform/ZRVK00C2:0" + std::to_string(index);
        mkdir(dir);
        return dir;
    }
    // proc/driver/<driver>/crdump/<bdf> holding the dump text.
    void addCrdump(const std::string& driver, const std::string& bdf, const std::string& dump) const {
        write("proc/driver/" + driver + "/crdump/" + bdf, dump);
    }

    // sys/class/net and sys/devices/virtual/net linked whole to the real ones
    // of the calling thread's network namespace, so that interfaces made
    // later show; or, without this call, fixture folders (addVirtualNet).
    void linkClassNetToNamespace() const {
        for (const char* dir : {"sys/class/net", "sys/devices/virtual/net"}) {
            const std::filesystem::path path = std::filesystem::path(root_) / dir;
            if (std::filesystem::exists(path, ignored_)) throw std::logic_error(std::string(dir) + " is a fixture");
            std::filesystem::create_directories(path.parent_path());
            std::filesystem::create_directory_symlink(std::string("/") + dir, path);
        }
    }
    // A virtual interface sys/devices/virtual/net/<name> and its link in
    // sys/class/net, in the fixture form.
    std::string addVirtualNet(const std::string& name, const NetFiles& files = {}) const {
        if (classNetLinked()) throw std::logic_error("sys/class/net is linked to the namespace");
        NetFiles own = files;
        own.devPort.clear();
        own.devId.clear();
        const std::string dir = "sys/devices/virtual/net/" + name;
        addNet("sys/devices/virtual", name, own);
        return dir;
    }
    // A bond: a virtual interface with bonding/slaves, mode and miimon.
    std::string addBond(const std::string& name, const std::vector<std::string>& slaves,
                        const std::string& mode = "active-backup 1", const std::string& miimon = "100") const {
        const std::string dir = addVirtualNet(name);
        std::string list;
        for (const auto& slave : slaves) list += (list.empty() ? "" : " ") + slave;
        write(dir + "/bonding/slaves", list + "\n");
        write(dir + "/bonding/mode", mode + "\n");
        write(dir + "/bonding/miimon", miimon + "\n");
        return dir;
    }

private:
    bool classNetLinked() const {
        return std::filesystem::is_symlink(std::filesystem::path(root_) / "sys/class/net", ignored_);
    }

    std::string root_;
    mutable std::error_code ignored_;
};

}  // namespace kelo::test
