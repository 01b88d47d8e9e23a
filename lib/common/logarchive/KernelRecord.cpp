/*
 * Splits a record line at its first semicolon into a prefix of comma-separated fields and the
 * text, which is not copied and lives only as long as the line's buffer.
 */
#include "lib/common/logarchive/KernelRecord.h"

#include <charconv>

namespace kelo {

namespace {

bool readNumber(std::string_view field, uint64_t& out) {
    if (field.empty()) return false;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
    // The whole field must be digits: "12a" and a number too large for 64 bits are refused.
    return error == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::optional<KernelRecord> parseKernelRecord(std::string_view line) {
    const size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = line.substr(0, semicolon);
    uint64_t fields[2] = {};
    size_t start = 0;
    int commas = 0;
    // Runs one past the end so that the last field is counted: "30,7,100,-" gives 4.
    for (size_t i = 0; i <= prefix.size(); ++i) {
        if (i < prefix.size() && prefix[i] != ',') continue;
        if (commas < 2 && !readNumber(prefix.substr(start, i - start), fields[commas])) return std::nullopt;
        ++commas;
        start = i + 1;
    }
    // priority, sequence, time stamp and flags at least
    if (commas < 4) return std::nullopt;
    if (fields[0] > 0xffffff) return std::nullopt;
    KernelRecord record;
    // 30 splits into facility 3 and level 6.
    record.facility = static_cast<int>(fields[0] >> 3);
    record.level = static_cast<int>(fields[0] & 7);
    record.sequence = fields[1];
    record.text = line.substr(semicolon + 1);
    return record;
}

}  // namespace kelo
