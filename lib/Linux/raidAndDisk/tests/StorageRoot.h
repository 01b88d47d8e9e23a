// A temporary install root for the storage binding: the built libdiskagent.so
// in lib64, the fake vendor libraries copied in where a test wants them, the
// fake's scenario and command log.
#pragma once

#include "testsupport/ChannelTestSupport.h"
#include "testsupport/TempInstallRoot.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>

namespace kelo::test {

class StorageRoot {
public:
    explicit StorageRoot(bool withData = false) : root_(withData) { root_.installLibrary("libdiskagent.so"); }

    TempInstallRoot& root() { return root_; }
    const TempInstallRoot& root() const { return root_; }
    const std::string& path() const { return root_.path(); }

    // Copies the fake built as `built` into <root>/<folder>/<as>.
    void installFake(const std::string& built, const std::string& folder = "lib64", const std::string& as = "") {
        namespace fs = std::filesystem;
        const fs::path from = fs::path(TempInstallRoot::buildDir()) / "sim/storelib" / built;
        const fs::path to = fs::path(path()) / folder / (as.empty() ? built : as);
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }

    void scenario(const nlohmann::json& value) { root_.write("config/fake_storelib.json", value.dump()); }
    std::string fakeLog() const { return root_.exists("log/fake_storelib.log") ? root_.read("log/fake_storelib.log") : ""; }

    static size_t count(const std::string& text, const std::string& pattern) {
        const std::regex re(pattern);
        return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
    }

private:
    TempInstallRoot root_;
};

}  // namespace kelo::test
