// A stand-in program the configuration-store tests copy into a temporary
// install root, so a temporary logging PATCH reaches the real shared-memory
// cache of that root. It is a test tool, never installed.
//
//   config_store_probe logging <body JSON>
// prints the PATCH's code, then the kelo_debug record read back: its native
// code, text and expiry (epoch seconds), one per line.
#include "lib/common/foundation/files/CacheCLib.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/ConfigStore/ConfigFile.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace kelo;
    if (argc != 3 || std::string(argv[1]) != "logging") return 2;
    const auto body = parseJsonText(argv[2]);
    if (!body) return 2;
    const std::string common = ConfigFile::load("Logging", true).data.value("ETagLogging", std::string());
    const std::string zil = ConfigFile::load("LoggingZil", true).data.value("ETagLoggingZil", std::string());
    const auto result = ConfigFile::patchRequest(*body, CommonMethods::generateETag(Value(common + zil)), "Logging");
    std::cout << result.code << "\n";
    const auto [code, record] = CacheCLib::libReadCacheData("kelo_debug");
    std::cout << code << "\n" << CacheCLib::cacheDataText(record) << "\n" << record.expire_time << std::endl;
    return 0;
}
