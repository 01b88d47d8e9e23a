/*
 * Reads the record of one upgrade slot and reduces it to six fixed members. getAllInfo takes the
 * slot from the first item, statusInfo turns it into a number and fetches the record from
 * UpgradeStatus, and the answer becomes the collector's attribute bag.
 */
#include "lib/common/upgrade/StatusInquiry.h"

#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

namespace {

// A slot number: an integer, or a text of decimal digits (an item of a route).
std::optional<int64_t> slotNumber(const Value& id) {
    if (id.is_null()) return 0;
    if (id.is_number_integer()) return id.get<int64_t>();
    if (!id.is_string()) return std::nullopt;
    const std::string& text = id.get_ref<const std::string&>();
    int64_t number = 0;
    // from_chars takes no leading blank or "+" and reports an overflow, and the end check refuses
    // a remainder: "12" gives 12, "12a" gives none.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

Value StatusInquiry::statusInfo(const Value& Id) {
    static constexpr std::array<std::string_view, 6> members{"Object", "Type", "Status", "Progress", "Message", "Log"};
    const auto slot = slotNumber(Id);
    const Value record = slot ? UpgradeStatus::getUpgradeInfo(*slot) : Value();
    Value info = Value::object();
    for (const auto name : members) {
        const std::string key(name);
        info[key] = record.is_object() ? record.value(key, Value()) : Value();
    }
    return info;
}

Value StatusInquiry::getAllInfo(const CallArgs& items) {
    Value info = statusInfo(callArg(items, 0));
    // Replaces the whole bag, so nothing from an earlier read stays in it.
    updateAttributes([&](Value& bag) { bag = std::move(info); });
    return nullptr;
}

void StatusInquiry::registerCollector() {
    CollectorFactory::add<StatusInquiry>(std::string(CLASS_PATH), {{"getAllInfo", &StatusInquiry::getAllInfo}});
}

}  // namespace kelo
