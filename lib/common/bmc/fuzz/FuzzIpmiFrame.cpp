// Fuzz target over the reading of frames from the BMC: what the reader
// makes of a frame, the matching of an answer to a waiting request, and the
// answer fields that the channel and the manufacturer id read.
#include "lib/common/bmc/IpmiFrame.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo::ipmi;
    const kelo::IpmiFrame frame(data, data + size);
    const VendorId vendor{0x11, 0x02, 0x00};

    switch (classifyIncoming(frame, vendor)) {
        case IncomingFrame::TooShort:
            if (size >= IPMI_CMD_MIN_LEN) std::abort();
            break;
        case IncomingFrame::TokenRequest:
            if (!isTokenRequest(frame, vendor)) std::abort();
            break;
        case IncomingFrame::Answer:
            // An answer always matches a request of its own head.
            if (!answersRequest(frame[NETFN_INDEX], frame[CMD_INDEX], frame)) std::abort();
            break;
    }
    for (size_t from : {size_t{6}, size_t{7}, size_t{9}}) {
        const std::string text = answerText(frame, from);
        if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) std::abort();
    }
    std::string version;
    (void)parseBmcV3Answer(frame, &version);
    (void)parseDeviceIdVendor(frame);
    const auto bytes = formatTokenToIntList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!bytes.empty() && bytes.size() * 2 != size) std::abort();
    return 0;
}
