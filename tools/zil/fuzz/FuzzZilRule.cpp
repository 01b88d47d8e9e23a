// Fuzz target: the Zil configuration text as the service loads it. Every
// rule is checked for its fields; a complete one becomes its task, whose
// payload (what the task's own process reads) must read back as the same
// task.
#include "tools/zil/ForwardTask.h"

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo;
    using zil::ForwardTask;
    const std::optional<Value> config = parseJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config || !config->is_object()) return 0;
    for (const auto& item : config->items()) {
        if (item.key() == "ClientEnableFlag") continue;
        const Value& rule = item.value();
        if (ForwardTask::missingField(rule)) continue;
        for (const Value& mode : {Value(true), Value(false), Value()}) {
            const std::unique_ptr<ForwardTask> task = ForwardTask::make(item.key(), rule, mode);
            if (!task) continue;
            const std::optional<Value> payload = parseJsonText(toJsonText(task->payload()));
            if (!payload || !payload->is_object() || (*payload)["rule"] != rule || (*payload)["name"] != item.key())
                std::abort();
            if (!ForwardTask::make(item.key(), (*payload)["rule"], payload->value("mode", Value()))) std::abort();
        }
    }
    return 0;
}
