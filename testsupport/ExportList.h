// The names a linker version script makes global, and the names a built
// shared library really defines, for the native libraries' export checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kelo::test {

// The names between "global:" and "local:" of a version script.
inline std::set<std::string> listedExports(const std::string& mapFile) {
    std::ifstream in(mapFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string map = std::regex_replace(text.str(), std::regex("/\\*[\\s\\S]*?\\*/"), "");
    const auto globalAt = map.find("global:");
    const auto localAt = map.find("local:");
    EXPECT_NE(globalAt, std::string::npos);
    EXPECT_NE(localAt, std::string::npos);
    std::set<std::string> names;
    if (globalAt == std::string::npos || localAt == std::string::npos) return names;
    const std::string globals = map.substr(globalAt + 7, localAt - globalAt - 7);
    const std::regex name("[A-Za-z_][A-Za-z0-9_]*");
    for (auto it = std::sregex_iterator(globals.begin(), globals.end(), name); it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

// What `nm -D --defined-only` lists for the library.
inline std::set<std::string> definedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* nm = popen(command.c_str(), "r");
    EXPECT_NE(nm, nullptr);
    if (nm == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, symbol;
        fields >> address >> type >> symbol;
        if (!symbol.empty()) names.insert(symbol);
    }
    EXPECT_EQ(pclose(nm), 0);
    return names;
}

}  // namespace kelo::test
