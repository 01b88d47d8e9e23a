// A folder a fuzz target writes its files in: made under the run's own
// temporary folder (TMPDIR; run-fuzzer.sh gives every run one and removes
// it, whatever way the run ends) and removed when the process exits.
#pragma once

#include "testsupport/TempDir.h"

#include <filesystem>
#include <string>

namespace kelo::fuzz {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix)
        : folder_((std::filesystem::temp_directory_path() / (prefix + ".")).string()) {}

    std::filesystem::path path() const { return folder_.path(); }

private:
    test::TempDir folder_;
};

}  // namespace kelo::fuzz
