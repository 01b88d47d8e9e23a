#include "lib/common/foundation/process/ProcStat.h"

namespace kelo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string_view> procStatFields(std::string_view stat) {
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    std::vector<std::string_view> fields;
    size_t i = close + 1;
    while (i < stat.size()) {
        while (i < stat.size() && isBlank(stat[i])) ++i;
        const size_t start = i;
        while (i < stat.size() && !isBlank(stat[i])) ++i;
        if (i > start) fields.push_back(stat.substr(start, i - start));
    }
    return fields;
}

}  // namespace kelo
