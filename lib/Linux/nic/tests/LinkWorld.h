// What the binding tests of the link libraries share: a test install root
// with the library file under test in lib64/, programs run in a test
// namespace through "ip netns exec", and the VLAN 4094 stand-in interface.
#pragma once

#include "testsupport/ChannelTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// A field of the agent's mirror of a library record (kelo::record) lies
// exactly as in the library's own header (::record).
#define NICTEST_SAME_FIELD(record, field)                                       \
    static_assert(offsetof(kelo::record, field) == offsetof(::record, field) && \
                  sizeof(kelo::record::field) == sizeof(::record::field))

namespace nictest {

using kelo::ResultPair;
using kelo::Value;
using kelo::test::expectPassed;
using kelo::test::inNamespace;
using kelo::test::NamedNamespace;
using kelo::test::runInChild;
using kelo::test::TempInstallRoot;
using kelo::test::TestNetwork;
using kelo::test::TestVeth;

// Generous: the suites run beside a full CPU load.
constexpr std::chrono::milliseconds BOUND{60000};

template <class Pred>
bool eventually(Pred pred) {
    return kelo::test::eventually(pred, BOUND);
}

// Copies a built file into <root>/lib64 under the name the binding loads.
inline void installAs(const kelo::test::TempInstallRoot& root, const std::string& builtRelative,
                      const std::string& libName) {
    std::filesystem::copy_file(kelo::test::TempInstallRoot::buildDir() + "/" + builtRelative,
                               root.file("lib64/" + libName), std::filesystem::copy_options::overwrite_existing);
}

// A program of the build run in a namespace, its standard input and output
// on pipes.
class NamespaceProgram {
public:
    NamespaceProgram(const NamedNamespace& space, const std::string& builtRelative, std::vector<std::string> arguments)
        : child_(command(space, builtRelative, std::move(arguments)), true) {}

    // The next line it prints; empty at its end or after the bound.
    std::string line() { return child_.readLine(BOUND).value_or(""); }
    std::string ask(const std::string& request) { return child_.writeLine(request) ? line() : ""; }

private:
    static std::vector<std::string> command(const NamedNamespace& space, const std::string& builtRelative,
                                            std::vector<std::string> arguments) {
        std::vector<std::string> all = {"/usr/sbin/ip", "netns", "exec", space.name(),
                                        kelo::test::TempInstallRoot::buildDir() + "/" + builtRelative};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    kelo::test::ChildProcess child_;
};

// The VLAN 4094 interface "<parent>.4094" as the stand-in relay expects it:
// a TAP device with the parent's MAC, up.
inline bool standInVlan(const NamedNamespace& space, const std::string& parent) {
    const auto shown = kelo::test::runToolOutput({"/usr/sbin/ip", "-n", space.name(), "-o", "link", "show", parent});
    const auto at = shown.second.find("link/ether ");
    if (at == std::string::npos) return false;
    const std::string mac = shown.second.substr(at + 11, 17);
    const std::string vlan = parent + ".4094";
    return space.ip({"tuntap", "add", "dev", vlan, "mode", "tap"}) == 0 &&
           space.ip({"link", "set", "dev", vlan, "address", mac}) == 0 &&
           space.ip({"link", "set", "dev", vlan, "up"}) == 0;
}

}  // namespace nictest
