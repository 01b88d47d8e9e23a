// A temporary folder removed with everything in it at the end of the test.
// The prefix is kept short by the tests that bind a Unix socket in it, whose
// path may not exceed 107 bytes.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace kelo::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "/tmp/kelo-") {
        std::string pattern = prefix + "XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kelo::test
