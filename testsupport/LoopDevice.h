// A loop device over a file of its own, detached when the object goes.
#pragma once

#include "testsupport/TestNamespace.h"

#include <string>

namespace kelo::test {

class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing) {
        auto [status, output] = runToolOutput({"/usr/sbin/losetup", "-f", "--show", backing});
        while (!output.empty() && output.back() == '\n') output.pop_back();
        if (status == 0) path_ = output;
    }
    ~LoopDevice() {
        if (!path_.empty()) runTool({"/usr/sbin/losetup", "-d", path_});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    // The device node ("/dev/loop3"); empty when none could be attached.
    const std::string& path() const { return path_; }
    // The kernel's name for it ("loop3").
    std::string name() const { return path_.substr(path_.find_last_of('/') + 1); }

private:
    std::string path_;
};

}  // namespace kelo::test
