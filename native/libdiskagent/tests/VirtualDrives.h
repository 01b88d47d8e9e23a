// Virtual drives for the direct-disk tests: the fixtures of sim/vdrive, a
// drive file opened by descriptor, and the drive's command log.
#pragma once

#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelo::test {

inline nlohmann::json driveFixture(const std::string& name) {
    std::ifstream in(TempInstallRoot::sourceDir() + "/sim/vdrive/fixtures/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// Debian's smartctl over the virtual drives of this /dev: the ioctl
// interposer preloaded into it. Its standard output.
inline std::string smartctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/env",
                                        "LD_PRELOAD=" + TempInstallRoot::buildDir() + "/sim/vdrive/libkelo_vdrive_preload.so",
                                        "/usr/sbin/smartctl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runToolOutput(command).second;
}

// The rows of an ATA attribute table, smartctl's or the report's (both
// have ten columns, RAW_VALUE last): each id with its raw text, in order.
inline std::vector<std::pair<int, std::string>> attributeTableRows(const std::string& table) {
    std::vector<std::pair<int, std::string>> rows;
    std::istringstream lines(table);
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("RAW_VALUE") != std::string::npos) {
            inTable = true;
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (!inTable || words.size() < 10) continue;
        std::string raw = words[9];
        for (size_t i = 10; i < words.size(); ++i) raw += " " + words[i];
        rows.emplace_back(std::stoi(words[0]), raw);
    }
    return rows;
}

// The first word of each RAW_VALUE in smartctl's attribute table, by id.
inline std::map<int, std::string> smartctlRawValues(const std::string& attributeTable) {
    std::map<int, std::string> raw;
    for (const auto& [id, text] : attributeTableRows(attributeTable)) raw[id] = text.substr(0, text.find(' '));
    return raw;
}

// The command log's CDBs in order.
inline std::vector<std::string> loggedCdbs(const std::string& logPath) {
    std::vector<std::string> cdbs;
    std::istringstream lines(readText(logPath));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cdb=", 0) == 0) cdbs.push_back(line.substr(4, line.find(' ') - 4));
    }
    return cdbs;
}

// A drive file in a temporary folder, open read-only for the test.
class DriveFile {
public:
    explicit DriveFile(nlohmann::json fixture) {
        char folder[] = "/tmp/kelo-vdrive-XXXXXX";
        folder_ = ::mkdtemp(folder) != nullptr ? folder : "/tmp";
        log_ = folder_ + "/commands.log";
        path_ = folder_ + "/sdx";
        fixture["log"] = log_;
        std::ofstream(path_) << fixture.dump();
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
    }
    ~DriveFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
        ::unlink(log_.c_str());
        ::rmdir(folder_.c_str());
    }
    DriveFile(const DriveFile&) = delete;
    DriveFile& operator=(const DriveFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    std::vector<std::string> cdbs() const { return loggedCdbs(log_); }
    std::string log() const { return readText(log_); }

private:
    std::string folder_;
    std::string path_;
    std::string log_;
    int fd_ = -1;
};

}  // namespace kelo::test
