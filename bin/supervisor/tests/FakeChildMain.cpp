// A stand-in child program for the supervisor's tests. Copied into
// <root>/bin under the name of the program it replaces, it reads
// <root>/config/fake_<name>.json: {"line": first output line (absent: says
// nothing), "delayMs": before the line, "exitAfterMs": ends then (absent:
// runs until killed), "exitCode": its status}. It records its start in
// <root>/log/fake_<name>.starts, one line per start.
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int, char** argv) {
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    const std::string root = kelo::installRoot();
    std::ofstream(root + "/log/fake_" + name + ".starts", std::ios::app) << ::getpid() << "\n";
    kelo::Value settings = kelo::Value::object();
    try {
        if (auto loaded = kelo::JsonFile::load(root + "/config/fake_" + name + ".json")) settings = *loaded;
    } catch (...) {
    }
    if (!settings.is_object()) settings = kelo::Value::object();
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.value("delayMs", 0)));
    if (settings.contains("line") && settings["line"].is_string()) {
        std::printf("%s\n\n", settings["line"].get<std::string>().c_str());
        std::fflush(stdout);
    }
    if (settings.contains("exitAfterMs")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.value("exitAfterMs", 0)));
        return settings.value("exitCode", 0);
    }
    while (true) ::pause();
}
