// The probe program (tests/opticmod_probe, on the built libopticmod.so) run
// inside a test namespace with the ethtool shim preloaded, answering for
// the interfaces of a shim folder.
#pragma once

#include "native/libopticmod/include/opticmod.h"
#include "native/libopticmod/tests/RecordHex.h"
#include "sim/optics/ModuleImages.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo::test {

class ShimFolder {
public:
    void module(const std::string& interface, const std::string& image) const { write(interface + ".bin", image); }
    void link(const std::string& interface, const std::string& settings) const { write(interface + ".link", settings); }
    // The requests the shim answered, one line each.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.file("requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearRequests() const { std::remove(dir_.file("requests.log").c_str()); }
    const std::string& path() const { return dir_.path(); }

private:
    void write(const std::string& name, const std::string& content) const {
        std::ofstream out(dir_.file(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    TempDir dir_{"/tmp/kelo-optics-"};
};

// The sanitizers' run time first, as they require, then the shim.
inline std::string shimPreload() {
    std::string maps = readText("/proc/self/maps");
    std::string list;
    for (const char* runtime : {"/libasan.so", "/libtsan.so", "/libubsan.so"}) {
        const size_t at = maps.find(runtime);
        if (at == std::string::npos) continue;
        const size_t start = maps.rfind(' ', at) + 1;
        const size_t end = maps.find('\n', at);
        list += maps.substr(start, end - start) + ":";
    }
    return list + TempInstallRoot::buildDir() + "/sim/optics/libkelo_optics_shim.so";
}

// The probe's printed lines; empty when it did not run through.
inline std::vector<std::string> runProbe(const ShimFolder* shim, const std::vector<std::string>& arguments) {
    if (shim != nullptr) {
        ::setenv("KELO_OPTICS_SHIM", shim->path().c_str(), 1);
        ::setenv("LD_PRELOAD", shimPreload().c_str(), 1);
    }
    std::vector<std::string> command{TempInstallRoot::buildDir() + "/tests/opticmod_probe"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto [status, output] = runToolOutput(command);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("KELO_OPTICS_SHIM");
    std::vector<std::string> lines;
    if (status != 0) {
        ADD_FAILURE() << "opticmod_probe exited with " << status;
        return lines;
    }
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct ProbedInfo {
    int code = 1;
    SffInfoStruct info{};
    SffArgStruct request{};
};

// A request of the kind the binding builds: names, and the hints of a
// previous read when there was one.
inline SffArgStruct probeRequest(const std::string& interface, const std::string& driver) {
    SffArgStruct request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.sff_type.dev_name, SFF_NAME_LEN, "%s", interface.c_str());
    std::snprintf(request.sff_type.drv_name, SFF_NAME_LEN, "%s", driver.c_str());
    return request;
}

inline ProbedInfo probeInfo(const ShimFolder& shim, const SffArgStruct& request) {
    ProbedInfo probed;
    const auto lines = runProbe(&shim, {"info", recordHex(&request, sizeof request)});
    if (lines.size() != 3 || !recordFromHex(lines[1], &probed.info, sizeof probed.info) ||
        !recordFromHex(lines[2], &probed.request, sizeof probed.request)) {
        ADD_FAILURE() << "unexpected probe output";
        return probed;
    }
    probed.code = std::stoi(lines[0]);
    return probed;
}

// A test world with the veth end "va" the probe reads.
inline TestNamespace opticsNamespace() {
    TestNamespaceOptions options;
    options.veths = {TestVeth{"va", "vb"}};
    return TestNamespace(options);
}

}  // namespace kelo::test
