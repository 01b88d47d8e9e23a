// A stand-in for the kernel black-box driver behind /dev/oblo: a Unix
// stream socket at the device's path that answers the tool's three commands
// and its plain reads (the messages of native/oblotool/include/oblo_standin.h)
// from an image region and a user region given as bytes. One open at a time;
// each open reads the user region from its start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelo::sim {

struct ObloRegions {
    std::string image;
    std::string user;
    // Lengths the length queries report instead of the regions' sizes.
    std::optional<uint64_t> imageLength;
    std::optional<uint64_t> userLength;
    // A chunk request at this offset or beyond fails with EIO.
    std::optional<uint64_t> failChunkFrom;
};

class ObloStandIn {
public:
    ObloStandIn(std::string devicePath, ObloRegions regions);
    ~ObloStandIn();
    ObloStandIn(const ObloStandIn&) = delete;
    ObloStandIn& operator=(const ObloStandIn&) = delete;

    // Binds the socket (replacing a leftover one) and starts serving; throws
    // std::system_error when it cannot bind.
    void start();
    void stop();

    // Requests answered so far, of every kind.
    int requests() const { return requests_.load(); }

private:
    void serve();
    void serveConnection(int fd);

    std::string path_;
    ObloRegions regions_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> requests_{0};
};

}  // namespace kelo::sim
