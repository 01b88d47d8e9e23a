// Keeps the build's test programs away from the real host's dangerous files
// and network configuration: a test that forgot to redirect a path or to
// enter a test namespace must fail, not arm the host's watchdog, take a page
// of the test machine's memory out of use or change its addresses.
//
// Every test program carries a marker (testsupport/TestBuildMarker.cpp,
// linked into each test by kelo_add_test) that the agent's programs lack;
// the guard refuses real paths only where that marker is present.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelo::HostGuard {

// True in a test program of this build.
bool inTestBuild();

// True when this is a test program and the path, with its links resolved,
// lies at or below one of the real host's path prefixes (compared as text,
// so "/dev/watchdog" covers "/dev/watchdog0"). Such a path must not be opened.
bool refused(const std::string& path, std::initializer_list<std::string_view> realPrefixes);

// True when this is a test program and the calling thread's network
// namespace is the one the program started in (or cannot be told): a command
// that changes the network configuration (ip address, link or route changes,
// route, nmcli, dhclient) must not run. Tests run such commands on a thread
// that entered a test namespace.
bool refusedNetworkChange();
// What a refused network change answers in place of the command's output.
inline constexpr std::string_view NETWORK_CHANGE_REFUSED =
    "Refused to change the host's network outside a test namespace.";

// True when this is a test program and the file, with its links resolved,
// does not lie below the fixture /etc root etcRoot, or that root is the real
// /etc: an interface configuration file must not be written there.
bool refusedNetworkConfigWrite(const std::string& path, const std::string& etcRoot);

// True when this is a test program and the resolved program (links
// followed) lies in the host's own system folders: a reboot or shutdown found
// there must not run. The tests' stand-ins live in temporary folders.
bool refusedPowerCommand(const std::string& programPath);

}  // namespace kelo::HostGuard
