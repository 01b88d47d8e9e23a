// The host of the SMART log suites: the drive host with a virtual SAS disk
// behind the first controller's drive 10 (its command log kept), the slot
// labels a test chooses, and the library up.
#pragma once

#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kelo::Linux::test {

// A log page of `length` parameter bytes after its 4-byte header.
inline std::string logPage(uint8_t code, size_t length) {
    std::string hex;
    // Two hex digits and the terminating zero fit; put masks its argument to one byte, which keeps
    // the output at two digits.
    char two[4];
    const auto put = [&](unsigned byte) {
        std::snprintf(two, sizeof two, "%02x", byte & 0xFF);
        hex += two;
    };
    put(code);
    put(0);
    // The length goes in high byte first: 300 is 0x012c, so page 0x0d starts with 0d00012c. Two
    // bytes limit it to 65535.
    put(static_cast<unsigned>(length >> 8));
    put(static_cast<unsigned>(length));
    // Each parameter byte holds its own position modulo 256, so a test can tell from the content
    // where a piece of the page came from.
    for (size_t i = 0; i < length; ++i) put(static_cast<unsigned>(i));
    return hex;
}

class SmartLogHost : public DrivesHost {
protected:
    void SetUp() override {
        DrivesHost::SetUp();
        // Replaces the storage roots that the base SetUp had chosen.
        HostPaths::setRootsForTest(host.roots());
        // The callback captures this fixture and must not be called after it is gone. The mutex
        // guards the labels against a setLabel call on another thread.
        kelo::Drives::setSilkScreenLookup([this](const std::string& id) -> std::optional<std::string> {
            std::lock_guard lock(labelMutex_);
            const auto it = labels_.find(id);
            if (it == labels_.end()) return std::nullopt;
            return it->second;
        });
        setLabel(DRIVE_A0, "Disk0");
        const nlohmann::json drive{{"vdrive", "scsi"},
                                   {"log", root.file("log/vdrive.log")},
                                   {"vendor", "VDSAS"},
                                   {"product", "VD-SAS-1200"},
                                   {"revision", "A001"},
                                   {"serial", "VDA0001"},
                                   {"blocks", 1953525168},
                                   {"blockSize", 512},
                                   {"logPages", {{"0d", logPage(0x0d, 300)}, {"30", logPage(0x30, 2000)}}}};
        // Replaces the scenario of the drive host with the same replies plus the virtual disk, and
        // has to be written before the library starts. Controller LIB_A with device 10 makes it
        // the disk of DRIVE_A0.
        root.write("config/fake_storelib.json",
                   nlohmann::json{{"libstorelibir.so",
                                   {{"controllers", 2},
                                    {"replies", driveReplies()},
                                    {"drives", {{{"ctrl", LIB_A}, {"pd", 10}, {"drive", drive}}}}}}}
                       .dump());
        startLibrary();
    }

    void setLabel(const std::string& id, std::optional<std::string> label) {
        // An empty optional removes the label, after which the lookup finds nothing for that
        // drive.
        std::lock_guard lock(labelMutex_);
        if (label) labels_[id] = *label;
        else labels_.erase(id);
    }

    // The drive's commands since the last call: [CDB hex, transfer length].
    std::vector<std::pair<std::string, int>> driveCommands() {
        std::vector<std::pair<std::string, int>> out;
        if (!root.exists("log/vdrive.log")) return out;
        std::istringstream text(root.read("log/vdrive.log"));
        for (std::string line; std::getline(text, line);) {
            // A line holding "cdb=4d00 len=512" gives the pair 4d00 and 512; lines without both
            // fields are skipped.
            const size_t cdb = line.find("cdb=");
            const size_t len = line.find(" len=");
            if (cdb == std::string::npos || len == std::string::npos) continue;
            out.emplace_back(line.substr(cdb + 4, line.find(' ', cdb) - cdb - 4), std::stoi(line.substr(len + 5)));
        }
        // Deleting the log is what limits the next call to newer commands.
        std::filesystem::remove(root.file("log/vdrive.log"));
        return out;
    }

private:
    std::mutex labelMutex_;
    std::map<std::string, std::string> labels_;
};

}  // namespace kelo::Linux::test
