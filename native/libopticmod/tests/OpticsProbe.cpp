// Runs one entry point of the built libopticmod.so, so that a test can run
// it with the ethtool shim preloaded:
//   opticmod_probe info <request as hex>  -> code, SffInfoStruct, request after
//   opticmod_probe type <driver> <interface> -> code, type text
//   opticmod_probe eth <interface>         -> code, EthPortInfoStr
// One value per line; records as hex.
#include "native/libopticmod/include/opticmod.h"
#include "native/libopticmod/tests/RecordHex.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "info" && argc == 3) {
        SffArgStruct request;
        if (!kelo::test::recordFromHex(argv[2], &request, sizeof request)) return 2;
        SffInfoStruct info;
        std::memset(&info, 0, sizeof info);
        const int code = sff_get_all_info(&info, &request);
        std::printf("%d\n%s\n%s\n", code, kelo::test::recordHex(&info, sizeof info).c_str(),
                    kelo::test::recordHex(&request, sizeof request).c_str());
        return 0;
    }
    if (verb == "type" && argc == 4) {
        char type[SFF_NAME_LEN] = "";
        const int code = sff_get_dev_type(argv[2], argv[3], type, sizeof type);
        std::printf("%d\n%s\n", code, type);
        return 0;
    }
    if (verb == "eth" && argc == 3) {
        EthPortInfoStr port;
        std::memset(&port, 0, sizeof port);
        std::snprintf(port.dev_name, sizeof port.dev_name, "%s", argv[2]);
        const int code = eth_get_all_info(&port);
        std::printf("%d\n%s\n", code, kelo::test::recordHex(&port, sizeof port).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: opticmod_probe info <hex> | type <driver> <interface> | eth <interface>\n");
    return 2;
}
