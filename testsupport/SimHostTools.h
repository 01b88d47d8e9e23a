// The host-tool stand-ins of sim/hosttools (nvidia-smi, accelctl,
// dmidecode, lsmod, modprobe, lspci, mdadm, ipmitool, lsscsi, morunadm)
// first on the command runner's search path while the object lives, each
// answering from a scenario this object writes; and the platform script
// setcpufreq.sh and the controller tools arcconf and storcli64 installed
// below an install root, where the agent runs them by fixed paths.
#pragma once

#include "testsupport/FakeTools.h"
#include "testsupport/TempInstallRoot.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo::test {

class SimHostTools {
public:
    static constexpr const char* TOOLS[] = {"nvidia-smi", "accelctl", "dmidecode", "lsmod", "modprobe",
                                            "lspci",      "mdadm",    "ipmitool",  "lsscsi", "morunadm"};
    static constexpr const char* CONTROLLER_TOOLS[] = {"arcconf", "storcli64"};

    SimHostTools() {
        for (const char* tool : TOOLS) link(tool, tools_.dir());
    }

    // The folder of the stand-ins in the source tree, and one of its fixtures.
    static std::string simDir() { return TempInstallRoot::sourceDir() + "/sim/hosttools"; }
    static std::string fixture(const std::string& name) {
        std::ifstream in(simDir() + "/fixtures/" + name, std::ios::binary);
        if (!in) throw std::runtime_error("no fixture " + name);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const std::string& dir() const { return tools_.dir(); }

    // One more stand-in of sim/hosttools on the search path (the maker's
    // NIC tools corvetadm and corvetadm3, nmcli with its connections in
    // scenario/nmcli/state, and the VLAN stand-in ip, which most suites must
    // not find; ip wants write("ip", "procfs", <root>)).
    void addTool(const std::string& tool) const { link(tool, tools_.dir()); }

    // What a call of the tool's case prints and its exit status.
    void answer(const std::string& tool, const std::string& caseName, const std::string& output, int rc = 0) const {
        write(tool, caseName + ".out", output);
        write(tool, caseName + ".rc", std::to_string(rc));
    }
    void answerFixture(const std::string& tool, const std::string& caseName, const std::string& fixtureName,
                       int rc = 0) const {
        answer(tool, caseName, fixture(fixtureName), rc);
    }
    // An exit status alone, no output.
    void fail(const std::string& tool, const std::string& caseName, int rc) const {
        remove(tool, caseName + ".out");
        write(tool, caseName + ".rc", std::to_string(rc));
    }
    void sleepFirst(const std::string& tool, const std::string& caseName, double seconds) const {
        write(tool, caseName + ".sleep", std::to_string(seconds));
    }
    // Extra scenario files (such as modprobe's <module>.creates).
    void write(const std::string& tool, const std::string& file, const std::string& content) const {
        writeIn(tools_.dir(), tool, file, content);
    }
    void remove(const std::string& tool, const std::string& file) const {
        std::error_code ignored;
        std::filesystem::remove(tools_.dir() + "/scenario/" + tool + "/" + file, ignored);
    }
    // The argument lines of every call so far.
    std::vector<std::string> calls(const std::string& tool) const { return readCalls(tools_.dir(), tool); }

    // script/setcpufreq.sh below the install root, answering from
    // script/scenario/setcpufreq/.
    static void installSetCpuFreq(const TempInstallRoot& root) {
        const std::string scriptDir = root.file("script");
        std::filesystem::create_directories(scriptDir);
        link("setcpufreq.sh", scriptDir);
    }
    static void answerSetCpuFreq(const TempInstallRoot& root, const std::string& caseName, const std::string& output,
                                 int rc, const std::string& signal = {}) {
        const std::string scriptDir = root.file("script");
        writeIn(scriptDir, "setcpufreq", caseName + ".out", output);
        writeIn(scriptDir, "setcpufreq", caseName + ".rc", std::to_string(rc));
        if (!signal.empty()) writeIn(scriptDir, "setcpufreq", caseName + ".signal", signal);
    }
    static std::vector<std::string> setCpuFreqCalls(const TempInstallRoot& root) {
        return readCalls(root.file("script"), "setcpufreq");
    }

    // bin/arcconf and bin/storcli64 below the install root, answering from
    // bin/scenario/<tool>/ by the case of their arguments (sim/hosttools'
    // fake_joined_case: "/c0 show nolog" is case "c0-show-nolog").
    static void installControllerTools(const TempInstallRoot& root) {
        const std::string binDir = root.file("bin");
        std::filesystem::create_directories(binDir);
        for (const char* tool : CONTROLLER_TOOLS) link(tool, binDir);
    }
    static void answerControllerTool(const TempInstallRoot& root, const std::string& tool, const std::string& caseName,
                                     const std::string& output, int rc = 0) {
        writeIn(root.file("bin"), tool, caseName + ".out", output);
        writeIn(root.file("bin"), tool, caseName + ".rc", std::to_string(rc));
    }
    static std::vector<std::string> controllerToolCalls(const TempInstallRoot& root, const std::string& tool) {
        return readCalls(root.file("bin"), tool);
    }

private:
    static void link(const std::string& tool, const std::string& dir) {
        std::filesystem::create_symlink(simDir() + "/" + tool, dir + "/" + tool);
    }
    static void writeIn(const std::string& dir, const std::string& tool, const std::string& file,
                        const std::string& content) {
        const std::filesystem::path p = std::filesystem::path(dir) / "scenario" / tool / file;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    static std::vector<std::string> readCalls(const std::string& dir, const std::string& tool) {
        std::vector<std::string> out;
        std::ifstream in(dir + "/scenario/" + tool + ".calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    FakeTools tools_;
};

}  // namespace kelo::test
