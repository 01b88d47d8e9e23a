// Fuzz target: what a Redfish client sends past the web core. The first
// line is a path id, checked as every route checks its ids; the rest is the
// body: an action's parameters as the log collection action reads them, and
// the body as a PATCH or POST against each shipped schema (the first byte
// chooses the schema and whether it is a write).
#include "bin/RedfishServer/LogURIs.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "lib/common/ConfigStore/SchemaValidation.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "testsupport/fuzz/QuietLogs.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The schemas the agent ships, read from the source tree.
const std::vector<kelo::Value>& shippedSchemas() {
    static const std::vector<kelo::Value> schemas = [] {
        std::vector<kelo::Value> all;
        const std::filesystem::path folder = KELO_SCHEMA_STORE;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const auto text = kelo::FileUtil::readBytes(entry.path().string());
            if (!text) continue;
            if (auto schema = kelo::parseJsonText(*text)) all.push_back(std::move(*schema));
        }
        if (all.empty()) std::abort();
        return all;
    }();
    return schemas;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo;
    fuzz::quietLogs();
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t newline = input.find('\n');
    const std::string id = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    RedfishGlobals::checkPara("id", Value(id));

    const auto [code, parsed] =
        RedfishGlobals::checkPostActionParam(body, LogURIs::COLLECT_LOG_ACTION, LogURIs::collectLogParameters());
    if (code != 0 && code != 400) std::abort();

    const std::optional<Value> instance = parseJsonText(body);
    if (!instance) return 0;
    const std::vector<Value>& schemas = shippedSchemas();
    const Value& schema = schemas[data[0] % schemas.size()];
    try {
        SchemaValidator::executeSchema(schema, *instance, (data[0] & 0x80) != 0);
    } catch (const SchemaRuleError&) {
        // A rule the shipped schema breaks, found only by some instances.
    }
    return 0;
}
