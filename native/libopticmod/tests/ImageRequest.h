// A request whose image is a module image of sim/optics, as a full read
// would leave it, for the decoders run in process.
#pragma once

#include "native/libopticmod/include/opticmod.h"
#include "sim/optics/ModuleImages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace kelo::test {

inline SffArgStruct requestOf(const optics::ModuleImage& image, const std::string& interface = "eth2") {
    SffArgStruct request;
    std::memset(&request, 0, sizeof request);
    std::snprintf(request.sff_type.dev_name, SFF_NAME_LEN, "%s", interface.c_str());
    std::memcpy(request.data, image.bytes().data(), std::min(image.bytes().size(), sizeof request.data));
    return request;
}

}  // namespace kelo::test
