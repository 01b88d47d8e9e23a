// Keeps the build's test programs away from the real host's dangerous files:
// a test that forgot to redirect a path must fail, not arm the host's
// watchdog or take a page of the test machine's memory out of use.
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

}  // namespace kelo::HostGuard
