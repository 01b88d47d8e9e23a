// Stand-ins for host tools: small shell scripts in a temporary folder put in
// front of the command runner's search path while the object lives, so a
// collector runs "lspci" or "mount" and meets the script.
#pragma once

#include "lib/common/foundation/process/CommandManage.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace kelo::test {

class FakeTools {
public:
    FakeTools() : saved_(CommandManage::toolSearchPath()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-tools-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = std::filesystem::canonical(pattern).string();
        std::vector<std::string> path{dir_};
        path.insert(path.end(), saved_.begin(), saved_.end());
        CommandManage::setToolSearchPath(path);
    }
    ~FakeTools() {
        CommandManage::setToolSearchPath(saved_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    const std::string& dir() const { return dir_; }

    // A tool whose body is a /bin/sh script.
    void add(const std::string& name, const std::string& body) const {
        const std::string path = dir_ + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << "#!/bin/sh\n" << body << "\n";
        }
        ::chmod(path.c_str(), 0755);
    }
    // A tool that prints the text and exits with the status.
    void addPrinting(const std::string& name, const std::string& output, int status = 0) const {
        const std::string data = dir_ + "/" + name + ".out";
        {
            std::ofstream out(data, std::ios::trunc | std::ios::binary);
            out << output;
        }
        add(name, "cat '" + data + "'\nexit " + std::to_string(status));
    }

private:
    std::vector<std::string> saved_;
    std::string dir_;
};

}  // namespace kelo::test
