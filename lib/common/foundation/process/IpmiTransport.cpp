/*
 * Holds the process's one channel behind a mutex and forwards frames to it.
 */
#include "lib/common/foundation/process/IpmiTransport.h"

#include <mutex>

namespace kelo {
namespace {
std::mutex transportMutex;
std::shared_ptr<IpmiTransport> installed;
}  // namespace

std::shared_ptr<IpmiTransport> ipmiTransport() {
    std::lock_guard lock(transportMutex);
    return installed;
}

void setIpmiTransport(std::shared_ptr<IpmiTransport> transport) {
    std::lock_guard lock(transportMutex);
    installed = std::move(transport);
}

IpmiFrame sendIpmiCmd(IpmiFrame request, const IpmiSendOptions& options) {
    // This copy keeps the channel alive if another thread replaces it meanwhile, and the mutex is
    // free again before the send.
    auto transport = ipmiTransport();
    if (!transport) return {};
    return transport->sendCmd(std::move(request), options);
}

}  // namespace kelo
