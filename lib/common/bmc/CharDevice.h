// The IPMI channel to the BMC over the host-link character device.
//
// This class holds the logic shared by every platform: the open, writer and
// reader threads, the sequence numbers, the send queue and the answer to the
// BMC's own token request. A platform class derives from it and supplies the
// device operations (open, close, read, write). The channel installs itself
// as the process's IpmiTransport when it starts, so every sender reaches the
// BMC through sendCmd and none writes to the device itself.
#pragma once

#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/bmc/IpmiQueue.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

// Where the channel opens, as the configuration gives it.
struct CharDeviceSettings {
    std::string devicePath;   // Kelo_cdev, or Kelo_usb in usb mode
    std::string networkType;  // Kelo_network_type: "veth", "cdev" or "usb"

    // The usb network type has a device of its own.
    static CharDeviceSettings select(std::string networkType, std::string cdevPath, std::string usbPath) {
        const bool usb = networkType == "usb";
        return {usb ? std::move(usbPath) : std::move(cdevPath), std::move(networkType)};
    }
    // Kelo_network_type, Kelo_cdev and Kelo_usb of section Kelo_System in
    // config/Kelo.ini.
    static CharDeviceSettings fromConfig();
};

// The agent token, 64 hexadecimal characters; empty while there is none.
using AgentTokenProvider = std::function<std::string()>;
// The manufacturer id that OEM frames carry right now.
using VendorIdProvider = std::function<ipmi::VendorId()>;

class CharDevice : public IpmiTransport, public std::enable_shared_from_this<CharDevice> {
public:
    static constexpr size_t IPMI_READ_LEN = 255;
    static constexpr size_t IPMI_CMD_MIN_LEN = ipmi::IPMI_CMD_MIN_LEN;
    static constexpr std::chrono::seconds cdevErrorReportInterval{3600};

    static constexpr std::chrono::seconds OPEN_INTERVAL{10};
    static constexpr std::chrono::milliseconds WRITE_INTERVAL{50};
    static constexpr std::chrono::milliseconds READ_INTERVAL{50};
    // The longest an idle writer waits for a frame before it looks again.
    static constexpr std::chrono::seconds IDLE_WRITER_WAIT{5};
    static constexpr std::chrono::seconds CLOSED_RETRY_INTERVAL{1};
    // A token answer the writer cannot send within this is dropped.
    static constexpr std::chrono::seconds TOKEN_ANSWER_EXPIRY{1};
    // How long a caller waits for its frame to leave the queue beyond its own
    // time-out: long enough for the device to be reopened meanwhile.
    static constexpr std::chrono::seconds QUEUE_WAIT_MARGIN = OPEN_INTERVAL;

    // Reads its settings from the configuration at each start.
    explicit CharDevice(Clock& clock = Clock::real());
    // Uses these settings (tests, and callers that resolved them already).
    explicit CharDevice(CharDeviceSettings settings, Clock& clock = Clock::real());
    ~CharDevice() override;
    CharDevice(const CharDevice&) = delete;
    CharDevice& operator=(const CharDevice&) = delete;

    // The service start and stop; each returns a result pair.
    ResultPair startRequest(const Value& requestData = nullptr);
    ResultPair stopRequest(const Value& requestData = nullptr);

    // Sends one request frame and returns its answer, or an empty frame when
    // nothing was sent, the caller did not wait, or no answer came in time.
    IpmiFrame sendCmd(IpmiFrame data, const IpmiSendOptions& options = {}) override;

    // The dispatcher entry through which the queue writes: request "send"
    // with the open descriptor and a block of bytes.
    virtual ResultPair getAllInfo(const Value& request, const Value& arg1 = nullptr, const Value& arg2 = nullptr);

    // The three threads run (the registration refuses to start otherwise).
    bool keepRunning() const { return keepRunning_.load(); }
    bool isOpen() const;
    bool isUsbMode() const { return usbMode_.load(); }

    void setAgentTokenProvider(AgentTokenProvider provider);
    void setVendorIdProvider(VendorIdProvider provider);

    // "0102030a" gives 1, 2, 3, 10.
    static std::vector<uint8_t> formatTokenToIntList(std::string_view hex) { return ipmi::formatTokenToIntList(hex); }
    static IpmiFrame formatByteToIntList(const std::vector<uint8_t>& block) { return IpmiFrame(block.begin(), block.end()); }

    // Frames waiting in the send queue (for tests and diagnostics).
    size_t queuedFrames() const;

protected:
    // Platform device operations; the neutral ones do nothing.
    virtual std::optional<int> open(const std::string& path);
    virtual bool close(int fd);
    virtual std::optional<IpmiFrame> read(int fd);
    virtual bool write(int fd, const std::vector<uint8_t>& block);
    // Wakes a platform wait so that a stop or a replaced descriptor is seen
    // at once.
    virtual void interruptWaits() {}
    // True for a descriptor that the channel opened and has not closed.
    bool isLiveDescriptor(int fd) const;

    // True when the last read-failure log lies more than an hour back; then
    // records the time.
    bool reportError();
    // The marks of a line that says the channel went down: outside the log's
    // limits, unless the device never gave a frame since it was opened (a
    // device that keeps failing at once is reopened every turn).
    log::Marks stateMarks() const { return framesRead_.load() ? log::unLimitedLog : log::Marks{}; }

    // Stops the threads and closes the device; a platform class calls it in
    // its destructor, while its device operations still exist.
    void shutdown();

    Clock& clock() const { return clock_; }
    // Pauses on the channel's clock; true when a stop came meanwhile.
    bool pauseFor(Clock::Duration duration) { return stop_.waitFor(clock_, duration); }

    std::atomic<bool> keepRunning_{false};
    std::atomic<bool> readError_{false};
    std::atomic<bool> deviceFdError_{false};
    // A frame came from the device since it was opened.
    std::atomic<bool> framesRead_{false};

private:
    // The open descriptor; closed through the platform when the last thread
    // using it lets go, so replacing it never leaves a thread on a closed one.
    struct Descriptor {
        int fd;
        CharDevice* owner;
        ~Descriptor();
    };

    std::shared_ptr<Descriptor> descriptor() const;
    bool openDevice(const std::string& path);
    void forgetDescriptor();
    bool stopThreads();
    std::shared_ptr<IpmiQueue> currentQueue() const;

    // The next free sequence number after the last one given, waiting up to
    // the deadline while all 64 are in use.
    std::optional<uint8_t> generateNewSEQ(Clock::SteadyTime deadline);
    void releaseSequence(uint8_t seq);

    IpmiFrame sendFrame(IpmiFrame data, const IpmiSendOptions& options,
                        std::optional<Clock::SteadyTime> expireTime, const std::string& callerInfo);

    void openLoop();
    void writeLoop();
    void readLoop();
    void tryHandleTokenReq(const IpmiFrame& frame);
    void sendTokenResp(uint8_t seq, Clock::SteadyTime arrived);
    void reapTokenThreads(bool all);
    ipmi::VendorId currentVendorId() const;

    const std::optional<CharDeviceSettings> fixedSettings_;
    // Taken at the start of the threads; read by the open thread.
    CharDeviceSettings settings_;
    Clock& clock_;
    std::atomic<bool> usbMode_{false};

    mutable std::mutex descriptorMutex_;
    std::shared_ptr<Descriptor> descriptor_;
    // Descriptors opened and not yet closed (the current one and one that a
    // thread still holds while it is replaced).
    mutable std::mutex liveMutex_;
    std::condition_variable liveChanged_;
    std::set<int> liveFds_;

    std::mutex lifecycleMutex_;
    StopSignal stop_;
    std::thread openThread_;
    std::thread writeThread_;
    std::thread readThread_;

    mutable std::mutex queueMutex_;
    std::shared_ptr<IpmiQueue> ipmiQueue_;

    // Sequence numbers in use, from their assignment until the caller has
    // taken its answer, so an answer can only reach the caller that owns it.
    std::mutex seqMutex_;
    std::condition_variable seqFreed_;
    uint64_t seqInUse_ = 0;
    uint8_t nextSEQ_ = 0;

    std::mutex reportMutex_;
    std::optional<Clock::SteadyTime> lastErrorReportTime_;

    mutable std::mutex providerMutex_;
    AgentTokenProvider tokenProvider_;
    VendorIdProvider vendorIdProvider_;

    struct TokenThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tokenThreadsMutex_;
    std::list<TokenThread> tokenThreads_;
};

}  // namespace kelo
