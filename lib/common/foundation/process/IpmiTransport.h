// The IPMI channel to the BMC as the lower layers see it. The BMC link's
// character device implements it and installs itself when it opens; callers
// in the foundation and the collectors reach the BMC only through this.
#pragma once

#include "lib/common/foundation/log/SourceLocation.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kelo {

// A frame: a leading 1, the number of bytes after the length byte, the
// network function shifted left by two, a sequence number, the command, then
// the data. An answer carries the completion code in byte 5.
using IpmiFrame = std::vector<uint8_t>;

enum class IpmiPriority { Low, High };

struct IpmiSendOptions {
    // Made where the sender builds its options (or where it calls sendCmd
    // without any), so the channel's logs name the sender.
    IpmiSendOptions(SourceLocation where_ = SourceLocation::current()) : where(where_) {}

    bool wait = true;
    double timeoutSeconds = 5;
    // Seconds from the call after which a frame still queued is no longer
    // worth sending; 0: never expires while queued.
    double expirySeconds = 0;
    bool newSequence = true;
    // Only the token, heartbeat and registration senders are high priority.
    IpmiPriority priority = IpmiPriority::Low;
    SourceLocation where;
};

class IpmiTransport {
public:
    virtual ~IpmiTransport() = default;
    // The answer frame, or empty when the device is not open, the frame is
    // shorter than 4 bytes, no answer came in time, or writing failed.
    virtual IpmiFrame sendCmd(IpmiFrame request, const IpmiSendOptions& options = {}) = 0;
};

// The process's channel; null until the BMC link has installed one.
std::shared_ptr<IpmiTransport> ipmiTransport();
void setIpmiTransport(std::shared_ptr<IpmiTransport> transport);

// sendCmd on the installed channel; empty when there is none.
IpmiFrame sendIpmiCmd(IpmiFrame request, const IpmiSendOptions& options = {});

}  // namespace kelo
