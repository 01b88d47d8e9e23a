// A temporary install root whose shared-memory segment is this test's alone,
// with the library pointed at it. Removes what the test left in the kernel.
#pragma once

#include "native/libagentutil/include/agentutil.h"
#include "native/libagentutil/src/Internal.h"
#include "testsupport/CacheSegments.h"
#include "testsupport/TempInstallRoot.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace kelo::test {

class CacheTestRoot {
public:
    // withData: the shipped configuration and data files too (a program's root).
    explicit CacheTestRoot(bool withData = false) {
        // No live root shares the key (TempInstallRoot claims it); a segment
        // left by a test that died may still hold it: take another root.
        for (int tries = 0; tries < 20; ++tries) {
            auto candidate = std::make_unique<TempInstallRoot>(withData);
            const std::string bin = candidate->file("bin");
            const key_t key = ftok(bin.c_str(), 1);
            const key_t lockKey = ftok(bin.c_str(), 2);
            if (key >= 0 && shmget(key, 0, 0) < 0 && semget(lockKey, 0, 0) < 0) {
                root_ = std::move(candidate);
                key_ = key;
                lockKey_ = lockKey;
                break;
            }
        }
        if (!root_) throw std::runtime_error("no free shared-memory key");
        agentutil_test_set_project_path(root_->path().c_str());
    }
    ~CacheTestRoot() {
        CacheSegments::removeSegment(root_->file("bin"));
        CacheSegments::removeLock(root_->file("bin"));
        agentutil_test_set_project_path(nullptr);
    }
    CacheTestRoot(const CacheTestRoot&) = delete;
    CacheTestRoot& operator=(const CacheTestRoot&) = delete;

    TempInstallRoot& root() { return *root_; }
    key_t key() const { return key_; }
    int segmentId() const { return shmget(key_, 0, 0); }
    int lockId() const { return semget(lockKey_, 0, 0); }
    void removeSegment() const { CacheSegments::removeSegment(root_->file("bin")); }

private:
    std::unique_ptr<TempInstallRoot> root_;
    key_t key_ = -1;
    key_t lockKey_ = -1;
};

}  // namespace kelo::test
