// The install root: the parent of the folder that holds the running program.
// Every path of the system is relative to it.
#pragma once

#include <string>

namespace kelo {

// Absolute path, computed at the first call and fixed for the process.
std::string installRoot();

// "<root>/<relative>".
std::string installPath(const std::string& relative);

// Test seam: points the process at a temporary install root.
void setInstallRootForTest(const std::string& root);

}  // namespace kelo
