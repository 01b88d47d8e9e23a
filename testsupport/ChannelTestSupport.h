// Helpers for tests that talk over the real request channel: waiting for a
// condition, and running the raw TLS probe as another user.
#pragma once

#include "lib/common/foundation/process/CommandManage.h"
#include "testsupport/TempInstallRoot.h"

#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <thread>

namespace kelo::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs build/tests/kelo_tls_probe (a TLS client that verifies nothing) with
// the request; as the user (and group) when given. [exit status, output].
inline ResultPair runTlsProbe(int port, const std::string& request, const std::optional<std::string>& user = {},
                              const std::optional<std::string>& group = {}, int pieces = 1) {
    Command command;
    if (user) {
        command = {"/usr/bin/setpriv", "--reuid=" + *user, "--regid=" + group.value_or(*user), "--clear-groups"};
    }
    command.push_back(TempInstallRoot::buildDir() + "/tests/kelo_tls_probe");
    command.push_back(std::to_string(port));
    command.push_back(request);
    command.push_back(std::to_string(pieces));
    CommandOptions options;
    options.timeout = 30;
    return CommandManage::execCommand(command, std::nullopt, false, {}, options);
}

}  // namespace kelo::test

namespace kelo {
// Readable failures for result pairs in test assertions.
inline void PrintTo(const ResultPair& pair, std::ostream* out) { *out << toPrintedText(pair.toValue()); }
}  // namespace kelo
