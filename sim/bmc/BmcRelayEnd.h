// A stand-in for the BMC's end of the relay protocol on the host-link
// device, beside the IPMI simulator and sharing its state (the ports it
// serves live in BmcState::relayPorts).
//
// It binds a Unix SOCK_SEQPACKET socket at the device's path (one message,
// or one 468-byte packet, per datagram; packets it sends carry the FF FF
// mark), takes one open at a time, records every message with its time
// (of a link carried to a service, only its first MiB of data whole),
// answers host connection requests as scripted per port, carries accepted
// connections to a BMC-side TCP service (a host's CLOSE shuts the
// service's write side, one with the refusal code closes it whole),
// answers host datagrams with one message, opens connections and sends
// datagrams towards host ports, and can drop or repeat a slice, move the
// mark, hang up, unplug and come back.
#pragma once

#include "sim/bmc/BmcSimulator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo::sim {

// The wire forms the relay end speaks.
constexpr size_t RELAY_HEADER_SIZE = 32;
constexpr size_t RELAY_PACKET_SIZE = 468;
constexpr size_t RELAY_SLICE_SIZE = 450;

enum class RelayFraming {
    Messages,  // /dev/net_cdev: one message per datagram
    Packets,   // /dev/lcd1: one packet per datagram
};

// A message's 32-byte header, read from or written into its first bytes.
struct RelayHeader {
    uint8_t type = 0;
    uint8_t source = 0;
    uint16_t port = 0;
    uint8_t protocol = 0;
    std::array<uint8_t, 2> retCode{};
    std::array<uint8_t, 4> bmcLinkId{};
    std::array<uint8_t, 4> hostLinkId{};

    static std::optional<RelayHeader> of(const Frame& message);
    Frame bytes() const;
};

struct RelayRecord {
    Frame message;  // header and data
    SteadyTime at;
    int connection = 0;  // 1 for the first open of the device, then counting up
    RelayHeader header() const { return RelayHeader::of(message).value_or(RelayHeader{}); }
};

// A connection the BMC end knows: opened by the host and accepted, or
// opened by the BMC.
struct RelayLink {
    std::array<uint8_t, 4> bmcLinkId{};
    std::array<uint8_t, 4> hostLinkId{};
    uint16_t port = 0;
    bool answered = false;  // the host answered a BMC open
    bool accepted = false;
    bool closed = false;    // a type 2 went either way
    // The host's type 2 came first: its side is done sending, so the
    // service's write side is shut and its answer still goes to the host,
    // followed by the BMC's own type 2 when the service ends.
    bool hostClosed = false;
    // The host ended the link whole (a CLOSE with the refusal code, which a
    // relay sends once its client is gone): its service is closed at once.
    bool hostEnded = false;
    std::string data;       // data bytes the host sent on it
};

class BmcRelayEnd {
public:
    BmcRelayEnd(BmcSimulator& bmc, std::string devicePath, RelayFraming framing);
    ~BmcRelayEnd();
    BmcRelayEnd(const BmcRelayEnd&) = delete;
    BmcRelayEnd& operator=(const BmcRelayEnd&) = delete;

    void start();
    void stop();
    // CPU time of the two threads that serve the device and the services.
    double serveCpuSeconds() const;

    // Closes the open device from the BMC's side; the socket stays.
    void hangUp();
    // The device disappears (socket removed) until plugIn.
    void unplug();
    void plugIn();
    bool connected() const;
    int openCount() const;
    bool waitForOpens(int count, std::chrono::milliseconds timeout) const;

    // Faults of the next message sent in packets: slice n left out or sent
    // twice; the FF FF mark at the given offset (junk before it).
    void dropSliceOfNext(uint32_t slice);
    void repeatSliceOfNext(uint32_t slice);
    void setMarkOffset(size_t offset);

    // Sends a message of the BMC's own, as it stands.
    void sendMessage(Frame message);
    // Opens a TCP connection towards a host port; its BMC link id.
    std::array<uint8_t, 4> openConnection(uint16_t port);
    void sendData(const std::array<uint8_t, 4>& bmcLinkId, const std::string& data);
    void closeLink(const std::array<uint8_t, 4>& bmcLinkId);
    void sendDatagram(uint16_t port, const std::string& data);

    std::vector<RelayRecord> received() const;
    std::vector<RelayRecord> received(uint8_t type) const;
    std::optional<RelayRecord> waitFor(const std::function<bool(const RelayRecord&)>& accept,
                                       std::chrono::milliseconds timeout, size_t from = 0) const;
    std::optional<RelayLink> link(const std::array<uint8_t, 4>& bmcLinkId) const;
    bool waitForLink(const std::array<uint8_t, 4>& bmcLinkId, const std::function<bool(const RelayLink&)>& accept,
                     std::chrono::milliseconds timeout) const;

private:
    // A service's socket, closed when the last thread using it lets go.
    struct Socket {
        explicit Socket(int descriptor) : fd(descriptor) {}
        ~Socket();
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        const int fd;
    };
    struct Service {
        std::shared_ptr<Socket> socket;
        std::array<uint8_t, 4> bmcLinkId{};
    };

    void bindSocket();
    // The device, its opens and what the host sends go to one thread; the
    // services and what they send to the host to another, so that the two
    // directions of the links are carried side by side.
    void serve();
    void serveServices();
    void acceptOpen();
    // One read of the device; false when nothing more waits.
    bool readDevice();
    void readService(const Service& service);
    // A message of the BMC's own data, sent without the mutex: the device
    // is not closed meanwhile (deviceUse_).
    void sendData(const uint8_t* message, size_t size);
    void closeDevice();
    void handleMessage(const uint8_t* bytes, size_t size);
    void answerRequest(const RelayHeader& header);
    void sendLocked(const Frame& message);
    void sendLocked(const uint8_t* message, size_t size);
    Frame headerTo(const RelayLink& link, uint8_t type) const;
    std::array<uint8_t, 4> nextBmcId();
    void wake();
    void wakeServices();

    BmcSimulator& bmc_;
    const std::string path_;
    const RelayFraming framing_;
    int listenFd_ = -1;
    int deviceFd_ = -1;
    int wakeFd_ = -1;
    int servicesWakeFd_ = -1;
    std::thread thread_;
    std::thread servicesThread_;
    // Held shared by a send outside the mutex, exclusive while the device
    // is closed.
    std::shared_mutex deviceUse_;
    std::atomic<bool> stopping_{false};
    std::vector<uint8_t> readRoom_;
    std::vector<uint8_t> serviceRoom_;  // the services thread's

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RelayRecord> received_;
    std::map<std::array<uint8_t, 4>, RelayLink> links_;  // by BMC link id
    std::vector<Service> services_;
    uint32_t nextBmcId_ = 0xB0000001;
    int opens_ = 0;
    bool connected_ = false;
    // Packet reassembly of the host's messages.
    Frame partial_;
    bool inMessage_ = false;
    // Faults of the next packet message.
    std::optional<uint32_t> dropSlice_;
    std::optional<uint32_t> repeatSlice_;
    size_t markOffset_ = 0;
};

}  // namespace kelo::sim
