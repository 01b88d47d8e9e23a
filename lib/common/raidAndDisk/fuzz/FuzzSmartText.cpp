// Fuzz target: a SMART report text as the storage library prints it (or a
// drive's own texts make it), through every reader of the drive collector.
#include "lib/common/raidAndDisk/SmartText.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Value sas = SmartText::parseSAS(text);
    const Value sata = SmartText::parseSATA(text);
    if (!sas.is_object() || !sata.is_object()) std::abort();
    if (SmartText::hasCfSection(text)) {
        const Value cf = SmartText::parseCF(text, Value::array());
        if (!cf.is_object()) std::abort();
    }
    SmartText::temperature(text);
    const std::string media = SmartText::mediaType(text);
    if (media != "SSD" && media != "HDD") std::abort();
    return 0;
}
