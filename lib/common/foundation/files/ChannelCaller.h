// The local request channel as the foundation library sees it. The foundation
// sits below the channel client, so the client implements this interface and
// registers itself when the process connects; until then there is none.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <memory>
#include <string_view>

namespace kelo {

class ChannelCaller {
public:
    virtual ~ChannelCaller() = default;
    // Sends a request with this method and no model; the parsed answer, or
    // the client's error reply (a reply object) when the channel fails.
    virtual Value callMethod(std::string_view method) = 0;
};

// The process's channel client; nullptr clears it.
void setChannelCaller(std::shared_ptr<ChannelCaller> caller);
std::shared_ptr<ChannelCaller> channelCaller();

}  // namespace kelo
