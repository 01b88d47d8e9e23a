/*
 * Prints the SMART report of one drive to stdout and turns the outcome into an exit status, 0 only
 * when the report succeeded in time. The arguments pick either a drive behind a RAID controller,
 * by controller and drive number, or a directly attached one, by device. They are parsed into a
 * Job, which a detached worker thread runs through the disk library while the main thread waits
 * for a bounded time. The two meet only in Run, under its mutex.
 */
#include "bin/diskhealth/DiskHealth.h"

#include "lib/Linux/raidAndDisk/DiskCLib.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelo::DiskHealth {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Accepts digits only, so a sign, a space or an empty text gives nullopt. A number beyond 32 bits
// does too: "4294967295" passes, "4294967296" is out of range for from_chars.
std::optional<uint32_t> decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string printed(const std::vector<std::string>& arguments) {
    std::string text = "[";
    for (size_t i = 0; i < arguments.size(); ++i) text += (i ? ", '" : "'") + arguments[i] + "'";
    return text + "]";
}

// What the worker and the main thread share; the worker may outlive the
// wait, so it holds its own reference.
struct Run {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Starts as failure, so the worker changes it only after a successful report.
    int retCode = 1;
};

// ctrlId, pdId and softRaid count only when raid is true, device only when it is false.
struct Job {
    bool raid = false;
    uint32_t ctrlId = 0;
    uint32_t pdId = 0;
    bool softRaid = false;
    std::string device;
};

bool printReport(Linux::DiskCLib& disk, const Job& job) {
    if (job.raid) {
        // A negative result means failure; zero and above count as printed.
        const int result = job.softRaid ? disk.libDiskPrintfSoftRaidPdSmartInfo(job.ctrlId, job.pdId)
                                        : disk.libDiskPrintfPdSmartInfo(job.ctrlId, job.pdId);
        if (result < 0) {
            logger().error("Failed to print drive %s/%s SMART, result: %d.", std::to_string(job.ctrlId),
                           std::to_string(job.pdId), result);
            return false;
        }
        return true;
    }
    const auto info = disk.libDiskGetDirectPdInfo(job.device);
    if (!info) {
        logger().error("Failed to print drive %s SMART.", job.device);
        return false;
    }
    // Two ways to fail: no result at all, or a negative one. They are logged apart because only
    // the second has a code to show.
    const auto result = disk.libDiskPrintfDirectPdSmartInfo(job.device, *info);
    if (!result) {
        logger().error("Failed to print drive %s SMART.", job.device);
        return false;
    }
    if (*result < 0) {
        logger().error("Failed to print drive %s SMART, result: %d.", job.device, *result);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv, std::chrono::milliseconds wait) {
    log::initLogger();
    auto disk = std::make_shared<Linux::DiskCLib>();
    const std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() < 2) {
        logger().error("Failed to print SMART, parameter invalid.");
        return 1;
    }
    logger().debug("DiskHealth arguments: %s", printed(arguments));
    Job job;
    if (arguments[1] == "RAID") {
        // Program name, RAID, controller, drive and the soft RAID flag, where any nonzero number
        // means true.
        if (arguments.size() != 5) return 1;
        if (!disk->libDiskInit()) {
            logger().error("Failed to initialize disk library.");
            return 1;
        }
        const auto ctrlId = decimal(arguments[2]);
        const auto pdId = decimal(arguments[3]);
        const auto softRaid = decimal(arguments[4]);
        if (!ctrlId || !pdId || !softRaid) {
            logger().error("Failed to print SMART, parameter is invalid.");
            return 1;
        }
        job = Job{true, *ctrlId, *pdId, *softRaid != 0, {}};
    } else if (arguments[1] == "PCH") {
        if (arguments.size() != 3) {
            logger().error("Parameter is invalid.");
            return 1;
        }
        job.device = arguments[2];
    } else {
        return 1;
    }

    auto run = std::make_shared<Run>();
    // The captures are copies and shared pointers, so a library call that hangs never refers to
    // this function's locals.
    std::thread([run, disk, job] {
        const bool printed = printReport(*disk, job);
        std::lock_guard guard(run->mutex);
        if (printed) run->retCode = 0;
        run->finished = true;
        run->done.notify_all();
    }).detach();

    std::unique_lock lock(run->mutex);
    // The predicate covers a worker that finished before the wait began, as well as spurious
    // wakeups.
    if (!run->done.wait_for(lock, wait, [&] { return run->finished; })) {
        lock.unlock();
        // _exit skips static destructors, which the still running worker could collide with, but
        // it also skips flushing stdio, hence the explicit fflush.
        std::fflush(stdout);
        ::_exit(1);
    }
    return run->retCode;
}

}  // namespace kelo::DiskHealth
