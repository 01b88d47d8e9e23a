// The replay driver every fuzz target shares (ReplayDriver.cpp) runs a target
// without libFuzzer: every file of the corpus folders given on the command
// line, then a fixed number of deterministic mutations of them. Each fuzz
// folder supplies the tokens its mutations insert, the pieces its parsers
// care about.
#pragma once

#include <string>
#include <vector>

namespace kelo::fuzz {

const std::vector<std::string>& replayTokens();

}  // namespace kelo::fuzz
