// Fuzz target: an answer as the BMC's (or any) Redfish service sends it,
// read by the client's answer reader. The first byte sets how many bytes
// each read of the stream delivers, so answers split anywhere are read too.
#include "lib/common/rest/RedfishClient.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t slice = 1 + data[0] % 64;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    const kelo::RedfishClient::ReadSome readSome = [&](std::string& buffer) {
        if (at >= stream.size()) return false;
        const size_t take = std::min(slice, stream.size() - at);
        buffer.append(stream, at, take);
        at += take;
        return true;
    };
    try {
        const auto response = kelo::RedfishClient::readAnswer(readSome);
        if (!response) return 0;
        // A body is never longer than what came, nor than the client's bound.
        if (response->body.size() > stream.size() || response->body.size() > kelo::RedfishClient::MAX_BODY_BYTES)
            std::abort();
        // Interim answers are skipped, never returned.
        if (response->statusCode < 0 || response->statusCode > 999 || response->statusCode / 100 == 1) std::abort();
    } catch (const kelo::RedfishClientError& e) {
        if (e.kind() != kelo::RedfishClientError::Kind::Protocol) std::abort();
    }
    return 0;
}
