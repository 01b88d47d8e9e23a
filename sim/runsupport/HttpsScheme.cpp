// kelo-https-scheme INSTALL_ROOT: prints "https" or "http", the scheme the
// Redfish server of that root serves, decided by the agent's one reading of
// Kelo_support_https (plain or hex-encoded). Exit 1 when it is not set.
#include "lib/common/foundation/https/HttpsSupport.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelo-https-scheme INSTALL_ROOT\n");
        return 2;
    }
    try {
        const auto https = kelo::HttpsSupport::readConfigured(std::string(argv[1]) + "/config/Kelo.ini");
        if (!https) {
            std::fprintf(stderr, "kelo-https-scheme: Kelo_support_https is not set in %s/config/Kelo.ini\n", argv[1]);
            return 1;
        }
        std::printf("%s\n", *https ? "https" : "http");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kelo-https-scheme: %s\n", error.what());
        return 1;
    }
}
