// DiskHealth: prints the SMART report of one drive on standard output and
// nothing else; the drive collector runs it and parses the text.
//   DiskHealth RAID ctrlId pdId isSoftRaid
//   DiskHealth PCH device
#pragma once

#include <chrono>

namespace kelo::DiskHealth {

// How long the main thread waits for the worker.
inline constexpr std::chrono::milliseconds WAIT_TIME{std::chrono::seconds(60)};

// 0 when the report was printed, 1 otherwise. A worker still printing after
// the wait is abandoned: standard output is flushed and the process ends at
// once, so the worker cannot run into destroyed statics.
int main(int argc, char** argv, std::chrono::milliseconds wait = WAIT_TIME);

}  // namespace kelo::DiskHealth
