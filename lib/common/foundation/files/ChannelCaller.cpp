/*
 * Holds the process's one channel client behind a mutex; callers get a shared reference, so
 * replacing it cannot destroy a client in use.
 */
#include "lib/common/foundation/files/ChannelCaller.h"

#include <mutex>

namespace kelo {
namespace {

std::mutex callerMutex;
std::shared_ptr<ChannelCaller> current;

}  // namespace

void setChannelCaller(std::shared_ptr<ChannelCaller> caller) {
    std::lock_guard lock(callerMutex);
    current = std::move(caller);
}

std::shared_ptr<ChannelCaller> channelCaller() {
    std::lock_guard lock(callerMutex);
    return current;
}

}  // namespace kelo
