// zilctl, the administrator's tool of the Zil service: starts, stops and
// restarts the service through the host's service tool; shows, sets and
// deletes the bmcAsServer rules of zil.ini; shows the bmcAsClient rules and
// switches them all on or off. It edits zil.ini under the file's lock in
// the one text form and leaves the rest to the service, which imports the
// file when its time changes. Messages are single lines on standard output;
// each editing command leaves an audit line in the Zil log. The exit status
// is 0 after every verb.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo::zil {

struct ZilCtl {
    static constexpr const char* PLATFORM_FILE = "config/platform.ini";
    static constexpr const char* INIT_SCRIPT = "/etc/init.d/zil";

    // The program: the exit status.
    static int main(int argc, char** argv);

    // OsType of config/platform.ini; none (printed) when it cannot be read.
    static std::optional<std::string> getOsType();
    // Whether the service runs (another process named zil).
    static bool ifZilExist(const std::string& osType);
    // Runs the list without a shell: its exit code and first output line.
    static std::pair<int, std::string> procCmd(const std::vector<std::string>& command);
    // Every element an address, or with allowNetwork also address/length.
    static bool IPFormatCheck(const Value& list, bool allowNetwork);
};

}  // namespace kelo::zil
